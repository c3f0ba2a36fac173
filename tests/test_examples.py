"""The scripts in examples/, run as a user runs them (a subprocess whose output is a pipe), with
their output read back: each must finish cleanly, print its reports in order with its own lines,
and show what its docstring promises."""

import math
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # every example uses the lab, which names its extra
ROOT = EXAMPLES.parent
pytestmark = pytest.mark.source_tree  # examples/ and the pictures in docs/


def run_example(name, *args, cwd):
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout


def report_headings(out):
    """The design reports' titles in the order they appear."""
    return [line for line in out.splitlines() if line in ("PD CONTROLLER DESIGN", "LEAD/LAG CONTROLLER DESIGN")]


def nearest_pole_line(out):
    """(damping ratio, natural frequency) of every 'closed-loop pole nearest the target' line."""
    return [
        (float(z), float(w))
        for z, w in re.findall(
            r"closed-loop pole nearest the target: \S+ \(damping ratio (\S+), natural frequency (\S+)\)", out
        )
    ]


def test_quickstart_walks_from_requirements_to_a_verified_design(tmp_path):
    out = run_example("quickstart.py", cwd=tmp_path)
    sections = out.split("=== ")[1:]
    assert len(sections) == 2
    for section in sections:
        lines = section.splitlines()
        # The plant and its requirements first, then the naive design, the tuned one, the check.
        assert re.match(r"the \S+ .*: overshoot <= [\d.]+ %, settling_time <= [\d.]+ s", lines[0])
        naive = next(line for line in lines if line.startswith("naive lead/lag at"))
        tuned = next(line for line in lines if line.startswith("tuned "))
        verified = next(line for line in lines if line.startswith("verified with SciPy"))
        assert lines.index(naive) < lines.index(tuned) < lines.index(verified)
        assert "-> misses" in naive  # the naive design misses what the tuned one meets
        assert tuned.endswith("-> meets every requirement")
        assert verified.endswith("-> meets every requirement")
        # The independent simulation agrees with the check's figures to the digits shown.
        shown = float(re.search(r"overshoot (\S+) %", tuned).group(1))
        simulated = float(re.search(r"overshoot (\S+) %", verified).group(1))
        assert abs(shown - simulated) <= 0.051
    ramp = float(re.search(r"ramp error (\S+) ->", sections[1]).group(1))
    assert ramp <= 0.05


def test_pd_design_meets_the_slow_target_and_refuses_the_fast_one(tmp_path):
    out = run_example("pd_design.py", cwd=tmp_path)
    first, second = out.split("=== target: ")[1:]
    assert first.index("\n") < first.index("PD CONTROLLER DESIGN")  # the heading came before its report
    assert nearest_pole_line(first) == [(0.5, 2.0)]
    assert "controller: C(s) = 7.0000 (s + 2.2857)" in first
    assert "\tPD control NOT POSSIBLE for this system, QUITTING\n\n" in second
    assert "CONTROL GAIN SELECTION" not in second
    assert second.endswith("refused: the returned controller has gain 1.0 and no zeros or poles\n")


def test_lead_lag_tracking_reaches_the_position_constant(tmp_path):
    out = run_example("lead_lag_tracking.py", cwd=tmp_path)
    wanted_kp = float(re.search(r"wanted: Kp >= (\S+),", out).group(1))
    assert wanted_kp == 49.0
    assert out.index("wanted: Kp") < out.index("LEAD/LAG CONTROLLER DESIGN")
    assert "ADDING LAG CONTROLLER" in out
    kp, error = re.search(r"designed loop: Kp = (\S+), step error (\S+)%", out).groups()
    assert float(kp) >= wanted_kp and float(error) <= 2.0
    assert nearest_pole_line(out) == [(0.6, 4.0)]


