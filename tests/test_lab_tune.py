"""tune(), perturb() and robustness(): requirements met as an independent simulation sees them,
the closest design when none meets them, determinism, and bad input."""

import math
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)
signal = pytest.importorskip("scipy.signal")

from tuning_problems import PROBLEMS  # noqa: E402

from plantwright_lab import check, design, perturb, requirements, robustness, system, tune  # noqa: E402
from plantwright_lab._conversions import zpk  # noqa: E402


def margins_available():
    try:
        import plantwright_lab._frequency  # noqa: F401
    except ImportError:
        return False
    return True


def loop_polynomials(plant, controller):
    """K·N and D of the open loop, as real polynomial coefficients (NumPy, highest power first)."""
    pz, pp, pk = zpk(plant)
    cz, cp, ck = zpk(controller)
    numerator = np.real(np.poly(np.concatenate((pz, cz)))) * pk * ck
    denominator = np.real(np.poly(np.concatenate((pp, cp))))
    return numerator, denominator


def independent_figures(plant, controller, horizon):
    """Overshoot (%), 2 % settling time, peak time, final value and the closed-loop poles, from
    SciPy's own simulation of the closed loop's polynomials: a fine uniform grid over `horizon`,
    and SciPy's partial fractions for the tail beyond it (a lag pole's tail can be long)."""
    numerator, denominator = loop_polynomials(plant, controller)
    width = max(numerator.size, denominator.size)
    closed_denominator = np.pad(denominator, (width - denominator.size, 0)) + np.pad(
        numerator, (width - numerator.size, 0)
    )
    poles = np.roots(closed_denominator)
    final = numerator[-1] / closed_denominator[-1]
    time = np.linspace(0.0, horizon, 40001)
    _, output = signal.step(signal.lti(numerator, closed_denominator), T=time)
    band = 0.02 * abs(final)
    overshoot = max(0.0, 100.0 * (np.max(output) - final) / abs(final))
    outside = np.flatnonzero(np.abs(output - final) > band)
    settling = 0.0 if outside.size == 0 else time[min(outside[-1] + 1, time.size - 1)]
    # The tail: y(t) = k + Σ r·exp(p t) from SciPy's residues of T(s)/s.
    residues, roots, _ = signal.residue(numerator, np.polymul(closed_denominator, [1.0, 0.0]))
    slowest = np.min(np.abs(poles.real))
    tail = np.geomspace(horizon, max(horizon * 2, 40.0 / slowest), 4000)
    tail_output = np.real(np.exp(np.outer(tail, roots)) @ residues)
    if np.any(np.abs(tail_output - final) > band * (1 + 1e-6)):
        settling = math.inf
    return overshoot, settling, time[np.argmax(output)], final, poles


def independent_constant(plant, controller, order):
    """lim s→0 of s^order·L(s) from the open loop's polynomials."""
    numerator, denominator = loop_polynomials(plant, controller)
    zeros_at_origin = 0
    while denominator.size > 1 and denominator[-1] == 0:
        denominator = denominator[:-1]
        zeros_at_origin += 1
    if zeros_at_origin > order:
        return math.inf
    if zeros_at_origin < order:
        return 0.0
    return numerator[-1] / denominator[-1]


