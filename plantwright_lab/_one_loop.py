"""The margins of ONE loop, for `margins()` and `check()`: the batched computation of
_frequency.py made for a single loop, with the same numbers to the last bit.

Everything up to the candidate frequencies and the loop's values there (the scale, the
polynomials in x = ω², their positive roots, the Newton polish on the factored form) is the
batched path's own arithmetic on arrays of one row: NumPy's complex arithmetic and Python's round
differently in the last place, and where a figure sits on a singularity (|S| infinite at a
crossover of a double integrator) that decides between a huge number and inf. What follows,
which in the batched path is bookkeeping for many loops at once (sorting crossovers, critical
gains and their Routh tests per interval, the ends of the stable range, the peaks, the bandwidth,
the delay margin), runs on Python floats: real arithmetic, which rounds the same either way.
Anything out of the ordinary (non-finite values, zeros or poles not in conjugate pairs,
coefficients that overflow, an undefined value such as L(0) of a pole and a zero both at the
origin) is left to the batched path, which decides it as before: `one_loop_margins` then returns
None.
"""

import math

import numpy as np

from ._frequency import (
    BANDWIDTH_DROP_DB,
    COMPLEMENTARY,
    GAIN,
    KINDS,
    POLISH_REACH,
    POLISH_STEPS,
    REAL,
    RESIDUAL_TOLERANCE,
    SENSITIVITY,
    Margins,
    _conjugate_closed,
    _db,
    _evaluate,
    _frequency_scale,
    _improper,
    _newton,
    _polynomials,
)
from ._loop import polynomials
from ._polyroots import positive_roots
from ._types import ComplexArray

BANDWIDTH = KINDS - 1
_LEVEL_DROP = BANDWIDTH_DROP_DB * math.log(10.0) / 20.0
_NAN = math.nan
_INF = math.inf


class _Unusual(ArithmeticError):
    """A value the single-loop path does not decide: the batched path takes the loop."""


def _divide(x: float, y: float) -> float:
    """x / y as NumPy divides floats: ±inf, or NaN for 0/0, where y is 0."""
    if y != 0:
        return x / y
    if x == 0 or math.isnan(x):
        return _NAN
    return math.copysign(_INF, x) * math.copysign(1.0, y)


def _closed(loop: float) -> float:
    """T = 1/(1 + 1/L) of a real loop value, as NumPy computes it (0 at L = 0, ±inf at L = -1)."""
    return _divide(1.0, 1.0 + _divide(1.0, loop))


