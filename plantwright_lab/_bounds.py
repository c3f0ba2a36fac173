"""An engineer's requirements as bounds, and a batch of loops judged against them.

The figures are the check's own (``check()``): the closed-loop poles and the step-free findings
from ``judge``, the step figures from the closed form (``closed_forms`` and ``step_figures``, with
``response_of`` where the closed form does not apply), the stability margins from the lab's exact
margins. A loop meets the bounds only when every bound holds and the check would find no error.
Nothing here predicts a figure from the target's damping ratio and natural frequency.
"""

import importlib
import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from plantwright import Complex, ControllerSpec

from ._arguments import real_number
from ._findings import FINDING_CODES
from ._loop import LoopBatch
from ._step import BAND, _grids, _roots, closed_forms, response_of, step_figures
from ._targets import requirements as make_requirements
from ._types import BoolArray, ComplexArray, FloatArray, Location
from ._verdict import SCALE_DECADES, judge, settled_value, step_free_codes

# The bounds in the order they are shown; the margins are lower bounds, the rest upper bounds.
BOUNDS = (
    "overshoot",
    "settling_time",
    "peak_time",
    "step_error",
    "ramp_error",
    "parabola_error",
    "phase_margin",
    "gain_margin",
    "sensitivity_peak",
)
LOWER_BOUNDS = frozenset({"phase_margin", "gain_margin"})
TRACKING = ("step_error", "ramp_error", "parabola_error")
MARGIN_BOUNDS = ("phase_margin", "gain_margin", "sensitivity_peak")
STEP_BOUNDS = ("overshoot", "settling_time", "peak_time")
UNITS = {
    "overshoot": "%",
    "settling_time": "s",
    "peak_time": "s",
    "step_error": "",
    "ramp_error": "",
    "parabola_error": "",
    "phase_margin": "°",
    "gain_margin": "dB",
    "sensitivity_peak": "",
}

# A design meets its bounds "with margin" when each step figure and margin is this fraction
# inside its bound, and its settling time holds in a band this fraction narrower than 2 %: such
# a design does not hinge on the last digit of a figure, nor on a ripple grazing the band's edge.
MARGIN_FRACTION = 0.02


@dataclass(frozen=True)
class Bounds:
    """Validated requirements: each bound's value, or None where it was not given."""

    values: dict[str, float]

    @property
    def tracking(self) -> tuple[str, float] | None:
        for name in TRACKING:
            if name in self.values:
                return name, self.values[name]
        return None

    @property
    def needs_margins(self) -> bool:
        return any(name in self.values for name in MARGIN_BOUNDS)

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(name for name in BOUNDS if name in self.values)

    def text(self, name: str) -> str:
        sign = "≥" if name in LOWER_BOUNDS else "≤"
        unit = UNITS[name]
        return f"{name} {sign} {self.values[name]:g}{' ' + unit if unit and unit != '°' else unit}"


def _positive(name: str, value: object) -> float:
    number = real_number(value, name)
    if not (number > 0.0 and math.isfinite(number)):
        raise ValueError(f"{name} must be a positive finite number, got {number!r}")
    return number


def make_bounds(*, required: bool = True, **given: object) -> Bounds:
    """Bounds from the keyword arguments of ``tune`` and ``robustness``, None meaning "not
    required"; ValueError or TypeError naming a bound that cannot hold or is not a number."""
    unknown = sorted(set(given) - set(BOUNDS))
    if unknown:
        raise TypeError(f"unknown bound {unknown[0]!r}; the bounds are {', '.join(BOUNDS)}")
    values: dict[str, float] = {}
    for name in BOUNDS:
        value = given.get(name)
        if value is None:
            continue
        number = _positive(name, value)
        if name == "phase_margin" and not number < 180.0:
            raise ValueError(f"phase_margin must lie in (0, 180) degrees, got {number!r}")
        if name == "sensitivity_peak" and not number > 1.0:
            raise ValueError(
                f"sensitivity_peak must be above 1 (the peak of |1/(1 + L)| of a strictly proper loop is at least 1), "
                f"got {number!r}"
            )
        values[name] = number
    if not values and required:
        raise ValueError(f"give at least one bound: {', '.join(f'{name}=' for name in BOUNDS)}")
    tracking = [name for name in TRACKING if name in values]
    if len(tracking) > 1:
        raise TypeError(f"give at most one of step_error, ramp_error and parabola_error, got {' and '.join(tracking)}")
    bounds = Bounds(values)
    # The tracking error's own range is requirements()'s (a step error lies in (0, 1)).
    spec_for(Complex(-1.0, 1.0), bounds)
    return bounds


