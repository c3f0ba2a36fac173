"""Work off the server's event loop, in worker processes that can be stopped.

A thread cannot be stopped once the lab's code runs in it: a computation that never ends would
keep a core and grow its memory for as long as the server lives. So every page's computations go
to worker processes, each with a limit on its address space, and a task that outlives its time
limit has its worker killed and replaced; its caller gets `WorkTimeout`. The pool is a
`concurrent.futures.Executor`, so the lab's `design_map(executor=...)` can use it as it is.

Tasks cross to the workers as plain data (the module's objects do not pickle) and come back the
same way.
"""

from __future__ import annotations

import importlib
import logging
import multiprocessing
import os
import queue
import signal
import threading
import time
from collections.abc import Callable, Sequence
from concurrent.futures import Executor, Future
from multiprocessing.connection import Connection
from typing import Any

__all__ = ["BoundedPool", "WorkTimeout", "WorkerLost"]

log = logging.getLogger(__name__)

# How long a fresh worker may take to import what it needs before it counts as broken.
START_LIMIT = 120.0


class WorkTimeout(TimeoutError):
    """A task ran past its time limit; its worker was stopped."""


class WorkerLost(RuntimeError):
    """The worker process running a task ended without an answer (killed, or crashed)."""


def _address_space() -> int | None:
    """This process's current virtual memory size in bytes, where the system tells it."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _limit_memory(headroom: int) -> None:
    """Caps the address space at what the worker holds after its imports plus `headroom`: the
    imports' own size varies with the machine (BLAS reserves per core), the work's does not."""
    import resource

    current = _address_space()
    if current is None:
        return
    limit = current + headroom
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def _serve(connection: Connection, warm: Sequence[str], headroom: int | None, niceness: int) -> None:
    """A worker's life: imports `warm`, says it is ready, then answers tasks until told to stop."""
    # Ctrl-C in the server's terminal reaches the whole process group; the server stops its
    # workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if niceness:
        os.nice(niceness)
    for name in warm:
        importlib.import_module(name)
    try:
        # The lab's matrices are small: BLAS threads only wait for cores (see server.one_blas_thread).
        from threadpoolctl import threadpool_limits  # type: ignore[import-untyped]

        threadpool_limits(limits=1, user_api="blas")
    except ImportError:
        pass
    if headroom is not None:
        _limit_memory(headroom)
    connection.send("ready")
    while True:
        try:
            message = connection.recv()
        except EOFError:
            return
        except Exception as error:  # a task that does not unpickle here
            connection.send((False, RuntimeError(f"the task could not be read by the worker: {error!r}")))
            continue
        if message is None:
            return
        function, args, kwargs = message
        try:
            answer: tuple[bool, Any] = (True, function(*args, **kwargs))
        except BaseException as error:
            answer = (False, error)
        try:
            connection.send(answer)
        except Exception as error:  # a result or exception that does not pickle
            connection.send((False, RuntimeError(f"the worker's answer could not be sent back: {error!r}")))


class _Worker:
    def __init__(self, context: Any, warm: Sequence[str], headroom: int | None, niceness: int) -> None:
        self.connection, child = context.Pipe()
        self.process = context.Process(target=_serve, args=(child, tuple(warm), headroom, niceness), daemon=True)
        self.process.start()
        child.close()
        if not self.connection.poll(START_LIMIT):
            self.stop()
            raise WorkerLost(f"a worker did not start within {START_LIMIT:g} s")
        try:
            self.connection.recv()
        except EOFError:
            self.stop()
            raise WorkerLost("a worker ended while it started") from None

    def stop(self) -> None:
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.connection.close()

    def close(self) -> None:
        try:
            self.connection.send(None)
        except OSError:
            pass
        self.process.join(5.0)
        self.stop()


