"""How long the lab takes: the design map, and the stability margins against python-control.

The design map: a 100 x 100 grid of targets (damping ratio x natural frequency) for a third-order
plant, each a lead/lag design with a step-error requirement and the step-free check. The target
is at most 2 s on the project's 2-core machine.

The margins: `margins()` for one loop of order 3, 6 and 10 against python-control's
`stability_margins` on the same loop (which also gives the sensitivity peak, as 1/sm), and the
batched form for 10,000 loops of order 3 and 4 against python-control once per loop. Each figure
is the median of per-round ratios (ours / python-control, the two timed back to back in every
round, in alternating order), with its quartiles, as benchmarks/run.py reports them; each is
measured twice, with BLAS left to its default threads and limited to one (threadpoolctl), and the
two must not differ by more than 1.5x. `--burn` keeps a busy process on every core meanwhile, as
on a loaded machine.

Run:  python benchmarks/lab.py [--rounds N] [--size N] [--burn] [--only map|margins]

Wall-clock time is what a user waits for, so that is what is measured (time.perf_counter), in
several rounds after a warm-up; the median is the figure, the spread (min to max) shows how much
the load of the machine moved it. A map spread over two worker processes is timed once, for
comparison: for a map this size the processes' start-up outweighs what they save.
"""

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

from plantwright_lab import design_map, margins, system
from plantwright_lab._frequency import loop_margins

TARGET_SECONDS = 2.0
PLANT = system(poles=[-1, -2, -10], gain=10.0)  # 10 / ((s + 1)(s + 2)(s + 10))

# margins() is to take at most 0.3 ms a loop where python-control's stability_margins takes about
# 0.6 ms, and the batch a few microseconds a loop; BLAS threading may move either by 1.5x at most.
MARGINS_RATIO = 0.5
BATCH_RATIO = 0.02
THREADING_RATIO = 1.5
BATCH_SIZE = 10_000
# (name, zeros, poles, gain): loops of order 3, 6 and 10 with zeros and a lightly damped pair.
MARGIN_LOOPS = [
    ("order 3", [], [0, -1, -5], 10.0),
    ("order 6", [-0.5, -2], [0, -1, -3 + 2j, -3 - 2j, -8, -20], 60.0),
    ("order 10", [-0.3, -1.5, -4], [0, -0.8, -2 + 3j, -2 - 3j, -5, -7, -0.5 + 6j, -0.5 - 6j, -12, -30], 400.0),
]


def one_map(size: int, workers: int | None = None) -> float:
    zetas = np.linspace(0.05, 0.95, size)
    wns = np.geomspace(0.1, 30.0, size)
    start = time.perf_counter()
    result = design_map(PLANT, "lead_lag", zetas, wns, step_error=0.05, workers=workers)
    elapsed = time.perf_counter() - start
    assert result.ok.shape == (size, size)
    return elapsed


def paired_ratio(ours: list[float], theirs: list[float]) -> tuple[float, float, float]:
    """The median of the rounds' own ratios, with the quartiles: both sides of a round ran back to
    back under the same load."""
    ratios = [o / t for o, t in zip(ours, theirs, strict=True)]
    q1, _, q3 = statistics.quantiles(ratios, n=4)
    return statistics.median(ratios), q1, q3


def alternate(ours, theirs, rounds: int, repeat: int) -> tuple[list[float], list[float]]:
    """Seconds per call of each side, one sample per round of `repeat` calls, the sides in
    alternating order."""
    samples: tuple[list[float], list[float]] = ([], [])
    for r in range(rounds):
        for side in (0, 1) if r % 2 == 0 else (1, 0):
            call = (ours, theirs)[side]
            start = time.perf_counter()
            for _ in range(repeat):
                call()
            samples[side].append((time.perf_counter() - start) / repeat)
    return samples


def batch_loops(order: int, count: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """`count` loops of one shape: a lightly damped pair, an integrator, real poles, one zero from
    order 4 on, gains spread over two decades."""
    rng = np.random.default_rng(order)
    poles = np.empty((count, order), dtype=complex)
    damping, frequency = rng.uniform(0.1, 0.7, count), rng.uniform(0.5, 5.0, count)
    poles[:, 0] = -damping * frequency + 1j * frequency * np.sqrt(1 - damping**2)
    poles[:, 1] = np.conj(poles[:, 0])
    poles[:, 2] = 0.0
    poles[:, 3:] = -rng.uniform(0.2, 20.0, (count, order - 3))
    zeros = -rng.uniform(0.1, 3.0, (count, 1 if order >= 4 else 0)).astype(complex)
    return zeros, poles, np.exp(rng.uniform(-1.0, 3.6, count))


def threading(limit: int | None):
    """BLAS with its default threads (None) or limited to `limit`, within this process."""
    if limit is None:
        return contextlib.nullcontext()
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=limit, user_api="blas")


