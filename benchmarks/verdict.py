"""The verdict's speed: check() per loop and the design map per point, each beside python-control
doing the same work, in both BLAS threading conditions.

- check(): the closed loop's poles, the step figures and the margins, against python-control's
  feedback(), poles(), step_info() and stability_margins() on the same loop. Bar: 0.3 ms median
  per loop of order up to 10.
- margins(): the stability margins of the same loops (gain range, phase, delay and gain margins,
  the peaks of |S| and |T|, the bandwidth), against python-control's stability_margins() on the
  open loop built beforehand. Bar: 0.3 ms per loop.
- The design map: a 100 x 100 grid of lead/lag designs with their whole verdict. Bar: 0.15 s.
- Threading: each figure is measured in children with OPENBLAS_NUM_THREADS unset and in ones
  with it set to 1; the two must differ by at most 1.5x (the numerics must not be at the mercy of
  BLAS threads). The children of the two conditions take turns (--pairs of them), and the
  threading figure is the median of each pair's own ratio: run one condition after the other and
  a change in the machine's load between them poses as a threading effect (on the shared 2-core
  machine the same code gave anything from 0.6x to 3.4x that way). With --burn, one CPU-burning
  process per core runs meanwhile, as on a busy machine.

What the bars leave: the eigenvalue problems that check(), margins() and the map hand to LAPACK
(captured as they run, then solved alone), and the module's own designs for the map's 10,000
targets, timed alone. The bar minus these is what remains for everything else the lab does.

Each ratio is the median of the rounds' own ratios (ours and the peer timed back to back in each
round), with the quartiles. Our milliseconds, the bars and the threading figures come from rounds
of ours alone, timed in each child before python-control has run at all: right after the peer's
threaded BLAS calls, OpenBLAS's workers keep spinning on the other core for a while, and on the
2-core machine that made one check() take 4.4 ms instead of 1.9 ms with the threads unset (and
no difference with one thread) while nothing of ours calls BLAS there.

    python benchmarks/verdict.py [--rounds N] [--pairs N] [--burn]
"""

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import time

CHECK_BAR = 0.3e-3
MARGINS_BAR = 0.3e-3
# The margins' rows of a child's results are named after the loop with this in front.
MARGINS = "margins: "
MAP_BAR = 0.15
# Rows of a child's results that time what the bars leave for our own work.
FLOOR = "floor: "
THREADING_BAR = 1.5


def loops():
    """(name, plant, controller, spec) of designed loops of orders 3 to 10."""
    from plantwright_lab import design, requirements, system, target

    cases = [
        (
            "servo, lead/lag (5th order)",
            system(poles=[0, -1, -5]),
            requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05),
        ),
        (
            "type 0, lead/lag (5th order)",
            system(poles=[-1, -2, -10], gain=10.0),
            requirements(-2 + 2j, step_error=0.05),
        ),
        ("servo, PD (3rd order)", system(poles=[0, -1, -5]), requirements(target(zeta=0.5, wn=2.0))),
        (
            "flexible, lead/lag (10th order)",
            system(poles=[0, -1, -3, -0.2 + 4j, -0.2 - 4j, -8], zeros=[-2]),
            requirements(target(zeta=0.6, wn=1.5), ramp_error=0.2),
        ),
    ]
    result = []
    for name, plant, spec in cases:
        method = "pd" if "PD" in name else "lead_lag"
        made = design(plant, spec, method)
        result.append((name, plant, made.controller, spec))
    return result


def peer_work(plant, controller):
    """python-control's way to the same figures: the closed loop, its poles, its step figures and
    the stability margins of the open loop."""
    import control

    from plantwright_lab import to_control

    open_loop = to_control(plant) * to_control(controller)
    closed = control.feedback(open_loop, 1)
    closed.poles()
    control.step_info(closed)
    control.stability_margins(open_loop)


