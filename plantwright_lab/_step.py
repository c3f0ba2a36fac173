"""The closed-loop unit-step response, in closed form from the residues of the closed loop.

With distinct closed-loop poles pᵢ, the unit-step response of T = K·N / (D + K·N) is exactly

    y(t) = T(0) + Σ cᵢ·exp(pᵢ t),   cᵢ = K·N(pᵢ) / (pᵢ·lead·Π_{j≠i}(pᵢ - pⱼ)),

so the response is evaluated wherever it is needed, without stepping through time: a grid only
finds where the peak, the deepest undershoot and the last exit from the settling band lie, and
each is then refined on the closed form itself. The grid follows every mode for as long as it can
matter (until its envelope is a thousandth of the settling band) with samples spaced a sixteenth
of its period and a quarter of its time constant, and no closer once the mode has died down, so a
loop with a pole at -1e5 and a lag pole at -1e-4 costs a few hundred samples.

Where poles coincide (or nearly: residues so large that their sum loses the answer to rounding)
the closed form does not apply, and the response is stepped with the loop's exact zero-order-hold
transition instead, on a grid of bounded length. Scales that double precision cannot follow (a
pole so fast that its time constant underflows, residues that overflow) raise ValueError rather
than run away.
"""

import math
from collections.abc import Callable
from dataclasses import dataclass, field, fields
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import scipy.linalg  # type: ignore[import-untyped]

from plantwright import System

from ._arguments import optional_system, real_number, require_system
from ._conversions import require_pairs
from ._loop import LoopBatch, loop_batch
from ._types import BoolArray, ComplexArray, FloatArray

if TYPE_CHECKING:
    from matplotlib.axes import Axes

BAND = 0.02  # the settling band, a fraction of the final value
# A final value below this (relative to the unit step) is 0: the rounding of a zero at the origin.
FINAL_ZERO = 1e-9
# A mode is followed until its envelope is this fraction of the settling band: beyond that it can
# change no figure by more than rounding would.
NEGLIGIBLE = 1e-3
SAMPLES_PER_PERIOD = 16
SAMPLES_PER_TIME_CONSTANT = 4
# The most samples a response may take: bounds the work of a lightly damped mode that rings for
# very many periods. Past it, the spacing widens and the figures rest on the envelope.
MAX_SAMPLES = 20_000
# Residues whose magnitudes sum to more than this multiple of the response's size would lose
# the response to rounding; the response is then stepped instead.
MAX_AMPLIFICATION = 1e7
REFINE_ITERATIONS = 60
# A design map judges every loop on this many samples first: enough for most loops' peak, and
# for a slow tail to show.
PREFIX_SAMPLES = 96
# The most samples a design map holds at once while it judges step responses.
BATCH_SAMPLES = 1 << 20


@dataclass(frozen=True)
class Modes:
    """The closed form of one loop's step response: y(t) = final + Σ residues·exp(poles·t)."""

    poles: ComplexArray
    residues: ComplexArray
    final: float

    def at(self, time: FloatArray) -> FloatArray:
        """The response at the given times (any shape)."""
        t = np.asarray(time, dtype=np.float64)
        with np.errstate(over="ignore", invalid="ignore", under="ignore"):
            terms = self.residues * np.exp(np.multiply.outer(t, self.poles))
            return np.asarray(self.final + terms.sum(axis=-1).real, dtype=np.float64)

    def slope(self, time: FloatArray) -> FloatArray:
        t = np.asarray(time, dtype=np.float64)
        with np.errstate(over="ignore", invalid="ignore", under="ignore"):
            terms = (self.residues * self.poles) * np.exp(np.multiply.outer(t, self.poles))
            return np.asarray(terms.sum(axis=-1).real, dtype=np.float64)


@dataclass(frozen=True)
class StepResponse:
    """The closed loop's response to a unit step.

    `overshoot` is in percent of the final value, `settling_time` the last time the response is
    outside ±2 % of it (0 when it never leaves the band), `peak_time` when the largest excursion
    beyond the final value happens, `undershoot` the largest excursion in the direction opposite
    to the final value, in percent of it (a non-minimum-phase loop starts the wrong way). For an
    unstable loop the figures are NaN; `time` and `output` still hold the start of its response.
    `time` and `output` are samples for drawing; ``at(t)`` evaluates the response anywhere.
    """

    time: FloatArray
    output: FloatArray
    final_value: float
    overshoot: float
    peak_time: float
    settling_time: float
    stable: bool
    undershoot: float = 0.0
    modes: Modes | None = field(default=None, repr=False, compare=False)

    @property
    def steady_state_error(self) -> float:
        return 1.0 - self.final_value

    def at(self, time: FloatArray) -> FloatArray:
        """The response at the given times: from the closed form where there is one, otherwise
        interpolated between the samples."""
        if self.modes is not None:
            return self.modes.at(time)
        return np.asarray(np.interp(time, self.time, self.output), dtype=np.float64)


