"""The design map, tune() and robustness() on a real Dask cluster of two worker processes give the
serial result bit for bit: the work crosses processes as plain arrays, in the same chunks."""

import logging
import os

import numpy as np
import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)

# Starting the cluster's processes and shipping the work takes tens of seconds.
pytestmark = pytest.mark.slow

from plantwright_lab import design, design_map, perturb, requirements, robustness, system, tune  # noqa: E402

try:
    import distributed
except ImportError:  # pragma: no cover - the dask extra is part of the test extra
    if os.environ.get("CI", "").lower() == "true":
        raise
    pytest.skip("distributed is not installed (pip install 'plantwright[dask]')", allow_module_level=True)


@pytest.fixture(scope="module")
def executor():
    cluster = distributed.LocalCluster(
        processes=True,
        n_workers=2,
        threads_per_worker=1,
        dashboard_address=None,
        host="127.0.0.1",
        silence_logs=logging.ERROR,  # a busy machine's slow event loop is no finding
    )
    try:
        client = distributed.Client(cluster)
        try:
            yield client.get_executor()
        finally:
            client.close()
    finally:
        cluster.close()


def test_design_map_on_the_cluster_is_the_serial_map(executor):
    plant = system(poles=[-1, -2, -10], gain=10.0)
    zetas, wns = np.linspace(0.1, 0.9, 30), np.geomspace(0.3, 30.0, 80)
    serial = design_map(plant, "lead_lag", zetas, wns, step_error=0.05)
    spread = design_map(plant, "lead_lag", zetas, wns, step_error=0.05, executor=executor)
    assert serial.gain.tobytes() == spread.gain.tobytes()
    for name in ("refused", "broken", "stable", "dominant", "error", "ok"):
        assert np.array_equal(getattr(serial, name), getattr(spread, name)), name


def test_tune_on_the_cluster_is_the_serial_tuning(executor):
    plant = system(poles=[-1, -2, -10], gain=10.0)
    serial = tune(plant, overshoot=10.0, settling_time=2.0, step_error=0.05)
    spread = tune(plant, overshoot=10.0, settling_time=2.0, step_error=0.05, executor=executor)
    assert serial.evaluated == spread.evaluated
    assert str(serial) == str(spread)
    for a, b in zip(serial.candidates, spread.candidates, strict=True):
        assert (a.spec.target.real, a.spec.target.imag, a.controller.gain) == (
            b.spec.target.real,
            b.spec.target.imag,
            b.controller.gain,
        )
        assert a.check.overshoot == b.check.overshoot and a.check.settling_time == b.check.settling_time


def test_robustness_on_the_cluster_is_the_serial_study(executor):
    plant = system(poles=[0, -4, -6])
    made = design(plant, requirements(-2 + 2j), "lead_lag")
    sample = perturb(plant, gain=0.3, poles=0.2, n=1200, seed=5)
    serial = robustness(sample, made.controller, overshoot=30.0, settling_time=3.0)
    spread = robustness(sample, made.controller, overshoot=30.0, settling_time=3.0, executor=executor)
    assert serial == spread
    assert 0 < serial.met < 1  # a study that tells plants apart
