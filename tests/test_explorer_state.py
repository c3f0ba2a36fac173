"""A design as one value: the URL's query string that holds it, undo and redo through a session's
history, and the exports (the lab's calls as Python, and JSON), all without a browser."""

import json
import math
import subprocess
import sys

import pytest
from browser import HANG_GUARD, ROOT, need, text_of

need("plantwright_lab")
need("bokeh")

from bokeh.document import Document  # noqa: E402

from plantwright_lab.explorer.page import ExplorerPage  # noqa: E402
from plantwright_lab.explorer.parse import MAX_LENGTH  # noqa: E402
from plantwright_lab.explorer.session import (  # noqa: E402
    DesignState,
    History,
    design_json,
    python_text,
    state_from_query,
    state_query,
)


def arguments_of(query):
    """The query string as the server receives it: each key with its values, as bytes."""
    from urllib.parse import parse_qsl

    found = {}
    for key, value in parse_qsl(query, keep_blank_values=True):
        found.setdefault(key, []).append(value.encode())
    return found


STATES = [
    DesignState(),
    DesignState(mode="tf", num="2", den="1 3 2 0", method="pd", point=complex(-1.2345678901234567, 0.1)),
    DesignState(
        gain="20",
        zeros="-3",
        poles="-1, -2, \u22124, -8",  # a typographic minus, as copied from a document
        requirement="ramp",
        error="0.01",
        pz_ratio="8",
        zt_ratio="12.5",
        balanced=True,
        point=complex(-2.4000000000000004, 3.1999999999999997),
        dt="2e-3",
    ),
    DesignState(zeros="", poles="0, -0.2+2j", gain="4", point=complex(5e-324, 1e6)),
    DesignState(poles="[0, -1 & -5]", point=complex(-0.0, 2.0)),  # text that only the reader refuses
]


@pytest.mark.parametrize("state", STATES)
def test_the_query_string_holds_the_state_exactly(state):
    restored, problems = state_from_query(arguments_of(state_query(state)), DesignState(poles="-9"))
    assert problems == []
    assert restored == state
    assert math.copysign(1.0, restored.point.real) == math.copysign(1.0, state.point.real)


@pytest.mark.parametrize(
    "query, problem",
    [
        ("form=ss", "form: one of zpk, tf, not 'ss'"),
        ("method=pid", "method: one of pd, lead_lag, not 'pid'"),
        ("track=jerk", "track: one of none, step, ramp, parabola, not 'jerk'"),
        ("bal=yes", "bal: 0 or 1, not 'yes'"),
        ("x=1e999999&y=1", None),  # float() reads it as inf: the page's own bound refuses it later
        ("x=nan&y=1", None),
        ("x=-1&y=banana", "x, y: not a target"),
        ("x=" + "1" * 40 + "&y=1", "x, y: not a target"),
        ("p=" + "1," * MAX_LENGTH, f"p: too long (at most {MAX_LENGTH} characters)"),
        ("z=%FF", "z: not text"),
    ],
)
def test_a_query_string_is_read_field_by_field(query, problem):
    default = DesignState(poles="-9")
    arguments = arguments_of(query)
    if query == "z=%FF":
        arguments = {"z": [b"\xff"]}
    restored, problems = state_from_query(arguments, default)
    if problem is None:
        assert problems == []
        assert not math.isfinite(restored.point.real) or not math.isfinite(restored.point.imag)
    else:
        assert problems == [problem]
        assert restored == default  # the refused field keeps its default


def test_history_undo_redo():
    history = History(limit=3)
    assert history.current is None and history.undo() is None
    for state in "abcde":
        assert history.record(state)
    assert not history.record("e")  # the same design again is no step
    assert [history.undo() for _ in range(4)] == ["d", "c", "b", None]  # only three kept behind
    assert history.can_redo and not history.can_undo
    assert history.redo() == "c"
    assert history.record("x")  # a new change drops what was undone
    assert not history.can_redo and history.redo() is None
    assert history.undo() == "c"


