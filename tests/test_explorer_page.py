"""The explorer's page without a browser: widgets set from Python fire the same callbacks as the
browser's changes do, so every path from a field to the outputs is checked here against the lab
called directly; tests/test_explorer_browser.py then proves the browser's side of the wiring."""

import dataclasses
import math

import numpy as np
import pytest
from browser import need, text_of

need("plantwright_lab")
need("bokeh")

from bokeh.document import Document  # noqa: E402

import plantwright_lab as lab  # noqa: E402
import plantwright_lab.explorer.page as page_module  # noqa: E402
from plantwright_lab import DesignMap  # noqa: E402
from plantwright_lab.explorer.page import ExplorerPage  # noqa: E402
from plantwright_lab.explorer.parse import parse_number, parse_roots  # noqa: E402
from plantwright_lab.explorer.presets import PRESETS  # noqa: E402
from plantwright_lab.explorer.session import (  # noqa: E402
    OffView,
    controller_text,
    map_grid,
    map_shading,
    off_view,
    pole_text,
)


@pytest.fixture
def page():
    return ExplorerPage(Document())


def as_point(location):
    return complex(location.real, location.imag)


def lab_design(plant, point, method="lead_lag", **requirements):
    return lab.design(plant, lab.requirements(point, **requirements), method)


def shows(page, expected):
    """The page's controller and verdict are the lab's for this design, and its plots hold the
    lab's closed-loop poles and step response."""
    assert text_of(page.controller.text) == controller_text(expected.controller)
    good = expected.check.ok and not expected.refused
    assert ("verdict-ok" in page.verdict.text) == good
    for warning in expected.check.warnings:
        assert warning in text_of(page.verdict.text)
    poles = expected.check.closed_loop_poles
    finite = poles[np.isfinite(poles)]
    np.testing.assert_array_equal(
        np.asarray(page.closed_poles.data["x"]) + 1j * np.asarray(page.closed_poles.data["y"]), finite
    )
    if expected.check.step is not None:
        np.testing.assert_array_equal(page.step_source.data["y"], expected.check.step.output)


def message(page, key):
    return text_of(page.messages[key].text) if page.messages[key].visible else ""


# -- presets: each loads, is designed as the lab designs it, and is framed around its target ------
@pytest.mark.parametrize("preset", PRESETS, ids=[p.title for p in PRESETS])
def test_presets(page, preset):
    page.preset.value = preset.title
    plant = lab.system(parse_roots(preset.zeros), parse_roots(preset.poles), parse_number(preset.gain))
    point = as_point(lab.target(zeta=preset.zeta, wn=preset.wn))
    expected = lab_design(plant, point)
    shows(page, expected)
    assert page.point == point
    assert page.x_range.start < point.real < page.x_range.end and page.y_range.start < point.imag < page.y_range.end
    # The target fields are in step with the target, the predictions being the lab's.
    assert float(page.inputs["zeta"].value) == pytest.approx(preset.zeta, rel=1e-3)
    assert float(page.inputs["wn"].value) == pytest.approx(preset.wn, rel=1e-3)
    assert float(page.inputs["overshoot"].value) == pytest.approx(expected.check.predicted_overshoot, rel=1e-3)
    assert float(page.inputs["settling"].value) == pytest.approx(expected.check.predicted_settling_time, rel=1e-3)


# -- a target position from the browser ---------------------------------------------------------------
@pytest.mark.parametrize("x, y", [(-2.0, 1.5), (-0.3, 0.8), (-1.5, -1.0), (0.5, 1.0)])
def test_points_from_the_browser(page, x, y):
    page.channel.point = [x, y, 7.0]
    assert page.channel.answered == 7  # the browser may send its next position
    point = complex(x, abs(y))  # below the axis: its conjugate
    assert page.point == point
    shows(page, lab_design(lab.system([], [0, -1, -5]), point))


