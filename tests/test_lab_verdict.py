"""The verdict, judged on loops whose answers are known without the lab: second-order loops with
closed-form step figures, loops built backwards from chosen closed-loop poles (so the poles, the
residues and hence dominance are known by hand), error constants by hand, and loops that are
unstable, inverted or broken. Nothing here compares the verdict with itself."""

import math
import re
from pathlib import Path

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import numpy as np
from scipy import signal

from plantwright import Complex, ControllerSpec
from plantwright_lab import check, design, requirements, system, target


def gain(k, zeros=(), poles=()):
    """A controller: k (s - z...)/(s - p...)."""
    return system(zeros, poles, gain=k)


def sorted_poles(values):
    return sorted(np.asarray(values), key=lambda c: (round(c.real, 9), round(c.imag, 9)))


def second_order_settling(zeta, wn):
    """The exact 2 % settling time of 1 - exp(-σt)(cos ωd t + σ/ωd sin ωd t), from the closed form
    sampled finely (independent of the lab's simulation)."""
    sigma, wd = zeta * wn, wn * math.sqrt(1 - zeta**2)
    t = np.linspace(0, 12 / sigma, 2_000_001)
    y = 1 - np.exp(-sigma * t) * (np.cos(wd * t) + sigma / wd * np.sin(wd * t))
    return t[np.flatnonzero(np.abs(y - 1) > 0.02)[-1]]


# --- second-order loops: K/(s(s + a)) closes to s² + a s + K, so ζ = a/(2√K), ωn = √K -----------
@pytest.mark.parametrize("zeta, wn", [(0.2, 1.0), (0.5, 2.0), (0.7, 3.0), (0.9, 0.5)])
def test_second_order_loop_matches_the_closed_forms(zeta, wn):
    plant = system(poles=[0, -2 * zeta * wn])
    result = check(plant, gain(wn**2), target(zeta=zeta, wn=wn))
    pole = complex(-zeta * wn, wn * math.sqrt(1 - zeta**2))
    assert sorted_poles(result.closed_loop_poles) == pytest.approx(sorted_poles([pole, pole.conjugate()]), rel=1e-12)
    assert result.residual < 1e-15
    assert result.stable and result.dominant
    assert result.loop_type == 1 and result.error_constant == pytest.approx(wn / (2 * zeta))  # Kv = K/a
    assert result.overshoot == pytest.approx(100 * math.exp(-zeta * math.pi / math.sqrt(1 - zeta**2)), abs=1e-3)
    assert result.predicted_overshoot == pytest.approx(100 * math.exp(-zeta * math.pi / math.sqrt(1 - zeta**2)))
    assert result.settling_time == pytest.approx(second_order_settling(zeta, wn), rel=2e-3)
    assert result.predicted_settling_time == pytest.approx(4 / (zeta * wn))
    assert result.steady_state_error == pytest.approx(0.0, abs=1e-12)
    # The textbook phase margin of this loop (Nise, Control Systems Engineering, eq. 10.73):
    # atan(2ζ / √(√(1 + 4ζ⁴) - 2ζ²)). Below 30° it is a warning, and the only one.
    phase_margin = math.degrees(math.atan(2 * zeta / math.sqrt(math.sqrt(1 + 4 * zeta**4) - 2 * zeta**2)))
    assert result.margins.phase_margin == pytest.approx(phase_margin, rel=1e-9)
    assert result.margins.gain_range == (0.0, math.inf)
    # The sensitivity peak, read off a dense grid of |1/(1 + L(jω))|.
    omega = np.geomspace(1e-3, 1e3, 1_000_001) * wn
    sensitivity = np.max(np.abs(1 / (1 + wn**2 / (1j * omega * (1j * omega + 2 * zeta * wn)))))
    assert result.margins.sensitivity_peak == pytest.approx(sensitivity, rel=1e-7)
    expected = ["phase-margin"] * bool(phase_margin < 30) + ["sensitivity"] * bool(sensitivity > 2)
    assert [f.code for f in result.findings if f.level != "note"] == expected