def spec_for(
    target: Location,
    bounds: Bounds,
    *,
    pz_ratio: float | None = None,
    zt_ratio: float | None = None,
    balanced: bool | None = None,
) -> ControllerSpec:
    """The ControllerSpec of a design at `target` that carries the bounds' tracking requirement."""
    values = bounds.values
    return make_requirements(
        target,
        step_error=values.get("step_error"),
        ramp_error=values.get("ramp_error"),
        parabola_error=values.get("parabola_error"),
        pz_ratio=pz_ratio,
        zt_ratio=zt_ratio,
        balanced=balanced,
    )


def margin_figures(batch: LoopBatch) -> tuple[FloatArray, FloatArray, FloatArray]:
    """The phase margin (degrees), the gain margin (dB) and the sensitivity peak of each loop of
    a batch of stable loops, from the lab's exact margins: the one place the bounds read them."""
    try:
        frequency = importlib.import_module("._frequency", __package__)
    except ModuleNotFoundError as error:
        if error.name != f"{__package__}._frequency":
            raise
        raise NotImplementedError(
            "margin bounds (phase_margin, gain_margin, sensitivity_peak) need the lab's stability margins, "
            "which this build does not have yet"
        ) from error
    margins = frequency.batch_margins(batch, complementary=False)
    with np.errstate(divide="ignore", invalid="ignore"):
        gain_margin = 20.0 * np.log10(np.asarray(margins.gain_high, dtype=np.float64))
    phase_margin = np.asarray(margins.phase_margin, dtype=np.float64)
    # A loop whose gain never crosses 1 has no phase crossover to lose: its phase margin is inf.
    no_crossover = np.all(np.isnan(np.asarray(margins.crossovers, dtype=np.float64)), axis=1) & margins.valid
    phase_margin = np.where(np.isnan(phase_margin) & no_crossover, np.inf, phase_margin)
    return phase_margin, gain_margin, np.asarray(margins.sensitivity_peak, dtype=np.float64)


@dataclass(frozen=True)
class LoopFigures:
    """A batch of loops judged against bounds, one entry per loop.

    `error` is true where the check finds an error (the loop is then not judged further);
    `violation` holds, per bound of `names`, by how much the loop misses it relative to the
    bound (0 or below where it holds, inf where the figure does not exist); `meets` and
    `meets_with_margin` combine them. Figures that were not needed are NaN.
    """

    names: tuple[str, ...]
    error: BoolArray
    stable: BoolArray
    poles: ComplexArray
    final_value: FloatArray
    overshoot: FloatArray
    settling_time: FloatArray
    peak_time: FloatArray
    undershoot: FloatArray
    error_constant: FloatArray
    tracking_error: FloatArray
    phase_margin: FloatArray
    gain_margin: FloatArray
    sensitivity_peak: FloatArray
    violation: FloatArray
    margin_ok: BoolArray

    @property
    def worst(self) -> FloatArray:
        """The largest relative violation of each loop (inf for a loop with an error)."""
        worst = np.max(self.violation, axis=1, initial=-np.inf)
        return np.asarray(np.where(self.error, np.inf, worst), dtype=np.float64)

    @property
    def meets(self) -> BoolArray:
        return np.asarray(~self.error & np.all(self.violation <= 0, axis=1), dtype=bool)

    @property
    def meets_with_margin(self) -> BoolArray:
        return np.asarray(self.meets & self.margin_ok, dtype=bool)

    def figure(self, name: str) -> FloatArray:
        """The figure a bound is judged on."""
        if name in TRACKING:
            return self.tracking_error
        value: FloatArray = getattr(self, name)
        return value


def tracking_error(order: int, constant: FloatArray) -> FloatArray:
    """The steady-state error of a unit step (order 0: 1/(1 + Kp)), ramp (1/Kv) or parabola
    (1/Ka) from the loop's error constant."""
    with np.errstate(divide="ignore", invalid="ignore"):
        value = 1.0 / (1.0 + constant) if order == 0 else 1.0 / constant
    return np.asarray(np.where(value < 0, np.inf, value), dtype=np.float64)


