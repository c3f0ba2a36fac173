"""The root locus data (branches that start at the open-loop poles, move continuously and pass
through hand-computed points; the real-axis rule; a view framed on the target) and its picture,
rendered to PNG and read back for what matters, not compared by pixels."""

import math

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.image
import matplotlib.pyplot as plt

from plantwright_lab import design, plot_root_locus, plot_step, requirements, root_locus, step_response, system, target

SERVO = system(poles=[0, -1, -5])
SERVO_TARGET = target(zeta=0.5, wn=2.0)


def largest_step_in_view(locus, branches):
    """The longest step between neighbouring gains of a branch that starts inside the view."""
    start = branches[:, :-1]
    inside = (
        (locus.xlim[0] < start.real)
        & (start.real < locus.xlim[1])
        & (locus.ylim[0] < start.imag)
        & (start.imag < locus.ylim[1])
    )
    return np.max(np.abs(np.diff(branches, axis=1))[inside])


@pytest.fixture(scope="module")
def servo_lead_lag():
    return design(SERVO, requirements(SERVO_TARGET, ramp_error=0.05))


def test_branches_start_at_the_open_loop_poles_and_move_continuously(servo_lead_lag):
    locus = root_locus(SERVO, servo_lead_lag.controller, target=SERVO_TARGET)
    assert locus.gains[0] == 0 and np.all(np.diff(locus.gains) > 0)
    assert locus.branches.shape == (5, locus.gains.size)
    start = sorted(locus.branches[:, 0], key=lambda c: c.real)
    assert start == pytest.approx(sorted(locus.open_loop_poles, key=lambda c: c.real), abs=1e-12)
    # Inside the view every step is small: no jumps from one branch to another.
    assert largest_step_in_view(locus, locus.branches) < 0.05 * (locus.xlim[1] - locus.xlim[0])


def test_breakaway_of_a_double_integrator_loop():
    # K/(s(s + 2)): poles at -1 ± √(1 - K); they meet at -1 for K = 1 and then rise vertically.
    locus = root_locus(system(poles=[0, -2]))
    upper = locus.branches[np.argmax(np.max(locus.branches.imag, axis=1))]
    vertical = upper[locus.gains > 1.0]
    assert np.allclose(vertical.real, -1.0, atol=1e-6)
    assert np.allclose(vertical.imag, np.sqrt(locus.gains[locus.gains > 1.0] - 1.0), rtol=1e-6)
    # The step near the breakaway is small although the roots move like √(1 - K) there.
    assert largest_step_in_view(locus, upper[None, :]) < 0.05 * (locus.xlim[1] - locus.xlim[0])


@pytest.mark.parametrize(
    "zeros, poles, gain, segments",
    [
        ([], [0, -1, -5], 1.0, [(-1, 0), (-math.inf, -5)]),
        ([-2], [0, -1], 1.0, [(-1, 0), (-math.inf, -2)]),
        ([], [0, -1, -5], -1.0, [(-5, -1), (0, math.inf)]),  # a negative loop gain: the complementary locus
        ([], [-1 + 1j, -1 - 1j], 1.0, []),
    ],
)
def test_real_axis_segments(zeros, poles, gain, segments):
    locus = root_locus(system(zeros, poles, gain))
    assert sorted(map(tuple, locus.real_segments.tolist())) == sorted(segments)


def test_view_frames_the_target_and_leaves_out_a_far_lead_pole(servo_lead_lag):
    locus = root_locus(SERVO, servo_lead_lag.controller, target=SERVO_TARGET)
    (left, right), (bottom, top) = locus.xlim, locus.ylim
    s = complex(SERVO_TARGET.real, SERVO_TARGET.imag)
    assert left < s.real < right and bottom < -s.imag < s.imag < top and left < 0 < right
    far_lead_pole = min(locus.open_loop_poles.real)
    assert far_lead_pole < -19 and far_lead_pole < left  # about -19.5: outside the view
    # The selected gain's closed-loop poles include the target.
    assert min(abs(locus.selected_poles - s)) < 1e-9
    assert locus.selected_gain == servo_lead_lag.controller.gain


def rendered(fig, tmp_path):
    path = tmp_path / "figure.png"
    fig.savefig(path, dpi=60)
    pixels = matplotlib.image.imread(path)
    assert pixels.ndim == 3 and pixels.shape[2] in (3, 4) and pixels[..., :3].std() > 0.05
    return pixels


def artists(ax, gid):
    return [a for a in ax.get_children() if a.get_gid() == gid]


def test_root_locus_picture(servo_lead_lag, tmp_path):
    fig, ax = plt.subplots()
    assert plot_root_locus(SERVO, servo_lead_lag.controller, target=SERVO_TARGET, ax=ax) is ax
    rendered(fig, tmp_path)  # drawing applies the equal aspect, which may widen one range
    assert len(artists(ax, "branch")) == 5
    assert artists(ax, "real-axis-segment")
    assert artists(ax, "zeta-grid") and artists(ax, "wn-grid")
    (poles,), (zeros,), (stars,), (squares,) = (
        artists(ax, g) for g in ("open-loop-poles", "open-loop-zeros", "target", "selected-poles")
    )
    assert (poles.get_marker(), zeros.get_marker(), stars.get_marker(), squares.get_marker()) == ("x", "o", "*", "s")
    assert len(poles.get_xdata()) == 5 and len(squares.get_xdata()) == 5
    (text,) = artists(ax, "gain")
    assert text.get_text() == f"K = {servo_lead_lag.controller.gain:.6g}"
    (left, right), (bottom, top) = ax.get_xlim(), ax.get_ylim()
    for x, y in zip(stars.get_xdata(), stars.get_ydata(), strict=True):
        assert left < x < right and bottom < y < top
    plt.close(fig)


def test_step_picture(servo_lead_lag, tmp_path):
    fig, ax = plt.subplots()
    response = step_response(SERVO, servo_lead_lag.controller)
    assert plot_step(SERVO, servo_lead_lag.controller, ax=ax) is ax
    rendered(fig, tmp_path)
    (line,) = artists(ax, "response")
    assert np.max(line.get_ydata()) == pytest.approx(1 + response.overshoot / 100, rel=1e-3)
    assert artists(ax, "settling-band") and artists(ax, "final-value") and artists(ax, "peak")
    (settling,) = artists(ax, "settling-time")
    assert settling.get_xdata()[0] == pytest.approx(response.settling_time)
    assert ax.get_xlim()[1] > response.settling_time
    plt.close(fig)


def test_unstable_step_picture(tmp_path):
    fig, ax = plt.subplots()
    plot_step(system(poles=[0, -1, -2]), system(gain=10.0), ax=ax)
    rendered(fig, tmp_path)
    assert artists(ax, "unstable") and not artists(ax, "settling-band")
    plt.close(fig)


def test_design_plot_draws_both(servo_lead_lag, tmp_path):
    fig = servo_lead_lag.plot()
    rendered(fig, tmp_path)
    locus_ax, step_ax = fig.axes[:2]
    assert len(artists(locus_ax, "branch")) == 5 and artists(step_ax, "response")
    plt.close(fig)
