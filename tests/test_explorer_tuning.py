"""Tuning on the explorer's page: the requirements as typed, tune's answer turned into the design
the page moves to and the region it shades, and the page's Tune button (its worker run inline or
held back, to see a second press and a change of inputs give it up). The tuned design is compared
with the lab's own `tune` called directly."""

import dataclasses

import numpy as np
import pytest
from browser import need, text_of

need("plantwright_lab")
need("bokeh")

from bokeh.document import Document  # noqa: E402

import plantwright_lab as lab  # noqa: E402
from plantwright_lab import TuningRegion  # noqa: E402
from plantwright_lab.explorer.page import ExplorerPage  # noqa: E402
from plantwright_lab.explorer.session import (  # noqa: E402
    DesignState,
    FieldError,
    plant_data,
    read_settings,
    state_from_query,
    state_query,
)
from plantwright_lab.explorer.tuning import (  # noqa: E402
    read_requirements,
    region_cells,
    run_tune,
    tuned_state,
)
from plantwright_lab.explorer.work import WorkTimeout  # noqa: E402

SERVO = lab.system([], [0, -1, -5], 1.0)  # the page's first preset
UNSTABLE = lab.system([], [1, -4], 1.0)

EMPTY = dict.fromkeys(("req_overshoot", "req_settling", "req_error", "req_pm", "req_gm"), "")


def texts(**given):
    return {**EMPTY, **given}


# -- the requirements as typed -------------------------------------------------------------------------
@pytest.mark.parametrize(
    "given, tracking, bounds",
    [
        (texts(req_overshoot="10", req_settling="4"), "none", dict(overshoot=10.0, settling_time=4.0)),
        (texts(req_pm="45", req_gm="6", req_error="0.1"), "none", dict(phase_margin=45.0, gain_margin=6.0)),
        (texts(req_error="0.05"), "ramp", dict(ramp_error=0.05)),
        (texts(req_error="0.02", req_overshoot=" 5 "), "step", dict(step_error=0.02, overshoot=5.0)),
        (texts(), "none", {}),
    ],
)
def test_requirements_are_read_as_tune_takes_them(given, tracking, bounds):
    assert read_requirements(given, tracking).bounds == bounds


@pytest.mark.parametrize(
    "given, tracking, field, fragment",
    [
        (texts(req_overshoot="150"), "none", "req_overshoot", "between 0.001 and 99.9 %, not 150"),
        (texts(req_overshoot="ten"), "none", "req_overshoot", "'ten' is not a number"),
        (texts(req_settling="-1"), "none", "req_settling", "between 1e-6 and 1e6 s, not -1"),
        (texts(req_pm="180"), "none", "req_pm", "between 0.001 and 179.9\u00b0, not 180"),
        (texts(req_gm="1e300"), "none", "req_gm", "not 1e300"),
        (texts(), "ramp", "req_error", "enter the allowed ramp error"),
        (texts(req_error="1.5"), "step", "req_error", "tracking error:"),  # a step error lies below 1
    ],
)
def test_a_requirement_out_of_range_names_its_field(given, tracking, field, fragment):
    with pytest.raises(FieldError) as raised:
        read_requirements(given, tracking)
    assert raised.value.field == field
    assert fragment in raised.value.message


# -- tune's answer as the page's design -------------------------------------------------------------------
# (plant, bounds, met): met with lead/lag, with a ramp error (the lag sized for it), where PD wins,
# and where nothing meets the bounds (the page moves to the closest design).
CASES = [
    (SERVO, dict(overshoot=10.0, settling_time=4.0), True),
    (SERVO, dict(overshoot=10.0, settling_time=4.0, ramp_error=0.1, phase_margin=45.0), True),
    (UNSTABLE, dict(overshoot=10.0, settling_time=4.0), True),
    (SERVO, dict(overshoot=1.0, settling_time=0.01, ramp_error=0.001), False),
]


