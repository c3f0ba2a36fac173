"""The loop's frequency views (Bode and Nyquist) and its generated C, shaped for the page.

Every figure comes from the lab's public `bode`, `nyquist` (each with its `margins`), `discretize`
and `to_c`; this module only chooses what to draw and how to label it. Kept free of Bokeh, like
session.py, so that the tests and the benchmark can call it directly.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from plantwright import System

from .. import CCode, Design, Margins, bode, discretize, nyquist, to_c
from .parse import InputError, parse_number

__all__ = [
    "BODE",
    "NYQUIST",
    "VIEWS",
    "BodeView",
    "ExportError",
    "FrequencyViews",
    "MarginMark",
    "NyquistView",
    "bode_view",
    "c_code",
    "frequency_views",
    "margins_summary",
    "nyquist_view",
]

BODE, NYQUIST = "bode", "nyquist"
VIEWS = (BODE, NYQUIST)

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]


@dataclass(frozen=True)
class MarginMark:
    """A margin drawn as a bar at `frequency` (rad/s) from `low` to `high` (dB or degrees), with
    its value written beside it. A margin reached at ω = 0 or ω = ∞ is drawn just inside that end
    of the plot (`frequency` is then the drawn place, `text` says where it really is)."""

    name: str
    frequency: float
    low: float
    high: float
    text: str


@dataclass(frozen=True)
class BodeView:
    """The loop's Bode data as the lab computes it, the margins as bars: on the magnitude plot
    the gain margin (and the reduction margin of a conditionally stable loop) from |L| up to
    0 dB at the phase crossover, on the phase plot the phase margin from the −180° line to the
    phase at the gain crossover. `phase_lines` are the odd multiples of −180° in the phase's
    range."""

    omega: FloatArray
    magnitude_db: FloatArray
    phase_deg: FloatArray
    magnitude_marks: tuple[MarginMark, ...]
    phase_marks: tuple[MarginMark, ...]
    phase_lines: tuple[float, ...]
    margins: Margins


@dataclass(frozen=True)
class NyquistView:
    """The loop's Nyquist curve for ω > 0 as the lab computes it, split for drawing: `near` is
    the curve where |L| stays within `arc_radius` (NaN elsewhere), `far` the rest drawn on that
    circle at its own angle (NaN elsewhere, joined to `near` at each end), `arcs` the indented
    contour's arcs at that radius, NaN between them. The mirror image (ω < 0) is the complex
    conjugate of each. `arrows` are (start, end) pairs along the curve and its mirror, in the
    direction of increasing ω. `circle` is the Ms circle, centre −1 and radius `circle_radius`
    = 1/Ms (empty when Ms is not finite), `gain_points` the crossings −1/k of the gain margins
    with their labels; `xlim`, `ylim` frame the −1 region."""

    near: ComplexArray
    far: ComplexArray
    arcs: ComplexArray
    arrows: tuple[tuple[complex, complex], ...]
    circle: ComplexArray
    circle_radius: float
    gain_points: tuple[tuple[complex, str], ...]
    arc_radius: float
    xlim: tuple[float, float]
    ylim: tuple[float, float]
    margins: Margins


@dataclass(frozen=True)
class FrequencyViews:
    """The views `asked` for (None where not asked for, or when the loop has none), and why there
    are none when `problem` is not empty."""

    asked: tuple[str, ...] = ()
    bode: BodeView | None = None
    nyquist: NyquistView | None = None
    problem: str = ""


def _at(frequency: float) -> str:
    if frequency == 0:
        return "at ω = 0"
    if math.isinf(frequency):
        return "at ω = ∞"
    return f"at {frequency:.3g} rad/s"


def margins_summary(found: Margins) -> str:
    """The margins in a line, as the views' captions give them."""
    if not found.stable:
        return "The closed loop is unstable: the margins bound nothing."
    gm = (
        f"GM {found.gain_margin_db:.3g} dB {_at(found.phase_crossover)}" if math.isfinite(found.gain_margin) else "GM ∞"
    )
    pm = (
        f"PM {found.phase_margin:.3g}° {_at(found.gain_crossover)}"
        if math.isfinite(found.phase_margin)
        else "PM ∞ (no gain crossover)"
    )
    parts = [gm, pm]
    if found.conditionally_stable:
        parts.append(f"reduction margin {found.gain_reduction_margin_db:.3g} dB {_at(found.reduction_crossover)}")
    delay = "∞" if math.isinf(found.delay_margin) else f"{found.delay_margin:.3g} s"
    parts += [f"delay margin {delay}", f"Ms {found.sensitivity_peak:.3g}"]
    return ", ".join(parts) + "."


