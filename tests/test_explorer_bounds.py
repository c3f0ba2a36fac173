"""The explorer answers every input in bounded time and memory: its fields and the browser's target
positions are held to ranges the lab computes in bounded time, and as a last line, one update that
runs too long is stopped and the page says so.

Everything here runs in a child process with a time and a memory limit, so that a regression (a
field that lets 1e307 through to the lab, a runner that waits forever) fails instead of hanging or
exhausting the machine.
"""

import json
import textwrap

import browser as b
import pytest
from limits import ADDRESS_SPACE_LIMITS

b.need("plantwright_lab")
b.need("bokeh")

CHILD_TIMEOUT = 240  # seconds; the cases take a few seconds when the bounds hold
CHILD_MEMORY = 3 << 30  # bytes of address space; a runaway simulation passes it within a minute

# (id, setup, action, message field, expected message). `setup` puts the page in the state the
# case needs: "pd" or "lead_lag" (the method), "tf" (the coefficient form), or a requirement.
# `action` is ("field", key, text) or ("point", [x, y, sequence]).
# The ranges as the messages state them.
WN = "\u03c9n must lie between 1e-6 and 1e6 rad/s, not"
TARGET = "target: |s| must lie between 1e-6 and 1e6, not"
GAIN = "gain: its size must lie between 1e-12 and 1e12, not"
COEFFICIENT = "a nonzero coefficient: its size must lie between 1e-12 and 1e12, not"
ROOT = "must be 0 or of size between 1e-6 and 1e6, not"
RATIO = "must lie between 1 and 10000, not"

REFUSED = [
    # the target fields: each typed value is held to its range, and so is the target it gives
    ("wn huge, PD", ["pd"], ("field", "wn", "1e307"), "target", f"{WN} 1e307"),
    ("wn tiny", [], ("field", "wn", "1e-300"), "target", f"{WN} 1e-300"),
    ("zeta tiny", [], ("field", "zeta", "1e-300"), "target", "\u03b6 must lie between 0.001 and 0.999, not 1e-300"),
    ("overshoot tiny", [], ("field", "overshoot", "5e-324"), "target", "overshoot must lie between 0.001 and 99.9 %"),
    ("settling huge", [], ("field", "settling", "1e300"), "target", "settling time must lie between 1e-6 and 1e6 s"),
    ("settling gives a far target", [], ("field", "settling", "1e-6"), "target", f"{TARGET} 8e6"),
    # the plant
    ("gain huge", [], ("field", "gain", "1e308"), "gain", f"{GAIN} 1e308"),
    ("gain tiny", [], ("field", "gain", "-1e-300"), "gain", f"{GAIN} -1e-300"),
    ("pole huge", [], ("field", "poles", "0, -1e307"), "poles", f"poles: each pole {ROOT} -1e307"),
    ("pole tiny", [], ("field", "poles", "0, -1e-300"), "poles", f"poles: each pole {ROOT} -1e-300"),
    ("complex zero far", [], ("field", "zeros", "-1+2e6j"), "zeros", f"zeros: each zero {ROOT} -1+2e+06j"),
    ("coefficient tiny", ["tf"], ("field", "den", "1e-300 1"), "den", f"den: {COEFFICIENT} 1e-300"),
    ("coefficient huge", ["tf"], ("field", "num", "1e300"), "num", f"num: {COEFFICIENT} 1e300"),
    ("coefficients, far pole", ["tf"], ("field", "den", "1e-12 1 0"), "den", f"den: the plant's pole {ROOT} -1e12"),
    # the method's settings
    ("lead ratio huge", [], ("field", "pz_ratio", "1e300"), "pz_ratio", f"pz_ratio {RATIO} 1e300"),
    ("lag ratio below one", [], ("field", "zt_ratio", "0.5"), "zt_ratio", f"zt_ratio {RATIO} 0.5"),
    ("tracking error tiny", ["ramp"], ("field", "error", "1e-300"), "error", "error must lie between 1e-6 and 1e6"),
    # target positions from the browser, which a page of another origin could send as it likes
    ("point huge", [], ("point", [1e307, 1.0, 5]), "target", f"{TARGET} 1e307"),
    ("point tiny", [], ("point", [-1e-300, 1e-300, 6]), "target", f"{TARGET} 1.41421e-300"),
    ("point far on the axis, PD", ["pd"], ("point", [-2e6, 0.0, 7]), "target", f"{TARGET} 2e6"),
]

# Extremes inside the ranges: designed, checked and drawn, not refused.
ACCEPTED = [
    ("wn at its top, PD", ["pd"], ("field", "wn", "1e6"), "target", ""),
    ("wn at its bottom", [], ("field", "wn", "1e-6"), "target", ""),
    ("poles twelve decades apart", [], ("field", "poles", "0, -1e-6, -1e6"), "poles", ""),
    ("a point near the origin", [], ("point", [-8e-7, 8e-7, 8]), "target", ""),
]

CHILD = """
import json, sys
sys.path.insert(0, "tests")
from bokeh.document import Document
from browser import text_of
from plantwright_lab.explorer.page import ExplorerPage

for case_id, setup, action, field, _ in json.loads({cases!r}):
    print(json.dumps({{"started": case_id}}), flush=True)
    page = ExplorerPage(Document())
    for step in setup:
        if step == "pd":
            page.method.active = 0
        elif step == "tf":
            page.mode.active = 1
            page.inputs["num"].value, page.inputs["den"].value = "1", "1 1 0"
        else:
            page.inputs["error"].value = "0.1"
            page.requirement.value = step
    before = (page.controller.text, page.verdict.text)
    revision = page.channel.revision
    if action[0] == "field":
        page.inputs[action[1]].value = action[2]
    else:
        page.channel.point = action[1]
    shown = page.messages[field]
    print(json.dumps({{
        "case": case_id,
        "message": text_of(shown.text) if shown.visible else "",
        "unchanged": (page.controller.text, page.verdict.text) == before,
        "answered": page.channel.answered,
        "handled": page.channel.revision > revision,
        "failed": "failed" in page.verdict.text,
    }}), flush=True)
"""