def residues(batch: LoopBatch, poles: ComplexArray) -> ComplexArray:
    """cᵢ = K·N(pᵢ) / (pᵢ·lead·Π_{j≠i}(pᵢ - pⱼ)) for each loop of the batch (shape of `poles`):
    the residues of T(s)/s at the closed-loop poles, with N in factored form for accuracy next to
    a zero."""
    lead = batch.characteristic[:, 0]
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        n = np.prod(poles[:, :, None] - batch.zeros[:, None, :], axis=-1) * batch.gain[:, None]
        differences = poles[:, :, None] - poles[:, None, :]
        index = np.arange(poles.shape[1])
        differences[:, index, index] = 1.0
        return np.asarray(n / (poles * lead[:, None] * np.prod(differences, axis=-1)), dtype=np.complex128)


def _check_scales(poles: ComplexArray) -> None:
    speeds = np.abs(poles)
    fastest = float(np.max(speeds))
    if fastest == 0.0:  # every pole at the origin: nothing is too fast to step through
        return
    if not math.isfinite(1.0 / (20.0 * fastest)) or 1.0 / (20.0 * fastest) == 0.0:
        raise ValueError(
            f"the closed loop has a pole at {complex(poles[np.argmax(speeds)]):.3g}: its time constant is beyond "
            "what double precision can step through"
        )


def closed_forms(batch: LoopBatch, poles: ComplexArray, final: FloatArray) -> tuple[ComplexArray, BoolArray]:
    """The residues of each loop's step response and where the closed form applies: no pole at the
    origin, no coinciding poles, residues small enough for their sum to keep its digits."""
    c = residues(batch, poles)
    with np.errstate(invalid="ignore", over="ignore"):
        size = np.maximum(np.maximum(np.abs(final), np.abs(c.sum(axis=1).real + final)), 1e-300)
        usable = (
            np.all(poles != 0, axis=1)
            & np.all(np.isfinite(c), axis=1)
            & (np.abs(c).sum(axis=1) <= MAX_AMPLIFICATION * size)
        )
    return c, usable


@dataclass(frozen=True)
class StepFigures:
    """The step figures of a batch of stable loops, one entry per loop, with the samples each was
    read from (`time` and `output` padded past `length` with their last sample)."""

    final: FloatArray
    overshoot: FloatArray
    peak_time: FloatArray
    settling_time: FloatArray
    undershoot: FloatArray
    time: FloatArray
    output: FloatArray
    length: npt.NDArray[np.int64]


# (function, derivative) at one time per loop, for the loops `rows` of the batch (None: all of them)
Both = Callable[[FloatArray, npt.NDArray[np.intp] | None], tuple[FloatArray, FloatArray]]


def _roots(both: Both, low: FloatArray, high: FloatArray) -> FloatArray:
    """For each loop, the zero of a function between `low` (where it is positive) and `high`
    (negative), given `both(t, rows)` = (function, derivative) for those loops: Newton steps kept
    inside the bracket, bisection where a step would leave it. A loop whose step no longer moves
    it is finished and leaves the working arrays, so its answer does not depend on how long the
    other loops of its batch take, and they iterate on their own (a few loops of a large batch
    may need tens of bisections)."""
    if low.size == 1:
        return np.array([_root(both, float(low[0]), float(high[0]))])
    result = 0.5 * (low + high)
    active = np.flatnonzero(low < high)
    low, high, t = low[active], high[active], result[active]
    for _ in range(REFINE_ITERATIONS):
        if active.size == 0:
            break
        f, df = both(t, None if active.size == result.size else active)
        positive = f > 0
        low = np.where(positive, t, low)
        high = np.where(positive, high, t)
        step = t - f / df
        new = np.where((step > low) & (step < high), step, 0.5 * (low + high))
        # Converged to 1e-14 relative: far below what any figure is shown or judged with, and
        # above the rounding at which Newton's step would wander by an ulp or two for ever.
        done = (np.abs(new - t) <= 1e-14 * np.abs(t)) | (f == 0) | (high - low <= 1e-14 * np.abs(high))
        t = np.where(done, t, new)
        result[active] = t
        going = ~done
        active, low, high, t = active[going], low[going], high[going], t[going]
    return result


def _root(both: Both, low: float, high: float) -> float:
    """`_roots` for a batch of one, step for step the same arithmetic in Python floats: a single
    check spends most of its refinement on NumPy's per-call cost for one-element arrays."""
    t = 0.5 * (low + high)
    if not low < high:
        return t
    for _ in range(REFINE_ITERATIONS):
        values, slopes = both(np.array([t]), None)
        f, df = float(values[0]), float(slopes[0])
        if f > 0:
            low = t
        else:
            high = t
        # (a zero slope gives an infinite or undefined step, which the bracket then rejects)
        step = t - f / df if df != 0 else math.nan
        new = step if low < step < high else 0.5 * (low + high)
        if abs(new - t) <= 1e-14 * abs(t) or f == 0 or high - low <= 1e-14 * abs(high):
            return t
        t = new
    return t


