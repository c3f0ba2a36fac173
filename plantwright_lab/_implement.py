"""From a controller designed in s to one that runs every dt seconds: the bilinear transform
(Tustin, optionally prewarped), the zero-order hold and pole-zero matching, each giving the
controller's zeros, poles and gain in z and the second-order sections that run it.

Each method works on the zeros and poles themselves rather than on polynomial coefficients, so
that a lag pole at -1e-4 or a double integrator comes through as accurately as its location
allows: Tustin and matching map every root by a formula, and the hold's poles are exactly
e^{pT}; only the hold's zeros are computed (the generalised eigenvalues of the sampled
state-space model, which is built from first- and second-order blocks, never from companion
matrices of the whole polynomial).
"""

import cmath
import math
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from plantwright import System

from ._arguments import real_number
from ._conversions import PlantData, zpk
from ._types import ComplexArray, FloatArray

Discretization = Literal["tustin", "zoh", "matched"]
METHODS: tuple[Discretization, ...] = ("tustin", "zoh", "matched")

EPS = float(np.finfo(np.float64).eps)
# Two roots are a conjugate pair when they agree to this many units of roundoff of their size
# (SciPy's zpk2sos uses the same tolerance), so that roots of a real polynomial computed by
# LAPACK or numpy.roots pair up while typing mistakes do not.
CONJUGATE_TOLERANCE = 100 * EPS


# -- conjugate structure ---------------------------------------------------------------------


@dataclass(frozen=True)
class Roots:
    """The roots of a real polynomial: the real ones, and one root of each conjugate pair (the
    one with a positive imaginary part)."""

    reals: FloatArray
    upper: ComplexArray

    def __len__(self) -> int:
        return self.reals.size + 2 * self.upper.size

    def all(self) -> ComplexArray:
        """Every root: the real ones first, then each pair as q, conj(q), exact conjugates."""
        pairs = np.empty(2 * self.upper.size, dtype=np.complex128)
        pairs[0::2], pairs[1::2] = self.upper, np.conj(self.upper)
        return np.concatenate([self.reals.astype(np.complex128), pairs])


def split_conjugates(roots: ComplexArray, name: str, owner: str = "controller") -> Roots:
    """`roots` as real roots and conjugate pairs; ValueError when a complex root has no partner.

    A root whose imaginary part is within the tolerance of its size counts as real; each pair is
    made exactly conjugate (the mean of the two), so that every coefficient built from it is real.
    """
    scale = CONJUGATE_TOLERANCE * np.abs(roots)
    real = np.abs(roots.imag) <= scale
    upper = [i for i in np.flatnonzero(~real) if roots[i].imag > 0]
    lower = [i for i in np.flatnonzero(~real) if roots[i].imag < 0]
    paired: list[complex] = []
    for i in upper:
        if lower:
            candidates = np.conj(roots[lower])
            j = int(np.argmin(np.abs(candidates - roots[i])))
            if abs(candidates[j] - roots[i]) <= max(scale[i], scale[lower[j]]):
                paired.append(complex((roots[i] + candidates[j]) / 2))
                del lower[j]
                continue
        raise ValueError(
            f"the {owner}'s {name} are not closed under conjugation ({_complex_text(roots[i])} has no partner "
            f"{_complex_text(np.conj(roots[i]))}): a real {owner}'s complex {name} come in conjugate pairs"
        )
    if lower:
        raise ValueError(
            f"the {owner}'s {name} are not closed under conjugation ({_complex_text(roots[lower[0]])} has no "
            f"partner {_complex_text(np.conj(roots[lower[0]]))}): a real {owner}'s complex {name} come in "
            "conjugate pairs"
        )
    return Roots(roots[real].real.copy(), np.array(paired, dtype=np.complex128))


def _complex_text(value: complex) -> str:
    return f"{value.real:.6g}{value.imag:+.6g}j"


# -- second-order sections -------------------------------------------------------------------


Section = tuple[list[complex], list[complex]]  # (poles, zeros) of one section, conjugates included


