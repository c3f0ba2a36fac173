"""The root locus and the step response of a designed loop, drawn by the lab into one PNG.

The servo 1 / (s (s + 1) (s + 5)) gets a lead/lag controller for closed-loop poles with damping
ratio 0.5 at 2 rad/s and a ramp error of at most 5 %. On the left, the root locus: the branches as
the controller's gain runs from 0 upwards, the open-loop poles (x) and zeros (o), the target
(star), the closed-loop poles at the selected gain (squares) and a damping-ratio/natural-frequency
grid, framed on the target rather than on the far lead pole. On the right, the closed loop's step
response with its overshoot, the 2 % band and the settling time. docs/design.png is this
script's output.

    python root_locus.py [--output design.png] [--step]

--step prints the overshoot and the 2 % settling time of the step response.
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt

from plantwright_lab import design, requirements, system, target


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--output", default="design.png", help="PNG file to write (default: %(default)s)")
    parser.add_argument("--step", action="store_true", help="print step-response figures")
    args = parser.parse_args()

    plant = system(poles=[0, -1, -5])
    made = design(plant, requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05), "lead_lag")
    print(made.report, flush=True)
    poles = sorted(made.check.closed_loop_poles, key=lambda p: (p.real, p.imag))
    print(f"closed-loop poles at k = {made.controller.gain:.6f}: " + ", ".join(f"{p:.6f}" for p in poles))

    figure = made.plot()
    figure.savefig(args.output, dpi=90)
    plt.close(figure)
    print(f"root locus and step response written to {args.output}", flush=True)
    if args.step:
        print(
            f"step response: overshoot {made.check.overshoot:.2f} %, settling time (2 %) "
            f"{made.check.settling_time:.3f} s"
        )


if __name__ == "__main__":
    main()
