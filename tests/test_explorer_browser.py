"""The explorer in a real browser: a person's actions on the page, and what the page then shows,
compared with the lab called directly at the same plant and target."""

import json
import os
import shutil
import subprocess
import sys

import browser as b
import numpy as np
import pytest

for _module in ("plantwright_lab", "bokeh", "selenium", "PIL"):
    b.need(_module)

import plantwright_lab as lab  # noqa: E402
from plantwright_lab import DesignMap  # noqa: E402
from plantwright_lab.explorer.presets import PRESETS  # noqa: E402
from plantwright_lab.explorer.session import controller_text, map_grid, pole_text  # noqa: E402
from plantwright_lab.explorer.tuning import region_cells  # noqa: E402

# The documentation's screenshot is this test's, written there only when asked for, so that a run
# of the suite leaves the working tree as it found it.
DOCS_SCREENSHOT = b.ROOT / "docs" / "explorer.png"
UPDATE_SCREENSHOT = os.environ.get("PLANTWRIGHT_UPDATE_SCREENSHOT") == "1"


@pytest.fixture(scope="module")
def server():
    running = b.Server()
    assert running.host == "127.0.0.1"
    yield running
    running.stop()


@pytest.fixture(scope="module")
def driver():
    chromium, chromedriver = b.browser_paths()
    profile = b.new_profile()
    started = b.start_browser(chromium, chromedriver, profile)
    yield started
    started.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def page(server, driver):
    """A fresh page (a new server session) for each test."""
    driver.get(server.url)
    b.wait(driver, b.ready, "the page did not come up")
    driver.get_log("browser")  # start each test with an empty console record
    return driver


def healthy(driver, server):
    """The browser logged no error, and the server is up with no traceback in its log."""
    assert b.console_errors(driver) == []
    assert server.alive(), server.stderr
    assert "Traceback" not in server.stderr and "ERROR" not in server.stderr, server.stderr


def expected_design(plant, point, method="lead_lag", **requirements):
    return lab.design(plant, lab.requirements(point, **requirements), method)


def sorted_poles(values):
    values = np.asarray(values, dtype=complex)
    return values[np.lexsort((values.imag, values.real))]


def page_shows(driver, expected, plant, point):
    """The controller text, the verdict and the plots' data are the lab's for this design."""
    assert b.text_of(b.prop(driver, "controller", "text")) == controller_text(expected.controller)
    verdict = b.prop(driver, "verdict", "text")
    good = expected.check.ok and not expected.refused
    assert ("verdict-ok" in verdict) == good and ("verdict-bad" in verdict) != good
    for warning in expected.check.warnings:
        assert warning in b.text_of(verdict)
    shown = b.columns(driver, "closed-poles-source")
    poles = expected.check.closed_loop_poles
    np.testing.assert_allclose(
        sorted_poles(np.array(shown["x"]) + 1j * np.array(shown["y"])),
        sorted_poles(poles[np.isfinite(poles)]),
        rtol=1e-9,
        atol=1e-12,
    )
    step = b.columns(driver, "step-source")
    response = expected.check.step if expected.check.step is not None else lab.step_response(plant, expected.controller)
    np.testing.assert_allclose(step["t"], response.time, rtol=1e-12)
    np.testing.assert_allclose(step["y"], response.output, rtol=1e-9, atol=1e-12)
    locus = lab.root_locus(plant, expected.controller, target=point)
    opened = b.columns(driver, "open-poles-source")
    np.testing.assert_array_equal(np.array(opened["x"]) + 1j * np.array(opened["y"]), locus.open_loop_poles)
    # The branches as one line, each followed by a break (NaN).
    branches = b.columns(driver, "branches-source")
    count, length = locus.branches.shape
    for key, part in (("x", locus.branches.real), ("y", locus.branches.imag)):
        shown = np.array([np.nan if v is None else v for v in branches[key]], dtype=float).reshape(count, length + 1)
        assert np.all(np.isnan(shown[:, -1]))
        np.testing.assert_allclose(shown[:, :-1], part, rtol=1e-9, atol=1e-12)


