"""The root locus: closed-loop poles of K·P(s)·C(s) as the gain runs from 0 outwards.

The gains are chosen adaptively: a geometric sweep around the gain that matters (the selected
one, or the one that puts a pole on the target), refined by bisection wherever a root moves more
than a small part of the view between two gains, so that the branches stay smooth where they
move fast (next to a breakaway point, the roots move like the square root of the gain). Each
branch is then followed from gain to gain by the assignment of least total distance.
"""

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from scipy.optimize import linear_sum_assignment  # type: ignore[import-untyped]

from plantwright import System

from ._arguments import optional_system, require_system
from ._conversions import require_pairs, to_complex, zpk
from ._loop import LoopBatch
from ._types import ComplexArray, FloatArray, Location

if TYPE_CHECKING:
    from matplotlib.axes import Axes

SWEEP_DECADES = 6.0  # each side of the reference gain
SWEEP_POINTS = 241
MAX_POINTS = 6000
STEP_FRACTION = 0.01  # of the view's width: the largest step a root may take between two gains
VIEW_REACH = 3.0  # features within this many target radii are framed
REAL = 1e-12  # a root whose imaginary part is this small relative to its size is real


@dataclass(frozen=True)
class RootLocus:
    """The data of a root-locus picture.

    `gains` are values of the controller's gain (of a multiplier on the plant when there is no
    controller), from 0 outwards in the direction of the selected gain's sign; `branches` has one
    row per branch, the closed-loop poles at each gain, traced continuously. `real_segments` are
    the (left, right) ends of the parts of the real axis that belong to the locus (left may be
    -inf). `selected_gain` is the controller's own gain and `selected_poles` the closed-loop poles
    there. `xlim` and `ylim` frame what matters: the target, the closed-loop poles near it, and
    the open-loop poles and zeros near those; far lead poles stay outside.
    """

    gains: FloatArray
    branches: ComplexArray
    real_segments: FloatArray
    open_loop_poles: ComplexArray
    open_loop_zeros: ComplexArray
    target: complex | None
    selected_gain: float | None
    selected_poles: ComplexArray
    xlim: tuple[float, float]
    ylim: tuple[float, float]


def _batch(zeros: ComplexArray, poles: ComplexArray, loop_gains: FloatArray) -> LoopBatch:
    count = loop_gains.size
    return LoopBatch(
        np.broadcast_to(zeros, (count, zeros.size)).copy(),
        np.broadcast_to(poles, (count, poles.size)).copy(),
        loop_gains.astype(np.float64),
    )


def _reference_gain(zeros: ComplexArray, poles: ComplexArray, point: complex) -> float:
    """|D/N| at a point: the loop gain that puts a closed-loop pole there if the angle fits."""
    n = np.prod(point - zeros) if zeros.size else 1.0
    d = np.prod(point - poles) if poles.size else 1.0
    value = abs(d) / abs(n) if abs(n) > 0 else math.inf
    return value if math.isfinite(value) and value > 0 else 1.0


def real_axis_segments(zeros: ComplexArray, poles: ComplexArray, sign: float) -> FloatArray:
    """Parts of the real axis on the locus: for a positive loop gain, left of an odd number of
    real poles and zeros; for a negative one, left of an even number."""

    def is_real(values: ComplexArray) -> ComplexArray:
        return values[np.abs(values.imag) <= REAL * np.maximum(np.abs(values), 1.0)]

    points = np.sort(np.concatenate((is_real(zeros).real, is_real(poles).real)))[::-1]
    edges = [math.inf, *points.tolist(), -math.inf]
    segments = []
    for count in range(len(edges) - 1):
        right, left = edges[count], edges[count + 1]
        on_locus = (count % 2 == 1) if sign > 0 else (count % 2 == 0)
        if on_locus and right > left:
            segments.append((left, right))
    return np.array(segments, dtype=np.float64).reshape(-1, 2)


def _trace(
    zeros: ComplexArray,
    poles: ComplexArray,
    scale: float,
    loop_factor: float,
    reference: float,
    xlim: tuple[float, float],
    ylim: tuple[float, float],
) -> tuple[FloatArray, ComplexArray]:
    width, height = xlim[1] - xlim[0], ylim[1] - ylim[0]
    centre = complex((xlim[0] + xlim[1]) / 2, (ylim[0] + ylim[1]) / 2)
    gains = np.concatenate(([0.0], reference * np.logspace(-SWEEP_DECADES, SWEEP_DECADES, SWEEP_POINTS)))

    def roots(g: FloatArray) -> ComplexArray:
        return _batch(zeros, poles, g * loop_factor).closed_loop_poles()

    values = roots(gains)
    for _ in range(12):
        if gains.size >= MAX_POINTS:
            break
        # The largest distance a root inside the view (widened by half) moves between neighbouring
        # gains; the set distance needs no matching. Roots far outside may take long steps.
        a, b = values[:-1], values[1:]
        if a.shape[1]:
            step = np.min(np.abs(a[:, :, None] - b[:, None, :]), axis=2)
            inside = (np.abs(a.real - centre.real) <= 0.75 * width) & (np.abs(a.imag - centre.imag) <= 0.75 * height)
            gap = np.max(np.where(inside, step, 0.0), axis=1)
        else:
            gap = np.zeros(0)
        coarse = np.flatnonzero(gap > STEP_FRACTION * max(width, height))
        if coarse.size == 0:
            break
        coarse = coarse[: MAX_POINTS - gains.size]
        lo, hi = gains[coarse], gains[coarse + 1]
        middle = np.where(lo > 0, np.sqrt(lo * hi), hi / 2.0)
        new = roots(middle)
        gains = np.insert(gains, coarse + 1, middle)
        values = np.insert(values, coarse + 1, new, axis=0)
    branches = np.empty_like(values)
    branches[0] = values[0]
    for i in range(1, values.shape[0]):
        current = values[i]
        if not np.all(np.isfinite(current)) or not np.all(np.isfinite(branches[i - 1])):
            branches[i] = current
            continue
        cost = np.abs(branches[i - 1][:, None] - current[None, :])
        rows, cols = linear_sum_assignment(cost)
        branches[i, rows] = current[cols]
    return gains * scale, branches.T.copy()


