"""Driving the explorer in Debian's Chromium through Selenium: the server, the browser, and small
helpers that read the page's Bokeh models and act on its widgets as a person would.

Every wait is for a state of the page; the timeouts only keep a broken page from hanging the run.
"""

import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest
from limits import ADDRESS_SPACE_LIMITS

ROOT = Path(__file__).resolve().parent.parent
HANG_GUARD = 120  # seconds: generous, only so that a broken page cannot hang the suite

# Variables that put a sanitizer runtime into a process: the server keeps them, the browser must
# not get them (Chromium would load the runtime and die or crawl).
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")


def under_ci():
    return os.environ.get("CI", "").lower() == "true"


def need(module):
    """Imports a package the explorer's tests need: without it they skip, except under CI, where
    everything is installed and a missing package is a failure."""
    if under_ci():
        import importlib

        return importlib.import_module(module)
    return pytest.importorskip(module, exc_type=ImportError)  # the lab raises ImportError naming its extra


def browser_paths():
    """(chromium, chromedriver), or skip the test with one line; under CI a skip is a failure."""
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if chromium and driver:
        return chromium, driver
    reason = "Chromium and chromium-driver are not installed (make browser installs them)"
    if under_ci():
        pytest.fail(f"CI=true: {reason}")
    pytest.skip(reason)


class Server:
    """`python -m plantwright_lab.explorer --port 0` in a child process, which keeps this
    process's environment (the sanitizer run's module and runtime included)."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "plantwright_lab.explorer", "--port", "0", *arguments],
            cwd=ROOT,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.stderr_lines = []
        self._stderr = threading.Thread(target=self._drain_stderr, daemon=True)
        self._stderr.start()
        self.first_line = self._first_line()
        match = re.fullmatch(r"plantwright explorer: (http://([^/]+):(\d+)/)", self.first_line)
        if match is None:
            self.stop()
            raise AssertionError(f"unexpected first line {self.first_line!r}; stderr: {self.stderr}")
        self.url, self.host, self.port = match[1], match[2], int(match[3])

    def _drain_stderr(self):
        for line in self.process.stderr:
            self.stderr_lines.append(line)

    def _first_line(self):
        lines = []
        reader = threading.Thread(target=lambda: lines.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(HANG_GUARD)
        if not lines:
            self.stop()
            raise AssertionError(f"the server printed nothing; stderr: {self.stderr}")
        return lines[0].rstrip("\n")

    @property
    def stderr(self):
        return "".join(self.stderr_lines)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(HANG_GUARD)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stderr.join(HANG_GUARD)
        self.process.stdout.close()


def start_browser(chromium, chromedriver, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in (
        "--headless=new",
        "--no-sandbox",  # root in a container has no user namespace for it
        "--disable-gpu",
        "--disable-dev-shm-usage",
        f"--user-data-dir={profile}",  # a fresh profile: no cache, no state from other runs
        "--window-size=1500,1100",
        "--hide-scrollbars",
        # Every name but the loopback fails to resolve: the page must load with no network.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    environment = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    service = Service(executable_path=chromedriver, env=environment)
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_script_timeout(HANG_GUARD)
    driver.set_page_load_timeout(HANG_GUARD)
    return driver


def new_profile():
    return tempfile.mkdtemp(prefix="explorer-chromium-")


# -- reading the page --------------------------------------------------------------------------------
# Values are read from the browser's own copies of the Bokeh models: what the page holds, after the
# server's changes have crossed the websocket.
MODEL = "Bokeh.documents[0].get_model_by_name(arguments[0])"


def ready(driver):
    return driver.execute_script(
        "return window.Bokeh !== undefined && Bokeh.documents.length > 0"
        " && Bokeh.documents[0].get_model_by_name('controller') !== null"
        " && Bokeh.documents[0].get_model_by_name('controller').text.length > 0"
        " && Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name('splane')) !== undefined"
    )


def prop(driver, name, attribute):
    return driver.execute_script(f"return {MODEL}[arguments[1]];", name, attribute)


def columns(driver, name):
    """A ColumnDataSource's columns as lists (multi-line columns as lists of lists)."""
    return driver.execute_script(
        f"""
        const data = {MODEL}.data, out = {{}};
        for (const [key, value] of Object.entries(data))
            out[key] = Array.from(value,
                v => (v !== null && typeof v === 'object' && 'length' in v) ? Array.from(v) : v);
        return out;""",
        name,
    )


def text_of(html):
    """The visible text of a Div's HTML, whitespace collapsed."""
    import html as html_module

    return " ".join(html_module.unescape(re.sub(r"<[^>]+>", " ", html)).split())


