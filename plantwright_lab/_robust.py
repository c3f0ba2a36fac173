"""Plants are never known exactly: a sample of perturbed plants, and one controller judged on all
of them against the same bounds as ``tune``, by the same rules as ``check``.

The loops of a sample go through NumPy together, in chunks of plain arrays that any
``concurrent.futures.Executor`` can run; the chunks are cut the same way serial or parallel, so
the result is the serial one bit for bit.
"""

import html
import math
from collections.abc import Sequence
from concurrent.futures import Executor
from dataclasses import dataclass
from typing import Any

import numpy as np

from plantwright import Complex, System

from ._arguments import real_number
from ._bounds import BOUNDS, LOWER_BOUNDS, TRACKING, UNITS, Bounds, judge_bounds, make_bounds
from ._conversions import PlantData, require_real, zpk
from ._loop import LoopBatch
from ._parallel import choose_executor, run_chunks
from ._types import BoolArray, FloatArray

# Loops per chunk: tens of milliseconds of work each, cut the same way serial or parallel.
CHUNK_LOOPS = 400
# The most plants one call of perturb() makes: bounds its time and memory.
MAX_SAMPLES = 1_000_000


def _fraction(name: str, value: object) -> float:
    number = real_number(value, name)
    if not 0.0 <= number < 1.0:
        raise ValueError(f"{name} must lie in [0, 1) (a relative perturbation), got {number!r}")
    return number


def _perturbed_roots(
    roots: np.ndarray[Any, np.dtype[np.complex128]], spread: float, rng: np.random.Generator, n: int
) -> Any:
    """n perturbed copies of `roots` (shape (n, len(roots))): a real root times (1 + u), a complex
    pair's real and imaginary parts each times their own (1 + u), the conjugate following exactly;
    u uniform on [-spread, spread]."""
    out = np.broadcast_to(roots, (n, roots.size)).copy()
    partner: dict[int, int] = {}
    taken: set[int] = set()
    for i, r in enumerate(roots.tolist()):
        if r.imag > 0:
            for j, q in enumerate(roots.tolist()):
                if j not in taken and q.imag < 0 and abs(q.conjugate() - r) <= 1e-9 * max(abs(r), 1.0):
                    partner[i] = j
                    taken.add(j)
                    break
    for i, r in enumerate(roots.tolist()):
        if i in taken:
            continue
        if i in partner:
            u = rng.uniform(-spread, spread, size=(n, 2))
            value = r.real * (1.0 + u[:, 0]) + 1j * r.imag * (1.0 + u[:, 1])
            out[:, i] = value
            out[:, partner[i]] = np.conj(value)
        else:
            u = rng.uniform(-spread, spread, size=n)
            out[:, i] = r.real * (1.0 + u) + 0j
    return out


def perturb(
    plant: System,
    *,
    gain: float = 0.0,
    poles: float = 0.0,
    zeros: float = 0.0,
    n: int = 1000,
    seed: int | None = None,
) -> list[System]:
    """`n` plants around `plant`, each with its gain, poles and zeros perturbed by relative,
    uniformly distributed amounts: the gain times (1 + u) with u uniform on [-gain, gain]; each
    real pole times (1 + u), u on [-poles, poles] (a pole at the origin stays there); a complex
    pair's real and imaginary parts each times their own (1 + u), its conjugate following it
    exactly; the zeros likewise with `zeros`. The same `seed` gives the same plants.

    >>> from plantwright_lab import system
    >>> sample = perturb(system(poles=[0, -1, -5]), gain=0.2, poles=0.1, n=3, seed=1)
    >>> len(sample), sample[0].poles[0]
    (3, Complex(0.000000, 0.000000))
    """
    if not isinstance(plant, System):
        raise TypeError(f"plant must be a System, got {type(plant).__name__}")
    require_real(plant, "plant")
    spreads = {name: _fraction(name, value) for name, value in (("gain", gain), ("poles", poles), ("zeros", zeros))}
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"n must be a whole number of plants, got {n!r}")
    if not 1 <= n <= MAX_SAMPLES:
        raise ValueError(f"n must lie in [1, {MAX_SAMPLES}], got {n}")
    if seed is not None and (isinstance(seed, bool) or not isinstance(seed, (int, np.integer))):
        raise TypeError(f"seed must be None or a whole number, got {seed!r}")
    if seed is not None and seed < 0:
        raise ValueError(f"seed must be None or a whole number ≥ 0, got {seed}")
    rng = np.random.default_rng(seed)
    plant_zeros, plant_poles, plant_gain = zpk(plant)
    count = int(n)
    gains = plant_gain * (1.0 + rng.uniform(-spreads["gain"], spreads["gain"], size=count))
    new_poles = _perturbed_roots(plant_poles, spreads["poles"], rng, count)
    new_zeros = _perturbed_roots(plant_zeros, spreads["zeros"], rng, count)
    return [
        System(
            float(gains[k]),
            [Complex(z.real, z.imag) for z in new_zeros[k].tolist()],
            [Complex(p.real, p.imag) for p in new_poles[k].tolist()],
        )
        for k in range(count)
    ]


