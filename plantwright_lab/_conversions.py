"""Ways in and out of the module's System: Python and NumPy numbers, polynomial coefficients,
python-control and SciPy LTI objects.

A System is zero-pole-gain: gain·Π(s - z)/Π(s - p). Going from zeros, poles and a gain to it and
back is exact (each location is two doubles either way). Going through polynomial coefficients is
not: the roots of a polynomial are computed, and rounded, so `from_tf` gives the roots to within a
few units in the last place of their condition number, not bit for bit.
"""

from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

from plantwright import Complex, System

from ._types import ComplexArray, Location


def to_complex(value: Location) -> Complex:
    """One location as the module's Complex (exact: the two parts are kept as they are)."""
    if isinstance(value, Complex):
        return value
    c = complex(value)
    return Complex(c.real, c.imag)


def as_array(values: Iterable[Location] | Location | npt.ArrayLike) -> ComplexArray:
    """Locations as a one-dimensional complex128 array, exactly.

    Takes the module's Complex values (one, or any iterable of them, such as `System.poles`),
    Python and NumPy numbers, and arrays.

    >>> as_array(System(1.0, [], [Complex(-1, 2), Complex(-3, 0)]).poles)
    array([-1.+2.j, -3.+0.j])
    """
    if isinstance(values, Complex):
        return np.array([complex(values.real, values.imag)], dtype=np.complex128)
    if isinstance(values, np.ndarray):
        return np.asarray(values, dtype=np.complex128).reshape(-1)
    if isinstance(values, (int, float, complex, np.number)):
        return np.array([complex(values)], dtype=np.complex128)
    items = [
        complex(v.real, v.imag) if isinstance(v, Complex) else complex(v)  # type: ignore[arg-type]
        for v in values  # type: ignore[union-attr]
    ]
    return np.array(items, dtype=np.complex128).reshape(-1)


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
    return System(float(gain), [to_complex(z) for z in as_array(zeros)], [to_complex(p) for p in as_array(poles)])


# A System as plain values, which cross process boundaries (the module's objects do not pickle).
PlantData = tuple[ComplexArray, ComplexArray, float]


def zpk(sys: System) -> PlantData:
    """(zeros, poles, gain) of a System as NumPy values, exactly."""
    return as_array(sys.zeros), as_array(sys.poles), sys.gain


def _signal() -> Any:
    """scipy.signal, imported on first use: it takes a second or more to import."""
    from scipy import signal  # type: ignore[import-untyped]

    return signal


def _trim(coefficients: npt.ArrayLike, name: str) -> npt.NDArray[np.float64]:
    array = np.atleast_1d(np.asarray(coefficients, dtype=np.float64))
    if array.ndim != 1:
        raise ValueError(f"{name} must be one sequence of coefficients, highest power first")
    nonzero = np.flatnonzero(array)
    if nonzero.size == 0:
        raise ValueError(f"{name} has no non-zero coefficient")
    result: npt.NDArray[np.float64] = array[nonzero[0] :]
    return result


def _roots(coefficients: npt.NDArray[np.float64]) -> ComplexArray:
    # numpy.roots returns the trailing zero coefficients as exact zeros, so integrators stay exact
    # (the module counts a pole as an integrator only when it is exactly 0), and it returns complex
    # roots of a real polynomial as exact conjugate pairs.
    return np.asarray(np.roots(coefficients), dtype=np.complex128)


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
    return system(_roots(n), _roots(d), float(n[0] / d[0]))


def _from_zpk(zeros: npt.ArrayLike, poles: npt.ArrayLike, gain: Any) -> System:
    return system(np.asarray(zeros, dtype=np.complex128), np.asarray(poles, dtype=np.complex128), float(np.real(gain)))


def _from_ss(a: Any, b: Any, c: Any, d: Any) -> System:
    num, den = _signal().ss2tf(a, b, c, d)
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
    zeros, poles, gain = zpk(sys)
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
    zeros, poles, gain = zpk(sys)
    return control.zpk(zeros, poles, gain)
