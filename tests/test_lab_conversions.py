"""Conversions in and out of System: exact where both sides hold zeros, poles and a gain, within
rounding where one side holds polynomials; bad input refused."""

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import numpy as np
from conftest import bits
from scipy import signal

from plantwright import Complex, System
from plantwright_lab import as_array, from_lti, from_tf, system, to_control, to_scipy

control = pytest.importorskip("control")


def same_system(a, b):
    return (
        bits(a.gain) == bits(b.gain)
        and [(bits(z.real), bits(z.imag)) for z in a.zeros] == [(bits(z.real), bits(z.imag)) for z in b.zeros]
        and [(bits(p.real), bits(p.imag)) for p in a.poles] == [(bits(p.real), bits(p.imag)) for p in b.poles]
    )


# Awkward doubles: a third, a tiny number, a negative zero, a conjugate pair.
ZEROS = [-1 / 3, complex(-0.1, 2.0**0.5), complex(-0.1, -(2.0**0.5))]
POLES = [0.0, -0.0, -1e-300, -7.25, complex(-1e5, 3.0), complex(-1e5, -3.0)]


@pytest.mark.parametrize(
    "zeros, poles",
    [
        (ZEROS, POLES),
        (np.array(ZEROS), np.array(POLES)),
        ([np.float64(-1 / 3), np.complex128(complex(-0.1, 2.0**0.5)), np.complex64(complex(-0.1, -(2.0**0.5)))], POLES),
        ([Complex(-1 / 3, 0.0), *ZEROS[1:]], [Complex(0.0, 0.0), *POLES[1:]]),
    ],
)
def test_system_accepts_python_numpy_and_complex_values(zeros, poles):
    sys = system(zeros, poles, gain=np.float32(2.5))
    assert sys.gain == 2.5
    assert as_array(sys.poles).tolist() == [complex(p) for p in POLES]
    if not isinstance(zeros[2], np.complex64):  # complex64 rounds to single precision on the way in
        assert as_array(sys.zeros).tolist() == [complex(z) for z in ZEROS]
    assert bits(sys.poles[1].real) == bits(-0.0)  # the sign of a zero survives


def test_integers_and_defaults():
    sys = system(poles=[0, -1, -5])
    assert (sys.gain, sys.zeros, [p.real for p in sys.poles]) == (1.0, [], [0.0, -1.0, -5.0])
    assert sys.system_type == 1


def test_as_array_of_lists_scalars_and_complex():
    assert as_array(Complex(1, -2)).tolist() == [1 - 2j]
    assert as_array(3).dtype == np.complex128
    assert as_array([]).shape == (0,)
    assert as_array(np.array([[1, 2], [3, 4]])).tolist() == [1, 2, 3, 4]


def test_scipy_zpk_round_trip_is_exact():
    sys = system(ZEROS, POLES, gain=-1 / 7)
    back = from_lti(to_scipy(sys))
    assert same_system(sys, back)


@pytest.mark.parametrize(
    "num, den, zeros, poles, gain",
    [
        ([10.0], [1.0, 5.0, 4.0], [], [-4, -1], 10.0),
        ([0.0, 2.0, 6.0], [1.0, 3.0, 2.0, 0.0], [-3], [0, -2, -1], 2.0),  # a leading zero is dropped
        ([1.0, 0.0], [2.0, 0.0, 8.0], [0], [2j, -2j], 0.5),
        ([1.0], [1.0, 0.0, 0.0], [], [0, 0], 1.0),
    ],
)
def test_from_tf(num, den, zeros, poles, gain):
    sys = from_tf(num, den)
    assert sys.gain == gain
    assert sorted(as_array(sys.zeros), key=lambda c: (c.real, c.imag)) == pytest.approx(
        sorted(zeros, key=lambda c: (complex(c).real, complex(c).imag))
    )
    got = as_array(sys.poles)
    assert sorted(got, key=lambda c: (c.real, c.imag)) == pytest.approx(
        sorted(np.array(poles, dtype=complex), key=lambda c: (c.real, c.imag))
    )
    # Integrators come out exactly at the origin, so the module counts them.
    assert sys.system_type == sum(1 for p in poles if p == 0)


@pytest.mark.parametrize(
    "num, den", [([0.0], [1.0, 1.0]), ([1.0], [0.0, 0.0]), ([1.0], [1.0, np.nan]), ([[1.0, 2.0]], [1.0, 1.0])]
)
def test_from_tf_refuses_degenerate_polynomials(num, den):
    with pytest.raises(ValueError):
        from_tf(num, den)


def test_python_control_round_trip_within_rounding():
    sys = system([-2.0], [0.0, -1.0, -5.0], gain=3.0)
    tf = to_control(sys)
    assert isinstance(tf, control.TransferFunction)
    # The transfer function, evaluated by python-control itself, is the one we meant.
    s = 0.3 + 1.1j
    assert complex(tf(s)) == pytest.approx(3.0 * (s + 2) / (s * (s + 1) * (s + 5)), rel=1e-12)
    back = from_lti(tf)
    assert back.gain == pytest.approx(3.0)
    assert sorted(as_array(back.poles).real) == pytest.approx([-5.0, -1.0, 0.0], abs=1e-12)
    assert back.system_type == 1


@pytest.mark.parametrize(
    "make",
    [
        lambda: control.ss(control.tf([3.0, 6.0], [1.0, 6.0, 5.0, 0.0])),
        lambda: signal.lti([3.0, 6.0], [1.0, 6.0, 5.0, 0.0]),
        lambda: signal.lti([-2.0], [0.0, -1.0, -5.0], 3.0),
        lambda: signal.StateSpace(*signal.tf2ss([3.0, 6.0], [1.0, 6.0, 5.0, 0.0])),
    ],
)
def test_from_lti_state_space_and_transfer_functions(make):
    sys = from_lti(make())
    s = 0.3 + 1.1j
    value = sys.gain * np.prod(s - as_array(sys.zeros)) / np.prod(s - as_array(sys.poles))
    assert value == pytest.approx(3.0 * (s + 2) / (s * (s + 1) * (s + 5)), rel=1e-9)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: control.tf([1.0], [1.0, 1.0], 0.1), ValueError),
        (lambda: signal.dlti([1.0], [1.0, 0.5]), ValueError),
        (lambda: control.tf([[[1.0], [1.0]]], [[[1.0, 1.0], [1.0, 2.0]]]), ValueError),
        (lambda: "1/(s+1)", TypeError),
    ],
)
def test_from_lti_refuses_discrete_mimo_and_foreign_objects(make, error):
    with pytest.raises(error):
        from_lti(make())


def test_system_is_the_module_class():
    assert type(system(poles=[-1])) is System