def _nearest_zeros(
    group: list[complex], real_zeros: list[float], pair_zeros: list[complex], two: int, one: int
) -> tuple[list[int], int | None]:
    """The zeros one group of poles takes: (indices into `real_zeros`, index into `pair_zeros` or
    None). As many as the group has poles when the zeros left can still be placed in the `two`
    groups of two poles and `one` group of one that follow, the nearest such choice."""

    def distance(w: complex) -> float:
        return min(abs(w - p) for p in group)

    by_distance = sorted(range(len(real_zeros)), key=lambda i: distance(real_zeros[i]))
    options: list[tuple[int, float, list[int], int | None]] = [(0, 0.0, [], None)]  # (count, cost, reals, pair)
    if by_distance:
        options.append((1, distance(real_zeros[by_distance[0]]), by_distance[:1], None))
    if len(group) == 2:
        if len(by_distance) >= 2:
            cost = distance(real_zeros[by_distance[0]]) + distance(real_zeros[by_distance[1]])
            options.append((2, cost, by_distance[:2], None))
        if pair_zeros:
            nearest = min(range(len(pair_zeros)), key=lambda i: distance(pair_zeros[i]))
            options.append((2, 2 * distance(pair_zeros[nearest]), [], nearest))

    def feasible(option: tuple[int, float, list[int], int | None]) -> bool:
        pairs_left = len(pair_zeros) - (option[3] is not None)
        reals_left = len(real_zeros) - len(option[2])
        return pairs_left <= two and 2 * pairs_left + reals_left <= 2 * two + one

    _, _, reals, pair = min((o for o in options if feasible(o)), key=lambda o: (-o[0], o[1]))
    return reals, pair


def pair_sections(zeros: Roots, poles: Roots, urgency: Callable[[complex], float]) -> list[Section]:
    """Poles grouped into sections of one or two, each given the zeros nearest to them.

    Poles are grouped as conjugate pairs, and the real ones two by two in order of `urgency`
    (their distance from the stability boundary); with an odd number, the real pole farthest
    from it is alone. The groups take their zeros in order of urgency, each the nearest zeros
    it can take (a conjugate pair, two real zeros or one) while the zeros left can still be
    placed in the groups left. Returns the groups in that order, the most urgent first.
    """
    real_poles = sorted(poles.reals.tolist(), key=urgency)
    groups: list[list[complex]] = [[complex(q), complex(q).conjugate()] for q in poles.upper]
    groups += [[complex(real_poles[i]), complex(real_poles[i + 1])] for i in range(0, len(real_poles) - 1, 2)]
    if len(real_poles) % 2:
        groups.append([complex(real_poles[-1])])
    groups.sort(key=lambda group: min(urgency(p) for p in group))

    real_zeros = zeros.reals.tolist()
    pair_zeros = [complex(q) for q in zeros.upper]
    sections: list[Section] = []
    for index, group in enumerate(groups):
        rest = groups[index + 1 :]
        two, one = sum(len(g) == 2 for g in rest), sum(len(g) == 1 for g in rest)
        chosen_reals, chosen_pair = _nearest_zeros(group, real_zeros, pair_zeros, two, one)
        section_zeros = [complex(real_zeros[i]) for i in chosen_reals]
        if chosen_pair is not None:
            q = pair_zeros.pop(chosen_pair)
            section_zeros += [q, q.conjugate()]
        for i in sorted(chosen_reals, reverse=True):
            del real_zeros[i]
        sections.append((group, section_zeros))
    return sections


def monic(roots: list[complex]) -> list[float]:
    """Coefficients of the monic polynomial with these roots (none, one, two real roots or one
    conjugate pair), highest power first, computed in real arithmetic."""
    if not roots:
        return [1.0]
    if len(roots) == 1:
        return [1.0, -roots[0].real]
    a, b = roots
    if a.imag != 0.0:  # a conjugate pair: (z - q)(z - conj q) = z² - 2 Re q z + |q|²
        return [1.0, -2.0 * a.real, a.real * a.real + a.imag * a.imag]
    return [1.0, -(a.real + b.real), a.real * b.real]


