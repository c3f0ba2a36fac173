"""The page's frequency views (the Bode and Nyquist tabs) and its C export, as Bokeh models that
the page places in its layout and fills from each update."""

from __future__ import annotations

import html
import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
from bokeh.layouts import column
from bokeh.models import ColumnDataSource, DataRange1d, Range1d
from bokeh.models.annotations import Arrow, Span, VeeHead
from bokeh.models.layouts import Column
from bokeh.models.widgets import Div
from bokeh.plotting import figure

from .views import BODE, NYQUIST, BodeView, FrequencyViews, NyquistView, margins_summary

__all__ = ["DOWNLOAD_C", "FrequencyPanels"]

BODE_MAGNITUDE_HEIGHT = 250
BODE_PHASE_HEIGHT = 220
NYQUIST_HEIGHT = 470
MARGIN_COLOURS = {"GM": "#c62828", "reduction margin": "#6a1b9a", "PM": "#2e7d32"}

# Both files of the generated C, as the browser saves them, from the text the server put in the
# channel (a download needs the user's click, so it happens in the browser).
DOWNLOAD_C = """
const files = [[channel.c_name + ".h", channel.c_header], [channel.c_name + ".c", channel.c_source]];
if (!channel.c_header) { status.text = '<div class="note">No C for this design: see the message above.</div>'; return; }
for (const [name, text] of files) {
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([text], {type: "text/x-c"}));
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}
status.text = `<div class="note">Saved ${files.map((f) => f[0]).join(" and ")}.</div>`;
"""


def _xy(values: npt.NDArray[np.complex128]) -> dict[str, Any]:
    return dict(x=values.real, y=values.imag)


def _empty(source: ColumnDataSource) -> None:
    source.data = {key: [] for key in source.data}


