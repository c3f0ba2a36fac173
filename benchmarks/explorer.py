"""Speed of the browser explorer, against the bars it must meet.

In one process, the page on a Bokeh Document without a browser, so that what is timed is exactly
the server's work for one change (sending the models over the websocket is not included):
- One update: a target arrives from the browser and the page redesigns, checks, traces the root
  locus, simulates the step, computes the control effort, marks the poles outside the view,
  computes the view of the tab that is up (none for the s-plane, the Bode or the Nyquist data) and
  rewrites its Bokeh models. Bar: 50 ms for a fourth-order loop, with each tab up.
- The design map of the visible region at 60 x 60 targets, shaded onto the s-plane. Bar: 1 s.

Against a running server (`python -m plantwright_lab.explorer`, its own process), two sessions
over websockets as browsers hold them (`bokeh.client`), each in a process of its own:
- One session drags its target about a fourth-order loop: the time from sending a position to
  the server's answer arriving, alone and while the other session computes one 60 x 60 design map
  of a 12th-order loop after another. Bar: 100 ms.

Everything runs twice: on idle cores, and with a CPU burner per core (a process spinning on each),
as on a machine busy with other work. Each figure is the median of its runs with the interquartile
range, the 90th percentile where given, and the extremes.

    python benchmarks/explorer.py            # make bench runs it after the other benchmarks
    python benchmarks/explorer.py --quick    # fewer runs
"""

import argparse
import asyncio
import math
import multiprocessing
import os
import platform
import re
import statistics
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

from bokeh.document import Document

from plantwright_lab.explorer.page import ExplorerPage
from plantwright_lab.explorer.presets import PRESETS
from plantwright_lab.explorer.server import one_blas_thread

UPDATE_BAR = 0.050
MAP_BAR = 1.0
DRAG_BAR = 0.100
ROOT = Path(__file__).resolve().parent.parent
# The plant whose maps keep the other session busy: twelve poles.
HEAVY_POLES = "0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11"


def preset(title_start):
    return next(p for p in PRESETS if p.title.startswith(title_start))


def page_with(title_start):
    page = ExplorerPage(Document())
    page.preset.value = preset(title_start).title
    return page


def drag_path(page, count):
    """Targets along an arc around the preset's own target, as a drag would visit them."""
    centre = page.point
    return [
        centre
        * (1 + 0.25 * math.sin(k / count * 2 * math.pi))
        * complex(math.cos(0.2 * math.cos(k)), math.sin(0.2 * math.cos(k)))
        for k in range(count)
    ]


def time_updates(page, count):
    times = []
    path = drag_path(page, count)
    for k, point in enumerate(path * 2):  # the first pass warms up
        started = time.perf_counter()
        page.channel.point = [point.real, point.imag, float(k + 1)]
        elapsed = time.perf_counter() - started
        if k >= len(path):
            times.append(elapsed)
    return times


def time_maps(page, count):
    times = []
    for k in range(count + 1):  # the first run warms up
        # A slightly different view each time, as a wheel zoom gives: the map is computed anew.
        scale = 1 + 0.01 * k
        page.x_range.update(start=page.x_range.start * scale, end=page.x_range.end * scale)
        page.y_range.update(start=page.y_range.start * scale, end=page.y_range.end * scale)
        page.map_toggle.active = False
        started = time.perf_counter()
        page.map_toggle.active = True
        elapsed = time.perf_counter() - started
        assert len(page.map_source.data["category"]) == 60 * 60
        if k:
            times.append(elapsed)
    return times


def loop_order(page):
    assert page.last is not None
    return len(page.plant.poles) + len(page.last.design.controller.poles)


def summary(name, times, bar):
    if not times:
        return f"{name}\n    no runs"
    quartiles = statistics.quantiles(times, n=4) if len(times) > 1 else [times[0]] * 3
    ninetieth = statistics.quantiles(times, n=10)[-1] if len(times) > 1 else times[0]
    median = statistics.median(times)
    unit, factor = "ms", 1e3
    verdict = "meets" if median <= bar else "MISSES"
    return (
        f"{name}\n    median {median * factor:.1f} {unit}, IQR {quartiles[0] * factor:.1f} .. "
        f"{quartiles[2] * factor:.1f}, 90 % {ninetieth * factor:.1f}, min {min(times) * factor:.1f}, "
        f"max {max(times) * factor:.1f} (n = {len(times)}); bar {bar * factor:g} {unit}: {verdict}"
    )


# -- a CPU burner per core -----------------------------------------------------------------------------
def _spin():
    while True:
        pass


@contextmanager
def burners(count):
    processes = [multiprocessing.Process(target=_spin, daemon=True) for _ in range(count)]
    for process in processes:
        process.start()
    try:
        yield
    finally:
        for process in processes:
            process.kill()
            process.join()


# -- two sessions against a running server ------------------------------------------------------------------
@contextmanager
def running_server():
    process = subprocess.Popen(
        [sys.executable, "-m", "plantwright_lab.explorer", "--port", "0"],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=None if os.environ.get("PLANTWRIGHT_BENCH_VERBOSE") else subprocess.DEVNULL,
        text=True,
    )
    try:
        line = process.stdout.readline()
        match = re.fullmatch(r"plantwright explorer: (http://\S+/)", line.strip())
        if match is None:
            raise RuntimeError(f"the server said {line!r}")
        yield match[1]
    finally:
        process.terminate()
        process.wait(60)


