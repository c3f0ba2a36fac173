"""Designs whose report goes into a pipe on fd 1 in awkward ways, each run in a child process of
its own (`python fd1_scenarios.py NAME`) so that a design that hangs fails its test by timeout
instead of hanging the suite. The child prints one JSON object on stderr with what it saw.

Every wait here is for a condition (the pipe is full, a handler has run), never a fixed delay that
decides an outcome; the short sleeps only pace a loop that polls for the condition."""

import contextlib
import fcntl
import hashlib
import json
import os
import select
import signal
import sys
import tempfile
import threading
import time
import warnings

# This folder for the shared helpers, model/ beside it for the pure-Python model they import.
_TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_TESTS, os.path.join(os.path.dirname(_TESTS), "model")]

from conftest import fd1_into, system_bits  # noqa: E402
from design_cases import CASES, build  # noqa: E402

from plantwright import Complex, ControllerSpec, System  # noqa: E402

F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032


def big_design():
    """A lead/lag design whose report is about 160 KB: 3,200 balanced integrators, each listed in
    the summary's poles and zeros. Far more than a pipe holds."""
    plant = System(1.0, [], [Complex(-1, 0)])
    spec = ControllerSpec(Complex(-2, 2))
    spec.system_type, spec.balanced = 3200, True
    return plant, spec


def run(plant, spec, method="lead_lag_control"):
    return getattr(plant, method)(spec)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def report_of(design):
    """The report a design writes, captured through a regular file (where nothing can block)."""
    with tempfile.TemporaryFile() as sink, fd1_into(sink.fileno()):
        result = design()
        sink.seek(0)
        return sink.read(), result


class Pipe:
    """A pipe put on fd 1, read by a thread of this process on demand."""

    def __init__(self, size=None, non_blocking=False):
        self.read_end, self.write_end = os.pipe()
        if size is not None:
            fcntl.fcntl(self.write_end, F_SETPIPE_SZ, size)
        self.capacity = fcntl.fcntl(self.write_end, F_GETPIPE_SZ)
        os.set_blocking(self.write_end, not non_blocking)
        self.data = bytearray()

    def wait_until_full(self):
        """Until the kernel calls the pipe full: no room for a write that does not fit into its last
        page. A writer with more to say than the pipe holds then has to wait for the reader."""
        poller = select.poll()
        poller.register(self.write_end, select.POLLOUT)
        while poller.poll(0):
            time.sleep(0.001)

    def drain(self):
        """Reads until every writer has closed its end."""
        while chunk := os.read(self.read_end, 1 << 16):
            self.data += chunk

    @contextlib.contextmanager
    def on_fd1(self, reader):
        """fd 1 is the pipe while the block runs; `reader(pipe)` runs in a thread meanwhile and must
        end by draining it. The write end is closed after the block, so the drain ends too."""
        thread = threading.Thread(target=reader, args=(self,))
        thread.start()
        try:
            with fd1_into(self.write_end):
                yield self
        finally:
            os.close(self.write_end)
            thread.join()
            os.close(self.read_end)


def keep_signalling(until):
    """Sends SIGALRM to the main thread, where Python runs its handlers, until `until()` holds. A
    signal that comes while the design computes only marks the handler as due; one that comes
    while it waits in write(2) interrupts the write, and the design then runs the handler."""
    while not until():
        signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)
        time.sleep(0.01)


# -- the scenarios ------------------------------------------------------------------------------------


def reader_thread():
    """A blocking pipe read by a thread of this process: the design must let that thread run."""
    expected, _ = report_of(lambda: run(*big_design()))
    with Pipe().on_fd1(Pipe.drain) as pipe:
        run(*big_design())
    return {"size": len(expected), "whole": digest(pipe.data) == digest(expected)}


def non_blocking():
    """A full non-blocking pipe: the reader starts only once the pipe is full, so the writer must
    have met EAGAIN and waited for room."""
    expected, _ = report_of(lambda: run(*big_design()))

    def reader(pipe):
        pipe.wait_until_full()
        pipe.drain()

    with Pipe(size=4096, non_blocking=True).on_fd1(reader) as pipe:
        run(*big_design())
    return {"capacity": pipe.capacity, "whole": digest(pipe.data) == digest(expected)}


class Interrupted(Exception):
    pass


def signal_handler(raises):
    calls = []

    def handler(signum, frame):
        calls.append(signum)
        if raises and len(calls) == 1:
            raise Interrupted("from the SIGALRM handler")

    signal.signal(signal.SIGALRM, handler)
    return calls


def signal_during_write(raises):
    """A signal arrives while the design waits for the pipe; its handler runs, and an exception
    from it ends the design."""
    expected, _ = report_of(lambda: run(*big_design()))
    calls = signal_handler(raises)

    def reader(pipe):
        pipe.wait_until_full()
        keep_signalling(until=lambda: calls)
        pipe.drain()

    outcome = "returned"
    with Pipe().on_fd1(reader) as pipe:
        try:
            run(*big_design())
        except Interrupted as error:
            outcome = f"raised {error}"
    return {
        "outcome": outcome,
        "handler_ran": len(calls) >= 1,
        "whole": digest(pipe.data) == digest(expected),
        "prefix": expected.startswith(bytes(pipe.data)),
        "cut": len(pipe.data) < len(expected),
    }


