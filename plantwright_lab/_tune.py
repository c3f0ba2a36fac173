"""From an engineer's requirements to a verified design: `tune()` searches the targets, the methods
and the methods' settings for designs that meet every bound, judged as ``check()`` judges.

The target that the bounds' damping ratio and natural frequency imply predicts the response only
when that pair dominates, and once a lead or lag section is added it often does not. So the
search does not trust the prediction: it designs at many targets over the useful part of the
left half-plane, with each method and its settings, and measures every design by its simulated
step figures and exact margins. A coarse pass over a grid comes first, then a local refinement
from the best designs found; the same inputs give the same result.

Ranking, among the designs that meet every bound: those that meet them with a margin of
MARGIN_FRACTION (2 %) come first, then the least control effort (the peak |u(t)| of the
unit-step response of C/(1 + PC), to three significant digits), then the largest phase margin.
"""

import html
import math
from collections.abc import Sequence
from concurrent.futures import Executor
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from plantwright import Complex, System

from ._bounds import (
    BOUNDS,
    LOWER_BOUNDS,
    PD_FILTER_FACTOR,
    TRACKING,
    UNITS,
    Bounds,
    control_effort,
    judge_bounds,
    make_bounds,
    margin_figures,
    spec_for,
)
from ._conversions import PlantData, describe, require_real, zpk
from ._design import Design, design
from ._loop import LoopBatch
from ._method import Method, check_method, pd_refused
from ._parallel import choose_executor, run_chunks
from ._report import silence_report
from ._robust import Robustness, plants_data, robust_worst, robustness_of
from ._targets import target as make_target
from ._types import ComplexArray, FloatArray

if TYPE_CHECKING:
    from matplotlib.axes import Axes

# Designs go through NumPy in chunks of this many, serial or parallel alike, so that a parallel
# search computes each design in the same batch as a serial one and agrees with it bit for bit.
# A chunk carries tens of milliseconds of work, which pays for shipping it to another process.
CHUNK_DESIGNS = 256
# The coarse pass: damping ratios of the targets, and natural frequencies per decade.
COARSE_ZETAS = 9
COARSE_PER_DECADE = 5
COARSE_MIN_FREQUENCIES, COARSE_MAX_FREQUENCIES = 8, 20
COARSE_PZ_RATIOS = (3.0, 10.0, 30.0)
DEFAULT_PZ, DEFAULT_ZT = 10.0, 10.0
# The refinement: how many starting designs, and how many rounds of a pattern search from each.
SEEDS = 6
ROUNDS = 10
# The search stays within these damping ratios and settings.
ZETA_RANGE = (0.03, 0.995)
PZ_RANGE = (1.1, 300.0)
ZT_RANGE = (1.2, 1000.0)
# How many distinct designs the result keeps, and how far apart two targets must be (relative to
# their size) to count as distinct with the same method and settings.
CANDIDATES = 5
DISTINCT = 0.05
DISTINCT_SETTING = math.log(1.25)
# With plants=, the designs judged on the whole sample: the best by the nominal ranking first.
ROBUST_SCREEN = 48
ROBUST_NEIGHBOURS = 3


@dataclass(frozen=True)
class Point:
    """One design to judge: the method, the target (angle from the negative real axis and the
    logarithm of the natural frequency) and the method's settings."""

    method: Method
    theta: float
    log_wn: float
    log_pz: float = math.log(DEFAULT_PZ)
    log_zt: float = math.log(DEFAULT_ZT)
    balanced: bool = False

    @property
    def target(self) -> complex:
        wn = math.exp(self.log_wn)
        return complex(-wn * math.cos(self.theta), wn * math.sin(self.theta))

    @property
    def pz_ratio(self) -> float:
        return math.exp(self.log_pz)

    @property
    def zt_ratio(self) -> float:
        return math.exp(self.log_zt)


@dataclass(frozen=True)
class Outcome:
    """What judging one design gave: its controller as plain values, the verdict against the
    bounds and the effort (NaN unless it meets them)."""

    error: bool
    meets: bool
    margin: bool
    worst: float
    effort: float
    violation: tuple[float, ...]
    figures: dict[str, float]


# What a chunk of designs gives back, as plain values.
ChunkResult = tuple[list[Outcome], list[tuple[float, list[complex], list[complex]]]]


def _plant(data: PlantData) -> System:
    zeros, poles, gain = data
    return System(
        float(gain),
        [Complex(z.real, z.imag) for z in zeros.tolist()],
        [Complex(p.real, p.imag) for p in poles.tolist()],
    )