def clicked_point(driver, intended):
    """The target the page recorded for a click meant for `intended`: within two pixels of it."""
    x, y = b.prop(driver, "channel", "point")[:2]
    per_x, per_y = b.data_per_pixel(driver)
    assert abs(x - intended.real) <= 2 * per_x and abs(y - intended.imag) <= 2 * per_y, (x, y, intended)
    marker = b.columns(driver, "target-marker")
    assert (marker["x"], marker["y"]) == ([x], [y])
    return complex(x, y)


def test_enter_a_plant_and_click_a_target(page, server, tmp_path):
    driver = page
    first = PRESETS[0]
    before = b.revision(driver)

    # A plant typed in the zeros/poles fields replaces the preset's; the target stays.
    b.type_into(driver, "poles", "-1, -3, -8")
    b.wait_handled(driver, before)
    plant = lab.system([], [-1, -3, -8], 1.0)
    preset_target = lab.target(zeta=first.zeta, wn=first.wn)
    point = complex(preset_target.real, preset_target.imag)
    page_shows(driver, expected_design(plant, point), plant, point)
    text_before_click = b.text_of(b.prop(driver, "controller", "text"))

    # A click on the s-plane designs for that point.
    before = b.revision(driver)
    b.click_plane(driver, -2.5, 2.0)
    b.wait_handled(driver, before)
    point = clicked_point(driver, complex(-2.5, 2.0))
    expected = expected_design(plant, point)
    page_shows(driver, expected, plant, point)
    assert b.text_of(b.prop(driver, "controller", "text")) != text_before_click
    zeta = float(b.prop(driver, "zeta", "value"))
    assert zeta == pytest.approx(-point.real / abs(point), rel=1e-3)
    assert float(b.prop(driver, "wn", "value")) == pytest.approx(abs(point), rel=1e-3)

    healthy(driver, server)
    b.assert_not_blank(driver.get_screenshot_as_png())


def test_a_click_below_the_axis_picks_the_conjugate(page, server):
    driver = page
    before = b.revision(driver)
    b.click_plane(driver, -1.5, -1.0)
    b.wait_handled(driver, before)
    x, y = b.prop(driver, "channel", "point")[:2]
    assert y > 0
    plant = lab.system([], [0, -1, -5], 1.0)
    point = complex(x, y)
    assert abs(point - complex(-1.5, 1.0)) < 0.05
    page_shows(driver, expected_design(plant, point), plant, point)
    healthy(driver, server)


def test_bad_input_is_answered_next_to_the_field(page, server):
    driver = page
    controller = b.prop(driver, "controller", "text")

    before = b.revision(driver)
    b.type_into(driver, "poles", "0, -1, banana")
    b.wait_handled(driver, before)
    assert b.prop(driver, "poles-message", "visible")
    assert "'banana' is not a number" in b.text_of(b.prop(driver, "poles-message", "text"))
    assert b.prop(driver, "controller", "text") == controller  # the last good design stays

    before = b.revision(driver)
    b.type_into(driver, "zeta", "1.5")
    b.wait_handled(driver, before)
    assert "\u03b6 must lie between 0.001 and 0.999, not 1.5" in b.text_of(b.prop(driver, "target-message", "text"))

    # A good plant after the garbage: the message goes, the design follows.
    before = b.revision(driver)
    b.type_into(driver, "poles", "0, -4")
    b.wait_handled(driver, before)
    assert not b.prop(driver, "poles-message", "visible")
    plant = lab.system([], [0, -4], 1.0)
    target = lab.target(zeta=PRESETS[0].zeta, wn=PRESETS[0].wn)
    point = complex(target.real, target.imag)
    page_shows(driver, expected_design(plant, point), plant, point)
    healthy(driver, server)