def signal_raises():
    return signal_during_write(raises=True)


def signal_retries():
    return signal_during_write(raises=False)


def nested_design():
    """A signal handler that designs while the design it interrupted waits for the pipe: the inner
    design runs on the thread that holds the report's lock, so it must not wait for that lock."""
    expected, _ = report_of(lambda: run(*big_design()))
    inner, _ = report_of(lambda: run(*build("pd_zero_added"), "pd_control"))
    started, gains = [], []

    def handler(signum, frame):
        if not started:
            started.append(signum)  # the inner design writes into the full pipe too
            gains.append(run(*build("pd_zero_added"), "pd_control").gain.hex())

    signal.signal(signal.SIGALRM, handler)

    def reader(pipe):
        pipe.wait_until_full()
        keep_signalling(until=lambda: started)
        pipe.drain()

    with Pipe().on_fd1(reader) as pipe:
        run(*big_design())
    data = bytes(pipe.data)
    start = data.find(inner)
    return {
        "inner_gain": gains[0] if gains else None,
        "inner_whole": start > 0,
        "outer_whole": start > 0 and data[:start] + data[start + len(inner) :] == expected,
    }


def assign_meanwhile():
    """While a design waits for the pipe, another thread reads and assigns the plant and the
    specification: no borrow error, and the design works on the values it started with."""
    expected, expected_controller = report_of(lambda: run(*big_design()))
    plant, spec = big_design()
    errors = []

    def reader(pipe):
        pipe.wait_until_full()
        try:
            plant.gain, plant.poles, plant.zeros = 5.0, [Complex(-3, 0)], [Complex(-7, 0)]
            spec.target, spec.pz_ratio, spec.system_type = Complex(-1, 1), 4.0, 2
            plant.add_pole(Complex(-9, 0))
            _ = (plant.gain, plant.poles, spec.target, spec.system_constant, plant.eval(spec.target))
        except RuntimeError as error:
            errors.append(str(error))
        pipe.drain()

    with Pipe().on_fd1(reader) as pipe:
        controller = run(plant, spec)
    return {
        "borrow_errors": errors,
        "whole": digest(pipe.data) == digest(expected),
        "same_controller": system_bits(controller) == system_bits(expected_controller),
        "assigned": [plant.gain, len(plant.poles), spec.pz_ratio],
    }


def fork_while_writing():
    """The main thread holds the report's lock, waiting on a full pipe, when another thread forks:
    the child's own design must not wait for that lock, whose holder does not exist in the child."""
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() from a process with threads
    expected, _ = report_of(lambda: run(*big_design()))
    child = {}

    def reader(pipe):
        pipe.wait_until_full()
        pid = os.fork()
        if pid == 0:
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            plant, spec = build("pd_zero_added")
            plant.pd_control(spec)
            os._exit(0)
        deadline = time.monotonic() + 60  # only a guard against a hang, which is the failure
        while "status" not in child and time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                child["status"] = os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        if "status" not in child:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            child["status"] = "hung"
        pipe.drain()

    with Pipe().on_fd1(reader) as pipe:
        run(*big_design())
    return {"child": child["status"], "whole": digest(pipe.data) == digest(expected)}


def many_threads():
    """Eight threads design at once into a pipe, with the interpreter let go during each report:
    every report arrives whole, one after another."""
    names = sorted(CASES)
    expected = {}
    for name in names:
        method = "pd_control" if name.startswith("pd") else "lead_lag_control"
        report, _ = report_of(lambda name=name, method=method: run(*build(name), method))
        expected[report] = name
    barrier = threading.Barrier(8)
    errors = []
    designed = dict.fromkeys(names, 0)
    lock = threading.Lock()

    def worker(index):
        try:
            barrier.wait()
            for round_ in range(40):
                name = names[(index + round_) % len(names)]
                run(*build(name), "pd_control" if name.startswith("pd") else "lead_lag_control")
                with lock:
                    designed[name] += 1
        except BaseException as error:
            errors.append(repr(error))

    with Pipe().on_fd1(Pipe.drain) as pipe:
        workers = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join()
    banner = b"Plantwright\n===========\n\n"
    reports = [banner + part for part in bytes(pipe.data).split(banner)[1:]]
    seen = dict.fromkeys(names, 0)
    unknown = 0
    for report in reports:
        if report in expected:
            seen[expected[report]] += 1
        else:
            unknown += 1
    return {
        "errors": errors,
        "starts_with_banner": bytes(pipe.data).startswith(banner),
        "unknown": unknown,
        "counts_match": seen == designed,
        "reports": len(reports),
    }


SCENARIOS = {
    f.__name__.replace("_", "-"): f
    for f in (
        reader_thread,
        non_blocking,
        signal_raises,
        signal_retries,
        nested_design,
        assign_meanwhile,
        fork_while_writing,
        many_threads,
    )
}

if __name__ == "__main__":
    print(json.dumps(SCENARIOS[sys.argv[1]]()), file=sys.stderr)
