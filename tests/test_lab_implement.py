"""From a controller in s to code that runs it: discretize() against SciPy, python-control and
exact rational arithmetic, the second-order sections against the zeros and poles, and the
generated C (compiled by the system's compiler) and Python run against scipy.signal.sosfilt,
anti-windup included."""

import contextlib
import ctypes
import dataclasses
import importlib.metadata
import math
import os
import re
from fractions import Fraction
from pathlib import Path

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import numpy as np
from conftest import SANITIZER_VARIABLES, c_compiler, compile_c
from scipy import signal
from test_docs import DOCUMENTS, cells

import plantwright_lab
from plantwright_lab import (
    CCode,
    DiscreteController,
    design,
    discretize,
    requirements,
    system,
    target,
    to_c,
    to_python,
)

ROOT = Path(__file__).resolve().parent.parent
METHODS = ("tustin", "zoh", "matched")


# -- controllers -------------------------------------------------------------------------------


def random_controller(rng, *, unstable=True, slowest=None):
    """A proper controller with real and complex roots (some zeros, and with `unstable` some
    poles, in the right half-plane), up to two integrators, orders 0 to 6, and a sample period
    dt in [1 ms, 0.3 s]. Every root has |s|·dt below 2.5, and complex ones oscillate below the
    Nyquist frequency. With `slowest`, no integrator and every |s|·dt at least `slowest`."""
    dt = float(10 ** rng.uniform(-3, -0.5))
    n_poles = int(rng.integers(0, 7))
    n_zeros = int(rng.integers(0, n_poles + 1))

    def roots(n, at_zero, right=True):
        found = [0.0] * at_zero
        while len(found) < n:
            size = 10 ** rng.uniform(math.log10(slowest / dt) if slowest else -2, math.log10(2.5 / dt))
            if n - len(found) >= 2 and rng.random() < 0.4:
                angle = rng.uniform(0.05, math.pi - 0.05) if right else rng.uniform(math.pi / 2 + 0.05, math.pi - 0.05)
                q = size * complex(math.cos(angle), math.sin(angle))
                if abs(q.imag) * dt < 3.0:
                    found += [q, q.conjugate()]
            else:
                found.append(-size if rng.random() < 0.85 or not right else size)
        return found

    at_zero = int(rng.integers(0, min(2, n_poles) + 1)) if n_poles and not slowest else 0
    gain = float(10 ** rng.uniform(-2, 2)) * (1 if rng.random() < 0.9 else -1)
    return system(roots(n_zeros, 0), roots(n_poles, at_zero, unstable), gain), dt


RANDOM = [random_controller(np.random.default_rng(seed)) for seed in range(150)]


def test_the_random_controllers_cover_what_they_promise():
    poles = [np.array([complex(p.real, p.imag) for p in c.poles]) for c, _ in RANDOM]
    zeros = [np.array([complex(z.real, z.imag) for z in c.zeros]) for c, _ in RANDOM]
    assert {p.size for p in poles} == set(range(7))
    assert all(z.size <= p.size for z, p in zip(zeros, poles, strict=True))
    assert sum(np.sum(p == 0) == 1 for p in poles) >= 20 and sum(np.sum(p == 0) == 2 for p in poles) >= 10
    assert sum(np.any(p.imag != 0) for p in poles) >= 30 and sum(np.any(z.imag != 0) for z in zeros) >= 20
    assert sum(np.any(p.real > 0) for p in poles) >= 10 and sum(np.any(z.real > 0) for z in zeros) >= 10


def located(roots):
    return np.array([complex(r.real, r.imag) for r in roots], dtype=np.complex128)


def polynomials(zeros, poles, gain):
    """(numerator, denominator) coefficients, highest power first, the denominator monic."""
    return np.real(np.poly(zeros)) * gain, np.real(np.poly(poles))


def pair_error(mine, reference):
    """Relative distance of two transfer functions as their coefficient vectors [num, den],
    each normalised to a monic denominator and padded to one length: the comparison that is fair
    to SciPy, whose numerator comes out of a difference of characteristic polynomials and so is
    accurate relative to the denominator's size, not its own."""

    def stacked(num, den):
        num, den = np.atleast_1d(np.ravel(num)), np.atleast_1d(np.asarray(den, dtype=np.float64))
        return num / den[0], den / den[0]

    (n1, d1), (n2, d2) = stacked(*mine), stacked(*reference)
    size = max(n1.size, n2.size, d1.size)
    a = np.concatenate([np.pad(n1, (size - n1.size, 0)), np.pad(d1, (size - d1.size, 0))])
    b = np.concatenate([np.pad(n2, (size - n2.size, 0)), np.pad(d2, (size - d2.size, 0))])
    return float(np.linalg.norm(a - b) / np.linalg.norm(b))


def continuous_response(controller, s):
    zeros, poles = located(controller.zeros), located(controller.poles)
    s = np.asarray(s, dtype=np.complex128)[..., None]
    return controller.gain * np.prod(s - zeros, axis=-1) / np.prod(s - poles, axis=-1)


# -- discretisation against SciPy and against exact arithmetic ----------------------------------


