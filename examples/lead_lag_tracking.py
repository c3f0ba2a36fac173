"""Lead/lag design with a tracking requirement for the type-0 plant 20 / ((s + 1)(s + 4)(s + 10)).

The closed loop should have a pole with damping ratio 0.6 at 4 rad/s and follow a step with at
most 2 % steady-state error. A type-0 loop leaves the step error 1 / (1 + Kp), Kp the position
constant lim s->0 of L(s), so the loop needs Kp >= 1/0.02 - 1 = 49 (the ControllerSpec's
`system_constant`). The design adds lead sections for the angle condition and a lag section that
raises Kp; the gain then comes from the magnitude condition at the target. The lab's check
measures Kp and the step response of the finished loop.
"""

from plantwright_lab import check, design, requirements, system, target

plant = system(poles=[-1, -4, -10], gain=20.0)
spec = requirements(target(zeta=0.6, wn=4.0), step_error=0.02)
assert spec.system_constant is not None

alone = check(plant, None, spec, step=False).error_constant
assert alone is not None
print(f"plant alone: Kp = {alone:.4f}, step error {1 / (1 + alone):.1%}")
print(f"wanted: Kp >= {spec.system_constant:.4f}, step error <= {spec.tracking_error:.0%}\n", flush=True)

made = design(plant, spec, "lead_lag")
print(made.report, end="")

result = made.check
assert result.error_constant is not None
pole = result.target_pole
zeros = ", ".join(f"{z.real:.4g}" for z in made.controller.zeros) or "none"
poles = ", ".join(f"{p.real:.4g}" for p in made.controller.poles) or "none"
print(f"\ncontroller gain {made.controller.gain:.4f}, zeros {zeros}, poles {poles}")
print(f"designed loop: Kp = {result.error_constant:.4f}, step error {result.steady_state_error:.2%}")
print(
    f"closed-loop pole nearest the target: {pole:.6f} (damping ratio {-pole.real / abs(pole):.4f}, "
    f"natural frequency {abs(pole):.4f})"
)
print(f"\n{result}")
