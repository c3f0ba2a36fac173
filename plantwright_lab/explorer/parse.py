"""The explorer's readers for what a user types: numbers, roots and polynomial coefficients.

Every reader either returns plain Python values or raises `InputError`, whose message is written
for the person at the keyboard and shown next to the field. Nothing is evaluated: each entry is
matched against a small grammar and only the matched digits reach `float()`.
"""

from __future__ import annotations

import re

__all__ = [
    "MAX_LENGTH",
    "MAX_ORDER",
    "InputError",
    "parse_coefficients",
    "parse_number",
    "parse_roots",
]

# Long enough for any plant a person types; short enough that a pasted blob is refused at once.
MAX_LENGTH = 400
# The order of loop the page keeps interactive; textbook plants are far below it.
MAX_ORDER = 12


class InputError(ValueError):
    """Text that the explorer cannot read, with a message fit to show beside the field."""


# One unsigned decimal: 12, 1.5, .5, 3., 2e-3. No digit separators, no hex, no words.
_DECIMAL = r"(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?"
_REAL = re.compile(rf"(?P<sign>[+-]?)\s*(?P<digits>{_DECIMAL})", re.ASCII)
# A complex entry: a real part with an optional imaginary term, or an imaginary term alone.
# The imaginary unit is j or i, with or without a coefficient (j, -2j, 0.5i). A second sign
# may follow the first ("1 + -2j"), the way the module prints its own complex numbers.
_COMPLEX = re.compile(
    rf"""
    (?:
        (?P<re_sign>[+-]?)\s*(?P<re>{_DECIMAL})
        (?:\s*(?P<op>[+-])\s*(?P<op_sign>[+-]?)\s*(?P<im>{_DECIMAL})?\s*[ji])?
    |
        (?P<lone_sign>[+-]?)\s*(?P<lone>{_DECIMAL})?\s*[ji]
    )
    """,
    re.VERBOSE | re.ASCII,
)
# Typographic minus signs arrive from copied documents; they mean the ASCII one.
_MINUS_SIGNS = str.maketrans({"\u2212": "-", "\u2013": "-", "\u2012": "-", "\ufe63": "-", "\uff0d": "-"})


def _normalised(text: str, name: str) -> str:
    if not isinstance(text, str):
        raise InputError(f"{name}: expected text")
    if len(text) > MAX_LENGTH:
        raise InputError(f"{name}: too long (at most {MAX_LENGTH} characters)")
    return text.translate(_MINUS_SIGNS).strip()


def _finite(value: float, entry: str, name: str) -> float:
    # float() of a matched decimal cannot be NaN, but a long exponent overflows to infinity.
    if value in (float("inf"), float("-inf")):
        raise InputError(f"{name}: {entry!r} is too large")
    return value


def _signed(sign: str | None, digits: str | None) -> float:
    magnitude = 1.0 if digits is None else float(digits)
    return -magnitude if sign == "-" else magnitude


def _entry_shown(entry: str) -> str:
    return entry if len(entry) <= 24 else entry[:21] + "..."


def parse_number(text: str, *, name: str = "value") -> float:
    """One finite real number, such as `2`, `-0.5` or `1e-3`."""
    body = _normalised(text, name)
    if not body:
        raise InputError(f"{name}: enter a number")
    match = _REAL.fullmatch(body)
    if match is None:
        raise InputError(f"{name}: {_entry_shown(body)!r} is not a number")
    return _finite(_signed(match["sign"], match["digits"]), _entry_shown(body), name)


def _parse_complex(entry: str, name: str) -> complex:
    match = _COMPLEX.fullmatch(entry)
    if match is None:
        raise InputError(f"{name}: {_entry_shown(entry)!r} is not a number such as -2 or -1+3j")
    if match["re"] is not None:
        real = _finite(_signed(match["re_sign"], match["re"]), _entry_shown(entry), name)
        if match["op"] is None:
            return complex(real, 0.0)
        # "a - -bj" is a + bj: the two signs multiply.
        negative = (match["op"] == "-") != (match["op_sign"] == "-")
        imag = _finite(_signed("-" if negative else "+", match["im"]), _entry_shown(entry), name)
        return complex(real, imag)
    imag = _finite(_signed(match["lone_sign"], match["lone"]), _entry_shown(entry), name)
    return complex(0.0, imag)


def _with_conjugates(roots: list[complex]) -> list[complex]:
    """Appends the conjugate of every complex root whose partner was not typed.

    A root and its conjugate pair up once each, so a repeated complex pair must be typed (or
    left to completion) once per repetition: "-1+2j, -1+2j" becomes a double pair.
    """
    unmatched: list[complex] = []
    for root in roots:
        if root.imag == 0.0:
            continue
        partner = root.conjugate()
        if partner in unmatched:
            unmatched.remove(partner)
        else:
            unmatched.append(root)
    return roots + [root.conjugate() for root in unmatched]


def parse_roots(text: str, *, name: str = "roots") -> tuple[complex, ...]:
    """Zeros or poles separated by commas: `-1, -2+3j, 0`. Empty text is no roots.

    Real plants have roots in conjugate pairs, so the conjugate of a complex root is added when
    it is not in the list; typing both is fine too.
    """
    body = _normalised(text, name)
    if not body:
        return ()
    # Optional square brackets around the whole list, as Python prints one.
    if body[0] == "[" and body[-1] == "]":
        body = body[1:-1].strip()
        if not body:
            return ()
    entries = [entry.strip() for entry in body.split(",")]
    if entries and entries[-1] == "" and len(entries) > 1:
        entries.pop()  # a trailing comma is harmless
    roots: list[complex] = []
    for entry in entries:
        if not entry:
            raise InputError(f"{name}: an entry between two commas is empty")
        # Each entry may carry its own brackets, as the module prints a Complex: (-1.0 + 2.0j).
        if entry[0] == "(" and entry[-1] == ")":
            entry = entry[1:-1].strip()
        roots.append(_parse_complex(entry, name))
    roots = _with_conjugates(roots)
    if len(roots) > MAX_ORDER:
        raise InputError(f"{name}: at most {MAX_ORDER} (conjugates included), not {len(roots)}")
    return tuple(roots)


def parse_coefficients(text: str, *, name: str = "coefficients") -> tuple[float, ...]:
    """Real polynomial coefficients, highest power first, separated by commas or spaces.

    Leading zeros are dropped; at least one coefficient must be nonzero.
    """
    body = _normalised(text, name)
    if body[:1] == "[" and body[-1:] == "]":
        body = body[1:-1].strip()
    if not body:
        raise InputError(f"{name}: enter coefficients, highest power first, such as 1, 3, 2")
    entries = re.split(r"\s*,\s*|\s+", body, flags=re.ASCII)
    if "" in entries:
        raise InputError(f"{name}: an entry between two commas is empty")
    values: list[float] = []
    for entry in entries:
        match = _REAL.fullmatch(entry)
        if match is None:
            raise InputError(f"{name}: {_entry_shown(entry)!r} is not a real number")
        values.append(_finite(_signed(match["sign"], match["digits"]), _entry_shown(entry), name))
    while values and values[0] == 0.0:
        values.pop(0)
    if not values:
        raise InputError(f"{name}: all coefficients are zero")
    if len(values) - 1 > MAX_ORDER:
        raise InputError(f"{name}: degree at most {MAX_ORDER}, not {len(values) - 1}")
    return tuple(values)