# SciPy's "bilinear" and its generalised bilinear transform at α = 0.5 are both Tustin.
@pytest.mark.parametrize(
    "method, scipy_method, alpha", [("tustin", "bilinear", None), ("tustin", "gbt", 0.5), ("zoh", "zoh", None)]
)
def test_discretize_equals_scipy_cont2discrete_on_random_controllers(method, scipy_method, alpha):
    worst = 0.0
    for controller, dt in RANDOM:
        discrete = discretize(controller, dt, method)
        num, den = polynomials(located(controller.zeros), located(controller.poles), controller.gain)
        num_d, den_d, _ = signal.cont2discrete((num, den), dt, method=scipy_method, alpha=alpha)
        if not controller.poles:
            # SciPy realises a constant as (k z - k)/(z - 1); compare responses instead.
            z = np.exp(1j * np.linspace(0.5, 3.0, 7))
            theirs = np.polyval(np.ravel(num_d), z) / np.polyval(den_d, z)
            assert np.allclose(theirs, discrete.gain, rtol=1e-14, atol=0)
            assert discrete.zeros.size == discrete.poles.size == 0
            continue
        error = pair_error(polynomials(discrete.zeros, discrete.poles, discrete.gain), (num_d, den_d))
        worst = max(worst, error)
    assert worst <= 1e-12, worst


def exact_bilinear(controller, k):
    """Numerator and denominator of the controller under s = k (z - 1)/(z + 1), multiplied by
    (z + 1)^n, in exact rational arithmetic on the double values of k and of the roots."""

    def times(a, b):
        out = [Fraction(0)] * (len(a) + len(b) - 1)
        for i, x in enumerate(a):
            for j, y in enumerate(b):
                out[i + j] += x * y
        return out

    def polynomial(roots, n):
        result = [Fraction(1)]
        for r in roots:
            if r.imag < 0:
                continue
            # (s - r) or (s - r)(s - conj r), each power of s as k^j (z - 1)^j (z + 1)^(d - j)
            factor = (
                [Fraction(1), Fraction(-2 * r.real), Fraction(r.real) ** 2 + Fraction(r.imag) ** 2]
                if r.imag > 0
                else [Fraction(1), -Fraction(r.real)]
            )
            degree = len(factor) - 1
            mapped = [Fraction(0)] * (degree + 1)
            for power, c in enumerate(factor):
                term = [c]
                for _ in range(degree - power):
                    term = times(term, [k, -k])
                for _ in range(power):
                    term = times(term, [Fraction(1), Fraction(1)])
                mapped = [a + b for a, b in zip(mapped, term, strict=True)]
            result = times(result, mapped)
            n -= degree
        for _ in range(n):
            result = times(result, [Fraction(1), Fraction(1)])
        return result

    n = len(controller.poles)
    num = [c * Fraction(controller.gain) for c in polynomial(controller.zeros, n)]
    den = polynomial(controller.poles, n)
    return np.array([float(c / den[0]) for c in num]), np.array([float(c / den[0]) for c in den])


@pytest.mark.parametrize("prewarped", [False, True])
def test_tustin_is_exact_to_rounding(prewarped):
    # Rational arithmetic gives the exact transform of the same double values, so the error left
    # is this implementation's alone (SciPy's polynomial route is off by up to ~1e-12 here).
    worst = 0.0
    for controller, dt in RANDOM[:60]:
        prewarp = 0.7 * math.pi / dt if prewarped else None
        discrete = discretize(controller, dt, "tustin", prewarp=prewarp)
        k = Fraction(2.0 / dt) if not prewarped else Fraction(prewarp / math.tan(prewarp * dt / 2))
        exact = exact_bilinear(controller, k)
        worst = max(worst, pair_error(polynomials(discrete.zeros, discrete.poles, discrete.gain), exact))
    assert worst <= 1e-14, worst


def test_prewarped_tustin_is_exact_at_the_prewarp_frequency():
    # The prewarped transform maps z = e^{jθ} to s = jK tan(θ/2) with K = ω0/tan(ω0 dt/2): the
    # discrete response at θ is the continuous one there, and at θ = ω0 dt it is C(jω0) itself.
    for controller, dt in RANDOM[:60]:
        omega0 = float(np.random.default_rng(len(controller.poles)).uniform(0.05, 0.9)) * math.pi / dt
        discrete = discretize(controller, dt, "tustin", prewarp=omega0)
        k = omega0 / math.tan(omega0 * dt / 2)
        theta = np.array([0.01, 0.3, 1.0, 2.0, 3.0, omega0 * dt])
        expected = continuous_response(controller, 1j * k * np.tan(theta / 2))
        assert np.allclose(discrete.frequency_response(theta / dt), expected, rtol=1e-9, atol=0)
        assert np.isclose(discrete.frequency_response(omega0), continuous_response(controller, 1j * omega0), rtol=1e-9)
        # and SciPy's bilinear transform of the zeros and poles at the sample rate that K implies
        z, p, gain = signal.bilinear_zpk(located(controller.zeros), located(controller.poles), controller.gain, k / 2)
        assert pair_error(polynomials(discrete.zeros, discrete.poles, discrete.gain), polynomials(z, p, gain)) <= 1e-12