# -- the page: undo, redo and the URL through its callbacks ----------------------------------------------
@pytest.fixture
def page():
    return ExplorerPage(Document())


def controller_of(page):
    return text_of(page.controller.text), page.channel.c_source


def test_undo_and_redo_walk_through_design_changes(page):
    seen = [(page._good, controller_of(page))]
    page.inputs["poles"].value = "0, -2, -6"
    seen.append((page._good, controller_of(page)))
    # The sample period of the generated C is an input too; a mistake there is no step.
    page.inputs["dt"].value = "0.002"
    seen.append((page._good, controller_of(page)))
    page.inputs["dt"].value = "soon"
    assert page._good == seen[-1][0] and "'soon' is not a number" in text_of(page.messages["dt"].text)
    page.inputs["dt"].value = "0.002"
    page.method.active = 0  # PD: no C for an improper controller
    seen.append((page._good, controller_of(page)))
    # A drag: the positions on the way are no steps (nor new exports), its end is one.
    exported = page.channel.python
    for k in (1, 2):
        page.channel.point = [-1.0 - 0.3 * k, 1.2, float(k), 0.0]
        assert page.channel.python == exported
    assert page.history.current == seen[-1][0]
    page.channel.point = [-1.9, 1.2, 3.0, 1.0]
    assert page.channel.python == python_text(page._good) != exported
    seen.append((page._good, controller_of(page)))
    assert len({state for state, _ in seen}) == 5
    assert len({c for _, (_, c) in seen[:3]}) == 3 and all(c for _, (_, c) in seen[:3])
    assert page.undo.disabled is False and page.redo.disabled is True

    commands = iter(range(100))

    def command(name):
        # As the keyboard sends them: each with a new number, so that each is a change.
        page.channel.command = [name, str(next(commands))]

    for state, controller in reversed(seen[:-1]):
        command("undo")
        assert (page._good, controller_of(page)) == (state, controller)
        assert page.inputs["poles"].value == state.poles and page.method.active == (state.method == "lead_lag")
        assert page.inputs["dt"].value == state.dt
        assert page.channel.location == [state_query(state), "push"]  # each step is an entry of its own
    assert page.undo.disabled is True
    command("undo")  # nothing more to undo: nothing changes
    assert page._good == seen[0][0]
    for state, controller in seen[1:]:
        command("redo")
        assert (page._good, controller_of(page)) == (state, controller)
        assert page.channel.location == [state_query(state), "push"]
    assert page.redo.disabled is True


def test_a_link_opens_the_same_design(page):
    page.inputs["poles"].value = "0, -3, -7"
    page.requirement.value = "ramp"
    page.inputs["dt"].value = "0.025"
    page.channel.point = [-1.7, 2.2, 1.0, 1.0]
    query, how = page.channel.location
    assert how == "push"
    opened = ExplorerPage(Document(), arguments=arguments_of(query))
    assert opened._good == page._good
    assert controller_of(opened) == controller_of(page)
    assert opened.inputs["poles"].value == "0, -3, -7" and opened.requirement.value == "ramp"
    assert opened.inputs["dt"].value == "0.025" and "0.025" in opened.channel.c_source
    assert opened.point == page.point
    assert opened.channel.location == [query, "replace"]


def test_a_link_with_a_bad_plant_says_so_and_keeps_a_design(page):
    query = state_query(DesignState(poles="0, -1, banana", point=complex(-1, 1)))
    opened = ExplorerPage(Document(), arguments=arguments_of(query + "&method=pid"))
    assert "'banana' is not a number" in text_of(opened.messages["poles"].text)
    assert "method: one of pd, lead_lag, not 'pid'" in text_of(opened.export_status.text)
    assert controller_of(opened) == controller_of(page)  # the first design stays


# -- the exports -----------------------------------------------------------------------------------------------
def bits(system):
    """The controller's gain, zeros and poles as the exact digits of their doubles (JSON's shape)."""
    return [
        system.gain.hex(),
        [[z.real.hex(), z.imag.hex()] for z in system.zeros],
        [[p.real.hex(), p.imag.hex()] for p in system.poles],
    ]


