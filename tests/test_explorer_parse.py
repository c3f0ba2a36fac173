"""The explorer's text readers: what they accept, what they refuse, and that nothing else escapes."""

import math

import pytest
from browser import need
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

need("plantwright_lab")  # the reader needs nothing, but its package does

from plantwright_lab.explorer.parse import (  # noqa: E402
    MAX_LENGTH,
    MAX_ORDER,
    InputError,
    parse_coefficients,
    parse_number,
    parse_roots,
)

FUZZ = settings(
    max_examples=300, deadline=None, derandomize=True, database=None, suppress_health_check=[HealthCheck.too_slow]
)


def refused(reader, text, fragment):
    with pytest.raises(InputError) as info:
        reader(text, name="field")
    message = str(info.value)
    assert message.startswith("field: ") and fragment in message, message
    assert "\n" not in message and len(message) < 120, message


# -- what a person types, and the roots it means --------------------------------------------------
@pytest.mark.parametrize(
    "text, roots",
    [
        ("", ()),
        ("   ", ()),
        ("[]", ()),
        ("0", (0j,)),
        ("-1, -2, -5", (-1, -2, -5)),
        ("-1,-2,", (-1, -2)),  # a trailing comma is harmless
        ("[-1, -2]", (-1, -2)),
        ("+.5, 3., 2e-3, 1E+2", (0.5, 3.0, 0.002, 100.0)),
        ("\u22123, \u2212 1", (-3, -1)),  # typographic minus signs
        # complex roots: the unit is j or i, the coefficient may be omitted
        ("-2+3j, -2-3j", (-2 + 3j, -2 - 3j)),
        ("-2 + 3i, -2 - 3i", (-2 + 3j, -2 - 3j)),
        ("j, -j", (1j, -1j)),
        ("-1+j, -1-j", (-1 + 1j, -1 - 1j)),
        ("2.5j, -2.5j", (2.5j, -2.5j)),
        # as the module prints a Complex, the second sign included
        ("(-1.000000 + -2.000000j), (-1.000000 + 2.000000j)", (-1 - 2j, -1 + 2j)),
        ("1 - -2j, 1 - 2j", (1 + 2j, 1 - 2j)),
    ],
)
def test_roots_read(text, roots):
    assert parse_roots(text, name="field") == tuple(complex(r) for r in roots)


# -- conjugates: added when missing, never doubled, repeated pairs kept ---------------------------
@pytest.mark.parametrize(
    "text, roots",
    [
        ("-2+3j", (-2 + 3j, -2 - 3j)),
        ("-2-3j", (-2 - 3j, -2 + 3j)),
        ("-2+3j, -2-3j", (-2 + 3j, -2 - 3j)),
        ("-2+3j, -2+3j", (-2 + 3j, -2 + 3j, -2 - 3j, -2 - 3j)),
        ("-2+3j, -2-3j, -2+3j", (-2 + 3j, -2 - 3j, -2 + 3j, -2 - 3j)),
        ("-1, 4j, -1", (-1, 4j, -1, -4j)),
        ("-1-0j", (-1,)),  # a signed zero imaginary part is still real
    ],
)
def test_conjugates_completed(text, roots):
    assert parse_roots(text, name="field") == tuple(complex(r) for r in roots)


# -- refused, each with a message that says what is wrong -----------------------------------------
@pytest.mark.parametrize(
    "text, fragment",
    [
        ("abc", "'abc' is not a number"),
        ("-1, two", "'two' is not a number"),
        ("1,,2", "empty"),
        (",", "empty"),
        ("nan", "not a number"),
        ("inf", "not a number"),
        ("1e999", "too large"),
        ("-1e400j", "too large"),
        ("1+2", "not a number"),  # an imaginary term needs its unit
        ("2j+1", "not a number"),  # the real part comes first
        ("1+2j+3j", "not a number"),
        ("1_000", "not a number"),
        ("0x10", "not a number"),
        ("__import__('os')", "not a number"),
        ("(-1, -2)", "not a number"),  # brackets around the list are square ones
        ("\u0663", "not a number"),  # digits are ASCII digits
        ("1\u00a0+ 2j", "not a number"),
        ("-1, " * MAX_ORDER + "-1", f"at most {MAX_ORDER} (conjugates included), not 13"),
        ("-1+1j, " * 6 + "-1+1j", f"at most {MAX_ORDER} (conjugates included), not 14"),
        ("1" * (MAX_LENGTH + 1), "too long"),
    ],
)
def test_roots_refused(text, fragment):
    refused(parse_roots, text, fragment)