def design_chunk(
    plant_data: PlantData,
    method: Method,
    targets: ComplexArray,
    pz: FloatArray,
    zt: FloatArray,
    balanced: list[bool],
    bound_values: dict[str, float],
) -> ChunkResult:
    """Designs and judges a chunk of designs of one method (a worker's task: plain values in,
    plain values out)."""
    plant = _plant(plant_data)
    bounds = Bounds(dict(bound_values))
    spec = spec_for(Complex(0.0, 1.0), bounds)
    run = plant.pd_control if method == "pd" else plant.lead_lag_control
    count = targets.size
    gain = np.empty(count)
    zeros: list[list[complex]] = []
    poles: list[list[complex]] = []
    with silence_report():
        for index, s in enumerate(targets.tolist()):
            spec.target = Complex(s.real, s.imag)
            if method == "lead_lag":
                spec.pz_ratio = float(pz[index])
                spec.zt_ratio = float(zt[index])
                spec.balanced = bool(balanced[index])
            controller = run(spec)
            gain[index] = controller.gain
            zeros.append([complex(z.real, z.imag) for z in controller.zeros])
            poles.append([complex(p.real, p.imag) for p in controller.poles])
    refused = np.zeros(count, dtype=bool)
    if method == "pd":
        roots = np.array([len(z) + len(p) for z, p in zip(zeros, poles, strict=True)], dtype=np.int64)
        refused = pd_refused(plant_data, targets, gain, roots)
    pz_, pp_, pk = plant_data
    outcomes: list[Outcome | None] = [None] * count
    shapes: dict[tuple[int, int], list[int]] = {}
    for index in range(count):
        shapes.setdefault((len(zeros[index]), len(poles[index])), []).append(index)
    for (m, n), members in shapes.items():
        rows = np.array(members)
        cz = np.array([zeros[i] for i in members], dtype=np.complex128).reshape(rows.size, m)
        cp = np.array([poles[i] for i in members], dtype=np.complex128).reshape(rows.size, n)
        batch = LoopBatch(
            np.concatenate((np.broadcast_to(pz_, (rows.size, pz_.size)), cz), axis=1),
            np.concatenate((np.broadcast_to(pp_, (rows.size, pp_.size)), cp), axis=1),
            pk * gain[rows],
        )
        rhp = np.any(cz.real > 0, axis=1) | np.any(cp.real > 0, axis=1)
        with np.errstate(all="ignore"):
            judged = judge_bounds(
                batch,
                targets[rows],
                bounds,
                negative=gain[rows] < 0,
                rhp=rhp,
                refused=refused[rows] | ~np.isfinite(gain[rows]),
            )
        meets = judged.meets
        effort = np.full(rows.size, np.nan)
        chosen = np.flatnonzero(meets)
        if chosen.size:
            filter_pole = None
            if method == "pd":
                filter_pole = -PD_FILTER_FACTOR * np.abs(targets[rows][chosen])
            effort[chosen] = control_effort(
                np.broadcast_to(pp_, (chosen.size, pp_.size)),
                cz[chosen],
                gain[rows][chosen],
                judged.poles[chosen],
                batch.characteristic[chosen, 0],
                filter_pole,
            )
        worst = judged.worst
        margin = judged.meets_with_margin
        for k, index in enumerate(members):
            outcomes[index] = Outcome(
                error=bool(judged.error[k]),
                meets=bool(meets[k]),
                margin=bool(margin[k]),
                worst=float(worst[k]),
                effort=float(effort[k]),
                violation=tuple(float(v) for v in judged.violation[k]),
                figures={name: float(judged.figure(name)[k]) for name in _FIGURES},
            )
    controllers = [(float(gain[i]), zeros[i], poles[i]) for i in range(count)]
    return [o for o in outcomes if o is not None], controllers


_FIGURES = (
    "overshoot",
    "settling_time",
    "peak_time",
    "step_error",
    "phase_margin",
    "gain_margin",
    "sensitivity_peak",
    "final_value",
)


def _key(outcome: Outcome) -> tuple[int, float]:
    """The order of designs in the search: meeting every bound with margin, then meeting them,
    each by the least effort; then the others by their worst relative violation; designs with an
    error last."""
    if outcome.error:
        return (9, 0.0)
    effort = outcome.effort if math.isfinite(outcome.effort) else math.inf
    if outcome.meets:
        return (0 if outcome.margin else 1, effort)
    return (3, outcome.worst)


def _robust_key(outcome: Outcome, robust: float | None) -> tuple[int, float]:
    """The same order when the bounds must hold on a sample of plants too: designs judged on the
    sample come first (`robust` is their worst relative violation over it), then the others in
    their nominal order."""
    if outcome.error:
        return (9, 0.0)
    if robust is None:
        tier, value = _key(outcome)
        return (tier + 3, value)
    if robust <= 0 and outcome.meets:
        return _key(outcome)
    return (2, max(outcome.worst, robust))


@dataclass(frozen=True)
class CandidateFigures:
    """The figures a ranked design was judged by: the check's, the margins and the effort."""

    overshoot: float
    settling_time: float
    peak_time: float
    tracking_error: float
    phase_margin: float
    gain_margin: float
    sensitivity_peak: float
    effort: float
    with_margin: bool