def _hurwitz(coefficients: list[float]) -> bool:
    """``hurwitz`` of one polynomial (highest power first) in Python numbers, the same Routh
    array step for step; the first pivot that is not positive settles it."""
    degree = len(coefficients) - 1
    lead = coefficients[0]
    if lead == 0 or not all(math.isfinite(c) for c in coefficients):
        return False
    if degree <= 0:
        return True
    columns = degree // 2 + 1
    upper = [c / lead for c in coefficients[0::2]] + [0.0] * (columns - (degree + 2) // 2)
    lower = [c / lead for c in coefficients[1::2]] + [0.0] * (columns - (degree + 1) // 2)
    for _ in range(degree - 1):
        if not lower[0] > 0:
            return False
        ratio = upper[0] / lower[0]
        upper = [upper[j + 1] - ratio * lower[j + 1] for j in range(columns - 1)] + [0.0]
        upper, lower = lower, upper
    return lower[0] > 0


def _first_least(values: list[float]) -> int:
    best = 0
    for index in range(1, len(values)):
        if values[index] < values[best]:
            best = index
    return best


def _first_greatest(values: list[float]) -> int:
    best = 0
    for index in range(1, len(values)):
        if values[index] > values[best]:
            best = index
    return best


def one_loop_margins(zeros: ComplexArray, poles: ComplexArray, gain: float) -> Margins | None:
    """The Margins of the loop gain·Π(s − z)/Π(s − p), as ``margins_of(loop_margins(...), 0)``
    gives them; None where the batched path has to decide (see the module's docstring).
    ValueError for an improper loop."""
    m, n = zeros.size, poles.size
    if m > n:
        raise _improper(m, n)
    if not (math.isfinite(gain) and bool(np.isfinite(zeros).all()) and bool(np.isfinite(poles).all())):
        return None
    if not (_conjugate_closed(zeros[None, :])[0] and _conjugate_closed(poles[None, :])[0]):
        return None
    try:
        with np.errstate(all="ignore"):
            return _margins(zeros, poles, float(gain), m, n)
    except (ArithmeticError, ValueError):
        return None


def _margins(zeros: ComplexArray, poles: ComplexArray, gain: float, m: int, n: int) -> Margins:
    # Up to the candidates' values, the batched path's own arithmetic on arrays of one row, so
    # that every candidate and every value is the same number.
    unit_row = _frequency_scale(zeros[None, :], poles[None, :], np.array([gain]))
    unit = float(unit_row[0])
    zs, ps = zeros[None, :] / unit_row[:, None], poles[None, :] / unit_row[:, None]
    ks_row = gain * np.exp((m - n) * np.log(unit_row))
    ks = float(ks_row[0])
    a = np.zeros((1, n + 1))
    a[:, : m + 1] = ks_row[:, None] * polynomials(zs).real[:, ::-1]
    b = polynomials(ps).real[:, ::-1]
    if not (math.isfinite(ks) and bool(np.isfinite(a).all()) and bool(np.isfinite(b).all())):
        raise _Unusual
    a_low, a_high, b_low, b_high = float(a[0, 0]), float(a[0, n]), float(b[0, 0]), float(b[0, n])
    at_zero, at_infinity = _divide(a_low, b_low), _divide(a_high, b_high)
    if math.isnan(at_zero) or math.isnan(at_infinity):
        raise _Unusual
    t0 = abs(_closed(at_zero))
    level = np.log(np.array([t0])) - _LEVEL_DROP

    polys = _polynomials(a, b, True)
    width = max(p.shape[1] for p in polys)
    stacked = np.zeros((len(polys), width))
    for index, p in enumerate(polys):
        stacked[index, width - p.shape[1] :] = p[0, ::-1]
    omega_all = np.sqrt(positive_roots(stacked))
    kind, column = np.nonzero(~np.isnan(omega_all))
    omega = omega_all[kind, column]
    row = np.zeros(omega.size, dtype=np.intp)
    z_c, p_c, k_c, level_c = zs[row], ps[row], ks_row[row], level[row]
    for _ in range(POLISH_STEPS):
        _, step = _newton(*_evaluate(z_c, p_c, k_c, omega), kind, level_c)
        moved = omega - step
        omega = np.where(np.isfinite(moved) & (np.abs(step) <= POLISH_REACH * omega) & (moved > 0), moved, omega)
    loop, u, du = _evaluate(z_c, p_c, k_c, omega)
    residual, _ = _newton(loop, u, du, kind, level_c)
    t = 1.0 / (1.0 + 1.0 / loop)
    keep = (np.abs(residual) <= RESIDUAL_TOLERANCE) | (kind == SENSITIVITY) | (kind == COMPLEMENTARY)
    values = np.where(kind == SENSITIVITY, 1.0 - t, np.where(kind == COMPLEMENTARY, t, loop))[keep]
    if np.isnan(values).any():
        raise _Unusual
    kind, omega = kind[keep], omega[keep]
    # What the figures are read from, per kind in the batched path's order: ω, and by kind the
    # phase margin (crossovers), the critical gain (real L) or |S| resp. |T| (peaks).
    figures = np.where(
        kind == GAIN,
        np.mod(np.angle(values, deg=True), 360.0) - 180.0,
        np.where(kind == REAL, (-1.0 / values).real, np.abs(values)),
    )
    kept: list[list[tuple[float, float]]] = [[] for _ in range(KINDS)]
    for which, w, figure in zip(kind.tolist(), omega.tolist(), figures.tolist(), strict=True):
        kept[which].append((w, figure))

    # Phase margins at every crossover, ascending; the smallest in size is the loop's.
    crossings = sorted(kept[GAIN], key=lambda item: item[0])
    crossovers = [w for w, _ in crossings]
    phase_margins = [pm for _, pm in crossings]
    smallest = _first_least([_INF] + [abs(pm) for pm in phase_margins])
    phase_margin = [_INF, *phase_margins][smallest]
    gain_crossover = [_NAN, *crossovers][smallest]

    # Critical gains, at ω = 0, where L(jω) is real, and at ω = ∞ (a biproper loop).
    candidates = [(_divide(-1.0, at_zero), 0.0)] + [(k, w) for w, k in kept[REAL]]
    candidates.append((_divide(-1.0, at_infinity), _INF))
    critical = sorted(((k, w) for k, w in candidates if 0 < k < _INF), key=lambda item: item[0])
    gains = [k for k, _ in critical]

    # Stability at k = 1 and inside each interval between consecutive critical gains.
    low_ends, high_ends = [0.0, *gains], [*gains, _INF]
    exists = [high > low for low, high in zip(low_ends, high_ends, strict=True)]
    probes = [1.0]
    for low, high, there in zip(low_ends, high_ends, exists, strict=True):
        if not there:
            probes.append(1.0)
        elif high == _INF:
            probes.append(2.0 * low if low > 0 else 1.0)
        else:
            probes.append(math.sqrt(low * high) if low > 0 else 0.5 * high)
    a_high_first, b_high_first = a[0, ::-1].tolist(), b[0, ::-1].tolist()
    verdicts = [
        _hurwitz([bj + probe * aj for aj, bj in zip(a_high_first, b_high_first, strict=True)]) for probe in probes
    ]
    stable = bool(verdicts[0])
    interval_stable = [bool(v) and there for v, there in zip(verdicts[1:], exists, strict=True)]

    # The ends of the stable range around k = 1: the nearest critical gains on either side.
    above = [_INF] + [k if k > 1.0 else _INF for k in gains]
    below = [-_INF] + [k if k < 1.0 else -_INF for k in gains]
    padded = [_NAN] + [w for _, w in critical]
    up, down = _first_least(above), _first_greatest(below)
    high, low = above[up], max(below[down], 0.0)
    high_frequency, low_frequency = padded[up], padded[down]

    # Peaks of |S| and |T| over the stationary points and the ends ω = 0 and ω = ∞.
    peaks = []
    for which, zero, infinity in (
        (SENSITIVITY, _divide(1.0, 1.0 + at_zero), _divide(1.0, 1.0 + at_infinity)),
        (COMPLEMENTARY, _closed(at_zero), _closed(at_infinity)),
    ):
        sizes = [size for _, size in kept[which]] + [abs(zero), abs(infinity)]
        where = [w for w, _ in kept[which]] + [0.0, _INF]
        best = _first_greatest([-_INF if math.isnan(size) else size for size in sizes])
        peaks.append((sizes[best], where[best]))

    bandwidth = min([w for w, _ in kept[BANDWIDTH]], default=_INF)
    if not 0 < t0 < _INF:
        bandwidth = _NAN

    # The smallest pure delay that destabilises the loop, the least PM/ωc over the crossovers.
    immediate = m == n and abs(gain) >= 1.0
    delay = min(
        (math.radians(pm % 360.0) / (w * unit) for pm, w in zip(phase_margins, crossovers, strict=True)), default=_INF
    )
    if not stable or immediate:
        delay = 0.0
    if not stable:
        low = high = high_frequency = low_frequency = _NAN
    edges = [0.0, *gains, _INF]
    return Margins(
        stable=stable,
        gain_range=(low, high) if stable else None,
        gain_margin=high,
        gain_margin_db=_db(high),
        phase_crossover=high_frequency * unit,
        gain_reduction_margin=low,
        gain_reduction_margin_db=_db(low),
        reduction_crossover=low_frequency * unit,
        phase_margin=phase_margin,
        gain_crossover=gain_crossover * unit,
        delay_margin=delay,
        sensitivity_peak=peaks[0][0],
        sensitivity_frequency=peaks[0][1] * unit,
        complementary_peak=peaks[1][0],
        complementary_frequency=peaks[1][1] * unit,
        bandwidth=bandwidth * unit,
        gain_crossovers=tuple(w * unit for w in crossovers),
        phase_margins=tuple(phase_margins),
        critical_gains=tuple((k, w * unit) for k, w in critical),
        stable_gains=tuple((edges[i], edges[i + 1]) for i, there in enumerate(interval_stable) if there),
    )