def test_type_zero_loop_error_constant_and_step_error_by_hand():
    # 20K/((s+1)(s+4)(s+10)): Kp = 20K/40 = K/2; with K = 2, Kp = 1 and the step settles at 1/2.
    plant = system(poles=[-1, -4, -10], gain=20.0)
    spec = requirements(-2 + 2j, step_error=0.02)
    result = check(plant, gain(2.0), spec, step=True)
    assert result.error_constant == pytest.approx(1.0)
    assert result.required_error_constant == pytest.approx(49.0)
    assert result.final_value == pytest.approx(0.5)
    assert result.steady_state_error == pytest.approx(0.5, rel=1e-9)
    assert any("Kp is 1, the tracking error requires at least 49 (step error 50.00%)" in w for w in result.warnings)


@pytest.mark.parametrize(
    "controller, required_type, loop_type, constant",
    [
        (gain(6.0, poles=[0]), 1, 1, 6.0 * 20 / 40),  # one integrator added: Kv = 6·20/40
        (gain(6.0, poles=[0, 0]), 1, 2, math.inf),  # more integrators than required
        (gain(6.0), 1, 0, 0.0),  # fewer: the constant is 0 and the type short
    ],
)
def test_error_constant_follows_the_required_type(controller, required_type, loop_type, constant):
    plant = system(poles=[-1, -4, -10], gain=20.0)
    spec = ControllerSpec(Complex(-2, 2))
    spec.system_type = required_type
    result = check(plant, controller, spec, step=False)
    assert (result.loop_type, result.error_constant) == (loop_type, constant)
    assert any("type 0, the requirement asks for type 1" in w for w in result.warnings) is (loop_type < required_type)


# --- loops built backwards from the closed loop they must have ----------------------------------
# For a chosen characteristic polynomial c(s) and numerator K·N(s), the plant D = c - K·N has that
# closed loop. Residues of the step response are then computed by hand in the comments.
def loop_with(closed_poles, numerator_zeros, k):
    c = np.real(np.poly(closed_poles))
    n = k * np.real(np.poly(numerator_zeros))
    d = np.polysub(c, n)
    return system(poles=np.roots(d)), gain(k, numerator_zeros)


TARGET = complex(-1, 1)


def test_slow_pole_with_a_large_residue_spoils_dominance():
    # Closed loop 0.4/((s + 0.2)(s² + 2s + 2)): the slow pole's residue in Y = T/s is
    # 0.4/(-0.2·1.64) = -1.22, the pair's 2|0.4/((-1+j)(-0.8+j)·2j)| = 0.22.
    plant, controller = loop_with([-0.2, TARGET, TARGET.conjugate()], [], 0.4)
    result = check(plant, controller, TARGET)
    assert sorted_poles(result.closed_loop_poles) == pytest.approx(sorted_poles([-1 - 1j, -1 + 1j, -0.2]), abs=1e-9)
    assert result.stable and not result.dominant
    assert any("does not dominate: the closed-loop pole -0.2 " in w for w in result.warnings)
    # The step response says the same: no overshoot to speak of, and a slow settling (2 % of a
    # mode e^{-0.2t} of amplitude 1.22 takes ln(61)/0.2 = 20.6 s against the predicted 4 s).
    assert result.overshoot < 1.0
    assert result.settling_time > 15


def test_lag_dipole_slow_pole_with_a_small_residue_keeps_dominance():
    # Closed loop 2.2(s + 0.1)/((s + 0.11)(s² + 2s + 2)): the zero at -0.1 next to the slow pole
    # leaves it the residue 2.2·(-0.01)/(-0.11·1.7921) = 0.112 against the pair's 1.56 (7 %).
    plant, controller = loop_with([-0.11, TARGET, TARGET.conjugate()], [-0.1], 2.2)
    result = check(plant, controller, TARGET)
    assert sorted_poles(result.closed_loop_poles) == pytest.approx(sorted_poles([-1 - 1j, -1 + 1j, -0.11]), abs=1e-9)
    assert result.stable and result.dominant
    assert not any("dominate" in w for w in result.warnings)