def _view(
    target: complex | None, selected: ComplexArray, poles: ComplexArray, zeros: ComplexArray
) -> tuple[tuple[float, float], tuple[float, float]]:
    finite = np.concatenate((poles, zeros))
    finite = finite[np.isfinite(finite)]
    selected = selected[np.isfinite(selected)]
    if target is not None and math.isfinite(abs(target)) and abs(target) > 0:
        radius = abs(target)
        core = [target, target.conjugate()]
    elif selected.size:
        # The slowest closed-loop poles are the ones that matter.
        slowest = selected[np.argsort(np.abs(selected.real))[: min(2, selected.size)]]
        radius = float(np.max(np.abs(slowest))) or 1.0
        core = list(slowest)
    else:
        radius = float(np.max(np.abs(finite))) if finite.size and np.max(np.abs(finite)) > 0 else 1.0
        core = []
    reach = VIEW_REACH * radius
    nearby = [complex(p) for p in np.concatenate((finite, selected)) if abs(p) <= reach]
    points = np.array(core + nearby + [0j], dtype=np.complex128)
    left, right = float(points.real.min()), float(points.real.max())
    top = float(np.abs(points.imag).max())
    span = max(right - left, 2 * top, 0.2 * radius)
    margin = 0.12 * span + 0.05 * radius
    return (left - margin, right + margin), (-(top + margin), top + margin)


def root_locus(plant: System, controller: System | None = None, *, target: Location | None = None) -> RootLocus:
    """The root locus of the loop of `plant` and `controller`, computed with NumPy/SciPy.

    With a controller, the gain that runs is the controller's gain (its zeros and poles fixed)
    and the selected gain is the controller's own; without one, it is a multiplier on the plant
    and nothing is selected. `target` is marked and framed.
    """
    require_pairs(require_system(plant, "plant"), "plant")
    checked = optional_system(controller, "controller")
    if checked is not None:
        require_pairs(checked, "controller")
    pz, pp, pk = zpk(plant)
    if controller is not None:
        cz, cp, ck = zpk(controller)
        selected_gain: float | None = ck
    else:
        cz, cp, selected_gain = np.zeros(0, np.complex128), np.zeros(0, np.complex128), None
    zeros, poles = np.concatenate((pz, cz)), np.concatenate((pp, cp))
    s_target = None
    if target is not None:
        t = to_complex(target, "target")
        s_target = complex(t.real, t.imag)
    selected = (
        _batch(zeros, poles, np.array([pk * selected_gain])).closed_loop_poles()[0]
        if selected_gain is not None and math.isfinite(selected_gain)
        else np.zeros(0, np.complex128)
    )
    xlim, ylim = _view(s_target, selected, poles, zeros)
    direction = -1.0 if selected_gain is not None and selected_gain < 0 else 1.0
    loop_factor = pk * direction
    finite_selected = selected_gain is not None and math.isfinite(selected_gain) and selected_gain != 0
    if finite_selected:
        assert selected_gain is not None
        reference = abs(selected_gain)
    else:
        point = s_target if s_target is not None else complex(np.mean(xlim), np.max(ylim) / 2)
        reference = _reference_gain(zeros, poles, point) / max(abs(pk), 1e-300)
    if np.all(np.isfinite(zeros)) and np.all(np.isfinite(poles)) and math.isfinite(pk):
        gains, branches = _trace(zeros, poles, direction, loop_factor, reference, xlim, ylim)
        segments = real_axis_segments(zeros, poles, pk * direction)
    else:
        gains, branches = np.zeros(0), np.zeros((0, 0), np.complex128)
        segments = np.zeros((0, 2))
    return RootLocus(gains, branches, segments, poles, zeros, s_target, selected_gain, selected, xlim, ylim)


def _nice_steps(limit: float) -> FloatArray:
    from matplotlib.ticker import MaxNLocator

    ticks = np.asarray(MaxNLocator(nbins=5, steps=[1, 2, 2.5, 5, 10]).tick_values(0.0, limit), dtype=np.float64)
    return ticks[(ticks > 0) & (ticks <= limit * 1.000001)]


