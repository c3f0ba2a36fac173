"""The explorer's work off the event loop: the bounded worker pool as an executor, and the design
map computed there in bands, shown as they come, a stale map's bands dropped.

Each test runs its pool in a child process with a time and a memory limit, so that a pool that
hangs fails the test instead of the suite.
"""

import json

import browser as b

b.need("plantwright_lab")
b.need("bokeh")

CHILD_TIMEOUT = 240
CHILD_MEMORY = 3 << 30


def run_child(code):
    status, stdout, stderr = b.run_limited(code, timeout=CHILD_TIMEOUT, memory=CHILD_MEMORY)
    assert status == 0, stderr[-3000:]
    return json.loads(stdout.splitlines()[-1])


POOL = """
import json, sys, threading
sys.path.insert(0, "tests")
import numpy as np
import plantwright_lab as lab
from plantwright_lab.explorer.work import BoundedPool

report = {}
pool = BoundedPool(2, 60.0, memory_headroom=512 << 20)
report["sum"] = pool.submit(sum, [1, 2, 3]).result()
try:
    pool.submit(int, "x").result()
except ValueError as error:
    report["error"] = f"{type(error).__name__}: {error}"

# The lab's design map on the pool (as its executor) is the serial map, bit for bit.
plant = lab.system([-3], [-1, -2, -4, -8], 20.0)
zetas, wns = np.linspace(0.2, 0.9, 40), np.linspace(0.5, 6.0, 120)
serial = lab.design_map(plant, "lead_lag", zetas, wns)
pooled = lab.design_map(plant, "lead_lag", zetas, wns, executor=pool)
report["map"] = all(
    np.array_equal(getattr(serial, name), getattr(pooled, name), equal_nan=True)
    for name in ("gain", "refused", "stable", "dominant", "ok")
)

# One worker held by a task that waits for the test: tasks queued behind it can be cancelled,
# and are then never run.
single = BoundedPool(1, 60.0)
gate = single.submit(__import__("time").sleep, 1.0)
queued = [single.submit(sum, [k]) for k in range(3)]
report["cancelled"] = [queued[1].cancel()]
report["results"] = [queued[0].result(), queued[2].result()]
report["skipped"] = queued[1].cancelled()
single.shutdown(cancel_futures=True)
try:
    single.submit(sum, [1])
except RuntimeError as error:
    report["after shutdown"] = str(error)
# Background work runs at a lower priority than this process.
background = BoundedPool(1, 60.0, niceness=5)
report["niceness"] = [__import__("os").nice(0), background.submit(__import__("os").nice, 0).result()]
background.shutdown()
pool.shutdown()
report["threads"] = sorted(t.name for t in threading.enumerate() if "worker" in t.name)
print(json.dumps(report))
"""


def test_the_pool_is_an_executor():
    report = run_child(POOL)
    assert report["sum"] == 6
    assert report["error"] == "ValueError: invalid literal for int() with base 10: 'x'"
    assert report["map"]
    assert report["cancelled"] == [True] and report["skipped"] and report["results"] == [0, 2]
    assert report["after shutdown"] == "cannot submit to a pool that was shut down"
    ours, background = report["niceness"]
    assert background == min(ours + 5, 19)
    assert report["threads"] == []


PROGRESSIVE = """
import json, sys
sys.path.insert(0, "tests")
from bokeh.document import Document
from explorer_jobs import Ticks
import plantwright_lab as lab
from plantwright_lab import DesignMap
from plantwright_lab.explorer.page import MAP_BAND_ROWS, MAP_SIZE, ExplorerPage, Pooled
from plantwright_lab.explorer.session import PENDING, map_grid
from plantwright_lab.explorer.work import BoundedPool


def expected(page, method, keywords):
    ranges = (page.x_range.start, page.x_range.end), (page.y_range.start, page.y_range.end)
    zetas, wns = map_grid(*ranges, MAP_SIZE)
    categories = lab.design_map(lab.system([], [0, -1, -5]), method, zetas, wns, **keywords).category.ravel()
    return [DesignMap.CATEGORIES[c][0] for c in categories]


pool = BoundedPool(1, 60.0)
ticks = Ticks()
page = ExplorerPage(Document(), map_runner=Pooled(pool, ticks))
report = {}
lead_lag = expected(page, "lead_lag", dict(pz_ratio=10.0, zt_ratio=10.0, balanced=False))
pd = expected(page, "pd", {})

page.map_toggle.active = True
shown = page.map_source.data["category"]
report["at first"] = [len(shown), shown.count(PENDING[0])]
ticks.run_next()
shown = list(page.map_source.data["category"])
band = MAP_BAND_ROWS * MAP_SIZE
report["one band"] = [shown[:band] == lead_lag[:band], shown[band:].count(PENDING[0]) == len(shown) - band]
report["status"] = page.map_status.text

# The method changes while the lead/lag map is being computed: its bands must not appear.
page.method.active = 0
mixed = False
while PENDING[0] in page.map_source.data["category"]:
    ticks.run_next()
    shown = page.map_source.data["category"]
    mixed = mixed or any(c != PENDING[0] and c != want for c, want in zip(shown, pd))
report["mixed"] = mixed
report["final"] = page.map_source.data["category"] == pd
report["status after"] = page.map_status.text
pool.shutdown()
print(json.dumps(report))
"""


def test_the_map_is_shown_band_by_band_and_a_stale_one_dropped():
    report = run_child(PROGRESSIVE)
    assert report["at first"] == [60 * 60, 60 * 60], "every cell waits for its verdict at first"
    assert report["one band"] == [True, True], "a band shows its rows' verdicts, the others wait"
    assert "Computing the map: 1 of 6 bands" in report["status"]
    assert not report["mixed"], "a cell showed a verdict of the map the inputs had moved on from"
    assert report["final"]
    assert report["status after"] == ""