@dataclass(frozen=True)
class TuningRegion:
    """Where in the s-plane a method with fixed settings meets the requirements: `meets` and
    `worst` (the largest relative violation, inf where the check finds an error) on the grid of
    target locations `real` × `imag` (shape (len(imag), len(real))), with the chosen target and the
    target the overshoot and settling bounds imply (None where they are not both given)."""

    method: Method
    pz_ratio: float
    zt_ratio: float
    balanced: bool
    real: FloatArray
    imag: FloatArray
    meets: np.ndarray[Any, np.dtype[np.bool_]]
    worst: FloatArray
    chosen: complex | None
    naive: complex | None


@dataclass(frozen=True)
class Tuning:
    """What ``tune`` found.

    `met` says whether a design meets every bound; `design` is the best such design (None
    otherwise) and `candidates` the distinct designs that meet them, ranked (best first), with
    their `figures`. When none meets them, `closest` is the design with the smallest worst
    relative violation, and `violations` says by how much it misses each bound it misses (in
    the bound's own unit: percent points, seconds, degrees, dB). `evaluated` counts the designs
    judged. With ``plants=``, `robustness` is the chosen (or closest) design's verdict over them.
    """

    bounds: dict[str, float]
    met: bool
    design: Design | None
    candidates: tuple[Design, ...]
    figures: tuple[CandidateFigures, ...]
    closest: Design | None
    closest_figures: CandidateFigures | None
    violations: dict[str, float]
    evaluated: int
    robustness: Robustness | None = None
    _plant: System | None = field(default=None, repr=False, compare=False)
    _naive: complex | None = field(default=None, repr=False, compare=False)
    _extent: tuple[float, float] = field(default=(1.0, 1.0), repr=False, compare=False)

    def _requirements_text(self) -> str:
        bounds = Bounds(self.bounds)
        return ", ".join(bounds.text(name) for name in bounds.names)

    def _rows(self) -> tuple[list[str], list[list[str]]]:
        names = [name for name in BOUNDS if name in self.bounds]
        header = ["", "method", "settings", "target", *names, "effort"]
        shown: list[tuple[str, Design, CandidateFigures]] = [
            (str(rank), made, figures)
            for rank, (made, figures) in enumerate(zip(self.candidates, self.figures, strict=True), start=1)
        ]
        if not self.met and self.closest is not None and self.closest_figures is not None:
            shown = [("closest", self.closest, self.closest_figures)]
        rows = []
        for label, made, figures in shown:
            values = {
                "overshoot": figures.overshoot,
                "settling_time": figures.settling_time,
                "peak_time": figures.peak_time,
                "phase_margin": figures.phase_margin,
                "gain_margin": figures.gain_margin,
                "sensitivity_peak": figures.sensitivity_peak,
            }
            cells = [
                label,
                made.method,
                _settings_text(made),
                _complex_text(complex(made.spec.target.real, made.spec.target.imag)),
            ]
            for name in names:
                value = figures.tracking_error if name in TRACKING else values[name]
                cells.append(_figure_text(name, value))
            cells.append("-" if math.isnan(figures.effort) else f"{figures.effort:.3g}")
            rows.append(cells)
        return header, rows

    def _summary(self) -> list[str]:
        lines = [f"Tuning for {self._requirements_text()}: {self.evaluated} designs judged"]
        if self.met:
            assert self.design is not None
            lines.append(
                f"met: {len(self.candidates)} distinct design{'s' if len(self.candidates) > 1 else ''} meet every "
                f"bound; the best: {self.design.method} C(s) = {describe(self.design.controller)}"
            )
        elif self.closest is not None:
            misses = ", ".join(f"{name} by {_figure_text(name, amount)}" for name, amount in self.violations.items())
            lines.append(f"NOT MET: no design meets every bound; the closest misses {misses}")
        else:
            lines.append("NOT MET: every design judged has an error (unstable, inverted or refused)")
        if self.robustness is not None:
            lines.append(
                f"over {self.robustness.count} plants: {self.robustness.met:.0%} meet every bound, "
                f"{self.robustness.stable:.0%} stable"
            )
        return lines

    def __str__(self) -> str:
        header, rows = self._rows()
        lines = self._summary()
        if rows:
            widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
            lines.append("  " + "  ".join(h.ljust(w) for h, w in zip(header, widths, strict=True)).rstrip())
            lines += ["  " + "  ".join(c.ljust(w) for c, w in zip(row, widths, strict=True)).rstrip() for row in rows]
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        header, rows = self._rows()
        head = "".join(f"<th>{html.escape(h)}</th>" for h in header)
        body = "".join("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in row) + "</tr>" for row in rows)
        summary = "".join(f"<p>{html.escape(line)}</p>" for line in self._summary())
        colour = "#2e7d32" if self.met else "#c62828"
        return (
            f"<div class='tuning' style='border-left:4px solid {colour};padding-left:6px'>{summary}"
            f"<table><tr>{head}</tr>{body}</table></div>"
        )

    def region(self, resolution: int = 40) -> TuningRegion:
        """Where in the s-plane the chosen design's method and settings meet the requirements:
        every target of a `resolution` × `resolution` grid designed and judged as the search
        judged it."""
        made = self.design or self.closest
        if made is None or self._plant is None:
            raise ValueError("no design to draw the region of: every design judged has an error")
        if isinstance(resolution, bool) or not isinstance(resolution, int) or not 2 <= resolution <= 400:
            raise ValueError(f"resolution must be a whole number in [2, 400], got {resolution!r}")
        chosen = complex(made.spec.target.real, made.spec.target.imag)
        sigma_max, omega_max = self._extent
        real = -np.linspace(sigma_max, sigma_max / resolution, resolution)
        imag = np.linspace(omega_max / resolution, omega_max, resolution)
        grid = (real[None, :] + 1j * imag[:, None]).ravel()
        count = grid.size
        settings = (
            np.full(count, made.spec.pz_ratio),
            np.full(count, made.spec.zt_ratio),
            [bool(made.spec.balanced)] * count,
        )
        outcomes, _ = design_chunk(zpk(self._plant), made.method, grid, *settings, self.bounds)
        meets = np.array([o.meets for o in outcomes]).reshape(imag.size, real.size)
        worst = np.array([o.worst for o in outcomes]).reshape(imag.size, real.size)
        return TuningRegion(
            made.method,
            made.spec.pz_ratio,
            made.spec.zt_ratio,
            bool(made.spec.balanced),
            real,
            imag,
            meets,
            worst,
            chosen,
            self._naive,
        )

    def plot(self, ax: "Axes | None" = None, *, resolution: int = 40) -> "Axes":
        """Draws the region of the s-plane where the chosen method and settings meet the
        requirements, with the chosen target; returns the axes."""
        return plot_tuning_region(self.region(resolution), ax=ax)


def plot_tuning_region(region: TuningRegion, *, ax: "Axes | None" = None) -> "Axes":
    """Draws a TuningRegion: targets that meet every bound in green, those that miss shaded by how
    far (darker is farther), those with an error in grey; the chosen target as a star and the
    target the bounds imply as a cross."""
    from matplotlib.colors import ListedColormap
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    from ._map import cell_edges
    from ._plotting import axes_or_new

    if not isinstance(region, TuningRegion):
        raise TypeError(f"region must be a TuningRegion (from Tuning.region()), got {type(region).__name__}")
    ax = axes_or_new(ax)
    category = np.where(region.meets, 3, np.where(np.isinf(region.worst), 0, np.where(region.worst <= 0.25, 2, 1)))
    colours = ListedColormap(["#bdbdbd", "#ef9a9a", "#ffe082", "#66bb6a"])
    ax.pcolormesh(
        cell_edges(region.real),
        cell_edges(region.imag),
        category,
        cmap=colours,
        vmin=-0.5,
        vmax=3.5,
        shading="flat",
        gid="tuning-region",
    )
    handles: list[Any] = [
        Patch(facecolor="#66bb6a", label="meets every bound"),
        Patch(facecolor="#ffe082", label="misses by at most 25 %"),
        Patch(facecolor="#ef9a9a", label="misses by more"),
        Patch(facecolor="#bdbdbd", label="error (unstable, refused, ...)"),
    ]
    if region.chosen is not None:
        ax.plot([region.chosen.real], [region.chosen.imag], "*", color="black", markersize=14, gid="chosen")
        handles.append(Line2D([], [], marker="*", color="black", linestyle="", label="chosen target"))
    if region.naive is not None:
        ax.plot([region.naive.real], [region.naive.imag], "x", color="tab:blue", markersize=10, gid="naive")
        handles.append(Line2D([], [], marker="x", color="tab:blue", linestyle="", label="target the bounds imply"))
    ax.set_xlabel("Re s of the target")
    ax.set_ylabel("Im s of the target")
    name = "PD" if region.method == "pd" else "lead/lag"
    settings = "" if region.method == "pd" else f" (pz_ratio {region.pz_ratio:.3g}, zt_ratio {region.zt_ratio:.3g})"
    ax.set_title(f"Where the {name} design{settings} meets the requirements", fontsize=10)
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, borderaxespad=0)
    return ax


