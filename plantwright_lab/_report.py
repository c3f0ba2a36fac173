"""Capturing and silencing the design report.

The module writes its report straight to file descriptor 1 with write(2), not through
``sys.stdout``, so ``contextlib.redirect_stdout`` and pytest's ``capsys`` never see it. The only
way to catch it is to point descriptor 1 itself somewhere else for a while, and descriptor 1
belongs to the whole process: every thread's output goes wherever it points. Both context
managers here therefore take one process-wide lock for as long as they hold descriptor 1, so two
captures (or a capture and a silence) never overlap; the same thread may nest them.

A design running in another thread meanwhile is not blocked: its report simply goes wherever
descriptor 1 points when it writes (into the capture, or to the original output), one whole
message at a time. Serialise such designs with the capture yourself if their text matters.
"""

import os
import sys
import tempfile
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import IO

_lock = threading.RLock()


def _new_lock_after_fork() -> None:
    # A fork taken while another thread held the lock would leave the child's copy held forever.
    global _lock
    _lock = threading.RLock()


os.register_at_fork(after_in_child=_new_lock_after_fork)


def _flush_stdout() -> None:
    # Text the caller printed before must reach the old descriptor 1 first, and text printed
    # inside the block must reach the capture before descriptor 1 is restored.
    for stream in (sys.stdout, sys.__stdout__):
        if stream is not None:
            try:
                stream.flush()
            except (OSError, ValueError):  # a closed or broken stream has nothing to give
                pass


class ReportCapture:
    """What a ``capture_report()`` block wrote to file descriptor 1.

    ``text`` holds it once the block has ended; inside the block it reads what has arrived so far.
    """

    def __init__(self) -> None:
        self._file: IO[bytes] | None = None
        self._text: str | None = None

    @property
    def text(self) -> str:
        if self._text is not None:
            return self._text
        if self._file is None:
            return ""
        return _read_all(self._file)

    def _finish(self) -> None:
        assert self._file is not None
        self._text = _read_all(self._file)
        self._file.close()
        self._file = None


def _read_all(file: IO[bytes]) -> str:
    size = os.fstat(file.fileno()).st_size
    return os.pread(file.fileno(), size, 0).decode("utf-8", errors="replace")


def _scratch_file() -> IO[bytes]:
    """An anonymous file in memory where the system has memfd, otherwise an unlinked temporary
    file. Never a pipe: a pipe holds 64 KiB, and a report larger than that would block the
    design's write(2) with nobody reading."""
    if hasattr(os, "memfd_create"):
        try:
            return os.fdopen(os.memfd_create("plantwright-report", os.MFD_CLOEXEC), "w+b")
        except OSError:
            pass
    return tempfile.TemporaryFile()


@contextmanager
def _descriptor_1_to(fd: int) -> Iterator[None]:
    """Points descriptor 1 at `fd` for the block, then back at what it was, also on error."""
    _flush_stdout()
    saved = os.dup(1)
    try:
        os.dup2(fd, 1)
        try:
            yield
        finally:
            _flush_stdout()
            # dup2 onto 1 puts back the very open file it was before, so a reader of that file
            # (Jupyter's kernel thread reading its pipe, a terminal, pytest's capfd) goes on.
            os.dup2(saved, 1)
    finally:
        os.close(saved)


@contextmanager
def capture_report() -> Iterator[ReportCapture]:
    """Captures what reaches file descriptor 1 meanwhile (the design reports, and anything the
    block prints) and keeps it as text.

    >>> from plantwright_lab import requirements, system
    >>> with capture_report() as report:
    ...     controller = system(poles=[0, -1]).pd_control(requirements(-2 + 2j))
    >>> report.text.splitlines()[-3]
    'Gain : 3.000000'

    Holds the process-wide lock described in the module docstring for the whole block.
    """
    capture = ReportCapture()
    with _lock:
        capture._file = _scratch_file()
        try:
            with _descriptor_1_to(capture._file.fileno()):
                yield capture
        finally:
            capture._finish()


@contextmanager
def silence_report() -> Iterator[None]:
    """Sends what reaches file descriptor 1 meanwhile to /dev/null (under the same lock)."""
    with _lock:
        sink = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        try:
            with _descriptor_1_to(sink):
                yield
        finally:
            os.close(sink)