# -- Bode ----------------------------------------------------------------------------------------------
def _drawn_at(frequency: float, omega: FloatArray) -> float:
    """Where a margin's bar goes: its frequency, or just inside the plot's end it lies beyond."""
    return float(min(max(frequency, 1.2 * float(omega[0])), float(omega[-1]) / 1.2))


def bode_view(plant: System, controller: System) -> BodeView:
    """The Bode view of the loop P·C, from the lab's `bode`; ValueError when the loop has none."""
    data = bode(plant, controller)
    found, omega = data.margins, data.omega
    magnitude_marks = []
    if found.stable:
        for name, frequency, value_db in (
            ("GM", found.phase_crossover, found.gain_margin_db),
            ("reduction margin", found.reduction_crossover, found.gain_reduction_margin_db),
        ):
            if math.isnan(frequency) or not math.isfinite(value_db):
                continue
            magnitude_marks.append(
                MarginMark(
                    name,
                    _drawn_at(frequency, omega),
                    -value_db,
                    0.0,
                    f"{name} {value_db:.3g} dB {_at(frequency)}",
                )
            )
    phase_marks = []
    if math.isfinite(found.gain_crossover) and math.isfinite(found.phase_margin):
        crossover = found.gain_crossover
        phase = float(np.interp(crossover, omega, data.phase_deg))
        phase_marks.append(
            MarginMark(
                "PM",
                crossover,
                phase - found.phase_margin,
                phase,
                f"PM {found.phase_margin:.3g}° {_at(crossover)}",
            )
        )
    finite = data.phase_deg[np.isfinite(data.phase_deg)]
    lines: list[float] = []
    if finite.size:
        low, high = float(finite.min()), float(finite.max())
        first, last = math.floor((low + 180.0) / 360.0), math.ceil((high + 180.0) / 360.0)
        lines = [k * 360.0 - 180.0 for k in range(first, last + 1) if low - 45.0 <= k * 360.0 - 180.0 <= high + 45.0]
    return BodeView(
        omega, data.magnitude_db, data.phase_deg, tuple(magnitude_marks), tuple(phase_marks), tuple(lines), found
    )


# -- Nyquist ---------------------------------------------------------------------------------------------
# Direction arrows at these fractions of the curve's length inside the view.
ARROW_PLACES = (0.3, 0.65)
CIRCLE_POINTS = 241


def _arrows(curve: ComplexArray, xlim: tuple[float, float], ylim: tuple[float, float]) -> list[tuple[complex, complex]]:
    """(start, end) pairs on `curve` at ARROW_PLACES of its length inside the view, and their
    mirror images, which run the other way (the mirror is traversed from ω = −∞ to 0)."""
    inside = (curve.real > xlim[0]) & (curve.real < xlim[1]) & (curve.imag > ylim[0]) & (curve.imag < ylim[1])
    with np.errstate(invalid="ignore"):
        steps = np.abs(np.diff(curve))
    steps = np.where(inside[1:] & inside[:-1] & np.isfinite(steps), steps, 0.0)
    length = np.concatenate(([0.0], np.cumsum(steps)))
    if length[-1] <= 0:
        return []
    pairs: list[tuple[complex, complex]] = []
    for place in ARROW_PLACES:
        index = int(np.searchsorted(length, place * length[-1]))
        if 0 < index < curve.size - 1 and np.isfinite(curve[index]) and np.isfinite(curve[index + 1]):
            start, end = complex(curve[index]), complex(curve[index + 1])
            pairs += [(start, end), (end.conjugate(), start.conjugate())]
    return pairs