def second_order_sections(zeros: Roots, poles: Roots, gain: float) -> FloatArray:
    """Sections [b0 b1 b2 1 a1 a2] in SciPy's layout (coefficients of z^0, z^-1, z^-2), whose
    cascade is gain·Π(z - zeros)/Π(z - poles).

    Pairing and order follow Jackson's rules, as scipy.signal.zpk2sos(pairing="nearest") does:
    each pole pair takes the zeros nearest to it, and the sections whose poles are nearest the
    unit circle (the highest peaks) come last, so that the earlier sections do not amplify the
    rounding noise that feeds them. The gain goes into the first section. A section with fewer
    zeros than poles starts its numerator with zeros (a delay), so that the cascade keeps the
    controller's relative degree (zpk2sos adds zeros at the origin instead, which shifts the
    response by a sample).
    """
    if len(poles) == 0:
        return np.array([[gain, 0.0, 0.0, 1.0, 0.0, 0.0]])
    sections = pair_sections(zeros, poles, lambda p: abs(abs(p) - 1.0))[::-1]
    sos = np.zeros((len(sections), 6))
    for row, (section_poles, section_zeros) in zip(sos, sections, strict=True):
        a = monic(section_poles)
        b = [0.0] * (len(section_poles) - len(section_zeros)) + monic(section_zeros)
        row[: len(b)] = b
        row[3 : 3 + len(a)] = a
    sos[0, :3] *= gain
    return sos


# -- the three methods -------------------------------------------------------------------------


def ratio(numerator: Iterable[float], denominator: Iterable[float]) -> float:
    """Π numerator / Π denominator without intermediate overflow or underflow: the mantissas are
    multiplied (rounded as plain products are) and the binary exponents added apart.
    Raises ValueError when the result itself is out of range."""
    mantissa, exponent = 1.0, 0
    for factor, sign in [(f, 1) for f in numerator] + [(f, -1) for f in denominator]:
        m, e = math.frexp(factor)
        mantissa = mantissa * m if sign > 0 else mantissa / m
        exponent += sign * e
        mantissa, e = math.frexp(mantissa)
        exponent += e
    try:
        result = math.ldexp(mantissa, exponent)
    except OverflowError:
        result = math.inf
    if result == 0.0 or not math.isfinite(result):
        raise ValueError(
            f"the discrete controller's gain is out of the floating-point range (about 2^{exponent}); "
            "the controller's roots are too extreme for this dt"
        )
    return result


def _tustin_constant(dt: float, prewarp: float | None) -> float:
    """K in s = K (z - 1)/(z + 1): 2/dt, or ω0/tan(ω0 dt/2) so that z = e^{jω0 dt} maps to s = jω0."""
    if prewarp is None:
        return 2.0 / dt
    return prewarp / math.tan(prewarp * dt / 2.0)


def tustin(zeros: Roots, poles: Roots, gain: float, dt: float, prewarp: float | None) -> tuple[Roots, Roots, float]:
    """The bilinear transform z = (K + s)/(K - s): s - a becomes (K - a)(z - z_a)/(z + 1) with
    z_a = (K + a)/(K - a), so the gain collects Π(K - zeros)/Π(K - poles) and each zero at
    infinity becomes a zero at z = -1 (the Nyquist frequency, where s = ∞ is mapped). A zero at
    exactly s = K becomes the constant -2K/(z + 1): a zero at infinity in z."""
    k = _tustin_constant(dt, prewarp)
    where = f"s = {k:.6g} ({'2/dt' if prewarp is None else 'prewarp/tan(prewarp·dt/2)'})"

    def mapped(roots: Roots, kind: str) -> tuple[Roots, list[float]]:
        factors: list[float] = []
        reals: list[float] = []
        for a in roots.reals.tolist():
            d = k - a
            if d == 0.0:
                if kind == "pole":
                    raise ValueError(
                        f"the controller has a pole at {where}, which the bilinear transform maps to z = ∞: "
                        "no causal discrete controller has it; choose another dt"
                    )
                factors.append(-2.0 * k)
                continue
            reals.append((k + a) / d)
            factors.append(d)
        upper = []
        for q in roots.upper.tolist():
            w = k - q
            upper.append((k + q) / w)
            factors.append(w.real * w.real + w.imag * w.imag)
        return Roots(np.array(reals), np.array(upper, dtype=np.complex128)), factors

    zd, zero_factors = mapped(zeros, "zero")
    pd, pole_factors = mapped(poles, "pole")
    at_nyquist = np.full(len(poles) - len(zeros), -1.0)
    zd = Roots(np.concatenate([zd.reals, at_nyquist]), zd.upper)
    return zd, pd, gain * ratio(zero_factors, pole_factors)