class _ClosedForms:
    """y(t) - final and its first two derivatives for one time per loop of a batch, summed mode by
    mode along the last axis: each loop's arithmetic is then the same whatever its batch."""

    def __init__(self, poles: ComplexArray, c: ComplexArray) -> None:
        self.poles = poles
        self.c = c
        self.cp = c * poles
        self.cpp = self.cp * poles

    def terms(self, t: FloatArray) -> ComplexArray:
        return np.asarray(np.exp(self.poles * t[:, None]), dtype=np.complex128)

    def value(self, t: FloatArray) -> FloatArray:
        return np.asarray((self.c * self.terms(t)).sum(axis=1).real, dtype=np.float64)

    def slope(self, t: FloatArray) -> FloatArray:
        return np.asarray((self.cp * self.terms(t)).sum(axis=1).real, dtype=np.float64)

    def value_and_slope(self, t: FloatArray, rows: npt.NDArray[np.intp] | None) -> tuple[FloatArray, FloatArray]:
        """y - final and y' at one time per loop, for the loops `rows` (None: all)."""
        if rows is None:
            c, cp, e = self.c, self.cp, self.terms(t)
        else:
            c, cp, e = self.c[rows], self.cp[rows], np.exp(self.poles[rows] * t[:, None])
        return (c * e).sum(axis=1).real, (cp * e).sum(axis=1).real

    def slope_and_curvature(self, t: FloatArray, rows: npt.NDArray[np.intp] | None) -> tuple[FloatArray, FloatArray]:
        """y' and y'' at one time per loop, for the loops `rows` (None: all)."""
        if rows is None:
            cp, cpp, e = self.cp, self.cpp, self.terms(t)
        else:
            cp, cpp, e = self.cp[rows], self.cpp[rows], np.exp(self.poles[rows] * t[:, None])
        return (cp * e).sum(axis=1).real, (cpp * e).sum(axis=1).real


def _grids(poles: ComplexArray, c: ComplexArray, band: FloatArray) -> tuple[FloatArray, npt.NDArray[np.int64]]:
    """Sample times for each loop (padded with its last time), from 0 until every mode has died
    down to NEGLIGIBLE of the band: in each stretch of time, spaced for the fastest mode that
    still matters then. Also the number of samples of each loop."""
    return _grid_of(*_segments(poles, c, band))


Segments = tuple[FloatArray, FloatArray, npt.NDArray[np.int64]]


def _segments(poles: ComplexArray, c: ComplexArray, band: FloatArray) -> Segments:
    """The stretches of each loop's grid (see `_grids`): their starts, lengths and numbers of
    samples, one column per mode."""
    count, n = poles.shape
    sigma = -poles.real
    omega = np.abs(poles.imag)
    floor = np.maximum(NEGLIGIBLE * band, 1e-300)[:, None] / n
    weight = np.abs(c)
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        # Mode i matters until |cᵢ|·exp(-σᵢ t) falls below the floor.
        lifetime = np.where(weight > floor, np.log(weight / floor) / sigma, 0.0)
        spacing = np.minimum(
            np.where(omega > 0, 2 * math.pi / (SAMPLES_PER_PERIOD * omega), np.inf),
            1.0 / (SAMPLES_PER_TIME_CONSTANT * sigma),
        )
    lifetime = np.where(np.isfinite(lifetime), lifetime, 0.0)
    order = np.argsort(lifetime, axis=1, kind="stable")
    ends = np.take_along_axis(lifetime, order, axis=1)
    # While segment k lasts, the modes from the k-th shortest-lived on are alive.
    finest = np.minimum.accumulate(np.take_along_axis(spacing, order, axis=1)[:, ::-1], axis=1)[:, ::-1]
    starts = np.concatenate((np.zeros((count, 1)), ends[:, :-1]), axis=1)
    lengths = ends - starts
    quiet = ends[:, -1] <= 0  # nothing matters beyond rounding: eight samples over the fastest mode
    ends[quiet, -1] = 8.0 * finest[quiet, 0]
    lengths[quiet, -1] = ends[quiet, -1]
    with np.errstate(divide="ignore", invalid="ignore"):
        needed = np.where(lengths > 0, lengths / finest, 0.0).sum(axis=1)
        stretch = np.maximum(1.0, needed / MAX_SAMPLES)
        counts = np.where(lengths > 0, np.ceil(lengths / (finest * stretch[:, None])), 0).astype(np.int64)
    return starts, lengths, counts


def _grid_of(
    starts: FloatArray, lengths: FloatArray, counts: npt.NDArray[np.int64]
) -> tuple[FloatArray, npt.NDArray[np.int64]]:
    """The sample times of each loop's stretches, padded with its last time, and their number."""
    count, n = counts.shape
    totals = counts.sum(axis=1) + 1
    width = int(totals.max())
    # Every segment's samples at once: sample j of a segment of c samples is start + (j+1)·length/c.
    flat_counts = counts.ravel()
    segment = np.repeat(np.arange(flat_counts.size), flat_counts)
    j = np.arange(segment.size) - np.repeat(np.cumsum(flat_counts) - flat_counts, flat_counts)
    times = starts.ravel()[segment] + (j + 1) * lengths.ravel()[segment] / flat_counts[segment]
    row = segment // n
    per_row = totals - 1
    column = 1 + np.arange(segment.size) - np.repeat(np.cumsum(per_row) - per_row, per_row)
    grid = np.zeros((count, width))
    grid[row, column] = times
    last = grid[np.arange(count), totals - 1]
    grid = np.where(np.arange(width)[None, :] >= totals[:, None], last[:, None], grid)
    return grid, totals