def test_a_failure_in_the_lab_is_shown_and_answered(page, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("broken on purpose")

    monkeypatch.setattr(page_module, "compute_detached", broken)
    revision = page.channel.revision
    page.channel.point = [-1.0, 1.0, 3.0]
    assert page.channel.answered == 3
    assert page.channel.revision > revision
    assert "The design failed: RuntimeError: broken on purpose" in text_of(page.verdict.text)


# -- bad input: a message next to the field, the last good design kept, then cleared -------------
@pytest.mark.parametrize(
    "mode, key, bad, fragment, good",
    [
        # the plant, as zeros, poles and gain
        (0, "gain", "0", "must not be zero", "2"),
        (0, "gain", "1/2", "'1/2' is not a number", "0.5"),
        (0, "poles", "", "enter at least one pole", "0, -2"),
        (0, "poles", "0, x", "'x' is not a number", "0, -3"),
        (0, "zeros", "-1, -2, -3, -4", "the plant must be proper", "-2"),
        # the plant, as coefficients
        (1, "den", "5", "degree 1 or more", "1 3 2"),
        (1, "den", "0 0", "all coefficients are zero", "1 1"),
        (1, "num", "1 2 3 4 5", "the plant must be proper", "1 1"),
        # the method's settings
        (0, "pz_ratio", "ten", "'ten' is not a number", "8"),
        (0, "zt_ratio", "", "enter a number", "12"),
    ],
)
def test_bad_input_is_answered_next_to_its_field(page, mode, key, bad, fragment, good):
    page.mode.active = mode
    if mode == 1:
        page.inputs["num"].value, page.inputs["den"].value = "1", "1 1 0"
    before = (page.controller.text, page.verdict.text)
    page.inputs[key].value = bad
    assert fragment in message(page, key)
    assert (page.controller.text, page.verdict.text) == before
    page.inputs[key].value = good
    assert message(page, key) == ""


@pytest.mark.parametrize(
    "requirement, error, fragment",
    [
        ("step", "2", "step_error must lie in (0, 1)"),
        ("ramp", "-0.1", "error must lie between 1e-6 and 1e6, not -0.1"),
        ("parabola", "x", "'x' is not a number"),
    ],
)
def test_bad_requirement_is_answered_next_to_the_error_field(page, requirement, error, fragment):
    page.inputs["error"].value = error
    page.requirement.value = requirement
    assert fragment in message(page, "error")


@pytest.mark.parametrize(
    "key, text, fragment",
    [
        ("zeta", "1.5", "\u03b6 must lie between 0.001 and 0.999, not 1.5"),
        ("wn", "-2", "\u03c9n must lie between 1e-6 and 1e6 rad/s, not -2"),
        ("overshoot", "150", "overshoot must lie between 0.001 and 99.9 %, not 150"),
        ("settling", "soon", "'soon' is not a number"),
    ],
)
def test_bad_target_fields(page, key, text, fragment):
    point = page.point
    page.inputs[key].value = text
    assert fragment in message(page, "target")
    assert page.point == point


# -- the target fields ----------------------------------------------------------------------------------
def test_target_fields_move_the_target(page):
    page.inputs["zeta"].value = "0.7"
    assert page.point == as_point(lab.target(zeta=0.7, wn=2.0))
    page.inputs["overshoot"].value = "10"
    page.inputs["settling"].value = "3"
    assert page.point == as_point(lab.target(overshoot=10.0, settling_time=3.0))
    shows(page, lab_design(lab.system([], [0, -1, -5]), page.point))


def test_editing_one_field_keeps_the_others_exact(page):
    # The fields show four digits; the target behind them must not be rounded to those.
    page.channel.point = [-1.23456789, 2.3456789, 1.0]
    wn = abs(page.point)
    assert page.inputs["wn"].value == f"{wn:.4g}" and float(page.inputs["wn"].value) != wn
    page.inputs["zeta"].value = "0.6"
    assert page.point == as_point(lab.target(zeta=0.6, wn=wn))


# -- the method and its requirement reach the design ------------------------------------------------------
def test_method_and_requirement(page):
    plant = lab.system([], [0, -1, -5])
    point = page.point
    page.method.active = 0
    shows(page, lab_design(plant, point, "pd"))
    page.method.active = 1
    page.inputs["error"].value = "0.05"
    page.requirement.value = "ramp"
    page.inputs["pz_ratio"].value = "8"
    page.balanced.active = True
    shows(page, lab_design(plant, point, ramp_error=0.05, pz_ratio=8.0, zt_ratio=10.0, balanced=True))
    assert "ADDING LAG CONTROLLER" in page.report.text


# -- the design map -----------------------------------------------------------------------------------------
def test_map_follows_the_settings(page):
    plant = lab.system([], [0, -1, -5])
    page.map_toggle.active = True
    ranges = (page.x_range.start, page.x_range.end), (page.y_range.start, page.y_range.end)
    zetas, wns = map_grid(*ranges, 60)
    for active, method in ((1, "lead_lag"), (0, "pd")):
        page.method.active = active
        keywords = dict(pz_ratio=10.0, zt_ratio=10.0, balanced=False) if method == "lead_lag" else {}
        expected = lab.design_map(plant, method, zetas, wns, **keywords).category
        assert page.map_source.data["category"] == [DesignMap.CATEGORIES[c][0] for c in expected.ravel()]
    page.map_toggle.active = False
    assert len(page.map_source.data["category"]) == 0


@pytest.mark.parametrize(
    "x_range, y_range",
    [
        ((-6.0, 1.0), (-3.0, 3.0)),  # the origin in view: every damping ratio
        ((-6.0, -1.0), (0.5, 4.0)),  # away from both axes
        ((-3.0, -2.0), (-1.0, 0.5)),  # touching the real axis only
        ((-1.0, 2.0), (1.0, 2.0)),  # straddling the imaginary axis
    ],
)
def test_map_grid_covers_the_view(x_range, y_range):
    zetas, wns = map_grid(x_range, y_range, 60)
    assert zetas.size == wns.size == 60 and np.all((0 < zetas) & (zetas < 1)) and np.all(wns > 0)
    # Every point of the view's upper left part (within the damping ratios a map can hold) lies
    # inside the grid's span.
    xs = np.linspace(x_range[0], min(x_range[1], 0.0), 41)
    ys = np.linspace(max(y_range[0], 0.0), y_range[1], 41)
    points = (xs[:, None] + 1j * ys[None, :]).ravel()
    points = points[np.abs(points) > 0]
    zeta, wn = -points.real / np.abs(points), np.abs(points)
    inside = (zeta >= 0.02) & (zeta <= 0.98)
    step = (wns[1] - wns[0]) / 2
    assert np.all(wn[inside] >= wns.min() - step - 1e-12) and np.all(wn[inside] <= wns.max() + step + 1e-12)
    assert zeta[inside].min() >= zetas.min() - 0.02 and zeta[inside].max() <= zetas.max() + 0.02


@pytest.mark.parametrize("x_range, y_range", [((0.5, 3.0), (-1.0, 1.0)), ((-3.0, -1.0), (-4.0, -1.0))])
def test_map_grid_of_a_view_with_no_target_place(x_range, y_range):
    zetas, wns = map_grid(x_range, y_range, 60)
    assert zetas.size == wns.size == 0


def test_map_cells_sit_at_their_targets():
    zetas, wns = np.array([0.3, 0.5, 0.7]), np.array([1.0, 2.0])
    result = lab.design_map(lab.system([], [0, -1, -5]), "pd", zetas, wns)
    cells = map_shading(result)
    for k, (i, j) in enumerate(np.ndindex(3, 2)):
        target = as_point(lab.target(zeta=float(zetas[i]), wn=float(wns[j])))
        assert cells.start[k] < math.atan2(target.imag, target.real) < cells.end[k]
        assert cells.inner[k] < abs(target) < cells.outer[k]
    # Neighbouring cells meet without a gap or an overlap.
    assert cells.end[0] == pytest.approx(cells.start[2]) or cells.start[0] == pytest.approx(cells.end[2])
    assert cells.outer[0] == pytest.approx(cells.inner[1])
    assert cells.category == [DesignMap.CATEGORIES[c][0] for c in result.category.ravel()]


# -- the controller as text ----------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "gain, zeros, poles, text",
    [
        (2.0, [], [], "C(s) = 2"),
        (3.0, [-2.6666666667], [], "C(s) = 3 (s + 2.66667)"),
        (146.429351, [-2.063276], [-20.632764], "C(s) = 146.429 (s + 2.06328) / (s + 20.6328)"),
        (1.5, [-1, -1], [0, -10, -10], "C(s) = 1.5 (s + 1)^2 / (s(s + 10)^2)"),
        (-4.0, [0.5], [-1 + 2j, -1 - 2j], "C(s) = -4 (s - 0.5) / ((s - (-1+2j))(s - (-1-2j)))"),
        (math.nan, [], [math.nan], "C(s) = nan / (s - nan)"),
        (1.0, [complex(math.nan, math.nan)], [], "C(s) = 1 (s - (nan+nanj))"),
    ],
)
def test_controller_text(gain, zeros, poles, text):
    assert controller_text(lab.system(zeros, poles, gain)) == text