def view_element(driver, name, element="el"):
    return driver.execute_script(f"return Bokeh.index.find_one({MODEL})[arguments[1]];", name, element)


# -- acting on it --------------------------------------------------------------------------------------
def type_into(driver, name, text):
    """Replaces a text field's content and presses Enter, which commits it as a person's would."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    field = view_element(driver, name, "input_el")
    field.click()
    # Typing replaces the selected text. Keys go to whatever has the focus: an element's own
    # send_keys would refocus the field (inside a shadow root) and move the caret to the end.
    driver.execute_script("arguments[0].select();", field)
    ActionChains(driver).send_keys(text, Keys.ENTER).perform()


def button(driver, name, index=0):
    """The index-th button of a button widget (a group's buttons in order, or a toggle's one)."""
    return driver.execute_script(
        f"return Bokeh.index.find_one({MODEL}).shadow_el.querySelectorAll('.bk-btn')[arguments[1]];", name, index
    )


def pixel_of(driver, x, y):
    """Where the data point (x, y) of the s-plane is, as an offset from the centre of the element
    that receives the plot's pointer events."""
    return driver.execute_script(
        f"""
        const view = Bokeh.index.find_one({MODEL}), box = view.canvas_view.events_el.getBoundingClientRect();
        return [view.frame.x_scale.compute(arguments[1]) - box.width / 2,
                view.frame.y_scale.compute(arguments[2]) - box.height / 2];""",
        "splane",
        x,
        y,
    )


def events_element(driver):
    return driver.execute_script(f"return Bokeh.index.find_one({MODEL}).canvas_view.events_el;", "splane")


def plane_in_view(driver):
    """Scrolls the s-plane into the middle of the window (a click on a control further down may
    have scrolled part of it out), so that every point of it can be pointed at."""
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", events_element(driver))


def click_plane(driver, x, y):
    from selenium.webdriver.common.action_chains import ActionChains

    plane_in_view(driver)
    dx, dy = pixel_of(driver, x, y)
    ActionChains(driver).move_to_element_with_offset(events_element(driver), round(dx), round(dy)).click().perform()


def drag_plane(driver, points):
    """Presses at the first point, moves through the others and releases at the last."""
    from selenium.webdriver.common.action_chains import ActionChains

    plane_in_view(driver)
    element = events_element(driver)
    offsets = [tuple(round(v) for v in pixel_of(driver, x, y)) for x, y in points]
    chain = ActionChains(driver).move_to_element_with_offset(element, *offsets[0]).click_and_hold()
    for (x0, y0), (x1, y1) in itertools.pairwise(offsets):
        chain = chain.move_by_offset(x1 - x0, y1 - y0)
    chain.release().perform()


def data_per_pixel(driver):
    return driver.execute_script(
        f"""
        const view = Bokeh.index.find_one({MODEL});
        return [Math.abs(view.frame.x_scale.invert(1) - view.frame.x_scale.invert(0)),
                Math.abs(view.frame.y_scale.invert(1) - view.frame.y_scale.invert(0))];""",
        "splane",
    )


def target_settled(driver):
    """The target channel is idle: the server answered the newest position sent, and none waits."""
    return driver.execute_script(
        f"""
        const st = window.__plantwright_target, request = {MODEL};
        return st !== undefined && !st.busy && st.pending === null && request.answered === st.seq
            && request.point.length >= 3 && request.point[2] === st.seq;""",
        "channel",
    )


def set_viewport(driver, width, height):
    """Makes the page's viewport exactly `width` x `height` CSS pixels (None: the window's again)."""
    if width is None:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        return
    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
    )


