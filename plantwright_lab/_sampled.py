"""The loop as it will run: `check_sampled(plant, controller, dt) -> SampledCheck`, and
`suggest_dt`, the longest sample period that keeps it within the limits.

The plant sits behind a zero-order hold and in front of a sampler, so its sampled model is its
exact hold equivalent (poles e^{p·dt}, the zeros of the sampled state-space model); the controller
is what `discretize` makes of it; the loop closes with unity negative feedback in z. The hold's
half-sample delay is then part of the loop by construction, not an approximation added to it.

The closed loop is solved in the delta form δ = (z − 1)/dt rather than in z: at a fast rate every
pole of the loop crowds towards z = 1, and the characteristic polynomial in z loses the distances
from 1 that decide everything (a pole 1e-6 from 1 is a root of a polynomial whose coefficients
are O(1)); in δ the same loop has roots of the size of the continuous ones, and |z| = |1 + δ·dt|
is judged as log|z| = ½·log1p(2·Re(δ·dt) + |δ·dt|²), without forming 1 + δ·dt. The step response
at the sample instants is then exact in closed form, y[k] = T(1) + Σ cᵢ·zᵢᵏ, with the residues
of the delta form (the continuous formula, term for term).
"""

import html
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from plantwright import ControllerSpec, System

from ._conversions import PlantData, zpk
from ._findings import Finding, Judged, finding, ordered, register
from ._frequency import Margins, margins, margins_of, sampled_loop_margins
from ._implement import (
    DiscreteController,
    Discretization,
    Roots,
    _expm1,
    _positive,
    _root_digits,
    _tustin_constant,
    discretize,
    factored,
    finite_proper,
    realization,
    second_order_sections,
    split_conjugates,
)
from ._loop import LoopBatch
from ._step import BAND, FINAL_ZERO, _grids, closed_forms, step_response
from ._types import ComplexArray, FloatArray, Location
from ._verdict import GAIN_MARGIN_MIN_DB, LEVEL_COLOURS, PHASE_MARGIN_MIN, SCALE_DECADES, DesignCheck, check

# -- the limits --------------------------------------------------------------------------------------

# Sampling may cost this much phase margin (degrees) before it is a finding: the hold alone costs
# ωc·dt/2 rad at the crossover, so 10° is ωc·dt ≈ 0.35, the middle of the range below.
PHASE_MARGIN_LOSS_MAX = 10.0
# The crossover frequency times the sample period, in radians, at most this: Åström and Wittenmark
# give ωc·h ≈ 0.15 to 0.5 for a discretised continuous design (a phase loss of about 4° to 14° from
# the hold); this is the slow end of that range.
SAMPLE_RATE_LIMIT = 0.5
# The fastest of the crossover and the controller's roots times dt below this: every controller
# root lies within 1e-3 of z = 1. A second-order section's distance from z = 1 is 1 + a1 + a2 ≈
# (|s|·dt)², so single precision (rounding 2^-24 ≈ 6e-8) keeps a pair's place only to
# 6e-8/(|s|·dt)² ≥ 6 %: the rate is far faster than the loop needs and costs accuracy.
FAST_SAMPLING_LIMIT = 1e-3
SINGLE_PRECISION_ROUNDING = 2.0**-24

ASTROM_WITTENMARK = (
    "Åström and Wittenmark, Computer-Controlled Systems, 3rd ed., chapter 8 (choice of the sampling period: "
    "ωc·h ≈ 0.15 to 0.5; the hold as a delay of h/2)"
)
FRANKLIN_RATE = "Franklin, Powell and Workman, Digital Control of Dynamic Systems, 3rd ed., chapter 11 (sample rate)"
FRANKLIN_QUANTIZATION = (
    "Franklin, Powell and Workman, Digital Control of Dynamic Systems, 3rd ed., chapter 10 (quantization effects: "
    "coefficient sensitivity of poles near z = 1); Middleton and Goodwin, Digital Control and Estimation: a "
    "Unified Approach (the shift operator at fast sampling)"
)
OGATA_MARGINS = "Ogata, Modern Control Engineering, 5th ed., section 7-6 (phase and gain margins)"

register(
    "sampled-unstable",
    "error",
    "sampled every dt, the loop is unstable: a closed-loop pole on or outside the unit circle",
    "every closed-loop pole of the sampled loop (plant behind a zero-order hold) strictly inside |z| = 1",
    "Franklin, Powell and Workman, Digital Control of Dynamic Systems, 3rd ed., chapter 4 (stability in z)",
)
register(
    "sampling-margin",
    "warning",
    "sampling (the hold's half-sample delay and the discretisation) eats the stability margins",
    f"phase margin lost at most {PHASE_MARGIN_LOSS_MAX:g}°, and the sampled loop keeps a phase margin of "
    f"{PHASE_MARGIN_MIN:g}° and a gain margin of {GAIN_MARGIN_MIN_DB:g} dB where the continuous loop had them",
    f"{ASTROM_WITTENMARK}; {OGATA_MARGINS}",
)
register(
    "sample-rate",
    "warning",
    "the sample rate is too slow for the loop's crossover frequency",
    f"ωc·dt at most {SAMPLE_RATE_LIMIT:g} rad (ωc the continuous loop's highest gain crossover, else its "
    "bandwidth), some 13 samples per period of the crossover",
    f"{ASTROM_WITTENMARK}; {FRANKLIN_RATE}",
)
register(
    "fast-sampling",
    "note",
    "the sample period is far shorter than the loop needs, and single precision loses the controller's roots",
    f"Ω·dt at least {FAST_SAMPLING_LIMIT:g}, Ω the fastest of the crossover and the controller's nonzero roots "
    f"(float rounding {SINGLE_PRECISION_ROUNDING:.1g} against a section's distance (Ω·dt)² from z = 1)",
    FRANKLIN_QUANTIZATION,
)

SAMPLING_CODES = ("sampled-unstable", "sampling-margin", "sample-rate", "fast-sampling")

# -- the step response at the sample instants -----------------------------------------------------------