def test_sessions_are_independent():
    # Each browser session has its own document; no model may be shared between two.
    first, second = ExplorerPage(Document()), ExplorerPage(Document())
    first.doc.to_json()
    second.doc.to_json()
    second.channel.point = [-3.0, 1.0, 1.0]
    assert first.point != second.point


# -- the control effort: u(t) of C/(1 + PC) for a unit step ------------------------------------------------
def closed_loop_effort(plant, controller, t):
    """u(t) by SciPy's own simulation of the loop wired in state-space form (plant and a proper
    controller each from their zeros, poles and gain): u = C(r - y), y = P u, r a unit step."""
    from scipy import signal

    def state_space(system):
        zeros = [complex(z.real, z.imag) for z in system.zeros]
        poles = [complex(p.real, p.imag) for p in system.poles]
        return signal.zpk2ss(zeros, poles, system.gain)

    ap, bp, cp, dp = state_space(plant)
    ac, bc, cc, dc = state_space(controller)
    assert np.all(dp == 0), "a strictly proper plant"
    n, m = ap.shape[0], ac.shape[0]
    a = np.block([[ap - bp @ dc @ cp, bp @ cc], [-bc @ cp, ac]])
    b_in = np.vstack([bp @ dc, bc])
    c_out = np.hstack([-dc @ cp, cc])
    _, u, _ = signal.lsim((a, b_in, c_out, dc), np.ones_like(t), t)
    assert a.shape == (n + m, n + m)
    return u