@pytest.fixture(scope="module", params=CASES, ids=["lead_lag", "ramp", "pd", "not met"])
def tuned(request):
    plant, bounds, met = request.param
    return plant, bounds, met, run_tune(plant_data(plant), bounds), lab.tune(plant, **bounds)


def same_controller(made, chosen):
    """The same controller to about the ten digits the page keeps of tune's settings."""
    ours, theirs = made.controller, chosen.controller
    assert ours.gain == pytest.approx(theirs.gain, rel=1e-8)
    for mine, its in ((ours.zeros, theirs.zeros), (ours.poles, theirs.poles)):
        np.testing.assert_allclose(
            [complex(r.real, r.imag) for r in mine], [complex(r.real, r.imag) for r in its], rtol=1e-8, atol=1e-12
        )


def test_the_tuned_state_designs_what_tune_chose(tuned):
    plant, bounds, met, outcome, tuning = tuned
    chosen = tuning.design if met else tuning.closest
    assert outcome.met is met and tuning.met is met
    state = tuned_state(DesignState(), outcome)
    assert state.method == chosen.method
    assert state.point == complex(chosen.spec.target.real, chosen.spec.target.imag)
    # Through the page's own readers, as a link or an undo step would be read.
    settings = read_settings(state.method, state.requirement, state.setting_texts(), state.balanced)
    made = lab.design(plant, lab.requirements(state.point, **settings.keywords()), settings.method)
    same_controller(made, chosen)
    assert not made.check.errors or not met
    if met:
        # The page's design meets the bounds on its own simulated step, read here off the samples.
        step = made.check.step
        final = step.final_value
        assert np.max(step.output) <= final * (1 + bounds["overshoot"] / 100) + 1e-9
        outside = np.flatnonzero(np.abs(step.output - final) > 0.02 * abs(final))
        assert outside.size == 0 or step.time[outside[-1] + 1] <= bounds["settling_time"]
    else:
        assert set(outcome.violations) == set(tuning.violations) and outcome.violations


def test_the_region_is_the_labs_region_of_the_chosen_settings(tuned):
    *_, outcome, tuning = tuned
    expected = tuning.region(40)
    region = outcome.region
    np.testing.assert_array_equal(region.meets, expected.meets)
    np.testing.assert_array_equal(region.real, expected.real)
    np.testing.assert_array_equal(region.imag, expected.imag)
    assert region.chosen == outcome.point


def region_of(meets, real, imag):
    meets = np.asarray(meets, dtype=bool)
    worst = np.where(meets, 0.0, 1.0)
    return TuningRegion("pd", 10.0, 10.0, False, np.asarray(real), np.asarray(imag), meets, worst, None, None)


@pytest.mark.parametrize(
    "meets, real, imag",
    [
        ([[True, False, True], [False, True, True]], [-3.0, -2.0, -1.0], [0.5, 1.0]),
        ([[False, False], [False, False]], [-2.0, -1.0], [1.0, 2.0]),
        ([[True]], [-1.0], [2.0]),
    ],
)
def test_region_cells_cover_the_met_targets_and_no_other(meets, real, imag):
    cells = region_cells(region_of(meets, real, imag))
    mask = np.asarray(meets)
    assert cells.left.size == int(mask.sum())
    assert np.all(cells.left < cells.right) and np.all(cells.bottom < cells.top) and np.all(cells.bottom >= 0)
    for i, y in enumerate(imag):
        for j, x in enumerate(real):
            inside = (cells.left < x) & (x < cells.right) & (cells.bottom < y) & (y < cells.top)
            assert inside.sum() == (1 if mask[i, j] else 0), (x, y)
    # Neighbouring cells meet edge to edge: the shading has no gaps inside a met patch.
    if cells.left.size > 1:
        edges = set(cells.left.tolist()) | set(cells.right.tolist())
        assert len(edges) <= len(real) + 1