def test_matched_maps_roots_by_exp_and_matches_the_low_frequency_gain():
    control = pytest.importorskip("control")
    for controller, dt in RANDOM:
        discrete = discretize(controller, dt, "matched")
        zeros, poles = located(controller.zeros), located(controller.poles)
        excess = poles.size - zeros.size
        assert np.allclose(np.sort_complex(discrete.poles), np.sort_complex(np.exp(poles * dt)), rtol=1e-14, atol=0)
        expected_zeros = np.concatenate([np.exp(zeros * dt), -np.ones(excess)])
        assert np.allclose(np.sort_complex(discrete.zeros), np.sort_complex(expected_zeros), rtol=1e-14, atol=1e-300)
        at_zero = np.sum(zeros == 0) - np.sum(poles == 0)
        if np.any(zeros == 0) or np.any(poles == 0):
            # The low-frequency asymptotes agree: ((z - 1)/dt)^-m C(z) and s^-m C(s) as ω → 0.
            nonzero = np.abs(np.concatenate([zeros, poles]))
            omega = 1e-7 * min(nonzero[nonzero > 0].min(initial=1.0), 1.0 / dt)
            z = np.exp(1j * omega * dt)
            mine = discrete.frequency_response(omega) * ((z - 1) / dt) ** -at_zero
            theirs = continuous_response(controller, 1j * omega) * (1j * omega) ** -at_zero
            assert np.isclose(mine, theirs, rtol=1e-5), (mine, theirs)
        elif poles.size:
            # python-control's matching keeps the zeros at infinity as delays; with each one
            # turned into (z + 1)/2, which is 1 at DC, it is this method, gain included.
            theirs = control.sample_system(control.zpk(zeros, poles, controller.gain), dt, method="matched")
            num = np.polymul(np.ravel(theirs.num[0][0]), np.poly(-np.ones(excess)) / 2.0**excess)
            mine = polynomials(discrete.zeros, discrete.poles, discrete.gain)
            assert pair_error(mine, (num, np.ravel(theirs.den[0][0]))) <= 1e-11


# -- the sections -----------------------------------------------------------------------------


def section_poles(row):
    return np.roots(row[3:]) if row[5] != 0 else np.roots(row[3:5])


@pytest.mark.parametrize("method", METHODS)
def test_sections_are_the_controller_ordered_for_robustness(method):
    theta = np.linspace(0.001, math.pi - 0.001, 23)
    for controller, dt in RANDOM:
        discrete = discretize(controller, dt, method)
        sos = discrete.sos
        assert sos.dtype == np.float64 and sos.shape[1] == 6 and np.all(sos[:, 3] == 1.0)
        # SciPy's sosfreqz reads each row as a ratio in z^-1, so a delayed section (fewer zeros
        # than poles) must start its numerator with zeros: a shifted response shows here.
        _, response = signal.sosfreqz(sos, worN=theta)
        assert np.allclose(response, discrete.frequency_response(theta / dt), rtol=1e-9, atol=0), method
        # Sections whose poles lie nearest the unit circle come last.
        nearness = [min(abs(abs(p) - 1) for p in section_poles(row)) if row[4] or row[5] else math.inf for row in sos]
        assert nearness == sorted(nearness, reverse=True), nearness


def test_sections_pair_each_pole_pair_with_its_nearest_zeros():
    # Two resonances, each with a notch beside it: pairing across would put a notch far from its
    # pole pair and give sections with large gains that cancel only in the cascade.
    controller = system(
        zeros=[-0.1 + 2j, -0.1 - 2j, -0.2 + 20j, -0.2 - 20j], poles=[-1 + 2.1j, -1 - 2.1j, -2 + 21j, -2 - 21j]
    )
    sos = discretize(controller, 0.01).sos
    for row in sos:
        pole, zero = np.roots(row[3:])[0], np.roots(row[:3])[0]
        assert abs(abs(np.log(pole) / 0.01) - abs(np.log(zero) / 0.01)) < 2.0  # same resonance
    # the same as SciPy's pairing for a controller with as many zeros as poles
    expected = signal.zpk2sos(
        np.array(discretize(controller, 0.01).zeros),
        np.array(discretize(controller, 0.01).poles),
        discretize(controller, 0.01).gain,
        pairing="nearest",
    )
    assert np.allclose(sos, expected, rtol=1e-12, atol=1e-15)


# -- refusals ---------------------------------------------------------------------------------

PI = system(zeros=[-1], poles=[0], gain=2.0)