def plants_data(plants: object, name: str) -> list[PlantData]:
    """The plants of a sample as plain values; TypeError or ValueError naming `name`."""
    if isinstance(plants, System) or not isinstance(plants, Sequence):
        raise TypeError(f"{name} must be a sequence of System objects (see perturb()), got {type(plants).__name__}")
    if len(plants) == 0:
        raise ValueError(f"{name} must hold at least one plant")
    data = []
    for index, plant in enumerate(plants):
        if not isinstance(plant, System):
            raise TypeError(f"{name}[{index}] must be a System, got {type(plant).__name__}")
        require_real(plant, f"{name}[{index}]")
        data.append(zpk(plant))
    return data


# The figures a sample is summarised by, and which way is worse.
FIGURES = (
    "overshoot",
    "settling_time",
    "peak_time",
    "tracking_error",
    "phase_margin",
    "gain_margin",
    "sensitivity_peak",
)
SmallerIsWorse = frozenset({"phase_margin", "gain_margin"})

ChunkFigures = tuple[BoolArray, BoolArray, FloatArray, FloatArray]


def robust_chunk(
    controller: PlantData, plants: list[PlantData], bound_values: dict[str, float], all_margins: bool
) -> ChunkFigures:
    """Judges the loop of `controller` with each plant of a chunk: (error, stable, relative
    violations (plants × bounds), figures (plants × FIGURES)). A worker's task: plain values."""
    bounds = Bounds(dict(bound_values))
    cz, cp, ck = controller
    count = len(plants)
    error = np.ones(count, dtype=bool)
    stable = np.zeros(count, dtype=bool)
    violation = np.full((count, len(bounds.names)), np.inf)
    figures = np.full((count, len(FIGURES)), np.nan)
    negative = ck < 0
    rhp = bool(np.any(cz.real > 0) or np.any(cp.real > 0))
    shapes: dict[tuple[int, int], list[int]] = {}
    for index, (z, p, _) in enumerate(plants):
        shapes.setdefault((z.size, p.size), []).append(index)
    for (m, n), members in shapes.items():
        rows = np.array(members)
        pz = np.array([plants[i][0] for i in members], dtype=np.complex128).reshape(rows.size, m)
        pp = np.array([plants[i][1] for i in members], dtype=np.complex128).reshape(rows.size, n)
        pk = np.array([plants[i][2] for i in members], dtype=np.float64)
        batch = LoopBatch(
            np.concatenate((pz, np.broadcast_to(cz, (rows.size, cz.size))), axis=1),
            np.concatenate((pp, np.broadcast_to(cp, (rows.size, cp.size))), axis=1),
            pk * ck,
        )
        with np.errstate(all="ignore"):
            judged = judge_bounds(
                batch,
                np.full(rows.size, -1.0 + 0j),
                bounds,
                negative=np.full(rows.size, negative),
                rhp=np.full(rows.size, rhp),
                refused=np.zeros(rows.size, dtype=bool),
                on_target=False,
                all_margins=all_margins,
            )
        error[rows], stable[rows] = judged.error, judged.stable
        violation[rows] = judged.violation
        for column, name in enumerate(FIGURES):
            figures[rows, column] = getattr(judged, name)
    return error, stable, violation, figures


def _chunks(
    controller: PlantData, samples: list[PlantData], bounds: Bounds, executor: Executor | None, all_margins: bool
) -> ChunkFigures:
    payloads = [
        (controller, samples[i : i + CHUNK_LOOPS], dict(bounds.values), all_margins)
        for i in range(0, len(samples), CHUNK_LOOPS)
    ]
    parts = run_chunks(robust_chunk, payloads, executor)
    error = np.concatenate([p[0] for p in parts])
    stable = np.concatenate([p[1] for p in parts])
    violation = np.concatenate([p[2] for p in parts])
    figures = np.concatenate([p[3] for p in parts])
    return error, stable, violation, figures


def robust_worst(controller: PlantData, samples: list[PlantData], bounds: Bounds, executor: Executor | None) -> float:
    """The largest relative violation of any bound over the sample (inf where a loop has an
    error): 0 or below when the controller meets the bounds on every plant."""
    error, _, violation, _ = _chunks(controller, samples, bounds, executor, False)
    if np.any(error):
        return math.inf
    return float(np.max(violation, initial=-math.inf))


