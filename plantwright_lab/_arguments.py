"""The checks every public function runs on its arguments before it computes anything, so that a
mistake is named where it was made (the argument and what it may be) rather than surfacing as an
AttributeError or OverflowError from deep inside."""

import decimal
import numbers
from collections.abc import Sequence

import numpy as np

from plantwright import Complex, System

from ._types import FloatArray


def _shown(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def require_system(value: object, name: str) -> System:
    """`value` itself when it is a System; TypeError naming `name` otherwise."""
    if not isinstance(value, System):
        raise TypeError(f"{name} must be a System, got {type(value).__name__}")
    return value


def optional_system(value: object, name: str) -> System | None:
    """`value` when it is a System or None; TypeError naming `name` otherwise."""
    return None if value is None else require_system(value, name)


def real_number(value: object, name: str) -> float:
    """A real number as a float: Python and NumPy integers and floats, fractions and decimals.
    Text, bools, complex numbers and arrays are refused with TypeError; an integer beyond double
    precision with ValueError (float() would raise OverflowError)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, decimal.Decimal)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name} must be a number within double precision, got {_shown(value)}") from None


def whole_number(value: object, name: str) -> int:
    """A Python or NumPy integer (not a bool) as an int; TypeError naming `name` otherwise."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, got {type(value).__name__}")
    return int(value)


def flag(value: object, name: str) -> bool:
    """True or False (Python's or NumPy's): text such as "no" would otherwise count as true."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {type(value).__name__}")
    return bool(value)


def location(value: object, name: str) -> complex:
    """One point of the s-plane: the module's Complex, or a Python or NumPy number (not a bool,
    not text). TypeError or ValueError naming `name`."""
    if isinstance(value, Complex):
        return complex(value.real, value.imag)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Complex, decimal.Decimal)):
        raise TypeError(f"{name} must be a number or a Complex, got {type(value).__name__}")
    try:
        return complex(value)
    except OverflowError:
        raise ValueError(f"{name} must be a number within double precision, got {_shown(value)}") from None


def real_values(
    values: object, name: str, *, limit: int, what: str = "values", kind: str = "real numbers"
) -> FloatArray:
    """A sequence or array of real numbers as a float array, its shape kept for a numeric array
    (flat otherwise), holding at most `limit` of them; TypeError or ValueError naming `name` (and
    the entry) otherwise. An array-like (a pandas Series, an xarray) reads as its array."""
    if not isinstance(values, (np.ndarray, Sequence)) and hasattr(values, "__array__"):
        values = np.asarray(values)
    if isinstance(values, (str, bytes)) or not isinstance(values, (Sequence, np.ndarray)):
        raise TypeError(f"{name} must be a sequence of {kind}, got {type(values).__name__}")
    size = values.size if isinstance(values, np.ndarray) else len(values)
    if size > limit:
        raise ValueError(f"{name} must hold at most {limit} {what}, got {size}")
    if isinstance(values, np.ndarray) and values.dtype.kind in "iuf":
        return np.asarray(values, dtype=np.float64)
    flat = values.reshape(-1).tolist() if isinstance(values, np.ndarray) else values
    return np.array([real_number(v, f"{name}[{k}]") for k, v in enumerate(flat)], dtype=np.float64)
