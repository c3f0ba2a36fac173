"""tune() against the naive way: design at the target that the overshoot and settling (or peak
time) bounds imply, and check it.

1. Speed: tune() on a third-order plant with three bounds, at most 1 s median; the naive design
   and check timed beside it.
2. Requirements met: the textbook problems of tests/tuning_problems.py (each feasible: the design
   recorded there is re-verified first), the fraction tune() meets against the fraction the naive
   way meets. The goal is every feasible problem.

Run:  python benchmarks/tune.py [--rounds N]
Wall-clock time (time.perf_counter), the median of the rounds after a warm-up. One core: set
OPENBLAS_NUM_THREADS=1 to see the figure without BLAS threads.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from tuning_problems import PROBLEMS

from plantwright_lab import system, target, tune
from plantwright_lab._bounds import make_bounds
from plantwright_lab._conversions import zpk
from plantwright_lab._tune import design_chunk

TARGET_SECONDS = 1.0
PLANT = system(poles=[-1, -2, -10], gain=10.0)  # 10 / ((s + 1)(s + 2)(s + 10))
BOUNDS = dict(overshoot=10.0, settling_time=2.0, step_error=0.05)


def meets(plant, bounds, method, location, pz=10.0, zt=10.0, balanced=False) -> bool:
    """Whether one design meets the bounds, judged as tune() and check() judge it."""
    checked = make_bounds(**bounds)
    outcomes, _ = design_chunk(
        zpk(plant),
        method,
        np.array([location], dtype=np.complex128),
        np.array([pz]),
        np.array([zt]),
        [balanced],
        dict(checked.values),
    )
    return outcomes[0].meets


def naive_target(bounds) -> complex | None:
    if "overshoot" in bounds and "settling_time" in bounds:
        t = target(overshoot=bounds["overshoot"], settling_time=bounds["settling_time"])
    elif "overshoot" in bounds and "peak_time" in bounds:
        t = target(overshoot=bounds["overshoot"], peak_time=bounds["peak_time"])
    else:
        return None
    return complex(t.real, t.imag)


def naive_meets(plant, bounds) -> bool:
    location = naive_target(bounds)
    if location is None:
        return False  # the bounds imply no target
    return any(meets(plant, bounds, method, location) for method in ("pd", "lead_lag"))


def speed(rounds: int) -> bool:
    tune(PLANT, **BOUNDS)  # warm-up: imports, caches
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        result = tune(PLANT, **BOUNDS)
        times.append(time.perf_counter() - start)
    naive_times = []
    for _ in range(rounds):
        start = time.perf_counter()
        naive = naive_meets(PLANT, BOUNDS)
        naive_times.append(time.perf_counter() - start)
    median = statistics.median(times)
    print(f"\ntune() on 10/((s+1)(s+2)(s+10)), overshoot <= 10 %, settling <= 2 s, step error <= 5 %, {rounds} rounds")
    print(
        f"  tune:  median {median:.3f} s, spread {min(times):.3f} .. {max(times):.3f} s, "
        f"{result.evaluated} designs judged, met: {result.met}"
    )
    print(f"  naive: median {statistics.median(naive_times) * 1e3:.2f} ms (one design and its check), met: {naive}")
    verdict = "met" if median <= TARGET_SECONDS else "NOT MET"
    print(f"  target: tune at most {TARGET_SECONDS:.1f} s: {verdict}")
    return median <= TARGET_SECONDS


def requirements_met() -> bool:
    print("\ntextbook problems: requirements met by tune() and by the naive way")
    judged = tuned = naive = 0
    for problem in PROBLEMS:
        plant = system(problem.zeros, problem.poles, problem.gain)
        found = problem.feasible
        try:
            feasible = found is not None and meets(
                plant, problem.bounds, found.method, found.target, found.pz_ratio, found.zt_ratio, found.balanced
            )
            if not feasible:
                print(f"  {problem.name:<14} not shown feasible: left out")
                continue
            start = time.perf_counter()
            result = tune(plant, **problem.bounds)
            elapsed = time.perf_counter() - start
        except NotImplementedError as error:
            print(f"  {problem.name:<14} not judged: {error}")
            continue
        naive_ok = naive_meets(plant, problem.bounds)
        judged += 1
        tuned += result.met
        naive += naive_ok
        print(
            f"  {problem.name:<14} tune: {'met' if result.met else 'NOT MET':<7} ({elapsed:.2f} s)   "
            f"naive: {'met' if naive_ok else 'not met'}"
        )
    if judged == 0:
        print("  no problem could be judged")
        return False
    print(f"  met: tune {tuned}/{judged} ({tuned / judged:.0%}), naive {naive}/{judged} ({naive / judged:.0%})")
    goal = "met" if tuned == judged else "NOT MET"
    print(f"  goal: tune meets every feasible problem: {goal}")
    return tuned == judged


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    fast = speed(args.rounds)
    complete = requirements_met()
    return 0 if fast and complete else 1


if __name__ == "__main__":
    sys.exit(main())
