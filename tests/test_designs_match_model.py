"""Both design routines against the pure-Python model over many random plants: the whole
report byte for byte and the controller bit for bit."""

import pytest
import reference_design as ref
from conftest import assert_same_text, plant_and_spec, system_bits
from plants import cases


@pytest.mark.parametrize("seed", range(4))
def test_pd_designs_match_the_model(capfd, seed):
    for case in cases(seed, 300):
        gain, zeros, poles, target, _ = case
        plant, spec = plant_and_spec(*case)
        controller = plant.pd_control(spec)
        report = capfd.readouterr().out
        expected_report, expected = ref.run_pd(ref.System(gain, zeros, poles), target)
        assert report == expected_report, case
        assert system_bits(controller) == system_bits(expected), case


@pytest.mark.parametrize("seed", range(4))
def test_lead_lag_designs_match_the_model(capfd, seed):
    for case in cases(100 + seed, 300):
        gain, zeros, poles, target, fields = case
        plant, spec = plant_and_spec(*case)
        controller = plant.lead_lag_control(spec)
        report = capfd.readouterr().out
        expected_report, expected = ref.run_lead_lag(ref.System(gain, zeros, poles), target, **fields)
        assert report == expected_report, case
        assert system_bits(controller) == system_bits(expected), case


# Controllers that repeat a location: forty balancing zeros (a summary line that outgrows the
# message buffer in the middle of the repeats), five identical lead sections, and an integrator at
# 0 next to a lag pole at -0 (equal values, different text).
REPEATS = {
    "forty-balanced-integrators": (1, [], [(-1, 0), (-2, 0)], (-2, 2), {"system_type": 40, "balanced": True}),
    "five-lead-sections": (1, [], [(3, 0), (3, 0), (3, 0)], (-1, 0.1), {}),
    "zero-beside-negative-zero": (1, [(0, 0)], [(-1, 0), (-2, 0)], (-2, 2), {"system_type": 1, "tracking_error": 0.1}),
}


@pytest.mark.parametrize("case", REPEATS.values(), ids=REPEATS.keys())
def test_repeated_locations_match_the_model(capfd, case):
    gain, zeros, poles, target, fields = case
    plant, spec = plant_and_spec(*case)
    controller = plant.lead_lag_control(spec)
    report = capfd.readouterr().out
    expected_report, expected = ref.run_lead_lag(ref.System(gain, zeros, poles), target, **fields)
    assert_same_text(report, expected_report)
    assert system_bits(controller) == system_bits(expected)
