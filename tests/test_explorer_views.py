"""The explorer's frequency views (Bode, Nyquist), its verdict by level and its generated C: the
pure functions checked against the loop evaluated here with NumPy from its zeros and poles, then
the page's tabs and export field, without a browser."""

import dataclasses
import math

import numpy as np
import pytest
from browser import need, text_of

need("plantwright_lab")
need("bokeh")

from bokeh.document import Document  # noqa: E402

import plantwright_lab as lab  # noqa: E402
from plantwright_lab import Finding, as_array  # noqa: E402
from plantwright_lab.explorer.page import ExplorerPage  # noqa: E402
from plantwright_lab.explorer.session import LEVEL_COLOURS, verdict_html  # noqa: E402
from plantwright_lab.explorer.views import (  # noqa: E402
    BODE,
    NYQUIST,
    ExportError,
    bode_view,
    c_code,
    frequency_views,
    nyquist_view,
)


def loop_at(plant, controller, omega):
    """L(jω) = P(jω)·C(jω) from the zeros, poles and gains, independently of the lab's pictures."""
    s = 1j * np.asarray(omega, dtype=float)[..., None]
    zeros = np.concatenate((as_array(plant.zeros), as_array(controller.zeros)))
    poles = np.concatenate((as_array(plant.poles), as_array(controller.poles)))
    return plant.gain * controller.gain * np.prod(s - zeros, axis=-1) / np.prod(s - poles, axis=-1)


def designed(poles, zeros=(), method="lead_lag", zeta=0.5, wn=2.0, **requirements):
    plant = lab.system(list(zeros), list(poles), 1.0)
    return lab.design(plant, lab.requirements(lab.target(zeta=zeta, wn=wn), **requirements), method)


# Loops with finite gain and phase margins, one with an integrator (an indentation arc at s = 0),
# one without, and a PD design (a biproper loop factor).
LOOPS = {
    "servo, lead/lag": dict(poles=[0, -1, -5]),
    "three lags, lead/lag": dict(poles=[-1, -3, -8], wn=3.0),
    "servo, PD": dict(poles=[0, -1, -5], method="pd", zeta=0.6, wn=1.5),
}


@pytest.fixture(params=list(LOOPS), ids=list(LOOPS))
def loop(request):
    result = designed(**LOOPS[request.param])
    assert result.check.stable and not result.refused
    return result


# -- Bode: the margins' frequencies on the grid, each bar where the loop says ----------------------------
def test_bode_marks_the_margins_where_the_loop_has_them(loop):
    plant, controller = loop.plant, loop.controller
    view = bode_view(plant, controller)
    found = view.margins
    assert repr(found) == repr(lab.margins(plant, controller))  # (NaN where a figure does not exist)
    # The curves are the loop's own response at the grid's frequencies.
    response = loop_at(plant, controller, view.omega)
    np.testing.assert_allclose(view.magnitude_db, 20 * np.log10(np.abs(response)), atol=1e-9)
    np.testing.assert_allclose(np.exp(1j * np.radians(view.phase_deg)), response / np.abs(response), atol=1e-9)
    # The gain crossover is on the grid, and the PM bar there spans PM up to the phase curve,
    # where |L| is 1.
    assert found.gain_crossover in view.omega
    (pm,) = view.phase_marks
    assert pm.frequency == found.gain_crossover
    assert abs(loop_at(plant, controller, pm.frequency)) == pytest.approx(1.0, rel=1e-9)
    assert pm.high - pm.low == pytest.approx(found.phase_margin, abs=1e-9)
    assert math.remainder(pm.low + 180.0, 360.0) == pytest.approx(0.0, abs=1e-9)  # the bar starts on a −180° line
    assert pm.high == pytest.approx(np.interp(pm.frequency, view.omega, view.phase_deg), abs=1e-9)
    # The phase crossover is on the grid, and the GM bar there runs from |L| up to 0 dB; L is
    # real and negative there.
    if math.isfinite(found.gain_margin):
        assert found.phase_crossover in view.omega
        (gm,) = view.magnitude_marks
        value = loop_at(plant, controller, gm.frequency)
        assert gm.frequency == found.phase_crossover and gm.high == 0.0
        assert gm.low == pytest.approx(20 * math.log10(abs(value)), abs=1e-7)
        assert value.real < 0 and abs(value.imag) <= 1e-7 * abs(value)
        assert f"{found.gain_margin_db:.3g} dB" in gm.text
    else:
        assert view.magnitude_marks == ()


