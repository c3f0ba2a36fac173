"""Where does the lead/lag method give a good design for a plant? The design map.

A design and a check at every target of a 60 x 60 grid of damping ratios and natural frequencies
for the type-0 plant 10 / ((s + 1)(s + 2)(s + 10)) with a 5 % step error: green where the check
finds nothing wrong, yellow where the target pair dominates but other warnings remain, orange
where the loop is stable but another pole takes over, red where it is unstable.

    python design_map.py [--output design_map.png]
"""

import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

from plantwright_lab import design_map, plot_design_map, system


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--output", default="design_map.png", help="PNG file to write (default: %(default)s)")
    args = parser.parse_args()

    plant = system(poles=[-1, -2, -10], gain=10.0)
    result = design_map(plant, "lead_lag", np.linspace(0.05, 0.95, 60), np.geomspace(0.1, 30.0, 60), step_error=0.05)
    cells = result.ok.size
    print(f"{cells} designs: {result.ok.sum()} ok, {result.dominant.sum()} dominant, {result.stable.sum()} stable")
    figure, ax = plt.subplots(figsize=(8, 5), layout="constrained")
    plot_design_map(result, ax=ax)
    figure.savefig(args.output, dpi=90)
    plt.close(figure)
    print(f"design map written to {args.output}")


if __name__ == "__main__":
    main()