# A stretch between two samples of the grid that is at most this many samples long is evaluated
# sample by sample; a longer one is narrowed first (the grid follows every mode closely enough
# that the response is unimodal there, resp. leaves the band once).
DENSE_GAP = 64
# Sample indices are kept as doubles, exact integers up to 2^53: a loop that needs more samples
# than that to settle is reported as never settling.
LAST_SAMPLE = 2.0**53
# Evaluations of the closed form run in chunks of this many samples (bounded memory).
CHUNK = 1 << 15
# Without a closed form (coinciding closed-loop poles), the response is stepped through the
# loop's sections for at most this many samples.
MAX_STEPPED = 1 << 20
# The pole z = 0 exactly (a deadbeat mode): its log, a number whose exponential at k ≥ 1 is 0.
LOG_ZERO = -1e4


@dataclass(frozen=True)
class SampledStep:
    """The sampled loop's unit-step response at the sample instants k·dt: exactly
    ``final + Σ residues·exp(k·log_poles)`` where the closed form applies (distinct closed-loop
    poles), else the `samples` stepped through the closed loop's sections (held at the last one
    beyond them)."""

    dt: float
    final: float
    log_poles: ComplexArray
    residues: ComplexArray | None
    samples: FloatArray | None = None

    def at(self, k: npt.ArrayLike) -> FloatArray:
        """The output at the sample indices `k` (whole numbers ≥ 0, any shape)."""
        index = np.asarray(k, dtype=np.float64)
        if self.residues is None:
            assert self.samples is not None
            where = np.minimum(index, self.samples.size - 1).astype(np.int64)
            return np.asarray(self.samples[where], dtype=np.float64)
        flat = index.ravel()
        out = np.empty(flat.size)
        with np.errstate(under="ignore", over="ignore", invalid="ignore"):
            for start in range(0, flat.size, CHUNK):
                part = flat[start : start + CHUNK]
                terms = self.residues * np.exp(part[:, None] * self.log_poles)
                out[start : start + CHUNK] = self.final + terms.sum(axis=1).real
        return out.reshape(index.shape)


@dataclass(frozen=True)
class _Figures:
    overshoot: float
    peak_time: float
    settling_time: float