@dataclass(frozen=True)
class WorstCase:
    """The worst value of a figure over a sample, and the plant (with its index) that gave it."""

    value: float
    index: int
    plant: System


@dataclass(frozen=True)
class Robustness:
    """One controller over a sample of plants: the fraction whose loop is `stable`, the fraction
    that meets each bound (`fractions`) and every bound (`met`), and for each figure the `worst`
    case over the stable loops with the plant that gave it (the largest overshoot, settling
    time, peak time and tracking error and sensitivity peak; the smallest margins)."""

    count: int
    stable: float
    met: float
    fractions: dict[str, float]
    worst: dict[str, WorstCase]
    bounds: dict[str, float]

    def _rows(self) -> list[tuple[str, str, str]]:
        rows = []
        for name in FIGURES:
            bound_name = name
            if name == "tracking_error":
                found = Bounds(self.bounds).tracking
                bound_name = found[0] if found else ""
            case = self.worst.get(name)
            bound = self.bounds.get(bound_name)
            if case is None and bound is None:
                continue
            unit = UNITS.get(bound_name, UNITS.get(name, ""))
            value = "-" if case is None else f"{case.value:.4g}{unit if unit in ('', '°') else ' ' + unit}"
            where = "" if case is None else f"plant #{case.index}"
            fraction = f"{self.fractions[bound_name]:.1%} meet " + Bounds(self.bounds).text(bound_name) if bound else ""
            rows.append((name.replace("_", " "), f"{value} ({where})" if where else value, fraction))
        return rows

    def __str__(self) -> str:
        lines = [
            f"Robustness over {self.count} plants: {self.stable:.1%} stable, {self.met:.1%} meet every bound",
        ]
        rows = self._rows()
        if rows:
            width = max(len(r[0]) for r in rows)
            lines.append("  worst case")
            lines += [
                f"  {name:<{width}}  {value}{'  ' + fraction if fraction else ''}" for name, value, fraction in rows
            ]
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        body = "".join(
            f"<tr><th style='text-align:left'>{html.escape(name)}</th><td>{html.escape(value)}</td>"
            f"<td>{html.escape(fraction)}</td></tr>"
            for name, value, fraction in self._rows()
        )
        return (
            f"<div class='robustness'><strong>Robustness over {self.count} plants: {self.stable:.1%} stable, "
            f"{self.met:.1%} meet every bound</strong><table><tr><th>figure</th><th>worst case</th>"
            f"<th>bound met by</th></tr>{body}</table></div>"
        )


def robustness_of(
    plants: list[System], samples: list[PlantData], controller: System, bounds: Bounds, executor: Executor | None
) -> Robustness:
    error, stable, violation, figures = _chunks(zpk(controller), samples, bounds, executor, True)
    count = len(samples)
    meets = ~error[:, None] & (violation <= 0)
    fractions = {name: float(np.mean(meets[:, k])) for k, name in enumerate(bounds.names)}
    worst: dict[str, WorstCase] = {}
    for column, name in enumerate(FIGURES):
        values = np.where(stable, figures[:, column], np.nan)
        if not np.any(~np.isnan(values)):
            continue
        if name in SmallerIsWorse:
            index = int(np.nanargmin(values))
        else:
            index = int(np.nanargmax(np.where(np.isinf(values), np.finfo(float).max, values)))
        worst[name] = WorstCase(float(figures[index, column]), index, plants[index])
    return Robustness(
        count=count,
        stable=float(np.mean(stable)),
        met=float(np.mean(np.all(meets, axis=1))) if bounds.names else float(np.mean(~error)),
        fractions=fractions,
        worst=worst,
        bounds=dict(bounds.values),
    )


def robustness(
    plants: Sequence[System],
    controller: System,
    *,
    executor: Executor | None = None,
    **bounds: float,
) -> Robustness:
    """Judges the loop of `controller` with each of `plants` (a sample, see ``perturb``) against
    the bounds ``tune`` takes (``overshoot=``, ``settling_time=``, ``peak_time=``, one tracking
    error, ``phase_margin=``, ``gain_margin=``, ``sensitivity_peak=``), by the same rules as
    ``check`` except that the perturbed loop need not have the design's target. The loops go
    through NumPy together; `executor` spreads them (the result is the serial one, bit for bit).
    """
    data = plants_data(plants, "plants")
    if not isinstance(controller, System):
        raise TypeError(f"controller must be a System, got {type(controller).__name__}")
    require_real(controller, "controller")
    checked = make_bounds(required=False, **bounds)
    return robustness_of(list(plants), data, controller, checked, choose_executor(None, executor))


__all__ = ["BOUNDS", "LOWER_BOUNDS", "TRACKING", "Robustness", "WorstCase", "perturb", "robustness"]
