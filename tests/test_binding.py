"""The boundary's own errors: argument binding, conversion failures with the parameter's name,
and the exact exception types the interpreter sees."""

import subprocess
import sys
import textwrap
import traceback

import pytest
from conftest import raises_exactly
from limits import ADDRESS_SPACE_LIMITS

from plantwright import Complex, ControllerSpec, System

# -- binding arguments to parameters -------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Complex.__new__() missing 2 required positional arguments: 'real' and 'imag'"),
        ((1.0,), {}, "Complex.__new__() missing 1 required positional argument: 'imag'"),
        ((), {"imag": 1.0}, "Complex.__new__() missing 1 required positional argument: 'real'"),
        ((1.0, 2.0, 3.0), {}, "Complex.__new__() takes 2 positional arguments but 3 were given"),
        ((1.0, 2.0, 3.0), {"x": 1}, "Complex.__new__() takes 2 positional arguments but 3 were given"),
        ((1.0, 2.0), {"real": 3.0}, "Complex.__new__() got multiple values for argument 'real'"),
        ((1.0, 2.0), {"x": 3.0}, "Complex.__new__() got an unexpected keyword argument 'x'"),
        ((), {"real": 1.0, "x": 3.0, "imag": 2.0}, "Complex.__new__() got an unexpected keyword argument 'x'"),
        # keywords are taken in the order given: the unknown one comes first here
        ((1.0,), {"y": 0, "real": 2.0}, "Complex.__new__() got an unexpected keyword argument 'y'"),
        ((1.0,), {"real": 2.0, "y": 0}, "Complex.__new__() got multiple values for argument 'real'"),
        # binding completes before any conversion: a bad value is not what is reported
        (("bad",), {}, "Complex.__new__() missing 1 required positional argument: 'imag'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    raises_exactly(TypeError, message, Complex, *args, **kwargs)


def test_constructor_by_keyword_in_any_order():
    c = Complex(imag=2, real=1)
    assert (c.real, c.imag) == (1.0, 2.0)


# -- conversion failures name the parameter; only an exact TypeError is rewritten ----------------


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class TypeErrorSubclass(TypeError):
    pass


@pytest.mark.parametrize(
    "args, exc_type, message",
    [
        (("1", 0), TypeError, "argument 'real': must be real number, not str"),
        ((0, None), TypeError, "argument 'imag': must be real number, not NoneType"),
        ((0, [1.0]), TypeError, "argument 'imag': must be real number, not list"),
        ((10**400, 0), OverflowError, "int too large to convert to float"),
        ((FloatRaises(TypeError("nope")), 0), TypeError, "argument 'real': nope"),
        ((FloatRaises(ValueError("kept")), 0), ValueError, "kept"),
        ((0, FloatRaises(TypeErrorSubclass("subclass kept"))), TypeErrorSubclass, "subclass kept"),
    ],
)
def test_conversion_errors(args, exc_type, message):
    raises_exactly(exc_type, message, Complex, *args)


def test_first_failing_conversion_ends_the_call():
    # real fails first, so imag's __float__ is never asked
    class Spy:
        called = False

        def __float__(self):
            Spy.called = True
            return 1.0

    raises_exactly(TypeError, "argument 'real': must be real number, not str", Complex, "x", Spy())
    assert not Spy.called


def test_rewritten_error_takes_over_the_cause():
    cause = KeyError("root")
    original = TypeError("inner")
    original.__cause__ = cause
    error = raises_exactly(TypeError, "argument 'real': inner", Complex, FloatRaises(original), 0)
    assert error is not original
    assert error.__cause__ is cause


def test_non_type_errors_pass_through_as_the_same_object():
    original = ZeroDivisionError("as raised")
    error = raises_exactly(ZeroDivisionError, "as raised", Complex, FloatRaises(original), 0)
    assert error is original


# -- a rewritten TypeError keeps the history of the one it replaces ---------------------------------


class FloatFails:
    def __float__(self):
        raise_with_history()


class NumpyLikeBool:
    """Passes for NumPy's boolean by its type's module and name; its truth fails."""

    def __bool__(self):
        raise_with_history()


NumpyLikeBool.__module__, NumpyLikeBool.__name__ = "numpy", "bool_"


class IndexFails:
    def __index__(self):
        raise_with_history()


class IterFails:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise IndexError(i)

    def __iter__(self):
        raise_with_history()


def raise_with_history():
    """Raises a TypeError from user code while another exception is being handled, with a note."""
    try:
        raise LookupError("being handled")
    except LookupError:
        error = TypeError("from user code")
        error.add_note("a note")
        raise error  # noqa: B904  (the context of the error being handled is the point)


def assign(obj, name, value):
    setattr(obj, name, value)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: Complex(FloatFails(), 0), "real"),
        (lambda: assign(ControllerSpec(Complex(-1, 1)), "system_type", IndexFails()), "system_type"),
        (lambda: assign(ControllerSpec(Complex(-1, 1)), "balanced", NumpyLikeBool()), "balanced"),
        (lambda: System(1, IterFails(), []), "zeros"),
    ],
    ids=["double", "count", "bool", "sequence"],
)
def test_rewritten_error_keeps_traceback_context_and_notes(call, argument):
    error = raises_exactly(TypeError, f"argument '{argument}': from user code", call)
    assert type(error.__context__) is LookupError and str(error.__context__) == "being handled"
    assert error.__notes__ == ["a note"]
    frames = [frame.f_code.co_name for frame, _ in traceback.walk_tb(error.__traceback__)]
    assert "raise_with_history" in frames, frames