def test_num_den_and_the_pd_method(page, server):
    driver = page
    before = b.revision(driver)
    b.button(driver, "mode", 1).click()
    before = b.wait_handled(driver, before)
    b.type_into(driver, "num", "2")
    before = b.wait_handled(driver, before)
    assert "enter coefficients" in b.text_of(b.prop(driver, "den-message", "text"))
    b.type_into(driver, "den", "1 3 2 0")
    before = b.wait_handled(driver, before)
    assert not b.prop(driver, "den-message", "visible")
    b.button(driver, "method", 0).click()
    b.wait_handled(driver, before)
    plant = lab.from_tf([2], [1, 3, 2, 0])
    target = lab.target(zeta=PRESETS[0].zeta, wn=PRESETS[0].wn)
    point = complex(target.real, target.imag)
    page_shows(driver, expected_design(plant, point, "pd"), plant, point)
    healthy(driver, server)


def test_a_drag_ends_on_its_last_position(page, server):
    driver = page
    path = [(-1.0, 1.0), (-1.3, 1.4), (-1.6, 1.8), (-2.0, 2.2), (-2.4, 2.0), (-2.8, 1.5)]
    before = b.revision(driver)
    b.drag_plane(driver, path)
    b.wait_handled(driver, before)
    b.wait(driver, b.target_settled, "the drag's last position was not answered")
    point = clicked_point(driver, complex(*path[-1]))
    plant = lab.system([], [0, -1, -5], 1.0)
    page_shows(driver, expected_design(plant, point), plant, point)
    healthy(driver, server)


def map_done(driver):
    """The map covers the view, every cell with its verdict (bands arrive one by one)."""
    category = b.columns(driver, "map-source")["category"]
    return len(category) == 60 * 60 and "computing" not in category


