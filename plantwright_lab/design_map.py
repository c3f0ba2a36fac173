"""Where does the method give a good design for this plant? A design and a check at every target
of a damping-ratio × natural-frequency grid.

A design takes microseconds, so a whole grid is cheap; the check per target is the step-free one
(`check(..., step=False)`), with the closed-loop eigenvalue work of a whole row batched in NumPy.
The report is silenced once for the whole map. Rows are independent: ``workers=`` hands them to
processes (designs hold the interpreter lock, so threads would not help), and the result is the
same, bit for bit, as the serial one, because each row is computed by the same function either way.
"""

import multiprocessing
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from plantwright import Complex, ControllerSpec, System

from ._types import BoolArray, ComplexArray, FloatArray
from .conversions import zpk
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


# Rows go through NumPy in blocks of this many, serial or parallel alike, so that every cell is
# computed in the same batch either way and the two results agree bit for bit by construction.
BLOCK_ROWS = 10

Cells = tuple[FloatArray, BoolArray, BoolArray, BoolArray, BoolArray]


def _block(plant_data: PlantData, method: Method, zetas: list[float], wns: FloatArray,
           fields: dict[str, Any]) -> Cells:
    """Designs and judges a block of rows of the map (some damping ratios, every natural frequency),
    with the report silenced once for the whole block."""
    pz, pp, pk = plant_data
    plant = System(pk, [Complex(z.real, z.imag) for z in pz], [Complex(p.real, p.imag) for p in pp])
    zeta = np.repeat(np.asarray(zetas, dtype=np.float64), wns.size)
    wn = np.tile(wns, len(zetas))
    targets = -zeta * wn + 1j * wn * np.sqrt(1.0 - zeta * zeta)
    count = targets.size
    spec = make_requirements(Complex(0.0, 1.0), **fields)
    required_type, required_constant = spec.system_type, spec.system_constant
    run = plant.pd_control if method == "pd" else plant.lead_lag_control
    gain = np.empty(count)
    zeros: list[list[complex]] = []
    poles: list[list[complex]] = []
    with silence_report():
        for index, s in enumerate(targets.tolist()):
            spec.target = Complex(s.real, s.imag)
            controller = run(spec)
            gain[index] = controller.gain
            zeros.append([complex(z.real, z.imag) for z in controller.zeros])
            poles.append([complex(p.real, p.imag) for p in controller.poles])

    refused = np.zeros(count, dtype=bool)
    if method == "pd":
        # A refusal returns gain 1.0 without zeros although the plant's angle at the target is not
        # 180 degrees: the test the module's report states, computed here with NumPy.
        angle = np.degrees(np.angle(np.prod(targets[:, None] - pz[None, :], axis=1)
                                    / np.prod(targets[:, None] - pp[None, :], axis=1) * pk))
        refused = np.array([not z for z in zeros]) & (np.abs(180.0 - np.abs(angle)) > 0.001)
    stable = np.zeros(count, dtype=bool)
    dominant = np.zeros(count, dtype=bool)
    ok = np.zeros(count, dtype=bool)
    # Loops of the same shape (number of controller zeros and poles) go through NumPy together.
    shapes: dict[tuple[int, int], list[int]] = {}
    for index in range(count):
        shapes.setdefault((len(zeros[index]), len(poles[index])), []).append(index)
    for (m, n), members in shapes.items():
        rows = np.array(members)
        controller_zeros = np.array([zeros[i] for i in members], dtype=np.complex128).reshape(rows.size, m)
        controller_poles = np.array([poles[i] for i in members], dtype=np.complex128).reshape(rows.size, n)
        batch = LoopBatch(np.concatenate((np.broadcast_to(pz, (rows.size, pz.size)), controller_zeros), axis=1),
                          np.concatenate((np.broadcast_to(pp, (rows.size, pp.size)), controller_poles), axis=1),
                          pk * gain[rows])
        judgement = judge(batch, targets[rows], required_type, required_constant)
        rhp = np.any(controller_zeros.real > 0, axis=1) | np.any(controller_poles.real > 0, axis=1)
        stable[rows] = judgement.stable
        dominant[rows] = judgement.dominant
        ok[rows] = judgement.ok(gain[rows] < 0, rhp) & ~refused[rows]
    shape = (len(zetas), wns.size)
    return (gain.reshape(shape), refused.reshape(shape), stable.reshape(shape), dominant.reshape(shape),
            ok.reshape(shape))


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
    blocks = [zeta_values[i:i + BLOCK_ROWS].tolist() for i in range(0, zeta_values.size, BLOCK_ROWS)]
    arguments = [(plant_data, method, block, wn_values, requirements) for block in blocks]
    if workers is not None and workers > 1 and len(blocks) > 1:
        # forkserver: the workers start from a clean process, not from a copy of this one (whose
        # descriptor 1 and locks may be in use by other threads at the time).
        start = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
        with ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context(start)) as pool:
            parts = list(pool.map(_block, *zip(*arguments)))
    else:
        parts = [_block(*argument) for argument in arguments]
    gain, refused, stable, dominant, ok = (np.concatenate([part[k] for part in parts]) for k in range(5))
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
