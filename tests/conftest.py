"""Helpers every test file shares, one copy each: bit-exact comparisons, whole-text comparisons,
the plant builder, fd 1 redirection, the system's C compiler, and the two implementations of the arithmetic (the native
module and the pure-Python model) behind one interface, so that a table of cases serves both.

Child scripts import it too, so it imports the native module only where a helper needs it: the
model's own tests run where the module cannot be built."""

import contextlib
import math
import operator
import os
import shutil
import struct
import subprocess
from typing import ClassVar

import pytest
import reference_design as ref


def pytest_configure(config):
    # The sanitizer and Clang runs put their own build first on the path; make sure that is the module
    # under test.
    if os.environ.get("PLANTWRIGHT_MODULE_DIR"):
        import plantwright

        built = os.path.dirname(os.path.abspath(plantwright.__file__))
        assert built == os.path.abspath(os.environ["PLANTWRIGHT_MODULE_DIR"]), built


# A failing test shows its assertion, not megabytes of captured reports: every captured section of
# a test's report is cut to its first lines.
CAPTURED_LINES, CAPTURED_LINE_WIDTH = 40, 240


def _shortened(text):
    lines = text.splitlines()
    kept = [
        line if len(line) <= CAPTURED_LINE_WIDTH else line[:CAPTURED_LINE_WIDTH] + " [...]"
        for line in lines[:CAPTURED_LINES]
    ]
    if len(lines) > CAPTURED_LINES or any(len(line) > CAPTURED_LINE_WIDTH for line in lines[:CAPTURED_LINES]):
        kept.append(f"[captured output cut: {len(lines)} lines, {len(text)} characters in all]")
    return "\n".join(kept)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    report.sections = [(title, _shortened(content)) for title, content in report.sections]


# -- numbers and values as bits ------------------------------------------------------------------


def bits(x):
    """The exact bit pattern of a double, so that -0.0 and NaN payloads compare as they are."""
    return struct.pack("<d", x)


def is_nan_or_equal(a, b):
    """Same bits (signed zeros included), or both NaN: where arithmetic makes a NaN its payload and
    sign are the hardware's choice, not a result."""
    return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)


def parts(c):
    """(real, imag) of a native Complex or of the model's pair."""
    return (c[0], c[1]) if isinstance(c, tuple) else (c.real, c.imag)


def complex_bits(c, number=float.hex):
    return tuple(number(x) for x in parts(c))


def system_bits(system, number=float.hex):
    """A native or model System as comparable values: gain, zeros and poles, every bit and sign
    kept. As hex text (the default) every NaN reads "nan", so a computed NaN matches any other;
    `number=bits` keeps NaN payloads too, for values that are only ever copied."""
    return (
        number(system.gain),
        [complex_bits(z, number) for z in system.zeros],
        [complex_bits(p, number) for p in system.poles],
    )


# -- the system's C compiler ---------------------------------------------------------------------

# Variables that put a sanitizer runtime into a process: the compiler must not get them (the
# runtime would report the compiler's own leaks).
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")


def c_compiler():
    """The system's C compiler ($CC, cc, gcc or clang), or a one-line skip where there is none;
    under CI=true, where one is always installed, a missing compiler is a failure."""
    for candidate in (os.environ.get("CC"), "cc", "gcc", "clang"):
        found = candidate and shutil.which(candidate)
        if found:
            return found
    reason = "no C compiler on this machine (looked for $CC, cc, gcc and clang)"
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(f"CI=true: {reason}")
    pytest.skip(reason)


