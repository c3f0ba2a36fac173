"""The explorer's page: Bokeh models, their layout, and the callbacks that tie them to the lab."""

from __future__ import annotations

import html
import logging
import math
from collections.abc import Callable
from typing import Any, cast

import numpy as np
from bokeh.core.properties import Float, Int, List
from bokeh.document import Document
from bokeh.events import RangesUpdate
from bokeh.layouts import column, row
from bokeh.model import DataModel
from bokeh.models import ColumnDataSource, CustomJS, InlineStyleSheet, Range1d, WheelZoomTool
from bokeh.models.annotations import BoxAnnotation, Label, Span, Title
from bokeh.models.widgets import Button, Checkbox, Div, RadioButtonGroup, Select, TextInput, Toggle
from bokeh.plotting import figure

from plantwright import System

from .. import DesignMap
from .parse import InputError, parse_number
from .presets import PRESETS, Preset
from .session import (
    FieldError,
    Settings,
    Update,
    compute,
    compute_map,
    controller_text,
    map_grid,
    map_shading,
    point_from_fields,
    read_plant,
    read_settings,
    shown,
    verdict_html,
    zeta_wn,
)

__all__ = ["ExplorerPage", "PageChannel", "build_page"]

log = logging.getLogger(__name__)

SPLANE_SIZE = (640, 500)
STEP_SIZE = (640, 260)
MAP_SIZE = 60
# Wheel zooms arrive as a burst of range updates; the map follows once they stop.
MAP_DEBOUNCE_MS = 250


class PageChannel(DataModel):
    """What the browser and the server tell each other beyond the widgets. `point` is the newest
    target position, [x, y, sequence number]; the server sets `answered` to that sequence number
    once the page shows the target, and raises `revision` after each change it has handled, when
    every output of that change is on its way to the browser."""

    # Annotated with the values they hold: Bokeh's property descriptors are no types of their own.
    point: list[float] = List(Float, default=[])  # type: ignore[assignment]
    answered: int = Int(default=0)  # type: ignore[assignment]
    revision: int = Int(default=0)  # type: ignore[assignment]


# Moves the marker at once, in the browser, and sends the position to the server when it has
# answered the previous one; positions that arrive meanwhile replace each other, so a drag is
# never behind by more than one update and the newest position always wins. A lost answer
# (a server restarted under the page) frees the channel after a few seconds.
SEND_TARGET = """
const st = (window.__plantwright_target ??= {busy: false, pending: null, seq: 0, since: 0});
st.send ??= (p) => {
    st.busy = true; st.since = Date.now(); st.seq += 1;
    channel.point = [p[0], p[1], st.seq];
};
const x = cb_obj.x, y = Math.abs(cb_obj.y);   // a click below the axis picks the conjugate above
if (!Number.isFinite(x) || !Number.isFinite(y)) return;
marker.data = {x: [x], y: [y]};
if (st.busy && Date.now() - st.since < 4000) st.pending = [x, y];
else { st.pending = null; st.send([x, y]); }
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
.verdict-warnings { margin: 4px 0 6px 18px; padding: 0; color: #b71c1c; }
.verdict-table table { border-collapse: collapse; font-size: 12px; }
.verdict-table th, .verdict-table td { padding: 1px 6px 1px 0; vertical-align: top; }
.controller { font-family: ui-monospace, monospace; font-size: 13px; background: #f5f5f5; padding: 6px 8px; }
.report { font-family: ui-monospace, monospace; font-size: 11px; white-space: pre; overflow: auto;
          height: 320px; width: 460px; box-sizing: border-box; tab-size: 4; margin: 0;
          background: #fafafa; border: 1px solid #ddd; padding: 4px 6px; }
.verdict-table ul { display: none; }  /* the warnings are listed above the table already */
.note { color: #555; font-size: 12px; }
h1 { font-size: 18px; margin: 0 0 4px 0; }
h2 { font-size: 14px; margin: 10px 0 2px 0; }
"""


