"""Where does the method give a good design for this plant? A design and a check at every target
of a damping-ratio × natural-frequency grid.

A design takes microseconds, so a whole grid is cheap; the check per target is the step-free one
(`check(..., step=False)`), with the closed-loop eigenvalue work of a whole row batched in NumPy.
The report is silenced once for the whole map. Rows are independent: ``workers=`` hands them to
processes (designs hold the interpreter lock, so threads would not help), and the result is the
same, bit for bit, as the serial one, because each row is computed by the same function either way.
"""

import math
import multiprocessing
from collections.abc import Sequence
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from plantwright import Complex, ControllerSpec, System

from ._types import BoolArray, ComplexArray, FloatArray
from .conversions import as_array, zpk
from .design import Method
from .loop import LoopBatch
from .report import silence_report
from .targets import requirements as make_requirements
from .verdict import judge

if TYPE_CHECKING:
    from matplotlib.axes import Axes

PlantData = tuple[ComplexArray, ComplexArray, float]


@dataclass(frozen=True)
class DesignMap:
    """Arrays of shape (len(zetas), len(wns)): row i is zetas[i], column j is wns[j].

    `gain` is the controller gain the design selected, `refused` marks refused PD designs,
    `stable`, `dominant` and `ok` are the step-free check's verdicts (`ok`: no warning).
    """

    method: Method
    zetas: FloatArray
    wns: FloatArray
    gain: FloatArray
    refused: BoolArray
    stable: BoolArray
    dominant: BoolArray
    ok: BoolArray


def _row(plant_data: PlantData, method: Method, zeta: float, wns: FloatArray,
         fields: dict[str, Any]) -> tuple[FloatArray, BoolArray, BoolArray, BoolArray, BoolArray]:
    """Designs and judges one row of the map (one damping ratio, every natural frequency)."""
    pz, pp, pk = plant_data
    plant = System(pk, [Complex(z.real, z.imag) for z in pz], [Complex(p.real, p.imag) for p in pp])
    count = wns.size
    targets = -zeta * wns + 1j * wns * math.sqrt(1.0 - zeta * zeta)
    controllers = []
    spec = make_requirements(Complex(0.0, 1.0), **fields)
    required_type, required_constant = spec.system_type, spec.system_constant
    run = plant.pd_control if method == "pd" else plant.lead_lag_control
    for s in targets:
        spec.target = Complex(s.real, s.imag)
        controllers.append(run(spec))
    gain = np.array([c.gain for c in controllers], dtype=np.float64)
    zeros = [as_array(c.zeros) for c in controllers]
    poles = [as_array(c.poles) for c in controllers]

    refused = np.zeros(count, dtype=bool)
    if method == "pd":
        # A refusal returns gain 1.0 without zeros although the plant's angle at the target is not
        # 180 degrees; the same test the module's report states, computed here with NumPy.
        angle = np.degrees(np.angle(np.prod(targets[:, None] - pz[None, :], axis=1)
                                    / np.prod(targets[:, None] - pp[None, :], axis=1) * pk))
        needs_zero = np.abs(180.0 - np.abs(angle)) > 0.001
        refused = np.array([not z.size for z in zeros]) & needs_zero
    stable = np.zeros(count, dtype=bool)
    dominant = np.zeros(count, dtype=bool)
    ok = np.zeros(count, dtype=bool)
    # Loops of the same shape (number of controller zeros and poles) go through NumPy together.
    shapes: dict[tuple[int, int], list[int]] = {}
    for index in range(count):
        shapes.setdefault((zeros[index].size, poles[index].size), []).append(index)
    for members in shapes.values():
        rows = np.array(members)
        batch = LoopBatch(np.array([np.concatenate((pz, zeros[i])) for i in members]).reshape(rows.size, -1),
                          np.array([np.concatenate((pp, poles[i])) for i in members]).reshape(rows.size, -1),
                          pk * gain[rows])
        judgement = judge(batch, targets[rows], required_type, required_constant)
        roots = [np.concatenate((zeros[i], poles[i])) for i in members]
        inverted = gain[rows] < 0
        rhp = np.array([bool(np.any(r.real > 0)) for r in roots])
        stable[rows] = judgement.stable
        dominant[rows] = judgement.dominant
        ok[rows] = judgement.ok(inverted, rhp) & ~refused[rows]
    return gain, refused, stable, dominant, ok


def _rows(plant_data: PlantData, method: Method, zetas: Sequence[float], wns: FloatArray,
          fields: dict[str, Any]) -> list[tuple[FloatArray, BoolArray, BoolArray, BoolArray, BoolArray]]:
    with silence_report():
        return [_row(plant_data, method, float(zeta), wns, fields) for zeta in zetas]