def compile_c(compiler, arguments, cwd):
    """Runs the compiler; any diagnostic, warning or error, fails the test with its text."""
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    done = subprocess.run([compiler, *arguments], cwd=cwd, capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0 and done.stderr == "" and done.stdout == "", done.stdout + done.stderr


# -- errors and texts ---------------------------------------------------------------------------


def raises_exactly(exc_type, message, fn, *args, **kwargs):
    """Calls fn and checks that it raises exactly exc_type (not a subclass) with exactly message."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc_type, f"{type(info.value).__name__}: {info.value}"
    if message is not None:
        assert str(info.value) == message
    return info.value


def assert_same_text(actual, expected, what="the text"):
    """Compares two long texts (whole reports) and, when they differ, says where in a few lines
    instead of printing both."""
    if actual == expected:
        return
    lines, wanted = actual.splitlines(keepends=True), expected.splitlines(keepends=True)
    for number, (got, want) in enumerate(zip(lines, wanted, strict=False), start=1):
        if got != want:
            pytest.fail(f"{what} differs at line {number}: {got[:200]!r} instead of {want[:200]!r}", pytrace=False)
    pytest.fail(
        f"{what} has {len(lines)} lines instead of {len(wanted)} ({len(actual)} characters instead of {len(expected)})",
        pytrace=False,
    )


# -- plants, specifications and fd 1 ----------------------------------------------------------------


def native_plant(gain, zeros, poles):
    """A native System from plain numbers, zeros and poles as (real, imag) pairs."""
    from plantwright import Complex, System

    return System(gain, [Complex(*z) for z in zeros], [Complex(*p) for p in poles])


def plant_and_spec(gain, zeros, poles, target, fields=None):
    """A native plant and specification from plain numbers: the target as a (real, imag) pair, the
    specification's other fields by name."""
    from plantwright import Complex, ControllerSpec

    spec = ControllerSpec(Complex(*target))
    for name, value in (fields or {}).items():
        setattr(spec, name, value)
    return native_plant(gain, zeros, poles), spec


@contextlib.contextmanager
def fd1_into(target_fd):
    """Points fd 1 at `target_fd` for the block and puts the original back afterwards."""
    saved = os.dup(1)
    os.dup2(target_fd, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


class OldStyleSequence:
    """A sequence by __getitem__ alone, iterated until IndexError through the generic iterator path."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


# -- the native module and the model behind one interface ---------------------------------------------
# Values go in and come out as plain floats and (real, imag) pairs, so one table of cases checks
# both implementations; each adapter only translates and never computes.


def _pair(a):
    # What the native constructor does with each part: its float conversion.
    return (float(a[0]), float(a[1]))


class Model:
    """The pure-Python model (reference_design)."""

    OPERATIONS: ClassVar = {"+": ref.add, "-": ref.sub, "*": ref.mul, "/": ref.div}

    def complex_op(self, symbol, a, b):
        return self.OPERATIONS[symbol](_pair(a), _pair(b))

    def modulus(self, a):
        return ref.modulus(_pair(a))

    def arg(self, a):
        return ref.arg_degrees(_pair(a))

    def is_zero(self, a):
        return ref.is_zero(_pair(a))

    def text(self, a):
        return ref.complex_text(_pair(a))

    def system(self, gain, zeros, poles):
        return ModelSystem(ref.System(gain, zeros, poles))

    def spec_constant(self, system_type, tracking_error):
        return ref.spec_system_constant(system_type, tracking_error)


class ModelSystem:
    def __init__(self, system):
        self.system = system

    def eval(self, s):
        return self.system.eval(_pair(s))

    def magnitude(self, s):
        return self.system.magnitude(_pair(s))

    def phase(self, s):
        return self.system.phase(_pair(s))

    def system_type(self):
        return self.system.system_type()

    def system_constant(self):
        return self.system.system_constant()

    def compose(self, other):
        return ModelSystem(self.system.compose(other.system))

    def add_free_integrator(self):
        self.system.add_free_integrator()

    def fields(self):
        return (self.system.gain, list(self.system.zeros), list(self.system.poles))


class Native:
    """The native module."""

    OPERATIONS: ClassVar = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}

    def __init__(self):
        import plantwright

        self.module = plantwright

    def complex_op(self, symbol, a, b):
        return parts(self.OPERATIONS[symbol](self.module.Complex(*a), self.module.Complex(*b)))

    def modulus(self, a):
        return abs(self.module.Complex(*a))

    def arg(self, a):
        return self.module.Complex(*a).arg()

    def is_zero(self, a):
        return self.module.Complex(*a).is_zero()

    def text(self, a):
        return str(self.module.Complex(*a))

    def system(self, gain, zeros, poles):
        return NativeSystem(native_plant(gain, zeros, poles), self.module)

    def spec_constant(self, system_type, tracking_error):
        spec = self.module.ControllerSpec(self.module.Complex(0.0, 0.0))
        spec.system_type, spec.tracking_error = system_type, tracking_error
        return spec.system_constant


class NativeSystem:
    def __init__(self, system, module):
        self.system, self.module = system, module

    def eval(self, s):
        return parts(self.system.eval(self.module.Complex(*s)))

    def magnitude(self, s):
        return self.system.magnitude(self.module.Complex(*s))

    def phase(self, s):
        return self.system.phase(self.module.Complex(*s))

    def system_type(self):
        return self.system.system_type

    def system_constant(self):
        return self.system.system_constant

    def compose(self, other):
        return NativeSystem(self.system.compose(other.system), self.module)

    def add_free_integrator(self):
        self.system.add_free_integrator()

    def fields(self):
        return (self.system.gain, [parts(z) for z in self.system.zeros], [parts(p) for p in self.system.poles])


@pytest.fixture(params=["native", "model"])
def implementation(request):
    """Each of the two implementations in turn, for the tables both must satisfy."""
    return Native() if request.param == "native" else Model()
