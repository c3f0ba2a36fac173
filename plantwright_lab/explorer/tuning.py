"""The page's tuning, apart from the web library: the requirements as typed, the lab's `tune` run
in a worker process, and what the page makes of its answer (the design state it moves to, the
region of the s-plane where the requirements are met, and what it says).

`tune` compares every design it tries by the same judgement as `check`, so the page asks it for
both methods: the requirements are the engineer's question, and the method is one of the answers.
When no design meets them, the page still moves to the closest one (undo goes back): it shows
by how much it misses, and the region of its method and settings, which is where to look next.
"""

from __future__ import annotations

import dataclasses
import html
import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .. import Method, TuningRegion, requirements, system, tune
from .parse import InputError, parse_number
from .session import REQUIREMENT_KEYWORDS, DesignState, FieldError, PlantData

__all__ = [
    "METHODS",
    "REGION_RESOLUTION",
    "REQUIREMENT_FIELDS",
    "RegionCells",
    "Requirements",
    "TuneOutcome",
    "read_requirements",
    "region_cells",
    "requirement_texts",
    "run_tune",
    "tune_html",
    "tuned_state",
]

# The methods tune may choose among, and how finely the region of the chosen one is drawn (each
# cell one design judged: 40 × 40 keeps the whole press within seconds on a fourth-order loop).
METHODS: tuple[Method, ...] = ("pd", "lead_lag")
REGION_RESOLUTION = 40

# Each requirement field: (the DesignState field that holds it, its label, its range, its unit,
# the keyword of `tune`). An empty field is no bound.
REQUIREMENT_FIELDS: dict[str, tuple[str, tuple[float, float], str, str]] = {
    "req_overshoot": ("overshoot", (1e-3, 99.9), " %", "overshoot"),
    "req_settling": ("settling time", (1e-6, 1e6), " s", "settling_time"),
    "req_error": ("tracking error", (1e-6, 1e6), "", ""),
    "req_pm": ("phase margin", (1e-3, 179.9), "\u00b0", "phase_margin"),
    "req_gm": ("gain margin", (1e-3, 200.0), " dB", "gain_margin"),
}


@dataclass(frozen=True)
class Requirements:
    """The bounds as `tune` takes them (its keyword arguments), those left empty out."""

    bounds: dict[str, float]

    @property
    def tracking(self) -> tuple[str, float] | None:
        """The tracking requirement as the method's settings name it ("step", "ramp" or
        "parabola") and its allowed error, when one is given."""
        for kind, keyword in REQUIREMENT_KEYWORDS.items():
            if keyword in self.bounds:
                return kind, self.bounds[keyword]
        return None


def _number(value: float) -> str:
    mantissa, _, exponent = f"{value:.6g}".partition("e")
    return mantissa if not exponent else f"{mantissa}e{int(exponent)}"


def requirement_texts(state: DesignState) -> dict[str, str]:
    """The requirement fields' texts that `state` holds."""
    return {key: getattr(state, key) for key in REQUIREMENT_FIELDS}


def read_requirements(texts: Mapping[str, str], tracking: str) -> Requirements:
    """The bounds from the requirement fields' texts and the tracking choice ("none", "step",
    "ramp" or "parabola"): each held to its range, FieldError naming the field otherwise. The
    tracking error is read only when a kind of tracking is chosen."""
    if tracking not in ("none", *REQUIREMENT_KEYWORDS):
        raise FieldError("req_tracking", f"unknown tracking requirement {tracking!r}")
    bounds: dict[str, float] = {}
    for key, (label, (low, high), unit, keyword) in REQUIREMENT_FIELDS.items():
        text = texts.get(key, "").strip()
        if key == "req_error":
            if tracking == "none":
                continue
            if not text:
                raise FieldError(key, f"{label}: enter the allowed {tracking} error, or choose no tracking")
            keyword = REQUIREMENT_KEYWORDS[tracking]
        elif not text:
            continue
        try:
            value = parse_number(text, name=label)
        except InputError as error:
            raise FieldError(key, str(error)) from None
        if not low <= value <= high:
            raise FieldError(
                key, f"{label} must lie between {_number(low)} and {_number(high)}{unit}, not {_number(value)}"
            )
        bounds[keyword] = value
    allowed = next((keyword for keyword in REQUIREMENT_KEYWORDS.values() if keyword in bounds), None)
    if allowed is not None:
        try:
            given: dict[str, Any] = {allowed: bounds[allowed]}
            requirements(complex(-1.0, 1.0), **given)  # the lab's own range (a step error < 1)
        except ValueError as problem:
            raise FieldError("req_error", f"tracking error: {problem}") from None
    return Requirements(bounds)


@dataclass(frozen=True)
class TuneOutcome:
    """What a worker sends back of a `tune` call, as plain data: whether a design meets every
    bound, the best one's (or else the closest one's) method, settings and exact target (None
    where every design had an error), by how much the closest misses each bound, how many
    designs were judged, and the region of the chosen method and settings."""

    bounds: dict[str, float]
    met: bool
    count: int
    method: str | None
    point: complex | None
    pz_ratio: float
    zt_ratio: float
    balanced: bool
    violations: dict[str, float]
    evaluated: int
    region: TuningRegion | None