def _complex_text(value: complex) -> str:
    return f"{value.real:.4g}{value.imag:+.4g}j"


def _settings_text(made: Design) -> str:
    if made.method == "pd":
        return "-"
    spec = made.spec
    text = f"pz {spec.pz_ratio:.3g}"
    if spec.system_type is not None:
        text += f", zt {spec.zt_ratio:.3g}"
        if spec.balanced:
            text += ", balanced"
    return text


def _figure_text(name: str, value: float) -> str:
    if math.isnan(value):
        return "-"
    unit = UNITS[name]
    if name in TRACKING:
        return f"{value:.3g}"
    return f"{value:.3g}{'' if unit in ('', '°') else ' '}{unit}"


def _scales(plant_data: PlantData, bounds: Bounds) -> tuple[float, float]:
    """The natural frequencies the coarse pass spans: around the speeds the time bounds ask for,
    or the plant's own where none is given or where every speed they ask for lies below the
    plant's own (a time bound is an upper one: a loop at the plant's speed meets it too)."""
    own = _plant_scales(plant_data)
    speeds = []
    if "settling_time" in bounds.values:
        speeds.append(4.0 / bounds.values["settling_time"])
    if "peak_time" in bounds.values:
        speeds.append(math.pi / bounds.values["peak_time"])
    if speeds:
        low, high = min(speeds) / 3.0, max(speeds) * 8.0
        if not (math.isfinite(high) and low > 0):
            times = [name for name in ("settling_time", "peak_time") if name in bounds.values]
            given = ", ".join(f"{name}={bounds.values[name]!r}" for name in times)
            raise ValueError(f"{given} asks for a closed loop whose speed is beyond double precision")
        return (low, high) if high >= own[0] else own
    return own