def nyquist_view(plant: System, controller: System) -> NyquistView:
    """The Nyquist view of the loop P·C, from the lab's `nyquist`; ValueError when the loop has
    none."""
    data = nyquist(plant, controller)
    found = data.margins
    curve = data.response
    radius = data.arc_radius
    with np.errstate(invalid="ignore"):
        beyond = ~np.isfinite(curve) | (np.abs(curve) > radius)
    near = np.where(beyond, complex(math.nan, math.nan), curve)
    # The far parts on the circle of the arcs, with the points next to them, so that both lines join.
    joins = beyond.copy()
    joins[1:] |= beyond[:-1]
    joins[:-1] |= beyond[1:]
    with np.errstate(invalid="ignore", divide="ignore"):
        projected = np.where(np.isfinite(curve), curve / np.abs(curve) * radius, complex(math.nan, math.nan))
    far = np.where(beyond, projected, np.where(joins, curve, complex(math.nan, math.nan)))
    if not np.any(beyond):
        far = np.zeros(0, dtype=np.complex128)
    breaks = [np.array([complex(math.nan, math.nan)])]
    arcs = np.concatenate([part for arc in data.arcs for part in (arc, *breaks)]) if data.arcs else np.zeros(0)
    peak = found.sensitivity_peak
    if peak > 0 and math.isfinite(peak):
        theta = np.linspace(0.0, 2.0 * math.pi, CIRCLE_POINTS)
        circle = -1.0 + np.exp(1j * theta) / peak
        circle_radius = 1.0 / peak
    else:
        circle, circle_radius = np.zeros(0, dtype=np.complex128), math.nan
    points = []
    if found.stable:
        for name, value, value_db in (
            ("GM", found.gain_margin, found.gain_margin_db),
            ("reduction margin", found.gain_reduction_margin, found.gain_reduction_margin_db),
        ):
            if math.isfinite(value) and value > 0:
                points.append((complex(-1.0 / value, 0.0), f"{name} {value_db:.3g} dB"))
    return NyquistView(
        near=np.asarray(near, dtype=np.complex128),
        far=np.asarray(far, dtype=np.complex128),
        arcs=np.asarray(arcs, dtype=np.complex128),
        arrows=tuple(_arrows(near, data.xlim, data.ylim)),
        circle=np.asarray(circle, dtype=np.complex128),
        circle_radius=circle_radius,
        gain_points=tuple(points),
        arc_radius=radius,
        xlim=data.xlim,
        ylim=data.ylim,
        margins=found,
    )


def frequency_views(plant: System, controller: System, which: tuple[str, ...], *, refused: bool) -> FrequencyViews:
    """The views named in `which` (BODE, NYQUIST) of the loop P·C; none, with the reason, for a
    refused design or a loop whose margins the lab refuses (its ValueError's text)."""
    if not which:
        return FrequencyViews()
    if refused:
        return FrequencyViews(which, problem="No frequency response: the method refused this target.")
    try:
        return FrequencyViews(
            which,
            bode=bode_view(plant, controller) if BODE in which else None,
            nyquist=nyquist_view(plant, controller) if NYQUIST in which else None,
        )
    except ValueError as error:
        return FrequencyViews(which, problem=f"No frequency response: {error}.")


# -- generated C -------------------------------------------------------------------------------------------
class ExportError(ValueError):
    """Why there is no C for this design and sample period; the page shows it beside the field."""


def c_code(result: Design, dt_text: str) -> CCode:
    """`to_c(discretize(controller, dt))` of a design's controller for the sample period typed in
    `dt_text` (seconds), its plant and requirements named in the comment block; ExportError with
    the reason (the lab's own, for a period or controller it refuses) otherwise."""
    if result.refused:
        raise ExportError("dt: the method refused this target, so there is no controller to export")
    try:
        dt = parse_number(dt_text, name="dt")
    except InputError as error:
        raise ExportError(str(error)) from None
    try:
        return to_c(discretize(result.controller, dt), plant=result.plant, spec=result.spec)
    except ValueError as error:
        raise ExportError(f"dt: {error}") from None