def analytic(function):
    return lambda plant, controller, t: function(t)


K, Z = 3.0, 2.0
A = K * Z / (1 + K)


def pd_on_integrator(t):
    # U/R = K(s + Z)s / ((1 + K)s + KZ): an impulse K/(1 + K), then a decaying exponential
    return K * (Z - A) * np.exp(-A * t) / (1 + K)


EFFORT_CASES = [
    # plant zeros, poles, gain; controller zeros, poles, gain; expected u(t) for t > 0; impulses
    ("integrator, gain", ([], [0], 1), ([], [], K), analytic(lambda t: K * np.exp(-K * t)), ()),
    ("integrator, PD", ([], [0], 1), ([-Z], [], K), analytic(pd_on_integrator), (K / (1 + K),)),
    ("a double closed-loop pole", ([], [0, -2], 1), ([], [], 1.0), analytic(lambda t: (1 + t) * np.exp(-t)), ()),
    ("unstable loop", ([], [1, -4], 1), ([], [], 1.0), closed_loop_effort, ()),
    ("lead/lag on the DC servo", ([], [0, -1, -5], 1), "lead_lag", closed_loop_effort, ()),
    ("lightly damped plant, lead/lag", ([], [0, -0.2 + 2j, -0.2 - 2j], 4), "lead_lag", closed_loop_effort, ()),
]


@pytest.mark.parametrize(
    "plant, controller, expected, impulses", [c[1:] for c in EFFORT_CASES], ids=[c[0] for c in EFFORT_CASES]
)
def test_control_effort(plant, controller, expected, impulses):
    from plantwright_lab.explorer.session import control_effort

    plant = lab.system(*plant)
    if controller == "lead_lag":
        controller = lab_design(plant, complex(-1.0, 1.5)).controller
    else:
        controller = lab.system(*controller)
    t = np.linspace(0.0, 6.0, 601)
    effort = control_effort(plant, controller, t)
    want = expected(plant, controller, t)
    scale = max(1.0, float(np.max(np.abs(want))))
    np.testing.assert_allclose(effort.effort[1:], want[1:], rtol=1e-7, atol=1e-9 * scale)
    assert effort.impulses == pytest.approx(impulses, rel=1e-12)


def test_the_page_draws_the_control_effort(page):
    from plantwright_lab.explorer.session import control_effort

    plant = lab.system([], [0, -1, -5])
    for active in (1, 0):  # lead/lag, then PD, whose effort starts with an impulse
        page.method.active = active
        update = page.last
        expected = control_effort(plant, update.design.controller, update.step.time)
        np.testing.assert_array_equal(page.effort_source.data["u"], expected.effort)
        np.testing.assert_array_equal(page.effort_source.data["t"], update.step.time)
        figures = text_of(page.effort_figures.text)
        assert f"u(0+) = {expected.effort[0]:.4g}" in figures
        assert ("Plus an impulse of area" in figures) == (active == 0)
    assert "final value" in text_of(page.step_figures.text)