def _draw_grid(ax: "Axes", xlim: tuple[float, float], ylim: tuple[float, float]) -> None:
    """Rays of constant damping ratio and circles of constant natural frequency, labelled."""
    reach = math.hypot(min(xlim[0], 0.0), max(abs(ylim[0]), abs(ylim[1])))
    style = {"color": "0.6", "linewidth": 0.6, "linestyle": ":", "zorder": 0}
    for zeta in (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95):
        angle = math.acos(zeta)
        x, y = -reach * zeta, reach * math.sin(angle)
        for sign in (1, -1):
            ax.plot([0, x], [0, sign * y], gid="zeta-grid", **style)  # type: ignore[arg-type]
        # The label sits where the ray leaves the view through its top or left edge.
        scale = min(ylim[1] / y if y > 0 else math.inf, xlim[0] / x if x < 0 else math.inf) * 0.97
        if 0 < scale < math.inf:
            ax.text(
                x * scale,
                y * scale,
                f"{zeta:g}",
                fontsize=7,
                color="0.45",
                ha="center",
                va="center",
                clip_on=True,
                gid="zeta-label",
            )
    theta = np.linspace(math.pi / 2, 3 * math.pi / 2, 181)
    for wn in _nice_steps(reach):
        ax.plot(wn * np.cos(theta), wn * np.sin(theta), gid="wn-grid", **style)  # type: ignore[arg-type]
        if -wn > xlim[0]:
            ax.text(-wn, 0, f"{wn:g}", fontsize=7, color="0.45", ha="right", va="bottom", clip_on=True, gid="wn-label")


def plot_root_locus(
    plant: System,
    controller: System | None = None,
    *,
    target: Location | None = None,
    ax: "Axes | None" = None,
    locus: RootLocus | None = None,
) -> "Axes":
    """Draws the root locus: one line per branch, the real-axis segments, a damping-ratio and
    natural-frequency grid, the open-loop poles (×) and zeros (○), the target (★) and the
    closed-loop poles at the selected gain (■) with the gain written on the plot; returns the axes.
    """
    from ._plotting import axes_or_new, optional_data

    optional_data(locus, RootLocus, "locus", "root_locus()")
    ax = axes_or_new(ax)
    if locus is None:
        locus = root_locus(plant, controller, target=target)
    xlim, ylim = locus.xlim, locus.ylim
    ax.axhline(0, color="0.5", linewidth=0.6, zorder=0)
    ax.axvline(0, color="0.5", linewidth=0.6, zorder=0)
    _draw_grid(ax, xlim, ylim)
    for left, right in locus.real_segments:
        lo, hi = max(left, xlim[0] - (xlim[1] - xlim[0])), min(right, xlim[1] + (xlim[1] - xlim[0]))
        ax.plot(
            [lo, hi], [0, 0], color="tab:blue", linewidth=5, alpha=0.18, solid_capstyle="butt", gid="real-axis-segment"
        )
    for index, branch in enumerate(locus.branches):
        ax.plot(
            branch.real,
            branch.imag,
            color="tab:blue",
            linewidth=1.5,
            gid="branch",
            label="root locus" if index == 0 else None,
        )
    poles, zeros = locus.open_loop_poles, locus.open_loop_zeros
    ax.plot(
        poles.real,
        poles.imag,
        "x",
        color="black",
        markersize=9,
        mew=2,
        gid="open-loop-poles",
        label="open-loop poles",
        linestyle="none",
    )
    if zeros.size:
        ax.plot(
            zeros.real,
            zeros.imag,
            "o",
            mfc="none",
            color="black",
            markersize=9,
            mew=1.8,
            gid="open-loop-zeros",
            label="open-loop zeros",
            linestyle="none",
        )
    if locus.target is not None:
        s = locus.target
        ax.plot(
            [s.real, s.real],
            [s.imag, -s.imag],
            "*",
            color="tab:red",
            markersize=14,
            gid="target",
            label="target",
            linestyle="none",
        )
    if locus.selected_gain is not None and locus.selected_poles.size:
        p = locus.selected_poles
        ax.plot(
            p.real,
            p.imag,
            "s",
            mfc="none",
            color="tab:green",
            markersize=11,
            mew=2,
            gid="selected-poles",
            label="closed loop at the selected gain",
            linestyle="none",
        )
        ax.text(
            0.02,
            0.98,
            f"K = {locus.selected_gain:.6g}",
            transform=ax.transAxes,
            ha="left",
            va="top",
            fontsize=10,
            bbox={"facecolor": "white", "edgecolor": "0.7", "alpha": 0.9},
            gid="gain",
        )
    ax.set_xlim(*xlim)
    ax.set_ylim(*ylim)
    ax.set_aspect("equal", adjustable="box")  # true angles: the grid's rays are damping ratios
    ax.set_xlabel("real axis (1/s)")
    ax.set_ylabel("imaginary axis (rad/s)")
    ax.set_title("Root locus", fontsize=10)
    ax.legend(loc="lower left", fontsize=8, framealpha=0.9)
    return ax
