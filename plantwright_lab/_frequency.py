"""Stability margins, sensitivity peaks and bandwidth of unity-feedback loops, computed exactly
for a batch of loops at a time, and the Bode and Nyquist pictures drawn from them.

The loop is L(s) = K·N(s)/D(s) under unit negative feedback. On s = jω each polynomial splits
into p(jω) = R(x) + jω·I(x) with R and I real polynomials in x = ω², so every frequency figure is
a real root of a real polynomial in x:

- gain crossovers, |L| = 1: |K N|² − |D|² = 0;
- the frequencies where L(jω) is real, and so where some real gain multiplier k puts a
  closed-loop pole on the imaginary axis (k = −1/L(jω)): Im(K N · conj D)/ω = 0;
- the peaks of |S| = |1/(1 + L)| and |T| = |L/(1 + L)|: the stationary points of |D|²/|D + K N|²
  and |K N|²/|D + K N|², whose derivative polynomials are written so that their leading terms do
  not cancel (see `_peak_polynomials`);
- the bandwidth: |T|² = 10^(−3/10)·|T(0)|².

The roots come from `positive_roots` (companion eigenvalues for a few loops, the derivative chain
for many) and are then polished by Newton steps on the factored form, evaluated from the zeros
and poles themselves, where the values keep their relative accuracy. Between two consecutive
critical gains no closed-loop pole crosses the imaginary axis, so stability is constant there and
one Routh test per interval settles it. Everything works on arrays of loops of one shape; a single
loop is a batch of one. Frequencies are scaled by the geometric mean of the loop's corner
frequencies first, so that loops with very large or very small numbers stay within range.
"""

import functools
import math
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from plantwright import System

from ._arguments import real_values
from ._conversions import zpk
from ._loop import LoopBatch, polynomials
from ._polyroots import hurwitz, positive_roots
from ._types import BoolArray, ComplexArray, FloatArray

if TYPE_CHECKING:
    from matplotlib.axes import Axes

# The bandwidth is where |T| has fallen by 3 dB from |T(0)| (python-control's convention too; the
# half-power point 1/√2 would be 3.0103 dB).
BANDWIDTH_DROP_DB = 3.0
# A conjugate pair must match to this relative precision: the loop's polynomials then have
# imaginary parts within rounding of zero.
CONJUGATE_TOLERANCE = 1e-9
# Newton polishing on the factored form: steps, the largest relative move allowed (a polynomial
# root farther off than this is a bad start, and is left as found), and the residual a crossover
# must reach to count.
POLISH_STEPS = 1
POLISH_REACH = 0.05
RESIDUAL_TOLERANCE = 1e-8
# Up to this many polynomial products at once, two array operations beat one per coefficient.
SMALL_PRODUCTS = 32


# -- polynomials in x = ω², ascending powers, one row per loop -------------------------------------


@functools.cache
def _anti_diagonals(length: int) -> FloatArray:
    """The 0/1 matrix that sums an outer product p_i·q_j (flattened) by i + j."""
    i, j = np.divmod(np.arange(length * length), length)
    return np.asarray(np.arange(2 * length - 1) == (i + j)[:, None], dtype=np.float64)


def _products(p: FloatArray, q: FloatArray) -> FloatArray:
    """The products of the polynomials p[..., :] and q[..., :] (ascending, the same number of
    coefficients). A few loops: the outer product of the coefficients summed along its
    anti-diagonals, two array operations (einsum's own loops, not BLAS, so no threads); a large
    batch: shifted multiply-adds, one per coefficient, which do a length-th of that work."""
    length = p.shape[-1]
    if p.size <= SMALL_PRODUCTS * length:
        outer = (p[..., :, None] * q[..., None, :]).reshape((*p.shape[:-1], length * length))
        product: FloatArray = np.einsum("...k,kl->...l", outer, _anti_diagonals(length))
        return product
    out = np.zeros((*p.shape[:-1], 2 * length - 1))
    for i in range(length):
        out[..., i : i + length] += p[..., i : i + 1] * q
    return out


@functools.cache
def _signs(length: int) -> FloatArray:
    return np.where(np.arange(length) % 2 == 0, 1.0, -1.0)


@functools.cache
def _powers(length: int) -> FloatArray:
    return np.arange(1, length, dtype=np.float64)


def _polynomials(a: FloatArray, b: FloatArray, complementary: bool) -> list[FloatArray]:
    """The polynomials in x = ω² (ascending) whose positive roots are the candidate frequencies,
    in the order of the kinds, from the loop's numerator a = K·N and denominator b = D (ascending
    in s, padded to the same length).

    a(s)·a(−s) at s = jω is |a(jω)|² = A(x), likewise B(x) = |b(jω)|², and a(s)·b(−s) at s = jω
    is a·conj(b) = E(x) + jω·Q(x). Then |L| = 1 where A − B = 0 and L is real where Q = 0. With
    C = |a + b|² = A + B + 2E, the stationary points of |S|² = B/C are those of (A + 2E)/B, roots
    of (A + 2E)'·B − (A + 2E)·B' (written as B'C − BC' the leading terms would cancel, to
    rounding, into a spurious huge root); those of |T|² = A/C are the roots of
    A'·(B + 2E) − A·(B + 2E)'; |T|² falls 3 dB below |T(0)|² where C(0)·A − 10^(−0.3)·A(0)·C = 0.
    Without `complementary` the last two are left out."""
    length = a.shape[1]
    signs = _signs(length)
    mirror_b = b * signs
    products = _products(np.array((a, b, a)), np.array((a * signs, mirror_b, mirror_b)))
    even = products[:, :, 0::2] * _signs(length)  # A, B, E: length coefficients each
    big_a, big_b, cross = even
    imaginary = products[2, :, 1::2] * _signs(length - 1)  # Q
    to_s, to_t = big_a + 2.0 * cross, big_b + 2.0 * cross
    polys = [big_a - big_b, imaginary]
    first = np.array((to_s, big_a)) if complementary else to_s[None]
    second = np.array((big_b, to_t)) if complementary else big_b[None]

    def derivative(p: FloatArray) -> FloatArray:
        return np.concatenate((p[..., 1:] * _powers(length), np.zeros((*p.shape[:-1], 1))), axis=-1)

    stationary = _products(derivative(first), second) - _products(first, derivative(second))
    polys += list(stationary)
    if complementary:
        closed = big_a + to_t
        drop = 10.0 ** (-BANDWIDTH_DROP_DB / 10.0)
        polys.append(closed[:, :1] * big_a - drop * big_a[:, :1] * closed)
    return polys


# -- the loop's frequency response in factored form -------------------------------------------------

# The kinds of candidate frequency, in the order the polynomials are stacked.
GAIN, REAL, SENSITIVITY, COMPLEMENTARY, BANDWIDTH = range(5)
KINDS = 5


def _evaluate(
    zeros: ComplexArray, poles: ComplexArray, gain: FloatArray, omega: FloatArray
) -> tuple[ComplexArray, ComplexArray, ComplexArray]:
    """L(jω), u = L'/L and u' (derivatives in ω) in factored form, for each candidate: zeros
    (C, m), poles (C, n), gain and omega (C,). The factors keep their relative accuracy next to a
    root, as the expanded polynomials would not."""
    s = (1j * omega)[:, None]
    to_zeros, to_poles = s - zeros, s - poles
    loop = gain * np.multiply.reduce(to_zeros, axis=1) / np.multiply.reduce(to_poles, axis=1)
    rz, rp = 1.0 / to_zeros, 1.0 / to_poles
    u = 1j * (np.add.reduce(rz, axis=1) - np.add.reduce(rp, axis=1))
    du = np.add.reduce(rz * rz, axis=1) - np.add.reduce(rp * rp, axis=1)
    return loop, u, du