def _samples(poles: ComplexArray, c: ComplexArray, final: FloatArray, time: FloatArray) -> FloatArray:
    """final + Σ cᵢ·exp(pᵢ t) at each loop's sample times (shape of `time`).

    The two modes of a conjugate pair are conjugates (to rounding: the residues are computed
    apart), so a loop whose poles come in exact conjugate pairs, as the eigenvalues of a real
    matrix do, takes each pair as twice the real part of its upper mode: a third to a half fewer
    complex exponentials, which are most of the cost. The modes are added one at a time, in the
    loop's own order, and the columns a loop does not use (after its own) add zeros, so each
    sample's arithmetic is the same whatever the batch."""
    paired = (np.sort(poles, axis=1) == np.sort(poles.conj(), axis=1)).all(axis=1)[:, None]
    dropped = (poles.imag < 0) & paired
    scaled = np.where((poles.imag > 0) & paired, 2.0 * c, c)
    kept = ~dropped.any(axis=0)
    if (dropped == ~kept).all():  # one pattern for the whole batch (always, for one loop)
        modes, scaled = poles[:, kept], scaled[:, kept]
    else:  # each loop's own modes first, in their order; the columns left over weigh 0
        order = np.argsort(dropped, axis=1, kind="stable")
        used = poles.shape[1] - int(dropped.sum(axis=1).min())
        modes = np.take_along_axis(poles, order[:, :used], axis=1)
        scaled = np.take_along_axis(np.where(dropped, 0.0, scaled), order[:, :used], axis=1)
    output = np.repeat(final[:, None], time.shape[1], axis=1)
    for k in range(modes.shape[1]):
        output += (scaled[:, k, None] * np.exp(modes[:, k, None] * time)).real
    return output


def step_figures(poles: ComplexArray, c: ComplexArray, final: FloatArray) -> StepFigures:
    """Overshoot, peak time, 2 % settling time and undershoot of stable loops whose step responses
    have the closed form final + Σ cᵢ·exp(pᵢ t): read off a grid, then refined on the closed
    form. A single loop is a batch of one, so a loop's figures do not depend on its batch."""
    with np.errstate(all="ignore"):  # exponentials of stable modes underflow to 0, as they should
        return _step_figures(poles, c, final)


def _band(c: ComplexArray, final: FloatArray) -> FloatArray:
    """The settling band's half-width of each loop: BAND of the final value, or of the modes'
    total size where the response returns to 0."""
    return np.asarray(
        np.where(final != 0, BAND * np.abs(final), BAND * np.maximum(np.abs(c).sum(axis=1), 1e-300)), dtype=np.float64
    )


def _step_figures(poles: ComplexArray, c: ComplexArray, final: FloatArray) -> StepFigures:
    band = _band(c, final)
    time, length = _grids(poles, c, band)
    output = _samples(poles, c, final, time)
    return _read_figures(_ClosedForms(poles, c), final, band, time, output, length, exact=True)


@dataclass(frozen=True)
class _Extremum:
    """Per loop, the sample where direction·(y - final) is largest: its time and height, whether
    it has a sample on either side, and the times of those neighbours."""

    direction: FloatArray
    time: FloatArray
    height: FloatArray
    inner: BoolArray
    low: FloatArray
    high: FloatArray


@dataclass(frozen=True)
class _Readings:
    """What each loop's samples show, before any refinement: the peak, the deepest point the
    wrong way, and the last exit from the band (between the times `exit_low` and `exit_high`
    where `between`; the response never returns where `never_back`)."""

    final: FloatArray
    band: FloatArray
    peak: _Extremum
    trough: _Extremum
    exit_low: FloatArray
    exit_high: FloatArray
    between: BoolArray
    never_back: BoolArray

    def take(self, rows: npt.NDArray[np.intp]) -> "_Readings":
        values: dict[str, Any] = {}
        for item in fields(self):
            value = getattr(self, item.name)
            if isinstance(value, _Extremum):
                values[item.name] = _Extremum(*(getattr(value, part.name)[rows] for part in fields(value)))
            else:
                values[item.name] = value[rows]
        return _Readings(**values)


def _joined(parts: list[_Readings]) -> _Readings:
    """The readings of several batches as one."""
    values: dict[str, Any] = {}
    for item in fields(_Readings):
        pieces = [getattr(part, item.name) for part in parts]
        if isinstance(pieces[0], _Extremum):
            values[item.name] = _Extremum(
                *(np.concatenate([getattr(piece, part.name) for piece in pieces]) for part in fields(_Extremum))
            )
        else:
            values[item.name] = np.concatenate(pieces)
    return _Readings(**values)