def side_by_side(ours, peer, rounds, count=20, peer_share=4):
    """Each round times `ours` count times and `peer` count / peer_share times, back to back:
    {"ours": seconds, "peer": seconds, "ratio": ours / peer}, a list each."""
    ours(), peer()
    timings = {"ours": [], "peer": [], "ratio": []}
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(count):
            ours()
        a = (time.perf_counter() - started) / count
        peer_count = max(count // peer_share, 1)
        started = time.perf_counter()
        for _ in range(peer_count):
            peer()
        b = (time.perf_counter() - started) / peer_count
        timings["ours"].append(a)
        timings["peer"].append(b)
        timings["ratio"].append(a / b)
    return timings


def timed(work, count, rounds):
    """Seconds per call of `work`, a figure per round of `count` calls, after one call to warm up."""
    work()
    timings = []
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(count):
            work()
        timings.append((time.perf_counter() - started) / count)
    return timings


def child(rounds):
    """Runs in a child process: the threading condition is its environment."""
    import warnings

    import control
    import numpy as np

    from plantwright_lab import check, design_map, margins, system, to_control

    # Ours alone first, before python-control has made any BLAS call in this process.
    own = {}
    for name, plant, controller, spec in loops():
        own[name] = timed(lambda p=plant, c=controller, s=spec: check(p, c, s), 20, rounds)
        own[MARGINS + name] = timed(lambda p=plant, c=controller: margins(p, c), 40, rounds)

    results = {}
    for name, plant, controller, _ in loops():
        open_loop = to_control(plant) * to_control(controller)

        def peer(open_loop=open_loop):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                control.stability_margins(open_loop)

        results[MARGINS + name] = side_by_side(lambda p=plant, c=controller: margins(p, c), peer, rounds, 40, 1)
    for name, plant, controller, spec in loops():
        ours, peers, ratios = [], [], []
        check(plant, controller, spec)
        peer_work(plant, controller)
        for _ in range(rounds):
            count = 20
            started = time.perf_counter()
            for _ in range(count):
                check(plant, controller, spec)
            a = (time.perf_counter() - started) / count
            started = time.perf_counter()
            for _ in range(max(count // 4, 1)):
                peer_work(plant, controller)
            b = (time.perf_counter() - started) / max(count // 4, 1)
            ours.append(a)
            peers.append(b)
            ratios.append(a / b)
        results[name] = {"ours": ours, "peer": peers, "ratio": ratios}
    for name, timings in own.items():
        results[name]["alone"] = timings
    plant = system(poles=[-1, -2, -10], gain=10.0)
    zetas, wns = np.linspace(0.05, 0.95, 100), np.geomspace(0.1, 30.0, 100)
    design_map(plant, "lead_lag", zetas[:5], wns[:5], step_error=0.05)
    maps = []
    for _ in range(max(rounds // 3, 3)):
        started = time.perf_counter()
        design_map(plant, "lead_lag", zetas, wns, step_error=0.05)
        maps.append(time.perf_counter() - started)
    results["map"] = {"ours": maps}
    results.update(floors(rounds, plant, zetas, wns))
    print(json.dumps(results))


def lapack_calls(work):
    """The eigenvalue problems `work` hands to LAPACK, captured as it runs: the lab's roots (the
    closed-loop poles and the frequency polynomials) all go through numpy.linalg.eigvals."""
    import numpy as np

    captured = []
    original = np.linalg.eigvals

    def spy(a):
        captured.append(np.array(a))
        return original(a)

    np.linalg.eigvals = spy
    try:
        work()
    finally:
        np.linalg.eigvals = original
    return captured


def floors(rounds, plant, zetas, wns):
    """What the bars leave for our own work: the same LAPACK calls that check(), margins() and the
    map make, timed alone, and the module's designs for the map's targets, timed alone."""
    import numpy as np

    from plantwright_lab import check, design_map, margins, requirements, target
    from plantwright_lab._report import silence_report

    def solving(problems):
        return lambda: [np.linalg.eigvals(a) for a in problems]

    result = {}
    for name, p, c, spec in loops():
        checking = lapack_calls(lambda p=p, c=c, spec=spec: check(p, c, spec))
        result[FLOOR + name] = {"ours": timed(solving(checking), 20, rounds)}
        judging = lapack_calls(lambda p=p, c=c: margins(p, c))
        result[FLOOR + MARGINS + name] = {"ours": timed(solving(judging), 40, rounds)}
    problems = lapack_calls(lambda: design_map(plant, "lead_lag", zetas, wns, step_error=0.05))
    result[FLOOR + "map: LAPACK"] = {"ours": timed(solving(problems), 1, rounds)}
    spec = requirements(-1 + 1j, step_error=0.05)
    locations = [target(zeta=z, wn=w) for z in zetas.tolist() for w in wns.tolist()]

    def designs():
        with silence_report():
            for spec.target in locations:
                plant.lead_lag_control(spec)

    result[FLOOR + "map: the module's designs"] = {"ours": timed(designs, 1, rounds)}
    return result


def quartiles(values):
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return q[0], statistics.median(values), q[2]


def run(threads, rounds):
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    if threads is not None:
        env["OPENBLAS_NUM_THREADS"] = str(threads)
    done = subprocess.run(
        [sys.executable, __file__, "--child", "--rounds", str(rounds)], env=env, capture_output=True, text=True
    )
    if done.returncode:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


CONDITIONS = {"BLAS threads unset": None, "OPENBLAS_NUM_THREADS=1": 1}


def alternating(pairs, rounds):
    """Each condition's children, taking turns: {condition: [child results]}."""
    per_child = max(-(-rounds // pairs), 1)
    children = {condition: [] for condition in CONDITIONS}
    for _ in range(pairs):
        for condition, threads in CONDITIONS.items():
            children[condition].append(run(threads, per_child))
    return children


def merged(results):
    """The children's rounds of one condition as one child's."""
    return {
        name: {key: [value for child in results for value in child[name][key]] for key in results[0][name]}
        for name in results[0]
    }


def burn():
    while True:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--pairs", type=int, default=3, help="children per threading condition, taking turns")
    parser.add_argument("--burn", action="store_true", help="one CPU-burning process per core meanwhile")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.rounds)
        return 0
    burners = (
        [multiprocessing.Process(target=burn, daemon=True) for _ in range(os.cpu_count() or 1)] if args.burn else []
    )
    for process in burners:
        process.start()
    try:
        children = alternating(max(args.pairs, 1), args.rounds)
        conditions = {condition: merged(results) for condition, results in children.items()}
    finally:
        for process in burners:
            process.terminate()
    failures = 0
    print(
        f"\nverdict speed ({args.rounds} rounds in {args.pairs} children per condition"
        f"{', a CPU burner per core' if args.burn else ''})"
    )
    medians = {}
    tables = (
        ("check() ms alone (q1 med q3)", "ratio to python-control", "", CHECK_BAR),
        ("margins() ms alone (q1 med q3)", "ratio to stability_margins", MARGINS, MARGINS_BAR),
    )
    for title, peer, prefix, bar in tables:
        print(f"{'loop':<34} {'threads':<24} {title:>30} {peer:>26}  met")
        for condition, results in conditions.items():
            for name, figures in results.items():
                if name == "map" or name.startswith(FLOOR) or name.startswith(MARGINS) != bool(prefix):
                    continue
                q1, med, q3 = (x * 1e3 for x in quartiles(figures["alone"]))
                r1, rm, r3 = quartiles(figures["ratio"])
                met = med * 1e-3 <= bar
                failures += not met
                medians[(name, condition)] = med
                print(
                    f"{name[len(prefix) :]:<34} {condition:<24} {q1:7.3f} {med:7.3f} {q3:7.3f}   {rm:8.3f} "
                    f"({r1:.3f}-{r3:.3f})  " + ("yes" if met else "NO")
                )
    for condition, results in conditions.items():
        q1, med, q3 = quartiles(results["map"]["ours"])
        met = med <= MAP_BAR
        failures += not met
        medians[("map", condition)] = med
        print(
            f"{'design map 100 x 100':<34} {condition:<24} {q1:7.3f} {med:7.3f} {q3:7.3f} s "
            f"({med / 1e4 * 1e6:.1f} us a point, bar {MAP_BAR} s)  {'yes' if met else 'NO'}"
        )
    print(f"{'what the bars leave':<34} {'threads':<24} {'LAPACK alone, ms (q1 med q3)':>30}  left (bar - floor)")
    for condition, results in conditions.items():
        for name, figures in results.items():
            if not name.startswith(FLOOR) or name.startswith(FLOOR + "map"):
                continue
            q1, med, q3 = (x * 1e3 for x in quartiles(figures["ours"]))
            bar = MARGINS_BAR if name.startswith(FLOOR + MARGINS) else CHECK_BAR
            print(f"{name[len(FLOOR) :]:<34} {condition:<24} {q1:7.3f} {med:7.3f} {q3:7.3f}   {bar * 1e3 - med:.3f} ms")
        lapack = statistics.median(results[FLOOR + "map: LAPACK"]["ours"])
        module = statistics.median(results[FLOOR + "map: the module's designs"]["ours"])
        print(
            f"{'design map 100 x 100':<34} {condition:<24} module {module:.3f} s + LAPACK {lapack:.3f} s: "
            f"{MAP_BAR - module - lapack:.3f} s left for the verdict"
        )
    names = {name for name, _ in medians}
    unset, one = children["BLAS threads unset"], children["OPENBLAS_NUM_THREADS=1"]
    for name in sorted(names):
        # each pair of children ran one after the other: the median of their own ratios
        ratio = statistics.median(
            statistics.median(a[name].get("alone", a[name]["ours"]))
            / statistics.median(b[name].get("alone", b[name]["ours"]))
            for a, b in zip(unset, one, strict=True)
        )
        spread = max(ratio, 1.0 / ratio)
        met = spread <= THREADING_BAR
        failures += not met
        print(
            f"threading: {name:<44} unset / one thread = {ratio:.2f} (median of {len(unset)} pairs; bar: within "
            f"{THREADING_BAR}x)  " + ("yes" if met else "NO")
        )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