def _newton(
    loop: ComplexArray, u: ComplexArray, du: ComplexArray, kind: npt.NDArray[np.intp], level: FloatArray
) -> tuple[FloatArray, FloatArray]:
    """(residual, Newton step) of each candidate's equation in ω, by its kind: gain, log|L| = 0;
    real, arg L = 0 (mod π); sensitivity and complementary, a stationary point of log|S| resp.
    log|T|; bandwidth, log|T| = level. With L' = uL: (log|L|)' = Re u, (arg L)' = Im u,
    (log|S|)' = −Re(uT), (log|T|)' = Re(uS), and S' = −T' = −uTS."""
    t = 1.0 / (1.0 + 1.0 / loop)
    s = 1.0 - t
    ut, us, uuts = u * t, u * s, u * u * t * s
    residual = np.choose(
        kind, (np.log(np.abs(loop)), np.arctan(loop.imag / loop.real), ut.real, us.real, np.log(np.abs(t)) - level)
    )
    slope = np.choose(kind, (u.real, u.imag, (du * t + uuts).real, (du * s - uuts).real, us.real))
    return residual, residual / slope


def _polished(
    zeros: ComplexArray,
    poles: ComplexArray,
    gain: FloatArray,
    omega: FloatArray,
    kind: npt.NDArray[np.intp],
    level: FloatArray,
) -> tuple[FloatArray, ComplexArray, FloatArray, ComplexArray]:
    """The candidates' frequencies after the Newton polish (a step is taken only where it stays
    finite, positive and within reach), with L(jω), the equation's residual and T(jω) there."""
    for _ in range(POLISH_STEPS):
        _, step = _newton(*_evaluate(zeros, poles, gain, omega), kind, level)
        moved = omega - step
        omega = np.where(np.isfinite(moved) & (np.abs(step) <= POLISH_REACH * omega) & (moved > 0), moved, omega)
    loop, u, du = _evaluate(zeros, poles, gain, omega)
    residual, _ = _newton(loop, u, du, kind, level)
    return omega, loop, residual, 1.0 / (1.0 + 1.0 / loop)


def _pick(values: FloatArray, key: FloatArray, empty: float = np.nan) -> FloatArray:
    """Per row, the entry of `values` where `key` is least (NaN keys ignored); `empty` where all
    keys are NaN."""
    if key.shape[1] == 0:
        return np.full(key.shape[0], empty)
    keyed = np.where(np.isnan(key), np.inf, key)
    index = keyed.argmin(axis=1)
    rows = np.arange(key.shape[0])
    return np.where(np.isnan(key[rows, index]), empty, values[rows, index])


# -- the margins of a batch -------------------------------------------------------------------------


@dataclass(frozen=True)
class LoopMargins:
    """The margins of a batch of M loops, as arrays: shape (M,) unless noted.

    Rows whose loop is not finite or not real (zeros or poles not in conjugate pairs) have
    `valid` False and NaN figures. Frequencies are in rad/s (for a sampled loop, ω of
    z = exp(jωΔt)). `gain_low` and `gain_high` bound the interval of multipliers k around 1
    for which the closed loop of k·L is stable (NaN where it is unstable at k = 1);
    `phase_crossover` and `reduction_crossover` are where the loop's phase gives them (NaN where
    the bound is inf, resp. 0; inf for a bound reached by a closed-loop pole passing through
    infinity). `crossovers` (M, q) holds every gain crossover, ascending, NaN-padded, with
    `crossover_phase_margins` (degrees, in [−180, 180)). `critical_gains` (M, r) are the
    positive multipliers that put a closed-loop pole on the imaginary axis (ascending,
    NaN-padded), at `critical_frequencies`, and `interval_stable` (M, r + 1) says whether the
    closed loop is stable on (0, k1), (k1, k2), …, (kr, ∞), where NaN gains end the list.
    `complementary_peak`/`complementary_frequency` and `bandwidth` are NaN when not asked for.
    """

    valid: BoolArray
    stable: BoolArray
    gain_low: FloatArray
    gain_high: FloatArray
    phase_crossover: FloatArray
    reduction_crossover: FloatArray
    phase_margin: FloatArray
    gain_crossover: FloatArray
    delay_margin: FloatArray
    sensitivity_peak: FloatArray
    sensitivity_frequency: FloatArray
    complementary_peak: FloatArray
    complementary_frequency: FloatArray
    bandwidth: FloatArray
    crossovers: FloatArray
    crossover_phase_margins: FloatArray
    critical_gains: FloatArray
    critical_frequencies: FloatArray
    interval_stable: BoolArray


# The fields of LoopMargins with a column per crossover or critical gain, and those in rad/s.
_WIDE = ("crossovers", "crossover_phase_margins", "critical_gains", "critical_frequencies", "interval_stable")
_FREQUENCIES = (
    "phase_crossover",
    "reduction_crossover",
    "gain_crossover",
    "sensitivity_frequency",
    "complementary_frequency",
    "bandwidth",
    "crossovers",
    "critical_frequencies",
)


# The fields of LoopMargins with a value per loop, after `valid` and `stable`.
_FIGURES = tuple(name for name in LoopMargins.__dataclass_fields__ if name not in _WIDE)[2:]


def _conjugate_closed(roots: ComplexArray) -> BoolArray:
    """Whether each row's roots come in conjugate pairs (to CONJUGATE_TOLERANCE relative): the
    roots and their conjugates, each sorted by real then imaginary part, match."""
    if roots.shape[1] == 0:
        return np.ones(roots.shape[0], dtype=bool)
    difference = np.abs(np.sort(roots, axis=1) - np.sort(roots.conj(), axis=1))
    return (difference <= CONJUGATE_TOLERANCE * np.abs(roots).max(axis=1, keepdims=True)).all(axis=1)


def _frequency_scale(zeros: ComplexArray, poles: ComplexArray, gain: FloatArray) -> FloatArray:
    """The geometric mean of the nonzero corner frequencies; for a loop with none, where |L| = 1
    would be for a loop of integrators, |K|^(1/(n − m)); else 1."""
    magnitude = np.abs(np.concatenate((zeros, poles), axis=1))
    used = magnitude > 0
    counted = used.sum(axis=1)
    log_mean = np.log(np.where(used, magnitude, 1.0)).sum(axis=1) / np.maximum(counted, 1)
    excess = poles.shape[1] - zeros.shape[1]
    from_gain = np.log(np.abs(gain)) / excess if excess > 0 else np.zeros_like(gain)
    log_scale = np.where(counted > 0, log_mean, np.where(np.isfinite(from_gain), from_gain, 0.0))
    return np.asarray(np.exp(log_scale), dtype=np.float64)