def test_the_requirements_travel_in_the_query_string():
    state = DesignState(
        req_overshoot="10", req_settling="4", req_tracking="ramp", req_error="0.1", req_pm="45", req_gm="6"
    )
    restored, problems = state_from_query(
        {key: [value.encode()] for key, value in _pairs(state_query(state))}, DesignState()
    )
    assert problems == [] and restored == state
    refused, problems = state_from_query({"mtrack": [b"jerk"]}, DesignState())
    assert problems == ["mtrack: one of none, step, ramp, parabola, not 'jerk'"] and refused == DesignState()


def _pairs(query):
    from urllib.parse import parse_qsl

    return parse_qsl(query, keep_blank_values=True)


# -- the page ------------------------------------------------------------------------------------------------
class Held:
    """A runner that keeps each job until the test lets it finish: a tuning in progress."""

    def __init__(self):
        self.jobs = []

    def run(self, job, args, done, *, wait=False):
        from concurrent.futures import Future

        future = Future()
        self.jobs.append((job, args, done, future))
        return future

    def finish(self, index=-1, outcome=None):
        job, args, done, _ = self.jobs[index]
        done(job(*args) if outcome is None else outcome)


@pytest.fixture
def page():
    return ExplorerPage(Document())


def ask(page, **given):
    for key, value in given.items():
        if key == "req_tracking":
            page.req_tracking.value = value
        else:
            page.inputs[key].value = value


def press(page):
    page.tune_button._trigger_event(_click(page.tune_button))


def _click(button):
    from bokeh.events import ButtonClick

    return ButtonClick(button)


def region_shown(page):
    data = page.region_source.data
    return np.column_stack([np.asarray(data[key], dtype=float) for key in ("left", "right", "bottom", "top")])


def message(page, key):
    return text_of(page.messages[key].text) if page.messages[key].visible else ""


@pytest.mark.parametrize("met", [True, False], ids=["met", "not met"])
def test_tune_moves_the_design_and_shades_the_region(page, met):
    bounds = CASES[0][1] if met else CASES[3][1]
    ask(
        page,
        req_overshoot=f"{bounds['overshoot']:g}",
        req_settling=f"{bounds['settling_time']:g}",
        **({} if met else dict(req_tracking="ramp", req_error="0.001")),
    )
    before = page._good
    press(page)
    tuning = lab.tune(SERVO, **bounds)
    chosen = tuning.design if met else tuning.closest
    # The design shown is tune's own, bit for bit, and the fields say which.
    assert page.point == complex(chosen.spec.target.real, chosen.spec.target.imag)
    same_controller(page.last.design, chosen)
    assert page.method.active == (1 if chosen.method == "lead_lag" else 0)
    assert float(page.inputs["pz_ratio"].value) == pytest.approx(chosen.spec.pz_ratio, rel=1e-9)
    status = text_of(page.tune_status.text)
    if met:
        # Tune counts warnings (a pair that does not dominate) as no obstacle; errors it does.
        assert status.startswith("Met.") and not page.last.design.check.errors
    else:
        assert status.startswith("Not met.") and all(name.replace("_", " ") in status for name in tuning.violations)
    # The region of the chosen method and settings, green where they meet every bound.
    expected = region_cells(tuning.region(40))
    np.testing.assert_array_equal(
        region_shown(page), np.column_stack((expected.left, expected.right, expected.bottom, expected.top))
    )
    # A design change like any other: in the URL, and one undo goes back to where it was.
    assert page.channel.location[1] == "push" and "x=" + repr(page.point.real) in page.channel.location[0]
    page.undo._trigger_event(_click(page.undo))
    assert page._good == before and page.point == before.point
    assert region_shown(page).size == 0