def design_map(plant: System, method: Method, zetas: npt.ArrayLike, wns: npt.ArrayLike, *,
               workers: int | None = None, **requirements: Any) -> DesignMap:
    """Runs the design and the step-free check at every target of the zetas × wns grid.

    `requirements` are those of ``requirements()`` (``step_error=``, ``ramp_error=``,
    ``parabola_error=``, ``pz_ratio=``, ``zt_ratio=``, ``balanced=``). ``workers=n`` (n > 1)
    spreads the rows over n processes; the result is identical to the serial one.
    """
    if method not in ("pd", "lead_lag"):
        raise ValueError(f"method must be 'pd' or 'lead_lag', got {method!r}")
    zeta_values = np.asarray(zetas, dtype=np.float64).reshape(-1)
    wn_values = np.asarray(wns, dtype=np.float64).reshape(-1)
    if np.any((zeta_values <= 0) | (zeta_values >= 1)):
        raise ValueError("zetas must lie in (0, 1)")
    if np.any(~(wn_values > 0)) or not np.all(np.isfinite(wn_values)):
        raise ValueError("wns must be positive and finite")
    make_requirements(Complex(-1.0, 1.0), **requirements)  # fails here, early, on a bad requirement
    plant_data: PlantData = zpk(plant)
    if workers is not None and workers > 1 and zeta_values.size > 1:
        chunks = [chunk.tolist() for chunk in np.array_split(zeta_values, min(workers * 4, zeta_values.size))]
        # forkserver: the workers start from a clean process, not from a copy of this one (whose
        # descriptor 1 and locks may be in use by other threads).
        method_name = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
        with ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context(method_name)) as pool:
            parts = list(pool.map(_rows, *zip(*[(plant_data, method, chunk, wn_values, requirements)
                                                 for chunk in chunks])))
        rows = [row for part in parts for row in part]
    else:
        rows = _rows(plant_data, method, zeta_values.tolist(), wn_values, requirements)
    gain, refused, stable, dominant, ok = (np.stack([row[k] for row in rows]) for k in range(5))
    return DesignMap(method, zeta_values, wn_values, gain.astype(np.float64), refused.astype(bool),
                     stable.astype(bool), dominant.astype(bool), ok.astype(bool))


# Colours and meanings of the map's cells, from worst to best.
CATEGORIES = (
    ("refused or broken down", "#7f7f7f"),
    ("unstable", "#d62728"),
    ("stable, target pair not dominant", "#ff7f0e"),
    ("dominant, other warnings", "#f2d750"),
    ("ok: no warning", "#2ca02c"),
)


def categories(result: DesignMap) -> npt.NDArray[np.int64]:
    """The index into CATEGORIES of each cell."""
    finite = np.isfinite(result.gain)
    value = np.where(result.stable, 2, 1)
    value = np.where(result.stable & result.dominant, 3, value)
    value = np.where(result.ok, 4, value)
    return np.where(result.refused | ~finite, 0, value).astype(np.int64)


def plot_design_map(result: DesignMap, *, ax: "Axes | None" = None) -> "Axes":
    """Draws the map: damping ratio across, natural frequency up, one colour per verdict; returns
    the axes."""
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.patches import Patch

    from ._plotting import axes_or_new

    ax = axes_or_new(ax)
    cells = categories(result)
    colours = ListedColormap([colour for _, colour in CATEGORIES])
    norm = BoundaryNorm(np.arange(len(CATEGORIES) + 1) - 0.5, len(CATEGORIES))
    ax.pcolormesh(_edges(result.zetas), _edges(result.wns), cells.T, cmap=colours, norm=norm, shading="flat",
                  gid="design-map")
    if result.wns.size > 1 and result.wns.min() > 0 and result.wns.max() / result.wns.min() > 20:
        ax.set_yscale("log")
    ax.set_xlabel("damping ratio ζ of the target")
    ax.set_ylabel("natural frequency ωn of the target (rad/s)")
    ax.set_title(f"Where the {'PD' if result.method == 'pd' else 'lead/lag'} design is good", fontsize=10)
    present = sorted(set(cells.reshape(-1).tolist()))
    ax.legend(handles=[Patch(facecolor=CATEGORIES[i][1], label=CATEGORIES[i][0]) for i in present],
              loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, borderaxespad=0)
    return ax


def _edges(centres: FloatArray) -> FloatArray:
    """Cell edges halfway between the grid's values (geometric halfway for a spread-out grid)."""
    if centres.size == 1:
        return np.array([centres[0] * 0.95, centres[0] * 1.05])
    geometric = bool(np.all(centres > 0) and centres.max() / centres.min() > 20)
    values = np.log(centres) if geometric else centres
    middle = (values[1:] + values[:-1]) / 2
    edges = np.concatenate(([2 * values[0] - middle[0]], middle, [2 * values[-1] - middle[-1]]))
    return np.exp(edges) if geometric else edges