def _core(
    zeros: ComplexArray, poles: ComplexArray, gain: FloatArray, method: str | None, complementary: bool
) -> LoopMargins:
    """The margins of the loops (zeros (M, m), poles (M, n), gains (M,)) in the frequency units of
    the zeros and poles, with the delay margin left NaN (its rule depends on the domain). Runs
    with floating-point warnings off: infinities and NaN are values here (L(0) = ∞ for an
    integrator), sorted out where they matter."""
    count, m = zeros.shape
    n = poles.shape[1]
    if m > n:
        raise _improper(m, n)
    finite = np.isfinite(gain) & np.isfinite(zeros).all(axis=1) & np.isfinite(poles).all(axis=1)
    usable = finite & _conjugate_closed(zeros) & _conjugate_closed(poles)
    rows = np.flatnonzero(usable)
    if rows.size < count:  # (the usual batch has every row usable, and is taken as it is)
        zeros, poles, gain = zeros[rows], poles[rows], gain[rows]
    unit = _frequency_scale(zeros, poles, gain)
    zs, ps = zeros / unit[:, None], poles / unit[:, None]
    ks = gain * np.exp((m - n) * np.log(unit))
    # ascending in s
    a = np.zeros((rows.size, n + 1))
    a[:, : m + 1] = ks[:, None] * polynomials(zs).real[:, ::-1]
    b = polynomials(ps).real[:, ::-1]
    computable = np.isfinite(ks) & np.isfinite(a).all(axis=1) & np.isfinite(b).all(axis=1)
    if not computable.all():
        rows, unit, zs, ps, ks, a, b = (x[computable] for x in (rows, unit, zs, ps, ks, a, b))
    valid = np.zeros(count, dtype=bool)
    valid[rows] = True
    size = rows.size
    figures: dict[str, Any] = dict(zip(_FIGURES, np.full((len(_FIGURES), count), np.nan), strict=True))
    figures["valid"], figures["stable"] = valid, np.zeros(count, dtype=bool)
    if size == 0:
        empty = np.full((count, 0), np.nan)
        wide = dict.fromkeys(_WIDE[:-1], empty)
        return LoopMargins(**figures, **wide, interval_stable=np.zeros((count, 1), dtype=bool))

    at_zero = a[:, 0] / b[:, 0]  # L(0), in real arithmetic: an integrator gives ∞, S = 0, T = 1
    at_infinity = a[:, n] / b[:, n]  # L(∞): 0 for a strictly proper loop
    t0 = np.abs(1.0 / (1.0 + 1.0 / at_zero))
    level = np.log(t0) - BANDWIDTH_DROP_DB * math.log(10.0) / 20.0

    # Every candidate frequency from the polynomials' positive roots, polished together.
    polys = _polynomials(a, b, complementary)
    width = max(p.shape[1] for p in polys)
    stacked = np.zeros((len(polys), size, width))
    for index, p in enumerate(polys):
        stacked[index, :, width - p.shape[1] :] = p[:, ::-1]
    omega_all = np.sqrt(positive_roots(stacked.reshape(-1, width), method)).reshape(len(polys), size, width - 1)
    kind, row, column = np.nonzero(~np.isnan(omega_all))
    omega = omega_all[kind, row, column]
    omega, loop, residual, t = _polished(zs[row], ps[row], ks[row], omega, kind, level[row])
    # Crossings must be real ones; stationary points need no check (any point of the curve is a
    # lower bound on its peak, and the true peak is among them). The kept candidates go back to
    # their places: per kind, a row per loop, NaN where none.
    kept = (np.abs(residual) <= RESIDUAL_TOLERANCE) | (kind == SENSITIVITY) | (kind == COMPLEMENTARY)
    kind, row, column = kind[kept], row[kept], column[kept]
    at = np.full((KINDS, size, width - 1), np.nan)
    at[kind, row, column] = omega[kept]
    values = np.full((KINDS, size, width - 1), np.nan + 0j)
    values[kind, row, column] = np.where(
        kind == SENSITIVITY, 1.0 - t[kept], np.where(kind == COMPLEMENTARY, t[kept], loop[kept])
    )
    lines = np.arange(size)
    line = lines[:, None]

    # Phase margins at every crossover, ascending; the smallest in size is the loop's.
    order = at[GAIN].argsort(axis=1)
    crossovers = at[GAIN][line, order]
    phase_margins = np.mod(np.angle(values[GAIN][line, order], deg=True), 360.0) - 180.0
    # (a first column of nothing, which the search returns for a loop without a crossover)
    nothing = np.full((size, 1), np.inf)
    size_key = np.concatenate((nothing, np.abs(phase_margins)), axis=1)
    size_key[np.isnan(size_key)] = np.inf
    smallest = size_key.argmin(axis=1)
    phase_margin = np.concatenate((nothing, phase_margins), 1)[lines, smallest]
    gain_crossover = np.concatenate((nothing * np.nan, crossovers), 1)[lines, smallest]

    # Critical gains: where L(jω) is real, k = −1/L(jω) puts a closed-loop pole at jω; also at
    # ω = 0, and at ω = ∞ for a biproper loop (a closed-loop pole passing through infinity).
    gains = np.concatenate(((-1.0 / at_zero)[:, None], (-1.0 / values[REAL]).real, (-1.0 / at_infinity)[:, None]), 1)
    frequencies = np.concatenate((np.zeros((size, 1)), at[REAL], np.full((size, 1), np.inf)), axis=1)
    gains[~((gains > 0) & (gains < np.inf) & ~np.isnan(frequencies))] = np.nan
    order = gains.argsort(axis=1)
    gains, frequencies = gains[line, order], frequencies[line, order]
    used = ~np.isnan(gains).all(axis=0)
    gains, frequencies = gains[:, used], frequencies[:, used]
    frequencies[np.isnan(gains)] = np.nan

    # Stability at k = 1 and inside each interval between consecutive critical gains, one Routh
    # test each: no closed-loop pole crosses the imaginary axis inside an interval.
    low_ends = np.concatenate((np.zeros((size, 1)), gains), axis=1)
    high_ends = np.concatenate((gains, np.full((size, 1), np.nan)), axis=1)
    high_ends[np.isnan(high_ends)] = np.inf
    exists = ~np.isnan(low_ends) & (high_ends > low_ends)
    probe = np.where(
        high_ends == np.inf,
        np.where(low_ends > 0, 2.0 * low_ends, 1.0),
        np.where(low_ends > 0, np.sqrt(low_ends * high_ends), 0.5 * high_ends),
    )
    probe = np.concatenate((np.ones((size, 1)), np.where(exists, probe, 1.0)), axis=1)
    characteristic = b[:, None, ::-1] + probe[:, :, None] * a[:, None, ::-1]
    verdicts = hurwitz(characteristic.reshape(-1, n + 1)).reshape(probe.shape)
    stable, interval_stable = verdicts[:, 0], verdicts[:, 1:] & exists

    # The ends of the stable range around k = 1: the nearest critical gains on either side.
    above = np.where(gains > 1.0, gains, np.inf)
    below = np.where(gains < 1.0, gains, -np.inf)
    # (again a first column of nothing: no end on that side)
    above = np.concatenate((np.full((size, 1), np.inf), above), axis=1)
    below = np.concatenate((np.full((size, 1), -np.inf), below), axis=1)
    up, down = above.argmin(axis=1), below.argmax(axis=1)
    padded = np.concatenate((np.full((size, 1), np.nan), frequencies), axis=1)
    high, low = above[lines, up], np.maximum(below[lines, down], 0.0)
    high_frequency, low_frequency = padded[lines, up], padded[lines, down]

    # Peaks of |S| and |T|: the largest over the stationary points and the ends ω = 0 and ω = ∞.
    ends = np.array([0.0, np.inf])
    peaks = []
    for which, zero, infinity in (
        (SENSITIVITY, 1.0 / (1.0 + at_zero), 1.0 / (1.0 + at_infinity)),
        (COMPLEMENTARY, 1.0 / (1.0 + 1.0 / at_zero), 1.0 / (1.0 + 1.0 / at_infinity)),
    ):
        value = np.concatenate((np.abs(values[which]), np.abs(zero)[:, None], np.abs(infinity)[:, None]), axis=1)
        best = np.where(np.isnan(value), -np.inf, value).argmax(axis=1)
        where = np.concatenate((at[which], np.broadcast_to(ends, (size, 2))), axis=1)
        peaks.append((value[lines, best], where[lines, best]))

    # Bandwidth: the lowest frequency where |T| is 3 dB below |T(0)|; inf if it never falls.
    bandwidth = np.where(np.isnan(at[BANDWIDTH]), np.inf, at[BANDWIDTH]).min(axis=1, initial=np.inf)
    bandwidth[~((t0 > 0) & (t0 < np.inf))] = np.nan

    results = {
        "stable": stable,
        "gain_low": np.where(stable, low, np.nan),
        "gain_high": np.where(stable, high, np.nan),
        "phase_crossover": np.where(stable, high_frequency * unit, np.nan),
        "reduction_crossover": np.where(stable, low_frequency * unit, np.nan),
        "phase_margin": phase_margin,
        "gain_crossover": gain_crossover * unit,
        "sensitivity_peak": peaks[0][0],
        "sensitivity_frequency": peaks[0][1] * unit,
    }
    if complementary:
        results["complementary_peak"] = peaks[1][0]
        results["complementary_frequency"] = peaks[1][1] * unit
        results["bandwidth"] = bandwidth * unit
    for name, value in results.items():
        figures[name][rows] = value

    def widen(value: FloatArray) -> FloatArray:
        full = np.full((count, value.shape[1]), np.nan)
        full[rows] = value
        return full

    intervals = np.zeros((count, interval_stable.shape[1]), dtype=bool)
    intervals[rows] = interval_stable
    return LoopMargins(
        **figures,
        crossovers=widen(crossovers * unit[:, None]),
        crossover_phase_margins=widen(phase_margins),
        critical_gains=widen(gains),
        critical_frequencies=widen(frequencies * unit[:, None]),
        interval_stable=intervals,
    )


def _improper(zeros: int, poles: int) -> ValueError:
    return ValueError(
        f"the loop is improper: {zeros} zeros and {poles} poles; margins need at least as many poles as zeros"
    )