def verify_independently(problem, made):
    """Asserts that the design meets the problem's bounds as SciPy (and python-control, for the
    margins) see it, to the accuracy of the simulation."""
    bounds = problem.bounds
    plant = system(problem.zeros, problem.poles, problem.gain)
    horizon = 3.0 * max(bounds.get("settling_time", 0.0), 4.0 * bounds.get("peak_time", 0.0), 1.0)
    overshoot, settling, peak, final, poles = independent_figures(plant, made.controller, horizon)
    assert np.all(poles.real < 0), f"{problem.name}: the closed loop is unstable: {poles}"
    assert final > 0
    step = horizon / 40000
    if "overshoot" in bounds:
        assert overshoot <= bounds["overshoot"] + 0.05, f"{problem.name}: overshoot {overshoot}"
    if "settling_time" in bounds:
        assert settling <= bounds["settling_time"] * 1.002 + step, f"{problem.name}: settling {settling}"
    if "peak_time" in bounds:
        assert peak <= bounds["peak_time"] * 1.002 + step, f"{problem.name}: peak time {peak}"
    for name, order in (("step_error", 0), ("ramp_error", 1), ("parabola_error", 2)):
        if name in bounds:
            constant = independent_constant(plant, made.controller, order)
            error = 1 / (1 + constant) if order == 0 else 1 / constant
            assert error <= bounds[name] * (1 + 1e-9), f"{problem.name}: {name} {error}"
    if "step_error" not in bounds and "ramp_error" not in bounds and "parabola_error" not in bounds:
        # No requirement allowed an error, but the check does not forbid one either; say so.
        assert final == pytest.approx(made.check.final_value, rel=1e-9)
    if problem.margins:
        control = pytest.importorskip("control")
        numerator, denominator = loop_polynomials(plant, made.controller)
        gm, pm, _, _, _, _ = control.stability_margins(control.tf(numerator, denominator))
        if "phase_margin" in bounds and math.isfinite(pm):
            assert pm >= bounds["phase_margin"] - 1e-6
        # Below 1, python-control's figure is a gain-reduction margin (a conditionally stable
        # loop), not the margin for a gain increase that the bound asks about.
        if "gain_margin" in bounds and math.isfinite(gm) and gm >= 1:
            assert 20 * math.log10(gm) >= bounds["gain_margin"] - 1e-6


# The first few problems run in the edit loop; the whole table (a few seconds a problem) with the
# slow tests, which CI runs.
QUICK = 5


def step_problems():
    chosen = [p for p in PROBLEMS if not p.margins or margins_available()]
    return [pytest.param(p, marks=() if i < QUICK else pytest.mark.slow, id=p.name) for i, p in enumerate(chosen)]


# ---- Textbook problems: the design tune() returns meets them as an independent simulation sees it


@pytest.mark.parametrize("problem", step_problems())
def test_textbook_problem_is_met_and_verified_independently(problem):
    plant = system(problem.zeros, problem.poles, problem.gain)
    result = tune(plant, **problem.bounds)
    assert result.met, str(result)
    assert result.design is result.candidates[0] and result.closest is None and result.violations == {}
    assert not result.design.check.errors
    verify_independently(problem, result.design)
    # The candidates are distinct designs, each meeting every bound by the check's own figures.
    assert 1 <= len(result.candidates) <= 5
    for made, figures in zip(result.candidates, result.figures, strict=True):
        assert not made.check.errors
        if "overshoot" in problem.bounds:
            assert made.check.overshoot == figures.overshoot <= problem.bounds["overshoot"]
        if "settling_time" in problem.bounds:
            assert made.check.settling_time == figures.settling_time <= problem.bounds["settling_time"]
    efforts = [f.effort for f in result.figures]
    with_margin = [f.with_margin for f in result.figures]
    assert with_margin == sorted(with_margin, reverse=True)
    for first, second, a, b in zip(efforts, efforts[1:], with_margin, with_margin[1:], strict=False):
        if a == b:
            assert float(f"{first:.3g}") <= float(f"{second:.3g}")


@pytest.mark.parametrize("problem", [p for p in PROBLEMS if p.feasible is not None], ids=lambda p: p.name)
def test_recorded_feasible_design_meets_the_problem(problem):
    """The design the brute-force search recorded still meets the requirements: the problem is
    feasible, which is what makes tune()'s failure on it a fault."""
    plant = system(problem.zeros, problem.poles, problem.gain)
    found = problem.feasible
    tracking = {k: v for k, v in problem.bounds.items() if k.endswith("_error")}
    settings = {}
    if found.method == "lead_lag":
        settings = dict(pz_ratio=found.pz_ratio, zt_ratio=found.zt_ratio, balanced=found.balanced)
    made = design(plant, requirements(found.target, **tracking, **settings), found.method)
    assert not made.check.errors
    verify_independently(problem, made)