def _expm1(a: complex, dt: float) -> complex:
    """e^{a dt} - 1, accurate also where a dt is small (where e^{a dt} - 1 would cancel)."""
    x, y = a.real * dt, a.imag * dt
    if y == 0.0:
        return complex(math.expm1(x))
    half = math.sin(y / 2.0)
    return complex(math.expm1(x) * math.cos(y) - 2.0 * half * half, math.exp(x) * math.sin(y))


def _check_below_nyquist(roots: Roots, dt: float, kind: str, method: str) -> None:
    nyquist = math.pi / dt
    for q in roots.upper.tolist():
        if abs(q.imag) >= nyquist:
            raise ValueError(
                f"the controller's {kind}s {_complex_text(q)} and its conjugate oscillate at {abs(q.imag):.6g} rad/s, "
                f"at or above the Nyquist frequency π/dt = {nyquist:.6g} rad/s: sampled every dt = {dt:.6g} s they "
                f"alias (method {method!r} maps s to e^(s dt)); choose dt < {math.pi / abs(q.imag):.6g} s"
            )


def _exp_roots(roots: Roots, dt: float, kind: str, owner: str = "controller") -> Roots:
    reals = [math.exp(a * dt) if a * dt < 709.0 else math.inf for a in roots.reals.tolist()]
    upper = [cmath.exp(q * dt) if q.real * dt < 709.0 else complex(math.inf) for q in roots.upper.tolist()]
    result = Roots(np.array(reals), np.array(upper, dtype=np.complex128))
    if not np.all(np.isfinite(result.all())):
        raise ValueError(
            f"a {kind} of the {owner} is so far in the right half-plane that e^(s dt) overflows for dt = {dt:.6g} s"
        )
    return result


def matched(zeros: Roots, poles: Roots, gain: float, dt: float) -> tuple[Roots, Roots, float]:
    """Pole-zero matching: each pole and finite zero a goes to e^{a dt}; each zero at infinity
    to z = -1, the highest frequency a sampled signal has (the usual choice: it keeps as many
    zeros as poles, so the command answers the current error without a sample of delay).

    The gain matches the low-frequency asymptote: with m the number of zeros at s = 0 minus the
    number of poles there, lim s^-m C(s) at s → 0 equals lim ((z - 1)/dt)^-m C(z) at z → 1, each
    integrator 1/s counting as dt/(z - 1). Without roots at s = 0 that is the DC gain.
    """
    _check_below_nyquist(zeros, dt, "zero", "matched")
    _check_below_nyquist(poles, dt, "pole", "matched")
    zd, pd = _exp_roots(zeros, dt, "zero"), _exp_roots(poles, dt, "pole")
    zd = Roots(np.concatenate([zd.reals, np.full(len(poles) - len(zeros), -1.0)]), zd.upper)

    # a/(e^{a dt} - 1) per non-zero root (conjugate pairs as |.|²); each root at 0 counts 1/dt.
    def factors(roots: Roots) -> list[float]:
        result = [a / math.expm1(a * dt) if a != 0.0 else 1.0 / dt for a in roots.reals.tolist()]
        for q in roots.upper.tolist():
            r = q / _expm1(q, dt)
            result.append(r.real * r.real + r.imag * r.imag)
        return result

    halves = [0.5] * (len(poles) - len(zeros))
    return zd, pd, gain * ratio(factors(zeros) + halves, factors(poles))