def _delay_margins(margins: LoopMargins, immediate: BoolArray) -> FloatArray:
    """The smallest pure delay that destabilises each stable loop: at every gain crossover ωc a
    delay τ turns the phase by −ωc·τ, and the loop reaches −1 when that uses up the phase margin
    (taken in [0°, 360°)), so τ = PM/ωc, the least over the crossovers. 0 for an unstable loop and
    where `immediate` (a high-frequency gain of 1 or more: any delay, however small, makes the
    loop circle −1 at frequencies high enough); inf without a crossover."""
    each = np.radians(np.mod(margins.crossover_phase_margins, 360.0)) / margins.crossovers
    smallest = np.where(np.isnan(each), np.inf, each).min(axis=1, initial=np.inf)
    delay = np.where(margins.stable & ~immediate, smallest, 0.0)
    return np.where(margins.valid, delay, np.nan)


def loop_margins(
    zeros: ComplexArray,
    poles: ComplexArray,
    gain: FloatArray,
    *,
    method: str | None = None,
    complementary: bool = True,
) -> LoopMargins:
    """The margins of M continuous-time loops K·Π(s − z)/Π(s − p) under unit negative feedback:
    zeros (M, m), poles (M, n), gains (M,), with m ≤ n (ValueError otherwise).

    `method` forces the root finder ("eig" or "chain"; see ``positive_roots``); by default it
    follows the batch's size, and the answers agree to rounding either way. Without
    `complementary`, the peak of |T| and the bandwidth are left NaN, which saves two of the five
    polynomials (the design map does not need them)."""
    zeros = np.asarray(zeros, dtype=np.complex128)
    poles = np.asarray(poles, dtype=np.complex128)
    gain = np.asarray(gain, dtype=np.float64)
    with np.errstate(all="ignore"):
        margins = _core(zeros, poles, gain, method, complementary)
        immediate = np.abs(gain) >= 1.0 if zeros.shape[1] == poles.shape[1] else np.zeros(gain.shape, dtype=bool)
        return replace(margins, delay_margin=_delay_margins(margins, immediate))


def batch_margins(batch: LoopBatch, *, method: str | None = None, complementary: bool = True) -> LoopMargins:
    """`loop_margins` of a LoopBatch."""
    return loop_margins(batch.zeros, batch.poles, batch.gain, method=method, complementary=complementary)


def sampled_loop_margins(
    zeros: ComplexArray,
    poles: ComplexArray,
    gain: FloatArray,
    dt: float,
    *,
    method: str | None = None,
    complementary: bool = True,
) -> LoopMargins:
    """The margins of M sampled loops K·Π(z − zi)/Π(z − pj) (zeros (M, m), poles (M, n), gains
    (M,), m ≤ n) with sample period `dt` seconds, under unit negative feedback.

    The unit circle z = exp(jωΔt) maps onto the imaginary axis w = jν by z = (1 + w)/(1 − w),
    exactly, root by root: z − c = ((1 + c)·w − (c − 1))/(1 − w), so a zero or pole c goes to
    (c − 1)/(c + 1) with the factor 1 + c in the gain, a zero at z = −1 leaves the factor 2 (its w
    root is at infinity), and the n − m surplus factors 1/(1 − w) become zeros at w = 1. The
    margins of the w-loop are those of the sampled loop: the same values of L, the same gain
    multipliers, |z| < 1 exactly where Re w < 0; its frequencies go back by ω = (2/Δt)·atan(ν), so
    ν = ∞ is the Nyquist frequency π/Δt. The delay margin is PM/ωc at the crossovers (no
    high-frequency rule: a sampled loop has no frequencies beyond π/Δt). A pole at z = −1 exactly
    raises ValueError (its w-loop would be improper); zeros there are fine.
    """
    zeros = np.asarray(zeros, dtype=np.complex128)
    poles = np.asarray(poles, dtype=np.complex128)
    gain = np.asarray(gain, dtype=np.float64)
    if not (isinstance(dt, (int, float)) and math.isfinite(dt) and dt > 0):
        raise ValueError(f"dt must be a positive finite number of seconds, got {dt!r}")
    count, m = zeros.shape
    n = poles.shape[1]
    if m > n:
        raise _improper(m, n)
    if np.any(poles == -1.0):
        raise ValueError("the sampled loop has a pole at z = -1 (the Nyquist frequency); margins need none there")
    at_minus_one = zeros == -1.0
    groups = np.sum(at_minus_one, axis=1)
    parts: list[tuple[npt.NDArray[np.int64], LoopMargins]] = []
    with np.errstate(all="ignore"):
        mapped_poles = (poles - 1.0) / (poles + 1.0)
        pole_factor = np.prod(poles + 1.0, axis=1)
        for lost in np.unique(groups).tolist():
            rows = np.flatnonzero(groups == lost)
            kept = zeros[rows][~at_minus_one[rows]].reshape(rows.size, m - lost)
            w_zeros = np.concatenate(((kept - 1.0) / (kept + 1.0), np.ones((rows.size, n - m))), axis=1)
            factor = np.prod(kept + 1.0, axis=1) * 2.0**lost * (-1.0) ** (n - m) / pole_factor[rows]
            w_gain = gain[rows] * factor
            real = np.abs(w_gain.imag) <= CONJUGATE_TOLERANCE * np.abs(w_gain)
            margins = _core(w_zeros, mapped_poles[rows], np.where(real, w_gain.real, np.nan), method, complementary)
            parts.append((rows, margins))
    widths = {name: max(part.__dict__[name].shape[1] for _, part in parts) for name in _WIDE}
    fields: dict[str, npt.NDArray[np.generic]] = {}
    for name in LoopMargins.__dataclass_fields__:
        sample = parts[0][1].__dict__[name]
        if name in _WIDE:
            fill = False if sample.dtype == bool else np.nan
            fields[name] = np.full((count, widths[name]), fill, dtype=sample.dtype)
        else:
            fields[name] = np.empty(count, dtype=sample.dtype)
        for rows, part in parts:
            value = part.__dict__[name]
            if name in _WIDE:
                fields[name][rows, : value.shape[1]] = value
            else:
                fields[name][rows] = value
    with np.errstate(all="ignore"):
        for name in _FREQUENCIES:
            fields[name] = (2.0 / dt) * np.arctan(fields[name])
        margins = LoopMargins(**fields)  # type: ignore[arg-type]
        return replace(margins, delay_margin=_delay_margins(margins, np.zeros(count, dtype=bool)))