def _step_figures_by_length(
    poles: ComplexArray, c: ComplexArray, final: FloatArray
) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray, FloatArray]:
    """Overshoot, settling time, peak time and undershoot of loops with a closed form, and the
    settling time in a band MARGIN_FRACTION narrower (read off the samples: an upper estimate).

    Loops go through ``step_figures`` in groups of similar sample counts, so that a loop with a
    long tail does not pad every other loop of the batch to its length; a loop's figures do not
    depend on its batch."""
    count = final.size
    overshoot, settling, peak, under, narrow = (np.full(count, np.nan) for _ in range(5))
    if count == 0:
        return overshoot, settling, peak, under, narrow
    band = np.where(final != 0, BAND * np.abs(final), BAND * np.maximum(np.abs(c).sum(axis=1), 1e-300))
    _, lengths = _grids(poles, c, band)
    group = np.ceil(np.log2(np.maximum(lengths, 1))).astype(np.int64)
    for value in np.unique(group):
        rows = np.flatnonzero(group == value)
        figures = step_figures(poles[rows], c[rows], final[rows])
        overshoot[rows], settling[rows] = figures.overshoot, figures.settling_time
        peak[rows], under[rows] = figures.peak_time, figures.undershoot
        tight = (1.0 - MARGIN_FRACTION) * band[rows]
        width = figures.time.shape[1]
        valid = np.arange(width)[None, :] < figures.length[:, None]
        outside = valid & (np.abs(figures.output - final[rows, None]) > tight[:, None])
        last = width - 1 - np.argmax(outside[:, ::-1], axis=1)
        after = np.minimum(last + 1, figures.length - 1)
        estimate = figures.time[np.arange(rows.size), after]
        estimate = np.where(last + 1 >= figures.length, np.inf, estimate)
        narrow[rows] = np.where(outside.any(axis=1), np.maximum(estimate, figures.settling_time), 0.0)
    return overshoot, settling, peak, under, narrow