@pytest.mark.parametrize(
    "controller, dt, method, prewarp, error, message",
    [
        # the sample period and the method
        (PI, 0.0, "tustin", None, ValueError, "dt must be a finite number > 0, got 0.0"),
        (PI, -0.1, "tustin", None, ValueError, "dt must be a finite number > 0, got -0.1"),
        (PI, math.nan, "zoh", None, ValueError, "dt must be a finite number > 0, got nan"),
        (PI, math.inf, "matched", None, ValueError, "dt must be a finite number > 0, got inf"),
        (PI, "0.1", "tustin", None, TypeError, "dt must be a real number, got str"),
        (PI, 0.1, "bilinear", None, ValueError, "method must be one of 'tustin', 'zoh', 'matched', got 'bilinear'"),
        # prewarping: in (0, π/dt), with Tustin only
        (PI, 0.1, "tustin", 0.0, ValueError, "prewarp must be a finite number > 0, got 0.0"),
        (PI, 0.1, "tustin", -1.0, ValueError, "prewarp must be a finite number > 0, got -1.0"),
        (PI, 0.1, "tustin", math.pi / 0.1, ValueError, "prewarp must be below the Nyquist frequency π/dt = 31.4159"),
        (PI, 0.1, "tustin", 100.0, ValueError, "prewarp must be below the Nyquist frequency"),
        (PI, 0.1, "zoh", 1.0, ValueError, "prewarp applies to method 'tustin' only, not 'zoh'"),
        # the controller's own values
        (system(poles=[-1], gain=math.inf), 0.1, "tustin", None, ValueError, "gain must be finite and non-zero"),
        (system(poles=[-1], gain=math.nan), 0.1, "tustin", None, ValueError, "gain must be finite and non-zero"),
        (system(poles=[-1], gain=0.0), 0.1, "tustin", None, ValueError, "gain must be finite and non-zero"),
        (system(zeros=[math.nan], poles=[-1]), 0.1, "tustin", None, ValueError, "has a non-finite zero"),
        (system(poles=[-math.inf]), 0.1, "zoh", None, ValueError, "has a non-finite pole"),
        (system(zeros=[-1, -2]), 0.1, "tustin", None, ValueError, "controller is improper (2 zeros, 0 poles)"),
        (system(zeros=[-1], poles=[-1 + 1j]), 0.1, "tustin", None, ValueError, "not closed under conjugation"),
        (system(poles=[-1 + 1j, -1 - 1.1j]), 0.1, "zoh", None, ValueError, "not closed under conjugation"),
        ("2(s + 1)/s", 0.1, "tustin", None, TypeError, "controller must be a plantwright.System, got str"),
        # roots that the method cannot map at this dt
        (system(poles=[20.0]), 0.1, "tustin", None, ValueError, "pole at s = 20 (2/dt), which the bilinear"),
        (
            system(poles=[4 / math.tan(0.2)]),
            0.1,
            "tustin",
            4.0,
            ValueError,
            "pole at s = 19.7326 (prewarp/tan(prewarp·dt/2))",
        ),
        (system(poles=[-1e20]), 0.1, "tustin", None, ValueError, "a pole of the controller lands at z = -1"),
        (system(poles=[-1 + 40j, -1 - 40j]), 0.1, "zoh", None, ValueError, "at or above the Nyquist frequency"),
        (system(poles=[-1 + 31.5j, -1 - 31.5j]), 0.1, "matched", None, ValueError, "choose dt < 0.0997331 s"),
        (system(zeros=[-1 + 40j, -1 - 40j], poles=[-1, -2]), 0.1, "matched", None, ValueError, "zeros -1+40j"),
        (system(poles=[1e4]), 0.1, "zoh", None, ValueError, "e^(s dt) overflows for dt = 0.1 s"),
        (system(zeros=[1e4], poles=[-1]), 0.1, "matched", None, ValueError, "e^(s dt) overflows"),
    ],
)
def test_discretize_refuses_what_cannot_be_realised(controller, dt, method, prewarp, error, message):
    with pytest.raises(error) as info:
        discretize(controller, dt, method, prewarp=prewarp)
    assert type(info.value) is error
    assert message in str(info.value), str(info.value)


@pytest.mark.parametrize("method", METHODS)
def test_extreme_roots_give_an_answer_or_a_clear_error(method):
    # Bounded work for any numbers: roots from 1e-300 to 1e300 and gains at the ends of the range.
    for size in (1e-300, 1e-8, 1e8, 1e150, 1e300):
        for gain in (1e-300, 1e300):
            controller = system(zeros=[-size], poles=[-size / 3, -3 * size, 0.0], gain=gain)
            try:
                discrete = discretize(controller, 0.01, method)
            except ValueError as error:
                assert "dt" in str(error) or "range" in str(error), str(error)
            else:
                assert np.all(np.isfinite(discrete.sos)) and math.isfinite(discrete.gain)


# -- the object -------------------------------------------------------------------------------


def test_discrete_controller_converts_and_describes_itself():
    lag = discretize(system(zeros=[-0.1, -1.947945], poles=[-1e-4, -19.479452], gain=145.431383), 0.05)
    assert lag.describe() == (
        "C(z) = 102.822 (z − 0.995012)(z − 0.90713) / ((z − 0.999995)(z − 0.345))\n"
        "tustin, dt = 0.05 s; 1 second-order section"
    )
    resonant = discretize(system(zeros=[0.0], poles=[-1 + 3j, -1 - 3j, 0.0, 0.0], gain=2.0), 0.1, "matched")
    assert str(resonant) == (
        "C(z) = 0.000224706 (z − 1)(z + 1)^3 / ((z − 1)^2(z − (0.86442±0.2674j)))\n"
        "matched, dt = 0.1 s; 2 second-order sections"
    )
    prewarped = discretize(PI, 0.1, prewarp=2.0)
    assert prewarped.describe(ascii_only=True).endswith(
        "tustin prewarped at 2 rad/s, dt = 0.1 s; 1 second-order section"
    )

    dlti = lag.to_scipy()
    assert isinstance(dlti, signal.dlti) and dlti.dt == 0.05 and dlti.gain == lag.gain
    assert np.array_equal(dlti.zeros, lag.zeros) and np.array_equal(dlti.poles, lag.poles)
    control = pytest.importorskip("control")
    tf = lag.to_control()
    assert isinstance(tf, control.TransferFunction) and tf.dt == 0.05
    omega = np.array([0.01, 1.0, 30.0])
    assert np.allclose(tf(np.exp(1j * omega * 0.05)), lag.frequency_response(omega), rtol=1e-9)

    zeros, poles, gain = lag.continuous
    assert (
        gain == 145.431383 and np.array_equal(poles, [-1e-4, -19.479452]) and np.array_equal(zeros, [-0.1, -1.947945])
    )
    with pytest.raises(dataclasses.FrozenInstanceError):
        lag.dt = 0.1


