"""How long the lab's design map takes: a 100 x 100 grid of targets (damping ratio x natural
frequency) for a third-order plant, each a lead/lag design with a step-error requirement and the
step-free check. The target is at most 2 s on the project's 2-core machine.

Run:  python benchmarks/lab.py [--rounds N] [--size N]

Wall-clock time is what a user waits for, so that is what is measured (time.perf_counter), in
several rounds after a warm-up; the median is the figure, the spread (min to max) shows how much
the load of the machine moved it. A map spread over two worker processes is timed once, for
comparison: for a map this size the processes' start-up outweighs what they save.
"""

import argparse
import statistics
import sys
import time

import numpy as np

from plantwright_lab import design_map, system

TARGET_SECONDS = 2.0
PLANT = system(poles=[-1, -2, -10], gain=10.0)  # 10 / ((s + 1)(s + 2)(s + 10))


def one_map(size: int, workers: int | None = None) -> float:
    zetas = np.linspace(0.05, 0.95, size)
    wns = np.geomspace(0.1, 30.0, size)
    start = time.perf_counter()
    result = design_map(PLANT, "lead_lag", zetas, wns, step_error=0.05, workers=workers)
    elapsed = time.perf_counter() - start
    assert result.ok.shape == (size, size)
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size", type=int, default=100)
    args = parser.parse_args()

    one_map(10)  # warm-up: imports, caches
    times = [one_map(args.size) for _ in range(args.rounds)]
    median = statistics.median(times)
    print(
        f"\ndesign map {args.size} x {args.size} (lead/lag, third-order plant, step-free check), {args.rounds} rounds"
    )
    print(
        f"  median {median:.3f} s, spread {min(times):.3f} .. {max(times):.3f} s, "
        f"{median / args.size**2 * 1e6:.1f} us per target"
    )
    verdict = "met" if median <= TARGET_SECONDS else "NOT MET"
    print(f"  target: at most {TARGET_SECONDS:.1f} s: {verdict}")
    parallel = one_map(args.size, workers=2)
    print(f"  with workers=2 (one run, process start-up included): {parallel:.3f} s")
    return 0 if median <= TARGET_SECONDS else 1


if __name__ == "__main__":
    sys.exit(main())