@pytest.mark.parametrize(
    "third, dominant",
    [
        (-3.0, False),  # 3 times farther, residue 6/(-3·5) = -0.4 against the pair's 1.9: 21 %
        (-6.0, True),  # 6 times farther: negligible by distance alone
        (-20.0, True),
    ],
)
def test_a_faster_real_pole_counts_unless_five_times_farther_or_light(third, dominant):
    k = -third * 2  # unity DC gain: T(0) = k/(-third·2) = 1
    plant, controller = loop_with([third, TARGET, TARGET.conjugate()], [], k)
    result = check(plant, controller, TARGET, step=False)
    assert result.stable and result.dominant is dominant


def test_unstable_loop():
    # 1/(s(s+1)(s+2)) closes to s³ + 3s² + 2s + K: unstable for K > 6 (Routh). K = 10.
    result = check(system(poles=[0, -1, -2]), gain(10.0), target(zeta=0.5, wn=1.0))
    assert not result.stable and not result.dominant
    assert np.max(result.closed_loop_poles.real) > 0
    assert math.isnan(result.overshoot) and math.isnan(result.settling_time)
    assert any(w.startswith("The closed loop is unstable: poles ") for w in result.warnings)
    assert any("is not a closed-loop pole" in w for w in result.warnings)
    # Routh's boundary: K = 6 puts the poles on the imaginary axis at ±j√2, which is not stable.
    assert not check(system(poles=[0, -1, -2]), gain(6.0), 1j * math.sqrt(2), step=False).stable


def test_an_output_that_settles_the_wrong_way_is_an_error_even_when_stable():
    # -0.5/(s + 1) in negative feedback: s + 1 - 0.5 = s + 0.5, stable, with its pole at -0.5, and
    # T(0) = -0.5/0.5 = -1: the output settles at -1 for a reference of 1.
    result = check(system(poles=[-1]), gain(-0.5), -0.5)
    assert result.inverted and result.stable and not result.ok
    assert sorted_poles(result.closed_loop_poles) == pytest.approx([-0.5])
    assert result.final_value == pytest.approx(-1.0)
    assert [(f.level, f.code) for f in result.findings] == [("error", "inverted")]
    assert "settles at -1, on the other side of zero" in result.findings[0].message
    assert "controller gain -0.5 is negative" in result.findings[0].message


def test_right_half_plane_controller_pole():
    result = check(system(poles=[-1, -5], gain=10.0), gain(2.0, [-0.5], [0.25]), -2 + 2j, step=False)
    assert result.controller_rhp
    assert any("right half-plane (0.25)" in w for w in result.warnings)


def test_non_finite_controller_from_a_lower_half_plane_target():
    plant = system(poles=[0, -1, -5])
    spec = ControllerSpec(Complex(-1, -1.7))
    made = design(plant, spec, "lead_lag")
    assert math.isnan(made.controller.gain)  # the module's documented behaviour
    result = made.check
    assert result.controller_nonfinite and not result.stable and not result.ok
    assert len(result.warnings) == 1 and "upper half-plane" in result.warnings[0]


def test_a_refused_pd_design_says_so_first_and_only_in_every_form():
    plant = system(poles=[0, -1, -5])
    made = design(plant, ControllerSpec(target(zeta=0.5, wn=8.0)), "pd")
    assert made.refused and not made.ok
    assert (made.controller.gain, made.controller.zeros) == (1.0, [])
    # The placeholder loop is not judged: one finding, the refusal.
    assert [(f.level, f.code) for f in made.check.findings] == [("error", "refused")]
    assert str(made).startswith("PD design: REFUSED") and "REFUSED" in str(made.check).splitlines()[0]
    html = made._repr_html_()
    assert "REFUSED" in html.split("<table>")[0] and "weighs" not in html