def test_textbook_plants_all_meet_their_damping_targets(tmp_path):
    out = run_example("textbook_plants.py", cwd=tmp_path)
    assert report_headings(out) == []  # the reports were captured, not shown
    rows = re.findall(
        r"^(.+?)\s+(pd|lead_lag)\s+(\S+) @ (\S+) (\S+) @ (\S+)\s+(\S+) (\S+)j\s+(yes|no)\s+(yes|no)\s+(\d+)$", out, re.M
    )
    assert len(rows) == len(out.splitlines()) - 1 == 5
    for name, _, zeta, wn, got_zeta, got_wn, *_ in rows:
        assert (got_zeta, got_wn) == (zeta, wn), name
    # The docstring's point: the last loop meets its target but is unstable through other branches,
    # and the verdict has a warning for it.
    assert [row[8] for row in rows] == ["yes", "yes", "yes", "yes", "no"]
    assert int(rows[-1][10]) >= 1


def closed_loop_poles_printed(out):
    line = re.search(r"closed-loop poles at k = \S+: (.+)", out).group(1)
    return [complex(p) for p in line.split(", ")]


def png_size(path):
    """(width, height) of a PNG, after checking that it is one and that it is not blank."""
    image = pytest.importorskip("matplotlib.image")
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pixels = image.imread(path)
    assert pixels[..., :3].std() > 0.05  # something is drawn
    return pixels.shape[1], pixels.shape[0]


def test_root_locus_draws_the_design_and_regenerates_the_docs_picture(tmp_path):
    png = tmp_path / "design.png"
    out = run_example("root_locus.py", "--output", str(png), cwd=tmp_path)
    assert f"root locus and step response written to {png}" in out
    assert min(abs(p - complex(-1.0, 3**0.5)) for p in closed_loop_poles_printed(out)) < 1e-6
    # docs/design.png is this script's output: the same picture, up to the antialiasing that
    # another matplotlib may draw differently.
    docs_picture = ROOT / "docs" / "design.png"
    assert png_size(png) == png_size(docs_picture)
    image = pytest.importorskip("matplotlib.image")
    difference = abs(image.imread(png)[..., :3] - image.imread(docs_picture)[..., :3])
    assert (difference > 0.25).mean() < 0.002, (
        "docs/design.png is out of date: python examples/root_locus.py --output docs/design.png"
    )


def test_design_map_example(tmp_path):
    out = run_example("design_map.py", "--output", str(tmp_path / "map.png"), cwd=tmp_path)
    ok, dominant, stable = map(int, re.search(r"3600 designs: (\d+) ok, (\d+) dominant, (\d+) stable", out).groups())
    assert 0 < ok <= dominant <= stable < 3600
    png_size(tmp_path / "map.png")
    assert not (tmp_path / "design_map.png").exists()


def assert_same_picture(png, docs_picture, command):
    """The docs' picture is the script's output: the same size, and the same pixels up to the
    antialiasing that another matplotlib may draw differently."""
    image = pytest.importorskip("matplotlib.image")
    assert png_size(png) == png_size(docs_picture)
    difference = abs(image.imread(png)[..., :3] - image.imread(docs_picture)[..., :3])
    assert (difference > 0.25).mean() < 0.002, f"{docs_picture.name} is out of date: {command}"


def test_frequency_prints_the_margins_and_regenerates_the_docs_pictures(tmp_path):
    bode_png, nyquist_png = tmp_path / "bode.png", tmp_path / "nyquist.png"
    out = run_example("frequency.py", "--bode", str(bode_png), "--nyquist", str(nyquist_png), cwd=tmp_path)
    high = float(re.search(r"^gain range: 0 < k < (\S+)$", out, re.M).group(1))
    margin_db = float(re.search(r"^gain margin: (\S+) dB at \S+ rad/s$", out, re.M).group(1))
    assert margin_db == pytest.approx(20 * math.log10(high), abs=0.01)
    phase_margin = float(re.search(r"^phase margin: (\S+)° at \S+ rad/s$", out, re.M).group(1))
    assert 30 < phase_margin < 60
    assert f"Bode plot written to {bode_png}" in out and f"Nyquist plot written to {nyquist_png}" in out
    command = "python examples/frequency.py --bode docs/bode.png --nyquist docs/nyquist.png"
    assert_same_picture(bode_png, ROOT / "docs" / "bode.png", command)
    assert_same_picture(nyquist_png, ROOT / "docs" / "nyquist.png", command)


