"""The explorer inside a Jupyter notebook: the same server and pages, on a thread of the kernel,
shown in the cell's output, with a handle that reads the design back into Python."""

from __future__ import annotations

import asyncio
import atexit
import dataclasses
import math
import threading
import weakref
from collections.abc import Sequence
from typing import TYPE_CHECKING

from tornado.ioloop import IOLoop

from plantwright import Complex, ControllerSpec, System

from .page import ExplorerPage
from .server import LOOPBACK, ExplorerServer, start_server
from .session import (
    DesignState,
    FieldError,
    bounded_point,
    read_plant,
    read_settings,
    state_query,
)

if TYPE_CHECKING:
    from .. import Design

__all__ = ["FRAME_HEIGHT", "Explorer", "initial_state", "start"]

# The cell's view of the page: as wide as the cell, tall enough for the plots and the verdict.
FRAME_HEIGHT = 1100
START_LIMIT = 120.0

_running: weakref.WeakSet[Explorer] = weakref.WeakSet()


class Explorer:
    """A running explorer, as `explore()` returns it.

    `url` opens the page (a new session each time); `design` is the design the page shows, the
    one of the session changed last, as the lab's `Design`; `plant` and `spec` are its plant and
    requirements. `stop()` ends the server and its workers (so does the end of the kernel).
    """

    def __init__(self, url: str, server: ExplorerServer, loop: IOLoop, thread: threading.Thread) -> None:
        self.url = url
        self._server = server
        self._loop = loop
        self._thread = thread
        self._pages: weakref.WeakSet[ExplorerPage] = weakref.WeakSet()
        self._lock = threading.Lock()

    def _add(self, page: ExplorerPage) -> None:
        with self._lock:
            self._pages.add(page)

    def _latest(self) -> ExplorerPage:
        with self._lock:
            pages = [page for page in self._pages if page.last is not None]
        if not pages:
            raise LookupError(f"no design yet: open the explorer ({self.url}) first")
        return max(pages, key=lambda page: page.shown_at)

    @property
    def design(self) -> Design:
        latest = self._latest().last
        assert latest is not None  # _latest only picks pages with a design
        return latest.design

    @property
    def plant(self) -> System:
        return self.design.plant

    @property
    def spec(self) -> ControllerSpec:
        return self.design.spec

    @property
    def running(self) -> bool:
        return self._thread.is_alive()

    def stop(self) -> None:
        """Stops the server and its worker processes; the page in the cell stops answering."""
        if self._thread.is_alive():
            self._loop.add_callback(self._loop.stop)
            self._thread.join(START_LIMIT)

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<plantwright explorer at {self.url} ({state})>"


def _text(value: float) -> str:
    return repr(float(value))


def _roots_text(roots: Sequence[Complex]) -> str:
    parts = []
    for root in roots:
        value = complex(root.real, root.imag)
        parts.append(_text(value.real) if value.imag == 0 else f"{_text(value.real)}{value.imag:+}j")
    return ", ".join(parts)


def initial_state(plant: System | None, spec: ControllerSpec | None) -> DesignState:
    """The page's first design for `plant` and `spec` (either may be None: the page's own first
    plant, or the page's own target and settings), held to the page's ranges: ValueError naming
    the argument and the range otherwise."""
    state = DesignState()
    if plant is not None:
        if not isinstance(plant, System):
            raise TypeError(f"plant must be a plantwright System or None, got {type(plant).__name__}")
        state = state.with_texts(
            mode="zpk", gain=_text(plant.gain), zeros=_roots_text(plant.zeros), poles=_roots_text(plant.poles)
        )
    else:
        state = state.with_texts(gain="1", zeros="", poles="0, -1, -5")
    point = complex(-1.0, math.sqrt(3.0))
    if spec is not None:
        if not isinstance(spec, ControllerSpec):
            raise TypeError(f"spec must be a plantwright ControllerSpec or None, got {type(spec).__name__}")
        point = complex(spec.target.real, spec.target.imag)
        kinds = {0: "step", 1: "ramp", 2: "parabola"}
        requirement = "none" if spec.system_type is None else kinds.get(spec.system_type, "none")
        state = state.with_texts(
            requirement=requirement,
            error=state.error if spec.tracking_error is None else _text(spec.tracking_error),
            pz_ratio=_text(spec.pz_ratio),
            zt_ratio=_text(spec.zt_ratio),
        )
        state = dataclasses.replace(state, balanced=bool(spec.balanced))
    state = dataclasses.replace(state, point=point)
    # The same readers as the page's fields, so that what the page would refuse is refused here.
    try:
        shown = read_plant(state.mode, state.plant_texts())
    except FieldError as error:
        raise ValueError(f"plant: {error.message}") from None
    if plant is not None and (len(shown.zeros), len(shown.poles)) != (len(plant.zeros), len(plant.poles)):
        # The page completes a complex root with its conjugate: it would show another plant.
        raise ValueError("plant: its complex zeros and poles must come in conjugate pairs")
    try:
        read_settings(state.method, state.requirement, state.setting_texts(), state.balanced)
        bounded_point(state.point)
    except FieldError as error:
        raise ValueError(f"spec: {error.message}") from None
    return state


def start(plant: System | None = None, spec: ControllerSpec | None = None) -> Explorer:
    """Serves the explorer on this machine's loopback address from a thread of this process, with
    `plant` and `spec` as its first design; returns its handle."""
    state = initial_state(plant, spec)
    started: list[ExplorerServer | BaseException] = []
    ready = threading.Event()
    loop_box: list[IOLoop] = []
    handle_box: list[Explorer] = []

    def on_page(page: ExplorerPage) -> None:
        if handle_box:
            handle_box[0]._add(page)

    def serve() -> None:
        asyncio.set_event_loop(asyncio.new_event_loop())
        loop = IOLoop.current()
        loop_box.append(loop)
        try:
            server = start_server(LOOPBACK, 0, on_page=on_page)
        except BaseException as error:
            started.append(error)
            ready.set()
            return
        started.append(server)
        ready.set()
        try:
            loop.start()
        finally:
            server.stop()
            loop.close(all_fds=False)

    # The kernel's own BLAS is the user's: the page's work runs in worker processes, which limit
    # theirs.
    thread = threading.Thread(target=serve, name="plantwright-explorer", daemon=True)
    thread.start()
    if not ready.wait(START_LIMIT):
        raise RuntimeError(f"the explorer's server did not start within {START_LIMIT:g} s")
    outcome = started[0]
    if isinstance(outcome, BaseException):
        raise outcome
    handle = Explorer(f"{outcome.url}?{state_query(state)}", outcome, loop_box[0], thread)
    handle_box.append(handle)
    _running.add(handle)
    return handle


@atexit.register
def _stop_all() -> None:
    for handle in list(_running):
        handle.stop()