class ExplorerPage:
    """One browser session's page and its state."""

    def __init__(self, doc: Document) -> None:
        self.doc = doc
        self.plant: System | None = None
        self.point = complex(-1.0, math.sqrt(3.0))
        self.settings = Settings()
        self.last: Update | None = None
        # Set while the server writes fields itself, so that their change callbacks stand still.
        self._syncing = False
        # What each target field shows and the exact value behind it, so that editing one field
        # does not move the target by the rounding of the others.
        self._exact: dict[str, tuple[str, float]] = {}
        self._map_timer: Any = None
        self._map_key: tuple[Any, ...] | None = None
        self._plant_version = 0
        self.style = InlineStyleSheet(css=STYLE)
        self._build()
        self._load_preset(PRESETS[0])

    # -- models and layout ------------------------------------------------------------------------
    def _div(self, text: str = "", *, name: str | None = None, **kwargs: Any) -> Div:
        return Div(text=text, name=name, stylesheets=[self.style], **kwargs)

    def _note(self, text: str, **kwargs: Any) -> Div:
        return self._div(f'<div class="note">{text}</div>', **kwargs)

    def _field(self, key: str, title: str, value: str = "", width: int = 300) -> tuple[TextInput, Div]:
        box = TextInput(title=title, value=value, name=key, width=width, stylesheets=[self.style])
        message = self._div(name=f"{key}-message", width=width, visible=False)

        def changed(attr: str, old: Any, new: Any) -> None:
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
        self.preset.on_change("value", lambda attr, old, new: self._on_preset(new))
        self.mode = RadioButtonGroup(labels=["zeros / poles / gain", "num / den"], active=0, name="mode", width=300)
        self.mode.on_change("active", lambda attr, old, new: self._on_mode())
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
        self.method.on_change("active", lambda attr, old, new: self._on_settings())
        kinds: list[str | tuple[Any, str]] = [
            ("none", "none"),
            ("step", "step error"),
            ("ramp", "ramp error"),
            ("parabola", "parabola error"),
        ]
        self.requirement = Select(
            title="Tracking requirement", name="requirement", value="none", width=145, options=kinds
        )
        self.requirement.on_change("value", lambda attr, old, new: self._on_settings())
        error_field = field("error", "Allowed error", "0.05", width=145)
        ratio_fields = row(
            field("pz_ratio", "Lead pole/zero ratio", "10", width=145),
            field("zt_ratio", "Lag zero/target ratio", "10", width=145),
        )
        self.balanced = Checkbox(label="balance added integrators with zeros", active=False, name="balanced")
        self.balanced.on_change("active", lambda attr, old, new: self._on_settings())
        self.lead_lag_settings = column(row(self.requirement, error_field), ratio_fields, self.balanced, spacing=0)

        # Map
        self.map_toggle = Toggle(label="Shade the design map", active=False, name="map-toggle", width=300)
        self.map_toggle.on_change("active", lambda attr, old, new: self._refresh_map())
        legend = " ".join(
            f'<span style="background:{colour};opacity:.6">&nbsp;&nbsp;&nbsp;</span> {name}'
            for name, colour in reversed(DesignMap.CATEGORIES)
        )
        self.map_note = self._note(legend, name="map-note", width=300)

        # The s-plane: root locus, target, map
        width, height = SPLANE_SIZE
        self.x_range, self.y_range = Range1d(start=-6, end=1), Range1d(start=-3, end=3)
        zoom = WheelZoomTool()
        splane = figure(
            width=width,
            height=height,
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
        self.branches = ColumnDataSource(dict(xs=[], ys=[]), name="branches-source")
        splane.multi_line(xs="xs", ys="ys", source=self.branches, line_color="#1565c0", line_width=2)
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
        splane.on_event(RangesUpdate, lambda event: self._schedule_map())
        self.splane = splane

        # The step response
        width, height = STEP_SIZE
        self.step_title = Title(text="Closed-loop step response")
        step = figure(
            width=width,
            height=height,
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

        # Outputs
        self.controller = self._div(name="controller", width=460)
        self.verdict = self._div(name="verdict", width=460)
        self.report = self._div(name="report", width=460)
        self.fit = Button(label="Frame the view", name="fit", width=140)
        self.fit.on_click(lambda: self._frame())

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
            self._div("<h2>Design map</h2>", width=300),
            self.map_toggle,
            self.map_note,
            spacing=2,
            width=310,
        )
        plots = column(self.splane, row(self.fit, spacing=4), self.step_plot, spacing=4)
        outputs = column(
            self._div("<h2>Controller</h2>"),
            self.controller,
            self._div("<h2>Verdict</h2>"),
            self.verdict,
            self._div("<h2>Design report</h2>"),
            self.report,
            spacing=2,
        )
        self.doc.add_root(row(controls, plots, outputs, spacing=16))
        self.doc.add_root(self.channel)
        self.doc.title = "plantwright explorer"

    # -- helpers -----------------------------------------------------------------------------------
    def _write(self, key: str, text: str) -> None:
        self._syncing = True
        try:
            self.inputs[key].value = text
        finally:
            self._syncing = False

    def _say(self, key: str, message: str) -> None:
        self.messages[key].text = f'<div class="message">{html.escape(message)}</div>' if message else ""
        self.messages[key].visible = bool(message)

    def _clear(self, *keys: str) -> None:
        for key in keys:
            self._say(key, "")

    def _guarded(self, what: str, action: Callable[[], None]) -> None:
        """Runs a callback's work so that nothing it raises reaches Bokeh: an unexpected failure is
        logged for the person running the server and shown on the page as one line."""
        try:
            action()
        except FieldError as error:
            self._say(error.field if error.field in self.messages else "target", error.message)
        except Exception as error:  # the page must keep serving whatever the lab does
            log.exception("explorer: %s failed", what)
            self.verdict.text = (
                f'<div class="verdict verdict-bad"><div class="verdict-head">The {html.escape(what)} '
                f"failed: {html.escape(type(error).__name__)}: {html.escape(str(error))}</div></div>"
            )
        finally:
            self.channel.revision += 1

    def _field_value(self, key: str) -> float:
        text = self.inputs[key].value
        exact = self._exact.get(key)
        if exact is not None and exact[0] == text:
            return exact[1]
        try:
            return parse_number(text, name=key)
        except InputError as error:
            raise FieldError("target", str(error)) from None

    # -- callbacks -----------------------------------------------------------------------------------
    PLANT_KEYS = ("gain", "zeros", "poles", "num", "den")
    TARGET_KEYS = ("zeta", "wn", "overshoot", "settling")
    SETTING_KEYS = ("error", "pz_ratio", "zt_ratio")

    def _on_field(self, key: str) -> None:
        if self._syncing:
            return
        if key in self.PLANT_KEYS:
            self._syncing = True
            try:
                self.preset.value = "(typed)"
            finally:
                self._syncing = False
            self._guarded("design", self._read_plant)
        elif key in self.TARGET_KEYS:
            self._guarded("design", lambda: self._target_from_fields(key))
        else:
            self._on_settings()

    def _on_preset(self, title: str) -> None:
        if self._syncing:
            return
        chosen = next((preset for preset in PRESETS if preset.title == title), None)
        if chosen is not None:
            self._guarded("design", lambda: self._load_preset(chosen))

    def _load_preset(self, preset: Preset) -> None:
        self._syncing = True
        try:
            self.preset.value = preset.title
            self.mode.active = 0
            for key, text in (("gain", preset.gain), ("zeros", preset.zeros), ("poles", preset.poles)):
                self.inputs[key].value = text
        finally:
            self._syncing = False
        self.zpk_fields.visible, self.tf_fields.visible = True, False
        self.point = point_from_fields("zeta_wn", preset.zeta, preset.wn)
        self._read_plant()

    def _on_mode(self) -> None:
        if self._syncing:
            return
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
        plant = read_plant(mode, {key: self.inputs[key].value for key in keys})
        self.plant = plant
        self._plant_version += 1
        self._update(move_marker=True)
        self._frame()
        self._refresh_map()

    def _target_from_fields(self, key: str) -> None:
        self._clear("target")
        kind = "zeta_wn" if key in ("zeta", "wn") else "overshoot_ts"
        first, second = ("zeta", "wn") if kind == "zeta_wn" else ("overshoot", "settling")
        self.point = point_from_fields(kind, self._field_value(first), self._field_value(second))
        self._update(move_marker=True)

    def _on_point(self, value: list[float]) -> None:
        if len(value) != 3:
            return
        x, y, sequence = value
        try:
            if math.isfinite(x) and math.isfinite(y):
                self.point = complex(x, abs(y))
                self._clear("target")
                self._guarded("design", lambda: self._update(move_marker=False))
        finally:
            # The browser sends its next position only after this answer.
            self.channel.answered = int(sequence) if math.isfinite(sequence) else 0

    def _on_settings(self) -> None:
        if self._syncing:
            return
        self._guarded("design", self._read_settings)

    def _read_settings(self) -> None:
        self._clear(*self.SETTING_KEYS)
        lead_lag = self.method.active == 1
        self.lead_lag_settings.visible = lead_lag
        self.inputs["error"].disabled = self.requirement.value == "none"
        self.settings = read_settings(
            "lead_lag" if lead_lag else "pd",
            self.requirement.value,
            {key: self.inputs[key].value for key in self.SETTING_KEYS},
            self.balanced.active,
        )
        self._update(move_marker=False)
        self._refresh_map()

    # -- the outputs ---------------------------------------------------------------------------------
    def _update(self, *, move_marker: bool) -> None:
        if self.plant is None:
            return
        update = compute(self.plant, self.point, self.settings)
        self.last = update
        result = update.design
        if move_marker:
            self.marker.data = dict(x=[self.point.real], y=[self.point.imag])
        self._show_target(update)
        self.controller.text = f'<div class="controller">{html.escape(controller_text(result.controller))}</div>'
        self.verdict.text = verdict_html(result)
        self.report.text = f'<pre class="report">{html.escape(result.report)}</pre>'
        self._show_locus(update)
        self._show_step(update)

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
        self.branches.data = dict(xs=list(locus.branches.real), ys=list(locus.branches.imag))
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
        if step is None:
            self.step_source.data = dict(t=[], y=[])
            self.peak.data = dict(t=[], y=[])
            self.step_title.text = "Closed-loop step response: none (the controller is not finite)"
            return
        self.step_source.data = dict(t=np.asarray(step.time), y=np.asarray(step.output))
        if step.stable and math.isfinite(step.final_value):
            final = step.final_value
            self.final_span.location = final
            self.band.bottom, self.band.top = final - 0.02 * abs(final), final + 0.02 * abs(final)
            self.final_span.visible = self.band.visible = True
            peak = final * (1 + step.overshoot / 100)
            self.peak.data = dict(t=[step.peak_time], y=[peak]) if step.overshoot > 0 else dict(t=[], y=[])
            self.step_title.text = (
                f"Closed-loop step response: overshoot {step.overshoot:.1f} %, "
                f"settles (2 %) in {step.settling_time:.3g} s, final value {final:.4g}"
            )
        else:
            self.final_span.visible = self.band.visible = False
            self.peak.data = dict(t=[], y=[])
            self.step_title.text = "Closed-loop step response: unstable, it grows without bound"

    def _frame(self) -> None:
        """Frames the s-plane on what the lab's locus says matters, at equal scale on both axes so
        that angles (and so damping ratios) look as they are."""
        locus = self.last.locus if self.last is not None else None
        if locus is None:
            return
        (x0, x1), (y0, y1) = locus.xlim, locus.ylim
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
        self._schedule_map()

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
            self.map_source.data = {key: [] for key in self.map_source.data}
            return
        self._guarded("design map", self._draw_map)

    def _draw_map(self) -> None:
        # The s-plane's ranges are numeric; Bokeh's types also allow dates.
        x_range = (cast(float, self.x_range.start), cast(float, self.x_range.end))
        y_range = (cast(float, self.y_range.start), cast(float, self.y_range.end))
        zetas, wns = map_grid(x_range, y_range, MAP_SIZE)
        if zetas.size == 0 or self.plant is None:
            self._map_key = None
            self.map_source.data = {key: [] for key in self.map_source.data}
            return
        # The browser reports the ranges the server has just set, among others: a map that would
        # come out the same is not computed again.
        key = (self._plant_version, self.settings, zetas.tobytes(), wns.tobytes())
        if key == self._map_key:
            return
        result = compute_map(self.plant, self.settings, zetas, wns)
        self._map_key = key
        cells = map_shading(result)
        self.map_source.data = dict(
            inner=cells.inner,
            outer=cells.outer,
            start=cells.start,
            end=cells.end,
            category=cells.category,
            color=cells.color,
        )


def build_page(doc: Document) -> None:
    """The Bokeh application: one page per browser session."""
    ExplorerPage(doc)