def margins_figures(rounds: int) -> dict[str, dict[str, float]]:
    """Per case and threading condition: our median seconds per loop and the ratio's quartiles."""
    import control

    results: dict[str, dict[str, float]] = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for condition, limit in (("default threads", None), ("one BLAS thread", 1)):
            with threading(limit):
                for name, zeros, poles, gain in MARGIN_LOOPS:
                    plant = system(zeros, poles, gain)
                    peer = control.zpk(zeros, poles, gain)
                    ours, theirs = alternate(
                        lambda plant=plant: margins(plant),
                        lambda peer=peer: control.stability_margins(peer),
                        rounds,
                        20,
                    )
                    ratio, q1, q3 = paired_ratio(ours, theirs)
                    results[f"margins(), {name}|{condition}"] = {
                        "ours": statistics.median(ours),
                        "peer": statistics.median(theirs),
                        "ratio": ratio,
                        "q1": q1,
                        "q3": q3,
                        "target": MARGINS_RATIO,
                    }
                for order in (3, 4):
                    zeros, poles, gains = batch_loops(order, BATCH_SIZE)
                    peer = control.zpk([complex(z) for z in zeros[0]], [complex(p) for p in poles[0]], float(gains[0]))
                    ours, theirs = alternate(
                        lambda zeros=zeros, poles=poles, gains=gains: loop_margins(zeros, poles, gains),
                        lambda peer=peer: [control.stability_margins(peer) for _ in range(20)],
                        max(3, rounds // 3),
                        1,
                    )
                    ours = [t / BATCH_SIZE for t in ours]
                    theirs = [t / 20 for t in theirs]
                    ratio, q1, q3 = paired_ratio(ours, theirs)
                    results[f"batch of {BATCH_SIZE:,}, order {order}, per loop|{condition}"] = {
                        "ours": statistics.median(ours),
                        "peer": statistics.median(theirs),
                        "ratio": ratio,
                        "q1": q1,
                        "q3": q3,
                        "target": BATCH_RATIO,
                    }
    return results


def ratio_text(row: dict[str, float]) -> str:
    return f"{row['ratio']:.3f} ({row['q1']:.3f}-{row['q3']:.3f})"


def report_margins(results: dict[str, dict[str, float]]) -> bool:
    header = (
        f"{'case':<40} {'threads':<16} {'ours':>10} {'python-control':>15} {'ratio (quartiles)':>22} {'target':>8}  met"
    )
    print("\nstability margins against python-control's stability_margins, per loop")
    print(header)
    print("-" * len(header))
    met = True
    for key, row in results.items():
        name, condition = key.split("|")
        ok = row["ratio"] <= row["target"]
        met &= ok
        print(
            f"{name:<40} {condition:<16} {row['ours'] * 1e6:>7.1f} us {row['peer'] * 1e6:>12.1f} us "
            f"{ratio_text(row):>22} "
            f"{'<= ' + format(row['target'], 'g'):>8}  {'yes' if ok else 'NO'}"
        )
    names = sorted({key.split("|")[0] for key in results})
    print("\nBLAS threading: default threads / one thread, our time per loop")
    for name in names:
        default = results[f"{name}|default threads"]["ours"]
        single = results[f"{name}|one BLAS thread"]["ours"]
        factor = max(default, single) / min(default, single)
        ok = factor <= THREADING_RATIO
        met &= ok
        print(f"  {name:<40} {default / single:6.3f}  (at most {THREADING_RATIO:g}x apart: {'yes' if ok else 'NO'})")
    return met


@contextlib.contextmanager
def burners(active: bool):
    """One busy process per core while the block runs (a loaded machine), ended by their ids."""
    processes = []
    if active:
        for _ in range(os.cpu_count() or 1):
            processes.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
    try:
        yield
    finally:
        for process in processes:
            process.kill()
            process.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size", type=int, default=100)
    parser.add_argument("--burn", action="store_true", help="keep a busy process on every core meanwhile")
    parser.add_argument("--only", choices=("map", "margins"), default=None)
    args = parser.parse_args()

    with burners(args.burn):
        met = True
        if args.only != "margins":
            met &= map_figures(args)
        if args.only != "map":
            met &= report_margins(margins_figures(max(args.rounds, 9)))
    return 0 if met else 1


def map_figures(args: argparse.Namespace) -> bool:
    one_map(10)  # warm-up: imports, caches
    times = [one_map(args.size) for _ in range(args.rounds)]
    median = statistics.median(times)
    print(
        f"\ndesign map {args.size} x {args.size} (lead/lag, third-order plant, the whole verdict a cell), "
        f"{args.rounds} rounds"
    )
    print(
        f"  median {median:.3f} s, spread {min(times):.3f} .. {max(times):.3f} s, "
        f"{median / args.size**2 * 1e6:.1f} us per target"
    )
    verdict = "met" if median <= TARGET_SECONDS else "NOT MET"
    print(f"  target: at most {TARGET_SECONDS:.1f} s: {verdict}")
    parallel = one_map(args.size, workers=2)
    print(f"  with workers=2 (one run, process start-up included): {parallel:.3f} s")
    pool_pays(args.rounds)
    return median <= TARGET_SECONDS


# Square maps from one chunk (which never leaves the process) to about thirty.
POOL_SIZES = (40, 60, 80, 120, 160, 240)


def pool_pays(rounds: int) -> None:
    """Where a kept pool of two workers starts to pay: serial and workers=2 side by side, the pool
    already started (it is kept across calls), the two in alternating order in each round."""
    one_map(10, workers=2)  # starts the pool once
    print(f"\nworkers=2 against serial, pool already started, median of {rounds} rounds")
    print("  cells     serial s   workers=2 s   serial / workers=2")
    for size in POOL_SIZES:
        serial, pooled = [], []
        for round_ in range(rounds):
            order = ((serial, None), (pooled, 2)) if round_ % 2 == 0 else ((pooled, 2), (serial, None))
            for sink, workers in order:
                sink.append(one_map(size, workers=workers))
        ratio = statistics.median(s / p for s, p in zip(serial, pooled, strict=True))
        print(
            f"  {size * size:6d}   {statistics.median(serial):8.3f}   {statistics.median(pooled):11.3f}   {ratio:8.2f}"
        )


if __name__ == "__main__":
    sys.exit(main())
