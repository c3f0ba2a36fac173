"""Design a PD and a lead/lag controller, and let the lab check the closed loops.

Each design's report is captured by `design()` and printed here; the check that follows computes
the closed loop independently with NumPy, from the zeros, poles and gains alone.
"""

import numpy as np

from plantwright_lab import Design, design, requirements, system


def show(made: Design) -> None:
    print(made.report, flush=True)
    result = made.check
    s, pole = result.target, result.target_pole
    print(f"closed-loop poles: {np.array2string(np.sort_complex(result.closed_loop_poles), precision=4)}")
    print(f"target {s} is a closed-loop pole: nearest root {pole:.6f}, off by {abs(pole - s):.1e}")
    print(f"verdict: {'ok' if result.ok else 'see the warnings'}")
    for warning in result.warnings:
        print(f"  - {warning}")
    print(flush=True)


# A PD controller K (s + a) for the plant 1 / (s (s + 1)), closed-loop pole wanted at -2 + 2j.
show(design(system(poles=[0, -1]), requirements(-2 + 2j), "pd"))

# A lead/lag controller for 10 / ((s + 1)(s + 4)): the same target, and a ramp tracking error of
# at most 5 %, which needs one free integrator (type 1) and a velocity constant of 20.
made = design(system(poles=[-1, -4], gain=10.0), requirements(-2 + 2j, ramp_error=0.05), "lead_lag")
show(made)
kv, needed = made.check.error_constant, made.check.required_error_constant
assert kv is not None and needed is not None
print(
    f"velocity constant Kv = {kv:.1f} (at least {needed:.1f} needed), ramp error {1 / kv:.2e} "
    f"(at most {made.spec.tracking_error})"
)
