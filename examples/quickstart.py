"""From requirements to a verified controller, for two plants.

For each plant: the requirements, the naive design (at the target that the overshoot and
settling-time bounds imply through ζ and ωn) with its verdict, the design `tune()` finds with its
verdict, and last an independent check of that design with SciPy's own simulation of the closed
loop's polynomials.
"""

import numpy as np
from scipy import signal  # type: ignore[import-untyped]

from plantwright import System
from plantwright_lab import DesignCheck, as_array, describe, design, requirements, system, target, tune

PLANTS = [
    # Nise, Control Systems Engineering, chapter 9: 30 % overshoot, half the gain-only settling time.
    ("the servo 1/(s(s + 4)(s + 6))", system(poles=[0, -4, -6]), dict(overshoot=30.0, settling_time=1.986)),
    # A type-0 plant that must follow a ramp: the design adds an integrator and a lag section.
    (
        "the plant 10/((s + 1)(s + 4)), following a ramp",
        system(poles=[-1, -4], gain=10.0),
        dict(overshoot=20.0, settling_time=3.0, ramp_error=0.05),
    ),
]


def requirements_text(bounds: dict[str, float]) -> str:
    units = {"overshoot": " %", "settling_time": " s", "ramp_error": ""}
    return ", ".join(f"{name} <= {value:g}{units[name]}" for name, value in bounds.items())


def verdict(label: str, result: DesignCheck, bounds: dict[str, float]) -> None:
    """The check's figures against the requirements."""
    figures = {"overshoot": result.overshoot, "settling_time": result.settling_time}
    if "ramp_error" in bounds:
        figures["ramp_error"] = 1 / result.error_constant if result.error_constant else float("inf")
    missed = [f"{name} {figures[name]:.3g} > {bound:g}" for name, bound in bounds.items() if not figures[name] <= bound]
    status = (
        "ERROR: " + result.errors[0].message
        if result.errors
        else "misses " + ", ".join(missed)
        if missed
        else "meets every requirement"
    )
    print(f"{label}: overshoot {result.overshoot:.1f} %, settling {result.settling_time:.2f} s -> {status}")


def verify(plant: System, controller: System, bounds: dict[str, float]) -> None:
    """Overshoot, settling time and ramp error from SciPy, on the closed loop's polynomials."""
    zeros = np.concatenate((as_array(plant.zeros), as_array(controller.zeros)))
    poles = np.concatenate((as_array(plant.poles), as_array(controller.poles)))
    numerator = np.real(np.poly(zeros)) * plant.gain * controller.gain
    denominator = np.real(np.poly(poles))
    closed = signal.lti(numerator, np.polyadd(denominator, numerator))
    horizon = 4 * bounds["settling_time"]
    time, output = signal.step(closed, T=np.linspace(0.0, horizon, 40001))
    final = closed.num[-1] / closed.den[-1]
    overshoot = 100 * (output.max() / final - 1)
    settling = time[np.flatnonzero(np.abs(output - final) > 0.02 * final)[-1] + 1]
    print(f"verified with SciPy: overshoot {overshoot:.2f} %, settling {settling:.3f} s", end="")
    if "ramp_error" in bounds:
        # Kv = lim s·L(s): the open loop's denominator has one root at the origin.
        kv = numerator[-1] / denominator[-2]
        print(f", ramp error {1 / kv:.2e}", end="")
    met = overshoot <= bounds["overshoot"] + 0.05 and settling <= bounds["settling_time"] * 1.002
    met = met and ("ramp_error" not in bounds or 1 / kv <= bounds["ramp_error"])
    print(f" -> {'meets every requirement' if met else 'MISSES a requirement'}")


for name, plant, bounds in PLANTS:
    print(f"=== {name}: {requirements_text(bounds)}")
    implied = target(overshoot=bounds["overshoot"], settling_time=bounds["settling_time"])
    naive = design(plant, requirements(implied, ramp_error=bounds.get("ramp_error")), "lead_lag")
    verdict(f"naive lead/lag at {complex(implied.real, implied.imag):.3f}", naive.check, bounds)
    tuned = tune(
        plant,
        overshoot=bounds["overshoot"],
        settling_time=bounds["settling_time"],
        ramp_error=bounds.get("ramp_error"),
    )
    made = tuned.design
    assert made is not None
    where = complex(made.spec.target.real, made.spec.target.imag)
    verdict(f"tuned {made.method} at {where:.3f} ({tuned.evaluated} designs judged)", made.check, bounds)
    print(f"controller: C(s) = {describe(made.controller)}")
    verify(plant, made.controller, bounds)
    print(flush=True)