# -- Nyquist: the curve is the loop's, −1's Ms circle has radius 1/Ms and touches it -----------------------
def test_nyquist_circle_arrows_and_curve(loop):
    plant, controller = loop.plant, loop.controller
    view = nyquist_view(plant, controller)
    found = view.margins
    data = lab.nyquist(plant, controller)
    near = view.near
    shown = np.isfinite(near)
    np.testing.assert_allclose(near[shown], loop_at(plant, controller, data.omega[shown]), rtol=1e-9)
    assert np.all(np.abs(near[shown]) <= view.arc_radius)
    # The circle: centre −1, radius 1/Ms; the curve comes no closer to −1, and touches it.
    assert view.circle_radius == pytest.approx(1.0 / found.sensitivity_peak, rel=1e-12)
    np.testing.assert_allclose(np.abs(view.circle + 1.0), view.circle_radius, rtol=1e-12)
    closest = float(np.min(np.abs(1.0 + loop_at(plant, controller, np.geomspace(1e-3, 1e3, 20001)))))
    assert closest >= view.circle_radius * (1 - 1e-9)
    assert closest == pytest.approx(view.circle_radius, rel=1e-3)
    # The arrows follow increasing ω: forward along the curve, backward along its mirror.
    assert view.arrows
    curve = list(data.response)
    for start, end in view.arrows:
        if start in curve:
            assert curve.index(end) == curve.index(start) + 1
        else:
            assert curve.index(start.conjugate()) == curve.index(end.conjugate()) + 1
    # The gain margin's crossing −1/GM is where the loop crosses the negative real axis.
    if math.isfinite(found.gain_margin):
        (point, label), *_ = view.gain_points
        assert point == complex(-1.0 / found.gain_margin, 0.0)
        assert loop_at(plant, controller, found.phase_crossover) == pytest.approx(point, abs=1e-7)
        assert label.startswith("GM ")


@pytest.mark.parametrize(
    "which, bode, nyquist",
    [((), False, False), ((BODE,), True, False), ((NYQUIST,), False, True), ((BODE, NYQUIST), True, True)],
)
def test_only_the_views_asked_for_are_computed(which, bode, nyquist):
    result = designed([0, -1, -5])
    views = frequency_views(result.plant, result.controller, which, refused=False)
    assert views.asked == which and views.problem == ""
    assert (views.bode is not None, views.nyquist is not None) == (bode, nyquist)


def test_a_refused_design_has_no_frequency_views():
    result = designed([1, -4], method="pd")
    assert result.refused
    views = frequency_views(result.plant, result.controller, (BODE, NYQUIST), refused=result.refused)
    assert views.bode is None and views.nyquist is None
    assert "refused" in views.problem


# -- the verdict by level ------------------------------------------------------------------------------
def levels_shown(block):
    import re

    return re.findall(r'class="finding finding-(\w+)"[^>]*style="color:(#\w+)"', block)


def test_the_verdict_lists_errors_first_each_in_its_level_colour():
    result = designed([0, -1, -5])
    shuffled = (
        Finding("note", "overdesign", "a note"),
        Finding("warning", "overshoot", "a warning"),
        Finding("error", "unstable", "an error"),
        Finding("warning", "settling", "another warning"),
    )
    check = dataclasses.replace(result.check, findings=shuffled)
    block = verdict_html(dataclasses.replace(result, check=check))
    assert levels_shown(block) == [(level, LEVEL_COLOURS[level]) for level in ("error", "warning", "warning", "note")]
    text = text_of(block)
    assert text.startswith("1 error and 2 warnings in this design")
    assert text.index("an error") < text.index("a warning") < text.index("another warning") < text.index("a note")


@pytest.mark.parametrize(
    "case, head, rows",
    [
        # refused: says so before anything else
        (dict(poles=[1, -4], method="pd"), "Refused:", []),
        (dict(poles=[0, -2, -0.5 + 3j, -0.5 - 3j]), "1 error in this design", ["stable no"]),
        (dict(poles=[0, -1, -5]), "2 warnings in this design", ["final value", "gain margin", "phase margin"]),
    ],
)
def test_the_verdict_of_real_designs(case, head, rows):
    result = designed(**case)
    block = verdict_html(result)
    text = text_of(block)
    assert text.startswith(head)
    assert [level for level, _ in levels_shown(block)] == [f.level for f in result.check.findings]
    for finding in result.check.findings:
        assert finding.message in text
    for row in rows:
        assert row in text


# -- the generated C ---------------------------------------------------------------------------------------
@pytest.mark.parametrize("dt", ["0.05", "1e-3", " 0.2 "])
def test_c_is_the_labs_for_the_period(dt):
    result = designed([0, -1, -5])
    code = c_code(result, dt)
    expected = lab.to_c(lab.discretize(result.controller, float(dt)), plant=result.plant, spec=result.spec)
    assert (code.header, code.source) == (expected.header, expected.source)
    assert f"dt = {float(dt):g}" in code.header or f"{float(dt):.9g}" in code.source