def run_tune(plant: PlantData, bounds: dict[str, float], resolution: int = REGION_RESOLUTION) -> TuneOutcome:
    """`tune` for a worker process: plain data in, plain data out."""
    keywords: dict[str, Any] = dict(bounds)
    tuning = tune(system(*plant), methods=METHODS, **keywords)
    made = tuning.design if tuning.met else tuning.closest
    if made is None:
        return TuneOutcome(
            dict(tuning.bounds), False, 0, None, None, math.nan, math.nan, False, {}, tuning.evaluated, None
        )
    spec = made.spec
    return TuneOutcome(
        dict(tuning.bounds),
        tuning.met,
        len(tuning.candidates),
        made.method,
        complex(spec.target.real, spec.target.imag),
        float(spec.pz_ratio),
        float(spec.zt_ratio),
        bool(spec.balanced),
        dict(tuning.violations),
        tuning.evaluated,
        tuning.region(resolution),
    )


def tuned_state(state: DesignState, outcome: TuneOutcome) -> DesignState:
    """`state` moved to the tuned design: its method, its exact target (a float's repr reads back
    as the same float), its settings to ten significant digits, and the tracking requirement the
    design was made for. `state` itself when tune found no design at all.

    The search scales the ratios by factors, so they come out as 3.0000000000000004: ten digits
    keep the field readable and move the controller by about 1e-10 of itself, far inside the 2 %
    by which the best designs meet their bounds."""
    if outcome.method is None or outcome.point is None:
        return state
    changes: dict[str, object] = {"method": outcome.method, "point": outcome.point}
    if outcome.method == "lead_lag":
        changes.update(
            pz_ratio=f"{outcome.pz_ratio:.10g}", zt_ratio=f"{outcome.zt_ratio:.10g}", balanced=outcome.balanced
        )
    tracking = Requirements(outcome.bounds).tracking
    if tracking is None:
        changes["requirement"] = "none"
    else:
        changes.update(requirement=tracking[0], error=repr(tracking[1]))
    return dataclasses.replace(state, **changes)  # type: ignore[arg-type]


@dataclass(frozen=True)
class RegionCells:
    """The cells of a tuning region where the requirements are met, as rectangles on the
    s-plane (one entry per cell)."""

    left: npt.NDArray[np.float64]
    right: npt.NDArray[np.float64]
    bottom: npt.NDArray[np.float64]
    top: npt.NDArray[np.float64]


def _edges(centres: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Cell edges halfway between neighbouring centres, as far again beyond the ends."""
    if centres.size == 1:
        return np.array([centres[0] * 0.95, centres[0] * 1.05])
    middle = (centres[1:] + centres[:-1]) / 2
    return np.concatenate(([2 * centres[0] - middle[0]], middle, [2 * centres[-1] - middle[-1]]))


def region_cells(region: TuningRegion) -> RegionCells:
    """The met cells of `region`: a target in a cell meets every bound with the region's method
    and settings (as the lab's region judged its centre)."""
    real_edges, imag_edges = _edges(np.asarray(region.real, dtype=float)), _edges(np.asarray(region.imag, dtype=float))
    rows, columns = np.nonzero(np.asarray(region.meets, dtype=bool))
    low_real = np.minimum(real_edges[columns], real_edges[columns + 1])
    high_real = np.maximum(real_edges[columns], real_edges[columns + 1])
    low_imag = np.minimum(imag_edges[rows], imag_edges[rows + 1])
    high_imag = np.maximum(imag_edges[rows], imag_edges[rows + 1])
    return RegionCells(low_real, high_real, np.maximum(low_imag, 0.0), high_imag)


NAMES = {
    "overshoot": ("overshoot", " %"),
    "settling_time": ("settling time", " s"),
    "step_error": ("step error", ""),
    "ramp_error": ("ramp error", ""),
    "parabola_error": ("parabola error", ""),
    "phase_margin": ("phase margin", "\u00b0"),
    "gain_margin": ("gain margin", " dB"),
}


def _amount(name: str, value: float) -> str:
    label, unit = NAMES.get(name, (name, ""))
    return f"{label} by {'any amount' if not math.isfinite(value) else _number(value) + unit}"


def tune_html(outcome: TuneOutcome) -> str:
    """What the page says of a tuning: met or not (with the violations of the closest design),
    where it moved, and what the green shading is."""
    if outcome.method is None or outcome.point is None:
        return (
            '<div class="tune tune-bad"><b>Not met.</b> Every design judged has an error (unstable, inverted or '
            f"refused), {outcome.evaluated} in all. The target stays where it was.</div>"
        )
    method = "PD" if outcome.method == "pd" else "lead/lag"
    settings = ""
    if outcome.method == "lead_lag":
        settings = f" (pole/zero ratio {outcome.pz_ratio:.3g}, lag ratio {outcome.zt_ratio:.3g})"
    p = outcome.point
    where = f"{p.real:.4g} {'+' if p.imag >= 0 else '-'} {abs(p.imag):.4g}j"
    shaded = (
        f"Shaded green: the targets where {method}{settings} meets every requirement."
        if outcome.region is not None and bool(np.any(outcome.region.meets))
        else f"No target meets every requirement with {method}{settings}."
    )
    if outcome.met:
        plural = "s" if outcome.count != 1 else ""
        text = (
            f"{outcome.count} distinct design{plural} meet every requirement ({outcome.evaluated} judged). "
            f"Moved to the best: {method}{settings} at s = {where}."
        )
        return (
            f'<div class="tune tune-ok"><b>Met.</b> {html.escape(text)}</div>'
            f'<div class="note">{html.escape(shaded)}</div>'
        )
    misses = ", ".join(_amount(name, value) for name, value in outcome.violations.items()) or "a requirement"
    text = (
        f"No design meets every requirement ({outcome.evaluated} judged); the closest misses {misses}. "
        f"Moved to it: {method}{settings} at s = {where}. Undo goes back."
    )
    return (
        f'<div class="tune tune-bad"><b>Not met.</b> {html.escape(text)}</div>'
        f'<div class="note">{html.escape(shaded)}</div>'
    )