def _log_radius_and_angle(x: ComplexArray) -> tuple[FloatArray, FloatArray]:
    """log|1 + x| and arg(1 + x), accurate where x is small (z = 1 + x near 1)."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):  # inf is a radius: outside
        radius = 0.5 * np.log1p(2.0 * x.real + (x.real * x.real + x.imag * x.imag))
    return np.asarray(radius, dtype=np.float64), np.asarray(np.arctan2(x.imag, 1.0 + x.real), dtype=np.float64)


def _log_poles(delta: ComplexArray, dt: float) -> ComplexArray:
    radius, angle = _log_radius_and_angle(delta * dt)
    radius = np.where(np.isneginf(radius), LOG_ZERO, radius)
    return np.asarray(radius + 1j * angle, dtype=np.complex128)


def _narrow_peak(value: Any, low: float, high: float) -> tuple[float, float]:
    """[low, high] narrowed to at most DENSE_GAP samples around the largest `value`, by ternary
    steps on whole samples (the grid brackets one maximum)."""
    while high - low > DENSE_GAP:
        third = math.floor((high - low) / 3)
        a, b = value(np.array([low + third, high - third]))
        if a < b:
            low = low + third + 1
        else:
            high = high - third - 1
    return low, high


def _narrow_exit(outside: Any, low: float, high: float) -> tuple[float, float]:
    """[low, high] (outside the band at low, inside at high) narrowed by halving to at most
    DENSE_GAP samples around the last exit from the band."""
    while high - low > DENSE_GAP:
        middle = math.floor((low + high) / 2)
        if outside(np.array([middle]))[0]:
            low = middle
        else:
            high = middle
    return low, high


def _figures(response: SampledStep, index: FloatArray, band: float) -> _Figures:
    """Overshoot, peak time and 2 % settling time of the samples at `index` (ascending whole
    numbers, from 0), each refined sample by sample between its grid neighbours.

    The settling time is the instant of the first sample from which every sample lies within
    ±2 % of the final value (0 when none leaves it); inf when the response has not settled by
    the last sample the horizon allows."""
    final, dt = response.final, response.dt
    output = response.at(index)
    sign = 1.0 if final >= 0 else -1.0
    last = index.size - 1

    def excursion(k: FloatArray) -> FloatArray:
        return np.asarray(sign * (response.at(k) - final), dtype=np.float64)

    def outside(k: FloatArray) -> npt.NDArray[np.bool_]:
        return np.asarray(np.abs(response.at(k) - final) > band)

    i = int(np.argmax(sign * (output - final)))
    low, high = index[max(i - 1, 0)], index[min(i + 1, last)]
    low, high = _narrow_peak(excursion, float(low), float(high))
    dense = np.arange(low, high + 1.0)
    heights = excursion(dense)
    best = int(np.argmax(heights))
    peak, height = float(dense[best]), float(heights[best])
    if height < sign * (output[i] - final):
        peak, height = float(index[i]), float(sign * (output[i] - final))
    overshoot = max(0.0, 100.0 * height / abs(final)) if final != 0 else math.nan

    out = np.abs(output - final) > band
    if not out.any():
        settling = 0.0
    else:
        j = int(np.flatnonzero(out)[-1])
        if j == last:
            settling = math.inf
        else:
            low, high = _narrow_exit(outside, float(index[j]), float(index[j + 1]))
            dense = np.arange(low, high + 1.0)
            settling = (float(dense[np.flatnonzero(outside(dense))[-1]]) + 1.0) * dt
    return _Figures(overshoot, peak * dt if overshoot > 0 else math.nan, settling)


def _grid_samples(log_poles: ComplexArray, c: ComplexArray, band: float, dt: float) -> FloatArray:
    """The samples to look at: those next to the continuous-time grid of the modes exp(k·log zᵢ)
    (spaced for the fastest mode that still matters, until every one has died down), so every
    sample where the grid is finer than a sample, and 0."""
    with np.errstate(all="ignore"):
        times, length = _grids((log_poles / dt)[None, :], c[None, :], np.array([band]))
    k = np.minimum(times[0, : int(length[0])] / dt, LAST_SAMPLE)
    return np.unique(np.concatenate(([0.0], np.floor(k), np.ceil(k))))


def sampled_step(batch: LoopBatch, delta_poles: ComplexArray, dt: float) -> tuple[SampledStep, _Figures]:
    """The step response of the only loop of `batch` (a loop in δ = (z − 1)/dt) whose stable
    closed-loop poles are `delta_poles`, and its figures."""
    with np.errstate(all="ignore"):
        final = float(batch.final_value()[0])
    if abs(final) < FINAL_ZERO:
        final = 0.0
    if delta_poles.size == 0:  # a static loop: the output is T(1) from the first sample on
        value = float(np.real(batch.numerator[0, -1] / batch.characteristic[0, -1]))
        return SampledStep(dt, value, np.zeros(0, np.complex128), np.zeros(0, np.complex128)), _Figures(
            0.0, math.nan, 0.0
        )
    log_poles = _log_poles(delta_poles, dt)
    c, usable = closed_forms(batch, delta_poles[None, :], np.array([final]))
    if usable[0]:
        response = SampledStep(dt, final, log_poles, c[0])
        band = BAND * abs(final) if final != 0 else BAND * max(float(np.abs(c[0]).sum()), 1e-300)
        return response, _figures(response, _grid_samples(log_poles, c[0], band, dt), band)
    # Coinciding poles: step the closed loop T(z) = K·N(z)/(lead·Π(z − zᵢ)) through its sections
    # until the slowest mode (with its multiplicity's polynomial growth) has died down.
    import scipy.signal  # type: ignore[import-untyped]

    slowest = float(np.max(log_poles.real))
    count = int(min(MAX_STEPPED, math.ceil(40.0 / max(-slowest, 1e-300)) + 16 * delta_poles.size))
    zeros = 1.0 + batch.zeros[0] * dt
    poles = 1.0 + delta_poles * dt
    # The delta form's gain is K·dt^(m − n); the leading coefficient is the same in z and in δ.
    with np.errstate(over="ignore", under="ignore"):
        gain = float(batch.gain[0] * np.float64(dt) ** (batch.poles.shape[1] - batch.zeros.shape[1]))
    gain /= float(np.real(batch.characteristic[0, 0]))
    sos = second_order_sections(
        split_conjugates(zeros, "zeros", "loop"), split_conjugates(poles, "poles", "loop"), gain
    )
    samples = np.asarray(scipy.signal.sosfilt(sos, np.ones(count)), dtype=np.float64)
    response = SampledStep(dt, final, log_poles, None, samples)
    band = BAND * abs(final) if final != 0 else BAND * max(float(np.max(np.abs(samples))), 1e-300)
    figures = _figures(response, np.arange(float(count)), band)
    if math.isinf(figures.settling_time) and count < MAX_STEPPED:
        figures = _Figures(figures.overshoot, figures.peak_time, count * dt)
    return response, figures


# -- the sampled loop -----------------------------------------------------------------------------------


def _plant_data(plant: System) -> PlantData:
    return finite_proper(plant, "plant", "behind a hold it needs at least as many poles as zeros")


# -- the delta form of the held plant and of the controller -----------------------------------------------
#
# A model in δ = (z − 1)/dt: its zeros, poles and gain, H(z) = gain·Π(δ − zeros)/Π(δ − poles) with
# z − c = dt·(δ − (c − 1)/dt). At a fast rate every root of the loop crowds towards z = 1, where
# its distance from 1 lives in the last digits of z; in δ it is a number of the root's own size.
Delta = tuple[ComplexArray, ComplexArray, float]

# The held plant's first response sample must stay this far above the smallest double.
FIRST_SAMPLE_FLOOR = 1e-290
# φ1(X) = Σ Xᵏ/(k + 1)! by its Taylor series where ‖X‖₁ is at most this (then these terms reach
# 0.5^18/19! ≈ 3e-23 of the sum), else of X halved until it is, and doubled back.
PHI_TAYLOR_NORM = 0.5
PHI_TAYLOR_TERMS = 18
MAX_HALVINGS = 2100  # beyond the double range: the doubling then overflows and is refused
# The hold's zeros come from the Markov parameters where every root of the model times dt is at
# most this, else from the eigenvalues of the model. Measured on 1200 random stable plants (orders
# 1 to 5, roots from 0.01 to 100 rad/s, dt from 1 ns to 3 s) against SciPy's hold equivalent
# (state space, evaluated by a linear solve): the worst relative error of the frequency response
# is 1e-9 with the Markov parameters below 0.3, where the eigenvalues lose 1e-8 (and below 0.01
# every digit); above it the eigenvalues keep 1e-8 or better, where the Markov parameters lose
# 1e-5 by |s|·dt = 10.
ZEROS_BY_MARKOV = 0.3


def _phi1(x: FloatArray) -> FloatArray:
    """φ1(X) = X⁻¹(e^X − I) = Σ Xᵏ/(k + 1)!, without forming e^X − I, whose entries for a small X
    are differences of numbers near 1 (a chain of integrators sampled fast has entries dt, dt², dt³
    that e^X keeps only as rounding next to the 1s). Halving and doubling by
    φ1(2Y) = φ1(Y)·(I + Y·φ1(Y)/2), which subtracts nothing."""
    n = x.shape[0]
    identity = np.eye(n)
    norm = float(np.abs(x).sum(axis=0).max()) if n else 0.0
    if not math.isfinite(norm):
        raise OverflowError("φ1 of a non-finite matrix")
    halvings = 0 if norm <= PHI_TAYLOR_NORM else min(MAX_HALVINGS, math.ceil(math.log2(norm / PHI_TAYLOR_NORM)))
    y = np.ldexp(x, -halvings)
    term, phi = identity, identity
    for k in range(1, PHI_TAYLOR_TERMS + 1):
        term = term @ y / (k + 1)
        phi = phi + term
    with np.errstate(over="ignore", invalid="ignore"):
        for _ in range(halvings):
            phi = phi @ (identity + (y @ phi) / 2.0)
            y = 2.0 * y
    return np.asarray(phi, dtype=np.float64)


def _delta_roots(roots: Roots, mapped: Any) -> Roots:
    """Roots mapped one by one, conjugate pairs kept exact (the upper member is mapped)."""
    reals = np.array([mapped(complex(a)).real for a in roots.reals.tolist()], dtype=np.float64)
    upper = np.array([mapped(q) for q in roots.upper.tolist()], dtype=np.complex128)
    return Roots(reals, upper)


def delta_hold(zeros: ComplexArray, poles: ComplexArray, gain: float, dt: float, owner: str) -> Delta:
    """The exact zero-order-hold equivalent of gain·Π(s − zeros)/Π(s − poles) in δ.

    Its poles are (e^{p·dt} − 1)/dt, by expm1. Its state-space model is (Aδ, Bδ, C, D) =
    (A·φ1(A·dt), φ1(A·dt)·B, C, D) for the continuous one (A, B, C, D), a cascade of first- and
    second-order blocks: the model e^{A·dt}, ∫e^{Aτ}dτ·B of z, shifted by I and divided by dt, but
    computed without the subtraction. Its zeros and gain come from that model in one of two ways,
    whichever keeps more digits at this dt (measured against SciPy's hold equivalent on random
    plants, see ZEROS_BY_MARKOV):

    - sampled fast (every root within ZEROS_BY_MARKOV of the origin in units of 1/dt), from the
      numerator polynomial D(δ)·H(δ) = Σ dᵢ·M_{j−i}, with the Markov parameters M_k = C·Aδᵏ·Bδ
      (and M_-1 = D): its coefficients span many decades (the sampling zeros lie near −1/dt, the
      others near the plant's zeros), each computed to its own relative precision, which an
      eigenvalue solver working on the whole model would not keep;
    - otherwise, as the model's invariant zeros: the finite generalised eigenvalues of the pencil
      ([[Aδ, Bδ], [C, D]], diag(I, 0)) after a diagonal balancing that leaves them as they are,
      or the eigenvalues of Aδ − Bδ·C/D when D ≠ 0.

    The gain is D, else the first Markov parameter C·Bδ."""
    import scipy.linalg  # type: ignore[import-untyped]

    z_roots, p_roots = split_conjugates(zeros, "zeros", owner), split_conjugates(poles, "poles", owner)
    n = len(p_roots)
    overflow = ValueError(
        f"the {owner}'s hold equivalent for dt = {dt:.6g} s is beyond double precision (its response over one "
        "sample overflows): rescale time or choose another dt"
    )
    try:
        pd = _delta_roots(p_roots, lambda q: _expm1(q, dt) / dt)
    except OverflowError:
        raise overflow from None
    if n == 0:
        return np.zeros(0, np.complex128), np.zeros(0, np.complex128), gain
    a, b, c, d = realization(z_roots, p_roots, gain)
    try:
        phi = _phi1(a * dt)
    except OverflowError:
        raise overflow from None
    ad, bd = a @ phi, phi @ b
    delta_poles = pd.all()
    if not (np.all(np.isfinite(ad)) and np.all(np.isfinite(bd)) and np.all(np.isfinite(delta_poles))):
        raise overflow
    reach = float(np.max(np.abs(np.concatenate((zeros, poles))))) * dt
    found: npt.NDArray[Any]
    with np.errstate(over="ignore", invalid="ignore"):
        if reach <= ZEROS_BY_MARKOV:
            markov = [d]
            vector = bd
            for _ in range(n):
                markov.append(float(c @ vector))
                vector = ad @ vector
            denominator = np.poly(delta_poles).real
            numerator = np.array([sum(denominator[i] * markov[j - i] for i in range(j + 1)) for j in range(n + 1)])
            kd = float(numerator[0]) if d != 0.0 else float(numerator[1])
            found = np.roots(numerator) if d != 0.0 else np.roots(numerator[1:])
        elif d != 0.0:
            found = scipy.linalg.eigvals(ad - np.outer(bd, c) / d)
            kd = d
        else:
            pencil = np.zeros((n + 1, n + 1))
            pencil[:n, :n], pencil[:n, n], pencil[n, :n] = ad, bd, c
            balanced = scipy.linalg.matrix_balance(pencil, permute=False)[0]
            alpha, beta = scipy.linalg.eigvals(balanced, np.diag([1.0] * n + [0.0]), homogeneous_eigvals=True)
            finiteness = np.abs(beta) / (np.abs(alpha) + np.abs(beta))
            keep = np.argsort(-finiteness, kind="stable")[: n - 1]
            found = alpha[keep] / beta[keep]
            kd = float(c @ bd)
    found = np.asarray(found, dtype=np.complex128)
    if found.size != n - (d == 0.0) or not np.all(np.isfinite(found)) or kd == 0.0 or not math.isfinite(kd):
        raise ValueError(
            f"sampled every dt = {dt:.6g} s, the {owner}'s first response sample vanishes (its step response crosses "
            "zero exactly at dt), so the held model has a zero at infinity; choose another dt"
        )
    return split_conjugates(found, "sampled zeros", owner).all(), delta_poles, kd


def delta_plant(plant: PlantData, dt: float) -> Delta:
    """The plant behind a zero-order hold, in δ; ValueError where dt is beyond double precision."""
    zeros, poles, gain = plant
    # Over a sample far shorter than its time constants the plant acts as K/s^r, so the held
    # model's first response sample (its gain in z) is about K·dt^r/r!: where that underflows,
    # the sampled plant has no digits left.
    relative_degree = poles.size - zeros.size
    corners = np.abs(np.concatenate((zeros, poles)))
    if relative_degree > 0 and (corners.size == 0 or float(corners.max()) * dt < 1.0):
        size = (
            math.log10(abs(gain)) + relative_degree * math.log10(dt) - math.lgamma(relative_degree + 1) / math.log(10)
        )
        if size < math.log10(FIRST_SAMPLE_FLOOR):
            raise ValueError(
                f"dt = {dt:.6g} s is too short for the plant in double precision: its held response after one sample, "
                f"about K·dt^{relative_degree}/{relative_degree}! = 1e{size:.0f}, underflows; rescale time (for "
                "example seconds to milliseconds) or sample slower"
            )
    return delta_hold(zeros, poles, gain, dt, "plant")


def delta_controller(discrete: DiscreteController) -> Delta:
    """The discrete controller in δ, each root mapped from the controller in s as `discretize`
    maps it (Tustin: (z − 1)/dt = 2a/(dt·(K − a)); matching: (e^{a·dt} − 1)/dt; zeros at infinity
    to z = −1, δ = −2/dt; the hold: `delta_hold`), so that a root near z = 1 keeps its digits. The
    gain is the controller's in z times dt^(zeros − poles)."""
    dt = discrete.dt
    zeros, poles, gain = discrete.continuous
    if discrete.method == "zoh":
        return delta_hold(zeros, poles, gain, dt, "controller")
    z_roots, p_roots = split_conjugates(zeros, "zeros"), split_conjugates(poles, "poles")
    if discrete.method == "tustin":
        k = _tustin_constant(dt, discrete.prewarp)
        # A zero at s = K maps to z = ∞ and leaves the controller (discretize puts its factor in the gain).
        z_roots = Roots(z_roots.reals[z_roots.reals != k], z_roots.upper)

        def mapped(a: complex) -> complex:
            return 2.0 * a / (dt * (k - a))
    else:

        def mapped(a: complex) -> complex:
            return _expm1(a, dt) / dt

    at_nyquist = np.full(len(discrete.poles) - len(z_roots), -2.0 / dt, dtype=np.complex128)
    delta_zeros = np.concatenate((_delta_roots(z_roots, mapped).all(), at_nyquist))
    delta_poles = _delta_roots(p_roots, mapped).all()
    with np.errstate(over="ignore", under="ignore"):
        delta_gain = float(discrete.gain * np.float64(dt) ** (delta_zeros.size - delta_poles.size))
    return delta_zeros, delta_poles, delta_gain


def in_z(model: Delta, dt: float) -> tuple[ComplexArray, ComplexArray, float]:
    """A model in δ as zeros, poles and gain in z."""
    zeros, poles, gain = model
    with np.errstate(over="ignore", under="ignore"):
        kz = float(gain * np.float64(dt) ** (poles.size - zeros.size))
    return 1.0 + dt * zeros, 1.0 + dt * poles, kz


@dataclass(frozen=True)
class _Loop:
    """The sampled loop K·Π(z − zeros)/Π(z − poles), its delta form and closed-loop poles."""

    zeros: ComplexArray
    poles: ComplexArray
    gain: float
    dt: float
    delta: LoopBatch
    delta_poles: ComplexArray
    log_radius: FloatArray

    @property
    def stable(self) -> bool:
        return bool(np.all(self.log_radius < 0.0))

    @property
    def closed_loop_poles(self) -> ComplexArray:
        return np.asarray(1.0 + self.delta_poles * self.dt, dtype=np.complex128)


def sampled_loop(plant: Delta, controller: Delta, dt: float) -> _Loop:
    """The loop of the held plant and the discrete controller (both in δ), closed: its closed-loop
    poles are the roots of the delta form's characteristic polynomial, with NumPy."""
    zeros = np.concatenate((plant[0], controller[0]))
    poles = np.concatenate((plant[1], controller[1]))
    delta_gain = plant[2] * controller[2]
    z_zeros, z_poles, gain = in_z((zeros, poles, delta_gain), dt)
    if not (math.isfinite(delta_gain) and delta_gain != 0.0 and math.isfinite(gain) and gain != 0.0):
        raise ValueError(
            f"the sampled loop's numbers are beyond double precision at dt = {dt:.6g} s (its gain in δ is "
            f"{delta_gain!r}, in z {gain!r}): rescale time so that the loop's poles lie nearer 1 rad/s"
        )
    batch = LoopBatch(zeros[None, :], poles[None, :], np.array([delta_gain]))
    if batch.cancels_highest_power()[0]:
        raise ValueError(
            "the sampled loop is ill-posed: 1 + L(z) vanishes as z → ∞ (the plant's and the controller's "
            "direct feedthrough give a loop gain of -1 there), so no causal closed loop exists"
        )
    delta_poles = batch.closed_loop_poles()[0]
    if not np.all(np.isfinite(delta_poles)):
        raise ValueError(f"the sampled loop's closed-loop poles cannot be computed at dt = {dt:.6g} s")
    log_radius, _ = _log_radius_and_angle(delta_poles * dt)
    return _Loop(z_zeros, z_poles, gain, dt, batch, delta_poles, log_radius)


# -- the check ------------------------------------------------------------------------------------------


def _descending(roots: ComplexArray) -> ComplexArray:
    """Roots in a fixed order, whatever order the root finder gave them in: by real part, largest
    first, then by imaginary part."""
    return np.asarray(roots[np.lexsort((-roots.imag, -roots.real))], dtype=np.complex128)


def _fmt(value: float, digits: int = 4) -> str:
    return f"{value:.{digits}g}"


def _poles_text(poles: ComplexArray) -> str:
    shown = []
    for p in sorted(poles.tolist(), key=lambda p: (-abs(p), p.real, p.imag)):
        if p.imag < 0:
            continue
        digits = _root_digits(p, True)
        text = f"{p.real:.{digits}g}±{p.imag:.4g}j" if p.imag > 0 else f"{p.real:.{digits}g}"
        shown.append(f"{text} (|z| = {abs(p):.{digits}g})")
    return ", ".join(shown) or "none"


def _margin(value: float, unit: str) -> str:
    if math.isnan(value):
        return "n/a"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return f"{value:.4g}{unit}"


@dataclass(frozen=True, kw_only=True)
class SampledCheck(Judged):
    """The verdict on the loop as it will run: the plant behind a zero-order hold, the controller
    discretised every `dt` seconds by `method` (and `prewarp`), unity negative feedback in z.

    `controller` is the ``DiscreteController``, `plant` the plant's exact hold equivalent as
    (zeros, poles, gain) in z, `closed_loop_poles` the sampled loop's poles in z and `stable`
    whether all lie strictly inside the unit circle. The step figures (`overshoot` in percent,
    `settling_time` the first sample instant from which every sample stays within ±2 %,
    `final_value`, `peak_time`) are those of the output at the sample instants; NaN when the
    sampled loop is unstable. The `continuous_*` figures are the continuous loop's, beside them.
    `margins` are the sampled loop's (frequencies in rad/s up to the Nyquist frequency π/dt),
    `continuous_margins` the continuous loop's, `phase_margin_lost` the difference of their phase
    margins in degrees (NaN where either has none). `crossover` is the frequency the sample-rate
    rule is judged by (rad/s; NaN without one). `findings` lists what the check found, errors
    first; `warnings` the messages of the errors and warnings; `ok` is true when there are none.
    `continuous` is the continuous ``DesignCheck`` when a `spec` was given.
    """

    dt: float
    method: Discretization
    prewarp: float | None
    controller: DiscreteController
    plant: tuple[ComplexArray, ComplexArray, float]
    closed_loop_poles: ComplexArray
    stable: bool
    overshoot: float
    peak_time: float
    settling_time: float
    final_value: float
    continuous_overshoot: float
    continuous_settling_time: float
    continuous_final_value: float
    phase_margin_lost: float
    crossover: float
    findings: tuple[Finding, ...] = ()
    margins: Margins | None = field(default=None, repr=False, compare=False)
    continuous_margins: Margins | None = field(default=None, repr=False, compare=False)
    continuous: DesignCheck | None = field(default=None, repr=False, compare=False)
    step: SampledStep | None = field(default=None, repr=False, compare=False)

    def step_response(self, samples: int) -> tuple[FloatArray, FloatArray]:
        """(time, output) of the first `samples` samples of the sampled loop's unit-step response;
        ValueError for an unstable sampled loop."""
        if self.step is None:
            raise ValueError("the sampled loop is unstable: its step response grows without bound")
        if isinstance(samples, bool) or not isinstance(samples, (int, np.integer)) or samples < 1:
            raise ValueError(f"samples must be a whole number ≥ 1, got {samples!r}")
        index = np.arange(float(samples))
        return index * self.dt, self.step.at(index)

    def _verdict(self) -> str:
        counts = [(level, sum(f.level == level for f in self.findings)) for level in ("error", "warning")]
        parts = [f"{n} {level}{'s' if n > 1 else ''}" for level, n in counts if n]
        return ", ".join(parts) if parts else "ok"

    TITLE = "Sampled check"

    def _rows(self) -> list[tuple[str, str]]:
        how = self.method + (f" prewarped at {self.prewarp:.6g} rad/s" if self.prewarp else "")
        plant_zeros, plant_poles, plant_gain = self.plant
        rows = [
            ("sample period", f"{_fmt(self.dt, 6)} s ({how}), Nyquist frequency {_fmt(math.pi / self.dt)} rad/s"),
            ("plant (zero-order hold)", "P(z) = " + factored(plant_zeros, plant_poles, plant_gain, "z")),
            ("controller", self.controller.describe().splitlines()[0]),
            ("closed-loop poles (z)", _poles_text(self.closed_loop_poles)),
            ("stable", "yes" if self.stable else "no"),
        ]
        if math.isfinite(self.crossover):
            rows.append(("crossover ωc·dt", f"{self.crossover * self.dt:.3g} rad (ωc = {_fmt(self.crossover)} rad/s)"))
        if self.stable:
            rows.append(("final value", f"{_fmt(self.final_value)} (continuous {_fmt(self.continuous_final_value)})"))
            rows.append(("overshoot", f"{self.overshoot:.2f} % (continuous {self.continuous_overshoot:.2f} %)"))
            rows.append(
                (
                    "settling time (2 %)",
                    f"{_fmt(self.settling_time)} s (continuous {_fmt(self.continuous_settling_time)} s)",
                )
            )
        sampled, continuous = self.margins, self.continuous_margins
        if sampled is not None and self.stable:
            before = continuous.phase_margin if continuous is not None else math.nan
            text = f"{_margin(sampled.phase_margin, '°')}"
            if math.isfinite(sampled.gain_crossover):
                text += f" at {_fmt(sampled.gain_crossover)} rad/s"
            text += f" (continuous {_margin(before, '°')}"
            if math.isfinite(self.phase_margin_lost):
                text += f", {self.phase_margin_lost:.3g}° lost"
            rows.append(("phase margin", text + ")"))
            gain = f"{_margin(sampled.gain_margin_db, ' dB')}"
            if math.isfinite(sampled.phase_crossover):
                gain += f" at {_fmt(sampled.phase_crossover)} rad/s"
            if continuous is not None:
                gain += f" (continuous {_margin(continuous.gain_margin_db, ' dB')})"
            rows.append(("gain margin", gain))
        return rows

    def to_html(self) -> str:
        """The verdict as an HTML block: the verdict, the findings by level (errors red, warnings
        amber, notes grey), then the table."""
        items = "".join(
            f"<li class='finding finding-{f.level}' data-code='{html.escape(f.code)}' style='color:"
            f"{LEVEL_COLOURS[f.level]}'><strong>{html.escape(f.level)}</strong>: {html.escape(f.message)}</li>"
            for f in self.findings
        )
        rows = "".join(
            f"<tr><th style='text-align:left'>{html.escape(name)}</th><td style='text-align:left'>"
            f"{html.escape(value)}</td></tr>"
            for name, value in self._rows()
        )
        return (
            f"<div class='sampled-check'><strong>Sampled check: {html.escape(self._verdict())}</strong>"
            + (f"<ul class='findings'>{items}</ul>" if items else "")
            + f"<table>{rows}</table></div>"
        )


@dataclass(frozen=True)
class _Continuous:
    """What the sampled verdict needs of the continuous loop, computed once per plant and
    controller."""

    margins: Margins | None
    problem: str  # why the continuous margins could not be computed ("" when they were)
    crossover: float
    fastest: float  # the fastest of the crossover and the controller's nonzero roots (rad/s); NaN if none
    check: DesignCheck | None
    overshoot: float
    settling_time: float
    final_value: float


def _speed(found: Margins | None, spec: ControllerSpec | Location | None) -> float:
    """The frequency the sample rate is judged by: the continuous loop's highest gain crossover,
    else its closed-loop bandwidth, else the speed |s*| of the spec's target; NaN without any."""
    if found is not None:
        if found.gain_crossovers:
            return max(found.gain_crossovers)
        if math.isfinite(found.bandwidth) and found.bandwidth > 0:
            return found.bandwidth
    if spec is not None:
        target = spec.target if isinstance(spec, ControllerSpec) else spec
        size = abs(complex(target.real, target.imag))
        if math.isfinite(size) and size > 0:
            return size
    return math.nan


def _continuous(
    plant: System, controller: System, spec: ControllerSpec | Location | None, *, step: bool
) -> _Continuous:
    verdict = check(plant, controller, spec, step=step) if spec is not None else None
    problem = ""
    try:
        found: Margins | None = margins(plant, controller)
    except ValueError as error:
        found, problem = None, str(error)
    crossover = _speed(found, spec)
    roots = np.abs(np.concatenate(zpk(controller)[:2]))
    roots = roots[roots > 0]
    candidates = [crossover] if math.isfinite(crossover) else []
    candidates += [float(roots.max())] if roots.size else []
    fastest = max(candidates) if candidates else math.nan
    overshoot = settling = final = math.nan
    if verdict is not None:
        overshoot, settling, final = verdict.overshoot, verdict.settling_time, verdict.final_value
    elif step:
        try:
            response = step_response(plant, controller)
        except ValueError:
            pass
        else:
            overshoot, settling, final = response.overshoot, response.settling_time, response.final_value
    return _Continuous(found, problem, crossover, fastest, verdict, overshoot, settling, final)


def _findings(loop: _Loop, dt: float, found: Margins | None, continuous: _Continuous, lost: float) -> list[Finding]:
    result: list[Finding] = []
    if not loop.stable:
        poles = loop.closed_loop_poles[loop.log_radius >= 0.0]
        also = "" if continuous.margins is None or continuous.margins.stable else " (the continuous loop is too)"
        result.append(
            finding(
                "sampled-unstable",
                f"Sampled every {dt:.4g} s, the loop is unstable{also}: closed-loop "
                f"pole{'s' if poles.size > 1 else ''} {_poles_text(poles)} on or outside the unit circle.",
            )
        )
    before = continuous.margins
    if loop.stable and found is not None and before is not None:
        reasons = []
        if math.isfinite(lost) and lost > PHASE_MARGIN_LOSS_MAX:
            reasons.append(
                f"it costs {lost:.3g}° of phase margin ({before.phase_margin:.3g}° continuous, "
                f"{found.phase_margin:.3g}° sampled; at most {PHASE_MARGIN_LOSS_MAX:g}° is the limit)"
            )
        if found.phase_margin < PHASE_MARGIN_MIN <= before.phase_margin:
            reasons.append(
                f"the phase margin falls to {found.phase_margin:.3g}°, below the {PHASE_MARGIN_MIN:g}° recommended, "
                f"from {before.phase_margin:.3g}°"
            )
        if found.gain_margin_db < GAIN_MARGIN_MIN_DB <= before.gain_margin_db:
            reasons.append(
                f"the gain margin falls to {found.gain_margin_db:.3g} dB at {found.phase_crossover:.3g} rad/s, below "
                f"the {GAIN_MARGIN_MIN_DB:g} dB recommended, from {_margin(before.gain_margin_db, ' dB')}"
            )
        if reasons:
            result.append(
                finding("sampling-margin", f"Sampling every {dt:.4g} s eats the margins: " + "; ".join(reasons) + ".")
            )
    crossover = continuous.crossover
    if math.isfinite(crossover) and crossover * dt > SAMPLE_RATE_LIMIT:
        result.append(
            finding(
                "sample-rate",
                f"The sample rate is too slow for the crossover: ωc·dt = {crossover * dt:.3g} rad (ωc = "
                f"{crossover:.4g} rad/s), above {SAMPLE_RATE_LIMIT:g}; {2 * math.pi / (crossover * dt):.3g} samples "
                f"per crossover period. Sample at dt ≤ {SAMPLE_RATE_LIMIT / crossover:.3g} s.",
            )
        )
    fastest = continuous.fastest
    if math.isfinite(fastest) and fastest * dt < FAST_SAMPLING_LIMIT:
        result.append(
            finding(
                "fast-sampling",
                f"The sample period is far shorter than the loop needs: Ω·dt = {fastest * dt:.2g} (Ω = {fastest:.4g} "
                f"rad/s, the fastest of the crossover and the controller's roots), below {FAST_SAMPLING_LIMIT:g}. "
                "Every controller root lies that close to z = 1, and a second-order section keeps its pair's "
                f"distance from 1 in 1 + a1 + a2, at most (Ω·dt)² = {(fastest * dt) ** 2:.2g}, which single "
                f"precision rounds by {SINGLE_PRECISION_ROUNDING:.1g}: run the controller in double, or sample slower.",
            )
        )
    return result


def _sampled_margins(loop: _Loop, dt: float) -> Margins | None:
    try:
        found = sampled_loop_margins(loop.zeros[None, :], loop.poles[None, :], np.array([loop.gain]), dt)
    except ValueError:
        return None
    return margins_of(found, 0) if bool(found.valid[0]) else None


def _lost(before: Margins | None, after: Margins | None) -> float:
    if before is None or after is None:
        return math.nan
    if not (math.isfinite(before.phase_margin) and math.isfinite(after.phase_margin)):
        return math.nan
    return before.phase_margin - after.phase_margin


def _arguments(plant: object, controller: object) -> tuple[System, System, PlantData]:
    if not isinstance(plant, System):
        raise TypeError(f"plant must be a plantwright System, got {type(plant).__name__}")
    if not isinstance(controller, System):
        raise TypeError(f"controller must be a plantwright System, got {type(controller).__name__}")
    data = _plant_data(plant)
    # The rule of the continuous verdict's `scale` finding: beyond it the closed-loop poles are
    # rounding noise, in s as in δ.
    controller_zeros, controller_poles, _ = zpk(controller)
    roots = np.concatenate((data[0], data[1], controller_zeros, controller_poles))
    magnitudes = np.abs(roots[(roots != 0) & np.isfinite(roots)])
    degree = max(data[1].size + controller_poles.size, data[0].size + controller_zeros.size, 1)
    for magnitude in (magnitudes.max(initial=1.0), magnitudes.min(initial=1.0)):
        if abs(math.log10(magnitude)) * degree > SCALE_DECADES:
            raise ValueError(
                f"the loop's numbers are beyond double precision: a root of size {magnitude:.3g} raised to the loop's "
                f"degree {degree} is beyond 1e±{SCALE_DECADES:.0f}. Rescale time (for example seconds to "
                "milliseconds) so that the poles lie nearer 1"
            )
    return plant, controller, data


def _judge(
    plant: PlantData,
    controller: System,
    dt: float,
    method: Discretization,
    prewarp: float | None,
    continuous: _Continuous,
) -> tuple[DiscreteController, tuple[ComplexArray, ComplexArray, float], _Loop, Margins | None, float, list[Finding]]:
    discrete = discretize(controller, dt, method, prewarp=prewarp)
    held = delta_plant(plant, dt)
    loop = sampled_loop(held, delta_controller(discrete), dt)
    z_zeros, z_poles, z_gain = in_z(held, dt)
    plant_z = (_descending(z_zeros), _descending(z_poles), z_gain)
    found = _sampled_margins(loop, dt) if loop.stable else None
    lost = _lost(continuous.margins, found)
    return discrete, plant_z, loop, found, lost, _findings(loop, dt, found, continuous, lost)


def check_sampled(
    plant: System,
    controller: System,
    dt: float,
    spec: ControllerSpec | Location | None = None,
    *,
    method: Discretization = "tustin",
    prewarp: float | None = None,
) -> SampledCheck:
    """Judges the loop as it will run: `plant` behind a zero-order hold (its exact hold
    equivalent), `controller` discretised every `dt` seconds by ``discretize(controller, dt,
    method, prewarp=prewarp)``, unity negative feedback in z.

    Finds whether the sampled loop is stable (every closed-loop pole strictly inside the unit
    circle), its step figures at the sample instants beside the continuous loop's, its exact
    margins (the hold's half-sample delay included) and the phase margin sampling costs, and
    reports, from the table of findings: ``sampled-unstable`` (error), ``sampling-margin``,
    ``sample-rate`` (warnings) and ``fast-sampling`` (note); docs/lab.md gives their thresholds
    and references. `spec` (the design's ControllerSpec or target) adds the continuous verdict
    (``SampledCheck.continuous``) and, for a loop without a crossover, judges the rate by the
    target's speed.

    Raises TypeError for a plant or controller that is not a System, ValueError for a `dt` that
    is not a finite number > 0, a plant that is improper or not finite, and whatever
    ``discretize`` refuses (saying why).

    >>> from plantwright_lab import system
    >>> plant, controller = system(poles=[0, -1]), system(gain=1.0)
    >>> check_sampled(plant, controller, 0.1).stable, check_sampled(plant, controller, 4.0).stable
    (True, False)
    """
    plant, controller, data = _arguments(plant, controller)
    step = _positive(dt, "dt")
    continuous = _continuous(plant, controller, spec, step=True)
    discrete, plant_z, loop, found, lost, findings = _judge(data, controller, step, method, prewarp, continuous)
    nan = math.nan
    response = None
    figures = _Figures(nan, nan, nan)
    final = nan
    if loop.stable:
        response, figures = sampled_step(loop.delta, loop.delta_poles, step)
        final = response.final
    return SampledCheck(
        dt=step,
        method=method,
        prewarp=discrete.prewarp,
        controller=discrete,
        plant=plant_z,
        closed_loop_poles=loop.closed_loop_poles,
        stable=loop.stable,
        overshoot=figures.overshoot,
        peak_time=figures.peak_time,
        settling_time=figures.settling_time,
        final_value=final,
        continuous_overshoot=continuous.overshoot,
        continuous_settling_time=continuous.settling_time,
        continuous_final_value=continuous.final_value,
        phase_margin_lost=lost,
        crossover=continuous.crossover,
        findings=ordered(findings),
        margins=found,
        continuous_margins=continuous.margins,
        continuous=continuous.check,
        step=response,
    )


# -- the longest period that passes ----------------------------------------------------------------------

# The scan upward from the shortest period tried takes this many periods per decade; the
# bisection between the last that passed and the first that failed then stops when the two are
# within this relative distance, and the one that passed is returned.
SEARCH_POINTS_PER_DECADE = 8
SEARCH_TOLERANCE = 1e-4
# The scan starts where fast sampling begins (FAST_SAMPLING_LIMIT/Ω), but never more than this many
# decades below the longest period the sample-rate rule allows.
SEARCH_DECADES = 6.0


def suggest_dt(
    plant: System,
    controller: System,
    *,
    method: Discretization = "tustin",
    spec: ControllerSpec | Location | None = None,
) -> float:
    """The longest sample period (seconds) that keeps the sampled loop within the limits: stable,
    no more phase margin lost than allowed, the margins kept, and the sample-rate rule met, i.e.
    no error or warning among ``check_sampled``'s findings (the ``fast-sampling`` note does not
    count).

    The search runs on a log scale from where fast sampling would begin (FAST_SAMPLING_LIMIT/Ω,
    at most SEARCH_DECADES decades down) up to the longest period the sample-rate rule allows,
    SAMPLE_RATE_LIMIT/ωc: it scans upward with SEARCH_POINTS_PER_DECADE periods per decade to the
    first that fails, then bisects between it and the last that passed until they are within
    SEARCH_TOLERANCE relative, and returns the one that passed. Every period below it on the scan
    passes too. Bounded: at most some fifty checks.

    Raises ValueError, saying why, when the loop has no crossover, bandwidth or target to set a
    rate by, or when already the shortest period tried fails (an unstable continuous loop, or
    margins below the recommended ones that sampling cannot improve).

    >>> from plantwright_lab import system
    >>> round(suggest_dt(system(poles=[0, -1]), system(gain=1.0)), 3)
    0.451
    """
    plant, controller, data = _arguments(plant, controller)
    continuous = _continuous(plant, controller, spec, step=False)
    if continuous.problem and spec is None:
        raise ValueError(f"the continuous loop's margins, which set the rate, cannot be computed: {continuous.problem}")
    if not math.isfinite(continuous.crossover):
        raise ValueError(
            "the loop has no gain crossover and no finite bandwidth to choose a sample rate by; give the spec (its "
            "target's speed then sets it)"
        )
    if continuous.margins is not None and not continuous.margins.stable:
        raise ValueError("the continuous loop is unstable: no sample period makes its sampled loop stable")
    upper = SAMPLE_RATE_LIMIT / continuous.crossover
    lower = max(FAST_SAMPLING_LIMIT / continuous.fastest, upper * 10.0**-SEARCH_DECADES)

    def failures(dt: float) -> list[str]:
        try:
            found = _judge(data, controller, dt, method, None, continuous)[-1]
        except ValueError as error:
            return [str(error)]
        return [f.message for f in found if f.level != "note"]

    count = max(1, math.ceil(SEARCH_POINTS_PER_DECADE * math.log10(upper / lower)))
    scan = lower * (upper / lower) ** (np.arange(count + 1) / count)
    scan[-1] = upper
    passed = math.nan
    failed = math.nan
    for dt in scan.tolist():
        problems = failures(dt)
        if problems:
            if math.isnan(passed):
                raise ValueError(
                    f"no sample period keeps the sampled loop within the limits: already at dt = {dt:.4g} s "
                    + " ".join(problems)
                )
            failed = dt
            break
        passed = dt
    if math.isnan(failed):
        return passed
    while failed / passed > 1.0 + SEARCH_TOLERANCE:
        middle = math.sqrt(passed * failed)
        if failures(middle):
            failed = middle
        else:
            passed = middle
    return passed


__all__ = ["SampledCheck", "check_sampled", "suggest_dt"]