def summary(out):
    gain = float(re.search(r"^Gain : (\S+)$", out, re.M).group(1))
    lists = {}
    for name in ("Poles", "Zeros"):
        text = re.search(rf"^{name}: (.*)$", out, re.M).group(1)
        lists[name] = [complex(float(a), float(b)) for a, b in re.findall(r"\((\S+) \+ (\S+)j\)", text)]
    return gain, lists["Zeros"], lists["Poles"]


def test_root_locus_step_response_agrees_with_an_independent_simulation(tmp_path):
    pytest.importorskip("control")
    signal = pytest.importorskip("scipy.signal")
    import numpy as np

    out = run_example("root_locus.py", "--output", str(tmp_path / "locus.png"), "--step", cwd=tmp_path)
    overshoot, settling = map(float, re.search(r"overshoot (\S+) %, settling time \(2 %\) (\S+) s", out).groups())

    # The closed loop from the report's summary and the example's plant 1/(s(s+1)(s+5)), simulated
    # with SciPy: the figures must describe this loop, not another one.
    gain, zeros, poles = summary(out)
    num = gain * np.real(np.poly(zeros))
    den = np.polyadd(np.real(np.poly([*poles, 0.0, -1.0, -5.0])), num)
    # The lag's slow closed-loop pole near -0.1 needs a long horizon: e^(-0.1 t) for 120 s.
    t = np.linspace(0.0, 120.0, 1_200_001)
    _, y = signal.step((num, den), T=t)
    final = num[-1] / den[-1]
    assert final == 1.0  # the loop has an integrator: no steady-state error for a step
    assert abs(y[-1] - final) < 1e-4
    expected_overshoot = 100.0 * (y.max() - final) / final
    outside = np.nonzero(np.abs(y - final) > 0.02 * final)[0]
    expected_settling = t[outside[-1] + 1]
    assert overshoot == pytest.approx(expected_overshoot, abs=0.05)
    assert settling == pytest.approx(expected_settling, rel=0.01)


def test_implementation_runs_the_compiled_controller_as_the_sampled_loop_and_regenerates_the_docs_picture(tmp_path):
    from conftest import c_compiler

    c_compiler()  # the example compiles the generated C
    import numpy as np
    from scipy import signal

    from plantwright_lab import design, discretize, requirements, system, target

    png = tmp_path / "implementation.png"
    out = run_example("implementation.py", "--output", str(png), cwd=tmp_path)
    figures = dict(re.findall(r"^(.+?): overshoot (\S+ %, settling time \S+ s)$", out, re.M))
    overshoot = {name: float(text.split()[0]) for name, text in figures.items()}
    settling = {name: float(text.split()[-2]) for name, text in figures.items()}

    # The sampled loop that the compiled controller ran, as SciPy sees it: the plant held and
    # sampled, the discrete controller, unity feedback, a unit step.
    plant = system(poles=[0, -1, -5])
    controller = design(plant, requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05)).controller
    discrete = discretize(controller, 0.05)
    held = signal.cont2discrete(signal.zpk2tf([], [0, -1, -5], 1.0), 0.05)
    num_p, den_p = np.ravel(held[0]), held[1]
    num_c, den_c = signal.zpk2tf(discrete.zeros, discrete.poles, discrete.gain)
    loop_num = np.polymul(num_c, num_p)
    loop_den = np.polyadd(np.polymul(den_c, den_p), loop_num)
    _, (y,) = signal.dstep((loop_num, loop_den, 0.05), n=600)
    assert overshoot["sampled loop"] == pytest.approx(100 * (y.max() - 1), abs=0.05)
    # Back-calculation settles near the unlimited loop; a clamp alone winds up and settles late.
    assert settling["sampled, |command| <= 5, back-calculation"] < settling["sampled loop"] + 2
    assert settling["sampled, |command| <= 5, clamp alone"] > 2 * settling["sampled, |command| <= 5, back-calculation"]

    docs_picture = ROOT / "docs" / "implementation.png"
    assert png_size(png) == png_size(docs_picture)
    image = pytest.importorskip("matplotlib.image")
    difference = abs(image.imread(png)[..., :3] - image.imread(docs_picture)[..., :3])
    assert (difference > 0.25).mean() < 0.002, (
        "docs/implementation.png is out of date: python examples/implementation.py --output docs/implementation.png"
    )