@pytest.mark.parametrize(
    "text, coefficients",
    [
        ("1", (1.0,)),
        ("1, 3, 2", (1.0, 3.0, 2.0)),
        ("1 3 2", (1.0, 3.0, 2.0)),
        ("1 -3 ,2", (1.0, -3.0, 2.0)),
        ("[1, 0, -4]", (1.0, 0.0, -4.0)),
        ("0, 0, 2, 1", (2.0, 1.0)),  # leading zeros are no degree
        ("\u22122.5e1", (-25.0,)),
    ],
)
def test_coefficients_read(text, coefficients):
    assert parse_coefficients(text, name="field") == coefficients


@pytest.mark.parametrize(
    "text, fragment",
    [
        ("", "enter coefficients"),
        ("[ ]", "enter coefficients"),
        ("0, 0", "all coefficients are zero"),
        ("1, , 2", "empty"),
        ("1 - 2", "'-' is not a real number"),
        ("1, 2j", "'2j' is not a real number"),
        ("1, 1e309", "too large"),
        (" ".join(["1"] * (MAX_ORDER + 2)), f"degree at most {MAX_ORDER}, not {MAX_ORDER + 1}"),
    ],
)
def test_coefficients_refused(text, fragment):
    refused(parse_coefficients, text, fragment)


@pytest.mark.parametrize(
    "text, value",
    [
        ("2", 2.0),
        (" -0.5 ", -0.5),
        ("+1e-3", 1e-3),
        ("\u22124", -4.0),
        ("0", 0.0),
    ],
)
def test_number_read(text, value):
    assert parse_number(text, name="field") == value


@pytest.mark.parametrize(
    "text, fragment",
    [
        ("", "enter a number"),
        ("1, 2", "not a number"),
        ("j", "not a number"),
        ("1e500", "too large"),
        ("NaN", "not a number"),
        ("--1", "not a number"),
        ("1/2", "not a number"),
    ],
)
def test_number_refused(text, fragment):
    refused(parse_number, text, fragment)


# -- fuzz: any text gives a value or the readers' own error, and a value is well formed ----------
# Arbitrary text mostly fails early; text over the grammar's own alphabet reaches every branch.
GRAMMAR = st.text(alphabet="0123456789.eEji+-\u2212,()[] \t", max_size=60)
ANY_TEXT = st.one_of(st.text(max_size=80), GRAMMAR)


def outcome(reader, text):
    try:
        return reader(text, name="field")
    except InputError as error:
        assert str(error).startswith("field: ")
        return None


@FUZZ
@given(ANY_TEXT)
def test_fuzz_roots(text):
    roots = outcome(parse_roots, text)
    if roots is not None:
        assert len(roots) <= MAX_ORDER
        assert all(type(r) is complex and math.isfinite(r.real) and math.isfinite(r.imag) for r in roots)
        # closed under conjugation, with multiplicity
        assert sorted(roots, key=lambda r: (r.real, r.imag)) == sorted(
            (r.conjugate() for r in roots), key=lambda r: (r.real, r.imag)
        )


@FUZZ
@given(ANY_TEXT)
def test_fuzz_coefficients(text):
    values = outcome(parse_coefficients, text)
    if values is not None:
        assert 1 <= len(values) <= MAX_ORDER + 1 and values[0] != 0.0
        assert all(type(v) is float and math.isfinite(v) for v in values)


@FUZZ
@given(ANY_TEXT)
def test_fuzz_number(text):
    value = outcome(parse_number, text)
    assert value is None or (type(value) is float and math.isfinite(value))


# -- round trip: a number written the way Python writes it reads back to the same bits ------------
FINITE = st.floats(allow_nan=False, allow_infinity=False)


@FUZZ
@given(st.lists(st.tuples(FINITE, FINITE), min_size=1, max_size=MAX_ORDER // 2))
def test_written_roots_read_back(pairs):
    roots = [complex(re, abs(im)) for re, im in pairs]
    text = ", ".join(f"{r.real!r}{'+' if r.imag >= 0 else '-'}{abs(r.imag)!r}j" for r in roots)
    read = parse_roots(text, name="field")
    typed = read[: len(roots)]
    assert [(r.real, abs(r.imag)) for r in typed] == [(r.real, abs(r.imag)) for r in roots]
    assert len(read) == len(roots) + sum(1 for r in roots if r.imag != 0.0)


@FUZZ
@given(st.lists(FINITE, min_size=1, max_size=MAX_ORDER + 1).filter(lambda v: v[0] != 0.0))
def test_written_coefficients_read_back(values):
    assert parse_coefficients(" ".join(map(repr, values)), name="field") == tuple(values)
