"""Ways in and out of the module's System: Python and NumPy numbers, polynomial coefficients,
python-control and SciPy LTI objects.

A System is zero-pole-gain: gain·Π(s - z)/Π(s - p). Going from zeros, poles and a gain to it and
back is exact (each location is two doubles either way). Going through polynomial coefficients is
not: the roots of a polynomial are computed, and rounded, so `from_tf` gives the roots to within a
few units in the last place of their condition number, not bit for bit.
"""

import math
import numbers
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from plantwright import Complex, System

from ._arguments import location, real_number, require_system, whole_number
from ._types import ComplexArray, Location


def to_complex(value: Location, name: str = "value") -> Complex:
    """One location as the module's Complex (exact: the two parts are kept as they are);
    TypeError or ValueError naming `name` for anything that is not one number."""
    if isinstance(value, Complex):
        return value
    c = location(value, name)
    return Complex(c.real, c.imag)


def _locations(values: object, name: str, *, flatten: bool) -> ComplexArray:
    """Locations as a one-dimensional complex128 array, exactly, or TypeError or ValueError naming
    `name` (and the entry) for what is not a location or a collection of them."""
    if isinstance(values, Complex):
        return np.array([complex(values.real, values.imag)], dtype=np.complex128)
    if isinstance(values, np.ndarray):
        if values.dtype.kind not in "iufcO":
            raise TypeError(f"{name} must hold numbers, got an array of dtype {values.dtype}")
        if values.ndim > 1 and not flatten:
            raise ValueError(f"{name} must be one sequence of locations, got an array of shape {values.shape}")
        if values.dtype.kind != "O":
            return np.asarray(values, dtype=np.complex128).reshape(-1)
        values = values.reshape(-1).tolist()
    if type(values) in (list, tuple):  # the common case first: the ABC checks below cost microseconds
        entries = list(values)  # type: ignore[call-overload]
    elif isinstance(values, (numbers.Number, np.bool_)):
        return np.array([location(values, name)], dtype=np.complex128)
    elif isinstance(values, (str, bytes, Mapping)) or not isinstance(values, Iterable):
        raise TypeError(f"{name} must be a location or a sequence of locations, got {type(values).__name__}")
    else:
        entries = list(values)
    if all(type(v) is Complex for v in entries):  # a System's own zeros or poles: nothing to check
        return np.array([complex(v.real, v.imag) for v in entries], dtype=np.complex128).reshape(-1)
    return np.array([location(v, f"{name}[{k}]") for k, v in enumerate(entries)], dtype=np.complex128).reshape(-1)


def as_array(values: Iterable[Location] | Location | npt.ArrayLike) -> ComplexArray:
    """Locations as a one-dimensional complex128 array, exactly.

    Takes the module's Complex values (one, or any iterable of them, such as `System.poles`),
    Python and NumPy numbers, and arrays (flattened).

    >>> as_array(System(1.0, [], [Complex(-1, 2), Complex(-3, 0)]).poles)
    array([-1.+2.j, -3.+0.j])
    """
    return _locations(values, "values", flatten=True)


def system(
    zeros: Iterable[Location] | npt.ArrayLike = (), poles: Iterable[Location] | npt.ArrayLike = (), gain: float = 1.0
) -> System:
    """A System from zeros, poles and a gain given as Python or NumPy numbers (or Complex).

    Real locations need no imaginary part: ``system(poles=[0, -1, -5])`` is the servo
    1/(s(s + 1)(s + 5)). The order of the zeros and poles is kept.

    >>> servo = system(poles=[0, -1, -5])
    >>> servo.poles[2], servo.gain
    (Complex(-5.000000, 0.000000), 1.0)
    """
    k = real_number(gain, "gain")
    z, p = _locations(zeros, "zeros", flatten=False), _locations(poles, "poles", flatten=False)
    return System(k, [Complex(c.real, c.imag) for c in z.tolist()], [Complex(c.real, c.imag) for c in p.tolist()])


# A System as plain values, which cross process boundaries (the module's objects do not pickle).
PlantData = tuple[ComplexArray, ComplexArray, float]


def zpk(sys: System) -> PlantData:
    """(zeros, poles, gain) of a System as NumPy values, exactly."""
    return as_array(sys.zeros), as_array(sys.poles), sys.gain


# Roots this close to their partner's conjugate (relative to their size) pair up: polynomial
# roots computed in floating point come in pairs that are exact or within rounding.
CONJUGATE_TOLERANCE = 1e-9