def _block(section_poles: list[complex], section_zeros: list[complex]) -> tuple[FloatArray, ...]:
    """A real state-space block (A, B, C, D) of Π(s - zeros)/Π(s - poles) for one or two poles.

    Complex poles σ ± jω get the normal block [[σ, ω], [-ω, σ]], two real poles a lower
    bidiagonal one (two first-order lags in series), so that the block's norm is the size of its
    poles rather than their product, as in a companion matrix."""
    n = len(section_poles)
    numerator = [0.0] * (n - len(section_zeros)) + monic(section_zeros)
    if n == 1:
        pole = section_poles[0].real
        n1, n0 = numerator
        return np.array([[pole]]), np.array([1.0]), np.array([n0 + n1 * pole]), np.array(n1)
    n2, n1, n0 = numerator
    _, a1, a0 = monic(section_poles)
    r1, r0 = n1 - n2 * a1, n0 - n2 * a0
    p, q = section_poles
    if p.imag != 0.0:
        sigma, omega = p.real, abs(p.imag)
        a = np.array([[sigma, omega], [-omega, sigma]])
        return a, np.array([0.0, 1.0]), np.array([(r0 + r1 * sigma) / omega, r1]), np.array(n2)
    a = np.array([[p.real, 0.0], [1.0, q.real]])
    return a, np.array([1.0, 0.0]), np.array([r1, r0 + r1 * q.real]), np.array(n2)


def realization(zeros: Roots, poles: Roots, gain: float) -> tuple[FloatArray, FloatArray, FloatArray, float]:
    """(A, B, C, D) of gain·Π(s - zeros)/Π(s - poles), a cascade of first- and second-order blocks."""
    n = len(poles)
    a, b, c = np.zeros((n, n)), np.zeros(n), np.zeros(n)
    d = 1.0
    at = 0
    for section_poles, section_zeros in pair_sections(zeros, poles, lambda p: abs(p.real)):
        ai, bi, ci, di = _block(section_poles, section_zeros)
        m = ai.shape[0]
        # The block follows the cascade so far: its input is y = c x + d u.
        a[at : at + m, :at] = np.outer(bi, c[:at])
        a[at : at + m, at : at + m] = ai
        b[at : at + m] = bi * d
        c[:at] *= float(di)
        c[at : at + m] = ci
        d *= float(di)
        at += m
    return a, b, c * gain, d * gain