# ---- When nothing meets the requirements: the closest design and by how much it misses


def test_infeasible_requirements_give_the_closest_design_and_its_violations():
    plant = system(poles=[0, -1, -5])
    result = tune(plant, overshoot=1.0, settling_time=0.01, ramp_error=0.001)
    assert not result.met and result.design is None and result.candidates == ()
    assert result.closest is not None
    assert result.violations and set(result.violations) <= {"overshoot", "settling_time", "ramp_error"}
    assert all(amount > 0 for amount in result.violations.values())
    # Each violation is the check's own figure minus the bound.
    result_check = result.closest.check
    figures = {"overshoot": result_check.overshoot, "settling_time": result_check.settling_time}
    for name, amount in result.violations.items():
        if name in figures:
            assert amount == pytest.approx(figures[name] - result.bounds[name], rel=1e-12)
    assert "NOT MET" in str(result) and "closest" in str(result)
    assert "NOT MET" in result._repr_html_()


def worst_relative_violation(made, bounds):
    """The largest relative violation of the bounds by a design's check (inf for a missing figure)."""
    result = made.check
    figures = {
        "overshoot": result.overshoot,
        "settling_time": result.settling_time,
        "ramp_error": 1 / result.error_constant if result.error_constant else math.inf,
    }
    return max(
        (figures[name] - bound) / bound if not math.isnan(figures[name]) else math.inf for name, bound in bounds.items()
    )


def test_the_closest_design_is_closer_than_the_naive_one():
    plant = system(poles=[0, -1, -5])
    bounds = dict(overshoot=1.0, settling_time=0.01, ramp_error=0.001)
    result = tune(plant, **bounds)
    assert not result.met
    from plantwright_lab import target

    naive = design(plant, requirements(target(overshoot=1.0, settling_time=0.01), ramp_error=0.001), "lead_lag")
    closest = worst_relative_violation(result.closest, bounds)
    assert 0 < closest < worst_relative_violation(naive, bounds)
    # No worse than any design of a small grid of our own over the same methods.
    for zeta in (0.3, 0.6, 0.9):
        for wn in (10.0, 100.0, 1000.0):
            location = -zeta * wn + 1j * wn * math.sqrt(1 - zeta * zeta)
            for method in ("pd", "lead_lag"):
                made = design(plant, requirements(location, ramp_error=0.001), method)
                if not made.check.errors:
                    assert closest <= worst_relative_violation(made, bounds)
    # The violations are the closest design's own, in the bounds' units.
    assert max(result.violations[name] / bounds[name] for name in result.violations) == pytest.approx(closest)


# ---- Determinism and executors


def signature(result):
    return [
        (
            made.method,
            made.spec.target.real,
            made.spec.target.imag,
            made.controller.gain,
            made.spec.pz_ratio,
            made.spec.zt_ratio,
        )
        for made in result.candidates
    ], result.evaluated


@pytest.mark.parametrize("settling_time", [1000.0, 1e308])
def test_a_loose_time_bound_gets_a_loop_at_the_plants_own_speed(settling_time):
    # A settling time is an upper bound: far above what the servo settles in anyway, the search
    # still looks at the plant's own speeds, not only at loops just fast enough for the bound
    # (which, for 1e308 s, lie beyond what a design can reach).
    tuned = tune(system(poles=[0, -1, -5]), settling_time=settling_time)
    assert tuned.met
    assert tuned.design.check.settling_time < 100.0


def test_the_same_inputs_give_the_same_result():
    plant = system(poles=[-1, -2, -10], gain=10.0)
    first = tune(plant, overshoot=10.0, settling_time=2.0, step_error=0.05)
    second = tune(plant, overshoot=10.0, settling_time=2.0, step_error=0.05)
    assert signature(first) == signature(second)
    assert str(first) == str(second)