# -- generated code ---------------------------------------------------------------------------

WARNINGS = ["-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", "-Wconversion", "-Wdouble-promotion"]
DRIVER = """#include "{name}.h"
void run_{name}(const {T} *in, {T} *out, {T} *again, long n);
void run_{name}(const {T} *in, {T} *out, {T} *again, long n)
{{
    {name}_state state;
    long k;
    {name}_init(&state);
    for (k = 0; k < n; ++k)
        out[k] = {name}_step(&state, in[k]);
    {name}_reset(&state);
    for (k = 0; k < n; ++k)
        again[k] = {name}_step(&state, in[k]);
}}
"""


class Library:
    """Generated controllers compiled into one shared library (one compiler run for all), each
    run from C through a small driver: init, the samples, reset, the samples again."""

    def __init__(self, directory):
        self.directory = directory
        self.codes = {}

    def add(self, code):
        assert code.name not in self.codes
        self.codes[code.name] = code
        code.write(self.directory)
        T = code.precision
        (self.directory / f"run_{code.name}.c").write_text(DRIVER.format(name=code.name, T=T))
        return code.name

    def build(self):
        # One translation unit that includes every source: one compiler run instead of hundreds
        # (every generated name is prefixed, so nothing collides).
        sources = sorted(p.name for p in self.directory.glob("*.c") if p.name != "all.c")
        (self.directory / "all.c").write_text("".join(f'#include "{name}"\n' for name in sources))
        compile_c(
            c_compiler(),
            [*WARNINGS, "-O2", "-ffp-contract=off", "-fPIC", "-shared", "-o", "libcontrollers.so", "all.c"],
            cwd=self.directory,
        )
        self.library = ctypes.CDLL(str(self.directory / "libcontrollers.so"))
        return self

    def run(self, name, errors):
        precision = self.codes[name].precision
        ctype, dtype = (ctypes.c_double, np.float64) if precision == "double" else (ctypes.c_float, np.float32)
        inputs = np.ascontiguousarray(errors, dtype=dtype)
        out, again = np.empty_like(inputs), np.empty_like(inputs)
        pointer = ctypes.POINTER(ctype)
        getattr(self.library, f"run_{name}")(
            inputs.ctypes.data_as(pointer), out.ctypes.data_as(pointer), again.ctypes.data_as(pointer),
            ctypes.c_long(inputs.size),
        )  # fmt: skip
        assert np.array_equal(out, again, equal_nan=True), "reset did not bring the controller back to rest"
        return out.astype(np.float64)


def run_python(text, errors, name="Controller"):
    namespace = {}
    exec(compile(text, f"<{name}>", "exec"), namespace)
    controller = namespace[name]()
    out = [controller.step(float(e)) for e in errors]
    controller.reset()
    assert [controller.step(float(e)) for e in errors] == out, "reset did not bring the controller back to rest"
    return np.array(out)


def roll_off(controller):
    """A PD controller k(s - z) as it would run: with a pole N = 10|z| beyond its zero, unit
    gain at low frequency (an improper controller has no discrete form)."""
    zeros, poles = located(controller.zeros), located(controller.poles)
    if zeros.size <= poles.size:
        return controller
    extra = [-10 * max(abs(z), 1.0) for z in zeros[poles.size :]]
    return system(zeros, [*poles, *extra], controller.gain * math.prod(-p for p in extra))


@pytest.fixture(scope="module")
def documented_designs(tmp_path_factory):
    """Every design() that the README and docs/ make, recorded while their code blocks run."""
    c_compiler()  # docs/implementation.md compiles its controller; the designs serve compiled tests only
    made = []
    original = plantwright_lab.design

    def recording(*args, **kwargs):
        result = original(*args, **kwargs)
        made.append(result)
        return result

    directory = tmp_path_factory.mktemp("docs")
    saved = {name: os.environ.pop(name) for name in SANITIZER_VARIABLES if name in os.environ}
    plantwright_lab.design = recording
    try:
        with contextlib.chdir(directory):
            for path in DOCUMENTS:
                if "design(" not in path.read_text():
                    continue
                namespace = {"__name__": "__main__"}
                for source, _, line in cells(path):
                    exec(compile(source, f"{path.name}:{line}", "exec"), namespace)
    finally:
        plantwright_lab.design = original
        os.environ.update(saved)
    assert len(made) >= 10  # the README's and lab.md's designs at least
    return made