class FrequencyPanels:
    """The Bode panel (magnitude over phase, the margins as bars) and the Nyquist panel (the curve
    and its mirror, direction arrows, −1, the Ms circle), each a column for a tab, and `show` to
    draw an update's views. `div` makes a Div in the page's style."""

    def __init__(self, div: Callable[..., Div], min_width: int) -> None:
        self.bode_figures = div(name="bode-figures", sizing_mode="stretch_width")
        self.nyquist_figures = div(name="nyquist-figures", sizing_mode="stretch_width")
        self.bode_panel = self._bode(min_width)
        self.nyquist_panel = self._nyquist(min_width)

    # -- Bode ---------------------------------------------------------------------------------------
    def _bode(self, min_width: int) -> Column:
        # A range of its own, so that the two plots pan and zoom together and the server sets it.
        self.bode_range = Range1d(start=0.01, end=100.0)
        magnitude = figure(
            height=BODE_MAGNITUDE_HEIGHT,
            sizing_mode="stretch_width",
            min_width=min_width,
            name="bode-magnitude",
            x_axis_type="log",
            x_range=self.bode_range,
            tools="pan,wheel_zoom,save,reset",
            toolbar_location="above",
            y_axis_label="|L| (dB)",
            title="Bode plot of the loop L = P·C: magnitude",
        )
        phase = figure(
            height=BODE_PHASE_HEIGHT,
            sizing_mode="stretch_width",
            min_width=min_width,
            name="bode-phase",
            x_axis_type="log",
            x_range=self.bode_range,
            tools="pan,wheel_zoom,reset",
            toolbar_location=None,
            x_axis_label="\u03c9 (rad/s)",
            y_axis_label="phase (deg)",
        )
        self.bode_source = ColumnDataSource(dict(omega=[], magnitude=[], phase=[]), name="bode-source")
        magnitude.line("omega", "magnitude", source=self.bode_source, line_width=2, color="#1565c0")
        phase.line("omega", "phase", source=self.bode_source, line_width=2, color="#1565c0")
        magnitude.add_layout(Span(location=0, dimension="width", line_dash="dashed", line_color="#666666"))
        self.phase_lines = ColumnDataSource(dict(y=[]), name="bode-phase-lines-source")
        phase.hspan(y="y", source=self.phase_lines, line_dash="dashed", line_color="#666666")
        self.magnitude_marks = ColumnDataSource(self._no_marks(), name="bode-magnitude-marks-source")
        self.phase_marks = ColumnDataSource(self._no_marks(), name="bode-phase-marks-source")
        for plot, source in ((magnitude, self.magnitude_marks), (phase, self.phase_marks)):
            plot.segment(x0="x", x1="x", y0="low", y1="high", color="color", line_width=3, source=source)
            plot.text(
                "x",
                "middle",
                text="text",
                text_color="color",
                text_align="align",
                text_baseline="middle",
                x_offset="offset",
                text_font_size="12px",
                source=source,
            )
        self.bode_magnitude, self.bode_phase = magnitude, phase
        return column(magnitude, phase, self.bode_figures, spacing=2, sizing_mode="stretch_width")

    @staticmethod
    def _no_marks() -> dict[str, list[Any]]:
        return dict(x=[], low=[], high=[], middle=[], text=[], color=[], align=[], offset=[])

    def _show_bode(self, view: BodeView) -> None:
        omega = view.omega
        self.bode_source.data = dict(omega=omega, magnitude=view.magnitude_db, phase=view.phase_deg)
        self.bode_range.update(start=float(omega[0]), end=float(omega[-1]))
        # Labels go to the side of the bar with more room, so that they stay on the plot.
        middle = math.sqrt(float(omega[0]) * float(omega[-1]))
        for source, marks in ((self.magnitude_marks, view.magnitude_marks), (self.phase_marks, view.phase_marks)):
            source.data = dict(
                x=[m.frequency for m in marks],
                low=[m.low for m in marks],
                high=[m.high for m in marks],
                middle=[(m.low + m.high) / 2 for m in marks],
                text=[m.text for m in marks],
                color=[MARGIN_COLOURS[m.name] for m in marks],
                align=["left" if m.frequency < middle else "right" for m in marks],
                offset=[6 if m.frequency < middle else -6 for m in marks],
            )
        self.phase_lines.data = dict(y=list(view.phase_lines))
        self.bode_figures.text = f'<div class="figures">{html.escape(margins_summary(view.margins))}</div>'

    # -- Nyquist ------------------------------------------------------------------------------------
    def _nyquist(self, min_width: int) -> Column:
        # The ranges fit the frame's corners (the −1 region the lab frames) at equal scale on both
        # axes, so that the Ms circle is drawn as a circle whatever the panel's width.
        self.nyquist_frame = ColumnDataSource(dict(x=[-2.5, 2.5], y=[-2.5, 2.5]), name="nyquist-frame-source")
        plot = figure(
            height=NYQUIST_HEIGHT,
            sizing_mode="stretch_width",
            min_width=min_width,
            name="nyquist",
            match_aspect=True,
            tools="pan,wheel_zoom,save,reset",
            toolbar_location="above",
            x_axis_label="Re L(j\u03c9)",
            y_axis_label="Im L(j\u03c9)",
            title="Nyquist plot of the loop L = P·C",
        )
        frame = plot.scatter("x", "y", source=self.nyquist_frame, alpha=0.0)
        plot.x_range = DataRange1d(renderers=[frame], range_padding=0.0)
        plot.y_range = DataRange1d(renderers=[frame], range_padding=0.0)
        plot.add_layout(Span(location=0, dimension="width", line_color="#aaaaaa", line_width=1))
        plot.add_layout(Span(location=0, dimension="height", line_color="#aaaaaa", line_width=1))
        self.nyquist_circle = ColumnDataSource(dict(x=[], y=[]), name="nyquist-circle-source")
        plot.line("x", "y", source=self.nyquist_circle, color="#c62828", line_width=1, alpha=0.7)
        self.nyquist_near = ColumnDataSource(dict(x=[], y=[]), name="nyquist-source")
        self.nyquist_mirror = ColumnDataSource(dict(x=[], y=[]), name="nyquist-mirror-source")
        self.nyquist_far = ColumnDataSource(dict(x=[], y=[]), name="nyquist-far-source")
        plot.line("x", "y", source=self.nyquist_near, color="#1565c0", line_width=2)
        plot.line("x", "y", source=self.nyquist_mirror, color="#1565c0", line_width=1.2, line_dash="dashed", alpha=0.7)
        plot.line("x", "y", source=self.nyquist_far, color="#ef6c00", line_width=1.5, line_dash="dotted")
        self.nyquist_arrows = ColumnDataSource(dict(x0=[], y0=[], x1=[], y1=[]), name="nyquist-arrows-source")
        arrows = Arrow(
            x_start="x0",
            y_start="y0",
            x_end="x1",
            y_end="y1",
            source=self.nyquist_arrows,
            end=VeeHead(size=11, fill_color="#1565c0", line_color="#1565c0"),
        )
        arrows.update(line_color="#1565c0", line_width=1)
        plot.add_layout(arrows)
        self.nyquist_points = ColumnDataSource(dict(x=[], y=[], color=[], label=[]), name="nyquist-points-source")
        plot.scatter("x", "y", source=self.nyquist_points, color="color", size=8)
        plot.scatter(x=[-1.0], y=[0.0], marker="cross", size=16, line_width=3, color="#c62828")
        plot.text(
            x=[-1.0], y=[0.0], text=["\u22121"], text_color="#c62828", text_font_size="12px", x_offset=6, y_offset=-4
        )
        self.nyquist_plot = plot
        return column(plot, self.nyquist_figures, spacing=2, sizing_mode="stretch_width")

    def _show_nyquist(self, view: NyquistView) -> None:
        self.nyquist_near.data = _xy(view.near)
        self.nyquist_mirror.data = _xy(np.conj(view.near))
        far = np.concatenate(
            (view.far, [complex(math.nan, math.nan)], np.conj(view.far), view.arcs, np.conj(view.arcs))
        )
        self.nyquist_far.data = _xy(far) if view.far.size or view.arcs.size else dict(x=[], y=[])
        self.nyquist_circle.data = _xy(view.circle)
        self.nyquist_arrows.data = dict(
            x0=[a.real for a, _ in view.arrows],
            y0=[a.imag for a, _ in view.arrows],
            x1=[b.real for _, b in view.arrows],
            y1=[b.imag for _, b in view.arrows],
        )
        self.nyquist_points.data = dict(
            x=[p.real for p, _ in view.gain_points],
            y=[0.0 for _ in view.gain_points],
            color=["#c62828" if label.startswith("GM") else "#6a1b9a" for _, label in view.gain_points],
            label=[label for _, label in view.gain_points],
        )
        self.nyquist_frame.data = dict(x=list(view.xlim), y=list(view.ylim))
        parts = [margins_summary(view.margins)]
        if math.isfinite(view.circle_radius):
            parts.append(f"Red circle: centre \u22121, radius 1/Ms = {view.circle_radius:.3g}.")
        if view.far.size or view.arcs.size:
            parts.append(f"Dotted orange: beyond |L| = {view.arc_radius:.3g}, drawn on that circle.")
        parts.append("Solid: \u03c9 > 0, dashed: \u03c9 < 0, arrows: increasing \u03c9.")
        self.nyquist_figures.text = f'<div class="figures">{html.escape(" ".join(parts))}</div>'

    # -- an update --------------------------------------------------------------------------------------
    def show(self, views: FrequencyViews) -> None:
        """Draws the views an update carries; those it was not asked for keep what they show
        (their tab is hidden, and is brought up to date when it is chosen)."""
        for name, view, sources, figures in (
            (
                BODE,
                views.bode,
                (self.bode_source, self.magnitude_marks, self.phase_marks, self.phase_lines),
                self.bode_figures,
            ),
            (
                NYQUIST,
                views.nyquist,
                (
                    self.nyquist_near,
                    self.nyquist_mirror,
                    self.nyquist_far,
                    self.nyquist_circle,
                    self.nyquist_arrows,
                    self.nyquist_points,
                ),
                self.nyquist_figures,
            ),
        ):
            if name not in views.asked:
                continue
            if view is None:
                for source in sources:
                    _empty(source)
                figures.text = f'<div class="figures">{html.escape(views.problem)}</div>'
            elif isinstance(view, BodeView):
                self._show_bode(view)
            else:
                self._show_nyquist(view)