# Every element the page shows, in the document and in every shadow root (Bokeh draws each widget
# in one), checked for what a person would see as broken: a box reaching past the window's sides,
# text wider than its own box (cut off, or scrolled sideways within it), a select whose chosen
# entry is wider than the select, a plot title running past its panel.
LAYOUT_PROBLEMS = """
const problems = [], width = window.innerWidth;
function* walk(root) {
    for (const element of root.querySelectorAll('*')) {
        yield element;
        if (element.shadowRoot) yield* walk(element.shadowRoot);
    }
}
function describe(element) {
    let text = (element.innerText || element.value || '').trim().replace(/\\s+/g, ' ');
    return `${element.tagName.toLowerCase()}.${element.className} "${text.slice(0, 60)}"`;
}
const measure = document.createElement('canvas').getContext('2d');
for (const element of walk(document)) {
    const style = getComputedStyle(element);
    if (style.display === 'none' || style.visibility === 'hidden') continue;
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    const ownText = Array.from(element.childNodes).some(n => n.nodeType === 3 && n.textContent.trim() !== '');
    // What a person sees: text, fields, buttons and what plots draw on. (A plot's renderers have
    // empty elements of their own that reach as far as their data; the canvas clips them.)
    const seen = ownText || ['INPUT', 'SELECT', 'BUTTON', 'CANVAS', 'IMG', 'svg'].includes(element.tagName);
    if (seen && (box.left < -0.5 || box.right > width + 0.5))
        problems.push(`outside the window (${Math.round(box.left)}..${Math.round(box.right)}): ` + describe(element));
    if ((ownText || element.tagName === 'INPUT') && element.clientWidth > 0
            && element.scrollWidth > element.clientWidth + 1)
        problems.push(`text wider than its box (${element.scrollWidth} > ${element.clientWidth}): `
                      + describe(element));
    if (element.tagName === 'SELECT' && element.selectedIndex >= 0) {
        measure.font = style.font;
        const text = element.options[element.selectedIndex].text;
        const room = element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        if (measure.measureText(text).width > room)
            problems.push(`select entry wider than the select: ${describe(element)} "${text}"`);
    }
}
if (document.documentElement.scrollWidth > width)
    problems.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
for (const view of Bokeh.index.all_views ? Bokeh.index.all_views() : []) {
    if (view.renderer_views === undefined) continue;
    for (const title of view.renderer_views.values()) {
        if (title.constructor.name !== 'TitleView' || !title.model.text) continue;
        measure.font = title.visuals.text.font_value();
        const right = title.layout.bbox.left + measure.measureText(title.model.text).width;
        if (right > title.layout.bbox.right + 0.5)
            problems.push(`plot title runs past its panel (${Math.round(right)} > ${title.layout.bbox.right}): ` +
                          `"${title.model.text}"`);
    }
}
return problems;
"""


def layout_problems(driver):
    return driver.execute_script(LAYOUT_PROBLEMS)


def in_view(driver, name):
    """The model's element lies wholly inside the viewport as the page opens (no scrolling)."""
    return driver.execute_script(
        f"""
        const box = Bokeh.index.find_one({MODEL}).el.getBoundingClientRect();
        return box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth
            && box.height > 0;""",
        name,
    )


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def revision(driver):
    return prop(driver, "channel", "revision")


def wait(driver, condition, message=""):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, HANG_GUARD, poll_frequency=0.05).until(condition, message)


def wait_handled(driver, before):
    """Waits until the server has handled a change made after `before` was read (its revision
    rose and the target channel is idle); returns the new revision."""
    wait(
        driver,
        lambda d: revision(d) > before and target_settled_or_unused(d),
        f"the server did not handle the change (revision stayed {before})",
    )
    return revision(driver)


def target_settled_or_unused(driver):
    return driver.execute_script(
        "return window.__plantwright_target === undefined || "
        "(!window.__plantwright_target.busy && window.__plantwright_target.pending === null);"
    )


def assert_not_blank(png):
    """The screenshot shows a page, not one flat colour: several colours each cover a sizeable
    part of it."""
    import io

    from PIL import Image

    image = Image.open(io.BytesIO(png)).convert("RGB")
    width, height = image.size
    assert width >= 800 and height >= 600, image.size
    counts = sorted((count for count, _ in image.getcolors(maxcolors=width * height)), reverse=True)
    total = width * height
    assert counts[0] / total < 0.9, f"one colour covers {counts[0] / total:.0%} of the screenshot"
    sizeable = [count for count in counts if count / total >= 0.005]
    assert len(sizeable) >= 3, f"only {len(sizeable)} colours cover more than 0.5 % each"


def run_limited(code, *, timeout, memory):
    """Runs `code` in a fresh interpreter (cwd: the checkout) with at most `memory` bytes of address
    space and `timeout` seconds, and returns (returncode, stdout, stderr). The child gets its own
    process group, which is killed whole on a timeout: the worker processes it may have started
    go with it. A timeout fails the calling test with what the child printed so far."""
    __tracebackhide__ = True
    import resource
    import signal

    def limit():
        if ADDRESS_SPACE_LIMITS:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    process = subprocess.Popen(
        [sys.executable, "-c", code],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=limit,
        start_new_session=True,
    )
    timed_out = False
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)  # whatever it left running
        except ProcessLookupError:
            pass
    if timed_out:
        pytest.fail(f"the child ran past {timeout} s\n--- stdout:\n{stdout[-3000:]}\n--- stderr:\n{stderr[-3000:]}")
    return process.returncode, stdout, stderr


def wait_for(condition, what="the condition"):
    """Polls `condition` until it holds; the guard only stops a hang."""
    import time

    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not hold within {HANG_GUARD} s")
        time.sleep(0.02)