# -- one loop: margins() ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Margins:
    """The stability margins of the loop L(s) = K·P(s)·C(s) under unit negative feedback.

    Gains are loop-gain multipliers k (the closed loop of k·L), frequencies rad/s, phases
    degrees, delays seconds. Conventions, where a figure does not exist:

    - `gain_range` is the interval (low, high) of multipliers around 1 with a stable closed loop:
      low is 0.0 when it is stable down to zero gain, high is inf when no gain increase
      destabilises it; None when the closed loop is unstable at k = 1. `gain_margin` = high and
      `gain_reduction_margin` = low (NaN when unstable), in dB 20·log10 of them (inf for an
      infinite margin, −inf for a reduction margin of 0). `phase_crossover` (`reduction_crossover`)
      is the frequency where L(jω) = −1/high (−1/low): NaN when the margin is infinite (zero),
      inf when the bound is reached as a closed-loop pole passes through infinity (a biproper loop
      whose high-frequency gain reaches −1/k).
    - `phase_margin` is the phase margin of smallest size over all gain crossovers, with sign, in
      [−180, 180), at `gain_crossover`; inf and NaN without a crossover. `gain_crossovers` and
      `phase_margins` list every crossover.
    - `delay_margin` is the smallest pure delay that destabilises the loop, the least PM/ωc over
      the crossovers (PM taken in [0, 360)): inf without a crossover, 0 for an unstable loop or a
      biproper loop whose high-frequency gain |L(j∞)| is 1 or more (any delay then circles −1).
    - `sensitivity_peak` Ms = max |1/(1 + L(jω))| and `complementary_peak` Mt = max |L/(1 + L)|
      over 0 ≤ ω ≤ ∞, ends included, at their frequencies (inf when the peak is the value at
      infinity). For an unstable closed loop they are still the peaks along the axis, but bound
      nothing.
    - `bandwidth` is the lowest frequency where |T(jω)| is 3 dB below |T(0)|: inf when it never
      falls that far (a biproper loop), NaN when T(0) is 0 or undefined.
    - `critical_gains` lists every (k, ω) with k > 0 that puts a closed-loop pole at jω (ω = inf:
      through infinity), and `stable_gains` every open interval of k with a stable closed loop.
    """

    stable: bool
    gain_range: tuple[float, float] | None
    gain_margin: float
    gain_margin_db: float
    phase_crossover: float
    gain_reduction_margin: float
    gain_reduction_margin_db: float
    reduction_crossover: float
    phase_margin: float
    gain_crossover: float
    delay_margin: float
    sensitivity_peak: float
    sensitivity_frequency: float
    complementary_peak: float
    complementary_frequency: float
    bandwidth: float
    gain_crossovers: tuple[float, ...]
    phase_margins: tuple[float, ...]
    critical_gains: tuple[tuple[float, float], ...]
    stable_gains: tuple[tuple[float, float], ...]

    @property
    def conditionally_stable(self) -> bool:
        """Stable, but unstable for some smaller loop gain (a gain reduction margin above 0)."""
        return self.gain_range is not None and self.gain_range[0] > 0

    def __str__(self) -> str:
        def at(frequency: float) -> str:
            return f" at {frequency:.4g} rad/s" if not math.isnan(frequency) else ""

        if self.gain_range is None:
            lines = ["gain range: none, the closed loop is unstable"]
        else:
            low, high = self.gain_range
            lines = [
                f"gain range: {low:.4g} < k < {high:.4g}",
                f"gain margin: {self.gain_margin_db:.4g} dB{at(self.phase_crossover)}"
                if math.isfinite(high)
                else "gain margin: none (no gain increase destabilises the loop)",
                f"gain reduction margin: {self.gain_reduction_margin_db:.4g} dB{at(self.reduction_crossover)}"
                if low > 0
                else "gain reduction margin: none (stable down to zero gain)",
            ]
        lines.append(
            f"phase margin: {self.phase_margin:.4g}°{at(self.gain_crossover)}"
            if math.isfinite(self.phase_margin)
            else "phase margin: none (no gain crossover)"
        )
        lines += [
            f"delay margin: {self.delay_margin:.4g} s",
            f"sensitivity peak Ms: {self.sensitivity_peak:.4g}{at(self.sensitivity_frequency)}",
            f"complementary peak Mt: {self.complementary_peak:.4g}{at(self.complementary_frequency)}",
            f"bandwidth: {self.bandwidth:.4g} rad/s",
        ]
        return "\n".join(lines)


def _decibels(value: float) -> str:
    return f"{value:.4g} dB" if math.isfinite(value) else f"{value}"


def _db(value: float) -> float:
    if value == 0:
        return -math.inf
    return 20.0 * math.log10(value) if math.isfinite(value) else value


def _loop_data(plant: System, controller: System | None) -> tuple[ComplexArray, ComplexArray, float]:
    """The loop's zeros, poles and gain; the loop must be proper (the rest is checked where the
    margins are computed, and explained by `_refusal` when they cannot be)."""
    if not isinstance(plant, System):
        raise TypeError(f"plant must be a plantwright System, got {type(plant).__name__}")
    if controller is not None and not isinstance(controller, System):
        raise TypeError(f"controller must be a plantwright System or None, got {type(controller).__name__}")
    zeros, poles, gain = zpk(plant)
    if controller is not None:
        cz, cp, ck = zpk(controller)
        zeros, poles, gain = np.concatenate((zeros, cz)), np.concatenate((poles, cp)), gain * ck
    if zeros.size > poles.size:
        raise _improper(zeros.size, poles.size)
    return zeros, poles, gain


def _refusal(plant: System, controller: System | None) -> ValueError:
    """Why a loop has no margins: which part has non-finite values, or zeros or poles that are
    not in conjugate pairs."""
    parts = [("plant", zpk(plant))] + ([("controller", zpk(controller))] if controller is not None else [])
    for name, (z, p, k) in parts:
        if not (math.isfinite(k) and np.isfinite(z).all() and np.isfinite(p).all()):
            return ValueError(
                f"the {name} has non-finite values (gain {k!r}): margins need finite zeros, poles and gain"
            )
        for what, roots in (("zeros", z), ("poles", p)):
            if not _conjugate_closed(roots[None, :])[0]:
                return ValueError(
                    f"the {name} is not a real system: its {what} are not closed under conjugation "
                    f"(complex ones must come in conjugate pairs), got {roots.tolist()}"
                )
    return ValueError(
        "the loop's zeros, poles and gain span too many orders of magnitude for double precision: "
        "its polynomials overflow even with the frequencies scaled"
    )


def _row(values: FloatArray) -> tuple[float, ...]:
    return tuple(float(v) for v in values if not math.isnan(v))


def margins(plant: System, controller: System | None = None) -> Margins:
    """The stability margins of the loop K·P(s)·C(s) under unit negative feedback (C = 1 when
    absent): the gain range, gain and reduction margins, phase and delay margins, the peaks of
    |S| and |T| and the closed-loop bandwidth, all exact (from polynomial roots, refined), with
    NumPy from the zeros, poles and gains. See `Margins` for what each figure is and its
    conventions; ValueError for an improper loop, non-finite values, or zeros or poles that are
    not in conjugate pairs.

    >>> from plantwright_lab import system
    >>> m = margins(system(poles=[0, -1, -2], gain=2.0))  # 2/(s(s + 1)(s + 2))
    >>> [round(k, 9) for k in m.gain_range], round(m.gain_margin_db, 3), round(m.phase_crossover, 6)
    ([0.0, 3.0], 9.542, 1.414214)
    """
    zeros, poles, gain = _loop_data(plant, controller)
    one = one_loop_margins(zeros, poles, gain)
    if one is not None:
        return one
    batch = loop_margins(zeros[None, :], poles[None, :], np.array([gain]))
    if not batch.valid[0]:
        raise _refusal(plant, controller)
    return margins_of(batch, 0)


def margins_of(batch: LoopMargins, index: int) -> Margins:
    """The Margins of one loop of a batch (the verdict reads a batch's rows this way)."""
    stable = bool(batch.stable[index])
    low, high = float(batch.gain_low[index]), float(batch.gain_high[index])
    gains = batch.critical_gains[index]
    used = ~np.isnan(gains)
    edges = [0.0, *gains[used].tolist(), math.inf]
    intervals = batch.interval_stable[index][: used.sum() + 1]
    return Margins(
        stable=stable,
        gain_range=(low, high) if stable else None,
        gain_margin=high,
        gain_margin_db=_db(high),
        phase_crossover=float(batch.phase_crossover[index]),
        gain_reduction_margin=low,
        gain_reduction_margin_db=_db(low),
        reduction_crossover=float(batch.reduction_crossover[index]),
        phase_margin=float(batch.phase_margin[index]),
        gain_crossover=float(batch.gain_crossover[index]),
        delay_margin=float(batch.delay_margin[index]),
        sensitivity_peak=float(batch.sensitivity_peak[index]),
        sensitivity_frequency=float(batch.sensitivity_frequency[index]),
        complementary_peak=float(batch.complementary_peak[index]),
        complementary_frequency=float(batch.complementary_frequency[index]),
        bandwidth=float(batch.bandwidth[index]),
        gain_crossovers=_row(batch.crossovers[index]),
        phase_margins=_row(batch.crossover_phase_margins[index]),
        critical_gains=tuple(
            (float(k), float(w)) for k, w in zip(gains[used], batch.critical_frequencies[index][used], strict=True)
        ),
        stable_gains=tuple(
            (edges[i], edges[i + 1]) for i in range(len(edges) - 1) if i < intervals.size and intervals[i]
        ),
    )


# The margins of ONE loop, for `margins()` and `check()`: the batched computation above made for
# a single loop, with the same numbers to the last bit.
#
# Everything up to the candidate frequencies and the loop's values there (the scale, the
# polynomials in x = ω², their positive roots, the Newton polish on the factored form) is the
# batched path's own arithmetic on arrays of one row: NumPy's complex arithmetic and Python's round
# differently in the last place, and where a figure sits on a singularity (|S| infinite at a
# crossover of a double integrator) that decides between a huge number and inf. What follows,
# which in the batched path is bookkeeping for many loops at once (sorting crossovers, critical
# gains and their Routh tests per interval, the ends of the stable range, the peaks, the bandwidth,
# the delay margin), runs on Python floats: real arithmetic, which rounds the same either way.
# Anything out of the ordinary (non-finite values, zeros or poles not in conjugate pairs,
# coefficients that overflow, an undefined value such as L(0) of a pole and a zero both at the
# origin) is left to the batched path, which decides it as before: `one_loop_margins` then returns
# None.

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
    gives them; None where the batched path has to decide (see above).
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
            return _one_loop_figures(zeros, poles, float(gain), m, n)
    except (ArithmeticError, ValueError):
        return None


