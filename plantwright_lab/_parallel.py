"""Work spread over processes: chunks of plain data, any ``concurrent.futures.Executor``.

The module's objects do not pickle, so a chunk crosses to a worker as plain values (zeros, poles
and gains as arrays, requirements as a dict) and is rebuilt there. The chunks are cut by the
caller, the same way whether they run here or elsewhere, and each chunk is computed by the same
function either way, so a parallel result is the serial one bit for bit.
"""

import atexit
import multiprocessing
import os
import threading
from collections.abc import Callable, Sequence
from concurrent.futures import Executor, ProcessPoolExecutor
from typing import Any, TypeVar

Payload = tuple[Any, ...]
R = TypeVar("R")

_pools: dict[int, ProcessPoolExecutor] = {}
_pools_lock = threading.Lock()


def _forget_pools_after_fork() -> None:
    # A child process does not own its parent's workers.
    global _pools_lock
    _pools.clear()
    _pools_lock = threading.Lock()


def _shut_down_pools() -> None:
    with _pools_lock:
        for pool in _pools.values():
            pool.shutdown(wait=True, cancel_futures=True)
        _pools.clear()


os.register_at_fork(after_in_child=_forget_pools_after_fork)
atexit.register(_shut_down_pools)


# The most local processes workers= starts: beyond the cores they add no speed, only memory (each
# imports NumPy and SciPy), and a pool starts one process per chunk up to this number.
MAX_WORKERS = max(8, 4 * (os.cpu_count() or 1))


def local_pool(workers: int) -> ProcessPoolExecutor:
    """A process pool of `workers` processes, started once and kept for later calls: starting
    the processes costs far more than a small map (see the benchmarks)."""
    with _pools_lock:
        pool = _pools.get(workers)
        if pool is None:
            # forkserver: the workers start from a clean process, not from a copy of this one
            # (whose descriptor 1 and locks may be in use by other threads at the time).
            start = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
            pool = ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context(start))
            _pools[workers] = pool
        return pool


def workers_executor(workers: object) -> Executor | None:
    """The executor that ``workers=`` asks for: None (serial) for None or 1, a kept local pool
    for more; TypeError or ValueError naming `workers` for anything else."""
    if workers is None:
        return None
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError(f"workers must be None or a whole number of processes, got {workers!r}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    if workers > MAX_WORKERS:
        raise ValueError(f"workers must be at most {MAX_WORKERS} (four per core or 8), got {str(workers)[:24]}")
    return None if workers == 1 else local_pool(workers)


def choose_executor(workers: object, executor: object) -> Executor | None:
    """The executor of a call that takes ``workers=`` and ``executor=``: at most one of them."""
    if executor is not None:
        if workers is not None:
            raise TypeError("give workers= or executor=, not both")
        if not isinstance(executor, Executor):
            raise TypeError(f"executor must be a concurrent.futures.Executor, got {type(executor).__name__}")
        return executor
    return workers_executor(workers)


def run_chunks(function: Callable[..., R], payloads: Sequence[Payload], executor: Executor | None) -> list[R]:
    """`function(*payload)` for each payload, in order: here when there is no executor or a
    single chunk, otherwise on the executor."""
    if executor is None or len(payloads) <= 1:
        return [function(*payload) for payload in payloads]
    return list(executor.map(function, *zip(*payloads, strict=True)))