@pytest.fixture(scope="module")
def outcomes():
    cases = REFUSED + ACCEPTED
    code, stdout, stderr = b.run_limited(
        CHILD.format(cases=json.dumps(cases)), timeout=CHILD_TIMEOUT, memory=CHILD_MEMORY
    )
    assert code == 0, stderr[-3000:]
    lines = [json.loads(line) for line in stdout.splitlines()]
    return {line["case"]: line for line in lines if "case" in line}


@pytest.mark.parametrize("case_id, setup, action, field, expected", REFUSED, ids=[case[0] for case in REFUSED])
def test_out_of_range_input_is_refused_beside_its_field(outcomes, case_id, setup, action, field, expected):
    outcome = outcomes[case_id]
    assert expected in outcome["message"]
    assert outcome["unchanged"], "the last good design must stay on the page"
    assert outcome["handled"]
    if action[0] == "point":
        assert outcome["answered"] == action[1][2], "the browser must be free to send its next position"


@pytest.mark.parametrize("case_id, setup, action, field, expected", ACCEPTED, ids=[case[0] for case in ACCEPTED])
def test_extremes_within_the_ranges_are_designed(outcomes, case_id, setup, action, field, expected):
    outcome = outcomes[case_id]
    assert outcome["message"] == ""
    assert not outcome["unchanged"] and not outcome["failed"]
    assert outcome["handled"]


# -- the last line: an update that does not end is stopped, and the page says so ------------------------
RUNAWAY = """
import json, sys
sys.path.insert(0, "tests")
from bokeh.document import Document
from browser import text_of
import explorer_jobs
from explorer_jobs import Ticks
import plantwright_lab.explorer.page as page_module
from plantwright_lab.explorer.page import ExplorerPage, Pooled
from plantwright_lab.explorer.work import BoundedPool

pool = BoundedPool(1, {limit}, memory_headroom=256 << 20)
ticks = Ticks()
page = ExplorerPage(Document(), Pooled(pool, ticks))
report = {{"first": text_of(page.controller.text)}}
original = page_module.compute_detached

for k, name in enumerate(("endless", "hog", "crash")):
    page_module.compute_detached = getattr(explorer_jobs, name)
    revision = page.channel.revision
    page.channel.point = [-1.5 - k, 1.5, 10.0 + k]
    # The event loop is free meanwhile: a typed mistake is answered at once.
    page.inputs["gain"].value = "x"
    report[name + "-meanwhile"] = text_of(page.messages["gain"].text)
    report[name + "-handled-early"] = page.channel.revision > revision
    ticks.run_next()
    report[name] = text_of(page.verdict.text)
    report[name + "-answered"] = page.channel.answered
    report[name + "-handled"] = page.channel.revision > revision
    page.inputs["gain"].value = "1"
    ticks.run_next()

# And the page works again, on a fresh worker.
page_module.compute_detached = original
page.channel.point = [-2.0, 1.0, 20.0]
ticks.run_next()
report["after"] = text_of(page.controller.text)
report["after-point"] = [page.point.real, page.point.imag]
pool.shutdown()
print(json.dumps(report))
"""

STOP_LIMIT = 2.0  # seconds: the pool's time limit in this test


def test_an_update_that_does_not_end_is_stopped():
    code, stdout, stderr = b.run_limited(RUNAWAY.format(limit=STOP_LIMIT), timeout=CHILD_TIMEOUT, memory=CHILD_MEMORY)
    assert code == 0, stderr[-3000:]
    report = json.loads(stdout.splitlines()[-1])
    assert report["first"].startswith("C(s) = ")
    assert report["endless"] == f"The design was stopped: the work took longer than {STOP_LIMIT:g} s and was stopped"
    if ADDRESS_SPACE_LIMITS:
        assert report["hog"].startswith("The design failed: MemoryError")
    else:
        # The sanitizer's allocator aborts its process when the cap is reached instead of failing
        # the allocation, or the time limit comes first: either way the page says it failed.
        assert report["hog"].startswith(
            (
                "The design failed: MemoryError",
                "The design failed: WorkerLost: the worker process ended",
                "The design was stopped",
            )
        )
    assert report["crash"].startswith("The design failed: WorkerLost: the worker process ended")
    for k, name in enumerate(("endless", "hog", "crash")):
        assert "'x' is not a number" in report[name + "-meanwhile"]
        assert not report[name + "-handled-early"], "the change is handled only once its update has answered"
        assert report[name + "-handled"] and report[name + "-answered"] == 10 + k
    assert report["after"].startswith("C(s) = ") and report["after"] != report["first"]
    assert report["after-point"] == [-2.0, 1.0]


def test_the_child_helper_stops_a_runaway():
    # The helper itself: a child that never ends fails the test instead of hanging it.
    with pytest.raises(pytest.fail.Exception, match="ran past"):
        b.run_limited(textwrap.dedent("while True: pass"), timeout=2, memory=CHILD_MEMORY)