def unpaired_roots(roots: ComplexArray) -> ComplexArray:
    """The complex roots among `roots` that have no conjugate partner: empty for the roots of a
    real polynomial. A physical system's zeros and poles are closed under conjugation."""
    tolerance = CONJUGATE_TOLERANCE * np.maximum(np.abs(roots), 1.0)
    complex_roots = roots[np.abs(roots.imag) > tolerance]
    upper = sorted(complex_roots[complex_roots.imag > 0].tolist(), key=lambda r: (r.real, r.imag))
    lower = sorted(complex_roots[complex_roots.imag < 0].tolist(), key=lambda r: (r.real, -r.imag))
    unpaired: list[complex] = []
    for root in upper:
        match = next(
            (
                k
                for k, other in enumerate(lower)
                if abs(other.conjugate() - root) <= CONJUGATE_TOLERANCE * max(abs(root), 1.0)
            ),
            None,
        )
        if match is None:
            unpaired.append(root)
        else:
            del lower[match]
    return np.array(unpaired + lower, dtype=np.complex128)


def require_pairs(sys: System, name: str) -> None:
    """ValueError naming `name` when the system's finite zeros or poles are not in conjugate
    pairs: its response to a real input would not be real."""
    zeros, poles, _ = zpk(sys)
    for kind, roots in (("zeros", zeros), ("poles", poles)):
        lonely = unpaired_roots(roots[np.isfinite(roots)])
        if lonely.size:
            raise ValueError(
                f"{name} is not a real system: its {kind} {', '.join(f'{r:.6g}' for r in lonely)} "
                "have no conjugate partner"
            )


def require_real(sys: System, name: str) -> None:
    """ValueError naming `name` when the system's zeros or poles are not in conjugate pairs, or
    its values are not finite."""
    zeros, poles, gain = zpk(sys)
    for kind, roots in (("zeros", zeros), ("poles", poles)):
        if not np.all(np.isfinite(roots)):
            raise ValueError(f"{name} has non-finite {kind}")
    require_pairs(sys, name)
    if not math.isfinite(gain):
        raise ValueError(f"{name} has a non-finite gain ({gain})")


def _number(value: float, digits: int) -> str:
    text = f"{value:.{digits}g}"
    return "0" if text == "-0" else text


def _linear_factor(root: complex, digits: int) -> str:
    if root == 0:
        return "s"
    if root.imag == 0:
        return f"(s {'-' if root.real > 0 else '+'} {_number(abs(root.real), digits)})"
    return f"(s - ({_number(root.real, digits)}{'-' if root.imag < 0 else '+'}{_number(abs(root.imag), digits)}j))"


def _factors(roots: ComplexArray, digits: int) -> list[str]:
    """People's factors of Π(s - r): (s + a) for a real root, s for the origin, a quadratic for a
    conjugate pair, a repeated factor once with its power."""
    lonely = unpaired_roots(roots).tolist()
    tolerance = CONJUGATE_TOLERANCE * np.maximum(np.abs(roots), 1.0)
    texts: list[str] = []
    for root in sorted(roots[np.abs(roots.imag) <= tolerance].real.tolist(), key=lambda r: (r != 0, -r)):
        texts.append(_linear_factor(complex(root, 0.0), digits))
    for root in sorted(roots[(roots.imag > tolerance)].tolist(), key=lambda r: (-r.real, r.imag)):
        if root in lonely:
            continue
        # (s - p)(s - p̄) = s² - 2 Re(p) s + |p|²
        linear, constant = -2.0 * root.real, abs(root) ** 2
        middle = "" if linear == 0 else f" {'-' if linear < 0 else '+'} {_number(abs(linear), digits)}s"
        texts.append(f"(s^2{middle} + {_number(constant, digits)})")
    texts += [_linear_factor(complex(root), digits) for root in lonely]
    grouped = []
    for text in dict.fromkeys(texts):
        count = texts.count(text)
        grouped.append(text if count == 1 else f"{text}^{count}")
    return grouped


def describe(sys: System, *, digits: int = 4) -> str:
    """The transfer function in factored form, for people: gain, then the zeros' factors over the
    poles' factors, with `digits` significant digits; complex pairs as quadratics.

    >>> describe(system([-0.1, -1.948], [-0.0001, -19.48], 145.4))
    '145.4 (s + 0.1)(s + 1.948) / ((s + 0.0001)(s + 19.48))'
    >>> describe(system([], [0, -0.2 + 2j, -0.2 - 2j], 4.0))
    '4 / (s(s^2 + 0.4s + 4.04))'
    """
    require_system(sys, "sys")
    if whole_number(digits, "digits") not in range(1, 18):
        raise ValueError(f"digits must lie in [1, 17] (a double has 17 significant digits), got {digits}")
    zeros, poles, gain = zpk(sys)
    numerator = "".join(_factors(zeros, digits))
    denominator = _factors(poles, digits)
    text = _number(gain, digits)
    if numerator:
        text += f" {numerator}"
    if denominator:
        joined = "".join(denominator)
        single = len(denominator) == 1 and (joined == "s" or (joined.startswith("(") and "^" not in joined))
        text += f" / {joined if single else '(' + joined + ')'}"
    return text