def documented_controllers(designs):
    """(label, controller, dt) of each documented design that can run, with dt a tenth of the
    time scale of the design's target."""
    found = []
    for index, made in enumerate(designs):
        controller = roll_off(made.controller)
        target = made.spec.target
        dt = 0.1 / max(abs(complex(target.real, target.imag)), 1e-3)
        if not all(math.isfinite(v) for v in [controller.gain, *(abs(r) for r in controller.poles + controller.zeros)]):
            with pytest.raises(ValueError, match="finite"):
                discretize(controller, dt)
            continue
        if any(p.real > 0 for p in controller.poles):
            continue  # an unstable controller's commands grow until they overflow, whatever the code
        found.append((f"doc{index}_{made.method}", controller, dt))
    return found


# Stable controllers (integrators included): an unstable one's commands grow until they overflow.
RANDOM_CODE = [
    (*random_controller(np.random.default_rng(1000 + seed), unstable=False), METHODS[seed % 3]) for seed in range(60)
]
# Stable controllers sampled at a rate that suits single precision: no integrator, every root
# with |s|·dt in [0.1, 2.5]. (Float's rounding grows like 1/(|s|·dt) for slow poles and with the
# square root of the run's length for integrators: at |s|·dt ≈ 1e-5 or with two integrators, a
# run of 1500 samples is off by up to 1e-3, however the sections are written.)
SUITED_CODE = [
    (*random_controller(np.random.default_rng(2000 + seed), unstable=False, slowest=0.1), METHODS[seed % 3])
    for seed in range(60)
]


@pytest.fixture(scope="module")
def built(tmp_path_factory, documented_designs):
    """(library, cases): the generated C of every random and documented controller in both
    precisions, compiled; each case is (name, discrete, precision, kind)."""
    library = Library(tmp_path_factory.mktemp("generated"))
    controllers = [(f"random{i}_{m}", c, dt, m, "random") for i, (c, dt, m) in enumerate(RANDOM_CODE)]
    controllers += [(f"suited{i}_{m}", c, dt, m, "suited") for i, (c, dt, m) in enumerate(SUITED_CODE)]
    # A documented design with two poles that integrate over the run (|s|·dt < 1e-3: lab.md's
    # lightly damped plant with a ramp requirement gets an integrator and a lag pole at -2.1e-6)
    # is held to the float model only: a double integration's error in float grows with the
    # run, to about 1e-3 of the command over these 1500 samples whatever the sections' pairing.
    controllers += [
        (f"{label}_{m}", c, dt, m, "documented" if np.sum(np.abs(located(c.poles)) * dt < 1e-3) < 2 else "random")
        for label, c, dt in documented_controllers(documented_designs)
        for m in METHODS
    ]
    cases = []
    for label, controller, dt, method, kind in controllers:
        discrete = discretize(controller, dt, method)
        for precision in ("double", "float"):
            name = library.add(to_c(discrete, name=f"{label}_{precision}", precision=precision))
            cases.append((name, discrete, precision, kind))
    return library.build(), cases


ERRORS = np.random.default_rng(7).standard_normal(1500)


def test_generated_c_in_double_runs_like_sosfilt(built):
    library, cases = built
    worst = 0.0
    for name, discrete, precision, _ in cases:
        if precision == "double":
            out, reference = library.run(name, ERRORS), signal.sosfilt(discrete.sos, ERRORS)
            worst = max(worst, np.max(np.abs(out - reference)) / np.max(np.abs(reference)))
    assert worst <= 1e-12, worst


def float_model(sos, errors):
    """Transposed direct form II in single precision, each operation rounded to float in the
    documented order (NumPy's float32 scalars round every operation, as C's float does)."""
    sos = sos.astype(np.float32)
    state = np.zeros((len(sos), 2), dtype=np.float32)
    out = np.empty(errors.size, dtype=np.float32)
    for k, error in enumerate(errors.astype(np.float32)):
        node = [error]
        for i, row in enumerate(sos):
            node.append(row[0] * node[i] + state[i, 0])
        for i, row in enumerate(sos):
            state[i, 0] = row[1] * node[i] - row[4] * node[i + 1] + state[i, 1]
            state[i, 1] = row[2] * node[i] - row[5] * node[i + 1]
        out[k] = node[-1]
    return out.astype(np.float64)


def test_generated_c_in_float_is_single_precision_sections_and_within_1e5_of_sosfilt(built):
    library, cases = built
    worst = 0.0
    for name, discrete, precision, kind in cases:
        if precision != "float":
            continue
        out = library.run(name, ERRORS)
        # Every controller: the float code is the sections in float, bit for bit (coefficients
        # that round-trip, no promotion to double, the operations in order).
        assert np.array_equal(out[:300], float_model(discrete.sos, ERRORS[:300])), name
        if kind == "random":
            continue  # slow poles and integrators at any rate: float's rounding is its own
        # At rates that suit single precision: within 1e-5 of the same sections (coefficients as
        # the float code holds them) run in double.
        reference = signal.sosfilt(discrete.sos.astype(np.float32).astype(np.float64), ERRORS.astype(np.float32))
        error = np.max(np.abs(out - reference)) / np.max(np.abs(reference))
        assert error <= 1e-5, (name, error)
        worst = max(worst, error)
    assert 0 < worst <= 1e-5


def test_generated_python_is_the_c_code_bit_for_bit(built):
    library, cases = built
    errors = np.random.default_rng(8).standard_normal(400)
    for name, discrete, precision, _ in cases[::4]:
        if precision != "double":
            continue
        out = run_python(to_python(discrete), errors)
        assert np.array_equal(out, library.run(name, errors)), name
        reference = signal.sosfilt(discrete.sos, errors)
        assert np.max(np.abs(out - reference)) <= 1e-12 * np.max(np.abs(reference))