def judge_bounds(
    batch: LoopBatch,
    targets: ComplexArray,
    bounds: Bounds,
    *,
    negative: BoolArray,
    rhp: BoolArray,
    refused: BoolArray,
    on_target: bool = True,
    all_margins: bool = False,
) -> LoopFigures:
    """Judges each loop of the batch as ``check`` does and measures it against the bounds.

    With ``on_target=False`` the target's findings (off-target, dominance) are left out: a
    controller designed for one plant is judged on another, whose loop need not have the target.
    The step response is computed only for the loops the check finds no error in, and the
    margins only for those that the step figures do not rule out already (for every stable loop
    with ``all_margins=True``, where the lab has its margins)."""
    count = batch.count
    tracking = bounds.tracking
    required_type: int | None = None
    required_constant: float | None = None
    if tracking is not None:
        spec = spec_for(Complex(-1.0, 1.0), bounds)
        required_type, required_constant = spec.system_type, spec.system_constant
    degree = max(batch.poles.shape[1], batch.zeros.shape[1], 1)
    with np.errstate(all="ignore"):
        magnitudes = np.abs(np.concatenate((batch.zeros, batch.poles, targets[:, None]), axis=1))
        logs = np.abs(np.log10(np.where(magnitudes > 0, magnitudes, 1.0)))
        beyond = np.any(logs * degree > SCALE_DECADES, axis=1) | ~np.all(np.isfinite(batch.characteristic), axis=1)
        judgement = judge(batch, targets, required_type, required_constant)
        final = settled_value(batch.final_value())
    broken = ~batch.finite() | beyond | ~judgement.finite
    codes = step_free_codes(judgement, final, negative, rhp, required_type)
    if not on_target:
        codes["off-target"] = np.zeros(count, dtype=bool)
    error_codes = [codes[c] for c in codes if FINDING_CODES[c].level == "error"]
    error = broken | refused | np.any(error_codes, axis=0)
    stable = judgement.stable & ~error

    nan = np.full(count, np.nan)
    overshoot, settling, peak, under, narrow = nan.copy(), nan.copy(), nan.copy(), nan.copy(), nan.copy()
    live = np.flatnonzero(stable)
    if live.size:
        sub = LoopBatch(batch.zeros[live], batch.poles[live], batch.gain[live])
        poles = judgement.poles[live]
        with np.errstate(all="ignore"):
            c, usable = closed_forms(sub, poles, final[live])
            scalable = 1.0 / (20.0 * np.max(np.abs(poles), axis=1, initial=0.0)) > 0
        closed = np.flatnonzero(usable & scalable & (poles.shape[1] > 0))
        o, s, p, u, n = _step_figures_by_length(poles[closed], c[closed], final[live][closed])
        at = live[closed]
        overshoot[at], settling[at], peak[at], under[at], narrow[at] = o, s, p, u, n
        for k in np.flatnonzero(~(usable & scalable & (poles.shape[1] > 0)) & scalable):
            # The rare loop without a closed form (coinciding poles), as check() steps it.
            one = LoopBatch(sub.zeros[k : k + 1], sub.poles[k : k + 1], sub.gain[k : k + 1])
            response = response_of(one, poles[k], abs(complex(targets[live[k]])) or 1.0)
            i = live[k]
            overshoot[i], settling[i], peak[i] = response.overshoot, response.settling_time, response.peak_time
            under[i], narrow[i] = response.undershoot, response.settling_time
        unscalable = live[~scalable]
        error[unscalable] = True  # check() reports a step response it cannot compute as an error
        stable[unscalable] = False

    order = required_type if required_type is not None else 0
    with np.errstate(all="ignore"):
        constant = judgement.error_constant
        track = tracking_error(order, constant) if tracking is not None else nan.copy()

    names = bounds.names
    violation = np.zeros((count, len(names)))
    margin_ok = np.ones(count, dtype=bool)
    figures: dict[str, FloatArray] = {
        "overshoot": overshoot,
        "settling_time": settling,
        "peak_time": np.where(np.isnan(peak) & stable & ~np.isnan(overshoot), np.inf, peak),
    }
    for column, name in enumerate(names):
        if name in MARGIN_BOUNDS:
            continue
        bound = bounds.values[name]
        value = track if name in TRACKING else figures[name]
        with np.errstate(invalid="ignore"):
            relative = np.where(np.isnan(value), np.inf, (value - bound) / bound)
        if name in TRACKING:
            # Met by the check's own rule (the constant reaches the required one, to rounding).
            ok = judgement.tracking_ok
            relative = np.where(ok, np.minimum(relative, 0.0), np.maximum(relative, 1e-12))
        else:
            margin_ok &= relative <= -MARGIN_FRACTION
        violation[:, column] = relative
    if "settling_time" in names:
        margin_ok &= narrow <= (1.0 - MARGIN_FRACTION) * bounds.values["settling_time"]

    pm, gm, ms = nan.copy(), nan.copy(), nan.copy()
    if bounds.needs_margins or all_margins:
        # Margins only where nothing else rules the loop out: they are the costlier figures.
        wanted = np.flatnonzero(stable & (all_margins | np.all(violation <= 0, axis=1)))
        if wanted.size:
            sub = LoopBatch(batch.zeros[wanted], batch.poles[wanted], batch.gain[wanted])
            try:
                pm[wanted], gm[wanted], ms[wanted] = margin_figures(sub)
            except NotImplementedError:
                if bounds.needs_margins:
                    raise
        for column, name in enumerate(names):
            if name not in MARGIN_BOUNDS:
                continue
            bound = bounds.values[name]
            value = {"phase_margin": pm, "gain_margin": gm, "sensitivity_peak": ms}[name]
            with np.errstate(invalid="ignore"):
                if name in LOWER_BOUNDS:
                    relative = np.where(value == np.inf, -np.inf, (bound - value) / bound)
                else:
                    relative = (value - bound) / bound
            computed = np.zeros(count, dtype=bool)
            computed[wanted] = True
            # Where the margins were not computed, the loop misses another bound already.
            relative = np.where(computed, np.where(np.isnan(relative), np.inf, relative), 0.0)
            violation[:, column] = relative
            margin_ok &= relative <= -MARGIN_FRACTION
    violation[error] = np.inf
    return LoopFigures(
        names=names,
        error=error,
        stable=stable,
        poles=judgement.poles,
        final_value=np.where(stable, final, np.nan),
        overshoot=overshoot,
        settling_time=settling,
        peak_time=peak,
        undershoot=under,
        error_constant=constant,
        tracking_error=track,
        phase_margin=pm,
        gain_margin=gm,
        sensitivity_peak=ms,
        violation=violation,
        margin_ok=margin_ok & ~error,
    )


