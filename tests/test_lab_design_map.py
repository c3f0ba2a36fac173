"""The design map: each cell is what design() and its whole check say at that target, the
parallel map is the serial one bit for bit, and the picture has a colour per verdict."""

import math
import multiprocessing
from concurrent.futures import ProcessPoolExecutor

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt

from plantwright_lab import design, design_map, plot_design_map, requirements, system, target

PLANT = system(poles=[-1, -2, -10], gain=10.0)
ZETAS = np.array([0.2, 0.5, 0.8])
WNS = np.array([0.5, 2.0, 6.0, 20.0])


@pytest.mark.parametrize(
    "plant, method, extra",
    [
        (PLANT, "lead_lag", {"step_error": 0.05}),
        (system(poles=[0, -1, -5]), "pd", {}),
        (system(poles=[0, -1, -5]), "lead_lag", {"ramp_error": 0.05}),
        # A non-minimum-phase plant and an unstable one: undershoot, inversion, final values.
        (system(zeros=[2], poles=[-1, -3], gain=-1), "pd", {}),
        (system(poles=[1, -5]), "lead_lag", {}),
    ],
)
def test_each_cell_is_the_design_and_its_whole_check(plant, method, extra):
    # The map's verdict is the check's own, step response included, cell by cell.
    zetas, wns = np.linspace(0.1, 0.9, 7), np.geomspace(0.3, 20, 7)
    result = design_map(plant, method, zetas, wns, **extra)
    assert result.gain.shape == result.ok.shape == (zetas.size, wns.size)
    broken_codes = {"nonfinite", "improper", "scale", "unconjugated"}
    for i, zeta in enumerate(zetas):
        for j, wn in enumerate(wns):
            made = design(plant, requirements(target(zeta=zeta, wn=wn), **extra), method)
            found = made.check.findings
            broken = any(f.code in broken_codes for f in found)
            error = not broken and not made.refused and any(f.level == "error" for f in found)
            assert result.gain[i, j] == made.controller.gain or math.isnan(made.controller.gain)
            cell = tuple(bool(getattr(result, name)[i, j]) for name in ("refused", "broken", "error", "ok"))
            assert cell == (made.refused, broken, error, made.ok), (zeta, wn, [f.code for f in found])
            if not (made.refused or broken):
                assert (result.stable[i, j], result.dominant[i, j]) == (made.check.stable, made.check.dominant)


def test_the_pd_map_refuses_fast_targets_on_the_servo():
    # A PD zero in the left half-plane adds less than the angle under which the target sees the
    # origin: at 2 rad/s that is enough for the servo, at 8 rad/s the zero would have to lie in
    # the right half-plane (docs/conventions.md shows that design's report).
    result = design_map(system(poles=[0, -1, -5]), "pd", [0.5], [2.0, 8.0])
    assert result.refused.tolist() == [[False, True]]


class CountingPool(ProcessPoolExecutor):
    """A real process pool that counts the chunks handed to it."""

    def __init__(self):
        super().__init__(max_workers=2, mp_context=multiprocessing.get_context("forkserver"))
        self.submitted = 0

    def submit(self, *args, **kwargs):
        self.submitted += 1
        return super().submit(*args, **kwargs)


@pytest.fixture
def small_chunks(monkeypatch):
    # A few cells a chunk, so that a small grid is cut into several and the pool gets work.
    import plantwright_lab._map

    monkeypatch.setattr(plantwright_lab._map, "CHUNK_CELLS", 5)


@pytest.mark.parametrize("how", ["executor", "workers"])
def test_a_process_pool_gives_the_serial_result(small_chunks, monkeypatch, how):
    import plantwright_lab._parallel

    zetas, wns = np.linspace(0.1, 0.9, 6), np.geomspace(0.2, 30, 7)
    serial = design_map(PLANT, "lead_lag", zetas, wns, step_error=0.05)
    with CountingPool() as pool:
        if how == "executor":
            parallel = design_map(PLANT, "lead_lag", zetas, wns, step_error=0.05, executor=pool)
        else:  # workers=2 takes the kept local pool: this one
            monkeypatch.setattr(plantwright_lab._parallel, "local_pool", lambda workers: pool)
            parallel = design_map(PLANT, "lead_lag", zetas, wns, step_error=0.05, workers=2)
        assert pool.submitted > 1  # the work really went through the pool
    for name in ("gain", "refused", "stable", "dominant", "ok"):
        a, b = getattr(serial, name), getattr(parallel, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name


@pytest.mark.parametrize(
    "kwargs, words",
    [
        ({"zetas": [0.0, 0.5]}, "zetas must lie in (0, 1)"),
        ({"wns": [1.0, -1.0]}, "wns must be positive"),
        ({"method": "pid"}, "method must be"),
        ({"ramp_error": 0.0}, "ramp_error must be a positive"),
    ],
)
def test_bad_arguments(kwargs, words):
    import re

    arguments = {"plant": PLANT, "method": "pd", "zetas": [0.5], "wns": [1.0]} | kwargs
    with pytest.raises(ValueError, match=re.escape(words)):
        design_map(**arguments)


def test_report_is_silenced_once(capfd):
    design_map(PLANT, "lead_lag", [0.5], [1.0, 2.0])
    assert capfd.readouterr().out == ""


def test_design_map_picture(tmp_path):
    result = design_map(system(poles=[0, -1, -5]), "pd", np.linspace(0.1, 0.9, 9), np.geomspace(0.1, 20, 12))
    fig, ax = plt.subplots()
    assert plot_design_map(result, ax=ax) is ax
    fig.savefig(tmp_path / "map.png", dpi=50)
    (mesh,) = [a for a in ax.get_children() if a.get_gid() == "design-map"]
    assert mesh.get_array().shape == (12, 9)  # ωn up, ζ across
    labels = {t.get_text() for t in ax.get_legend().get_texts()}
    assert "refused or broken down" in labels and "ok: no error or warning" in labels
    assert ax.get_yscale() == "log"
    plt.close(fig)