def _one_loop_figures(zeros: ComplexArray, poles: ComplexArray, gain: float, m: int, n: int) -> Margins:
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
    omega, loop, residual, t = _polished(zs[row], ps[row], ks_row[row], omega, kind, level[row])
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


# -- pictures: Bode -----------------------------------------------------------------------------------

# Frequencies reach this factor beyond the extreme corner frequencies (two decades).
BODE_REACH = 100.0
BODE_POINTS_PER_DECADE = 120
BODE_MAX_POINTS = 4000
# Extra points around a lightly damped pair (ζ below this), spread over a few times its half-width.
RESONANCE_DAMPING = 0.3
RESONANCE_POINTS = 81


@dataclass(frozen=True)
class BodeData:
    """The loop's frequency response for a Bode plot: `omega` (rad/s, ascending, log-spaced two
    decades beyond the extreme corner frequencies, denser around lightly damped pairs, with the
    exact crossover frequencies among them), `magnitude_db` = 20·log10|L(jω)| and `phase_deg`,
    the phase unwrapped continuously from its value at the lowest frequency (an integrator starts
    at −90°, a negative gain at −180°), and the loop's `margins`."""

    omega: FloatArray
    magnitude_db: FloatArray
    phase_deg: FloatArray
    margins: Margins


def _features(zeros: ComplexArray, poles: ComplexArray, found: Margins) -> FloatArray:
    """The frequencies a picture must show: corner frequencies and the margins' frequencies."""
    values = [
        *np.abs(np.concatenate((zeros, poles))).tolist(),
        *found.gain_crossovers,
        found.phase_crossover,
        found.reduction_crossover,
        found.sensitivity_frequency,
        found.complementary_frequency,
        found.bandwidth,
    ]
    array = np.array(values, dtype=np.float64)
    return array[np.isfinite(array) & (array > 0)]


def _resonances(zeros: ComplexArray, poles: ComplexArray) -> FloatArray:
    """Extra frequencies around each lightly damped pair: its peak (or notch) is about ζ·ωn wide
    around its natural frequency, far narrower than a log-spaced grid's step."""
    parts = [np.zeros(0)]
    for root in np.concatenate((zeros, poles)):
        size = abs(root)
        if root.imag > 0 and abs(root.real) < RESONANCE_DAMPING * size:
            spread = max(abs(root.real), 1e-6 * size)
            parts.append(size + spread * np.linspace(-8.0, 8.0, RESONANCE_POINTS))
    return np.concatenate(parts)


def _margin_frequencies(found: Margins) -> FloatArray:
    """The frequencies where a picture marks a margin, so that the curve passes exactly through
    the marked points: the gain crossovers, the ends of the gain range and every other real-axis
    crossing, and the peaks of |S| and |T| (non-finite ones are left to the caller's filter)."""
    special = [found.phase_crossover, found.reduction_crossover, found.sensitivity_frequency]
    special += [found.complementary_frequency, *(w for _, w in found.critical_gains)]
    return np.array([*found.gain_crossovers, *special], dtype=np.float64)


def _frequency_grid(zeros: ComplexArray, poles: ComplexArray, found: Margins) -> FloatArray:
    features = _features(zeros, poles, found)
    if features.size == 0:
        features = np.array([1.0])
    low, high = features.min() / BODE_REACH, features.max() * BODE_REACH
    count = int(min(BODE_MAX_POINTS, max(200, BODE_POINTS_PER_DECADE * math.log10(high / low))))
    parts = [np.geomspace(low, high, count), _resonances(zeros, poles), _margin_frequencies(found)]
    grid = np.unique(np.concatenate(parts))
    grid = grid[np.isfinite(grid) & (grid >= low) & (grid <= high)]
    # a pole on the imaginary axis makes |L| infinite at its frequency: leave that point out
    on_axis = np.abs(poles[np.abs(poles.real) <= 1e-12 * np.maximum(np.abs(poles), 1e-300)].imag)
    return np.asarray(grid[~np.isin(grid, on_axis)], dtype=np.float64)


def _log_response(
    zeros: ComplexArray, poles: ComplexArray, gain: float, omega: FloatArray
) -> tuple[FloatArray, FloatArray]:
    """(20·log10|L(jω)|, phase in degrees unwrapped along ω), as sums over the factors, which
    neither overflow nor lose a factor's accuracy."""
    s = 1j * omega[:, None]
    log_gain = math.log10(abs(gain)) if gain != 0 else -math.inf  # a zero loop is -inf dB throughout
    with np.errstate(divide="ignore", invalid="ignore"):
        magnitude = 20.0 * (
            log_gain + np.log10(np.abs(s - zeros)).sum(axis=1) - np.log10(np.abs(s - poles)).sum(axis=1)
        )
        phase = np.angle(s - zeros).sum(axis=1) - np.angle(s - poles).sum(axis=1) - (math.pi if gain < 0 else 0.0)
    return np.asarray(magnitude, dtype=np.float64), np.asarray(np.degrees(np.unwrap(phase)), dtype=np.float64)


# The most frequencies bode() evaluates at once: its work and memory grow with their number
# times the loop's order, and a million points is already far more than any plot can show.
MAX_OMEGA = 1_000_000


def bode(plant: System, controller: System | None = None, *, omega: FloatArray | None = None) -> BodeData:
    """The Bode data of the loop K·P(s)·C(s): magnitude (dB) and phase (degrees) over frequencies
    chosen from its poles and zeros (or the given `omega`, rad/s, positive), with its margins.
    See `BodeData`; `plot_bode` draws it."""
    zeros, poles, gain = _loop_data(plant, controller)
    found = margins(plant, controller)
    if omega is None:
        grid = _frequency_grid(zeros, poles, found)
    else:
        grid = real_values(
            omega, "omega", limit=MAX_OMEGA, what="frequencies", kind="frequencies (rad/s) or None"
        ).reshape(-1)
        if grid.size == 0 or not (np.all(np.isfinite(grid)) and np.all(grid > 0)):
            raise ValueError("omega must be a non-empty sequence of positive finite frequencies (rad/s)")
        grid = np.sort(grid)
    magnitude, phase = _log_response(zeros, poles, gain, grid)
    return BodeData(grid, magnitude, phase, found)


def _axes_pair(ax: "tuple[Axes, Axes] | None") -> "tuple[Axes, Axes]":
    if ax is not None:
        from ._plotting import require_axes

        if not (isinstance(ax, (tuple, list)) and len(ax) == 2):
            raise TypeError("ax must be a pair of axes (magnitude, phase) or None")
        return require_axes(ax[0], "ax[0]"), require_axes(ax[1], "ax[1]")
    import matplotlib.pyplot as plt

    _, (top, bottom) = plt.subplots(2, 1, figsize=(6.4, 6.0), sharex=True, layout="constrained")
    return top, bottom