def test_an_executor_gives_the_serial_result_bit_for_bit():
    # A ramp on a type-0 plant: integrators, balanced or not, so the coarse pass takes several chunks.
    plant = system(poles=[-1, -4], gain=10.0)
    bounds = dict(overshoot=20.0, settling_time=3.0, ramp_error=0.05)
    serial = tune(plant, **bounds)
    with ThreadPoolExecutor(2) as pool:
        spread = tune(plant, **bounds, executor=pool)
    assert serial.evaluated > 2 * 256
    assert signature(serial) == signature(spread)


# ---- Robustness


def test_perturb_keeps_pairs_conjugate_the_origin_fixed_and_the_spread_bounded():
    plant = system(zeros=[-3], poles=[0, -1 + 2j, -1 - 2j, -5], gain=2.0)
    sample = perturb(plant, gain=0.2, poles=0.1, zeros=0.05, n=200, seed=7)
    assert len(sample) == 200
    for p in sample:
        zeros, poles, gain = zpk(p)
        assert poles[0] == 0
        assert poles[2] == np.conj(poles[1])
        assert 0.9 * 1 <= -poles[1].real <= 1.1 and 0.9 * 2 <= poles[1].imag <= 2.2
        assert 4.5 <= -poles[3].real <= 5.5 and 2.85 <= -zeros[0].real <= 3.15
        assert 1.6 <= gain <= 2.4
    gains = np.array([p.gain for p in sample])
    assert gains.min() < 1.7 and gains.max() > 2.3  # spread over the whole range, not a point
    again = perturb(plant, gain=0.2, poles=0.1, zeros=0.05, n=200, seed=7)
    assert [zpk(p)[1].tobytes() for p in again] == [zpk(p)[1].tobytes() for p in sample]
    other = perturb(plant, gain=0.2, poles=0.1, zeros=0.05, n=200, seed=8)
    assert [zpk(p)[1].tobytes() for p in other] != [zpk(p)[1].tobytes() for p in sample]


def test_robustness_counts_the_stable_loops_as_routh_does():
    # s³ + 6s² + 5s + K is stable exactly for 0 < K < 30 (Routh); a gain of 28 with ±20 % on the
    # plant's gain puts some plants beyond it.
    plant = system(poles=[0, -1, -5])
    controller = system(gain=28.0)
    sample = perturb(plant, gain=0.2, n=300, seed=3)
    result = robustness(sample, controller, overshoot=85.0)
    stable = np.array([p.gain * 28.0 < 30.0 for p in sample])
    assert result.count == 300
    assert result.stable == pytest.approx(np.mean(stable), abs=1e-12)
    assert 0.5 < result.stable < 0.9
    # The worst overshoot is the largest of the stable loops' own checks.
    overshoots = [
        check(p, controller, -1 + 1j).overshoot if s else -math.inf for p, s in zip(sample, stable, strict=True)
    ]
    worst = result.worst["overshoot"]
    assert worst.index == int(np.argmax(overshoots))
    assert worst.value == pytest.approx(max(overshoots), rel=1e-12)
    assert worst.plant is sample[worst.index]
    meeting = [s and o <= 85.0 for o, s in zip(overshoots, stable, strict=True)]
    assert 0 < sum(meeting) < sum(stable)
    assert result.fractions["overshoot"] == pytest.approx(np.mean(meeting), abs=1e-12) == result.met
    assert "Robustness over 300 plants" in str(result)


def test_robust_tuning_meets_the_bounds_on_every_plant_of_the_sample():
    plant = system(poles=[0, -4, -6])
    sample = perturb(plant, gain=0.3, poles=0.1, n=40, seed=11)
    result = tune(plant, overshoot=30.0, settling_time=2.5, plants=sample)
    assert result.met and result.robustness is not None
    assert result.robustness.met == 1.0
    for p in sample:
        overshoot, settling, _, _, poles = independent_figures(p, result.design.controller, 7.5)
        assert np.all(poles.real < 0)
        assert overshoot <= 30.05 and settling <= 2.5 * 1.002 + 7.5 / 40000