@pytest.mark.parametrize(
    "change",
    [
        lambda page: setattr(page.inputs["poles"], "value", "0, -2, -5"),
        lambda page: setattr(page.inputs["req_overshoot"], "value", "12"),
        lambda page: setattr(page.req_tracking, "value", "step"),
        lambda page: setattr(page.method, "active", 0),
    ],
    ids=["plant", "overshoot", "tracking", "method"],
)
def test_the_region_goes_when_its_inputs_change_and_stays_for_the_target(page, change):
    ask(page, req_overshoot="10", req_settling="4", req_error="0.1")  # the error counts once tracking is chosen
    press(page)
    shaded = region_shown(page)
    assert shaded.size
    page.channel.point = [-0.8, 0.6, 5.0, 1.0]  # a click elsewhere: the region still holds
    np.testing.assert_array_equal(region_shown(page), shaded)
    change(page)
    assert region_shown(page).size == 0
    assert page.tune_status.text == ""


@pytest.mark.parametrize(
    "give_up, said",
    [
        (press, "Tuning cancelled."),
        (lambda page: setattr(page.inputs["poles"], "value", "0, -2, -5"), "the plant or the requirements changed"),
        (lambda page: setattr(page.inputs["req_settling"], "value", "3"), "the plant or the requirements changed"),
    ],
    ids=["second press", "plant", "requirement"],
)
def test_a_second_press_or_a_new_input_gives_up_the_tuning(give_up, said):
    held = Held()
    page = ExplorerPage(Document(), map_runner=held)
    ask(page, req_overshoot="10", req_settling="4")
    press(page)
    assert page.tune_button.label == "Cancel tuning" and "Tuning:" in text_of(page.tune_status.text)
    future = held.jobs[-1][3]
    point = page.point
    give_up(page)
    assert future.cancelled()
    assert page.tune_button.label == "Tune" and said in text_of(page.tune_status.text)
    held.finish(0)  # its answer, arriving late, is dropped
    assert page.point == point and region_shown(page).size == 0
    # The next press tunes again, and its answer is taken.
    press(page)
    held.finish()
    assert page.point != point and region_shown(page).size


@pytest.mark.parametrize(
    "outcome, said",
    [
        (WorkTimeout("the work took longer than 30 s and was stopped"), "The tuning was stopped: the work took longer"),
        (RuntimeError("broken on purpose"), "The tuning failed: RuntimeError: broken on purpose"),
    ],
)
def test_a_tuning_that_fails_says_so_and_leaves_the_design(outcome, said):
    held = Held()
    page = ExplorerPage(Document(), map_runner=held)
    ask(page, req_pm="45")
    state = page._good
    press(page)
    held.finish(outcome=outcome)
    assert said in text_of(page.tune_status.text)
    assert page._good == state and page.tune_button.label == "Tune"


@pytest.mark.parametrize(
    "key, bad, fragment",
    [
        ("req_overshoot", "0", "between 0.001 and 99.9 %"),
        ("req_settling", "x", "'x' is not a number"),
        ("req_pm", "-5", "between 0.001 and 179.9\u00b0"),
        ("req_gm", "inf", "gain margin: 'inf' is not a number"),
    ],
)
def test_a_bad_requirement_is_answered_beside_its_field(page, key, bad, fragment):
    location = page.channel.location
    page.inputs[key].value = bad
    assert fragment in message(page, key)
    assert page.channel.location == location  # not a design the URL holds
    press(page)  # nor one to tune for
    assert region_shown(page).size == 0 and page.tune_button.label == "Tune"
    page.inputs[key].value = "5"
    assert message(page, key) == ""
    assert dataclasses.asdict(page._good)[key] == "5"


def test_tune_without_a_requirement_asks_for_one(page):
    press(page)
    assert "Give at least one requirement" in text_of(page.tune_status.text)
    assert region_shown(page).size == 0


def test_a_link_restores_the_requirements():
    query = state_query(DesignState(req_overshoot="10", req_tracking="ramp", req_error="0.1", req_gm="6"))
    page = ExplorerPage(Document(), arguments={k: [v.encode()] for k, v in _pairs(query)})
    assert [page.inputs[key].value for key in ("req_overshoot", "req_error", "req_gm", "req_pm")] == [
        "10",
        "0.1",
        "6",
        "",
    ]
    assert page.req_tracking.value == "ramp" and not page.inputs["req_error"].disabled
