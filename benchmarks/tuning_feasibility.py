"""Shows each textbook problem of tests/tuning_problems.py feasible by brute force: every method
over a dense grid of targets (damping ratio × natural frequency) and of the lead/lag settings,
each design judged as tune() and check() judge it. Prints, for each problem, the design that meets
the requirements by the widest margin, in the form the problem table records it.

Run once when the table changes (a few minutes):  python benchmarks/tuning_feasibility.py [NAME ...]
"""

import math
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from tuning_problems import PROBLEMS

from plantwright_lab import system
from plantwright_lab._bounds import make_bounds
from plantwright_lab._conversions import zpk
from plantwright_lab._tune import design_chunk

ZETAS = np.linspace(0.05, 0.98, 32)
PZ = (1.5, 3.0, 6.0, 12.0, 30.0)
ZT = (3.0, 10.0, 30.0, 100.0)


def speeds(bounds: dict[str, float], poles: tuple[complex, ...]) -> tuple[float, float]:
    wanted = []
    if "settling_time" in bounds:
        wanted.append(4.0 / bounds["settling_time"])
    if "peak_time" in bounds:
        wanted.append(math.pi / bounds["peak_time"])
    if not wanted:
        magnitudes = [abs(p) for p in poles if p != 0] or [1.0]
        wanted = [min(magnitudes), max(magnitudes)]
    return min(wanted) / 10.0, max(wanted) * 20.0


def brute_force(problem) -> tuple[str, int]:
    plant = system(problem.zeros, problem.poles, problem.gain)
    bounds = make_bounds(**problem.bounds)
    low, high = speeds(problem.bounds, problem.poles)
    wns = np.geomspace(low, high, 48)
    zeta, wn = np.meshgrid(ZETAS, wns)
    targets = (-zeta * wn + 1j * wn * np.sqrt(1 - zeta * zeta)).ravel()
    tracking = bounds.tracking
    integrators = tracking is not None
    best = None
    judged = 0
    for method in ("pd", "lead_lag"):
        settings = [(10.0, 10.0, False)]
        if method == "lead_lag":
            settings = [
                (pz, zt, bal)
                for pz in PZ
                for zt in (ZT if tracking else (10.0,))
                for bal in ((False, True) if integrators else (False,))
            ]
        for pz, zt, bal in settings:
            for start in range(0, targets.size, 512):
                part = targets[start : start + 512]
                outcomes, _ = design_chunk(
                    zpk(plant),
                    method,
                    part,
                    np.full(part.size, pz),
                    np.full(part.size, zt),
                    [bal] * part.size,
                    dict(bounds.values),
                )
                judged += part.size
                for s, outcome in zip(part.tolist(), outcomes, strict=True):
                    if outcome.meets and outcome.margin and (best is None or outcome.worst < best[0]):
                        best = (outcome.worst, method, s, pz, zt, bal)
    if best is None:
        return "infeasible on the grid", judged
    _, method, s, pz, zt, bal = best
    text = f'Feasible("{method}", complex({s.real!r}, {s.imag!r})'
    if method == "lead_lag":
        text += f", pz_ratio={pz}, zt_ratio={zt}, balanced={bal}"
    return text + ")", judged


def main() -> int:
    names = set(sys.argv[1:])
    for problem in PROBLEMS:
        if names and problem.name not in names:
            continue
        start = time.perf_counter()
        try:
            found, judged = brute_force(problem)
        except NotImplementedError as error:
            found, judged = f"not judged: {error}", 0
        print(f"{problem.name}: {found}  ({judged} designs, {time.perf_counter() - start:.1f} s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
