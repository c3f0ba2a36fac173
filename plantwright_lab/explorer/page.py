"""The explorer's page: Bokeh models, their layout, and the callbacks that tie them to the lab."""

from __future__ import annotations

import dataclasses
import functools
import html
import logging
import math
import time
from collections.abc import Callable, Mapping
from concurrent.futures import CancelledError, Executor, Future
from dataclasses import dataclass
from typing import Any, Protocol, cast
from urllib.parse import parse_qsl

import numpy as np
import numpy.typing as npt
from bokeh.core.properties import Float, Int, List, String
from bokeh.document import Document
from bokeh.layouts import column, row
from bokeh.model import DataModel
from bokeh.models import ColumnDataSource, CustomJS, InlineStyleSheet, Range1d, WheelZoomTool
from bokeh.models.annotations import Arrow, BoxAnnotation, Label, Span, Title, VeeHead
from bokeh.models.layouts import TabPanel, Tabs
from bokeh.models.widgets import Button, Checkbox, Div, RadioButtonGroup, Select, TextInput, Toggle
from bokeh.plotting import figure
from bokeh.server.contexts import BokehSessionContext

from plantwright import System

from .. import DesignMap
from .panels import DOWNLOAD_C, FrequencyPanels
from .parse import InputError, parse_number
from .presets import PRESETS, Preset
from .session import (
    QUERY_KEYS,
    DesignState,
    DetachedUpdate,
    FieldError,
    History,
    PlantData,
    Settings,
    Update,
    attach,
    bounded_point,
    compute_detached,
    compute_map_band,
    controller_text,
    design_json,
    effort_figures,
    map_categories,
    map_cells,
    map_grid,
    off_view,
    plant_data,
    point_from_fields,
    python_text,
    read_plant,
    read_settings,
    shown,
    state_from_query,
    state_query,
    step_figures,
    typed_target_value,
    verdict_html,
    zeta_wn,
)
from .tuning import (
    REQUIREMENT_FIELDS,
    TuneOutcome,
    read_requirements,
    region_cells,
    requirement_texts,
    run_tune,
    tune_html,
    tuned_state,
)
from .views import BODE, NYQUIST, ExportError, c_code
from .work import WorkTimeout

__all__ = ["ExplorerPage", "Inline", "PageChannel", "Pooled", "Runner", "build_page"]

log = logging.getLogger(__name__)

# The page's columns: the inputs and the outputs keep their widths, the plots between them take
# what the window leaves (at least PLOTS_MIN_WIDTH), so that nothing scrolls sideways from about
# 1180 px of window up.
CONTROLS_WIDTH = 300
OUTPUTS_WIDTH = 400
PLOTS_MIN_WIDTH = 400
# The s-plane's size when no browser has said otherwise: its ranges are framed for it on the
# server, and the browser frames them again for the size it draws (SET_FRAME).
SPLANE_SIZE = (640, 480)
STEP_HEIGHT = 220
EFFORT_HEIGHT = 170
MAP_SIZE = 60
MAP_BAND_ROWS = 10  # the map is computed and shown in bands of this many rows of ζ
QUERY_LIMIT = 4000  # characters of a query string from the browser: every field's limit, and some
# Wheel zooms arrive as a burst of range updates; the map follows once they stop.
MAP_DEBOUNCE_MS = 250


class PageChannel(DataModel):
    """What the browser and the server tell each other beyond the widgets. `point` is the newest
    target position, [x, y, sequence number]; the server sets `answered` to that sequence number
    once the page shows the target, and raises `revision` after each change it has handled, when
    every output of that change is on its way to the browser. `frame` asks the browser to frame
    the s-plane. `location` is the query string that holds the design and whether the browser is
    to push it as a new history entry or replace the current one; `restore` brings the query of
    an entry the browser went back or forward to; `command` carries undo and redo from the
    keyboard. `python` and `json` are the exports of the design shown."""

    # Annotated with the values they hold: Bokeh's property descriptors are no types of their own.
    # A target position [x, y, sequence number, 1 when it ends a drag or is a click].
    point: list[float] = List(Float, default=[])  # type: ignore[assignment]
    answered: int = Int(default=0)  # type: ignore[assignment]
    revision: int = Int(default=0)  # type: ignore[assignment]
    # The box the s-plane is to show, [x0, x1, y0, y1, request number]; the browser fits it to
    # the plot's aspect.
    frame: list[float] = List(Float, default=[])  # type: ignore[assignment]
    location: list[str] = List(String, default=[])  # type: ignore[assignment]
    restore: list[str] = List(String, default=[])  # type: ignore[assignment]
    command: list[str] = List(String, default=[])  # type: ignore[assignment]
    python: str = String(default="")  # type: ignore[assignment]
    json: str = String(default="")  # type: ignore[assignment]
    # The generated C of the design shown, for the sample period in its field: the files' base
    # name and their texts (empty when there is none; the field then says why).
    c_name: str = String(default="controller")  # type: ignore[assignment]
    c_header: str = String(default="")  # type: ignore[assignment]
    c_source: str = String(default="")  # type: ignore[assignment]


# Moves the marker at once, in the browser, and sends the position to the server when it has
# answered the previous one; positions that arrive meanwhile replace each other, so a drag is
# never behind by more than one update and the newest position always wins. A lost answer
# (a server restarted under the page) frees the channel after a few seconds.
SEND_TARGET = """
const st = (window.__plantwright_target ??= {busy: false, pending: null, seq: 0, since: 0});
st.send ??= (p) => {
    st.busy = true; st.since = Date.now(); st.seq += 1;
    channel.point = [p[0], p[1], st.seq, p[2]];
};
const x = cb_obj.x, y = Math.abs(cb_obj.y);   // a click below the axis picks the conjugate above
if (!Number.isFinite(x) || !Number.isFinite(y)) return;
// A click and the end of a drag are design changes (undo and the URL keep them); the positions
// on the way are not.
const final = cb_obj.event_name === "tap" || cb_obj.event_name === "panend" ? 1 : 0;
marker.data = {x: [x], y: [y]};
if (st.busy && Date.now() - st.since < 4000) st.pending = [x, y, final];
else { st.pending = null; st.send([x, y, final]); }
"""

# The design's query string into the address bar: a new history entry for a change, the current
# one replaced when the page opens.
SET_LOCATION = """
const where = channel.location;
if (where.length < 2) return;
const url = "?" + where[0] + window.location.hash;
if (where[1] === "push" && cb_obj === channel) history.pushState({plantwright: true}, "", url);
else history.replaceState({plantwright: true}, "", url);
"""

# Once per page: back and forward bring the entry's query to the server, and Ctrl+Z and
# Ctrl+Shift+Z (or Ctrl+Y) undo and redo, except in a text field, which keeps its own undo.
LISTEN = """
if (window.__plantwright_listening) return;
window.__plantwright_listening = true;
let count = 0;
window.addEventListener("popstate", () => {
    count += 1;
    channel.restore = [window.location.search.replace(/^\\?/, ""), String(count)];
});
document.addEventListener("keydown", (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    const key = event.key.toLowerCase();
    const redo = (key === "z" && event.shiftKey) || key === "y";
    if (key !== "z" && !redo) return;
    const target = event.composedPath()[0];
    if (target && ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName)
            && !["checkbox", "radio", "button"].includes(target.type)) return;
    event.preventDefault();
    count += 1;
    channel.command = [redo ? "redo" : "undo", String(count)];
});
"""

# The exports, in the browser at the click (a clipboard write needs the user's gesture).
COPY_PYTHON = """
const text = channel.python;
const say = (message) => { status.text = `<div class="note">${message}</div>`; };
const fallback = () => {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand("copy");
    area.remove();
    say(copied ? "Copied the Python to the clipboard." : "The browser refused the clipboard: the code is below.");
};
if (navigator.clipboard && window.isSecureContext)
    navigator.clipboard.writeText(text).then(() => say("Copied the Python to the clipboard."), fallback);
else fallback();
"""

DOWNLOAD_JSON = """
const link = document.createElement("a");
link.href = URL.createObjectURL(new Blob([channel.json], {type: "application/json"}));
link.download = "plantwright-design.json";
document.body.appendChild(link);
link.click();
link.remove();
setTimeout(() => URL.revokeObjectURL(link.href), 10000);
status.text = '<div class="note">Saved plantwright-design.json.</div>';
"""