def _signal() -> Any:
    """scipy.signal, imported on first use: it takes a second or more to import."""
    from scipy import signal  # type: ignore[import-untyped]

    return signal


# The highest degree from_tf takes: the roots of a polynomial are the eigenvalues of its companion
# matrix, whose cost grows with the cube of the degree; far beyond any plant a loop is designed
# for, and a few seconds of work at most.
MAX_DEGREE = 1000


def _trim(coefficients: npt.ArrayLike, name: str) -> npt.NDArray[np.float64]:
    if isinstance(coefficients, (str, bytes, Mapping)):
        raise TypeError(f"{name} must be a sequence of real coefficients, got {type(coefficients).__name__}")
    if isinstance(coefficients, np.ndarray) and coefficients.dtype.kind in "iufb":
        raw = coefficients
    else:
        raw = np.asarray([real_number(c, f"{name}[{k}]") for k, c in enumerate(_entries(coefficients, name))])
    if raw.ndim > 1:
        raise ValueError(f"{name} must be one sequence of coefficients, highest power first")
    if raw.dtype.kind == "b":
        raise TypeError(f"{name} must hold numbers, got an array of dtype {raw.dtype}")
    array = np.atleast_1d(np.asarray(raw, dtype=np.float64))
    nonzero = np.flatnonzero(array)
    if nonzero.size == 0:
        raise ValueError(f"{name} has no non-zero coefficient")
    result: npt.NDArray[np.float64] = array[nonzero[0] :]
    if result.size - 1 > MAX_DEGREE:
        raise ValueError(f"{name} must be of degree at most {MAX_DEGREE}, got {result.size - 1}")
    return result


def _entries(coefficients: object, name: str) -> list[Any]:
    """The coefficients of a list, tuple or array as a flat list (one number alone is a list of
    one); TypeError naming `name` for nested sequences and for what is not a sequence."""
    if isinstance(coefficients, np.ndarray):
        if coefficients.ndim > 1:
            raise ValueError(f"{name} must be one sequence of coefficients, highest power first")
        if coefficients.dtype.kind != "O":
            raise TypeError(f"{name} must hold real numbers, got an array of dtype {coefficients.dtype}")
        return list(coefficients.reshape(-1).tolist())
    if isinstance(coefficients, numbers.Number):
        return [coefficients]
    if not isinstance(coefficients, Iterable):
        raise TypeError(f"{name} must be a sequence of real coefficients, got {type(coefficients).__name__}")
    entries = list(coefficients)
    if any(isinstance(entry, (list, tuple, np.ndarray)) for entry in entries):
        raise ValueError(f"{name} must be one sequence of coefficients, highest power first")
    return entries


def _roots(coefficients: npt.NDArray[np.float64], name: str) -> ComplexArray:
    # numpy.roots returns the trailing zero coefficients as exact zeros, so integrators stay exact
    # (the module counts a pole as an integrator only when it is exactly 0), and it returns complex
    # roots of a real polynomial as exact conjugate pairs.
    with np.errstate(all="ignore"):
        try:
            roots = np.asarray(np.roots(coefficients), dtype=np.complex128)
        except np.linalg.LinAlgError:
            roots = np.full(1, np.nan + 0j)
    if not np.all(np.isfinite(roots)):
        raise ValueError(
            f"{name}'s roots are beyond double precision (its leading coefficient {coefficients[0]:g} is too small "
            "for the others); drop negligible leading coefficients or rescale"
        )
    return roots


def from_tf(num: npt.ArrayLike, den: npt.ArrayLike) -> System:
    """A System from polynomial coefficients, highest power first (SciPy's convention).

    The gain is the ratio of the leading coefficients; leading zeros are ignored. The zeros and
    poles are the computed roots of the polynomials, rounded (see the module docstring), so
    ``from_tf`` of a polynomial built from given roots returns them to within rounding only.

    >>> plant = from_tf([10.0], [1.0, 5.0, 4.0])  # 10 / ((s + 1)(s + 4))
    >>> plant.gain, sorted(p.real for p in plant.poles)
    (10.0, [-4.0, -1.0])
    """
    n, d = _trim(num, "num"), _trim(den, "den")
    if not (np.all(np.isfinite(n)) and np.all(np.isfinite(d))):
        raise ValueError("num and den must be finite")
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        gain = float(n[0] / d[0])
    if not math.isfinite(gain) or gain == 0:
        raise ValueError(
            f"the gain num[0]/den[0] = {n[0]:g}/{d[0]:g} is beyond double precision; scale num or den so that "
            "their leading coefficients are of comparable size"
        )
    zeros, poles = _roots(n, "num"), _roots(d, "den")
    return system(zeros, poles, gain)