def plot_bode(
    plant: System,
    controller: System | None = None,
    *,
    ax: "tuple[Axes, Axes] | None" = None,
    data: BodeData | None = None,
) -> "tuple[Axes, Axes]":
    """Draws the loop's Bode plot, magnitude (dB) above phase (degrees), with the margins marked:
    the gain margin as a bar from |L| up to 0 dB at the phase crossover, the phase margin as a bar
    from −180° to the phase at the gain crossover (the reduction margin too, for a conditionally
    stable loop), each with its value written. `ax` is a pair of axes (magnitude, phase) or None
    for a new figure; `data` reuses a BodeData of this loop. Returns the pair of axes."""
    from ._plotting import optional_data

    optional_data(data, BodeData, "data", "bode()")
    if ax is not None:
        _axes_pair(ax)  # a mistaken pair is named before any work
    if data is None:
        data = bode(plant, controller)
    top, bottom = _axes_pair(ax)
    found = data.margins
    w = data.omega
    top.semilogx(w, data.magnitude_db, color="tab:blue", linewidth=1.6, gid="magnitude")
    bottom.semilogx(w, data.phase_deg, color="tab:blue", linewidth=1.6, gid="phase")
    top.axhline(0.0, color="0.4", linewidth=0.8, linestyle="--", gid="zero-db")
    low, high = float(np.min(data.phase_deg)), float(np.max(data.phase_deg))
    for line in np.arange(math.floor((low + 180.0) / 360.0), math.ceil((high + 180.0) / 360.0) + 1) * 360.0 - 180.0:
        if low - 45.0 <= line <= high + 45.0:
            bottom.axhline(line, color="0.4", linewidth=0.8, linestyle="--", gid="minus-180")
    # A margin reached at ω = 0 or ω = ∞ is drawn at that edge of the plot.
    for frequency, value_db, name, colour, gid in (
        (found.phase_crossover, found.gain_margin_db, "GM", "tab:red", "gain-margin"),
        (
            found.reduction_crossover,
            found.gain_reduction_margin_db,
            "reduction margin",
            "tab:purple",
            "gain-reduction-margin",
        ),
    ):
        if math.isnan(frequency) or not math.isfinite(value_db):
            continue
        # (an edge bar sits a little inside, where the frame does not hide it)
        where = min(max(frequency, 1.2 * float(w[0])), float(w[-1]) / 1.2)
        edge = "" if 0 < frequency < math.inf else (" (at ω = 0)" if frequency == 0 else " (at ω = ∞)")
        top.plot([where, where], [-value_db, 0.0], color=colour, linewidth=2.2, gid=gid)
        top.annotate(
            f"{name} {value_db:.3g} dB\nat {frequency:.3g} rad/s{edge}",
            (where, -value_db / 2.0),
            xytext=(6 if where < w[-1] else -6, 0),
            textcoords="offset points",
            color=colour,
            fontsize=8,
            va="center",
            ha="left" if where < w[-1] else "right",
            gid=f"{gid}-label",
        )
    if math.isfinite(found.gain_crossover) and math.isfinite(found.phase_margin):
        w_gc = found.gain_crossover
        phase = float(np.interp(w_gc, w, data.phase_deg))
        reference = phase - found.phase_margin
        bottom.plot([w_gc, w_gc], [reference, phase], color="tab:green", linewidth=2.2, gid="phase-margin")
        bottom.annotate(
            f"PM {found.phase_margin:.3g}°\nat {w_gc:.3g} rad/s",
            (w_gc, (reference + phase) / 2.0),
            xytext=(6, 0),
            textcoords="offset points",
            color="tab:green",
            fontsize=8,
            va="center",
            gid="phase-margin-label",
        )
    summary = (
        f"GM {_decibels(found.gain_margin_db)}, PM {found.phase_margin:.3g}°, "
        f"delay margin {found.delay_margin:.3g} s, Ms {found.sensitivity_peak:.3g}"
        if found.stable
        else "closed loop unstable"
    )
    top.set_title(f"Bode plot: {summary}", fontsize=9, gid="margins-summary")
    top.set_ylabel("magnitude (dB)")
    bottom.set_ylabel("phase (deg)")
    bottom.set_xlabel("frequency (rad/s)")
    for axes in (top, bottom):
        axes.grid(True, which="both", alpha=0.3)
        axes.set_xlim(float(w[0]), float(w[-1]))
    return top, bottom


# -- pictures: Nyquist --------------------------------------------------------------------------------

NYQUIST_POINTS = 1500
# The view reaches this many times the farthest feature near −1 (the Ms circle, the real-axis
# crossings within NYQUIST_CROSSINGS of the origin), and at least NYQUIST_VIEW.
NYQUIST_VIEW = 2.0
NYQUIST_CROSSINGS = 10.0
NYQUIST_MARGIN = 1.25
# The large arcs of the indentations are drawn at this fraction of the view's half-width.
ARC_FRACTION = 0.85
AXIS_POLE = 1e-12  # a pole whose real part is this small relative to its size is on the axis


@dataclass(frozen=True)
class NyquistData:
    """The Nyquist curve of the loop: L(s) along the upper half of the Nyquist contour, s = jω for
    ω from 0 to ∞, indented to the right around every pole on the imaginary axis by a small
    semicircle (a quarter circle at s = 0), so that those poles lie outside the contour.

    `omega` are the frequencies (the imaginary part of s), denser around lightly damped pairs and
    with the margins' exact frequencies among them, and `response` the values L(s) along the
    axis parts, in order; the mirror image (negative frequencies) is their complex conjugate,
    traversed backwards. Each indentation maps to an arc of infinite radius, which `arcs` holds
    drawn at the finite radius `arc_radius`: the arc's points, in the order the contour passes
    them (clockwise). The picture draws everything farther out than `arc_radius` on that circle,
    at its own angle, so that the arcs and the curve meet there. `xlim`, `ylim` frame the −1
    region: the Ms circle, the real-axis crossings near it and the circle of the arcs."""

    omega: FloatArray
    response: ComplexArray
    arcs: tuple[ComplexArray, ...]
    arc_radius: float
    xlim: tuple[float, float]
    ylim: tuple[float, float]
    margins: Margins


def _axis_poles(poles: ComplexArray) -> list[tuple[float, int, ComplexArray]]:
    """The poles on the imaginary axis at ω ≥ 0: (ω, multiplicity, the loop's other poles)."""
    on_axis = np.abs(poles.real) <= AXIS_POLE * np.maximum(np.abs(poles), 1e-300)
    found: list[tuple[float, int, ComplexArray]] = []
    for value in sorted({float(p.imag) for p in poles[on_axis] if p.imag >= 0}):
        same = on_axis & (np.abs(poles.imag - value) <= AXIS_POLE * max(abs(value), 1e-300))
        found.append((value, int(same.sum()), poles[~same]))
    return found