# ---- Presentation


def test_str_html_and_plot_show_the_table_and_the_region():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    result = tune(system(poles=[0, -4, -6]), overshoot=30.0, settling_time=1.986)
    text = str(result)
    assert re.search(r"^met: \d distinct designs? meet every bound", text, re.M)
    assert "overshoot" in text and "settling_time" in text and "effort" in text
    assert "<table>" in result._repr_html_()
    region = result.region(resolution=12)
    assert region.meets.shape == (12, 12) and region.meets.any()
    assert region.chosen == complex(result.design.spec.target.real, result.design.spec.target.imag)
    ax = result.plot(resolution=12)
    gids = {artist.get_gid() for artist in ax.get_children()}
    assert {"tuning-region", "chosen", "naive"} <= gids
    plt.close("all")


# ---- Bad input: each names the argument


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({}, ValueError, "give at least one bound"),
        ({"overshoot": 0.0}, ValueError, "overshoot must be a positive"),
        ({"overshoot": -5.0}, ValueError, "overshoot must be a positive"),
        ({"settling_time": 0.0}, ValueError, "settling_time must be a positive"),
        ({"settling_time": math.nan}, ValueError, "settling_time must be a positive"),
        ({"peak_time": -1.0}, ValueError, "peak_time must be a positive"),
        ({"peak_time": math.inf}, ValueError, "peak_time must be a positive"),
        ({"overshoot": "10"}, TypeError, "overshoot must be a real number"),
        ({"step_error": 1.5}, ValueError, "step_error must lie in (0, 1)"),
        ({"ramp_error": 0.1, "step_error": 0.1}, TypeError, "at most one of step_error, ramp_error"),
        ({"phase_margin": 180.0}, ValueError, "phase_margin must lie in (0, 180)"),
        ({"gain_margin": 0.0}, ValueError, "gain_margin must be a positive"),
        ({"sensitivity_peak": 0.9}, ValueError, "sensitivity_peak must be above 1"),
        ({"overshoot": 10.0, "methods": ("pid",)}, ValueError, "method must be 'pd' or 'lead_lag', got 'pid'"),
        ({"overshoot": 10.0, "methods": ()}, ValueError, "methods must name at least one method"),
        ({"overshoot": 10.0, "methods": 3}, TypeError, "methods must be a sequence"),
        ({"overshoot": 10.0, "executor": "pool"}, TypeError, "executor must be a concurrent.futures.Executor"),
        ({"overshoot": 10.0, "plants": []}, ValueError, "plants must hold at least one plant"),
        ({"overshoot": 10.0, "plants": [1.0]}, TypeError, "plants[0] must be a System"),
    ],
)
def test_bad_input_is_named(kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        tune(system(poles=[0, -1, -5]), **kwargs)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"gain": 1.0}, ValueError, "gain must lie in [0, 1)"),
        ({"poles": -0.1}, ValueError, "poles must lie in [0, 1)"),
        ({"zeros": "x"}, TypeError, "zeros must be a real number"),
        ({"n": 0}, ValueError, "n must lie in [1, 1000000]"),
        ({"n": 2.5}, TypeError, "n must be a whole number"),
        ({"seed": 1.5}, TypeError, "seed must be None or a whole number"),
    ],
)
def test_bad_perturbation_is_named(kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        perturb(system(poles=[0, -1]), **kwargs)


def test_tune_takes_a_system():
    with pytest.raises(TypeError, match="plant must be a System"):
        tune([0, -1], overshoot=10.0)
    with pytest.raises(TypeError, match="controller must be a System"):
        robustness([system(poles=[-1])], "C", overshoot=10.0)