def test_design_map_shades_the_lab_verdict(page, server, viewport, tmp_path):
    driver = page
    before = b.revision(driver)
    b.button(driver, "map-toggle").click()
    b.wait_handled(driver, before)
    b.wait(driver, map_done, "no map")
    plant = lab.system([], [0, -1, -5], 1.0)
    ranges = driver.execute_script(
        f"const p = {b.MODEL}; return [p.x_range.start, p.x_range.end, p.y_range.start, p.y_range.end];", "splane"
    )
    zetas, wns = map_grid((ranges[0], ranges[1]), (ranges[2], ranges[3]), 60)
    expected = lab.design_map(plant, "lead_lag", zetas, wns, pz_ratio=10.0, zt_ratio=10.0, balanced=False)
    shown = b.columns(driver, "map-source")["category"]
    assert shown == [DesignMap.CATEGORIES[c][0] for c in expected.category.ravel()]
    assert len(set(shown)) >= 2  # this plant's view holds good and bad regions

    # A target in a cell the map calls good gets a good verdict.
    x0, x1, y0, y1 = ranges
    visible = []
    for i, j in np.argwhere(expected.category == len(DesignMap.CATEGORIES) - 1):
        cell = lab.target(zeta=float(zetas[i]), wn=float(wns[j]))
        if x0 + 0.1 * (x1 - x0) < cell.real < x1 - 0.1 * (x1 - x0) and cell.imag < y1 - 0.1 * (y1 - y0):
            visible.append(complex(cell.real, cell.imag))
    aim = visible[len(visible) // 2]
    before = b.revision(driver)
    b.click_plane(driver, aim.real, aim.imag)
    b.wait_handled(driver, before)
    point = clicked_point(driver, aim)
    expected_here = expected_design(plant, point)
    page_shows(driver, expected_here, plant, point)

    healthy(driver, server)
    # The same design (its link) at a laptop's size, the map on: the documentation's screenshot.
    viewport(1280, 800)
    driver.get(driver.current_url)
    b.wait(driver, b.ready, "the page did not come up")
    before = b.revision(driver)
    b.button(driver, "map-toggle").click()
    b.wait_handled(driver, before)
    b.wait(driver, map_done, "no map")
    driver.execute_script("window.scrollTo(0, 0);")  # the toggle's click scrolled it into view
    png = driver.get_screenshot_as_png()
    b.assert_not_blank(png)
    (DOCS_SCREENSHOT if UPDATE_SCREENSHOT else tmp_path / "explorer.png").write_bytes(png)


# -- the page fits a laptop's and a desktop's window ---------------------------------------------------
@pytest.fixture
def viewport(driver):
    """Sets the viewport to exact sizes; the window's own size again afterwards."""
    yield lambda width, height: b.set_viewport(driver, width, height)
    b.set_viewport(driver, None, None)


def states_with_long_texts(driver):
    """Puts the page through designs whose texts run long: the default lead/lag, a fourth-order
    plant with a ramp requirement and balanced integrators (a long controller, several warnings),
    and a PD design that is refused."""
    yield "the first design"
    before = b.revision(driver)
    fourth = next(p for p in PRESETS if p.title.startswith("Fourth order"))
    driver.execute_script(f"{b.MODEL}.value = arguments[1];", "preset", fourth.title)
    before = b.wait_handled(driver, before)
    b.type_into(driver, "error", "0.01")
    before = b.wait_handled(driver, before)
    driver.execute_script(f"{b.MODEL}.value = 'ramp';", "requirement")
    before = b.wait_handled(driver, before)
    driver.execute_script(f"{b.MODEL}.active = true;", "balanced")
    before = b.wait_handled(driver, before)
    yield "a fourth-order plant, ramp requirement, balanced integrators"
    b.type_into(driver, "poles", "1, -4")
    before = b.wait_handled(driver, before)
    b.button(driver, "method", 0).click()
    before = b.wait_handled(driver, before)
    yield "an unstable plant, PD"
    b.type_into(driver, "req_overshoot", "1")
    before = b.wait_handled(driver, before)
    b.type_into(driver, "req_settling", "0.01")
    b.wait_handled(driver, before)
    tune(driver)
    yield "a tuning that meets nothing, its violations said"


def tune(driver):
    """Presses Tune and waits for its answer (it comes from a worker, after the press is handled)."""
    b.button(driver, "tune").click()
    b.wait(driver, lambda d: 'class="tune ' in b.prop(d, "tune-status", "text"), "tune did not answer")
    b.wait(driver, b.target_settled_or_unused)


# The views' tabs, in order, and the plot each shows.
VIEW_TABS = (("s-plane", "splane"), ("Bode", "bode-magnitude"), ("Nyquist", "nyquist"))


def choose_view(driver, index):
    """Clicks the index-th tab of the views, as a person would, and waits until its plot is drawn
    for the design shown (a frequency view is computed when its tab is chosen)."""
    before = b.revision(driver)
    tab = driver.execute_script(
        f"return Bokeh.index.find_one({b.MODEL}).shadow_el.querySelectorAll('.bk-tab')[arguments[1]];", "views", index
    )
    tab.click()
    name = VIEW_TABS[index][1]
    b.wait(driver, lambda d: d.execute_script(f"return {b.MODEL}.active;", "views") == index, "the tab did not open")
    if index:
        b.wait_handled(driver, before)
    b.wait(
        driver,
        lambda d: d.execute_script(f"return Bokeh.index.find_one({b.MODEL}).frame.bbox.width > 0;", name),
        f"the {VIEW_TABS[index][0]} plot was not drawn",
    )


@pytest.mark.parametrize("width, height", [(1280, 800), (1920, 1080)])
def test_the_page_fits_the_window(server, driver, viewport, width, height):
    viewport(width, height)
    driver.get(server.url)
    b.wait(driver, b.ready, "the page did not come up")
    driver.get_log("browser")
    for state in states_with_long_texts(driver):
        # Each view's tab fits as well; the s-plane's is up again for the next state.
        for index in (1, 2, 0):
            choose_view(driver, index)
            assert b.layout_problems(driver) == [], (state, VIEW_TABS[index][0])
            if width >= 1920:
                assert b.in_view(driver, VIEW_TABS[index][1]), (state, VIEW_TABS[index][0])
        # Framed at equal scale on both axes at whatever width the s-plane got, so that angles
        # (and damping ratios) look as they are.
        b.wait(driver, lambda d: abs(b.data_per_pixel(d)[0] / b.data_per_pixel(d)[1] - 1) < 0.01, state)
        if width >= 1920:
            # The whole verdict and the line with the final value, without scrolling.
            assert b.in_view(driver, "verdict"), state
            assert b.in_view(driver, "step-figures"), state
            assert "final value" in b.text_of(b.prop(driver, "step-figures", "text")) or "nstable" in b.text_of(
                b.prop(driver, "step-figures", "text")
            )
    healthy(driver, server)


def test_tune_moves_the_target_and_shades_where_the_requirements_hold(page, server):
    driver = page
    before = b.revision(driver)
    b.type_into(driver, "req_overshoot", "10")
    before = b.wait_handled(driver, before)
    b.type_into(driver, "req_settling", "4")
    b.wait_handled(driver, before)
    start = b.columns(driver, "target-marker")
    tune(driver)
    plant = lab.system([], [0, -1, -5], 1.0)
    tuning = lab.tune(plant, overshoot=10.0, settling_time=4.0)
    chosen = tuning.design
    point = complex(chosen.spec.target.real, chosen.spec.target.imag)
    b.wait(driver, lambda d: b.columns(d, "target-marker") == {"x": [point.real], "y": [point.imag]}, "no move")
    assert start != b.columns(driver, "target-marker")
    assert b.text_of(b.prop(driver, "tune-status", "text")).startswith("Met.")
    # The design of the method and settings the fields now show: tune's, to their ten digits.
    assert b.prop(driver, "method", "active") == (1 if chosen.method == "lead_lag" else 0)
    ratios = {key: float(b.prop(driver, key, "value")) for key in ("pz_ratio", "zt_ratio")}
    assert ratios["pz_ratio"] == pytest.approx(chosen.spec.pz_ratio, rel=1e-9)
    page_shows(driver, expected_design(plant, point, chosen.method, **ratios), plant, point)
    region = region_cells(tuning.region(40))
    shaded = b.columns(driver, "tune-region-source")
    for key in ("left", "right", "bottom", "top"):
        np.testing.assert_allclose(shaded[key], getattr(region, key), rtol=1e-12)
    assert len(shaded["left"]) > 0
    # Drawn: the s-plane is tinted green at the met cells in view, and not in the right half-plane.
    centres = list(zip((region.left + region.right) / 2, (region.bottom + region.top) / 2, strict=True))
    tints = screen_colours(
        driver, [*centres, (0.5 * driver.execute_script(f"return {b.MODEL}.x_range.end;", "splane"), 0.0)]
    )
    met = [green(c) for c in tints[:-1] if c is not None]
    assert met and sum(met) > 0.8 * len(met), tints
    assert not green(tints[-1])
    assert f"x={point.real!r}" in b.prop(driver, "channel", "location")[0]
    healthy(driver, server)


def green(colour):
    red, grn, blue = colour[:3]
    return grn > red + 12 and grn > blue + 12


def screen_colours(driver, points):
    """The colour on screen at each data point of the s-plane (None where it lies outside the
    plot's frame)."""
    import io

    from PIL import Image

    driver.execute_script("window.scrollTo(0, 0);")  # the button's click scrolled the page
    spots = driver.execute_script(
        f"""
        const view = Bokeh.index.find_one({b.MODEL}), box = view.canvas_view.events_el.getBoundingClientRect();
        const f = view.frame.bbox, ratio = window.devicePixelRatio;
        return arguments[1].map(([x, y]) => {{
            const sx = view.frame.x_scale.compute(x), sy = view.frame.y_scale.compute(y);
            if (!(sx > f.left + 2 && sx < f.right - 2 && sy > f.top + 2 && sy < f.bottom - 2)) return null;
            if (box.top + sy < 0 || box.top + sy >= window.innerHeight) return null;
            return [Math.round((box.left + sx) * ratio), Math.round((box.top + sy) * ratio)];
        }});""",
        "splane",
        [[float(x), float(y)] for x, y in points],
    )
    image = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")
    return [None if spot is None else image.getpixel(tuple(spot)) for spot in spots]


def test_unstable_poles_outside_the_view_are_pointed_at(page, server):
    # Lead/lag on this plant gives an unstable loop whose unstable poles lie far above the frame.
    driver = page
    before = b.revision(driver)
    b.type_into(driver, "poles", "0, -2, -0.5+3j")
    b.wait_handled(driver, before)
    target = lab.target(zeta=PRESETS[0].zeta, wn=PRESETS[0].wn)
    expected = expected_design(lab.system([], [0, -2, -0.5 + 3j, -0.5 - 3j], 1.0), complex(target.real, target.imag))
    poles = expected.check.closed_loop_poles
    unstable = [pole_text(p) for p in poles if p.real > 0]
    assert unstable and not expected.check.stable

    def shown(d):
        """The browser's view and the arrows it draws, once the arrows are for that view."""
        ranges = d.execute_script(
            f"const p = {b.MODEL}; return [p.x_range.start, p.x_range.end, p.y_range.start, p.y_range.end];", "splane"
        )
        marks = b.columns(d, "off-view-source")
        (x0, x1), (y0, y1) = ranges[:2], ranges[2:]
        inside = all(x0 < x < x1 and y0 < y < y1 for x, y in zip(marks["x"], marks["y"], strict=True))
        return (ranges, marks) if marks["label"] and inside else False

    def accounted_for(ranges, marks):
        labels = " ".join(marks["label"])
        for pole in poles:
            if not (ranges[0] <= pole.real <= ranges[1] and ranges[2] <= pole.imag <= ranges[3]):
                assert pole_text(pole) in labels
        assert all(text in labels for text in unstable)

    accounted_for(*b.wait(driver, shown, "no arrows for the view"))
    # Zoomed in, as the wheel does: the arrows follow the view.
    driver.execute_script(
        f"""const p = {b.MODEL};
        p.x_range.setv({{start: p.x_range.start / 3, end: p.x_range.end / 3}});
        p.y_range.setv({{start: p.y_range.start / 3, end: p.y_range.end / 3}});""",
        "splane",
    )
    accounted_for(*b.wait(driver, shown, "the arrows did not follow the zoom"))
    healthy(driver, server)


# -- share, undo, take away ----------------------------------------------------------------------------
def query_of(driver):
    from urllib.parse import urlsplit

    return urlsplit(driver.current_url).query


def shown_design(driver):
    """What identifies the design on the page: the controller's text and the target marker."""
    marker = b.columns(driver, "target-marker")
    return b.text_of(b.prop(driver, "controller", "text")), (marker["x"], marker["y"])


def make_changes(driver):
    """Three design changes, as a person makes them; the design shown after each."""
    designs = [shown_design(driver)]
    before = b.revision(driver)
    b.type_into(driver, "poles", "0, -2, -6")
    before = b.wait_handled(driver, before)
    designs.append(shown_design(driver))
    b.click_plane(driver, -1.6, 1.4)
    before = b.wait_handled(driver, before)
    designs.append(shown_design(driver))
    b.button(driver, "method", 0).click()
    b.wait_handled(driver, before)
    designs.append(shown_design(driver))
    assert len(set(map(repr, designs))) == 4
    return designs


def settle(driver, design):
    b.wait(driver, lambda d: shown_design(d) == design, f"the page did not come back to {design[0]}")


def test_the_url_holds_the_design_and_back_and_forward_step_through_it(page, server):
    driver = page
    first_query = query_of(driver)
    assert "p=0%2C+-1%2C+-5" in first_query and "x=" in first_query  # the page opens with its design in the URL
    designs = make_changes(driver)
    queries = [first_query]
    driver.back()
    settle(driver, designs[2])
    queries.insert(0, query_of(driver))
    driver.back()
    settle(driver, designs[1])
    driver.forward()
    settle(driver, designs[2])
    driver.forward()
    settle(driver, designs[3])
    final = query_of(driver)
    assert "method=pd" in final and "p=0%2C+-2%2C+-6" in final

    # The link opens the same design in a new session, the target exactly where it was.
    driver.get(f"{server.url}?{final}")
    b.wait(driver, b.ready, "the linked page did not come up")
    assert shown_design(driver) == designs[3]
    assert b.prop(driver, "poles", "value") == "0, -2, -6" and b.prop(driver, "method", "active") == 0
    assert query_of(driver) == final
    healthy(driver, server)


def test_undo_and_redo_from_the_keyboard_and_the_buttons(page, server):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    driver = page
    designs = make_changes(driver)
    heading = b.view_element(driver, "verdict")  # somewhere that is no text field

    def keys(*combination):
        before = b.revision(driver)
        heading.click()
        chain = ActionChains(driver)
        for key in combination[:-1]:
            chain = chain.key_down(key)
        chain = chain.send_keys(combination[-1])
        for key in reversed(combination[:-1]):
            chain = chain.key_up(key)
        chain.perform()
        b.wait_handled(driver, before)

    keys(Keys.CONTROL, "z")
    settle(driver, designs[2])
    keys(Keys.CONTROL, "z")
    settle(driver, designs[1])
    keys(Keys.CONTROL, Keys.SHIFT, "z")
    settle(driver, designs[2])
    for name, design in (("undo", designs[1]), ("undo", designs[0]), ("redo", designs[1])):
        before = b.revision(driver)
        b.button(driver, name).click()
        b.wait_handled(driver, before)
        settle(driver, design)
    # In a text field, Ctrl+Z is the field's own: the design stays.
    b.view_element(driver, "gain", "input_el").click()
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
    assert shown_design(driver) == designs[1]
    healthy(driver, server)


def test_copy_as_python_and_download_json(page, server, tmp_path):
    driver = page
    make_changes(driver)
    origin = server.url.rstrip("/")
    driver.execute_cdp_cmd(
        "Browser.grantPermissions",
        {"origin": origin, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]},
    )
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(tmp_path)})

    b.button(driver, "copy-python").click()
    b.wait(driver, lambda d: "Copied" in b.text_of(b.prop(d, "export-status", "text")), "nothing was copied")
    copied = driver.execute_async_script("navigator.clipboard.readText().then(arguments[0], arguments[0]);")
    assert copied == b.prop(driver, "channel", "python")
    assert copied.startswith("from plantwright_lab import ")
    # The copied calls give the controller the page shows, bit for bit.
    report = "\nprint('RESULT', controller.gain.hex(), [(z.real.hex(), z.imag.hex()) for z in controller.zeros])"
    done = subprocess.run(
        [sys.executable, "-c", copied + report], capture_output=True, text=True, cwd=b.ROOT, timeout=b.HANG_GUARD
    )
    assert done.returncode == 0, done.stderr[-2000:]
    plant = lab.system([], [0, -2, -6], 1.0)
    x, y, _, _ = b.prop(driver, "channel", "point")
    expected = expected_design(plant, complex(x, y), "pd").controller
    result = next(line for line in done.stdout.splitlines() if line.startswith("RESULT"))
    assert result == f"RESULT {expected.gain.hex()} {[(z.real.hex(), z.imag.hex()) for z in expected.zeros]}"

    b.button(driver, "download-json").click()
    saved = tmp_path / "plantwright-design.json"
    b.wait_for(lambda: saved.exists() and saved.stat().st_size > 0, "the JSON download")
    document = json.loads(saved.read_text())
    assert saved.read_text() == b.prop(driver, "channel", "json")
    assert document["controller"]["gain"] == expected.gain
    assert document["verdict"]["warnings"] == list(expected_design(plant, complex(x, y), "pd").check.warnings)
    assert document["specification"]["method"] == "pd" and document["plant"]["typed"]["poles"] == "0, -2, -6"
    healthy(driver, server)