def nyquist(plant: System, controller: System | None = None) -> NyquistData:
    """The Nyquist data of the loop K·P(s)·C(s) (see `NyquistData`), with its margins;
    `plot_nyquist` draws it."""
    zeros, poles, gain = _loop_data(plant, controller)
    found = margins(plant, controller)
    # The view: −1, the Ms circle and the real-axis crossings −1/k near the origin.
    reach = [NYQUIST_VIEW, 1.0 + 1.0 / found.sensitivity_peak if found.sensitivity_peak > 0 else 0.0]
    reach += [1.0 / k for k, _ in found.critical_gains if 1.0 / k <= NYQUIST_CROSSINGS]
    view = NYQUIST_MARGIN * max(r for r in reach if math.isfinite(r))
    radius = ARC_FRACTION * view
    features = _features(zeros, poles, found)
    top = (features.max() if features.size else 1.0) * BODE_REACH
    bottom = (features.min() if features.size else 1.0) / BODE_REACH

    def loop_at(points: ComplexArray) -> ComplexArray:
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            value = gain * np.prod(points[:, None] - zeros, axis=1) / np.prod(points[:, None] - poles, axis=1)
        return np.asarray(value, dtype=np.complex128)

    # Each indentation: the distance ε from the pole, on each side, where |L| has come down to the
    # arc's radius (by bisection in ratio; |L| grows monotonically towards the pole once near it),
    # and the arc from the curve's end below to its start above, clockwise, q half-turns (a
    # quarter turn each at s = 0, where the contour starts on the real axis).
    indentations = _axis_poles(poles)
    indents: list[tuple[float, float, float]] = []  # (ω0, ε below, ε above)
    arcs: list[ComplexArray] = []
    for w0, order, _ in indentations:
        distances = np.abs(1j * w0 - np.concatenate((zeros, poles)))
        room = 0.5 * float(np.min(distances[distances > AXIS_POLE * max(w0, 1.0)], initial=max(w0, 1.0)))
        sides = []
        for direction in (-1.0, 1.0) if w0 > 0 else (1.0,):
            low, high = math.log(room * 1e-12), math.log(room)
            for _ in range(60):
                middle = 0.5 * (low + high)
                if abs(loop_at(np.array([1j * (w0 + direction * math.exp(middle))]))[0]) > radius:
                    low = middle
                else:
                    high = middle
            sides.append(math.exp(high))
        below, above = (sides[0], sides[1]) if w0 > 0 else (sides[0], sides[0])
        indents.append((w0, below, above))
        start = loop_at(np.array([1j * (w0 - below)]) if w0 > 0 else np.array([above + 0j]))[0]
        end = loop_at(np.array([1j * (w0 + above)]))[0]
        nominal = order * (math.pi if w0 > 0 else math.pi / 2.0)
        turn = float(np.angle(start) - np.angle(end))
        sweep = nominal + ((turn - nominal + math.pi) % (2.0 * math.pi) - math.pi)
        angles = float(np.angle(start)) - np.linspace(0.0, sweep, 120)
        arcs.append(np.asarray(radius * np.exp(1j * angles), dtype=np.complex128))
    # the axis parts between the indentations, spaced in ratio, and in ratio of the distance to
    # an indentation next to one, where L grows to the arc's radius
    segments, cursor, previous = [], 0.0, math.nan
    for w0, below, above in indents:
        if w0 > 0.0:
            segments.append((cursor, w0 - below, previous, w0))
        cursor, previous = w0 + above, w0
    segments.append((cursor, top, previous, math.nan))
    per_segment = NYQUIST_POINTS // len(segments)
    pieces = []
    for start, stop, pole_below, pole_above in segments:
        if stop <= start:
            continue
        piece = [
            np.geomspace(max(start, bottom) if start == 0.0 else start, stop, per_segment),
            np.array([start, stop]),
        ]
        if math.isfinite(pole_below) and start > pole_below:
            gap = start - pole_below
            piece.append(pole_below + gap * np.geomspace(1.0, (stop - pole_below) / gap, 80))
        if math.isfinite(pole_above) and pole_above > stop:
            gap = pole_above - stop
            piece.append(pole_above - gap * np.geomspace(1.0, (pole_above - start) / gap, 80))
        grid = np.unique(np.concatenate(piece))
        pieces.append(grid[(grid >= start) & (grid <= stop)])
    extra = np.concatenate((_resonances(zeros, poles), _margin_frequencies(found)))
    inside = [w for w in extra.tolist() if any(a <= w <= b for a, b, _, _ in segments)]
    omega = np.unique(np.concatenate([*pieces, np.array(inside)]))
    response = loop_at(1j * omega)
    return NyquistData(
        omega=omega,
        response=np.asarray(response, dtype=np.complex128),
        arcs=tuple(arcs),
        arc_radius=radius,
        xlim=(-view, view),
        ylim=(-view, view),
        margins=found,
    )


def _arrow_points(curve: ComplexArray, xlim: tuple[float, float], ylim: tuple[float, float]) -> list[int]:
    """Indices along a curve, by arc length inside the view, where direction arrows go."""
    inside = (curve.real > xlim[0]) & (curve.real < xlim[1]) & (curve.imag > ylim[0]) & (curve.imag < ylim[1])
    steps = np.abs(np.diff(curve))
    steps = np.where(inside[1:] & inside[:-1] & np.isfinite(steps), steps, 0.0)
    length = np.concatenate(([0.0], np.cumsum(steps)))
    if length[-1] <= 0:
        return []
    return [int(np.searchsorted(length, f * length[-1])) for f in (0.3, 0.65)]


def plot_nyquist(
    plant: System,
    controller: System | None = None,
    *,
    ax: "Axes | None" = None,
    data: NyquistData | None = None,
) -> "Axes":
    """Draws the Nyquist curve of the loop: positive frequencies solid, their mirror image dashed,
    arrows for increasing ω, the −1 point, the circle of radius 1/Ms around it (the curve touches
    it at the sensitivity peak), the gain-margin crossing, and, for poles on the imaginary axis,
    the large arcs of the indented contour. Whatever lies beyond `data.arc_radius` (those arcs,
    and the curve where |L| is that large) is drawn dotted on the circle of that radius, at its
    own angle, and labelled so; the view stays framed on the −1 region. Returns the axes."""
    from ._plotting import axes_or_new, optional_data

    optional_data(data, NyquistData, "data", "nyquist()")
    if data is None:
        data = nyquist(plant, controller)
    ax = axes_or_new(ax)
    found = data.margins
    curve = data.response
    finite = np.isfinite(curve)
    curve = curve[finite]
    # Whatever lies beyond the arc's radius is drawn on that circle, at its own angle: the arcs at
    # infinity and the curve's far parts meet there, and the −1 region keeps its scale.
    radius = data.arc_radius
    beyond = np.abs(curve) > radius
    near = np.where(beyond, np.nan + 0j, curve)
    # (with the points next to each far part, so that the two kinds of line join)
    joins = beyond.copy()
    joins[1:] |= beyond[:-1]
    joins[:-1] |= beyond[1:]
    far = np.where(beyond, curve / np.abs(curve) * radius, np.where(joins, curve, np.nan))
    ax.axhline(0.0, color="0.6", linewidth=0.6, zorder=0)
    ax.axvline(0.0, color="0.6", linewidth=0.6, zorder=0)
    ax.plot(near.real, near.imag, color="tab:blue", linewidth=1.6, gid="nyquist", label="ω > 0")
    ax.plot(
        near.real,
        -near.imag,
        color="tab:blue",
        linewidth=1.0,
        linestyle="--",
        alpha=0.6,
        gid="nyquist-mirror",
        label="ω < 0",
    )
    label = f"beyond |L| = {radius:.3g}, drawn on that circle"
    shown_far = bool(np.any(beyond)) or bool(data.arcs)
    for points, gid in ((far, "far-curve"), (np.conj(far), "far-curve-mirror")):
        if np.any(beyond):
            ax.plot(points.real, points.imag, color="tab:orange", linewidth=1.3, linestyle=":", gid=gid)
    shown = curve
    for index in _arrow_points(near, data.xlim, data.ylim):
        if 0 < index < shown.size - 1:
            for points, gid in ((shown, "direction-arrow"), (np.conj(shown)[::-1], "direction-arrow-mirror")):
                at = index if gid == "direction-arrow" else shown.size - 1 - index
                ax.annotate(
                    "",
                    xy=(points[at + 1].real, points[at + 1].imag),
                    xytext=(points[at].real, points[at].imag),
                    arrowprops={"arrowstyle": "-|>", "color": "tab:blue", "lw": 1.2, "mutation_scale": 14},
                    gid=gid,
                )
    for arc in data.arcs:
        for points in (arc, np.conj(arc)):
            ax.plot(points.real, points.imag, color="tab:orange", linewidth=1.3, linestyle=":", gid="indentation-arc")
    if shown_far:
        ax.plot([], [], color="tab:orange", linewidth=1.3, linestyle=":", label=label)
    ax.plot([-1.0], [0.0], "+", color="tab:red", markersize=14, mew=2.2, gid="minus-one", label="−1")
    if found.sensitivity_peak > 0 and math.isfinite(found.sensitivity_peak):
        theta = np.linspace(0.0, 2.0 * math.pi, 241)
        circle = -1.0 + np.exp(1j * theta) / found.sensitivity_peak
        ax.plot(
            circle.real,
            circle.imag,
            color="tab:red",
            linewidth=0.9,
            alpha=0.7,
            gid="sensitivity-circle",
            label=f"Ms = {found.sensitivity_peak:.3g}: circle of radius 1/Ms",
        )
    for value, value_db, name, colour, gid in (
        (found.gain_margin, found.gain_margin_db, "GM", "tab:red", "gain-margin-point"),
        (
            found.gain_reduction_margin,
            found.gain_reduction_margin_db,
            "reduction margin",
            "tab:purple",
            "reduction-margin-point",
        ),
    ):
        if found.stable and math.isfinite(value) and value > 0:
            ax.plot([-1.0 / value], [0.0], "o", color=colour, markersize=5, gid=gid, label=f"{name} {value_db:.3g} dB")
    ax.set_xlim(*data.xlim)
    ax.set_ylim(*data.ylim)
    ax.set_aspect("equal", adjustable="box")
    ax.set_xlabel("real part of L(jω)")
    ax.set_ylabel("imaginary part of L(jω)")
    ax.set_title("Nyquist plot", fontsize=10)
    # below the axes: inside, the circle of the arcs leaves no corner free
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2, fontsize=7, frameon=False)
    ax.grid(True, alpha=0.3)
    return ax
