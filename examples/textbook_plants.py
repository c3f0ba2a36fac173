"""Textbook plants with damping-ratio targets: does the designed closed loop meet the target, and
is it a good loop?

Each row designs a controller with the lab (its report captured, not shown) and prints the
closed-loop pole nearest the target with its damping ratio and natural frequency, then the lab's
verdict: stable, whether the target pair dominates, and how many warnings the check has.

The method places the target pair and nothing else: the last plant meets its target exactly, yet
its four lead sections and their large gain push another pair of branches into the right
half-plane. Always look at the whole closed loop (root_locus.py draws it).
"""

from dataclasses import dataclass

from plantwright import System
from plantwright_lab import design, requirements, system, target


@dataclass
class Case:
    name: str
    plant: System
    zeta: float
    wn: float
    method: str  # "pd" or "lead_lag"
    ramp_error: float | None = None
    step_error: float | None = None


CASES = [
    Case("servo 1/(s(s+1)(s+5))", system(poles=[0, -1, -5]), 0.5, 2.0, "pd"),
    Case("servo 1/(s(s+1)(s+5)), ramp error 5%", system(poles=[0, -1, -5]), 0.5, 2.0, "lead_lag", ramp_error=0.05),
    Case("satellite 1/s^2", system(poles=[0, 0]), 0.7, 1.0, "pd"),
    Case(
        "motor speed 10/((s+1)(s+4)), step error 2%",
        system(poles=[-1, -4], gain=10.0),
        0.7,
        5.0,
        "lead_lag",
        step_error=0.02,
    ),
    Case(
        "lightly damped 4/(s^2+0.4s+4), type 1",
        system(poles=[-0.2 + 1.98997487j, -0.2 - 1.98997487j], gain=4.0),
        0.7,
        3.0,
        "lead_lag",
        ramp_error=0.1,
    ),
]

print(
    f"{'plant':46} {'method':9} {'wanted':>13} {'achieved':>13}  closed-loop pole nearest the target   "
    "stable dominant warnings"
)
for case in CASES:
    spec = requirements(target(zeta=case.zeta, wn=case.wn), ramp_error=case.ramp_error, step_error=case.step_error)
    made = design(case.plant, spec, "pd" if case.method == "pd" else "lead_lag")
    result = made.check
    pole = result.target_pole
    zeta, wn = -pole.real / abs(pole), abs(pole)
    print(
        f"{case.name:46} {case.method:9} {case.zeta:5.3f} @ {case.wn:5.3f} {zeta:5.3f} @ {wn:5.3f}  "
        f"{pole.real:+.6f} {pole.imag:+.6f}j{'':14}{'yes' if result.stable else 'no':6} "
        f"{'yes' if result.dominant else 'no':8} {len(result.warnings)}"
    )