def test_the_frequency_tabs_show_the_labs_views(page, server):
    driver = page
    plant = lab.system([], [0, -1, -5], 1.0)
    target = lab.target(zeta=PRESETS[0].zeta, wn=PRESETS[0].wn)
    expected = expected_design(plant, complex(target.real, target.imag))
    choose_view(driver, 1)
    bode = lab.bode(plant, expected.controller)
    shown = b.columns(driver, "bode-source")
    np.testing.assert_allclose(shown["omega"], bode.omega, rtol=1e-12)
    np.testing.assert_allclose(shown["magnitude"], bode.magnitude_db, rtol=1e-9, atol=1e-9)
    assert b.columns(driver, "bode-phase-marks-source")["x"] == [bode.margins.gain_crossover]
    choose_view(driver, 2)
    found = lab.margins(plant, expected.controller)
    circle = b.columns(driver, "nyquist-circle-source")
    radius = np.hypot(np.array(circle["x"]) + 1.0, np.array(circle["y"]))
    np.testing.assert_allclose(radius, 1.0 / found.sensitivity_peak, rtol=1e-9)
    assert len(b.columns(driver, "nyquist-arrows-source")["x0"]) == 4
    # The circle is drawn round: both axes at the same scale.
    per = driver.execute_script(
        f"""const view = Bokeh.index.find_one({b.MODEL});
        return [Math.abs(view.frame.x_scale.invert(1) - view.frame.x_scale.invert(0)),
                Math.abs(view.frame.y_scale.invert(1) - view.frame.y_scale.invert(0))];""",
        "nyquist",
    )
    assert per[0] == pytest.approx(per[1], rel=0.01)
    healthy(driver, server)


