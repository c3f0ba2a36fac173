"""Where does the method give a good design for this plant? A design and a check at every target
of a damping-ratio × natural-frequency grid.

A design takes microseconds, so a whole grid is cheap; the check per target is check()'s own,
step response and margins included, batched in NumPy over the loops of a chunk that have the same
shape (the closed-loop eigenvalues of all of them in one call). Each costly part runs only for
the loops nothing cheaper has already spoiled, and a step finding is read off the samples
wherever they already decide it, with the figures check() computes refined only where they do not.
The report is silenced once for the whole map. Rows are independent: ``workers=`` hands them to
processes (designs hold the interpreter lock, so threads would not help), and the result is the
same, bit for bit, as the serial one, because each row is computed by the same function either way.
"""

from concurrent.futures import Executor
from dataclasses import dataclass
from itertools import chain
from operator import attrgetter
from typing import TYPE_CHECKING, Any, ClassVar

import numpy as np
import numpy.typing as npt

from plantwright import Complex, System

from ._arguments import real_values, require_system
from ._conversions import PlantData, require_real, zpk
from ._loop import LoopBatch
from ._method import Method, check_method, pd_refused
from ._parallel import Payload, choose_executor, run_chunks
from ._report import silence_report
from ._targets import requirements as make_requirements
from ._types import BoolArray, ComplexArray, FloatArray
from ._verdict import judge_cells

if TYPE_CHECKING:
    from matplotlib.axes import Axes


@dataclass(frozen=True)
class DesignMap:
    """Arrays of shape (len(zetas), len(wns)): row i is zetas[i], column j is wns[j].

    `gain` is the controller gain the design selected, `refused` marks refused PD designs,
    `broken` the designs the check cannot judge as loops (non-finite, improper, or beyond double
    precision), and `stable`, `dominant`, `error` and `ok` are the check's verdicts, step
    response included (`error`: it finds an error; `ok`: it finds neither error nor warning).
    `category` gives each cell's index into `CATEGORIES`, the (name, colour) of each verdict
    class from worst to best, which the pictures draw.
    """

    method: Method
    zetas: FloatArray
    wns: FloatArray
    gain: FloatArray
    refused: BoolArray
    broken: BoolArray
    stable: BoolArray
    dominant: BoolArray
    error: BoolArray
    ok: BoolArray

    CATEGORIES: ClassVar[tuple[tuple[str, str], ...]] = (
        ("refused or broken down", "#7f7f7f"),
        ("error: unstable, inverted or off target", "#d62728"),
        ("target pair not dominant", "#ff7f0e"),
        ("dominant, other warnings", "#f2d750"),
        ("ok: no error or warning", "#2ca02c"),
    )

    @property
    def category(self) -> npt.NDArray[np.int64]:
        """The index into CATEGORIES of each cell: the worst of what the check finds there."""
        value = np.where(self.dominant, 3, 2)
        value = np.where(self.ok, 4, value)
        value = np.where(self.error, 1, value)
        return np.where(self.refused | self.broken, 0, value).astype(np.int64)

    @staticmethod
    def edges(centres: npt.ArrayLike) -> FloatArray:
        """Edges of cells centred on a grid's values (one more than there are values): halfway
        between neighbours, and as far again beyond the ends; in ratio for a positive grid spaced
        more evenly by ratio, as a geometric one is. One value gets a cell of ±5 %."""
        return cell_edges(np.asarray(centres, dtype=np.float64))

    @property
    def zeta_edges(self) -> FloatArray:
        """The cells' edges along ζ (len(zetas) + 1 values), halfway between the grid's values."""
        return cell_edges(self.zetas)

    @property
    def wn_edges(self) -> FloatArray:
        """The cells' edges along ωn, halfway between the grid's values (in ratio, for a grid
        spaced by ratio)."""
        return cell_edges(self.wns)


# Cells go through NumPy in chunks of at most this many, serial or parallel alike, so that every
# cell is computed in the same batch either way and the two results agree bit for bit by
# construction. A chunk's cells go through NumPy a shape of loop at a time, so larger chunks pay
# NumPy's cost per call less often; the chunk also bounds the memory a map holds beyond its
# result (a few KB a cell; the step responses are sampled in batches of bounded size), whatever
# the grid's shape.
CHUNK_CELLS = 5000
# The most cells one map computes: some minutes of work, and a few hundred megabytes of results
# and targets, on one core; a larger grid is refused before any work.
MAX_CELLS = 10_000_000

Cells = tuple[FloatArray, BoolArray, BoolArray, BoolArray, BoolArray, BoolArray, BoolArray]