# Frames the s-plane on the box the server asks for, widened to the plot's own aspect so that both
# axes have the same scale (angles, and so damping ratios, look as they are). The plot's width
# follows the window, which only the browser knows.
SET_FRAME = """
const box = channel.frame;
if (box.length < 4) return;
const fit = (tries) => {
    let [x0, x1, y0, y1] = box;
    let aspect = null;
    const view = Bokeh.index.find_one(plot);
    if (view !== undefined && view !== null) {
        const width = view.frame.bbox.width, height = view.frame.bbox.height;
        if (width > 0 && height > 0 && x1 > x0 && y1 > y0) {
            aspect = width / height;
            const sx = x1 - x0, sy = y1 - y0;
            if (sx / sy < aspect) { const grow = (sy * aspect - sx) / 2; x0 -= grow; x1 += grow; }
            else { const grow = (sx / aspect - sy) / 2; y0 -= grow; y1 += grow; }
        }
    }
    plot.x_range.setv({start: x0, end: x1});
    plot.y_range.setv({start: y0, end: y1});
    // The new ranges' tick labels can be wider or narrower than the old ones, and so change the
    // frame's width: once the plot is laid out anew, fit again (unless a newer box was asked for).
    if (aspect === null || tries <= 0) return;
    requestAnimationFrame(() => requestAnimationFrame(() => {
        if (channel.frame !== box) return;
        const again = Bokeh.index.find_one(plot);
        if (again === undefined || again === null) return;
        const bbox = again.frame.bbox;
        if (bbox.height > 0 && Math.abs(bbox.width / bbox.height - aspect) > 1e-3 * aspect) fit(tries - 1);
    }));
};
fit(3);
"""

ANSWERED = """
const st = window.__plantwright_target;
if (st === undefined || cb_obj.answered !== st.seq) return;
st.busy = false;
if (st.pending !== null) { const p = st.pending; st.pending = null; st.send(p); }
"""

# Each page gets its own style sheet object: a Bokeh model belongs to one document only.
STYLE = """
:host { font-family: system-ui, sans-serif; font-size: 13px; }
.message { color: #b71c1c; font-size: 12px; min-height: 0; }
.verdict { border-radius: 4px; padding: 6px 10px; }
.verdict-ok { background: #e8f5e9; border-left: 8px solid #2e7d32; }
.verdict-bad { background: #ffebee; border-left: 8px solid #c62828; }
.verdict-head { font-weight: bold; font-size: 15px; margin-bottom: 4px; }
.verdict-ok .verdict-head { color: #1b5e20; }
.verdict-bad .verdict-head { color: #b71c1c; }
.verdict-findings { margin: 4px 0 6px 18px; padding: 0; }
.finding-level { font-weight: bold; font-size: 11px; text-transform: uppercase; margin-right: 4px; }
.verdict-table table { border-collapse: collapse; font-size: 12px; }
.verdict-table th, .verdict-table td { padding: 1px 6px 1px 0; vertical-align: top; }
.controller { font-family: ui-monospace, monospace; font-size: 13px; background: #f5f5f5; padding: 6px 8px;
              overflow-wrap: anywhere; }
.verdict, .verdict-table td, .figures { overflow-wrap: anywhere; }
.report { font-family: ui-monospace, monospace; font-size: 11px; white-space: pre-wrap; overflow-y: auto;
          overflow-x: hidden; overflow-wrap: anywhere; height: 320px; box-sizing: border-box; tab-size: 4;
          margin: 0; background: #fafafa; border: 1px solid #ddd; padding: 4px 6px; }
.figures { font-size: 12px; color: #333; padding: 0 4px; }
.python { font-family: ui-monospace, monospace; font-size: 11px; white-space: pre-wrap; overflow-wrap: anywhere;
          margin: 0; background: #fafafa; border: 1px solid #ddd; padding: 4px 6px; }
summary { cursor: pointer; font-weight: bold; font-size: 14px; margin: 10px 0 2px 0; }
.verdict-table ul { display: none; }  /* the findings are listed above the table already */
.note { color: #555; font-size: 12px; }
.tune { font-size: 12px; border-radius: 4px; padding: 4px 8px; overflow-wrap: anywhere; }
.tune-ok { background: #e8f5e9; border-left: 6px solid #2e7d32; }
.tune-bad { background: #ffebee; border-left: 6px solid #c62828; }
h1 { font-size: 18px; margin: 0 0 4px 0; }
h2 { font-size: 14px; margin: 10px 0 2px 0; }
"""


# -- where the page's computations run -------------------------------------------------------------
# `done` gets the job's result, or the exception that ended it.
Done = Callable[[Any], None]


class Runner(Protocol):
    """Runs `job(*args)` and hands `done` its outcome; returns the running future when there is
    one (so that work nobody needs any more can be cancelled), None when the job ran at once."""

    def run(
        self, job: Callable[..., Any], args: tuple[Any, ...], done: Done, *, wait: bool = False
    ) -> Future[Any] | None: ...


class Inline:
    """Runs each job at once, on the caller's thread: the page without a server (the tests and the
    benchmark drive it so)."""

    def run(
        self, job: Callable[..., Any], args: tuple[Any, ...], done: Done, *, wait: bool = False
    ) -> Future[Any] | None:
        try:
            outcome = job(*args)
        except Exception as error:
            outcome = error
        done(outcome)
        return None


def _outcome(future: Future[Any]) -> Any:
    try:
        return future.result()
    except CancelledError as error:
        return error
    except BaseException as error:
        return error


class Pooled:
    """Runs jobs on an executor (the server's bounded worker pool), off the event loop; each answer
    reaches the page on the document's next tick, the one safe way into a document from another
    thread. `wait=True` waits for the answer instead: the page's first design, made while the
    document is built and before any session can take callbacks (the pool's time limit bounds the
    wait)."""

    def __init__(self, executor: Executor, doc: Document) -> None:
        self.executor = executor
        self.doc = doc

    def run(
        self, job: Callable[..., Any], args: tuple[Any, ...], done: Done, *, wait: bool = False
    ) -> Future[Any] | None:
        try:
            future = self.executor.submit(job, *args)
        except RuntimeError as error:  # the pool was shut down: the server is stopping
            done(error)
            return None
        if wait:
            done(_outcome(future))
            return None

        def arrived(finished: Future[Any]) -> None:
            if finished.cancelled():
                return
            outcome = _outcome(finished)
            try:
                self.doc.add_next_tick_callback(lambda: done(outcome))
            except Exception:
                pass  # the session ended meanwhile: nobody waits for the answer

        future.add_done_callback(arrived)
        return future


@dataclass(frozen=True)
class _Job:
    """One update asked for: the inputs, and what to do with the page besides showing it."""

    plant: System
    data: PlantData
    point: complex
    settings: Settings
    state: DesignState
    move_marker: bool
    frame: bool
    # The exports follow design changes, not the positions a drag passes on its way.
    exports: bool = True
    # The frequency views to compute: the one in the visible tab, if any.
    views: tuple[str, ...] = ()


_NOTHING = object()