@pytest.mark.parametrize(
    "case, dt, fragment",
    [
        (dict(poles=[0, -1, -5]), "-0.1", "dt must be a finite number > 0"),
        (dict(poles=[0, -1, -5]), "0", "dt must be a finite number > 0"),
        (dict(poles=[0, -1, -5]), "fast", "'fast' is not a number"),
        (dict(poles=[0, -1, -5]), "", "enter a number"),
        # a PD controller has more zeros than poles: the lab says what to do
        (dict(poles=[0, -1, -5], method="pd", zeta=0.6, wn=1.5), "0.01", "the controller is improper"),
        (dict(poles=[1, -4], method="pd"), "0.01", "the method refused this target"),
    ],
)
def test_c_refused_with_the_reason(case, dt, fragment):
    with pytest.raises(ExportError, match=r"^dt: ") as caught:
        c_code(designed(**case), dt)
    assert fragment in str(caught.value)


# -- on the page: the tabs, and the export field -------------------------------------------------------
@pytest.fixture
def page():
    return ExplorerPage(Document())


def tab(page, name):
    page.views.active = [panel.title for panel in page.views.tabs].index(name)


def test_each_tab_shows_the_labs_view_of_the_design_shown(page):
    panels = page.frequency
    # On the s-plane, an update computes no frequency view.
    assert page.last.frequency.asked == ()
    tab(page, "Bode")
    result = page.last.design
    expected = lab.bode(result.plant, result.controller)
    np.testing.assert_array_equal(panels.bode_source.data["omega"], expected.omega)
    np.testing.assert_array_equal(panels.bode_source.data["magnitude"], expected.magnitude_db)
    assert panels.phase_marks.data["x"] == [expected.margins.gain_crossover]
    assert f"PM {expected.margins.phase_margin:.3g}°" in text_of(panels.bode_figures.text)
    # A new target with the Bode tab up: the Bode view follows, the Nyquist view waits.
    page.channel.point = [-1.5, 1.2, 5.0]
    result = page.last.design
    assert page.last.frequency.asked == (BODE,)
    np.testing.assert_array_equal(
        panels.bode_source.data["magnitude"], lab.bode(result.plant, result.controller).magnitude_db
    )
    tab(page, "Nyquist")
    assert page.last.design.controller.gain == result.controller.gain
    data = lab.nyquist(result.plant, result.controller)
    found = data.margins
    circle = np.array(panels.nyquist_circle.data["x"]) + 1j * np.array(panels.nyquist_circle.data["y"])
    np.testing.assert_allclose(np.abs(circle + 1), 1 / found.sensitivity_peak, rtol=1e-12)
    near = np.array(panels.nyquist_near.data["x"]) + 1j * np.array(panels.nyquist_near.data["y"])
    shown = np.isfinite(near)
    np.testing.assert_array_equal(near[shown], data.response[shown])
    assert len(panels.nyquist_arrows.data["x0"]) == 4
    assert panels.nyquist_frame.data == dict(x=list(data.xlim), y=list(data.ylim))
    # Back to the s-plane and to Nyquist again with nothing changed: no new update is needed.
    shown_before = page.last
    tab(page, "s-plane")
    tab(page, "Nyquist")
    assert page.last is shown_before


def test_a_refused_design_says_why_in_the_tab(page):
    tab(page, "Bode")
    page.inputs["poles"].value = "1, -4"
    page.method.active = 0
    assert page.last.design.refused
    assert page.frequency.bode_source.data["omega"] == []
    assert "refused" in text_of(page.frequency.bode_figures.text)


def test_the_c_follows_the_design_and_the_period(page):
    def expected(dt):
        result = page.last.design
        return lab.to_c(lab.discretize(result.controller, dt), plant=result.plant, spec=result.spec)

    def message():
        return text_of(page.messages["dt"].text) if page.messages["dt"].visible else ""

    code = expected(0.01)
    assert (page.channel.c_header, page.channel.c_source, page.channel.c_name) == (code.header, code.source, code.name)
    page.inputs["dt"].value = "0.002"
    assert page.channel.c_source == expected(0.002).source and message() == ""
    page.channel.point = [-2.0, 1.0, 3.0, 1.0]  # a design change: the C follows it
    assert page.channel.c_source == expected(0.002).source
    # A bad period: the lab's reason beside the field, and nothing to download.
    page.inputs["dt"].value = "-1"
    assert message() == "dt: dt must be a finite number > 0, got -1.0"
    assert page.channel.c_header == page.channel.c_source == ""
    page.method.active = 0  # PD: no C at any period
    page.inputs["dt"].value = "0.01"
    assert "the controller is improper" in message() and page.channel.c_source == ""
    page.method.active = 1
    assert message() == "" and page.channel.c_source == expected(0.01).source