def _connect(url):
    from bokeh.client import pull_session
    from tornado.ioloop import IOLoop

    loop = IOLoop.current()
    session = pull_session(url=url, io_loop=loop)
    # Browsers send each websocket frame at once (no Nagle); the client library does not, and its
    # messages (several frames each) would wait up to 40 ms for the server's delayed ACK.
    session._connection._socket._socket.stream.set_nodelay(True)
    # The client reads the server's messages only while its own loop runs, which stops once it is
    # connected (and its reader recurses once per message); read them here, under our loop.
    connection = session._connection

    async def read():
        while (message := await connection._pop_message()) is not None:
            if message.msgtype == "PATCH-DOC":
                session._handle_patch(message)

    loop.add_callback(read)
    return loop, session, session.document


async def _until(condition, limit=120.0):
    deadline = time.perf_counter() + limit
    while not condition():
        if time.perf_counter() > deadline:
            raise TimeoutError("the server did not answer")
        await asyncio.sleep(0.0005)


def _map_done(doc):
    category = doc.get_model_by_name("map-source").data["category"]
    return len(category) == 60 * 60 and "computing" not in category


def keep_mapping(url, started, stop, maps_done, computing):
    """The other session: a 12th-order plant, its design map computed again and again;
    `computing` is 1 from asking for a map until all of it has arrived."""
    loop, session, doc = _connect(url)

    async def run():
        channel = doc.get_model_by_name("channel")
        revision = channel.revision
        doc.get_model_by_name("poles").value = HEAVY_POLES
        await _until(lambda: channel.revision > revision)
        toggle = doc.get_model_by_name("map-toggle")
        started.set()
        while not stop.is_set():
            computing.value = 1
            toggle.active = True
            await _until(lambda: _map_done(doc))
            computing.value = 0
            maps_done.value += 1
            toggle.active = False
            await _until(lambda: len(doc.get_model_by_name("map-source").data["category"]) == 0)

    loop.run_sync(run)
    session.close()


def time_drags(url, count, mapping=None):
    """This session: positions about a fourth-order loop's target, each sent once the previous
    one is answered, as the page's drag sends them; the time until each answer arrives. With
    `mapping`, only positions sent and answered while the other session's map is being computed
    count (the others are sent too, and dropped from the figures)."""
    loop, session, doc = _connect(url)
    times = []

    async def run():
        channel = doc.get_model_by_name("channel")
        revision = channel.revision
        doc.get_model_by_name("preset").value = preset("Fourth order").title
        await _until(lambda: channel.revision > revision)
        centre = complex(-2.4, 3.2)
        sequence = 1000
        for k in range(count * 3 if mapping is not None else count):
            turn = 0.15 * math.cos(k)
            point = centre * (1 + 0.2 * math.sin(k / 7)) * complex(math.cos(turn), math.sin(turn))
            sequence += 1
            busy_before = mapping is None or mapping()
            started = time.perf_counter()
            # As the page sends a position on the way of a drag (its last field 0: not the end,
            # so neither an entry in the history nor new exports).
            channel.point = [point.real, point.imag, float(sequence), 0.0]
            await _until(lambda wanted=sequence: channel.answered == wanted)
            elapsed = time.perf_counter() - started
            if busy_before and (mapping is None or mapping()):
                times.append(elapsed)
            if len(times) >= count:
                break

    loop.run_sync(run)
    session.close()
    return times


def two_sessions(count):
    """The drag's answer times alone, and while another session computes maps."""
    with running_server() as url:
        alone = time_drags(url, count)
        context = multiprocessing.get_context("spawn")
        started, stop = context.Event(), context.Event()
        maps_done, computing = context.Value("i", 0), context.Value("i", 0)
        other = context.Process(target=keep_mapping, args=(url, started, stop, maps_done, computing))
        other.start()
        try:
            started.wait(120)
            before = maps_done.value
            # The other session's maps follow one another back to back; a drag position counts
            # when a map was in progress when it was sent and when its answer arrived.
            window_start = time.perf_counter()
            during = time_drags(url, count, mapping=lambda: computing.value == 1)
            elapsed = time.perf_counter() - window_start
            maps = maps_done.value - before
        finally:
            stop.set()
            other.join(120)
            if other.is_alive():
                other.kill()
        return alone, during, maps, elapsed


def in_process(updates, maps):
    for title in ("DC servo", "Fourth order"):
        for index, tab in enumerate(panel.title for panel in page_with(title).views.tabs):
            page = page_with(title)
            page.views.active = index  # the visible tab's view is computed with each update
            times = time_updates(page, updates)
            name = f"one update, {preset(title).title} (loop order {loop_order(page)}), the {tab} tab up"
            print(summary(name, times, UPDATE_BAR), flush=True)
    for title in ("DC servo", "Fourth order"):
        page = page_with(title)
        times = time_maps(page, maps)
        print(summary(f"design map 60 x 60 of the view, {preset(title).title}", times, MAP_BAR), flush=True)


def against_the_server(drags):
    alone, during, maps, elapsed = two_sessions(drags)
    print(summary("drag answer, fourth-order loop, one session alone (websocket round trip)", alone, DRAG_BAR))
    print(
        summary(
            f"drag answer, fourth-order loop, while another session computes 12th-order maps "
            f"({maps} maps of 60 x 60 in {elapsed:.1f} s)",
            during,
            DRAG_BAR,
        ),
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs")
    args = parser.parse_args()
    updates, maps, drags = (20, 3, 30) if args.quick else (100, 9, 150)
    one_blas_thread()  # as the server does

    cores = os.cpu_count() or 1
    print(f"explorer: CPython {platform.python_version()}, {cores} cores")
    for label, burning in (("no burner", 0), (f"a CPU burner on each of the {cores} cores", cores)):
        # What else the machine runs shows in its load: the figures are only as quiet as it is.
        load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
        print(f"\n-- {label} (load average before: {load})", flush=True)
        with burners(burning):
            in_process(updates, maps)
            against_the_server(drags)
    return 0


if __name__ == "__main__":
    sys.exit(main())