def _from_zpk(zeros: npt.ArrayLike, poles: npt.ArrayLike, gain: Any) -> System:
    value = complex(np.asarray(gain).reshape(-1)[0]) if np.size(gain) == 1 else None
    if value is None or value.imag != 0:
        raise ValueError(f"the system's gain must be one real number, got {gain!r}")
    return system(np.asarray(zeros, dtype=np.complex128), np.asarray(poles, dtype=np.complex128), value.real)


def _from_ss(a: Any, b: Any, c: Any, d: Any) -> System:
    try:
        num, den = _signal().ss2tf(a, b, c, d)
    except np.linalg.LinAlgError as error:
        raise ValueError(f"the system's state-space matrices have no transfer function: {error}") from None
    num = np.asarray(num, dtype=np.float64).reshape(-1)
    # The numerator's leading coefficients of a strictly proper system come out as rounding noise
    # rather than zeros; left in, each would be a spurious zero far away.
    significant = np.flatnonzero(np.abs(num) > 1e-13 * np.max(np.abs(num)))
    if significant.size == 0:
        raise ValueError("the system's transfer function is zero")
    return from_tf(num[significant[0] :], den)


def from_lti(obj: Any) -> System:
    """A System from a continuous-time SISO LTI object.

    Accepted: python-control's ``TransferFunction`` and ``StateSpace``, and SciPy's ``lti``
    family (``TransferFunction``, ``ZerosPolesGain``, ``StateSpace``). A SciPy ``ZerosPolesGain``
    comes over exactly. The others store polynomials or matrices, from which zeros and poles are
    computed (the roots of the transfer function's polynomials) and so rounded. Discrete-time and MIMO objects
    raise ValueError.
    """
    signal = _signal()
    if isinstance(obj, signal.dlti) and not isinstance(obj, signal.lti):
        raise ValueError("from_lti takes continuous-time systems only")
    if isinstance(obj, signal.lti):
        if isinstance(obj, signal.ZerosPolesGain):
            return _from_zpk(obj.zeros, obj.poles, obj.gain)
        if isinstance(obj, signal.TransferFunction):
            return from_tf(obj.num, obj.den)
        if obj.inputs != 1 or obj.outputs != 1:
            raise ValueError("from_lti takes single-input single-output systems only")
        return _from_ss(obj.A, obj.B, obj.C, obj.D)
    if type(obj).__module__.split(".")[0] == "control":
        if getattr(obj, "ninputs", 1) != 1 or getattr(obj, "noutputs", 1) != 1:
            raise ValueError("from_lti takes single-input single-output systems only")
        if getattr(obj, "dt", 0) not in (0, None):
            raise ValueError("from_lti takes continuous-time systems only")
        if hasattr(obj, "A"):
            return _from_ss(obj.A, obj.B, obj.C, obj.D)
        if hasattr(obj, "num") and hasattr(obj, "den"):
            return from_tf(np.asarray(obj.num[0][0], dtype=np.float64), np.asarray(obj.den[0][0], dtype=np.float64))
    raise TypeError(f"from_lti takes python-control or SciPy LTI systems, not {type(obj).__name__}")


def to_scipy(sys: System) -> Any:
    """The System as SciPy's ``ZerosPolesGain``: exact, and ``from_lti`` brings it back exactly."""
    zeros, poles, gain = zpk(require_system(sys, "sys"))
    return _signal().ZerosPolesGain(zeros, poles, gain)


def to_control(sys: System) -> Any:
    """The System as a python-control ``TransferFunction`` (needs python-control).

    python-control keeps polynomial coefficients, so the zeros and poles are multiplied out here
    and come back from ``from_lti`` as computed roots: equal to within rounding, not bit for bit.
    """
    try:
        import control  # type: ignore[import-untyped]
    except ImportError as error:
        raise ImportError('to_control needs python-control: pip install "plantwright[examples]"') from error
    require_system(sys, "sys")
    require_real(sys, "the system")
    zeros, poles, gain = zpk(sys)
    if gain == 0:  # python-control takes no zpk with gain 0; the zero transfer function is this
        return control.tf([0.0], np.real(np.poly(poles)) if poles.size else [1.0])
    return control.zpk(zeros, poles, gain)
