"""Targets from ζ/ωn, overshoot/settling time and overshoot/peak time, and the ControllerSpec in
one call: checked against the second-order closed forms, and every range refused by name."""

import math

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

from plantwright import Complex
from plantwright_lab import requirements, target


def as_complex(c):
    return complex(c.real, c.imag)


# The same pole, ζ = 0.5 at ωn = 2, from each pair of figures: overshoot exp(-ζπ/√(1-ζ²)) in
# percent, 2 % settling time 4/(ζωn), peak time π/(ωn√(1-ζ²)).
ZETA, WN = 0.5, 2.0
OVERSHOOT = 100 * math.exp(-ZETA * math.pi / math.sqrt(1 - ZETA**2))
POLE = complex(-ZETA * WN, WN * math.sqrt(1 - ZETA**2))


@pytest.mark.parametrize(
    "kwargs",
    [
        {"zeta": ZETA, "wn": WN},
        {"overshoot": OVERSHOOT, "settling_time": 4 / (ZETA * WN)},
        {"overshoot": OVERSHOOT, "peak_time": math.pi / (WN * math.sqrt(1 - ZETA**2))},
    ],
)
def test_each_pair_of_figures_gives_the_same_pole(kwargs):
    s = target(**kwargs)
    assert isinstance(s, Complex)
    assert as_complex(s) == pytest.approx(POLE, rel=1e-12)


def test_zeta_and_wn_are_exact():
    s = target(zeta=0.6, wn=5)
    assert (s.real, s.imag) == (-3.0, 4.0)


@pytest.mark.parametrize("overshoot", [0.5, 5.0, 20.0, 60.0, 99.0])
def test_overshoot_comes_back_from_the_pole(overshoot):
    s = as_complex(target(overshoot=overshoot, peak_time=1.0))
    assert 100 * math.exp(-math.pi * -s.real / s.imag) == pytest.approx(overshoot, rel=1e-12)
    assert s.imag == pytest.approx(math.pi)


# Out-of-range values: the message names the parameter and the allowed range.
@pytest.mark.parametrize(
    "kwargs, words",
    [
        ({"zeta": 0.0, "wn": 1.0}, "zeta must lie in (0, 1)"),
        ({"zeta": 1.0, "wn": 1.0}, "zeta must lie in (0, 1)"),
        ({"zeta": float("nan"), "wn": 1.0}, "zeta must lie in (0, 1)"),
        ({"zeta": 0.5, "wn": 0.0}, "wn must be a positive"),
        ({"zeta": 0.5, "wn": -2.0}, "wn must be a positive"),
        ({"zeta": 0.5, "wn": math.inf}, "wn must be a positive"),
        ({"overshoot": 0.0, "settling_time": 1.0}, "overshoot must lie in (0, 100)"),
        ({"overshoot": 100.0, "peak_time": 1.0}, "overshoot must lie in (0, 100)"),
        ({"overshoot": 10.0, "settling_time": 0.0}, "settling_time must be a positive"),
        ({"overshoot": 10.0, "peak_time": -1.0}, "peak_time must be a positive"),
    ],
)
def test_out_of_range_values_raise_value_error(kwargs, words):
    with pytest.raises(ValueError, match=re_escape(words)):
        target(**kwargs)


def re_escape(text):
    import re

    return re.escape(text)


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"zeta": 0.5}, {"zeta": 0.5, "overshoot": 10.0}, {"overshoot": 10, "settling_time": 1, "peak_time": 1}],
)
def test_an_incomplete_or_mixed_set_of_figures_is_refused(kwargs):
    with pytest.raises(TypeError, match="zeta= and wn="):
        target(**kwargs)


# requirements(): the system type follows the kind of input, the constant follows the error.
@pytest.mark.parametrize(
    "kwargs, system_type, constant",
    [
        ({"step_error": 0.02}, 0, 49.0),
        ({"ramp_error": 0.05}, 1, 20.0),
        ({"parabola_error": 0.25}, 2, 4.0),
        ({}, None, None),
    ],
)
def test_requirements_sets_type_and_error(kwargs, system_type, constant):
    spec = requirements(-2 + 2j, **kwargs)
    assert (spec.target.real, spec.target.imag) == (-2.0, 2.0)
    assert spec.system_type == system_type
    assert spec.system_constant == pytest.approx(constant) if constant else spec.system_constant is None


def test_requirements_passes_the_lead_lag_options_and_accepts_a_complex_target():
    spec = requirements(target(zeta=0.5, wn=2), pz_ratio=5, zt_ratio=20.0, balanced=True)
    assert (spec.pz_ratio, spec.zt_ratio, spec.balanced) == (5.0, 20.0, True)
    assert spec.target.imag == pytest.approx(math.sqrt(3))


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        ({"step_error": 0.1, "ramp_error": 0.1}, TypeError, "at most one"),
        ({"step_error": 0.0}, ValueError, "step_error must lie in (0, 1)"),
        ({"step_error": 1.0}, ValueError, "step_error must lie in (0, 1)"),
        ({"ramp_error": 0.0}, ValueError, "ramp_error must be a positive"),
        ({"parabola_error": -1.0}, ValueError, "parabola_error must be a positive"),
    ],
)
def test_requirements_refuses_bad_errors(kwargs, error, words):
    with pytest.raises(error, match=re_escape(words)):
        requirements(-1 + 1j, **kwargs)