def _readings(
    final: FloatArray, band: FloatArray, time: FloatArray, output: FloatArray, length: npt.NDArray[np.int64]
) -> _Readings:
    """Reads each loop's samples (its first `length`; the rest is padding)."""
    rows = np.arange(final.size)
    sign = np.where(final >= 0, 1.0, -1.0)
    valid = np.arange(time.shape[1])[None, :] < length[:, None]
    last = length - 1

    def extremum(index: npt.NDArray[np.int64], direction: FloatArray) -> _Extremum:
        return _Extremum(
            direction,
            time[rows, index],
            direction * (output[rows, index] - final),
            (index > 0) & (index < last),
            time[rows, np.maximum(index - 1, 0)],
            time[rows, np.minimum(index + 1, last)],
        )

    excursion = np.where(valid, sign[:, None] * (output - final[:, None]), -np.inf)
    peak = extremum(np.argmax(excursion, axis=1), sign)
    # Undershoot: the response going the other way from 0, as a non-minimum-phase loop starts.
    depth = np.where(valid, sign[:, None] * output, np.inf)
    trough = extremum(np.argmin(depth, axis=1), -sign)
    outside = valid & (np.abs(output - final[:, None]) > band[:, None])
    any_outside = outside.any(axis=1)
    exit_index = time.shape[1] - 1 - np.argmax(outside[:, ::-1], axis=1)
    never_back = any_outside & (exit_index >= last)
    between = any_outside & ~never_back
    exit_low = time[rows, np.minimum(exit_index, last)]
    exit_high = time[rows, np.minimum(exit_index + 1, last)]
    return _Readings(final, band, peak, trough, exit_low, exit_high, between, never_back)


def _read_figures(
    form: _ClosedForms | None,
    final: FloatArray,
    band: FloatArray,
    time: FloatArray,
    output: FloatArray,
    length: npt.NDArray[np.int64],
    *,
    exact: bool,
) -> StepFigures:
    """The figures read off each loop's samples: refined on the closed form `form` when `exact`;
    otherwise the samples' own, each a lower bound of the refined one (the peak and the deepest
    undershoot can only grow between samples, and the settling time lies after the last sample
    outside the band)."""
    overshoot, peak_time, settling, undershoot = _figures(form, _readings(final, band, time, output, length), exact)
    return StepFigures(final, overshoot, peak_time, settling, undershoot, time, output, length)


def _figures(
    form: _ClosedForms | None, readings: _Readings, exact: bool
) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
    """(overshoot, peak time, settling time, undershoot) from the readings: refined on the closed
    form `form` (of the same loops) when `exact`, the samples' own otherwise."""
    final, band = readings.final, readings.band
    sign = readings.peak.direction

    def refine_extremum(found: _Extremum) -> tuple[FloatArray, FloatArray]:
        """Time and height of the extremum of direction·(y - final) next to each loop's sample."""
        t, height, direction, low, high = found.time, found.height, found.direction, found.low, found.high
        if form is None or not exact:
            return t, height
        bracketed = found.inner & (direction * form.slope(low) > 0) & (direction * form.slope(high) < 0)
        if np.any(bracketed):

            def both(x: FloatArray, at: npt.NDArray[np.intp] | None) -> tuple[FloatArray, FloatArray]:
                slope, curvature = form.slope_and_curvature(x, at)
                sign = direction if at is None else direction[at]
                return sign * slope, sign * curvature

            refined = _roots(both, low, high)
            better = direction * form.value(refined)
            take = bracketed & (better > height)
            t = np.where(take, refined, t)
            height = np.where(take, better, height)
        return t, height

    peak_time, height = refine_extremum(readings.peak)
    overshoot = np.where(final != 0, np.maximum(0.0, 100.0 * height / np.abs(final)), np.nan)
    peak_time = np.where(overshoot > 0, peak_time, np.nan)

    _, below = refine_extremum(readings.trough)
    below = below - sign * final  # from -sign·(y - final) to -sign·y
    # The response starts at 0 exactly; what the closed form's rounding leaves there is no undershoot.
    undershoot = np.where((final != 0) & (below > 1e-9 * np.abs(final)), 100.0 * below / np.abs(final), 0.0)

    between = readings.between
    settling = np.where(readings.never_back, np.inf, 0.0)
    if np.any(between) and not exact:
        settling = np.where(between, readings.exit_low, settling)
    elif np.any(between) and form is not None:
        low, high = readings.exit_low, readings.exit_high
        side = np.where(form.value(low) > 0, 1.0, -1.0)

        def both(x: FloatArray, at: npt.NDArray[np.intp] | None) -> tuple[FloatArray, FloatArray]:
            value, slope = form.value_and_slope(x, at)
            which, edge = (side, band) if at is None else (side[at], band[at])
            return which * value - edge, which * slope

        settling = np.where(between, _roots(both, low, high), settling)
    return overshoot, peak_time, settling, undershoot


# Which loops, of those given by index, have figures beyond their limits, from (overshoot,
# settling time, undershoot) as step_figures gives them.
Limits = Callable[[FloatArray, FloatArray, FloatArray, npt.NDArray[np.intp]], BoolArray]


