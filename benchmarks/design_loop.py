"""The child that benchmarks/run.py --instructions counts: one design, then COUNT more, each with
its report on /dev/null, looped in C (map over a repeat) so that the interpreter's own loop adds
next to nothing to each design. It imports nothing but plantwright, so that the count of the
process around the designs is small and the same every time (run it with PYTHONHASHSEED fixed).

Run:  python benchmarks/design_loop.py pd_control|lead_lag_control COUNT
"""

import collections
import itertools
import os
import sys

from plantwright import Complex, ControllerSpec, System

# The plants and specifications of benchmarks/run.py's design rows.
TARGET = Complex(-2.0, 2.0)


def design_call(method):
    if method == "pd_control":
        plant = System(1.0, [], [Complex(0.0, 0.0), Complex(-1.0, 0.0)])
        spec = ControllerSpec(TARGET)
    else:
        plant = System(10.0, [], [Complex(-1.0, 0.0), Complex(-4.0, 0.0)])
        spec = ControllerSpec(TARGET)
        spec.system_type, spec.tracking_error = 1, 0.05
    return getattr(plant, method), spec


def main(method, count):
    design, spec = design_call(method)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    design(spec)  # the first call fills the interpreter's caches
    collections.deque(map(design, itertools.repeat(spec, count)), maxlen=0)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