RUN_COPIED = """
import json, sys
for code in json.loads(sys.stdin.read()):
    space = {}
    exec(code, space)
    c = space["controller"]
    print("RESULT " + json.dumps([c.gain.hex(), [(z.real.hex(), z.imag.hex()) for z in c.zeros],
                                 [(p.real.hex(), p.imag.hex()) for p in c.poles]]), flush=True)
"""

EXPORT_CASES = [
    ("the first design", []),
    (
        "fourth order, ramp, balanced",
        [
            ("poles", "-1, -2, -4, -8"),
            ("zeros", "-3"),
            ("gain", "20"),
            ("error", "0.02"),
            ("requirement", "ramp"),
            ("balanced", True),
        ],
    ),
    (
        "coefficients, PD, a clicked target",
        [
            ("mode", 1),
            ("num", "2"),
            ("den", "1 3 2 0"),
            ("method", 0),
            ("point", [-1.2345678901, 0.98765432109, 1.0, 1.0]),
        ],
    ),
    ("an unstable loop", [("poles", "0, -2, -0.5+3j")]),
]


def apply(page, changes):
    for key, value in changes:
        if key == "mode":
            page.mode.active = value
        elif key == "method":
            page.method.active = value
        elif key == "requirement":
            page.requirement.value = value
        elif key == "balanced":
            page.balanced.active = value
        elif key == "point":
            page.channel.point = value
        else:
            page.inputs[key].value = value


def test_copy_as_python_gives_the_same_controller_bit_for_bit():
    pages = []
    for _, changes in EXPORT_CASES:
        page = ExplorerPage(Document())
        apply(page, changes)
        pages.append(page)
    texts = [page.channel.python for page in pages]
    assert all(text == python_text(page._good) for text, page in zip(texts, pages, strict=True))
    done = subprocess.run(
        [sys.executable, "-c", RUN_COPIED],
        input=json.dumps(texts),
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=HANG_GUARD,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    results = [json.loads(line[7:]) for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert results == [bits(page.last.design.controller) for page in pages]
    assert "from_tf([2.0], [1.0, 3.0, 2.0, 0.0])" in texts[2] and "'pd'" in texts[2]
    assert "ramp_error=0.02" in texts[1] and "balanced=True" in texts[1]


def pairs(values):
    return [[float(v.real), float(v.imag)] for v in values]


@pytest.mark.parametrize("changes", [c[1] for c in EXPORT_CASES], ids=[c[0] for c in EXPORT_CASES])
def test_the_json_holds_plant_specification_controller_and_verdict(changes):
    page = ExplorerPage(Document())
    apply(page, changes)
    document = json.loads(page.channel.json)
    assert page.channel.json == design_json(page._good, page.last)
    result = page.last.design
    assert document["plant"]["form"] == page._good.mode
    assert document["plant"]["zeros"] == pairs(result.plant.zeros)
    assert document["plant"]["poles"] == pairs(result.plant.poles)
    assert document["specification"]["target"] == [page.point.real, page.point.imag]
    assert document["specification"]["method"] == result.method
    assert document["controller"] == {
        "gain": result.controller.gain,
        "zeros": pairs(result.controller.zeros),
        "poles": pairs(result.controller.poles),
    }
    verdict = document["verdict"]
    check = result.check
    assert verdict["ok"] == (check.ok and not result.refused)
    assert verdict["warnings"] == list(check.warnings)
    assert verdict["closed_loop_poles"] == pairs(check.closed_loop_poles)
    step = check.step if check.step is not None else page.last.step
    if step.stable:
        assert verdict["step"]["overshoot"] == step.overshoot
        assert verdict["step"]["final_value"] == step.final_value
    else:
        assert verdict["step"]["stable"] is False and verdict["step"]["overshoot"] is None
    assert "NaN" not in page.channel.json and "Infinity" not in page.channel.json
