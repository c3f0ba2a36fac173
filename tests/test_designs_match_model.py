"""Both design routines against the pure-Python model over many random plants: the whole
report byte for byte and the controller bit for bit."""

import pytest

import reference_design as ref
from conftest import plant_and_spec, system_bits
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