# -- memory exhaustion raises MemoryError, on any thread ----------------------------------------------

# The child runs one operation under an address-space limit a little above what it already uses,
# on the main thread or on a thread that has never called the module before, and says how it ended.
EXHAUSTION = textwrap.dedent(
    """
    import resource, sys, threading
    from plantwright import Complex, ControllerSpec, System

    case, where = sys.argv[1], sys.argv[2]
    ZEROS = [Complex(0, 0)] * 30_000_000 if case == "convert-sequence" else None

    def operation():
        if case == "read-list":  # Python objects run out
            return System(1.0, [Complex(0, 0)] * 8_000_000, []).zeros
        if case == "convert-sequence":  # the native copy of the list runs out
            return System(1.0, ZEROS, [])
        spec = ControllerSpec(Complex(-2, 2))  # the design's integrator sections run out
        spec.system_type, spec.balanced = 10**7, True
        return System(1.0, [], [Complex(-1, 0)]).lead_lag_control(spec)

    outcome = []
    def run():
        try:
            operation()
            outcome.append("returned")
        except MemoryError:
            outcome.append("MemoryError")

    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    limit = used + (100 << 20)
    if where == "thread":
        start = threading.Event()
        thread = threading.Thread(target=lambda: (start.wait(), run()))
        thread.start()
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        start.set()
        thread.join()
    else:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        run()
    print(outcome[0], file=sys.stderr)
    """
)


@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize(
    "case, stdout",
    [
        ("read-list", subprocess.DEVNULL),
        ("convert-sequence", subprocess.DEVNULL),
        ("design", subprocess.DEVNULL),
        ("design", subprocess.PIPE),
    ],
    ids=["read-list", "convert-sequence", "design-to-file", "design-to-pipe"],
)
def test_memory_exhaustion_raises_memory_error(case, stdout, where):
    if not ADDRESS_SPACE_LIMITS:
        pytest.skip("the address sanitizer reserves terabytes of address space, so no address-space limit applies")
    child = subprocess.run(
        [sys.executable, "-c", EXHAUSTION, case, where], stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=300
    )
    assert (child.returncode, child.stderr.strip().splitlines()[-1:]) == (0, ["MemoryError"]), child.stderr[-2000:]


# -- mismatch texts name the type whole, whatever its length ----------------------------------------


@pytest.mark.parametrize("length", [1, 300, 5000])
def test_mismatch_text_names_a_type_of_any_length(length):
    named = type("T" * length, (), {})
    raises_exactly(
        TypeError,
        f"argument 'zeros': '{'T' * length}' object cannot be converted to 'Complex'",
        System,
        1.0,
        [named()],
        [],
    )
    raises_exactly(TypeError, f"argument 'real': must be real number, not {('T' * length)[:50]}", Complex, named(), 0)
