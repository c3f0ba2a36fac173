"""Stability margins of a designed loop, and its Bode and Nyquist plots.

The servo 1 / (s (s + 1) (s + 5)) gets a lead/lag controller for closed-loop poles with damping
ratio 0.5 at 2 rad/s and a ramp error of at most 5 %. The script prints the loop's margins
(the range of loop gains with a stable closed loop, the gain, phase and delay margins, the peaks
of |S| and |T| and the bandwidth) and draws the Bode plot, with the gain margin marked at the
phase crossover and the phase margin at the gain crossover, and the Nyquist plot, with the −1
point, the circle of radius 1/Ms around it, arrows for increasing frequency, and the large arc
that the contour's indentation around the plant's integrator maps to, drawn at a finite radius.
docs/bode.png and docs/nyquist.png are this script's output.

    python frequency.py [--bode bode.png] [--nyquist nyquist.png]
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt

from plantwright_lab import bode, design, margins, nyquist, plot_bode, plot_nyquist, requirements, system, target


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--bode", default="bode.png", help="PNG file for the Bode plot (default: %(default)s)")
    parser.add_argument("--nyquist", default="nyquist.png", help="PNG file for the Nyquist plot (default: %(default)s)")
    args = parser.parse_args()

    plant = system(poles=[0, -1, -5])
    made = design(plant, requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05), "lead_lag")
    found = margins(plant, made.controller)
    print(found)

    figure, pair = plt.subplots(2, 1, figsize=(7.0, 6.0), sharex=True, layout="constrained")
    plot_bode(plant, made.controller, ax=(pair[0], pair[1]), data=bode(plant, made.controller))
    figure.savefig(args.bode, dpi=80)
    plt.close(figure)
    print(f"Bode plot written to {args.bode}")

    figure, ax = plt.subplots(figsize=(6.0, 6.0), layout="constrained")
    plot_nyquist(plant, made.controller, ax=ax, data=nyquist(plant, made.controller))
    figure.savefig(args.nyquist, dpi=80)
    plt.close(figure)
    print(f"Nyquist plot written to {args.nyquist}")


if __name__ == "__main__":
    main()