def branch_line(branches: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The rows of `branches` end to end, a NaN after each (where a line glyph breaks)."""
    breaks = np.full((branches.shape[0], 1), np.nan)
    return np.concatenate((branches, breaks), axis=1).ravel()


def merged(newer: _Job, older: _Job) -> _Job:
    """`newer`, also doing what `older`, which it replaces, would have done to the page."""
    return dataclasses.replace(
        newer,
        move_marker=newer.move_marker or older.move_marker,
        frame=newer.frame or older.frame,
        exports=newer.exports or older.exports,
    )


class ExplorerPage:
    """One browser session's page and its state.

    `runner` decides where the lab's work runs: at once (`Inline`, the default, for a page without
    a server) or on the server's worker pool (`Pooled`). Either way a change is handled the same:
    the fields are read here, the design is computed by the runner, and its answer is shown in one
    batch. One update is in progress at a time; changes that arrive meanwhile are merged into the
    next one, the newest inputs winning.
    """

    def __init__(
        self,
        doc: Document,
        runner: Runner | None = None,
        map_runner: Runner | None = None,
        arguments: Mapping[str, list[bytes]] | None = None,
    ) -> None:
        self.doc = doc
        self.runner: Runner = Inline() if runner is None else runner
        # The map has workers of its own, so that a long map never holds up another page's update.
        self.map_runner: Runner = self.runner if map_runner is None else map_runner
        self.plant: System | None = None
        self.point = complex(-1.0, math.sqrt(3.0))
        self.settings = Settings()
        self.last: Update | None = None
        self.shown_at = 0.0  # when `last` arrived (time.monotonic)
        # What each target field shows and the exact value behind it, so that editing one field
        # does not move the target by the rounding of the others.
        self._exact: dict[str, tuple[str, float]] = {}
        # Values the server wrote into widgets whose change callbacks have yet to run: those runs
        # are the server's own echo, not the user's change. (Under a document hold the callbacks
        # run only when it is released, so a flag raised around the write would not do.)
        self._echoes: dict[tuple[str, str], Any] = {}
        self._job: _Job | None = None  # the update being computed
        self._next: _Job | None = None  # the one asked for meanwhile
        self._handling = 0  # callbacks in progress on this thread
        self._sequence = 0  # the newest target position the browser sent
        self._served = False  # the document has been handed to a session
        self._map_timer: Any = None
        self._map_key: tuple[Any, ...] | None = None
        self._map_generation = 0  # raised for each map begun: bands of older ones are dropped
        self._map_bands: list[Future[Any]] = []  # those still running
        self._map_left = 0
        self._plant_version = 0
        self._tune_generation = 0  # raised for each tuning begun or given up: older answers are dropped
        self._tune_future: Future[Any] | None = None
        self._tuning: DesignState | None = None  # the inputs of the tuning in progress
        self._region_of: DesignState | None = None  # the inputs the shaded region belongs to
        # The inputs last read without a fault: what the URL, undo and the exports hold.
        self._good = DesignState()
        self.history: History[DesignState] = History()
        self.style = InlineStyleSheet(css=STYLE)
        self._build()
        self._load_preset(PRESETS[0])
        if arguments and any(key in arguments for key in ("x", "y", *QUERY_KEYS.values())):
            state, problems = state_from_query(arguments, self._good)
            self._guarded("design", lambda: self._restore(state, record=False, push=False))
            if problems:
                self._say_export("Parts of the link were not read: " + "; ".join(problems))
        self.history.record(self._good)
        self._show_history()
        self.channel.location = [state_query(self._good), "replace"]
        self._served = True

    # -- models and layout ------------------------------------------------------------------------
    def _div(self, text: str = "", *, name: str | None = None, **kwargs: Any) -> Div:
        return Div(text=text, name=name, stylesheets=[self.style], **kwargs)

    def _note(self, text: str, **kwargs: Any) -> Div:
        return self._div(f'<div class="note">{text}</div>', **kwargs)

    def _field(self, key: str, title: str, value: str = "", width: int = 300) -> tuple[TextInput, Div]:
        box = TextInput(title=title, value=value, name=key, width=width, stylesheets=[self.style])
        message = self._div(name=f"{key}-message", width=width, visible=False)

        def changed(attr: str, old: Any, new: Any) -> None:
            if not self._echo(box, attr, new):
                self._on_field(key)

        box.on_change("value", changed)
        return box, message

    def _build(self) -> None:
        self.inputs: dict[str, TextInput] = {}
        self.messages: dict[str, Div] = {}

        def field(key: str, title: str, value: str = "", width: int = 300) -> Any:
            box, message = self._field(key, title, value, width)
            self.inputs[key], self.messages[key] = box, message
            return column(box, message, spacing=0)

        # Plant
        titles: list[str | tuple[Any, str]] = ["(typed)", *(p.title for p in PRESETS)]
        self.preset = Select(title="Textbook plant", name="preset", width=300, options=titles, value=PRESETS[0].title)
        self.preset.on_change("value", self._user(self.preset, lambda new: self._on_preset(new)))
        self.mode = RadioButtonGroup(labels=["zeros / poles / gain", "num / den"], active=0, name="mode", width=300)
        self.mode.on_change("active", self._user(self.mode, lambda new: self._on_mode()))
        zpk_fields = column(
            field("gain", "Gain"),
            field("zeros", "Zeros (comma-separated)"),
            field("poles", "Poles (comma-separated)"),
            spacing=0,
        )
        tf_fields = column(
            field("num", "Numerator, highest power first"),
            field("den", "Denominator, highest power first"),
            spacing=0,
            visible=False,
        )
        self.zpk_fields, self.tf_fields = zpk_fields, tf_fields
        plant_note = self._note(
            "Complex roots like -1+2j (or i): type one of each pair, its conjugate is "
            "added. Coefficients: 1, 3, 2 means s\u00b2 + 3s + 2.",
            width=300,
        )

        # Target
        target_fields = column(
            row(field("zeta", "\u03b6", width=145), field("wn", "\u03c9n (rad/s)", width=145)),
            row(field("overshoot", "Overshoot (%)", width=145), field("settling", "Settling time, 2 % (s)", width=145)),
            spacing=0,
        )
        self.messages["target"] = self._div(name="target-message", width=300, visible=False)
        self.target_text = self._div(name="target-text", width=300)
        target_note = self._note(
            "Or click or drag on the s-plane; a point below the axis picks its conjugate.", width=300
        )

        # Method
        self.method = RadioButtonGroup(labels=["PD", "lead/lag"], active=1, name="method", width=300)
        self.method.on_change("active", self._user(self.method, lambda new: self._on_settings()))
        kinds: list[str | tuple[Any, str]] = [
            ("none", "none"),
            ("step", "step error"),
            ("ramp", "ramp error"),
            ("parabola", "parabola error"),
        ]
        self.requirement = Select(
            title="Tracking requirement", name="requirement", value="none", width=145, options=kinds
        )
        self.requirement.on_change("value", self._user(self.requirement, lambda new: self._on_settings()))
        error_field = field("error", "Allowed error", "0.05", width=145)
        ratio_fields = row(
            field("pz_ratio", "Lead pole/zero ratio", "10", width=145),
            field("zt_ratio", "Lag zero/target ratio", "10", width=145),
        )
        self.balanced = Checkbox(label="balance added integrators with zeros", active=False, name="balanced")
        self.balanced.on_change("active", self._user(self.balanced, lambda new: self._on_settings()))
        self.lead_lag_settings = column(row(self.requirement, error_field), ratio_fields, self.balanced, spacing=0)

        # Map
        self.map_toggle = Toggle(label="Shade the design map", active=False, name="map-toggle", width=300)
        self.map_toggle.on_change("active", self._user(self.map_toggle, lambda new: self._refresh_map()))
        legend = " ".join(
            f'<span style="background:{colour};opacity:.6">&nbsp;&nbsp;&nbsp;</span> {name}'
            for name, colour in reversed(DesignMap.CATEGORIES)
        )
        self.map_note = self._note(legend, name="map-note", width=300)
        self.map_status = self._div(name="map-status", width=300)

        # The s-plane: root locus, target, map
        height = SPLANE_SIZE[1]
        self.x_range, self.y_range = Range1d(start=-6, end=1), Range1d(start=-3, end=3)
        zoom = WheelZoomTool()
        splane = figure(
            height=height,
            sizing_mode="stretch_width",
            min_width=PLOTS_MIN_WIDTH,
            name="splane",
            x_range=self.x_range,
            y_range=self.y_range,
            tools=[zoom, "save"],
            active_scroll=zoom,
            toolbar_location="above",
            x_axis_label="\u03c3 (real)",
            y_axis_label="j\u03c9 (imaginary)",
            title="s-plane: root locus of the compensated loop",
        )
        self.map_source = ColumnDataSource(
            dict(inner=[], outer=[], start=[], end=[], category=[], color=[]), name="map-source"
        )
        splane.annular_wedge(
            x=0,
            y=0,
            inner_radius="inner",
            outer_radius="outer",
            start_angle="start",
            end_angle="end",
            fill_color="color",
            fill_alpha=0.28,
            line_alpha=0,
            source=self.map_source,
            inner_radius_units="data",
            outer_radius_units="data",
        )
        # ζ rays, every 0.1: where the angle alone is fixed
        grid = [z / 10 for z in range(1, 10)]
        angles = [math.pi - math.acos(z) for z in grid] + [math.pi + math.acos(z) for z in grid]
        splane.ray(x=0, y=0, length=0, angle=angles, line_color="#bbbbbb", line_dash="dotted", line_width=1)
        splane.add_layout(Span(location=0, dimension="width", line_color="#888888", line_width=1))
        splane.add_layout(Span(location=0, dimension="height", line_color="#888888", line_width=1))
        self.segments = ColumnDataSource(dict(x0=[], x1=[]), name="segments-source")
        splane.segment(
            x0="x0", x1="x1", y0=0, y1=0, source=self.segments, line_color="#1565c0", line_width=4, line_alpha=0.45
        )
        # The branches as one line broken by NaN between them: two flat arrays cross the websocket
        # (and are read) faster than a list of arrays.
        self.branches = ColumnDataSource(dict(x=[], y=[]), name="branches-source")
        splane.line("x", "y", source=self.branches, line_color="#1565c0", line_width=2)
        self.open_poles = ColumnDataSource(dict(x=[], y=[]), name="open-poles-source")
        self.open_zeros = ColumnDataSource(dict(x=[], y=[]), name="open-zeros-source")
        self.closed_poles = ColumnDataSource(dict(x=[], y=[]), name="closed-poles-source")
        splane.scatter("x", "y", source=self.open_poles, marker="x", size=12, line_width=2, color="#212121")
        splane.scatter(
            "x",
            "y",
            source=self.open_zeros,
            marker="circle",
            size=11,
            line_width=2,
            line_color="#212121",
            fill_color=None,
        )
        splane.scatter("x", "y", source=self.closed_poles, marker="square", size=10, color="#6a1b9a")
        self.marker = ColumnDataSource(dict(x=[self.point.real], y=[self.point.imag]), name="target-marker")
        splane.scatter(
            "x", "y", source=self.marker, marker="star", size=22, color="#f9a825", line_color="#5d4037", line_width=1.5
        )
        # Closed-loop poles outside the view: an arrow at the edge pointing at each, with its value.
        self.off_view_source = ColumnDataSource(
            dict(x=[], y=[], tail_x=[], tail_y=[], label_x=[], label_y=[], label=[], align=[], baseline=[]),
            name="off-view-source",
        )
        arrows = Arrow(
            x_start="tail_x",
            y_start="tail_y",
            x_end="x",
            y_end="y",
            source=self.off_view_source,
            end=VeeHead(size=10, fill_color="#c62828", line_color="#c62828"),
        )
        # Set apart: Bokeh's typed signatures name these differently from what it accepts.
        arrows.update(line_color="#c62828", line_width=2)
        splane.add_layout(arrows)
        labels = splane.text(
            "label_x",
            "label_y",
            text="label",
            text_align="align",
            text_baseline="baseline",
            source=self.off_view_source,
            text_font_size="12px",
            text_color="#b71c1c",
        )
        labels.glyph.update(background_fill_color="white", background_fill_alpha=0.8)
        self.gain_label = Label(
            x=10,
            y=10,
            x_units="screen",
            y_units="screen",
            text="",
            text_font_size="12px",
            background_fill_color="white",
            background_fill_alpha=0.8,
        )
        splane.add_layout(self.gain_label)
        self.channel = PageChannel(name="channel")
        send = CustomJS(args=dict(marker=self.marker, channel=self.channel), code=SEND_TARGET)
        for event in ("tap", "panstart", "pan", "panend"):
            splane.js_on_event(event, send)
        self.channel.js_on_change("answered", CustomJS(code=ANSWERED))
        self.channel.on_change("point", lambda attr, old, new: self._on_point(new))
        # The view's ranges change from the server (framing), from the browser's own framing and
        # from the wheel: the edge markers and the map follow them.
        for view_range in (self.x_range, self.y_range):
            for end in ("start", "end"):
                view_range.on_change(end, lambda attr, old, new: self._on_ranges())
        frame = CustomJS(args=dict(channel=self.channel, plot=splane), code=SET_FRAME)
        self.channel.js_on_change("frame", frame)
        self.doc.js_on_event("document_ready", frame)
        self.splane = splane

        # The step response: the output, its figures, and the control effort under it
        self.step_title = Title(text="Output y(t) for a unit step of the reference")
        step = figure(
            height=STEP_HEIGHT,
            sizing_mode="stretch_width",
            min_width=PLOTS_MIN_WIDTH,
            name="step",
            toolbar_location=None,
            tools="",
            x_axis_label="t (s)",
            y_axis_label="y",
            title=self.step_title,
        )
        self.step_source = ColumnDataSource(dict(t=[], y=[]), name="step-source")
        step.line("t", "y", source=self.step_source, line_width=2, color="#1565c0")
        self.final_span = Span(location=1.0, dimension="width", line_dash="dashed", line_color="#555555")
        self.band = BoxAnnotation(bottom=0.98, top=1.02, fill_color="#43a047", fill_alpha=0.15, line_alpha=0)
        step.add_layout(self.final_span)
        step.add_layout(self.band)
        self.peak = ColumnDataSource(dict(t=[], y=[]), name="peak-source")
        step.scatter("t", "y", source=self.peak, marker="triangle", size=10, color="#c62828")
        self.step_plot = step
        self.step_figures = self._div(name="step-figures", sizing_mode="stretch_width")
        effort = figure(
            height=EFFORT_HEIGHT,
            sizing_mode="stretch_width",
            min_width=PLOTS_MIN_WIDTH,
            name="effort",
            x_range=step.x_range,
            toolbar_location=None,
            tools="",
            x_axis_label="t (s)",
            y_axis_label="u",
            title="Control effort u(t): the controller's output",
        )
        self.effort_source = ColumnDataSource(dict(t=[], u=[]), name="effort-source")
        effort.line("t", "u", source=self.effort_source, line_width=2, color="#6a1b9a")
        self.effort_plot = effort
        self.effort_figures = self._div(name="effort-figures", sizing_mode="stretch_width")

        # The frequency views, each a tab beside the s-plane
        self.frequency = FrequencyPanels(self._div, PLOTS_MIN_WIDTH)

        # Outputs
        self.controller = self._div(name="controller", sizing_mode="stretch_width")
        self.verdict = self._div(name="verdict", sizing_mode="stretch_width")
        self.report = self._div(name="report", sizing_mode="stretch_width")
        self.fit = Button(label="Frame the view", name="fit", width=140)
        self.fit.on_click(lambda: self._frame())

        # Undo, redo and the exports (the generated C has a section of its own, under the verdict).
        self.undo = Button(label="Undo", name="undo", sizing_mode="stretch_width", disabled=True)
        self.redo = Button(label="Redo", name="redo", sizing_mode="stretch_width", disabled=True)
        self.undo.on_click(lambda: self._step_history("undo"))
        self.redo.on_click(lambda: self._step_history("redo"))
        self.channel.on_change("command", lambda attr, old, new: self._on_command(new))
        self.channel.on_change("restore", lambda attr, old, new: self._on_restore(new))
        self.export_status = self._div(name="export-status", sizing_mode="stretch_width")
        self.copy_python = Button(label="Copy as Python", name="copy-python", sizing_mode="stretch_width")
        self.copy_python.js_on_click(
            CustomJS(args=dict(channel=self.channel, status=self.export_status), code=COPY_PYTHON)
        )
        self.download_json = Button(label="Download JSON", name="download-json", sizing_mode="stretch_width")
        self.download_json.js_on_click(
            CustomJS(args=dict(channel=self.channel, status=self.export_status), code=DOWNLOAD_JSON)
        )
        self.python_code = self._div(name="python-code", sizing_mode="stretch_width")
        self._build_c_export()
        location = CustomJS(args=dict(channel=self.channel), code=SET_LOCATION)
        self.channel.js_on_change("location", location)
        self.doc.js_on_event("document_ready", location)
        self.doc.js_on_event("document_ready", CustomJS(args=dict(channel=self.channel), code=LISTEN))
        tuning = self._build_tuning(field)

        controls = column(
            self._div("<h1>plantwright explorer</h1>", width=300),
            self._div("<h2>Plant</h2>", width=300),
            self.preset,
            self.mode,
            zpk_fields,
            tf_fields,
            plant_note,
            self._div("<h2>Target</h2>", width=300),
            target_fields,
            self.messages["target"],
            self.target_text,
            target_note,
            self._div("<h2>Method</h2>", width=300),
            self.method,
            self.lead_lag_settings,
            tuning,
            self._div("<h2>Design map</h2>", width=300),
            self.map_toggle,
            self.map_status,
            self.map_note,
            spacing=2,
            width=CONTROLS_WIDTH,
        )
        # The views of the loop, each a tab: the s-plane, Bode and Nyquist (only the visible one's
        # view is computed). The time responses sit below, with their figures in text that wraps.
        splane_panel = column(self.splane, self.fit, spacing=4, sizing_mode="stretch_width")
        self.views = Tabs(
            tabs=[
                TabPanel(title="s-plane", child=splane_panel),
                TabPanel(title="Bode", child=self.frequency.bode_panel),
                TabPanel(title="Nyquist", child=self.frequency.nyquist_panel),
            ],
            name="views",
            sizing_mode="stretch_width",
        )
        self.views.on_change("active", lambda attr, old, new: self._on_view())
        self.responses = Tabs(
            tabs=[
                TabPanel(
                    title="Step response",
                    child=column(
                        self.step_plot,
                        self.step_figures,
                        self.effort_plot,
                        self.effort_figures,
                        spacing=2,
                        sizing_mode="stretch_width",
                    ),
                )
            ],
            name="responses",
            sizing_mode="stretch_width",
        )
        plots = column(self.views, self.responses, spacing=8, sizing_mode="stretch_width", min_width=PLOTS_MIN_WIDTH)
        outputs = column(
            self._div("<h2>Controller</h2>", sizing_mode="stretch_width"),
            self.controller,
            row(self.undo, self.redo, spacing=4, sizing_mode="stretch_width"),
            row(self.copy_python, self.download_json, spacing=4, sizing_mode="stretch_width"),
            self.export_status,
            self._div("<h2>Verdict</h2>", sizing_mode="stretch_width"),
            self.verdict,
            # Below the verdict, so that a long reason beside the period never pushes it down.
            self._div("<h2>Generated C</h2>", sizing_mode="stretch_width"),
            row(self.inputs["dt"], self.download_c, spacing=4, sizing_mode="stretch_width"),
            self.messages["dt"],
            self.c_status,
            self._div("<h2>Design report</h2>", sizing_mode="stretch_width"),
            self.report,
            self.python_code,
            self.c_code,
            spacing=2,
            width=OUTPUTS_WIDTH,
        )
        self.doc.add_root(row(controls, plots, outputs, spacing=16, sizing_mode="stretch_width", name="page"))
        self.doc.add_root(self.channel)
        self.doc.title = "plantwright explorer"

    # -- helpers -----------------------------------------------------------------------------------
    def _set(self, model: Any, attr: str, value: Any) -> None:
        """Writes a widget's value from the server, so that its change callback knows it for the
        server's own."""
        if getattr(model, attr) == value:
            return  # no change, so no callback to expect
        self._echoes[(model.id, attr)] = value
        setattr(model, attr, value)

    def _echo(self, model: Any, attr: str, new: Any) -> bool:
        """Whether a change callback reports the server's own write (which it then forgets)."""
        expected = self._echoes.pop((model.id, attr), _NOTHING)
        return expected is not _NOTHING and expected == new

    def _user(self, model: Any, action: Callable[[Any], None]) -> Callable[[str, Any, Any], None]:
        """A change callback that acts on the user's changes only."""

        def changed(attr: str, old: Any, new: Any) -> None:
            if not self._echo(model, attr, new):
                action(new)

        return changed

    def _write(self, key: str, text: str) -> None:
        self._set(self.inputs[key], "value", text)

    def _say(self, key: str, message: str) -> None:
        self.messages[key].text = f'<div class="message">{html.escape(message)}</div>' if message else ""
        self.messages[key].visible = bool(message)

    def _clear(self, *keys: str) -> None:
        for key in keys:
            self._say(key, "")

    def _guarded(self, what: str, action: Callable[[], None]) -> None:
        """Runs a callback's work so that nothing it raises reaches Bokeh: an unexpected failure is
        logged for the person running the server and shown on the page as one line."""
        self._handling += 1
        try:
            action()
        except FieldError as error:
            self._say(error.field if error.field in self.messages else "target", error.message)
        except Exception as error:  # the page must keep serving whatever the lab does
            log.exception("explorer: %s failed", what)
            self._show_failure(what, error)
        finally:
            self._handling -= 1
            self._settle()

    def _show_failure(self, what: str, error: BaseException) -> None:
        if isinstance(error, WorkTimeout):
            head = f"The {what} was stopped: {error}"
        else:
            head = f"The {what} failed: {type(error).__name__}: {error}"
        self.verdict.text = (
            f'<div class="verdict verdict-bad"><div class="verdict-head">{html.escape(head)}</div></div>'
        )

    def _settle(self) -> None:
        """Tells the browser that the page has handled everything asked of it so far, once no
        update is in progress: the target channel may take its next position, and the revision
        marks the change as shown."""
        if self._handling or self._job is not None:
            return
        self.channel.answered = self._sequence
        self.channel.revision += 1

    def _field_value(self, key: str) -> float:
        text = self.inputs[key].value
        exact = self._exact.get(key)
        if exact is not None and exact[0] == text:
            return exact[1]
        try:
            value = parse_number(text, name=key)
        except InputError as error:
            raise FieldError("target", str(error)) from None
        return typed_target_value(key, value)

    # -- callbacks -----------------------------------------------------------------------------------
    PLANT_KEYS = ("gain", "zeros", "poles", "num", "den")
    TARGET_KEYS = ("zeta", "wn", "overshoot", "settling")
    SETTING_KEYS = ("error", "pz_ratio", "zt_ratio")

    def _on_field(self, key: str) -> None:
        if key in REQUIREMENT_FIELDS:
            self._on_requirements()
        elif key in self.PLANT_KEYS:
            self._set(self.preset, "value", "(typed)")
            self._guarded("design", self._read_plant)
        elif key in self.TARGET_KEYS:
            self._guarded("design", lambda: self._target_from_fields(key))
        elif key == "dt":
            self._guarded("export", self._read_dt)
        else:
            self._on_settings()

    def _on_preset(self, title: str) -> None:
        chosen = next((preset for preset in PRESETS if preset.title == title), None)
        if chosen is not None:
            self._guarded("design", lambda: self._load_preset(chosen))

    def _load_preset(self, preset: Preset) -> None:
        self._set(self.preset, "value", preset.title)
        self._set(self.mode, "active", 0)
        for key, text in (("gain", preset.gain), ("zeros", preset.zeros), ("poles", preset.poles)):
            self._write(key, text)
        self.zpk_fields.visible, self.tf_fields.visible = True, False
        self.point = point_from_fields("zeta_wn", preset.zeta, preset.wn)
        self._good = dataclasses.replace(self._good, point=self.point)
        self._read_plant()

    def _on_mode(self) -> None:
        tf = self.mode.active == 1
        self.zpk_fields.visible, self.tf_fields.visible = not tf, tf
        if tf and not (self.inputs["num"].value.strip() or self.inputs["den"].value.strip()):
            # Nothing typed there yet: the plant stays until the user enters one.
            self._guarded("design", lambda: None)
            return
        self._guarded("design", self._read_plant)

    def _read_plant(self) -> None:
        mode = "tf" if self.mode.active == 1 else "zpk"
        keys = ("num", "den") if mode == "tf" else ("gain", "zeros", "poles")
        self._clear(*self.PLANT_KEYS)
        texts = {key: self.inputs[key].value for key in keys}
        plant = read_plant(mode, texts)
        self.plant = plant
        self._plant_version += 1
        self._good = self._good.with_texts(mode=mode, **texts)
        self._request(move_marker=True, frame=True)
        self._refresh_map()
        self._commit()

    def _target_from_fields(self, key: str) -> None:
        self._clear("target")
        kind = "zeta_wn" if key in ("zeta", "wn") else "overshoot_ts"
        first, second = ("zeta", "wn") if kind == "zeta_wn" else ("overshoot", "settling")
        self.point = point_from_fields(kind, self._field_value(first), self._field_value(second))
        self._good = dataclasses.replace(self._good, point=self.point)
        self._request(move_marker=True)
        self._commit()

    def _on_point(self, value: list[float]) -> None:
        if len(value) not in (3, 4):
            return
        x, y, sequence = value[:3]
        final = len(value) == 3 or value[3] != 0
        if math.isfinite(sequence) and abs(sequence) < 2**53:
            self._sequence = int(sequence)

        def move() -> None:
            if not (math.isfinite(x) and math.isfinite(y)):
                return
            self.point = bounded_point(complex(x, abs(y)))
            self._good = dataclasses.replace(self._good, point=self.point)
            self._clear("target")
            self._request(move_marker=False, exports=final)
            if final:
                self._commit()

        # The browser sends its next position only after this one is answered (see _settle).
        self._guarded("design", move)

    def _on_settings(self) -> None:
        self._guarded("design", self._read_settings)

    def _read_settings(self) -> None:
        self._clear(*self.SETTING_KEYS)
        lead_lag = self.method.active == 1
        self.lead_lag_settings.visible = lead_lag
        self.inputs["error"].disabled = self.requirement.value == "none"
        texts = {key: self.inputs[key].value for key in self.SETTING_KEYS}
        method = "lead_lag" if lead_lag else "pd"
        self.settings = read_settings(method, self.requirement.value, texts, self.balanced.active)
        self._good = dataclasses.replace(
            self._good.with_texts(method=method, requirement=self.requirement.value, **texts),
            balanced=self.balanced.active,
        )
        self._request(move_marker=False)
        self._refresh_map()
        self._commit()

    # -- the design as a whole: the URL, undo and redo ------------------------------------------------
    def _commit(self) -> None:
        """Records the inputs as a design change: a step for undo and a new entry in the browser's
        history, unless they are the design already recorded."""
        self._follow_tuning()
        if self._served and self.history.record(self._good):
            self.channel.location = [state_query(self._good), "push"]
            self._show_history()

    def _show_history(self) -> None:
        self.undo.disabled = not self.history.can_undo
        self.redo.disabled = not self.history.can_redo

    def _say_export(self, text: str) -> None:
        self.export_status.text = f'<div class="note">{html.escape(text)}</div>' if text else ""

    def _restore(self, state: DesignState, *, record: bool, push: bool, frame: bool = False) -> None:
        """Puts `state` in the fields and designs it, through the same readers as typed input.
        `record` makes it a step for undo; `push` a new entry in the browser's history."""
        tf = state.mode == "tf"
        self._set(self.mode, "active", 1 if tf else 0)
        for key in (*self.PLANT_KEYS, *self.SETTING_KEYS):
            self._write(key, getattr(state, key))
        self._set(self.method, "active", 0 if state.method == "pd" else 1)
        self._set(self.requirement, "value", state.requirement)
        self._set(self.balanced, "active", state.balanced)
        self._restore_requirements(state)
        self._write("dt", state.dt)
        self._clear("dt")
        preset = next(
            (
                preset.title
                for preset in PRESETS
                if not tf and (preset.gain, preset.zeros, preset.poles) == (state.gain, state.zeros, state.poles)
            ),
            "(typed)",
        )
        self._set(self.preset, "value", preset)
        self.zpk_fields.visible, self.tf_fields.visible = not tf, tf
        self.lead_lag_settings.visible = state.method == "lead_lag"
        self.inputs["error"].disabled = state.requirement == "none"
        self._clear(*self.PLANT_KEYS, *self.SETTING_KEYS, "target")
        plant = read_plant(state.mode, state.plant_texts())
        settings = read_settings(state.method, state.requirement, state.setting_texts(), state.balanced)
        point = bounded_point(state.point)
        moved = self.plant is None or plant_data(plant) != plant_data(self.plant)
        self.plant, self.settings, self.point, self._good = plant, settings, point, state
        if moved:
            self._plant_version += 1
        self._request(move_marker=True, frame=moved or frame)
        self._refresh_map()
        self._follow_tuning()
        if record:
            self.history.record(state)
        if push:
            self.channel.location = [state_query(state), "push"]
        self._show_history()

    def _step_history(self, direction: str) -> None:
        state = self.history.undo() if direction == "undo" else self.history.redo()
        if state is not None:
            self._guarded("design", lambda: self._restore(state, record=False, push=True))
        else:
            self._guarded("design", lambda: None)

    def _on_command(self, value: list[str]) -> None:
        if len(value) == 2 and value[0] in ("undo", "redo"):
            self._step_history(value[0])

    def _on_restore(self, value: list[str]) -> None:
        """The browser went back or forward to an entry: its query's design, kept for undo, with
        no new entry (the browser is on it already)."""
        if len(value) != 2 or len(value[0]) > QUERY_LIMIT:
            return
        arguments = {key: [text.encode()] for key, text in parse_qsl(value[0], keep_blank_values=True)}
        state, problems = state_from_query(arguments, self._good)
        self._say_export("Parts of the link were not read: " + "; ".join(problems) if problems else "")
        self._guarded("design", lambda: self._restore(state, record=True, push=False))

    # -- the update: computed by the runner, shown in one batch -----------------------------------------
    def _request(self, *, move_marker: bool, frame: bool = False, exports: bool = True) -> None:
        if self.plant is None:
            return
        job = _Job(
            self.plant,
            plant_data(self.plant),
            self.point,
            self.settings,
            self._good,
            move_marker,
            frame,
            exports,
            self._visible_views(),
        )
        if self._job is not None:
            waiting = self._next
            if waiting is not None:  # what the dropped request would have done still needs doing
                job = merged(job, waiting)
            self._next = job
            return
        self._dispatch(job)

    def _dispatch(self, job: _Job) -> None:
        self._job = job
        self.runner.run(
            compute_detached,
            (job.data, job.point, job.settings, job.views),
            lambda outcome: self._finish(job, outcome),
            wait=not self._served,
        )

    def _finish(self, job: _Job, outcome: Any) -> None:
        self._job = None
        waiting, self._next = self._next, None
        if waiting is not None:
            # Newer inputs arrived meanwhile: this answer is stale, theirs is the one to show.
            self._dispatch(merged(waiting, job))
            return

        def show() -> None:
            if isinstance(outcome, BaseException):
                if isinstance(outcome, WorkTimeout):
                    log.warning("explorer: an update was stopped: %s", outcome)
                else:
                    log.error("explorer: an update failed: %r", outcome)
                self._show_failure("design", outcome)
                return
            self._show(attach(cast(DetachedUpdate, outcome), job.plant, job.settings), job)

        self.doc.hold("combine")
        try:
            self._guarded("design", show)
        finally:
            self.doc.unhold()

    def _show(self, update: Update, job: _Job) -> None:
        self.last = update
        self.shown_at = time.monotonic()
        result = update.design
        if job.move_marker:
            self.marker.data = dict(x=[update.point.real], y=[update.point.imag])
        self._show_target(update)
        self.controller.text = f'<div class="controller">{html.escape(controller_text(result.controller))}</div>'
        self.verdict.text = verdict_html(result)
        self.report.text = f'<pre class="report">{html.escape(result.report)}</pre>'
        self._show_locus(update)
        self._show_step(update)
        self._show_effort(update)
        self.frequency.show(update.frequency)
        if job.frame:
            self._frame()
        self._show_off_view()
        if job.exports:
            self._show_exports(update, job.state)

    def _show_exports(self, update: Update, state: DesignState) -> None:
        self.channel.python = python_text(state)
        self.channel.json = design_json(state, update)
        code = html.escape(self.channel.python)
        self.python_code.text = f'<details><summary>As Python</summary><pre class="python">{code}</pre></details>'
        self._show_c(update)

    def _on_ranges(self) -> None:
        self._show_off_view()
        self._schedule_map()

    def _show_off_view(self) -> None:
        """Marks the closed-loop poles the verdict names that lie outside the view."""
        if self.last is None:
            return
        # The s-plane's ranges are numeric; Bokeh's types also allow dates.
        x_range = (cast(float, self.x_range.start), cast(float, self.x_range.end))
        y_range = (cast(float, self.y_range.start), cast(float, self.y_range.end))
        marks = off_view(self.last.design.check.closed_loop_poles, x_range, y_range)
        self.off_view_source.data = dict(
            x=marks.x,
            y=marks.y,
            tail_x=marks.tail_x,
            tail_y=marks.tail_y,
            label_x=marks.label_x,
            label_y=marks.label_y,
            label=marks.label,
            align=marks.align,
            baseline=marks.baseline,
        )

    def _show_target(self, update: Update) -> None:
        zeta, wn = zeta_wn(update.point)
        check = update.design.check
        values = {
            "zeta": zeta,
            "wn": wn,
            "overshoot": check.predicted_overshoot,
            "settling": check.predicted_settling_time,
        }
        for key, value in values.items():
            text = shown(value)
            self._exact[key] = (text, value)
            self._write(key, text)
        p = update.point
        self.target_text.text = f"target s = {p.real:.4g} {'+' if p.imag >= 0 else '-'} {abs(p.imag):.4g}j"

    def _show_locus(self, update: Update) -> None:
        locus = update.locus
        check = update.design.check
        poles = np.asarray(check.closed_loop_poles)
        finite = poles[np.isfinite(poles)]
        self.closed_poles.data = dict(x=finite.real, y=finite.imag)
        if locus is None:
            for source in (self.branches, self.segments, self.open_poles, self.open_zeros):
                source.data = {key: [] for key in source.data}
            self.gain_label.text = "no locus: the controller is not finite"
            return
        self.branches.data = dict(x=branch_line(locus.branches.real), y=branch_line(locus.branches.imag))
        # A segment open to the left (-inf) is drawn to well past any view.
        segments = np.asarray(locus.real_segments, dtype=float).reshape(-1, 2)
        far = 1e6 * max(1.0, float(np.max(np.abs(locus.open_loop_poles), initial=1.0)))
        self.segments.data = dict(x0=np.maximum(segments[:, 0], -far), x1=segments[:, 1])
        self.open_poles.data = dict(x=locus.open_loop_poles.real, y=locus.open_loop_poles.imag)
        self.open_zeros.data = dict(x=locus.open_loop_zeros.real, y=locus.open_loop_zeros.imag)
        gain = locus.selected_gain
        self.gain_label.text = "" if gain is None else f"controller gain K = {gain:.6g}"

    def _show_step(self, update: Update) -> None:
        step = update.step
        self.step_figures.text = f'<div class="figures">{html.escape(step_figures(step))}</div>'
        if step is None:
            self.step_source.data = dict(t=[], y=[])
            self.peak.data = dict(t=[], y=[])
            self.final_span.visible = self.band.visible = False
            return
        self.step_source.data = dict(t=np.asarray(step.time), y=np.asarray(step.output))
        if step.stable and math.isfinite(step.final_value):
            final = step.final_value
            self.final_span.location = final
            self.band.bottom, self.band.top = final - 0.02 * abs(final), final + 0.02 * abs(final)
            self.final_span.visible = self.band.visible = True
            peak = final * (1 + step.overshoot / 100)
            self.peak.data = dict(t=[step.peak_time], y=[peak]) if step.overshoot > 0 else dict(t=[], y=[])
        else:
            self.final_span.visible = self.band.visible = False
            self.peak.data = dict(t=[], y=[])

    def _show_effort(self, update: Update) -> None:
        effort = update.effort
        self.effort_figures.text = f'<div class="figures">{html.escape(effort_figures(effort))}</div>'
        if effort is None:
            self.effort_source.data = dict(t=[], u=[])
            return
        self.effort_source.data = dict(t=effort.time, u=effort.effort)

    def _frame(self) -> None:
        """Frames the s-plane on what the lab's locus says matters, at equal scale on both axes so
        that angles (and so damping ratios) look as they are. The browser widens the box to the
        plot's drawn aspect; the ranges set here are for the nominal size, for a page without one."""
        locus = self.last.locus if self.last is not None else None
        if locus is None:
            return
        (x0, x1), (y0, y1) = locus.xlim, locus.ylim
        box = [x0, x1, y0, y1]
        width, height = SPLANE_SIZE
        # The frame is a little smaller than the figure; the ratio is close enough to keep angles.
        aspect = (width - 60) / (height - 80)
        span_x, span_y = x1 - x0, y1 - y0
        if span_x / span_y < aspect:
            grow = (span_y * aspect - span_x) / 2
            x0, x1 = x0 - grow, x1 + grow
        else:
            grow = (span_x / aspect - span_y) / 2
            y0, y1 = y0 - grow, y1 + grow
        self.x_range.update(start=x0, end=x1)
        self.y_range.update(start=y0, end=y1)
        # After the ranges: the browser applies changes in order, and its framing must come last.
        count = self.channel.frame[-1] + 1 if self.channel.frame else 0.0
        self.channel.frame = [*box, count]
        self._schedule_map()

    # -- the frequency views and the generated C -----------------------------------------------------
    TAB_VIEWS = ((), (BODE,), (NYQUIST,))  # what each tab of `views` shows, in tab order

    def _visible_views(self) -> tuple[str, ...]:
        active = self.views.active
        return self.TAB_VIEWS[active] if 0 <= active < len(self.TAB_VIEWS) else ()

    def _on_view(self) -> None:
        """A tab was chosen: its view is computed for the design shown, unless the last update
        carried it already."""
        wanted = self._visible_views()
        if self.last is not None and all(view in self.last.frequency.asked for view in wanted):
            return
        self._guarded("design", lambda: self._request(move_marker=False, exports=False))

    def _build_c_export(self) -> None:
        box, message = self._field("dt", "Sample period dt (s)", "0.01", width=190)
        self.inputs["dt"], self.messages["dt"] = box, message
        self.download_c = Button(label="Download C", name="download-c", sizing_mode="stretch_width", align="end")
        self.c_status = self._div(name="c-status", sizing_mode="stretch_width")
        self.download_c.js_on_click(CustomJS(args=dict(channel=self.channel, status=self.c_status), code=DOWNLOAD_C))
        self.c_code = self._div(name="c-code", sizing_mode="stretch_width")

    def _read_dt(self) -> None:
        """Shows the C for the sample period typed; a period that reads as one becomes part of the
        design's inputs (the URL and undo keep it), whether or not this controller can use it."""
        self._show_c(self.last)
        text = self.inputs["dt"].value
        try:
            parse_number(text, name="dt")
        except InputError:
            return
        self._good = self._good.with_texts(dt=text)
        self._commit()

    def _show_c(self, update: Update | None) -> None:
        """The generated C of the design shown for the sample period in its field, or the reason
        there is none beside the field."""
        if update is None:
            return
        try:
            code = c_code(update.design, self.inputs["dt"].value)
        except ExportError as error:
            self._say("dt", str(error))
            self.channel.c_header = self.channel.c_source = self.c_code.text = ""
            return
        self._clear("dt")
        self.channel.c_name = code.name
        self.channel.c_header, self.channel.c_source = code.header, code.source
        text = html.escape(f"/* {code.name}.h */\n{code.header}\n/* {code.name}.c */\n{code.source}")
        self.c_code.text = f'<details><summary>As C</summary><pre class="python">{text}</pre></details>'

    # -- the design map --------------------------------------------------------------------------------
    def _schedule_map(self) -> None:
        if not self.map_toggle.active:
            return
        if self._map_timer is not None:
            try:
                self.doc.remove_timeout_callback(self._map_timer)
            except ValueError:
                pass  # it already ran
        self._map_timer = self.doc.add_timeout_callback(self._refresh_map, MAP_DEBOUNCE_MS)

    def _refresh_map(self) -> None:
        self._map_timer = None
        if not self.map_toggle.active or self.plant is None:
            self._map_key = None
            self._stop_map()
            self.map_source.data = {key: [] for key in self.map_source.data}
            return
        self._guarded("design map", self._draw_map)

    def _stop_map(self) -> None:
        """Forgets the map in progress: its bands still queued are cancelled, and those that
        answer later are dropped (their generation is past)."""
        self._map_generation += 1
        for band in self._map_bands:
            band.cancel()
        self._map_bands = []
        self._map_left = 0
        self._say_map("")

    def _say_map(self, text: str) -> None:
        self.map_status.text = f'<div class="note">{html.escape(text)}</div>' if text else ""

    def _draw_map(self) -> None:
        # The s-plane's ranges are numeric; Bokeh's types also allow dates.
        x_range = (cast(float, self.x_range.start), cast(float, self.x_range.end))
        y_range = (cast(float, self.y_range.start), cast(float, self.y_range.end))
        zetas, wns = map_grid(x_range, y_range, MAP_SIZE)
        if zetas.size == 0 or self.plant is None:
            self._map_key = None
            self._stop_map()
            self.map_source.data = {key: [] for key in self.map_source.data}
            return
        # The browser reports the ranges the server has just set, among others: a map that would
        # come out the same is not computed again.
        key = (self._plant_version, self.settings, zetas.tobytes(), wns.tobytes())
        if key == self._map_key:
            return
        self._stop_map()
        self._map_key = key
        generation = self._map_generation
        cells = map_cells(zetas, wns)
        self.map_source.data = dict(
            inner=cells.inner,
            outer=cells.outer,
            start=cells.start,
            end=cells.end,
            category=cells.category,
            color=cells.color,
        )
        # In bands of rows, each shown as it comes.
        bands = [slice(first, min(first + MAP_BAND_ROWS, zetas.size)) for first in range(0, zetas.size, MAP_BAND_ROWS)]
        self._map_left = len(bands)
        self._say_map(f"Computing the map: 0 of {len(bands)} bands")
        data = plant_data(self.plant)
        for rows in bands:
            band = self.map_runner.run(
                compute_map_band,
                (data, self.settings, zetas[rows], wns),
                functools.partial(self._show_band, generation, rows, wns.size, len(bands)),
            )
            if band is not None and generation == self._map_generation:
                self._map_bands.append(band)

    def _show_band(self, generation: int, rows: slice, width: int, count: int, outcome: Any) -> None:
        if generation != self._map_generation:
            return  # a band of a map the inputs have moved on from
        if isinstance(outcome, BaseException):
            self._stop_map()
            self._map_key = None
            log.warning("explorer: a design map band failed: %r", outcome)
            self._say_map(f"The design map failed: {type(outcome).__name__}: {outcome}")
            return
        names, colours = map_categories(cast(DesignMap, outcome))
        cells = slice(rows.start * width, rows.stop * width)
        self.doc.hold("combine")
        try:
            self.map_source.patch({"category": [(cells, names)], "color": [(cells, colours)]})
            self._map_left -= 1
            self._say_map(f"Computing the map: {count - self._map_left} of {count} bands" if self._map_left else "")
        finally:
            self.doc.unhold()
        if not self._map_left:
            self._map_bands = []

    # -- tuning: requirements, the Tune button, the region where they are met ----------------------------
    def _build_tuning(self, field: Callable[..., Any]) -> Any:
        """The Requirements section of the controls, and the region's glyphs on the s-plane."""
        kinds: list[str | tuple[Any, str]] = [
            ("none", "none"),
            ("step", "step error"),
            ("ramp", "ramp error"),
            ("parabola", "parabola error"),
        ]
        self.req_tracking = Select(title="Tracking", name="req_tracking", value="none", width=145, options=kinds)
        self.req_tracking.on_change("value", self._user(self.req_tracking, lambda new: self._on_requirements()))
        fields = column(
            row(
                field("req_overshoot", "Overshoot \u2264 (%)", width=145),
                field("req_settling", "Settling time \u2264 (s)", width=145),
            ),
            row(self.req_tracking, field("req_error", "Allowed error", width=145)),
            row(
                field("req_pm", "Phase margin \u2265 (\u00b0)", width=145),
                field("req_gm", "Gain margin \u2265 (dB)", width=145),
            ),
            spacing=0,
        )
        self.inputs["req_error"].disabled = True
        self.tune_button = Button(label="Tune", name="tune", width=300, button_type="success")
        self.tune_button.on_click(lambda: self._guarded("tuning", self._on_tune))
        self.tune_status = self._div(name="tune-status", width=300)
        note = self._note(
            "Empty is no bound. Tune searches targets and settings of PD and lead/lag, moves the design to the best "
            "one that meets every requirement, and shades in green where its method meets them.",
            width=300,
        )
        # Under everything else: the region is the background the locus and the target move on.
        self.region_source = ColumnDataSource(dict(left=[], right=[], bottom=[], top=[]), name="tune-region-source")
        self.splane.quad(
            left="left",
            right="right",
            bottom="bottom",
            top="top",
            source=self.region_source,
            fill_color="#43a047",
            fill_alpha=0.3,
            line_alpha=0,
            level="underlay",
            name="tune-region",
        )
        return column(
            self._div("<h2>Requirements</h2>", width=300), fields, self.tune_button, self.tune_status, note, spacing=2
        )

    def _on_requirements(self) -> None:
        self._guarded("requirements", self._read_requirements)

    def _requirement_inputs(self) -> tuple[dict[str, str], str]:
        return {key: self.inputs[key].value for key in REQUIREMENT_FIELDS}, self.req_tracking.value

    def _read_requirements(self) -> None:
        """Reads the requirements; held to their ranges, they become part of the design's inputs
        (the URL and undo keep them)."""
        self._clear(*REQUIREMENT_FIELDS)
        texts, tracking = self._requirement_inputs()
        self.inputs["req_error"].disabled = tracking == "none"
        read_requirements(texts, tracking)
        self._good = self._good.with_texts(req_tracking=tracking, **texts)
        self._commit()

    def _restore_requirements(self, state: DesignState) -> None:
        for key in REQUIREMENT_FIELDS:
            self._write(key, getattr(state, key))
        self._set(self.req_tracking, "value", state.req_tracking)
        self.inputs["req_error"].disabled = state.req_tracking == "none"
        self._clear(*REQUIREMENT_FIELDS)
        try:
            read_requirements(requirement_texts(state), state.req_tracking)
        except FieldError as error:  # shown beside its field; the design itself does not depend on it
            self._say(error.field, error.message)

    def _say_tune(self, text: str) -> None:
        self.tune_status.text = text

    def _on_tune(self) -> None:
        """Starts a tuning, or gives up the one in progress (a second press)."""
        if self._tuning is not None:
            self._stop_tuning("Tuning cancelled.")
            return
        if self.plant is None:
            return
        self._clear(*REQUIREMENT_FIELDS)
        texts, tracking = self._requirement_inputs()
        wanted = read_requirements(texts, tracking)
        if not wanted.bounds:
            self._say_tune('<div class="note">Give at least one requirement to tune for.</div>')
            return
        self._good = self._good.with_texts(req_tracking=tracking, **texts)
        self._commit()
        self._tune_generation += 1
        generation = self._tune_generation
        self._tuning = self._good
        self.tune_button.label = "Cancel tuning"
        self.tune_button.button_type = "warning"
        self._say_tune(
            '<div class="note">Tuning: designing and judging targets and settings of PD and lead/lag in the '
            "background. Press again to cancel.</div>"
        )
        future = self.map_runner.run(
            run_tune, (plant_data(self.plant), wanted.bounds), functools.partial(self._tuned, generation)
        )
        if self._tuning is not None and generation == self._tune_generation:
            self._tune_future = future

    def _tune_inputs(self, state: DesignState) -> tuple[Any, ...]:
        """What a tuning depends on: the plant and the requirements."""
        return (state.mode, state.plant_texts(), requirement_texts(state), state.req_tracking)

    def _stop_tuning(self, text: str) -> None:
        """Gives up the tuning in progress: queued, it is cancelled; running, its answer is dropped
        (its worker finishes it, within the pool's time limit)."""
        self._tune_generation += 1
        if self._tune_future is not None:
            self._tune_future.cancel()
        self._tune_future = None
        self._tuning = None
        self.tune_button.label = "Tune"
        self.tune_button.button_type = "success"
        self._say_tune(f'<div class="note">{html.escape(text)}</div>' if text else "")

    def _follow_tuning(self) -> None:
        """After a change of the inputs: a tuning for another plant or other requirements is given
        up, and the region drawn for other inputs than the target's is cleared."""
        if self._tuning is not None and self._tune_inputs(self._tuning) != self._tune_inputs(self._good):
            self._stop_tuning("Tuning cancelled: the plant or the requirements changed.")
        if self._region_of is not None and dataclasses.replace(self._region_of, point=0j) != dataclasses.replace(
            self._good, point=0j
        ):
            self._region_of = None
            self.region_source.data = dict(left=[], right=[], bottom=[], top=[])
            if self._tuning is None:
                self._say_tune("")

    def _tuned(self, generation: int, outcome: Any) -> None:
        if generation != self._tune_generation:
            return  # a tuning given up, or for inputs that have changed since
        self.doc.hold("combine")
        try:
            self._guarded("tuning", lambda: self._show_tuning(outcome))
        finally:
            self.doc.unhold()

    def _show_tuning(self, outcome: Any) -> None:
        self._tuning = None
        self._tune_future = None
        self.tune_button.label = "Tune"
        self.tune_button.button_type = "success"
        if isinstance(outcome, BaseException):
            if isinstance(outcome, WorkTimeout):
                text = f"The tuning was stopped: {outcome}"
            else:
                log.error("explorer: a tuning failed: %r", outcome)
                text = f"The tuning failed: {type(outcome).__name__}: {outcome}"
            self._say_tune(f'<div class="tune tune-bad">{html.escape(text)}</div>')
            return
        result = cast(TuneOutcome, outcome)
        state = tuned_state(self._good, result)
        self._say_tune(tune_html(result))
        # The region belongs to the inputs tune moves to: set first, so that the move keeps it.
        self._region_of = state
        if result.region is None:
            self.region_source.data = dict(left=[], right=[], bottom=[], top=[])
        else:
            cells = region_cells(result.region)
            self.region_source.data = dict(left=cells.left, right=cells.right, bottom=cells.bottom, top=cells.top)
        if state != self._good:
            # As a link or an undo step would: the fields, the URL and the history follow.
            self._restore(state, record=True, push=True, frame=True)


def build_page(
    doc: Document,
    executor: Executor | None = None,
    map_executor: Executor | None = None,
    on_page: Callable[[ExplorerPage], None] | None = None,
) -> None:
    """The Bokeh application: one page per browser session, its updates on `executor` and its
    design maps on `map_executor` (the server's bounded worker pools), or at once without them.
    The design starts from the query string of the page's URL, when it holds one; `on_page` hears
    of each page made (the notebook's handle reads the design back from them)."""
    # The server's own session context carries the request that opened the page.
    context = doc.session_context
    request = context.request if isinstance(context, BokehSessionContext) else None
    page = ExplorerPage(
        doc,
        None if executor is None else Pooled(executor, doc),
        None if map_executor is None else Pooled(map_executor, doc),
        arguments=request.arguments if request is not None else None,
    )
    if on_page is not None:
        on_page(page)