def test_step_figures_agree_with_an_independent_simulation():
    # The servo's PD design (zero at -16/7, gain 7): T = 7(s + 16/7)/(s³ + 6s² + 12s + 16).
    plant = system(poles=[0, -1, -5])
    result = check(plant, gain(7.0, [-16 / 7]), target(zeta=0.5, wn=2.0))
    num, den = [7.0, 16.0], [1.0, 6.0, 12.0, 16.0]
    assert sorted_poles(result.closed_loop_poles) == pytest.approx(sorted_poles(np.roots(den)), rel=1e-12)
    t = np.linspace(0, 20, 400_001)
    _, y = signal.step((num, den), T=t)
    assert result.overshoot == pytest.approx(100 * (y.max() - 1), abs=0.01)
    assert result.settling_time == pytest.approx(t[np.flatnonzero(np.abs(y - 1) > 0.02)[-1]], rel=2e-3)
    assert result.final_value == pytest.approx(1.0)


def test_textbook_lag_design_is_dominant_with_its_slow_tail():
    # 1/(s(s+2)) with a 5 % ramp error: the lead/lag design leaves a lag dipole near -0.2.
    plant = system(poles=[0, -2])
    made = design(plant, requirements(-2 + 2j, ramp_error=0.05))
    result = made.check
    slow = min(result.closed_loop_poles, key=lambda p: abs(p.real))
    assert -0.25 < slow.real < -0.15 and slow.imag == 0
    assert result.dominant and result.stable
    assert result.error_constant >= 20.0
    # Independently, the closed loop's poles are the roots of den + K num of the whole loop.
    zeros = np.array([complex(z.real, z.imag) for z in made.controller.zeros])
    poles = np.array([0, -2] + [complex(p.real, p.imag) for p in made.controller.poles])
    roots = np.roots(np.polyadd(np.poly(poles), made.controller.gain * np.poly(zeros)))
    assert sorted_poles(result.closed_loop_poles) == pytest.approx(sorted_poles(roots), rel=1e-9)


def test_text_and_html_list_the_findings_errors_first_each_with_its_level():
    result = check(system(poles=[0, -1, -2]), gain(10.0), target(zeta=0.5, wn=1.0))
    levels = [f.level for f in result.findings]
    assert levels == sorted(levels, key=["error", "warning", "note"].index) and levels[0] == "error"
    text = str(result)
    errors, warnings = levels.count("error"), levels.count("warning")
    assert text.startswith(f"Design check: {errors} error{'s' * (errors > 1)}")
    shown = [line.strip() for line in text.splitlines() if line.strip().startswith(("error:", "warning:", "note:"))]
    assert shown == [f"{f.level}: {f.message}" for f in result.findings]
    html = result.to_html()
    assert html.count("<li class='finding finding-error'") == errors
    assert html.count("<li class='finding finding-warning'") == warnings and "<table>" in html
    assert html.index("finding-error") < html.index("<table>")  # the findings come before the table
    good = check(system(poles=[0, -1.0]), gain(1.0), target(zeta=0.5, wn=1.0))
    assert good.ok and str(good).startswith("Design check: ok") and "<li" not in good.to_html()


def test_check_is_a_frozen_value():
    result = check(system(poles=[0, -1.0]), gain(1.0), target(zeta=0.5, wn=1.0), step=False)
    with pytest.raises(AttributeError):
        result.stable = False  # type: ignore[misc]
    assert result.closed_loop_poles.dtype == np.complex128
    assert math.isnan(result.overshoot) and result.step is None


# --- what an engineer would catch, each named at its level ------------------------------------
def codes(result, level=None):
    return [f.code for f in result.findings if level is None or f.level == level]