# -- closed-loop poles outside the view: an arrow at the edge, labelled -------------------------------------
def assert_accounted_for(poles, marks, x_range, y_range):
    """Every finite pole is inside the view or named by a label whose arrow lies inside the view
    and points at it."""
    (x0, x1), (y0, y1) = x_range, y_range
    named = {}
    for k, label in enumerate(marks.label):
        assert label.endswith(" (off view)")
        for text in label.removesuffix(" (off view)").split(", "):
            named.setdefault(text, []).append(k)
    for k in range(len(marks.x)):
        for x, y in ((marks.x[k], marks.y[k]), (marks.tail_x[k], marks.tail_y[k])):
            assert x0 < x < x1 and y0 < y < y1, "the arrow lies inside the view"
    for pole in poles[np.isfinite(poles)]:
        if x0 <= pole.real <= x1 and y0 <= pole.imag <= y1:
            assert pole_text(pole) not in named
            continue
        assert pole_text(pole) in named, f"{pole} is neither in view nor named"
        k = named[pole_text(pole)][0]
        head, tail = complex(marks.x[k], marks.y[k]), complex(marks.tail_x[k], marks.tail_y[k])
        along, towards = head - tail, pole - head
        # The arrow points at the pole (or at the group's first pole, within the merge distance).
        cosine = (along.real * towards.real + along.imag * towards.imag) / (abs(along) * abs(towards))
        assert cosine > 0.9


@pytest.mark.parametrize(
    "poles, x_range, y_range, count",
    [
        ([-1 + 1j, -1 - 1j, -2], (-3, 1), (-2, 2), 0),  # all in view: nothing drawn
        ([7.54 + 21.5j, 7.54 - 21.5j, -1 + 1j, -1 - 1j], (-6, 1), (-3, 3), 2),  # the unstable pair above and below
        ([-50.0, -1 + 1j, -1 - 1j], (-6, 1), (-3, 3), 1),  # a far real pole to the left
        ([-50.0, -51.0, -1 + 1j, -1 - 1j], (-6, 1), (-3, 3), 1),  # two close ones share an arrow
        ([1e6 + 1e6j, 1e6 - 1e6j, -1e-6], (-1e-5, 1e-5), (-1e-5, 1e-5), 2),  # far, and zoomed far in
        ([complex(np.nan, np.nan), -9.0], (-3, 1), (-2, 2), 1),  # a pole that is not finite is not drawn
    ],
)
def test_poles_outside_the_view_get_arrows(poles, x_range, y_range, count):
    marks = off_view(poles, x_range, y_range)
    assert len(marks.x) == count
    assert_accounted_for(np.asarray(poles, dtype=complex), marks, x_range, y_range)


def shown_marks(page):
    source = page.off_view_source.data
    return OffView(*(list(source[field.name]) for field in dataclasses.fields(OffView)))


UNSTABLE_LEAD_LAG = "0, -2, -0.5+3j"  # lead/lag makes it unstable, with poles far outside the frame


@pytest.mark.parametrize("poles", [preset.poles for preset in PRESETS] + [UNSTABLE_LEAD_LAG, "1, -4, -30"])
def test_the_page_accounts_for_every_closed_loop_pole(page, poles):
    page.inputs["poles"].value = poles
    check = page.last.design.check
    x_range = (page.x_range.start, page.x_range.end)
    y_range = (page.y_range.start, page.y_range.end)
    assert_accounted_for(check.closed_loop_poles, shown_marks(page), x_range, y_range)
    if poles == UNSTABLE_LEAD_LAG:
        assert not check.stable
        unstable = [p for p in check.closed_loop_poles if p.real > 0]
        assert unstable and all(pole_text(p) in " ".join(shown_marks(page).label) for p in unstable)
    # A zoom moves the arrows with the view.
    page.x_range.update(start=x_range[0] / 4, end=x_range[1] / 4)
    page.y_range.update(start=y_range[0] / 4, end=y_range[1] / 4)
    zoomed = (x_range[0] / 4, x_range[1] / 4), (y_range[0] / 4, y_range[1] / 4)
    assert_accounted_for(check.closed_loop_poles, shown_marks(page), *zoomed)