def step_beyond(poles: ComplexArray, c: ComplexArray, final: FloatArray, beyond: Limits) -> BoolArray:
    """Whether each loop's step figures, exactly as `step_figures` gives them, are beyond the
    limits `beyond` judges them by, which must be monotone: no figure larger than one beyond its
    limit is within it.

    Most loops of a design map are settled by their samples alone: a sampled peak, undershoot
    or exit from the band is a lower bound of the refined figure, so a loop whose samples are
    already beyond a limit is beyond it. Loops go through in batches of similar sample counts
    (one long tail does not pad a whole batch) and of at most BATCH_SAMPLES samples (the memory
    is bounded whatever the loops); the first PREFIX_SAMPLES samples of a batch come first, where
    most peaks lie, the rest only for the loops still undecided, and only the loops the samples
    leave undecided are refined on the closed form. A sample's value does not depend on its
    batch or on which other samples are computed with it, so neither does the answer."""
    count = final.size
    result = np.zeros(count, dtype=bool)
    if count == 0:
        return result
    with np.errstate(all="ignore"):
        band = _band(c, final)
        starts, lengths, counts = _segments(poles, c, band)
        totals = counts.sum(axis=1) + 1
        left: list[tuple[npt.NDArray[np.intp], _Readings]] = []
        for rows in _batches(totals):
            time, length = _grid_of(starts[rows], lengths[rows], counts[rows])
            head_width = min(PREFIX_SAMPLES, time.shape[1])
            output = _samples(poles[rows], c[rows], final[rows], time[:, :head_width])
            decided, readings = _beyond_from_samples(final[rows], band[rows], time, output, length, beyond, rows)
            result[rows] = decided
            if time.shape[1] > head_width and not decided.all():
                # The rest of the samples of the loops still undecided.
                more = np.flatnonzero(~decided)
                rows, time, length = rows[more], time[more], length[more]
                tail = _samples(poles[rows], c[rows], final[rows], time[:, head_width:])
                output = np.concatenate((output[more], tail), axis=1)
                decided, readings = _beyond_from_samples(final[rows], band[rows], time, output, length, beyond, rows)
                result[rows] = decided
            undecided = np.flatnonzero(~decided)
            if undecided.size:
                left.append((rows[undecided], readings.take(undecided)))
        if left:
            # The undecided loops of all batches, refined together from what their samples showed.
            rows = np.concatenate([part for part, _ in left])
            overshoot, _, settling, undershoot = _figures(
                _ClosedForms(poles[rows], c[rows]), _joined([readings for _, readings in left]), exact=True
            )
            result[rows] = beyond(overshoot, settling, undershoot, rows)
    return result


