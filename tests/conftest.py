import math
import os
import struct

import pytest

import plantwright

# The sanitizer run puts its own build first on the path; make sure that is the module under test.
if os.environ.get("PLANTWRIGHT_MODULE_DIR"):
    assert os.path.dirname(os.path.abspath(plantwright.__file__)) == os.path.abspath(os.environ["PLANTWRIGHT_MODULE_DIR"])


# A failing test shows its assertion, not megabytes of captured reports: every captured section of
# a test's report is cut to its first lines.
CAPTURED_LINES, CAPTURED_LINE_WIDTH = 40, 240


def _shortened(text):
    lines = text.splitlines()
    kept = [line if len(line) <= CAPTURED_LINE_WIDTH else line[:CAPTURED_LINE_WIDTH] + " [...]"
            for line in lines[:CAPTURED_LINES]]
    if len(lines) > CAPTURED_LINES or any(len(line) > CAPTURED_LINE_WIDTH for line in lines[:CAPTURED_LINES]):
        kept.append(f"[captured output cut: {len(lines)} lines, {len(text)} characters in all]")
    return "\n".join(kept)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    report.sections = [(title, _shortened(content)) for title, content in report.sections]


def bits(x):
    """The exact bit pattern of a double, so that -0.0 and NaN payloads compare as they are."""
    return struct.pack("<d", x)


def same_bits(a, b):
    return bits(a) == bits(b)


def raises_exactly(exc_type, message, fn, *args, **kwargs):
    """Calls fn and checks that it raises exactly exc_type (not a subclass) with exactly message."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc_type, f"{type(info.value).__name__}: {info.value}"
    if message is not None:
        assert str(info.value) == message
    return info.value


def parts(c):
    return (c.real, c.imag)


def system_bits(system):
    """A System as hex text: gain, zeros and poles, every bit and sign kept, NaN payloads aside."""
    return (system.gain.hex(), [(z.real.hex(), z.imag.hex()) for z in system.zeros],
            [(p.real.hex(), p.imag.hex()) for p in system.poles])


def assert_same_text(actual, expected, what="the text"):
    """Compares two long texts (whole reports) and, when they differ, says where in a few lines
    instead of printing both."""
    if actual == expected:
        return
    lines, wanted = actual.splitlines(keepends=True), expected.splitlines(keepends=True)
    for number, (got, want) in enumerate(zip(lines, wanted), start=1):
        if got != want:
            pytest.fail(f"{what} differs at line {number}: {got[:200]!r} instead of {want[:200]!r}", pytrace=False)
    pytest.fail(f"{what} has {len(lines)} lines instead of {len(wanted)} ({len(actual)} characters instead of "
                f"{len(expected)})", pytrace=False)


def is_nan_or_equal(a, b):
    return (math.isnan(a) and math.isnan(b)) or same_bits(a, b)


class OldStyleSequence:
    """A sequence by __getitem__ alone, iterated until IndexError through the generic iterator path."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]