class BoundedPool(Executor):
    """`workers` processes that run tasks in submission order, each task for at most
    `time_limit` seconds, each worker with at most `memory_headroom` bytes of address space
    beyond what it holds once `warm` is imported (None: no limit).

    A task past its limit ends with `WorkTimeout`, and its worker is killed and replaced; a worker
    that dies under a task ends it with `WorkerLost`. Exceptions the task raises come back as they
    are. Cancelled futures are skipped. `niceness` lowers the workers' scheduling priority (for
    work in the background, which should yield the cores to work someone waits for).
    """

    def __init__(
        self,
        workers: int,
        time_limit: float,
        *,
        memory_headroom: int | None = None,
        warm: Sequence[str] = ("plantwright_lab",),
        name: str = "explorer",
        niceness: int = 0,
    ) -> None:
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
        if not time_limit > 0:
            raise ValueError(f"time_limit must be positive, got {time_limit}")
        self.time_limit = float(time_limit)
        self.memory_headroom = memory_headroom
        self.niceness = niceness
        self._warm = tuple(warm)
        # forkserver: a worker starts from a clean process, not from a copy of the server with its
        # threads and sockets.
        start = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
        self._context = multiprocessing.get_context(start)
        self._tasks: queue.SimpleQueue[tuple[Future[Any], Callable[..., Any], tuple[Any, ...], dict[str, Any]] | None]
        self._tasks = queue.SimpleQueue()
        self._closed = False
        self._lock = threading.Lock()
        self._slots = [
            threading.Thread(target=self._slot, name=f"{name}-worker-{k}", daemon=True) for k in range(workers)
        ]
        for slot in self._slots:
            slot.start()

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future[Any]:
        with self._lock:
            if self._closed:
                raise RuntimeError("cannot submit to a pool that was shut down")
            future: Future[Any] = Future()
            self._tasks.put((future, fn, args, kwargs))
            return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if cancel_futures:
                while True:
                    try:
                        task = self._tasks.get_nowait()
                    except queue.Empty:
                        break
                    if task is not None:
                        task[0].cancel()
            for _ in self._slots:
                self._tasks.put(None)
        if wait:
            for slot in self._slots:
                slot.join()

    def _start(self) -> _Worker | None:
        try:
            return _Worker(self._context, self._warm, self.memory_headroom, self.niceness)
        except Exception:
            log.exception("explorer: a worker process did not start")
            return None

    def _slot(self) -> None:
        worker = self._start()
        try:
            while True:
                task = self._tasks.get()
                if task is None:
                    return
                future, function, args, kwargs = task
                if not future.set_running_or_notify_cancel():
                    continue
                if worker is None:
                    worker = self._start()
                    if worker is None:
                        future.set_exception(WorkerLost("no worker process could be started"))
                        continue
                worker = self._run(worker, future, function, args, kwargs)
                if worker is None:
                    worker = self._start()  # now, so that the next task does not wait for it
        finally:
            if worker is not None:
                worker.close()

    def _run(
        self,
        worker: _Worker,
        future: Future[Any],
        function: Callable[..., Any],
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
    ) -> _Worker | None:
        """Runs one task on `worker`; returns the worker to use next (None when it had to go)."""
        try:
            worker.connection.send((function, args, kwargs))
        except OSError:
            worker.stop()
            future.set_exception(WorkerLost("the worker process had ended"))
            return None
        except Exception as error:  # the task does not pickle: nothing was sent
            future.set_exception(error)
            return worker
        started = time.monotonic()
        if not worker.connection.poll(self.time_limit):
            worker.stop()
            log.warning("explorer: a task ran past %g s; its worker was stopped", self.time_limit)
            future.set_exception(WorkTimeout(f"the work took longer than {self.time_limit:g} s and was stopped"))
            return None
        try:
            ok, value = worker.connection.recv()
        except (EOFError, OSError):
            worker.stop()
            code = worker.process.exitcode
            future.set_exception(
                WorkerLost(
                    f"the worker process ended after {time.monotonic() - started:.3g} s without an answer (exit {code})"
                )
            )
            return None
        if ok:
            future.set_result(value)
        else:
            future.set_exception(value)
        return worker
