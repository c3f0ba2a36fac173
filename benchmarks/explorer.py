"""Server-side speed of the browser explorer, against the bars it must meet.

- One update: a target arrives from the browser and the page redesigns, checks, traces the root
  locus, simulates the step and rewrites its Bokeh models. Bar: 50 ms for a fourth-order loop.
- The design map of the visible region at 60 x 60 targets, shaded onto the s-plane. Bar: 1 s.

The page runs on a Bokeh Document without a browser, so what is timed is exactly the server's
work for one change; sending the models over the websocket is not included. Each figure is the
median of its runs with the interquartile range and the extremes.

    python benchmarks/explorer.py            # make bench runs it after the other benchmarks
    python benchmarks/explorer.py --quick    # fewer runs
"""

import argparse
import math
import os
import platform
import statistics
import sys
import time

from bokeh.document import Document

from plantwright_lab.explorer.page import ExplorerPage
from plantwright_lab.explorer.presets import PRESETS
from plantwright_lab.explorer.server import one_blas_thread

UPDATE_BAR = 0.050
MAP_BAR = 1.0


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
    quartiles = statistics.quantiles(times, n=4)
    median = statistics.median(times)
    unit, factor = "ms", 1e3
    verdict = "meets" if median <= bar else "MISSES"
    return (
        f"{name}\n    median {median * factor:.1f} {unit}, IQR {quartiles[0] * factor:.1f} .. "
        f"{quartiles[2] * factor:.1f}, min {min(times) * factor:.1f}, max {max(times) * factor:.1f} "
        f"(n = {len(times)}); bar {bar * factor:g} {unit}: {verdict}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs")
    args = parser.parse_args()
    updates, maps = (20, 3) if args.quick else (100, 9)
    one_blas_thread()  # as the server does

    print(f"explorer, server side: CPython {platform.python_version()}, {os.cpu_count()} cores")
    for title in ("DC servo", "Fourth order"):
        page = page_with(title)
        times = time_updates(page, updates)
        name = f"one update, {preset(title).title} (loop order {loop_order(page)})"
        print(summary(name, times, UPDATE_BAR), flush=True)
    for title in ("DC servo", "Fourth order"):
        page = page_with(title)
        times = time_maps(page, maps)
        print(summary(f"design map 60 x 60 of the view, {preset(title).title}", times, MAP_BAR), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