def _batches(totals: npt.NDArray[np.int64]) -> list[npt.NDArray[np.intp]]:
    """The loops in batches of sample counts within a factor of two and at most BATCH_SAMPLES
    samples in all (a single loop may have more)."""
    group = np.ceil(np.log2(np.maximum(totals, 1))).astype(np.int64)
    batches = []
    for value in np.unique(group).tolist():
        rows = np.flatnonzero(group == value)
        size = max(BATCH_SAMPLES // int(totals[rows].max()), 1)
        batches += [rows[i : i + size] for i in range(0, rows.size, size)]
    return batches


def _beyond_from_samples(
    final: FloatArray,
    band: FloatArray,
    time: FloatArray,
    output: FloatArray,
    length: npt.NDArray[np.int64],
    beyond: Limits,
    rows: npt.NDArray[np.intp],
) -> tuple[BoolArray, _Readings]:
    """Whether the samples given (the first output.shape[1] of each loop) already put a loop
    beyond its limits, with what they show: the figures read off them are lower bounds of the
    refined ones, and where the samples end outside the band the settling time is at least the
    last one's time."""
    width = output.shape[1]
    seen = np.minimum(length, width)
    readings = _readings(final, band, time[:, :width], output, seen)
    overshoot, _, settling, undershoot = _figures(None, readings, exact=False)
    settling = np.where(np.isinf(settling) & (seen < length), time[np.arange(final.size), seen - 1], settling)
    decided: BoolArray = beyond(overshoot, settling, undershoot, rows)
    return decided, readings


def _realization(
    numerator: ComplexArray, denominator: ComplexArray
) -> tuple[FloatArray, FloatArray, FloatArray, float]:
    """Controllable canonical form of b(s)/a(s), both highest power first, a of the higher degree.

    x' = A x + B u with A the companion matrix of a (first row -a1/a0 ... -an/a0, ones below the
    diagonal), B the first unit vector; y = C x + D u with D = b0/a0 and C the remainder of b after
    taking D·a away.
    """
    a = np.real(denominator / denominator[0])
    b = np.zeros(a.size)
    b[a.size - numerator.size :] = np.real(numerator / denominator[0])
    n = a.size - 1
    matrix = np.zeros((n, n))
    matrix[0, :] = -a[1:]
    matrix[np.arange(1, n), np.arange(n - 1)] = 1.0
    d = float(b[0])
    c = b[1:] - d * a[1:]
    vector = np.zeros(n)
    vector[0] = 1.0
    return matrix, vector, c, d


STEPS_PER_OCTAVE = 200
MAX_OCTAVES = 60


def _stepped(
    numerator: ComplexArray, characteristic: ComplexArray, poles: ComplexArray, final: float, scale: float
) -> StepResponse:
    """The response stepped with the exact zero-order-hold transition on a grid that starts at a
    twentieth of the fastest time constant and doubles its spacing every STEPS_PER_OCTAVE steps,
    for at most MAX_OCTAVES octaves: the fallback where the closed form does not apply."""
    stable = bool(np.all(poles.real < 0))
    a, b, c, d = _realization(numerator, characteristic)
    fastest = max(float(np.max(np.abs(poles))), scale)
    dt = 1.0 / (20.0 * fastest)
    if stable:
        end = 12.0 / float(np.min(-poles.real))
    else:
        end = 8.0 / max(scale, 1e-300)
    n = a.shape[0]
    augmented = np.zeros((n + 1, n + 1))
    augmented[:n, :n] = a
    augmented[:n, n] = b
    times = [np.zeros(1)]
    outputs = [np.array([d])]
    x = np.zeros(n)
    t = 0.0
    with np.errstate(over="ignore", invalid="ignore"):
        for _ in range(MAX_OCTAVES):
            if not t < end:
                break
            transition = scipy.linalg.expm(augmented * dt)
            phi, gamma = transition[:n, :n], transition[:n, n]
            states = np.empty((STEPS_PER_OCTAVE, n))
            for k in range(STEPS_PER_OCTAVE):
                x = phi @ x + gamma
                states[k] = x
            times.append(np.asarray(t + dt * np.arange(1, STEPS_PER_OCTAVE + 1), dtype=np.float64))
            outputs.append(np.asarray(states @ c + d, dtype=np.float64))
            t += dt * STEPS_PER_OCTAVE
            if not np.all(np.isfinite(x)):
                break
            dt *= 2.0
    time = np.concatenate(times)
    output = np.concatenate(outputs)
    if not stable:
        return StepResponse(time, output, math.nan, math.nan, math.nan, math.nan, False, math.nan)
    return _figures_from_samples(time, output, final)


def _figures_from_samples(time: FloatArray, output: FloatArray, final: float) -> StepResponse:
    sign = 1.0 if final >= 0 else -1.0
    excursion = (output - final) * sign
    peak = int(np.argmax(excursion))
    height, peak_time = float(excursion[peak]), float(time[peak])
    if 0 < peak < time.size - 1:
        # The parabola through the three samples around the largest one: the true peak lies
        # between samples. Times are taken from the middle sample, which keeps the fit's
        # arithmetic well scaled.
        (t0, t1, t2), (e0, e1, e2) = time[peak - 1 : peak + 2] - time[peak], excursion[peak - 1 : peak + 2]
        denominator = (t0 - t1) * (t0 - t2) * (t1 - t2)
        a = (t2 * (e1 - e0) + t1 * (e0 - e2) + t0 * (e2 - e1)) / denominator
        b = (t2 * t2 * (e0 - e1) + t1 * t1 * (e2 - e0) + t0 * t0 * (e1 - e2)) / denominator
        if a < 0:
            vertex = -b / (2 * a)
            if t0 <= vertex <= t2:
                peak_time = float(time[peak] + vertex)
                height = float(max(height, e1 + a * vertex * vertex + b * vertex))
    overshoot = max(0.0, 100.0 * height / abs(final)) if final != 0 else math.nan
    peak_time = peak_time if overshoot > 0 else math.nan
    undershoot = max(0.0, -100.0 * float(np.min(output * sign)) / abs(final)) if final != 0 else 0.0
    outside = np.flatnonzero(np.abs(output - final) > BAND * abs(final))
    if outside.size == 0:
        settling = 0.0
    elif outside[-1] + 1 >= time.size:
        settling = math.inf
    else:
        # Where the response crosses the band's edge for the last time, between two samples.
        i = int(outside[-1])
        edge = BAND * abs(final)
        e0, e1 = abs(output[i] - final), abs(output[i + 1] - final)
        fraction = (e0 - edge) / (e0 - e1) if e0 != e1 else 1.0
        settling = float(time[i] + fraction * (time[i + 1] - time[i]))
    return StepResponse(time, output, final, overshoot, peak_time, settling, True, undershoot)


def _unstable_start(modes: Modes, scale: float) -> StepResponse:
    """The first stretch of an unstable loop's response, for drawing: until the growing mode has
    grown a hundredfold, or eight target time constants."""
    growth = float(np.max(modes.poles.real))
    end = 8.0 / max(scale, 1e-300)
    if growth > 0:
        end = min(end, math.log(100.0) / growth * 2)
    time = np.linspace(0.0, end, 400)
    nan = math.nan
    return StepResponse(time, modes.at(time), nan, nan, nan, nan, False, nan, modes)


def response_of(batch: LoopBatch, poles: ComplexArray, scale: float) -> StepResponse:
    """The step response of the batch's only loop, whose closed-loop poles are `poles`; `scale`
    is a typical speed of the loop (rad/s), used to frame an unstable response. Raises ValueError
    for scales double precision cannot follow."""
    numerator, characteristic = batch.numerator[0], batch.characteristic[0]
    if poles.size == 0:  # a static loop: the response is the constant K·N/(D + K·N)
        value = float(np.real(numerator[-1] / characteristic[-1]))
        time = np.array([0.0, 1.0 / max(scale, 1e-300)])
        return StepResponse(time, np.full(2, value), value, 0.0, math.nan, 0.0, True, 0.0)
    _check_scales(poles)
    stable = bool(np.all(poles.real < 0))
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        final = float(batch.final_value()[0]) if stable else 0.0
    if abs(final) < FINAL_ZERO:  # a zero at the origin, a few units in the last place away from it
        final = 0.0
    c, usable = closed_forms(batch, poles[None, :], np.array([final]))
    if not usable[0]:
        return _stepped(numerator, characteristic, poles, final if stable else math.nan, scale)
    modes = Modes(poles, c[0], final)
    if not stable:
        return _unstable_start(modes, scale)
    figures = step_figures(poles[None, :], c, np.array([final]))
    size = int(figures.length[0])
    return StepResponse(
        figures.time[0, :size],
        figures.output[0, :size],
        final,
        float(figures.overshoot[0]),
        float(figures.peak_time[0]),
        float(figures.settling_time[0]),
        True,
        float(figures.undershoot[0]),
        modes,
    )


def step_response(plant: System, controller: System | None = None) -> StepResponse:
    """The unit-step response of the unity-feedback loop of `plant` and `controller` (or of the
    plant alone), with its overshoot, undershoot, 2 % settling time and final value, computed
    with NumPy from the zeros, poles and gains.
    """
    require_pairs(require_system(plant, "plant"), "plant")
    checked = optional_system(controller, "controller")
    if checked is not None:
        require_pairs(checked, "controller")
    batch = loop_batch(plant, controller)
    poles = batch.closed_loop_poles()[0]
    if not (batch.finite()[0] and np.all(np.isfinite(poles))):
        nan = float("nan")
        return StepResponse(np.zeros(0), np.zeros(0), nan, nan, nan, nan, False, nan)
    scale = float(np.median(np.abs(poles))) if poles.size else 0.0
    # A loop whose poles all sit at the origin has no speed of its own: framed in seconds.
    return response_of(batch, poles, scale if scale > 0 else 1.0)


def _predicted_pair(predicted: object) -> tuple[float, float] | None:
    """(overshoot, settling time) as two floats, or TypeError naming `predicted`."""
    if predicted is None:
        return None
    if not isinstance(predicted, (tuple, list)) or len(predicted) != 2:
        raise TypeError(f"predicted must be a pair (overshoot, settling time) or None, got {predicted!r:.60}")
    return real_number(predicted[0], "predicted overshoot"), real_number(predicted[1], "predicted settling time")


def plot_step(
    plant: System,
    controller: System | None = None,
    *,
    ax: "Axes | None" = None,
    response: StepResponse | None = None,
    predicted: tuple[float, float] | None = None,
) -> "Axes":
    """Draws the closed-loop unit-step response with its overshoot, the ±2 % band around the
    value it settles at, and the settling time; returns the axes.

    `response` reuses a StepResponse already computed for this loop (a DesignCheck's ``step``);
    `predicted` = (overshoot, settling time) of the target is written beside the measured ones.
    """
    from ._plotting import axes_or_new, optional_data

    optional_data(response, StepResponse, "response", "step_response() or a DesignCheck's step")
    predicted = _predicted_pair(predicted)
    ax = axes_or_new(ax)
    if response is None:
        response = step_response(plant, controller)
    t = response.time
    if response.stable and math.isfinite(response.settling_time):
        horizon = max(
            1.4 * response.settling_time, 2.0 * response.peak_time if math.isfinite(response.peak_time) else 0.0
        )
        if predicted is not None and math.isfinite(predicted[1]):
            horizon = max(horizon, 1.2 * predicted[1])
        horizon = horizon if horizon > 0 else float(t[-1]) if t.size else 1.0
    else:
        horizon = float(t[-1]) if t.size else 1.0
    if response.modes is not None and t.size:
        # The closed form drawn at an even spacing over what is shown.
        shown_t = np.linspace(0.0, horizon, 600)
        shown_y = response.at(shown_t)
    else:
        shown = t <= horizon * 1.0001
        shown_t, shown_y = t[shown], response.output[shown]
    ax.plot(shown_t, shown_y, color="tab:blue", linewidth=1.8, label="closed-loop step response", gid="response")
    if response.stable:
        final = response.final_value
        ax.axhline(
            final, color="black", linewidth=0.9, linestyle="--", gid="final-value", label=f"settles at {final:.4g}"
        )
        ax.axhspan(
            final - BAND * abs(final),
            final + BAND * abs(final),
            color="tab:green",
            alpha=0.15,
            gid="settling-band",
            label="±2 % band",
        )
        if response.overshoot > 0 and math.isfinite(response.peak_time):
            peak = final * (1 + response.overshoot / 100.0 * (1 if final >= 0 else -1))
            ax.plot(
                [response.peak_time],
                [peak],
                "v",
                color="tab:red",
                gid="peak",
                label=f"overshoot {response.overshoot:.1f} %",
            )
        if math.isfinite(response.settling_time) and response.settling_time > 0:
            ax.axvline(
                response.settling_time,
                color="tab:green",
                linewidth=1.0,
                gid="settling-time",
                label=f"settling time {response.settling_time:.3g} s",
            )
        if predicted is not None and math.isfinite(predicted[0]):
            ax.text(
                0.98,
                0.04,
                f"target predicts {predicted[0]:.1f} % overshoot, {predicted[1]:.3g} s settling",
                transform=ax.transAxes,
                ha="right",
                va="bottom",
                fontsize=8,
                color="dimgrey",
                gid="prediction",
            )
    else:
        ax.text(
            0.5,
            0.9,
            "unstable closed loop",
            transform=ax.transAxes,
            ha="center",
            color="tab:red",
            fontsize=11,
            gid="unstable",
        )
    ax.set_xlim(0.0, horizon)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("output")
    ax.set_title("Closed-loop step response", fontsize=10)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right" if response.stable and predicted is None else "center right", fontsize=8)
    return ax
