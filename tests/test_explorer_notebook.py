"""explore() in a real Jupyter kernel: the cell shows the explorer, a person clicks in it (in
Chromium), and the kernel reads the design back through the handle."""

import json
import re
import shutil
import urllib.error
import urllib.request

import browser as b
import pytest

for _module in ("plantwright_lab", "bokeh", "selenium", "nbclient", "nbformat", "ipykernel"):
    b.need(_module)

import plantwright_lab as lab  # noqa: E402
from plantwright_lab.explorer.notebook import initial_state  # noqa: E402
from plantwright_lab.explorer.session import controller_text  # noqa: E402

KERNEL_TIMEOUT = 300  # seconds for one cell: only so that a broken kernel cannot hang the suite

START = """
from plantwright_lab import explore, requirements, system, target
handle = explore(system([], [0, -1, -5]), requirements(target(zeta=0.6, wn=2.5), ramp_error=0.1))
print("URL", handle.url)
handle
"""

READ_BACK = """
import json
design = handle.design
print("DESIGN", json.dumps({
    "controller": [design.controller.gain.hex(), [(z.real.hex(), z.imag.hex()) for z in design.controller.zeros],
                   [(p.real.hex(), p.imag.hex()) for p in design.controller.poles]],
    "target": [handle.spec.target.real, handle.spec.target.imag],
    "ramp_error": handle.spec.tracking_error,
    "plant": [[p.real, p.imag] for p in handle.plant.poles],
    "method": design.method,
}))
"""

STOP = """
handle.stop()
print("STOPPED", handle)
"""


def outputs(cell, kind):
    return "".join(o.get("text", "") for o in cell.outputs if o.get("name") == kind)


@pytest.fixture
def kernel(monkeypatch):
    """A Jupyter kernel of this interpreter, in the checkout, run one cell at a time."""
    import nbclient
    import nbformat

    monkeypatch.delenv("PYTEST_CURRENT_TEST", raising=False)
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(code) for code in (START, READ_BACK, STOP)])
    client = nbclient.NotebookClient(
        notebook, timeout=KERNEL_TIMEOUT, kernel_name="python3", resources={"metadata": {"path": str(b.ROOT)}}
    )
    with client.setup_kernel():
        yield lambda index: client.execute_cell(notebook.cells[index], index)


def test_explore_in_a_notebook_reads_back_what_the_page_shows(kernel, tmp_path):
    chromium, chromedriver = b.browser_paths()
    started = kernel(0)
    url = re.search(r"^URL (\S+)$", outputs(started, "stdout"), re.MULTILINE)[1]
    # The cell shows the page in a frame, and the handle says where it runs.
    html = "".join(o.get("data", {}).get("text/html", "") for o in started.outputs)
    assert "<iframe" in html and url.replace("&", "&amp;") in html
    results = [o["data"]["text/plain"] for o in started.outputs if o.get("output_type") == "execute_result"]
    assert results == [f"<plantwright explorer at {url} (running)>"]

    # The frame's page, driven as a person would: it starts from explore()'s plant and spec.
    profile = b.new_profile()
    driver = b.start_browser(chromium, chromedriver, profile)
    try:
        driver.get(url)
        b.wait(driver, b.ready, "the explorer did not come up")
        plant = lab.system([], [0, -1, -5])
        first = lab.target(zeta=0.6, wn=2.5)
        expected = lab.design(plant, lab.requirements(first, ramp_error=0.1), "lead_lag")
        assert b.text_of(b.prop(driver, "controller", "text")) == controller_text(expected.controller)
        assert b.prop(driver, "requirement", "value") == "ramp" and b.prop(driver, "error", "value") == "0.1"
        before = b.revision(driver)
        b.click_plane(driver, -1.8, 1.6)
        b.wait_handled(driver, before)
        x, y = b.prop(driver, "channel", "point")[:2]
        shown = b.text_of(b.prop(driver, "controller", "text"))
        assert b.console_errors(driver) == []
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)

    # The kernel reads back the design the page shows, bit for bit.
    read = kernel(1)
    design = json.loads(re.search(r"^DESIGN (.+)$", outputs(read, "stdout"), re.MULTILINE)[1])
    expected = lab.design(plant, lab.requirements(complex(x, y), ramp_error=0.1), "lead_lag")
    controller = expected.controller
    assert design["controller"] == [
        controller.gain.hex(),
        [[z.real.hex(), z.imag.hex()] for z in controller.zeros],
        [[p.real.hex(), p.imag.hex()] for p in controller.poles],
    ]
    assert shown.startswith(f"C(s) = {controller.gain:.6g}")
    assert design["target"] == [x, y] and design["ramp_error"] == 0.1 and design["method"] == "lead_lag"
    assert design["plant"] == [[0.0, 0.0], [-1.0, 0.0], [-5.0, 0.0]]

    # Stopped, the server answers no more.
    stopped = kernel(2)
    assert f"STOPPED <plantwright explorer at {url} (stopped)>" in outputs(stopped, "stdout")
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(url, timeout=b.HANG_GUARD)


@pytest.mark.parametrize(
    "plant, spec, error, message",
    [
        ("1/(s+1)", None, TypeError, "plant must be a plantwright System or None, got str"),
        (None, -1 + 1j, TypeError, "spec must be a plantwright ControllerSpec or None, got complex"),
        (lab.system([], [0, -1e7]), None, ValueError, "plant: poles: each pole must be 0 or of size between 1e-6"),
        (lab.system([], [0, -1], 1e20), None, ValueError, "plant: gain: its size must lie between 1e-12 and 1e12"),
        (None, lab.requirements(-1e7 + 1j), ValueError, "spec: target: |s| must lie between 1e-6 and 1e6"),
        (None, lab.requirements(-1 + 1j, pz_ratio=1e9), ValueError, "spec: pz_ratio must lie between 1 and 10000"),
    ],
)
def test_explore_refuses_what_the_page_would(plant, spec, error, message):
    with pytest.raises(error, match=re.escape(message)):
        initial_state(plant, spec)
    with pytest.raises(error, match=re.escape(message)):
        lab.explore(plant, spec)  # before any server starts