def zoh(zeros: Roots, poles: Roots, gain: float, dt: float, owner: str = "controller") -> tuple[Roots, Roots, float]:
    """The zero-order-hold equivalent (1 - z^-1)·Z{C(s)/s}: the exact sampled model of the
    controller (or, with `owner` "plant", of the plant) between a hold and a sampler.

    Poles are e^{p dt} exactly. The state-space model (A, B, C, D) is sampled as
    Ad = e^{A dt}, Bd = ∫ e^{Aτ} dτ B (one matrix exponential of [[A, B], [0, 0]] dt), and the zeros
    are the model's invariant zeros: the eigenvalues of Ad - Bd C/D when D ≠ 0, else the finite
    generalised eigenvalues of the pencil ([[Ad, Bd], [C, 0]], diag(I, 0)), of which there are
    n - 1. The gain is D (then the continuous gain itself), else the first Markov parameter C Bd.

    A controller's poles must oscillate below the Nyquist frequency (sampled, they would alias
    into other poles than the designer meant); a plant's need not: its held and sampled model is
    exact whatever it aliases to, and that model is what the sampled loop runs on.
    """
    import scipy.linalg  # type: ignore[import-untyped]

    if owner == "controller":
        _check_below_nyquist(poles, dt, "pole", "zoh")
    pd = _exp_roots(poles, dt, "pole", owner)
    n = len(poles)
    if n == 0:
        return Roots(np.array([]), np.array([], dtype=np.complex128)), pd, gain
    a, b, c, d = realization(zeros, poles, gain)
    augmented = np.zeros((n + 1, n + 1))
    augmented[:n, :n], augmented[:n, n] = a * dt, b * dt
    sampled = scipy.linalg.expm(augmented)
    ad, bd = sampled[:n, :n], sampled[:n, n]
    if not (np.all(np.isfinite(ad)) and np.all(np.isfinite(bd))):
        raise ValueError(
            f"the {owner}'s hold equivalent for dt = {dt:.6g} s is beyond double precision (the exponential of its "
            "state-space model over one sample overflows): rescale time or choose another dt"
        )
    if d != 0.0:
        found = scipy.linalg.eigvals(ad - np.outer(bd, c) / d)
        kd = d
    else:
        pencil = np.zeros((n + 1, n + 1))
        pencil[:n, :n], pencil[:n, n], pencil[n, :n] = ad, bd, c
        alpha, beta = scipy.linalg.eigvals(pencil, np.diag([1.0] * n + [0.0]), homogeneous_eigvals=True)
        finiteness = np.abs(beta) / (np.abs(alpha) + np.abs(beta))
        keep = np.argsort(-finiteness, kind="stable")[: n - 1]
        with np.errstate(divide="ignore", invalid="ignore"):
            found = alpha[keep] / beta[keep]
        kd = float(c @ bd)
    found = np.asarray(found, dtype=np.complex128)
    if not np.all(np.isfinite(found)) or kd == 0.0 or not math.isfinite(kd):
        raise ValueError(
            f"sampled every dt = {dt:.6g} s, the {owner}'s first response sample vanishes (its step response "
            "crosses zero exactly at dt), so the held model has a zero at infinity; choose another dt"
        )
    return split_conjugates(found, "sampled zeros", owner), pd, kd


# -- the public type and function --------------------------------------------------------------


def _array(array: npt.ArrayLike, dtype: Any) -> Any:
    # Writable on purpose: scipy.signal.sosfilt refuses read-only coefficient arrays.
    return np.array(array, dtype=dtype)


def _significant(value: float, digits: int) -> str:
    text = f"{value:.{digits}g}"
    return "0" if text == "-0" else text


def _root_digits(root: complex, discrete: bool) -> int:
    """Significant digits that show a root: five, and in z enough to keep three of its distance
    from the unit circle (a lag pole at 0.999995 must not read as 1)."""
    if not discrete:
        return 5
    distance = abs(abs(root) - 1.0)
    if distance == 0.0:
        return 5
    return int(min(16, max(4, 3 + math.ceil(-math.log10(distance)))))


def _factors(roots: ComplexArray, variable: str, discrete: bool, ascii_only: bool) -> list[str]:
    minus, plus_minus = ("-", "+-") if ascii_only else ("−", "±")
    texts: list[str] = []
    for r in roots:
        if r.imag < 0:
            continue  # shown with its conjugate
        digits = _root_digits(r, discrete)
        if r.imag > 0:
            texts.append(
                f"({variable} {minus} ({_significant(r.real, digits)}{plus_minus}{_significant(r.imag, digits)}j))"
            )
        elif r.real == 0.0:
            texts.append(variable)
        elif r.real > 0:
            texts.append(f"({variable} {minus} {_significant(r.real, digits)})")
        else:
            texts.append(f"({variable} + {_significant(-r.real, digits)})")
    counted: list[str] = []
    for text in dict.fromkeys(texts):
        times = texts.count(text)
        counted.append(text if times == 1 else f"{text}^{times}")
    return counted