# The command of an ideal PD holds an impulse at the step; its effort is read through a
# first-order low-pass this many times faster than the target (what a derivative filter or an
# actuator of that bandwidth passes).
PD_FILTER_FACTOR = 10.0


def control_effort(
    plant_poles: ComplexArray,
    controller_zeros: ComplexArray,
    controller_gain: FloatArray,
    closed_loop_poles: ComplexArray,
    lead: ComplexArray,
    filter_pole: FloatArray | None = None,
) -> FloatArray:
    """The peak |u(t)| of the unit-step response of C/(1 + PC) for a batch of stable loops of one
    shape, from its closed form: U(s)/R(s) = Kc·Πc(s - z)·Πp(s - p) / characteristic(s), whose
    poles are the closed loop's. `filter_pole` (one per loop, negative) adds the low-pass that an
    improper controller's command is read through. NaN where the closed form does not apply."""
    count = controller_gain.size
    numerator_roots = np.concatenate((controller_zeros, plant_poles), axis=1)
    poles = closed_loop_poles
    gain = controller_gain.astype(np.complex128)
    if filter_pole is not None:
        poles = np.concatenate((poles, filter_pole[:, None].astype(np.complex128)), axis=1)
        gain = gain * -filter_pole
    with np.errstate(all="ignore"):
        numerator = np.prod(poles[:, :, None] - numerator_roots[:, None, :], axis=-1) * gain[:, None]
        differences = poles[:, :, None] - poles[:, None, :]
        index = np.arange(poles.shape[1])
        differences[:, index, index] = 1.0
        c = numerator / (poles * lead[:, None] * np.prod(differences, axis=-1))
        final = (gain * np.prod(-numerator_roots, axis=1) / (lead * np.prod(-poles, axis=1))).real
        size = np.maximum(np.abs(final), np.abs(c).sum(axis=1))
        usable = np.all(np.isfinite(c), axis=1) & np.all(poles != 0, axis=1) & (np.abs(c).sum(axis=1) <= 1e7 * size)
    peak = np.full(count, np.nan)
    rows = np.flatnonzero(usable)
    if rows.size == 0:
        return peak
    p, cc, f = poles[rows], c[rows], final[rows]
    time, length = _grids(p, cc, BAND * size[rows])
    with np.errstate(under="ignore"):
        u = f[:, None] + (cc[:, None, :] * np.exp(p[:, None, :] * time[:, :, None])).sum(axis=2).real
    valid = np.arange(time.shape[1])[None, :] < length[:, None]
    k = np.argmax(np.where(valid, np.abs(u), -np.inf), axis=1)
    local = np.arange(rows.size)
    best = np.abs(u[local, k])
    # Refined on the closed form where the largest sample lies between two others.
    last = length - 1
    inner = (k > 0) & (k < last)
    direction = np.sign(u[local, k])
    low, high = time[local, np.maximum(k - 1, 0)], time[local, np.minimum(k + 1, last)]

    def slope_and_curvature(t: FloatArray, at: npt.NDArray[np.intp] | None = None) -> tuple[FloatArray, FloatArray]:
        c_at, p_at, d_at = (cc, p, direction) if at is None else (cc[at], p[at], direction[at])
        with np.errstate(under="ignore", over="ignore", invalid="ignore"):
            terms = c_at * p_at * np.exp(p_at * t[:, None])
            first = d_at * terms.sum(axis=1).real
            second = d_at * (terms * p_at).sum(axis=1).real
        return np.asarray(first, dtype=np.float64), np.asarray(second, dtype=np.float64)

    bracketed = inner & (slope_and_curvature(low)[0] > 0) & (slope_and_curvature(high)[0] < 0)
    if np.any(bracketed):
        refined = _roots(slope_and_curvature, low, high)
        with np.errstate(under="ignore"):
            value = np.abs(f + (cc * np.exp(p * refined[:, None])).sum(axis=1).real)
        best = np.where(bracketed, np.maximum(best, value), best)
    peak[rows] = best
    return peak


def plain_bounds(bounds: Bounds) -> dict[str, Any]:
    """The bounds as plain values, to cross a process boundary."""
    return dict(bounds.values)