def test_generated_c_download(page, server, tmp_path):
    driver = page
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(tmp_path)})
    # A period the lab refuses: its reason beside the field, and nothing to save.
    before = b.revision(driver)
    b.type_into(driver, "dt", "-0.5")
    before = b.wait_handled(driver, before)
    assert b.prop(driver, "dt-message", "visible")
    assert "dt must be a finite number > 0" in b.text_of(b.prop(driver, "dt-message", "text"))
    b.button(driver, "download-c").click()
    b.wait(driver, lambda d: "No C" in b.text_of(b.prop(d, "c-status", "text")), "no word on the refused C")
    assert list(tmp_path.iterdir()) == []

    b.type_into(driver, "dt", "0.02")
    b.wait_handled(driver, before)
    assert not b.prop(driver, "dt-message", "visible")
    b.button(driver, "download-c").click()
    header, source = tmp_path / "controller.h", tmp_path / "controller.c"
    b.wait_for(lambda: all(f.exists() and f.stat().st_size > 0 for f in (header, source)), "the C downloads")
    plant = lab.system([], [0, -1, -5], 1.0)
    target = lab.target(zeta=PRESETS[0].zeta, wn=PRESETS[0].wn)
    made = expected_design(plant, complex(target.real, target.imag))
    code = lab.to_c(lab.discretize(made.controller, 0.02), plant=made.plant, spec=made.spec)
    assert (header.read_text(), source.read_text()) == (code.header, code.source)
    assert "Saved controller.h and controller.c" in b.text_of(b.prop(driver, "c-status", "text"))
    healthy(driver, server)