def _chunk(plant_data: PlantData, method: Method, targets: ComplexArray, fields: dict[str, Any]) -> Cells:
    """Designs and judges one chunk of the map's targets, with the report silenced once for the
    whole chunk."""
    pz, pp, pk = plant_data
    plant = System(pk, [Complex(z.real, z.imag) for z in pz], [Complex(p.real, p.imag) for p in pp])
    count = targets.size
    spec = make_requirements(Complex(0.0, 1.0), **fields)
    required_type, required_constant = spec.system_type, spec.system_constant
    run = plant.pd_control if method == "pd" else plant.lead_lag_control
    locations = list(map(Complex, targets.real.tolist(), targets.imag.tolist()))
    with silence_report():
        # (the comprehension sets the spec's target itself, one design after another)
        controllers = [run(spec) for spec.target in locations]
    # The controllers' roots, read in bulk: one pass per attribute over all of them, which costs
    # less than a Python complex built per root.
    gain = np.fromiter(map(_GAIN, controllers), np.float64, count)
    zero_lists, pole_lists = list(map(_ZEROS, controllers)), list(map(_POLES, controllers))
    zero_counts = np.fromiter(map(len, zero_lists), np.int64, count)
    pole_counts = np.fromiter(map(len, pole_lists), np.int64, count)
    zero_values, pole_values = _values(zero_lists), _values(pole_lists)
    zero_starts = np.cumsum(zero_counts) - zero_counts
    pole_starts = np.cumsum(pole_counts) - pole_counts

    refused = np.zeros(count, dtype=bool)
    if method == "pd":
        refused = pd_refused(plant_data, targets, gain, zero_counts + pole_counts)
    stable = np.zeros(count, dtype=bool)
    dominant = np.zeros(count, dtype=bool)
    error = np.zeros(count, dtype=bool)
    broken = np.zeros(count, dtype=bool)
    ok = np.zeros(count, dtype=bool)
    # Loops of the same shape (number of controller zeros and poles) go through NumPy together.
    shape_key = zero_counts * (pole_counts.max(initial=0) + 1) + pole_counts
    for key in np.unique(shape_key).tolist():
        rows = np.flatnonzero(shape_key == key)
        m, n = int(zero_counts[rows[0]]), int(pole_counts[rows[0]])
        controller_zeros = zero_values[zero_starts[rows, None] + np.arange(m)]
        controller_poles = pole_values[pole_starts[rows, None] + np.arange(n)]
        batch = LoopBatch(
            np.concatenate((np.broadcast_to(pz, (rows.size, pz.size)), controller_zeros), axis=1),
            np.concatenate((np.broadcast_to(pp, (rows.size, pp.size)), controller_poles), axis=1),
            pk * gain[rows],
        )
        rhp = np.any(controller_zeros.real > 0, axis=1) | np.any(controller_poles.real > 0, axis=1)
        # A refused design's placeholder is not judged, as check() does not judge it.
        judged = np.flatnonzero(~refused[rows])
        cells = judge_cells(
            LoopBatch(batch.zeros[judged], batch.poles[judged], batch.gain[judged]),
            targets[rows][judged],
            required_type,
            required_constant,
            gain[rows][judged] < 0,
            rhp[judged],
        )
        at = rows[judged]
        stable[at], dominant[at], ok[at] = cells.stable, cells.dominant, cells.ok
        error[at] = cells.error
        broken[at] = cells.broken
    broken |= ~np.isfinite(gain)
    return gain, refused, broken, stable, dominant, error, ok


_GAIN, _ZEROS, _POLES = attrgetter("gain"), attrgetter("zeros"), attrgetter("poles")
_REAL, _IMAG = attrgetter("real"), attrgetter("imag")


def _values(lists: list[list[Complex]]) -> ComplexArray:
    """The roots of all the lists, one after the other, as one complex array."""
    flat = list(chain.from_iterable(lists))
    values = np.empty(len(flat), dtype=np.complex128)
    values.real = np.fromiter(map(_REAL, flat), np.float64, len(flat))
    values.imag = np.fromiter(map(_IMAG, flat), np.float64, len(flat))
    return values


def _grid(values: npt.ArrayLike, name: str) -> FloatArray:
    array = real_values(values, name, limit=MAX_CELLS)
    if array.ndim > 1:
        raise ValueError(f"{name} must be one sequence of values, got an array of shape {array.shape}")
    if array.size == 0:
        raise ValueError(f"{name} must hold at least one value")
    return array.reshape(-1)