def test_generated_c_compiles_with_the_documented_warnings_as_errors(tmp_path):
    # Each source alone, as a user compiles it, with and without limits, in both precisions.
    compiler = c_compiler()
    discrete = discretize(system(zeros=[-0.1, -2], poles=[-1e-4, -20], gain=145.0), 0.05)
    for precision in ("double", "float"):
        for limits in (None, (-20.0, 20.0)):
            name = f"alone_{precision}_{'limited' if limits else 'free'}"
            _, source = to_c(discrete, name=name, precision=precision, limits=limits).write(tmp_path)
            compile_c(compiler, [*WARNINGS, "-c", source.name, "-o", f"{name}.o"], cwd=tmp_path)
    code = to_c(discrete, name="plain")
    assert not re.search(r"\b(malloc|calloc|realloc|free)\s*\(", code.source)
    assert re.findall(r"#include\s+(\S+)", code.header + code.source) == ['"plain.h"']


# -- limits and anti-windup -------------------------------------------------------------------

SERVO_LEAD_LAG = system(zeros=[-0.1, -1.947945], poles=[-1e-4, -19.479452], gain=145.431383)
LIMITS = (-20.0, 20.0)


@pytest.fixture(scope="module")
def limited_c(tmp_path_factory):
    """The README's lead/lag at dt = 0.05 s as compiled C, both precisions, with and without
    limits: a dict from ("c", precision, limited) to a function errors -> commands."""
    discrete = discretize(SERVO_LEAD_LAG, 0.05)
    library = Library(tmp_path_factory.mktemp("limited"))
    names = {}
    for precision in ("double", "float"):
        for limits in (None, LIMITS):
            code = to_c(discrete, name=f"servo_{precision}_{limits is not None}", precision=precision, limits=limits)
            names["c", precision, limits is not None] = library.add(code)
    library.build()
    return {key: (lambda errors, name=name: library.run(name, errors)) for key, name in names.items()}


@pytest.fixture
def limited(request, implementation):
    """(discrete, runs): the same controller as `limited_c`, and as Python; the C is compiled
    only for the C cases, so that the Python ones run where there is no compiler."""
    discrete = discretize(SERVO_LEAD_LAG, 0.05)
    if implementation == "c":
        return discrete, request.getfixturevalue("limited_c")
    runs = {}
    for limits in (None, LIMITS):
        text = to_python(discrete, name="Servo", limits=limits)
        runs["python", "double", limits is not None] = lambda errors, text=text: run_python(text, errors, "Servo")
    return discrete, runs


IMPLEMENTATIONS = [("c", "double"), ("c", "float"), ("python", "double")]


@pytest.mark.parametrize("implementation, precision", IMPLEMENTATIONS)
def test_limits_that_are_not_reached_change_nothing_bit_for_bit(limited, implementation, precision):
    _, runs = limited
    errors = np.random.default_rng(9).standard_normal(3000) * 0.03  # commands stay within ±20
    free = runs[implementation, precision, False](errors)
    assert 5.0 < np.max(np.abs(free)) < LIMITS[1]
    assert np.array_equal(runs[implementation, precision, True](errors), free)


def saturating_errors():
    """A long push against the upper limit (far beyond it: an unclamped command would reach
    about 3e4), then errors of the other sign that keep the command inside the limits."""
    rng = np.random.default_rng(10)
    return np.concatenate([np.full(6000, 2.0), -0.15 + 0.001 * rng.standard_normal(500)])


@pytest.mark.parametrize("implementation, precision", IMPLEMENTATIONS)
def test_clamped_controller_is_the_unsaturated_one_fed_the_error_that_gives_the_clamped_command(
    limited, implementation, precision
):
    # Undo the controller on its own output: the error that would give these commands. Where
    # the command is inside the limits it must be the real error, so the state never holds
    # anything but what an unsaturated controller would hold had it produced the commands.
    discrete, runs = limited
    errors = saturating_errors()
    out = runs[implementation, precision, True](errors)
    assert np.all((out >= LIMITS[0]) & (out <= LIMITS[1]))
    clamped = (out == LIMITS[0]) | (out == LIMITS[1])
    assert clamped[10:6000].all() and not clamped[6000:].any()
    inverse = signal.zpk2sos(np.array(discrete.poles), np.array(discrete.zeros), 1.0 / discrete.gain)
    realisable = signal.sosfilt(inverse, out)
    tolerance = 1e-9 if precision == "double" else 2e-3
    assert np.allclose(realisable[~clamped], errors[~clamped], rtol=0, atol=tolerance * np.max(np.abs(errors)))