def factored(zeros: ComplexArray, poles: ComplexArray, gain: float, variable: str, *, ascii_only: bool = False) -> str:
    """gain·Π(v - zeros)/Π(v - poles) as factored text, each conjugate pair once, repeated
    factors with a power."""
    discrete = variable == "z"
    numerator = "".join(_factors(zeros, variable, discrete, ascii_only))
    text = _significant(gain, 6) + (f" {numerator}" if numerator else "")
    denominator = _factors(poles, variable, discrete, ascii_only)
    if denominator:
        joined = "".join(denominator)
        text += f" / {joined}" if len(denominator) == 1 else f" / ({joined})"
    return text


@dataclass(frozen=True, eq=False)
class DiscreteController:
    """A controller in z, ready to run every `dt` seconds: what `discretize` returns.

    `zeros`, `poles` (complex) and `gain` give C(z) = gain·Π(z - zeros)/Π(z - poles); conjugate
    pairs are exact. `sos` holds the same controller as second-order sections in SciPy's layout,
    one row [b0 b1 b2 1 a1 a2] per section (coefficients of z^0, z^-1, z^-2), paired and ordered
    for numerical robustness: the form `to_c` and `to_python` run and `scipy.signal.sosfilt`
    takes. `continuous` is the source controller as (zeros, poles, gain) in s, `method` and
    `prewarp` (rad/s, or None) how it was discretised.
    """

    dt: float
    method: Discretization
    zeros: ComplexArray
    poles: ComplexArray
    gain: float
    sos: FloatArray
    continuous: PlantData
    prewarp: float | None = None

    def frequency_response(self, omega: npt.ArrayLike) -> ComplexArray:
        """C(e^{jω dt}) at the frequencies `omega` (rad/s), from the zeros, poles and gain."""
        w = np.asarray(omega, dtype=np.float64)
        z = np.exp(1j * w * self.dt)[..., None]
        response: ComplexArray = self.gain * np.prod(z - self.zeros, axis=-1) / np.prod(z - self.poles, axis=-1)
        return response

    def to_scipy(self) -> Any:
        """The controller as SciPy's discrete ``ZerosPolesGain`` (a ``dlti`` with ``dt``), exactly."""
        from ._conversions import _signal

        return _signal().ZerosPolesGain(np.array(self.zeros), np.array(self.poles), self.gain, dt=self.dt)

    def to_control(self) -> Any:
        """The controller as a python-control ``TransferFunction`` with ``dt`` (needs python-control).

        python-control keeps polynomial coefficients, so the zeros and poles are multiplied out.
        """
        try:
            import control  # type: ignore[import-untyped]
        except ImportError as error:
            raise ImportError('to_control needs python-control: pip install "plantwright[examples]"') from error
        return control.zpk(np.array(self.zeros), np.array(self.poles), self.gain, self.dt)

    def describe(self, *, ascii_only: bool = False) -> str:
        """C(z) factored, for people, with how it was obtained.

        Roots near the unit circle get the digits that tell them from it; ``ascii_only`` writes
        ``-`` and ``+-`` for ``−`` and ``±`` (for generated code)."""
        how = self.method + (f" prewarped at {_significant(self.prewarp, 6)} rad/s" if self.prewarp else "")
        sections = len(self.sos)
        return (
            f"C(z) = {factored(self.zeros, self.poles, self.gain, 'z', ascii_only=ascii_only)}\n"
            f"{how}, dt = {_significant(self.dt, 6)} s; {sections} second-order section{'s' * (sections != 1)}"
        )

    def __str__(self) -> str:
        return self.describe()


def _positive(value: object, name: str) -> float:
    number = real_number(value, name)
    if not (math.isfinite(number) and number > 0):
        raise ValueError(f"{name} must be a finite number > 0, got {number!r}")
    return number


