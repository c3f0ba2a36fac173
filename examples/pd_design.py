"""PD control of a servo, 1 / (s (s + 1) (s + 5)): a feasible target and one that is too fast.

A PD controller K (s + a) has one zero, and a zero in the left half-plane adds less than the
angle under which the target sees the origin: 120 degrees for a damping ratio of 0.5. How much
phase is missing grows with the target's speed: at 2 rad/s it is 53 degrees, at 8 rad/s 135, and
the zero would have to lie in the right half-plane, so the design is refused: the result is gain
1.0 with no zeros or poles, and the lab's verdict says the target is not a closed-loop pole.
"""

from plantwright_lab import design, requirements, system, target

plant = system(poles=[0, -1, -5])

for wn in (2.0, 8.0):
    spec = requirements(target(zeta=0.5, wn=wn))
    print(f"=== target: damping ratio 0.5, natural frequency {wn} rad/s, s* = {spec.target}\n", flush=True)
    made = design(plant, spec, "pd")
    print(made.report, end="")
    if made.refused:
        print(f"refused: the returned controller has gain {made.controller.gain} and no zeros or poles", flush=True)
        continue
    pole = made.check.target_pole
    print(f"\ncontroller: C(s) = {made.controller.gain:.4f} (s + {-made.controller.zeros[0].real:.4f})")
    print(
        f"closed-loop pole nearest the target: {pole:.6f} (damping ratio {-pole.real / abs(pole):.4f}, "
        f"natural frequency {abs(pole):.4f})\n",
        flush=True,
    )