@pytest.mark.parametrize("implementation, precision", IMPLEMENTATIONS)
def test_after_a_long_saturation_the_controller_recovers_as_an_unsaturated_one_at_the_limit(
    limited, implementation, precision
):
    discrete, runs = limited
    errors = saturating_errors()
    push = 6000
    out = runs[implementation, precision, True](errors)
    # The reference: the unsaturated controller at rest with its command at the limit (its
    # steady state for the constant error high/C(1)), then given the same errors as after the push.
    sos = discrete.sos
    dc = float(np.real(discrete.frequency_response(0.0)))
    at_limit = signal.sosfilt_zi(sos) * (LIMITS[1] / dc)
    reference, _ = signal.sosfilt(sos, errors[push:], zi=at_limit)
    tolerance = 1e-6 if precision == "double" else 1e-3
    assert np.allclose(out[push:], reference, rtol=0, atol=tolerance * LIMITS[1])
    # A clamp that leaves the states alone winds up: after the same push it stays at the limit.
    wound = np.clip(signal.sosfilt(sos, errors), *LIMITS)
    assert np.all(wound[push:] == LIMITS[1]) and np.all(out[push:] < LIMITS[1])


@pytest.mark.parametrize(
    "controller, method, message",
    [
        # fewer zeros than poles in z: the command does not depend on the current error
        (system(zeros=[-1], poles=[0, -5], gain=3.0), "zoh", "command that depends on the current error"),
        # a zero at infinity lands at z = -1, on the unit circle
        (system(poles=[0, -5], gain=3.0), "tustin", "every zero of the discrete controller inside the unit circle"),
        # a zero in the right half-plane lands outside it
        (system(zeros=[2.0], poles=[-5], gain=3.0), "matched", "and 1.10517+0j is not"),
    ],
)
def test_limits_are_refused_where_back_calculation_cannot_work(controller, method, message):
    discrete = discretize(controller, 0.05, method)
    for generate in (lambda: to_c(discrete, limits=LIMITS), lambda: to_python(discrete, limits=LIMITS)):
        with pytest.raises(ValueError, match=re.escape(message)):
            generate()
    to_c(discrete)  # without limits it runs


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(name="2fast"), ValueError, "name must be a C identifier (a letter, then letters, digits or underscores)"),
        (dict(name="_hidden"), ValueError, "a leading underscore is reserved for the implementation"),
        (dict(name="pi d"), ValueError, "name must be a C identifier"),
        (dict(name="double"), ValueError, "name must not be a C keyword, got 'double'"),
        (dict(name="_Bool"), ValueError, "name must be a C identifier"),
        (dict(name="restrict"), ValueError, "name must not be a C keyword"),
        (dict(name=b"pid"), TypeError, "name must be a str, got bytes"),
        (dict(precision="half"), ValueError, "precision must be 'double' or 'float', got 'half'"),
        (dict(limits=(1.0, -1.0)), ValueError, "limits must be finite with low < high, got (1.0, -1.0)"),
        (dict(limits=(-math.inf, 1.0)), ValueError, "limits must be finite with low < high"),
        (dict(limits=(0.0, 0.0)), ValueError, "limits must be finite with low < high"),
        (dict(limits=(1.0,)), TypeError, "limits must be a pair (low, high) or None"),
        (dict(limits=("a", 1.0)), TypeError, "limits' low must be a real number, got str"),
        (dict(limits=(1.0, 1.00000001), precision="float"), ValueError, "are equal once rounded to float"),
    ],
)
def test_to_c_refuses_bad_arguments(arguments, error, message):
    with pytest.raises(error) as info:
        to_c(discretize(PI, 0.1), **arguments)
    assert type(info.value) is error and message in str(info.value), str(info.value)


def test_float_code_refuses_coefficients_float_cannot_hold():
    huge = discretize(system(poles=[-1.0], gain=1e50), 0.1)
    with pytest.raises(ValueError, match="out of float's normal range"):
        to_c(huge, precision="float")
    to_c(huge)  # double holds it
    with pytest.raises(TypeError, match="DiscreteController"):
        to_c(PI)


@pytest.mark.parametrize("name, error", [("2x", ValueError), ("class", ValueError), ("my controller", ValueError)])
def test_to_python_refuses_names_that_are_no_class_name(name, error):
    with pytest.raises(error, match="name must be a Python identifier"):
        to_python(discretize(PI, 0.1), name=name)


def test_generated_code_says_what_produced_it(tmp_path):
    made = design(system(poles=[0, -1, -5]), requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05))
    discrete = discretize(made.controller, 0.05, prewarp=2.0)
    version = importlib.metadata.version("plantwright")
    code = to_c(discrete, name="servo", precision="float", limits=LIMITS, plant=made.plant, spec=made.spec)
    python = to_python(discrete, name="Servo", limits=LIMITS, plant=made.plant, spec=made.spec)
    for text in (code.header, code.source, python):
        assert f"plantwright_lab {version}" in text
        assert "P(s) = 1 / (s(s + 1)(s + 5))" in text
        assert "closed-loop pole -1+1.73205j, system type 1, tracking error 0.05" in text
        assert "C(s) = 145.431 (s + 0.1)(s + 1.9479) / ((s + 0.0001)(s + 19.479))" in text
        assert "tustin prewarped at 2 rad/s, dt = 0.05 s" in text
        assert "[-20, 20], anti-windup by back-calculation" in text
        assert text.isascii()
    assert "not given" in to_c(discrete).source
    assert not re.search(r"^\s*(import|from)\s", python, re.M)  # self-contained: it runs without the lab
    header, source = code.write(tmp_path / "out")
    assert (header.name, source.name) == ("servo.h", "servo.c")
    assert header.read_text() == code.header and source.read_text() == code.source
    assert isinstance(code, CCode) and isinstance(discrete, DiscreteController)