def finite_proper(model: System, owner: str, improper: str) -> tuple[ComplexArray, ComplexArray, float]:
    """The zeros, poles and gain of a model that is to be sampled; ValueError, naming the `owner`,
    for a gain that is zero or not finite, a root that is not finite, or more zeros than poles
    (`improper` says why that cannot be sampled)."""
    zeros, poles, gain = zpk(model)
    if not math.isfinite(gain) or gain == 0.0:
        raise ValueError(f"the {owner}'s gain must be finite and non-zero, got {gain!r}")
    for roots, name in ((zeros, "zero"), (poles, "pole")):
        bad = roots[~np.isfinite(roots)]
        if bad.size:
            raise ValueError(f"the {owner} has a non-finite {name} ({complex(bad[0])!r})")
    if zeros.size > poles.size:
        raise ValueError(f"the {owner} is improper ({zeros.size} zeros, {poles.size} poles): {improper}")
    return zeros, poles, gain


def discretize(
    controller: System, dt: float, method: Discretization = "tustin", *, prewarp: float | None = None
) -> DiscreteController:
    """The controller sampled every `dt` seconds, by ``"tustin"`` (the bilinear transform,
    exact at `prewarp` rad/s when given), ``"zoh"`` (zero-order hold) or ``"matched"`` (pole-zero
    matching).

    Raises ValueError, saying why, for a `dt` or `prewarp` out of range (prewarp must lie in
    (0, π/dt)), a controller with non-finite values, more zeros than poles, complex roots without
    their conjugates, or roots the method cannot map at this `dt` (for the hold and matching,
    oscillation at or above the Nyquist frequency π/dt).

    >>> from plantwright_lab import system
    >>> discrete = discretize(system(zeros=[-1], poles=[0], gain=2.0), 0.1)  # PI: 2(s + 1)/s
    >>> print(discrete.describe())
    C(z) = 2.1 (z − 0.90476) / (z − 1)
    tustin, dt = 0.1 s; 1 second-order section
    """
    if not isinstance(controller, System):
        raise TypeError(f"controller must be a plantwright.System, got {type(controller).__name__}")
    step = _positive(dt, "dt")
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError(f"method must be one of 'tustin', 'zoh', 'matched', got {method!r}")
    warp: float | None = None
    if prewarp is not None:
        if method != "tustin":
            raise ValueError(f"prewarp applies to method 'tustin' only, not {method!r}")
        warp = _positive(prewarp, "prewarp")
        if warp >= math.pi / step:
            raise ValueError(
                f"prewarp must be below the Nyquist frequency π/dt = {math.pi / step:.6g} rad/s, got {warp!r}"
            )
    zeros, poles, gain = finite_proper(
        controller,
        "controller",
        "its command would need future errors. Give it a pole for each extra zero (a PD design k(s - z) becomes "
        "k(s - z)·N/(s + N) with N well above the crossover)",
    )
    z_roots, p_roots = split_conjugates(zeros, "zeros"), split_conjugates(poles, "poles")
    if method == "tustin":
        zd, pd, kd = tustin(z_roots, p_roots, gain, step, warp)
    elif method == "zoh":
        zd, pd, kd = zoh(z_roots, p_roots, gain, step)
    else:
        zd, pd, kd = matched(z_roots, p_roots, gain, step)
    z_all, p_all = zd.all(), pd.all()
    if not (np.all(np.isfinite(z_all)) and np.all(np.isfinite(p_all))):
        raise ValueError(
            f"the controller's roots are too large for dt = {step:.6g} s: mapped to z they leave the floating-point "
            "range"
        )
    nyquist = p_all[np.abs(p_all + 1.0) <= 4 * EPS]
    if nyquist.size:
        raise ValueError(
            f"a pole of the controller lands at z = -1 (the Nyquist frequency) with dt = {step:.6g} s: |s|·dt is "
            "beyond what double precision tells from infinity; choose a larger dt or drop the pole"
        )
    return DiscreteController(
        dt=step,
        method=method,
        zeros=_array(z_all, np.complex128),
        poles=_array(p_all, np.complex128),
        gain=float(kd),
        sos=_array(second_order_sections(zd, pd, kd), np.float64),
        continuous=(_array(zeros, np.complex128), _array(poles, np.complex128), gain),
        prewarp=warp,
    )