def _plant_scales(plant_data: PlantData) -> tuple[float, float]:
    zeros, poles, _ = plant_data
    roots = np.abs(np.concatenate((zeros, poles)))
    roots = roots[(roots > 0) & np.isfinite(roots)]
    if roots.size == 0:
        return 0.1, 10.0
    return float(np.min(roots)) / 5.0, float(np.max(roots)) * 5.0


class _Search:
    """The designs judged so far, and the judging of new ones in chunks (on the executor)."""

    def __init__(
        self,
        plant_data: PlantData,
        bounds: Bounds,
        executor: Executor | None,
        samples: list[PlantData] | None,
    ) -> None:
        self.plant_data = plant_data
        self.bounds = bounds
        self.executor = executor
        self.samples = samples
        self.outcomes: dict[Point, Outcome] = {}
        self.controllers: dict[Point, tuple[float, list[complex], list[complex]]] = {}
        self.robust: dict[Point, float] = {}

    def judge(self, points: Sequence[Point]) -> None:
        new = list(dict.fromkeys(p for p in points if p not in self.outcomes))
        for method in ("pd", "lead_lag"):
            mine = [p for p in new if p.method == method]
            payloads = []
            for start in range(0, len(mine), CHUNK_DESIGNS):
                part = mine[start : start + CHUNK_DESIGNS]
                payloads.append(
                    (
                        self.plant_data,
                        method,
                        np.array([p.target for p in part], dtype=np.complex128),
                        np.array([p.pz_ratio for p in part]),
                        np.array([p.zt_ratio for p in part]),
                        [p.balanced for p in part],
                        dict(self.bounds.values),
                    )
                )
            results = run_chunks(design_chunk, payloads, self.executor)
            for start, (outcomes, controllers) in zip(range(0, len(mine), CHUNK_DESIGNS), results, strict=True):
                for point, outcome, controller in zip(
                    mine[start : start + CHUNK_DESIGNS], outcomes, controllers, strict=True
                ):
                    self.outcomes[point] = outcome
                    self.controllers[point] = controller

    def judge_robust(self, points: Sequence[Point]) -> None:
        """The worst relative violation of each design over the sample of plants."""
        assert self.samples is not None
        todo = [p for p in dict.fromkeys(points) if p not in self.robust and not self.outcomes[p].error]
        for point in todo:
            gain, zeros, poles = self.controllers[point]
            self.robust[point] = robust_worst(
                (np.array(zeros, dtype=np.complex128), np.array(poles, dtype=np.complex128), gain),
                self.samples,
                self.bounds,
                self.executor,
            )

    def key(self, point: Point) -> tuple[int, float]:
        outcome = self.outcomes[point]
        if self.samples is None:
            return _key(outcome)
        return _robust_key(outcome, self.robust.get(point))

    def closeness(self, point: Point) -> tuple[bool, float]:
        """How close a design that misses comes: its worst relative violation (over the sample
        too, where one is given; designs not judged on it come after those that were)."""
        worst = self.outcomes[point].worst
        if self.samples is None:
            return (False, worst)
        if point not in self.robust:
            return (True, worst)
        return (False, max(worst, self.robust[point]))


def _distinct(point: Point, kept: Sequence[Point]) -> bool:
    for other in kept:
        if (other.method, other.balanced) != (point.method, point.balanced):
            continue
        if point.method == "lead_lag" and abs(other.log_pz - point.log_pz) > DISTINCT_SETTING:
            continue
        if point.method == "lead_lag" and abs(other.log_zt - point.log_zt) > DISTINCT_SETTING:
            continue
        if abs(other.target - point.target) <= DISTINCT * abs(point.target):
            return False
    return True


