"""Several threads designing, evaluating and assigning on the same System and ControllerSpec objects
at once: every report reaches fd 1 whole, every result is bit for bit the single-threaded one, and
no thread ever meets a borrow error (a member holds its borrows only while it runs no Python code,
so another thread cannot come in between).

The threads take turns by construction: they meet at a barrier before every round, so in each
round every thread has one operation under way while the interpreter hands its lock from thread to
thread as often as it can. Nothing here depends on how the threads happen to be scheduled. Designs
into a pipe, where they let the interpreter go while they write, are in test_report.py."""

import collections
import random
import sys
import threading

import pytest
from conftest import assert_same_text, complex_bits, system_bits
from design_cases import CASES, build

BANNER = "Plantwright\n===========\n\n"
THREADS = 8
ROUNDS = 60


def design(name, plant, spec):
    return (plant.pd_control if name.startswith("pd") else plant.lead_lag_control)(spec)


def evaluate(plant, spec, target):
    """The reading members of the three classes, as bits."""
    s = spec.target
    return (
        complex_bits(plant.eval(s)),
        plant.magnitude(s).hex(),
        plant.phase(s).hex(),
        plant.system_type,
        plant.system_constant.hex(),
        system_bits(plant),
        system_bits(plant.compose(plant)),
        spec.system_type,
        spec.tracking_error,
        spec.pz_ratio.hex(),
        spec.zt_ratio.hex(),
        spec.balanced,
        spec.system_constant,
        complex_bits(target * target),
        complex_bits(target / s),
        complex_bits(target + s),
        complex_bits(target - s),
        abs(target).hex(),
        target.arg().hex(),
        target.is_zero(),
        str(target),
    )


@pytest.fixture
def fast_switching():
    """Hands the interpreter lock from thread to thread as often as the interpreter allows, so that
    a member that let go of it midway would be overtaken by the other threads."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def single_threaded(capfd):
    """Per case: the report, the controller's bits and the evaluations' bits, from fresh objects."""
    expected = {}
    for name in CASES:
        plant, spec = build(name)
        controller = design(name, plant, spec)
        report = capfd.readouterr().out
        expected[name] = (report, system_bits(controller), evaluate(plant, spec, spec.target))
    return expected


def in_rounds(work, count, rounds):
    """Runs work(thread, round) on `count` threads that wait for each other before every round.
    Any exception in a thread fails the test with that thread's error."""
    barrier = threading.Barrier(count)
    errors = []

    def body(index):
        try:
            for round_ in range(rounds):
                barrier.wait()
                work(index, round_)
        except threading.BrokenBarrierError:
            pass  # another thread failed first; its error is the one reported
        except BaseException as error:
            errors.append(f"thread {index}: {error!r}")
            barrier.abort()

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


@pytest.mark.parametrize("with_writer", [False, True], ids=["readers", "readers-and-a-writer"])
def test_shared_objects_give_whole_reports_and_single_threaded_results(capfd, fast_switching, with_writer):
    expected = single_threaded(capfd)
    # One plant, one specification and one complex value per case, shared by every thread.
    shared = {name: build(name) for name in CASES}
    targets = {name: spec.target for name, (plant, spec) in shared.items()}
    # Replaced by the writer with their own values, so whatever a reader sees stays the same.
    values = {
        name: (plant.gain, plant.zeros, plant.poles, spec.target, spec.pz_ratio, spec.system_type)
        for name, (plant, spec) in shared.items()
    }
    names = sorted(CASES)
    results = [[] for _ in range(THREADS)]

    def work(index, round_):
        if with_writer and index == 0:
            for name, (plant, spec) in shared.items():
                gain, zeros, poles, target, pz_ratio, system_type = values[name]
                plant.gain, plant.zeros, plant.poles = gain, zeros, poles
                spec.target, spec.pz_ratio, spec.system_type = target, pz_ratio, system_type
            return
        rng = random.Random(index * 1000 + round_)
        name = rng.choice(names)
        plant, spec = shared[name]
        if rng.random() < 0.5:
            results[index].append((name, "design", system_bits(design(name, plant, spec))))
        else:
            results[index].append((name, "evaluate", evaluate(plant, spec, targets[name])))

    in_rounds(work, THREADS, ROUNDS)

    designs = collections.Counter()
    for thread_results in results:
        for name, kind, result in thread_results:
            report, controller, evaluations = expected[name]
            if kind == "design":
                designs[name] += 1
                assert result == controller, name
            else:
                assert result == evaluations, name
    # Each design's report is one contiguous block equal to the single-threaded report of its case.
    out = capfd.readouterr().out
    assert out.startswith(BANNER)
    by_text = {report: name for name, (report, _, _) in expected.items()}
    assert len(by_text) == len(expected)
    reports = [BANNER + part for part in out.split(BANNER)[1:]]
    for report in reports:
        if report not in by_text:
            nearest = min(expected.values(), key=lambda e: abs(len(e[0]) - len(report)))[0]
            assert_same_text(report, nearest, "a report that matches no single-threaded report")
    assert collections.Counter(by_text[report] for report in reports) == designs