@pytest.mark.parametrize(
    "plant, spec, method, level, code, words",
    [
        # An unstable plant under PD: T(0) = 0.2·70/(0.2·70 - 5) = 1.556, an error of -55.6 %.
        (system(poles=[1, -5]), requirements(target(zeta=0.7, wn=3)), "pd", "warning", "final-value", "1.556"),
        # The PD gain comes out -9 on 1/((s+3)(s+10)) at -2+2j: the output settles at -2.75.
        (system(poles=[-3, -10]), requirements(-2 + 2j), "pd", "error", "inverted", "settles at -2.75"),
        # A right-half-plane zero: the step starts the wrong way, by 66.7 % (checked below by hand).
        (system(zeros=[2], poles=[-1, -3], gain=-1), requirements(-2 + 2j), "pd", "warning", "undershoot", "66.7 %"),
        # The README's servo: Kv 2909 where 20 was asked.
        (
            system(poles=[0, -1, -5]),
            requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05),
            "lead_lag",
            "note",
            "overdesign",
            "2909 is 145 times the 20 required",
        ),
    ],
)
def test_each_problem_is_named_at_its_level(plant, spec, method, level, code, words):
    made = design(plant, spec, method)
    (found,) = [f for f in made.check.findings if f.code == code and words in f.message]
    assert found.level == level
    assert not made.ok or level == "note"


def test_the_pd_nonfinite_message_speaks_of_pd():
    # A target on a plant pole: the plant's angle there is not defined, nor is the PD design.
    made = design(system(poles=[-1, -3]), requirements(-1 + 0j), "pd")
    assert made.check.controller_nonfinite
    (message,) = made.check.warnings
    assert "PD zero" in message and "lead" not in message


def test_undershoot_matches_the_closed_form():
    # L = k(a - s)/(a s) closes to T = k(a - s)/((a - k)s + k a): T(0) = 1 and T(∞) = -k/(a - k),
    # so the step starts at y(0+) = -k/(a - k), an undershoot of 100·k/(a - k) percent.
    a, k = 2.0, 0.5
    result = check(system(zeros=[a], poles=[0], gain=-k / a), None, -k * a / (a - k))
    assert result.stable and result.final_value == pytest.approx(1.0)
    assert result.undershoot == pytest.approx(100 * k / (a - k), rel=1e-9)
    assert "undershoot" in codes(result, "warning")


@pytest.mark.parametrize(
    "plant, controller, code",
    [
        # A complex pole without its conjugate: the loop's response would be complex.
        (system(poles=[-1 + 2j, -3]), None, "unconjugated"),
        (system(poles=[-1, -3]), gain(1.0, [-1 + 1j]), "unconjugated"),
        # Poles so far out that the loop's products overflow: judged as beyond double precision.
        (system(poles=[-1e200, -2e200]), None, "scale"),
        (system(poles=np.arange(1.0, 201.0) * -1), None, "scale"),
    ],
)
def test_a_loop_the_lab_cannot_judge_as_physical_is_an_error_not_a_verdict(plant, controller, code):
    with np.errstate(all="raise"):  # and the verdict gets there without a floating-point warning
        result = check(plant, controller, -1 + 1j)
    assert codes(result) == [code] and not result.ok and not result.stable
    assert math.isnan(result.overshoot)


@pytest.mark.parametrize("loop_gain", [0.0, 1e-300])
def test_a_target_on_an_open_loop_pole_with_a_vanishing_gain_is_on_target(loop_gain):
    # With no gain the closed loop is the open loop: its pole -1 + 1j is a closed-loop pole.
    plant = system(poles=[-1 + 1j, -1 - 1j, -4])
    result = check(plant, gain(loop_gain), -1 + 1j, step=False)
    assert "off-target" not in codes(result) and result.stable


@pytest.mark.source_tree  # docs/lab.md
def test_the_docs_table_of_findings_is_the_lab_s():
    from plantwright_lab import FINDING_CODES

    text = (Path(__file__).resolve().parent.parent / "docs" / "lab.md").read_text()
    documented = dict(re.findall(r"^\| `([a-z-]+)` \| (error|warning|note) \|", text, re.M))
    assert documented == {code: row.level for code, row in FINDING_CODES.items()}
    # and nobody outside the lab can change a level, which would change every verdict after it
    with pytest.raises(TypeError):
        FINDING_CODES["overshoot"] = FINDING_CODES["unstable"]  # type: ignore[index]