def _best(search: _Search, count: int, *, meeting: bool = False) -> list[Point]:
    order = sorted(search.outcomes, key=search.key)
    kept: list[Point] = []
    for point in order:
        if meeting and search.key(point)[0] > 1:
            break
        if search.outcomes[point].error:
            break
        if _distinct(point, kept):
            kept.append(point)
            if len(kept) == count:
                break
    return kept


def _refine(search: _Search, seeds: list[Point], steps: tuple[float, float], options: dict[str, bool]) -> None:
    """A pattern search from each seed: judge its neighbours, move to the best one that is better,
    halve the steps where none is; the seeds' neighbours are judged together, in one batch."""
    lead_lag_steps = (math.log(3.0) / 2, math.log(3.0) / 2)
    state = [(seed, steps[0], steps[1], *lead_lag_steps) for seed in seeds]
    theta_low, theta_high = math.acos(ZETA_RANGE[1]), math.acos(ZETA_RANGE[0])
    for _ in range(ROUNDS):
        neighbourhoods = []
        for point, d_theta, d_wn, d_pz, d_zt in state:
            near = []
            for a, b in ((1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (1, -1), (-1, 1), (-1, -1)):
                theta = min(max(point.theta + a * d_theta, theta_low), theta_high)
                near.append(
                    Point(point.method, theta, point.log_wn + b * d_wn, point.log_pz, point.log_zt, point.balanced)
                )
            if point.method == "lead_lag":
                for sign in (1, -1):
                    log_pz = min(max(point.log_pz + sign * d_pz, math.log(PZ_RANGE[0])), math.log(PZ_RANGE[1]))
                    near.append(Point(point.method, point.theta, point.log_wn, log_pz, point.log_zt, point.balanced))
                    if options["lag"]:
                        log_zt = min(max(point.log_zt + sign * d_zt, math.log(ZT_RANGE[0])), math.log(ZT_RANGE[1]))
                        near.append(
                            Point(point.method, point.theta, point.log_wn, point.log_pz, log_zt, point.balanced)
                        )
                if options["integrators"]:
                    near.append(
                        Point(point.method, point.theta, point.log_wn, point.log_pz, point.log_zt, not point.balanced)
                    )
            neighbourhoods.append(near)
        everything = [p for near in neighbourhoods for p in near]
        search.judge(everything)
        if search.samples is not None:
            # The sample is the costly part: each seed's most promising neighbours only.
            promising = []
            for near in neighbourhoods:
                ranked = sorted(
                    (p for p in near if not search.outcomes[p].error), key=lambda p: _key(search.outcomes[p])
                )
                promising += ranked[:ROBUST_NEIGHBOURS]
            search.judge_robust(promising)
        moved = []
        for (point, d_theta, d_wn, d_pz, d_zt), near in zip(state, neighbourhoods, strict=True):
            best = min(near, key=search.key)
            if search.key(best) < search.key(point):
                moved.append((best, d_theta, d_wn, d_pz, d_zt))
            else:
                moved.append((point, d_theta / 2, d_wn / 2, d_pz / 2, d_zt / 2))
        state = moved


_NO_FIGURES = CandidateFigures(*(math.nan,) * 8, with_margin=False)


def _confirm(
    plant: System, point: Point, bounds: Bounds, outcome: Outcome
) -> tuple[Design, CandidateFigures, dict[str, float]]:
    """The design again, through ``design()`` and so ``check()`` itself, with the figures the
    bounds are judged on read from the check, and by how much it misses each bound."""
    if point.method == "lead_lag":
        spec = spec_for(point.target, bounds, pz_ratio=point.pz_ratio, zt_ratio=point.zt_ratio, balanced=point.balanced)
    else:
        spec = spec_for(point.target, bounds)
    made = design(plant, spec, point.method)
    result = made.check
    peak_time = result.step.peak_time if result.step is not None else math.nan
    tracking = bounds.tracking
    if tracking is None or result.error_constant is None:
        tracking_value = math.nan
    else:
        order = TRACKING.index(tracking[0])
        constant = result.error_constant
        with np.errstate(all="ignore"):
            value = 1.0 / (1.0 + constant) if order == 0 else (1.0 / constant if constant != 0 else math.inf)
        tracking_value = math.inf if value < 0 else float(value)
    pm = gm = ms = math.nan
    if result.stable and not result.errors:
        try:
            margins = margin_figures(LoopBatch(*_loop_arrays(plant, made.controller)))
            pm, gm, ms = float(margins[0][0]), float(margins[1][0]), float(margins[2][0])
        except NotImplementedError:
            if bounds.needs_margins:
                raise
    figures = CandidateFigures(
        overshoot=result.overshoot,
        settling_time=result.settling_time,
        peak_time=peak_time,
        tracking_error=tracking_value,
        phase_margin=pm,
        gain_margin=gm,
        sensitivity_peak=ms,
        effort=outcome.effort,
        with_margin=outcome.margin,
    )
    values = {
        "overshoot": result.overshoot,
        "settling_time": result.settling_time,
        "peak_time": math.inf if math.isnan(peak_time) and result.stable else peak_time,
        "phase_margin": pm,
        "gain_margin": gm,
        "sensitivity_peak": ms,
    }
    misses: dict[str, float] = {}
    for name, bound in bounds.values.items():
        value = tracking_value if name in TRACKING else values[name]
        if name in TRACKING:
            missed = any(f.code == "tracking" for f in result.findings)
            amount = value - bound
        elif name in LOWER_BOUNDS:
            amount = bound - value
            missed = not value >= bound
        else:
            amount = value - bound
            missed = not value <= bound
        if missed:
            misses[name] = amount if not math.isnan(amount) else math.inf
    if result.errors:
        misses = dict.fromkeys(bounds.values, math.inf)
    return made, figures, misses


def _worst_violations(nominal: dict[str, float], robust: Robustness, bounds: Bounds) -> dict[str, float]:
    """By how much the closest design misses each bound on the nominal plant or any plant of the
    sample (its stable loops)."""
    misses = dict(nominal)
    for name, bound in bounds.values.items():
        case = robust.worst.get("tracking_error" if name in TRACKING else name)
        if case is None:
            continue
        amount = bound - case.value if name in LOWER_BOUNDS else case.value - bound
        if amount > 0 and not math.isnan(amount):
            misses[name] = max(misses.get(name, -math.inf), amount)
    return {name: misses[name] for name in BOUNDS if name in misses}


def _loop_arrays(plant: System, controller: System) -> tuple[ComplexArray, ComplexArray, FloatArray]:
    pz, pp, pk = zpk(plant)
    cz, cp, ck = zpk(controller)
    return (
        np.concatenate((pz, cz))[None, :],
        np.concatenate((pp, cp))[None, :],
        np.array([pk * ck], dtype=np.float64),
    )


def _methods(methods: object) -> tuple[Method, ...]:
    if isinstance(methods, str):
        methods = (methods,)
    if not isinstance(methods, (tuple, list)):
        raise TypeError(f"methods must be a sequence of method names ('pd', 'lead_lag'), got {type(methods).__name__}")
    if not methods:
        raise ValueError("methods must name at least one method: 'pd' or 'lead_lag'")
    return tuple(dict.fromkeys(check_method(m) for m in methods))


def tune(
    plant: System,
    *,
    overshoot: float | None = None,
    settling_time: float | None = None,
    peak_time: float | None = None,
    step_error: float | None = None,
    ramp_error: float | None = None,
    parabola_error: float | None = None,
    phase_margin: float | None = None,
    gain_margin: float | None = None,
    sensitivity_peak: float | None = None,
    methods: Sequence[Method] = ("pd", "lead_lag"),
    executor: Executor | None = None,
    plants: Sequence[System] | None = None,
) -> Tuning:
    """Searches for designs of `plant` that meet every bound, and ranks them.

    The bounds: `overshoot` (percent, of the final value), `settling_time` (2 %, seconds) and
    `peak_time` (seconds) of the closed loop's unit-step response, at most one of `step_error`,
    `ramp_error` and `parabola_error` (the steady-state error, as ``requirements()`` takes it),
    all upper bounds; `phase_margin` (degrees), `gain_margin` (dB), lower bounds; and
    `sensitivity_peak` (Ms), an upper bound. A response that never overshoots has no peak time
    and does not meet a peak-time bound.

    The search designs with each of `methods` over target locations across the left half-plane
    (not only the one the bounds imply) and the lead/lag method's settings (pz_ratio, zt_ratio,
    balanced); a coarse pass, then a local refinement. Every design is judged as ``check()``
    judges it: it meets the requirements when every bound holds on its simulated step figures
    and exact margins and the check finds no error. The ranked designs are confirmed by
    ``check()`` itself.

    Ranking: designs that meet every bound with a margin of 2 % (and whose settling time holds
    in a band 2 % narrower) first; then the least control effort, the peak |u(t)| of the unit-step
    response of C/(1 + PC) to three significant digits; then the largest phase margin. The command
    of an ideal PD holds an impulse at the step: its effort is the peak of that command through a
    first-order low-pass ten times faster than the target's natural frequency.

    `plants` (a sample of the uncertain plant, see ``perturb``) asks for the bounds on every one
    of them as well: robust tuning. `executor` (any ``concurrent.futures.Executor``, a Dask
    client's among them) spreads the work; the result is the serial one, bit for bit.
    """
    if not isinstance(plant, System):
        raise TypeError(f"plant must be a System, got {type(plant).__name__}")
    require_real(plant, "plant")
    bounds = make_bounds(
        overshoot=overshoot,
        settling_time=settling_time,
        peak_time=peak_time,
        step_error=step_error,
        ramp_error=ramp_error,
        parabola_error=parabola_error,
        phase_margin=phase_margin,
        gain_margin=gain_margin,
        sensitivity_peak=sensitivity_peak,
    )
    chosen_methods = _methods(methods)
    executor = choose_executor(None, executor)
    samples = plants_data(plants, "plants") if plants is not None else None
    plant_data = zpk(plant)

    low, high = _scales(plant_data, bounds)
    decades = math.log10(high / low)
    frequencies = int(min(max(round(decades * COARSE_PER_DECADE), COARSE_MIN_FREQUENCIES), COARSE_MAX_FREQUENCIES))
    log_wns = np.linspace(math.log(low), math.log(high), frequencies)
    thetas = np.linspace(math.acos(0.9), math.acos(0.1), COARSE_ZETAS)
    tracking = bounds.tracking
    plant_type = int(np.sum(plant_data[1] == 0) - np.sum(plant_data[0] == 0))
    integrators = tracking is not None and TRACKING.index(tracking[0]) > plant_type
    options = {"lag": tracking is not None, "integrators": integrators}

    search = _Search(plant_data, bounds, executor, samples)
    coarse: list[Point] = []
    for method in chosen_methods:
        for theta in thetas.tolist():
            for log_wn in log_wns.tolist():
                if method == "pd":
                    coarse.append(Point("pd", theta, log_wn))
                    continue
                for pz in COARSE_PZ_RATIOS:
                    for balanced in (False, True) if integrators else (False,):
                        coarse.append(Point("lead_lag", theta, log_wn, math.log(pz), math.log(DEFAULT_ZT), balanced))
    search.judge(coarse)
    if samples is not None:
        nominal = sorted(search.outcomes, key=lambda p: _key(search.outcomes[p]))
        search.judge_robust([p for p in nominal[:ROBUST_SCREEN] if not search.outcomes[p].error])
    seeds = _best(search, SEEDS)
    # Each method's best design too, so that one method's early lead does not hide the other's.
    for method in chosen_methods:
        mine = sorted((p for p in search.outcomes if p.method == method), key=search.key)
        if mine and not search.outcomes[mine[0]].error and mine[0] not in seeds:
            seeds.append(mine[0])
    steps = ((thetas[1] - thetas[0]) / 2, (log_wns[1] - log_wns[0]) / 2)
    _refine(search, seeds, steps, options)

    finalists = _best(search, 2 * CANDIDATES, meeting=True)
    confirmed: list[tuple[Point, Design, CandidateFigures]] = []
    for point in finalists:
        made, figures, misses = _confirm(plant, point, bounds, search.outcomes[point])
        if not misses:
            confirmed.append((point, made, figures))
    # Least effort to three significant digits, then the largest phase margin.
    confirmed.sort(
        key=lambda item: (
            not item[2].with_margin,
            float(f"{item[2].effort:.3g}") if math.isfinite(item[2].effort) else math.inf,
            -item[2].phase_margin if math.isfinite(item[2].phase_margin) else math.inf,
        )
    )
    confirmed = confirmed[:CANDIDATES]
    naive = None
    if "overshoot" in bounds.values and "settling_time" in bounds.values and bounds.values["overshoot"] < 100:
        t = make_target(overshoot=bounds.values["overshoot"], settling_time=bounds.values["settling_time"])
        naive = complex(t.real, t.imag)
    chosen_target = confirmed[0][0].target if confirmed else None
    closest = closest_figures = None
    violations: dict[str, float] = {}
    robust = None
    if not confirmed:
        ordered = sorted((p for p in search.outcomes if not search.outcomes[p].error), key=search.closeness)
        if ordered:
            closest, closest_figures, violations = _confirm(plant, ordered[0], bounds, search.outcomes[ordered[0]])
            chosen_target = ordered[0].target
    best = confirmed[0][1] if confirmed else closest
    if plants is not None and best is not None:
        robust = robustness_of(list(plants), samples or [], best.controller, bounds, executor)
        if not confirmed:
            violations = _worst_violations(violations, robust, bounds)
    reach = [abs(naive.real), naive.imag] if naive is not None else []
    if chosen_target is not None:
        reach += [abs(chosen_target.real), chosen_target.imag]
    extent = (1.6 * max(reach or [high]), 1.6 * max(reach or [high]))
    return Tuning(
        bounds=dict(bounds.values),
        met=bool(confirmed),
        design=confirmed[0][1] if confirmed else None,
        candidates=tuple(made for _, made, _ in confirmed),
        figures=tuple(figures for _, _, figures in confirmed),
        closest=closest,
        closest_figures=closest_figures,
        violations=violations,
        evaluated=len(search.outcomes),
        robustness=robust,
        _plant=plant,
        _naive=naive,
        _extent=extent,
    )


__all__ = ["Tuning", "TuningRegion", "plot_tuning_region", "tune"]