def design_map(
    plant: System,
    method: Method,
    zetas: npt.ArrayLike,
    wns: npt.ArrayLike,
    *,
    workers: int | None = None,
    executor: Executor | None = None,
    **requirements: Any,
) -> DesignMap:
    """Runs the design and its whole check at every target of the zetas × wns grid.

    `requirements` are those of ``requirements()`` (``step_error=``, ``ramp_error=``,
    ``parabola_error=``, ``pz_ratio=``, ``zt_ratio=``, ``balanced=``). ``workers=n`` (n > 1)
    spreads the work over n local processes, ``executor=`` over any ``concurrent.futures``
    executor (a Dask client's among them); the result is identical to the serial one.
    """
    require_system(plant, "plant")
    check_method(method)
    zeta_values = _grid(zetas, "zetas")
    wn_values = _grid(wns, "wns")
    if zeta_values.size * wn_values.size > MAX_CELLS:
        raise ValueError(
            f"the map would have {zeta_values.size} × {wn_values.size} = {zeta_values.size * wn_values.size:.3g} "
            f"cells; at most {MAX_CELLS:.0e} are computed in one call"
        )
    if not np.all((zeta_values > 0) & (zeta_values < 1)):
        raise ValueError("zetas must lie in (0, 1)")
    if not np.all((wn_values > 0) & np.isfinite(wn_values)):
        raise ValueError("wns must be positive and finite")
    executor = choose_executor(workers, executor)
    make_requirements(Complex(-1.0, 1.0), **requirements)  # fails here, early, on a bad requirement
    require_real(plant, "plant")
    plant_data: PlantData = zpk(plant)
    zeta = np.repeat(zeta_values, wn_values.size)
    wn = np.tile(wn_values, zeta_values.size)
    targets = -zeta * wn + 1j * wn * np.sqrt(1.0 - zeta * zeta)
    payloads: list[Payload] = [
        (plant_data, method, targets[i : i + CHUNK_CELLS], requirements) for i in range(0, targets.size, CHUNK_CELLS)
    ]
    parts = run_chunks(_chunk, payloads, executor)
    shape = (zeta_values.size, wn_values.size)
    arrays = [np.concatenate([part[k] for part in parts]).reshape(shape) for k in range(7)]
    gain, refused, broken, stable, dominant, error, ok = arrays
    return DesignMap(
        method=method,
        zetas=zeta_values,
        wns=wn_values,
        gain=gain.astype(np.float64),
        refused=refused.astype(bool),
        broken=broken.astype(bool),
        stable=stable.astype(bool),
        dominant=dominant.astype(bool),
        error=error.astype(bool),
        ok=ok.astype(bool),
    )


def cell_edges(centres: FloatArray) -> FloatArray:
    """Edges halfway between a grid's values, and as far again beyond its ends: in ratio (halfway
    in the logarithm) for positive values spaced more evenly by ratio than by difference, as a
    geometric grid is, and in difference otherwise. One value gets a cell of ±5 %."""
    if centres.size == 1:
        return np.array([centres[0] * 0.95, centres[0] * 1.05])
    geometric = bool(np.all(centres > 0)) and _spread(np.log(centres)) < _spread(centres)
    values = np.log(centres) if geometric else centres
    middle = (values[1:] + values[:-1]) / 2
    edges = np.concatenate(([2 * values[0] - middle[0]], middle, [2 * values[-1] - middle[-1]]))
    return np.exp(edges) if geometric else edges


def _spread(values: FloatArray) -> float:
    """How unevenly `values` are spaced: the range of their steps relative to the mean step."""
    steps = np.diff(values)
    mean = abs(float(np.mean(steps)))
    return float(np.ptp(steps)) / mean if mean > 0 else float("inf")


def plot_design_map(result: DesignMap, *, ax: "Axes | None" = None) -> "Axes":
    """Draws the map: damping ratio across, natural frequency up, one colour per verdict; returns
    the axes."""
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.patches import Patch

    from ._plotting import axes_or_new

    if not isinstance(result, DesignMap):
        raise TypeError(f"result must be a DesignMap (from design_map()), got {type(result).__name__}")
    ax = axes_or_new(ax)
    cells = result.category
    categories = DesignMap.CATEGORIES
    colours = ListedColormap([colour for _, colour in categories])
    norm = BoundaryNorm(np.arange(len(categories) + 1) - 0.5, len(categories))
    ax.pcolormesh(
        result.zeta_edges, result.wn_edges, cells.T, cmap=colours, norm=norm, shading="flat", gid="design-map"
    )
    if result.wns.size > 1 and result.wns.min() > 0 and result.wns.max() / result.wns.min() > 20:
        ax.set_yscale("log")
    ax.set_xlabel("damping ratio ζ of the target")
    ax.set_ylabel("natural frequency ωn of the target (rad/s)")
    ax.set_title(f"Where the {'PD' if result.method == 'pd' else 'lead/lag'} design is good", fontsize=10)
    present = sorted(set(cells.reshape(-1).tolist()))
    ax.legend(
        handles=[Patch(facecolor=categories[i][1], label=categories[i][0]) for i in present],
        loc="upper left",
        bbox_to_anchor=(1.01, 1.0),
        fontsize=8,
        borderaxespad=0,
    )
    return ax
