"""What the page does on each change, apart from the web library: read the fields, call the lab,
and shape its answers for display.

Every figure shown comes from the lab (`design`, its `check`, `root_locus`, `step_response`,
`design_map`, `target`, `requirements`, `from_tf`); this module only chooses what to ask and
formats what comes back. Kept free of Bokeh so that the benchmark and the tests can drive it.
"""

from __future__ import annotations

import dataclasses
import html
import json
import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, TypeVar
from urllib.parse import urlencode

import numpy as np
import numpy.typing as npt
import scipy.linalg  # type: ignore[import-untyped]

from plantwright import System

from .. import (
    Design,
    DesignMap,
    Method,
    RootLocus,
    StepResponse,
    design_map,
    from_tf,
    requirements,
    root_locus,
    step_response,
    system,
)
from .. import design as lab_design
from .. import target as lab_target
from .parse import MAX_LENGTH, InputError, parse_coefficients, parse_number, parse_roots
from .views import FrequencyViews, frequency_views

__all__ = [
    "LEVEL_COLOURS",
    "PENDING",
    "ControlEffort",
    "DesignState",
    "DetachedUpdate",
    "FieldError",
    "History",
    "MapShading",
    "OffView",
    "Settings",
    "Update",
    "attach",
    "bounded_point",
    "compute",
    "compute_detached",
    "compute_map_band",
    "control_effort",
    "controller_text",
    "design_json",
    "effort_figures",
    "map_categories",
    "map_cells",
    "map_grid",
    "map_shading",
    "off_view",
    "plant_data",
    "point_from_fields",
    "pole_text",
    "python_text",
    "read_plant",
    "read_settings",
    "shown",
    "state_from_query",
    "state_query",
    "step_figures",
    "typed_target_value",
    "verdict_html",
    "zeta_wn",
]

T = TypeVar("T")


class FieldError(ValueError):
    """A problem with what one field holds; the page shows `message` next to `field`."""

    def __init__(self, field: str, message: str) -> None:
        super().__init__(message)
        self.field = field
        self.message = message


def _read(field: str, reader: Callable[..., T], text: str) -> T:
    try:
        return reader(text, name=field)
    except InputError as error:
        raise FieldError(field, str(error)) from None


# -- the ranges the page accepts -------------------------------------------------------------------------
# Every number a field or the browser hands in is held to these ranges before the lab sees it, so
# that a session's work depends on the size of its plant, not on how large or small its numbers
# are. They span twelve decades of frequency around 1 rad/s, far beyond any plant typed by hand.
LOCATION_LIMITS = (1e-6, 1e6)  # |s| of a target, and of a nonzero zero or pole
GAIN_LIMITS = (1e-12, 1e12)  # |plant gain|
COEFFICIENT_LIMITS = (1e-12, 1e12)  # |nonzero coefficient|
ZETA_LIMITS_TYPED = (1e-3, 0.999)
WN_LIMITS = LOCATION_LIMITS
OVERSHOOT_LIMITS = (1e-3, 99.9)  # percent
SETTLING_LIMITS = (1e-6, 1e6)  # seconds
RATIO_LIMITS = (1.0, 1e4)
ERROR_LIMITS = (1e-6, 1e6)


def _number(value: float) -> str:
    """A limit or an offending value as a message shows it: 1e6, 0.001, 1.5e-300."""
    mantissa, _, exponent = f"{value:.6g}".partition("e")
    return mantissa if not exponent else f"{mantissa}e{int(exponent)}"


def _within(field: str, label: str, value: float, limits: tuple[float, float], unit: str = "") -> float:
    """`value` when `low <= value <= high`; otherwise the field's message names the range."""
    low, high = limits
    if not low <= value <= high:
        raise FieldError(
            field, f"{label} must lie between {_number(low)} and {_number(high)}{unit}, not {_number(value)}"
        )
    return value


def _size_within(field: str, label: str, value: float, limits: tuple[float, float]) -> float:
    """`value` when its magnitude lies within `limits`."""
    low, high = limits
    if not low <= abs(value) <= high:
        raise FieldError(
            field, f"{label}: its size must lie between {_number(low)} and {_number(high)}, not {_number(value)}"
        )
    return value


def _roots_within(field: str, noun: str, roots: tuple[complex, ...], *, typed: bool) -> tuple[complex, ...]:
    """`roots` when each is 0 or of a size within LOCATION_LIMITS (only the upper one for roots
    computed from coefficients, whose rounding may leave a tiny one)."""
    low, high = LOCATION_LIMITS
    for root in roots:
        size = abs(root)
        if size > high or (typed and 0 < size < low):
            kind = "each" if typed else "the plant's"
            raise FieldError(
                field,
                f"{field}: {kind} {noun} must be 0 or of size between {_number(low)} and "
                f"{_number(high)}, not {_number(root.real)}{'' if root.imag == 0 else f'{root.imag:+.6g}j'}",
            )
    return roots


def shown(value: float, digits: int = 4) -> str:
    """A figure as a field shows it: a few significant digits, no exponent for ordinary sizes."""
    if not math.isfinite(value):
        return "" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    text = f"{value:.{digits}g}"
    return "0" if text == "-0" else text


# -- the plant ---------------------------------------------------------------------------------------
def read_plant(mode: str, texts: Mapping[str, str]) -> System:
    """The plant from the fields of `mode`: "zpk" (gain, zeros, poles) or "tf" (num, den).

    A plant must be proper (no more zeros than poles) and have at least one pole: the closed loop
    of an improper one has no step response, and the method needs poles to place.
    """
    if mode == "zpk":
        gain = _read("gain", parse_number, texts["gain"])
        if gain == 0.0:
            raise FieldError("gain", "gain: must not be zero")
        _size_within("gain", "gain", gain, GAIN_LIMITS)
        zeros = _roots_within("zeros", "zero", _read("zeros", parse_roots, texts["zeros"]), typed=True)
        poles = _roots_within("poles", "pole", _read("poles", parse_roots, texts["poles"]), typed=True)
        if not poles:
            raise FieldError("poles", "poles: enter at least one pole, such as 0, -1")
        if len(zeros) > len(poles):
            raise FieldError("zeros", f"zeros: {len(zeros)} zeros but {len(poles)} poles: the plant must be proper")
        return system(zeros, poles, gain)
    if mode == "tf":
        num = _read("num", parse_coefficients, texts["num"])
        den = _read("den", parse_coefficients, texts["den"])
        for key, values in (("num", num), ("den", den)):
            for value in values:
                if value != 0.0:
                    _size_within(key, f"{key}: a nonzero coefficient", value, COEFFICIENT_LIMITS)
        if len(den) < 2:
            raise FieldError("den", "den: the denominator needs degree 1 or more")
        if len(num) > len(den):
            raise FieldError(
                "num", f"num: degree {len(num) - 1} above the denominator's {len(den) - 1}: the plant must be proper"
            )
        try:
            plant = from_tf(num, den)
        except ValueError as error:
            raise FieldError("den", f"den: {error}") from None
        _roots_within("num", "zero", tuple(complex(z.real, z.imag) for z in plant.zeros), typed=False)
        _roots_within("den", "pole", tuple(complex(p.real, p.imag) for p in plant.poles), typed=False)
        return plant
    raise FieldError("mode", f"unknown plant form {mode!r}")


# -- the method and its requirement ------------------------------------------------------------------
REQUIREMENT_KEYWORDS = {"step": "step_error", "ramp": "ramp_error", "parabola": "parabola_error"}


@dataclass(frozen=True)
class Settings:
    method: Method = "lead_lag"
    requirement: str = "none"  # "none", "step", "ramp" or "parabola"
    error: float | None = None
    pz_ratio: float = 10.0
    zt_ratio: float = 10.0
    balanced: bool = False

    def keywords(self) -> dict[str, Any]:
        """The keyword arguments of `requirements` (and so of `design_map`) for these settings."""
        words: dict[str, Any] = {}
        if self.method == "lead_lag":
            words.update(pz_ratio=self.pz_ratio, zt_ratio=self.zt_ratio, balanced=self.balanced)
            if self.requirement in REQUIREMENT_KEYWORDS:
                words[REQUIREMENT_KEYWORDS[self.requirement]] = self.error
        return words


def read_settings(method: str, requirement: str, texts: Mapping[str, str], balanced: bool) -> Settings:
    if method not in ("pd", "lead_lag"):
        raise FieldError("method", f"unknown method {method!r}")
    error = None
    if requirement in REQUIREMENT_KEYWORDS and method == "lead_lag":
        error = _within("error", "error", _read("error", parse_number, texts["error"]), ERROR_LIMITS)
    elif requirement not in ("none", *REQUIREMENT_KEYWORDS):
        raise FieldError("requirement", f"unknown requirement {requirement!r}")
    pz = _within("pz_ratio", "pz_ratio", _read("pz_ratio", parse_number, texts["pz_ratio"]), RATIO_LIMITS)
    zt = _within("zt_ratio", "zt_ratio", _read("zt_ratio", parse_number, texts["zt_ratio"]), RATIO_LIMITS)
    settings = Settings("pd" if method == "pd" else "lead_lag", requirement, error, pz, zt, balanced)
    try:
        requirements(complex(-1.0, 1.0), **settings.keywords())  # the lab's own range checks
    except ValueError as error_text:
        raise FieldError("error", f"error: {error_text}") from None
    return settings


# -- the target --------------------------------------------------------------------------------------
# What each target field accepts when typed, as (label, limits, unit). A value the page wrote
# there itself (the marker's own) is taken as it is: only the target it gives is checked.
TARGET_FIELDS = {
    "zeta": ("\u03b6", ZETA_LIMITS_TYPED, ""),
    "wn": ("\u03c9n", WN_LIMITS, " rad/s"),
    "overshoot": ("overshoot", OVERSHOOT_LIMITS, " %"),
    "settling": ("settling time", SETTLING_LIMITS, " s"),
}


def typed_target_value(key: str, value: float) -> float:
    """A target field's typed value, held to its range."""
    label, limits, unit = TARGET_FIELDS[key]
    return _within("target", label, value, limits, unit)


def bounded_point(point: complex) -> complex:
    """`point` when its size lies within LOCATION_LIMITS: the one check every target passes, from
    the fields or from the browser."""
    low, high = LOCATION_LIMITS
    size = abs(point)
    if not (math.isfinite(point.real) and math.isfinite(point.imag)) or not low <= size <= high:
        raise FieldError(
            "target",
            f"target: |s| must lie between {_number(low)} and {_number(high)}, not {_number(size)}",
        )
    return point


def point_from_fields(kind: str, first: float, second: float) -> complex:
    """The target from ζ and ωn (`kind` "zeta_wn") or from overshoot and 2 % settling time
    ("overshoot_ts"), by the lab's `target`."""
    try:
        if kind == "zeta_wn":
            value = lab_target(zeta=first, wn=second)
        else:
            value = lab_target(overshoot=first, settling_time=second)
    except (ValueError, OverflowError) as error:
        raise FieldError("target", str(error)) from None
    return bounded_point(complex(value.real, value.imag))


def zeta_wn(point: complex) -> tuple[float, float]:
    """Damping ratio and natural frequency of the pair at `point`: where it sits on the plane."""
    wn = abs(point)
    return (-point.real / wn if wn > 0 else math.nan), wn


# -- the control effort -------------------------------------------------------------------------------
@dataclass(frozen=True)
class ControlEffort:
    """The controller's output u(t) for a unit step of the reference: the response of C/(1 + PC).

    `effort` holds u at `time` for t > 0 (at t = 0 the value just after the step). A controller
    with more zeros than poles (PD) also puts impulses into u at t = 0: `impulses[k]` is the
    weight of the k-th derivative of the Dirac impulse (`impulses[0]` its area), none for a proper
    one. `final` is u(∞) when the loop is stable, NaN otherwise.
    """

    time: npt.NDArray[np.float64]
    effort: npt.NDArray[np.float64]
    impulses: tuple[float, ...]
    final: float


def _polynomial(roots: npt.NDArray[np.complex128]) -> npt.NDArray[np.complex128]:
    return np.asarray(np.poly(roots) if roots.size else np.ones(1), dtype=complex)


# Poles closer than this, relative to their size, count as repeated: their residues would carry
# the rounding of the difference, so the response is integrated instead.
REPEATED = 1e-5


def control_effort(plant: System, controller: System, time: npt.ArrayLike) -> ControlEffort:
    """u(t) for a unit step of the reference through the loop C(s)·P(s) closed by unity feedback,
    from the zeros, poles and gains with NumPy and SciPy (not the module's arithmetic).

    U(s) = N(s) / (D(s)·s) with N = Kc·Nc·Dp and D = Dc·Dp + Kc·Kp·Nc·Np. The part of N/D that is a
    polynomial gives the impulses and a constant; the rest is summed from its residues, or, when
    poles repeat, integrated exactly with the matrix exponential of its companion form.
    """
    t = np.asarray(time, dtype=float)
    zc, pc = (np.array([complex(r.real, r.imag) for r in roots]) for roots in (controller.zeros, controller.poles))
    zp, pp = (np.array([complex(r.real, r.imag) for r in roots]) for roots in (plant.zeros, plant.poles))
    kc, kp = float(controller.gain), float(plant.gain)
    # The roots of a physical loop come in conjugate pairs: the polynomials are real.
    numerator = np.asarray(np.real(kc * np.polymul(_polynomial(zc), _polynomial(pp))), dtype=float)
    open_loop = kc * kp * np.polymul(_polynomial(zc), _polynomial(zp))
    closing = np.polyadd(np.polymul(_polynomial(pc), _polynomial(pp)), open_loop)
    denominator = np.asarray(np.trim_zeros(np.real(closing), "f"), dtype=float)
    if denominator.size == 0:
        raise ValueError("the closed loop's characteristic polynomial is zero")
    quotient, remainder = np.polydiv(numerator, denominator)
    if quotient.size == 0:
        quotient = np.zeros(1)
    # q(s)/s: its constant term is a step, its higher terms impulses and their derivatives.
    constant = float(quotient[-1]) if numerator.size >= denominator.size else 0.0
    impulses = tuple(float(v) for v in quotient[-2::-1]) if numerator.size > denominator.size else ()
    remainder = np.asarray(np.trim_zeros(remainder, "f"), dtype=float)
    poles = np.asarray(np.roots(denominator), dtype=complex)
    stable = bool(np.all(poles.real < 0))
    if remainder.size == 0 or not np.any(remainder):
        effort = np.full(t.shape, constant)
        final = constant
    else:
        effort = constant + _strictly_proper_step(remainder, denominator, poles, t)
        final = constant + float(remainder[-1] / denominator[-1]) if stable else math.nan
    if not stable:
        final = math.nan
    return ControlEffort(t, effort, impulses, final)


def _strictly_proper_step(
    numerator: npt.NDArray[np.float64],
    denominator: npt.NDArray[np.float64],
    poles: npt.NDArray[np.complex128],
    t: npt.NDArray[np.float64],
) -> npt.NDArray[np.float64]:
    """The step response of numerator/denominator (numerator of the lower degree) at times `t`."""
    all_poles = np.concatenate(([0.0], poles))
    sizes = np.abs(all_poles)
    gaps = np.abs(all_poles[:, None] - all_poles[None, :])
    scale = np.maximum(np.maximum(sizes[:, None], sizes[None, :]), np.finfo(float).tiny)
    np.fill_diagonal(gaps, np.inf)
    if np.all(gaps > REPEATED * scale):
        # F(s) = n(s) / (s·d(s)): residue n(p)/d(0) at 0, n(p)/(p·d'(p)) at each root p of d.
        derivative = np.polyder(denominator)
        residues = np.polyval(numerator, poles) / (poles * np.polyval(derivative, poles))
        with np.errstate(over="ignore", invalid="ignore"):
            modes = np.exp(np.multiply.outer(t, poles)) @ residues
        return np.asarray(numerator[-1] / denominator[-1] + np.real(modes), dtype=float)
    # Repeated poles: x' = A x + B, y = C x from x(0) = 0, with x(t) read off the exponential
    # of the augmented matrix [[A, B], [0, 0]]·t, for every t at once.
    a = denominator / denominator[0]
    order = a.size - 1
    c = np.zeros(order)
    c[order - (numerator.size) :] = numerator / denominator[0]
    augmented = np.zeros((order + 1, order + 1))
    augmented[0, :order] = -a[1:]
    augmented[np.arange(1, order), np.arange(order - 1)] = 1.0
    augmented[0, order] = 1.0
    with np.errstate(over="ignore", invalid="ignore"):
        states = scipy.linalg.expm(augmented[None, :, :] * t[:, None, None])[:, :order, order]
    return np.asarray(states @ c, dtype=float)


# -- one update ---------------------------------------------------------------------------------------
@dataclass(frozen=True)
class Update:
    """Everything the page shows for one plant, target and settings."""

    point: complex
    design: Design
    locus: RootLocus | None
    step: StepResponse | None
    effort: ControlEffort | None = None
    # The frequency views the page shows: only those asked for are computed.
    frequency: FrequencyViews = dataclasses.field(default_factory=FrequencyViews)


def compute(plant: System, point: complex, settings: Settings, views: tuple[str, ...] = ()) -> Update:
    """Designs, checks and traces the loop for `point`: one page update, with the frequency
    views named in `views` (BODE, NYQUIST)."""
    spec = requirements(point, **settings.keywords())
    result = lab_design(plant, spec, settings.method)
    controller = result.controller
    finite = not result.check.controller_nonfinite
    locus = root_locus(plant, controller, target=point) if finite else None
    # The check simulates the step of a stable loop; an unstable one is still worth a look.
    step = result.check.step
    if step is None and finite:
        step = step_response(plant, controller)
    effort = control_effort(plant, controller, step.time) if step is not None else None
    frequency = frequency_views(plant, controller, views, refused=result.refused)
    return Update(point, result, locus, step, effort, frequency)


PlantData = tuple[tuple[complex, ...], tuple[complex, ...], float]
# A Design's fields that hold the module's objects, which do not cross between processes.
_NATIVE_FIELDS = ("plant", "spec", "controller")


def plant_data(plant: System) -> PlantData:
    """Zeros, poles and gain as plain Python values, which cross to a worker process."""
    return (
        tuple(complex(z.real, z.imag) for z in plant.zeros),
        tuple(complex(p.real, p.imag) for p in plant.poles),
        float(plant.gain),
    )


@dataclass(frozen=True)
class DetachedUpdate:
    """An `Update` without the module's objects: what a worker process sends back. `design`
    holds the Design's other fields; the controller travels as plain data."""

    update: Update
    design: dict[str, Any]
    controller: PlantData


def compute_detached(
    plant: PlantData, point: complex, settings: Settings, views: tuple[str, ...] = ()
) -> DetachedUpdate:
    """`compute` for a worker process: plain data in, plain data out."""
    update = compute(system(*plant), point, settings, views)
    design = update.design
    fields = {f.name: getattr(design, f.name) for f in dataclasses.fields(design) if f.name not in _NATIVE_FIELDS}
    bare = dataclasses.replace(update, design=None)  # type: ignore[arg-type]  # put back by attach
    return DetachedUpdate(bare, fields, plant_data(design.controller))


def attach(detached: DetachedUpdate, plant: System, settings: Settings) -> Update:
    """The `Update` a worker computed, with the plant, the requirements and the controller as
    the module's objects again (the same values, so the same bits)."""
    update = detached.update
    spec = requirements(update.point, **settings.keywords())
    design = Design(plant=plant, spec=spec, controller=system(*detached.controller), **detached.design)
    return dataclasses.replace(update, design=design)


def step_figures(step: StepResponse | None) -> str:
    """The step response's figures in a line, the final value among them."""
    if step is None:
        return "No step response: the controller is not finite."
    if not (step.stable and math.isfinite(step.final_value)):
        return "Unstable: the output grows without bound."
    return (
        f"Overshoot {step.overshoot:.1f} %, settles (2 %) in {step.settling_time:.3g} s, "
        f"final value {step.final_value:.4g}."
    )


def effort_figures(effort: ControlEffort | None) -> str:
    """The control effort's figures in a line: its first and largest values, where it settles,
    and the impulse a controller with more zeros than poles puts in at the step."""
    if effort is None or effort.effort.size == 0:
        return "No control effort: the controller is not finite."
    values = effort.effort
    finite = values[np.isfinite(values)]
    parts = [f"u(0+) = {values[0]:.4g}"]
    if finite.size:
        parts.append(f"largest |u| = {float(np.max(np.abs(finite))):.4g}")
    parts.append(f"settles at {effort.final:.4g}" if math.isfinite(effort.final) else "grows without bound")
    text = ", ".join(parts) + "."
    if effort.impulses and effort.impulses[0] != 0.0:
        text += (
            f" Plus an impulse of area {effort.impulses[0]:.4g} at t = 0 (the controller has more zeros than poles)."
        )
    return text


def _root_factor(root: complex) -> str:
    if root == 0:
        return "s"
    if root.imag == 0:
        value = -root.real
        return f"(s {'+' if value > 0 else '-'} {abs(value):.6g})"
    return f"(s - ({root.real:.6g}{'-' if root.imag < 0 else '+'}{abs(root.imag):.6g}j))"


def _product(roots: list[complex]) -> tuple[str, int]:
    """The factors (s - r), a repeated one written once with its power, and how many are shown."""
    factors = [_root_factor(root) for root in roots]
    grouped: list[str] = []
    for factor in dict.fromkeys(factors):
        count = factors.count(factor)
        grouped.append(factor if count == 1 else f"{factor}^{count}")
    return "".join(grouped), len(grouped)


def controller_text(controller: System) -> str:
    """C(s) in zero-pole-gain form, six significant digits."""
    numerator, _ = _product([complex(z.real, z.imag) for z in controller.zeros])
    denominator, shown_factors = _product([complex(p.real, p.imag) for p in controller.poles])
    text = f"C(s) = {controller.gain:.6g}"
    if numerator:
        text += f" {numerator}"
    if denominator:
        text += f" / {denominator if shown_factors == 1 else '(' + denominator + ')'}"
    return text


# The verdict's colours for each level, as the lab's own HTML of a check paints them.
LEVEL_COLOURS = {"error": "#c62828", "warning": "#b26a00", "note": "#616161"}
LEVEL_ORDER = ("error", "warning", "note")


def _counted(count: int, noun: str) -> str:
    return f"{count} {noun}{'s' if count != 1 else ''}"


def verdict_html(result: Design) -> str:
    """The verdict block: a banner that says at a glance whether the design is good (a refused
    design says so before anything else), the check's findings errors first, each marked with its
    level in the level's colour, and the check's own table (final value and margins among its
    rows)."""
    check = result.check
    findings = sorted(check.findings, key=lambda f: LEVEL_ORDER.index(f.level))
    counts = {level: sum(f.level == level for f in findings) for level in LEVEL_ORDER}
    if result.refused:
        state, head = "bad", "Refused: the method cannot place this target with a PD controller"
    elif check.ok:
        state, head = "ok", "Good design: the closed loop meets the target"
    else:
        parts = [_counted(counts[level], level) for level in ("error", "warning") if counts[level]]
        state, head = "bad", f"{' and '.join(parts)} in this design"
    items = "".join(
        f'<li class="finding finding-{f.level}" data-code="{html.escape(f.code)}" style="color:'
        f'{LEVEL_COLOURS[f.level]}"><span class="finding-level">{html.escape(f.level)}</span> '
        f"{html.escape(f.message)}</li>"
        for f in findings
    )
    return (
        f'<div class="verdict verdict-{state}"><div class="verdict-head">{html.escape(head)}</div>'
        + (f'<ul class="verdict-findings">{items}</ul>' if items else "")
        + f'<div class="verdict-table">{check.to_html()}</div></div>'
    )


# -- poles outside the view -------------------------------------------------------------------------------
# How far inside the view's edge a marker sits, and how close two markers may come before their
# labels are written as one, both as a fraction of the view's span.
EDGE_INSET = 0.04
MERGE_DISTANCE = 0.06
ARROW_LENGTH = 0.07


@dataclass(frozen=True)
class OffView:
    """Arrows at the edge of the s-plane's view for the closed-loop poles outside it: each ends
    (`x`, `y`) where the line from the view's centre to the pole leaves the view, points towards
    the pole from (`tail_x`, `tail_y`), and is labelled with the poles it stands for. Nearby
    arrows share one label."""

    x: list[float]
    y: list[float]
    tail_x: list[float]
    tail_y: list[float]
    label_x: list[float]
    label_y: list[float]
    label: list[str]
    align: list[str]
    baseline: list[str]


def pole_text(pole: complex) -> str:
    return f"{pole.real:.3g}" if pole.imag == 0 else f"{pole.real:.3g}{pole.imag:+.3g}j"


def off_view(poles: npt.ArrayLike, x_range: tuple[float, float], y_range: tuple[float, float]) -> OffView:
    """The edge markers for the finite `poles` outside the box `x_range` × `y_range`."""
    values = np.asarray(poles, dtype=complex).ravel()
    values = values[np.isfinite(values)]
    (x0, x1), (y0, y1) = sorted(x_range), sorted(y_range)
    outside = [p for p in values if not (x0 <= p.real <= x1 and y0 <= p.imag <= y1)]
    empty = OffView([], [], [], [], [], [], [], [], [])
    if not outside or not (x1 > x0 and y1 > y0):
        return empty
    span_x, span_y = x1 - x0, y1 - y0
    inner = (x0 + EDGE_INSET * span_x, x1 - EDGE_INSET * span_x, y0 + EDGE_INSET * span_y, y1 - EDGE_INSET * span_y)
    centre = complex((x0 + x1) / 2, (y0 + y1) / 2)
    # (marker, pole) pairs; the marker where the segment from the centre to the pole meets the
    # inner box.
    markers: list[tuple[complex, list[complex]]] = []
    for pole in sorted(outside, key=lambda p: math.atan2(p.imag - centre.imag, p.real - centre.real)):
        direction = pole - centre
        reach = []
        if direction.real > 0:
            reach.append((inner[1] - centre.real) / direction.real)
        elif direction.real < 0:
            reach.append((inner[0] - centre.real) / direction.real)
        if direction.imag > 0:
            reach.append((inner[3] - centre.imag) / direction.imag)
        elif direction.imag < 0:
            reach.append((inner[2] - centre.imag) / direction.imag)
        spot = centre + min(reach) * direction
        for placed in markers:
            gap = placed[0] - spot
            if abs(gap.real) <= MERGE_DISTANCE * span_x and abs(gap.imag) <= MERGE_DISTANCE * span_y:
                placed[1].append(pole)
                break
        else:
            markers.append((spot, [pole]))
    shown = OffView([], [], [], [], [], [], [], [], [])
    length = ARROW_LENGTH * min(span_x, span_y)
    for spot, group in markers:
        direction = group[0] - centre
        tail = spot - length * direction / abs(direction)
        shown.x.append(float(spot.real))
        shown.y.append(float(spot.imag))
        shown.tail_x.append(float(tail.real))
        shown.tail_y.append(float(tail.imag))
        # The label beside the marker, on the side towards the centre, so that it stays in view.
        right = spot.real >= inner[1] - 1e-12 * span_x
        left = spot.real <= inner[0] + 1e-12 * span_x
        top = spot.imag >= inner[3] - 1e-12 * span_y
        bottom = spot.imag <= inner[2] + 1e-12 * span_y
        offset = (spot.real - centre.real) / span_x
        shown.align.append("right" if right or offset > 0.2 else "left" if left or offset < -0.2 else "center")
        shown.baseline.append("top" if top else "bottom" if bottom else "middle")
        # Past the arrow's tail, away from the edge it points at.
        step_x = -0.01 * span_x if right else 0.01 * span_x if left else 0.0
        step_y = -0.01 * span_y if top else 0.01 * span_y if bottom else 0.0
        shown.label_x.append(float(tail.real + step_x))
        shown.label_y.append(float(tail.imag + step_y))
        shown.label.append(", ".join(pole_text(p) for p in group) + " (off view)")
    return shown


# -- the design map ------------------------------------------------------------------------------------
ZETA_LIMITS = (0.02, 0.98)


def map_grid(
    x_range: tuple[float, float],
    y_range: tuple[float, float],
    n: int = 60,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """ζ and ωn samples that cover the part of the view where a target can sit (the upper left
    quadrant), `n` of each: angles evenly spaced, so that the cells look alike on the plane."""
    x0, x1 = min(x_range), min(max(x_range), 0.0)
    y0, y1 = max(min(y_range), 0.0), max(y_range)
    if not (x0 < x1 and y0 < y1):
        return np.zeros(0), np.zeros(0)
    corners = [complex(x, y) for x in (x0, x1) for y in (y0, y1)]
    if x1 == 0.0 and y0 == 0.0:
        low_zeta, high_zeta = ZETA_LIMITS  # the origin is a corner: every angle is in view
    else:
        # ζ is monotonic in the angle, and over a rectangle away from the origin the angle's
        # extremes are at its corners.
        zetas = [-c.real / abs(c) for c in corners]
        low_zeta, high_zeta = max(min(zetas), ZETA_LIMITS[0]), min(max(zetas), ZETA_LIMITS[1])
    if low_zeta >= high_zeta:
        return np.zeros(0), np.zeros(0)
    far = max(abs(c) for c in corners)
    near = max(math.hypot(x1, y0), far * 1e-3)
    angles = np.linspace(math.acos(high_zeta), math.acos(low_zeta), n)
    return np.cos(angles), np.linspace(near, far, n)


@dataclass(frozen=True)
class MapShading:
    """Annular cells of the map on the s-plane, one per (ζ, ωn) in row-major order (row i is
    zetas[i]), with the lab's verdict class of each (its name and colour)."""

    inner: npt.NDArray[np.float64]
    outer: npt.NDArray[np.float64]
    start: npt.NDArray[np.float64]
    end: npt.NDArray[np.float64]
    category: list[str]
    color: list[str]


# A cell whose verdict is still being computed.
PENDING = ("computing", "#bdbdbd")


def map_cells(zetas: npt.ArrayLike, wns: npt.ArrayLike) -> MapShading:
    """The cells of the zetas × wns grid on the s-plane, all pending. Each cell spans the angles
    halfway to its neighbours in ζ (measured counter-clockwise from the positive real axis, where
    the grid of `map_grid` is evenly spaced) and the radii halfway to its neighbours in ωn (in
    ratio, for a grid spaced by ratio), as the lab's own map pictures cut them."""
    zeta_values, wn_values = np.asarray(zetas, dtype=float), np.asarray(wns, dtype=float)
    theta_edges = DesignMap.edges(np.pi - np.arccos(np.clip(zeta_values, 0.0, 1.0)))
    # Bokeh draws a wedge counter-clockwise from start to end: start must be the smaller angle,
    # or the wedge wraps around the rest of the circle.
    theta_low, theta_high = np.sort(np.stack((theta_edges[:-1], theta_edges[1:])), axis=0)
    radii = np.maximum(DesignMap.edges(wn_values), 0.0)
    shape = (zeta_values.size, wn_values.size)
    count = zeta_values.size * wn_values.size
    return MapShading(
        np.broadcast_to(radii[:-1][None, :], shape).ravel().copy(),
        np.broadcast_to(radii[1:][None, :], shape).ravel().copy(),
        np.broadcast_to(theta_low[:, None], shape).ravel().copy(),
        np.broadcast_to(theta_high[:, None], shape).ravel().copy(),
        [PENDING[0]] * count,
        [PENDING[1]] * count,
    )


def map_categories(result: DesignMap) -> tuple[list[str], list[str]]:
    """The verdict class of each cell of `result`, row-major: names and colours."""
    categories = DesignMap.CATEGORIES
    flat = result.category.ravel().tolist()
    return [categories[c][0] for c in flat], [categories[c][1] for c in flat]


def map_shading(result: DesignMap) -> MapShading:
    """The cells of a computed map with their verdicts."""
    cells = map_cells(result.zetas, result.wns)
    names, colours = map_categories(result)
    return dataclasses.replace(cells, category=names, color=colours)


def compute_map_band(plant: PlantData, settings: Settings, zetas: npt.ArrayLike, wns: npt.ArrayLike) -> DesignMap:
    """The map of some rows of the grid, for a worker process: plain data in, arrays out."""
    return design_map(system(*plant), settings.method, zetas, wns, **settings.keywords())


# -- the design's inputs as one value: the URL, undo and redo, the exports ----------------------------------
@dataclass(frozen=True)
class DesignState:
    """Every input of a design as the page holds it: the plant's fields as typed (both forms, the
    `mode` one in use), the method and its settings as typed, and the exact target."""

    mode: str = "zpk"  # "zpk" or "tf"
    gain: str = "1"
    zeros: str = ""
    poles: str = "0, -1, -5"
    num: str = ""
    den: str = ""
    method: str = "lead_lag"  # "pd" or "lead_lag"
    requirement: str = "none"
    error: str = "0.05"
    pz_ratio: str = "10"
    zt_ratio: str = "10"
    balanced: bool = False
    point: complex = complex(-1.0, 1.0)
    # The requirements tune is asked for, as typed; empty is no bound.
    req_overshoot: str = ""
    req_settling: str = ""
    req_tracking: str = "none"
    req_error: str = ""
    req_pm: str = ""
    req_gm: str = ""
    # The sample period of the generated C, as typed.
    dt: str = "0.01"

    def plant_texts(self) -> dict[str, str]:
        keys = ("num", "den") if self.mode == "tf" else ("gain", "zeros", "poles")
        return {key: getattr(self, key) for key in keys}

    def setting_texts(self) -> dict[str, str]:
        return {"error": self.error, "pz_ratio": self.pz_ratio, "zt_ratio": self.zt_ratio}

    def with_texts(self, **texts: str) -> DesignState:
        """This state with some of its text fields replaced."""
        changes: dict[str, Any] = dict(texts)
        return dataclasses.replace(self, **changes)


# The query string's keys for each field: short, and stable (shared links outlive versions).
QUERY_KEYS = {
    "mode": "form",
    "gain": "k",
    "zeros": "z",
    "poles": "p",
    "num": "num",
    "den": "den",
    "method": "method",
    "requirement": "track",
    "error": "e",
    "pz_ratio": "pz",
    "zt_ratio": "zt",
    "balanced": "bal",
    "req_overshoot": "mos",
    "req_settling": "mts",
    "req_tracking": "mtrack",
    "req_error": "me",
    "req_pm": "mpm",
    "req_gm": "mgm",
    "dt": "dt",
}
CHOICES = {
    "mode": ("zpk", "tf"),
    "method": ("pd", "lead_lag"),
    "requirement": ("none", *REQUIREMENT_KEYWORDS),
    "req_tracking": ("none", *REQUIREMENT_KEYWORDS),
}
# A float's repr is at most 24 characters; more is not a number this page wrote.
POINT_TEXT_LIMIT = 32


def state_query(state: DesignState) -> str:
    """The query string (without '?') that holds `state`; the target exactly (Python's repr of a
    float reads back as the same float)."""
    fields: dict[str, str] = {}
    for name, key in QUERY_KEYS.items():
        value = getattr(state, name)
        fields[key] = ("1" if value else "0") if isinstance(value, bool) else value
    fields["x"], fields["y"] = repr(state.point.real), repr(state.point.imag)
    return urlencode(fields)


def state_from_query(arguments: Mapping[str, list[bytes]], default: DesignState) -> tuple[DesignState, list[str]]:
    """The state a query string holds (as the server receives it: each key with its values), the
    fields it lacks taken from `default`, and a note for each value it refused. Text fields are
    only bounded here; they go through the same readers as typed text afterwards."""
    values: dict[str, Any] = {}
    problems: list[str] = []

    def text(key: str) -> str | None:
        found = arguments.get(key)
        if not found:
            return None
        try:
            decoded = found[-1].decode("utf-8")
        except (UnicodeDecodeError, AttributeError):
            problems.append(f"{key}: not text")
            return None
        if len(decoded) > MAX_LENGTH:
            problems.append(f"{key}: too long (at most {MAX_LENGTH} characters)")
            return None
        return decoded

    for name, key in QUERY_KEYS.items():
        value = text(key)
        if value is None:
            continue
        if name == "balanced":
            if value not in ("0", "1"):
                problems.append(f"{key}: 0 or 1, not {value[:24]!r}")
                continue
            values[name] = value == "1"
        elif name in CHOICES and value not in CHOICES[name]:
            problems.append(f"{key}: one of {', '.join(CHOICES[name])}, not {value[:24]!r}")
        else:
            values[name] = value
    x, y = text("x"), text("y")
    if x is not None and y is not None:
        try:
            if len(x) > POINT_TEXT_LIMIT or len(y) > POINT_TEXT_LIMIT:
                raise ValueError
            point = complex(float(x), float(y))
        except ValueError:
            problems.append("x, y: not a target")
        else:
            values["point"] = point
    return dataclasses.replace(default, **values), problems


class History[S]:
    """The states a session went through, for undo and redo: at most `limit` behind (the oldest
    go first), and the ones undone ahead until a new state is recorded."""

    def __init__(self, limit: int = 200) -> None:
        self.limit = limit
        self.current: S | None = None
        self._past: list[S] = []
        self._future: list[S] = []

    def record(self, state: S) -> bool:
        """Makes `state` the current one; False (and nothing changes) when it already is."""
        if state == self.current:
            return False
        if self.current is not None:
            self._past.append(self.current)
            del self._past[: -self.limit]
        self.current = state
        self._future.clear()
        return True

    @property
    def can_undo(self) -> bool:
        return bool(self._past)

    @property
    def can_redo(self) -> bool:
        return bool(self._future)

    def undo(self) -> S | None:
        if not self._past or self.current is None:
            return None
        self._future.append(self.current)
        self.current = self._past.pop()
        return self.current

    def redo(self) -> S | None:
        if not self._future or self.current is None:
            return None
        self._past.append(self.current)
        self.current = self._future.pop()
        return self.current


def _roots_source(roots: tuple[complex, ...]) -> str:
    return "[" + ", ".join(repr(root) if root.imag else repr(root.real) for root in roots) + "]"


def python_text(state: DesignState) -> str:
    """The lab's calls that reproduce the design of `state`, as a script: the same plant, the same
    requirements with the exact target, the same method, so the same controller bit for bit."""
    settings = read_settings(state.method, state.requirement, state.setting_texts(), state.balanced)
    if state.mode == "tf":
        texts = state.plant_texts()
        num = _read("num", parse_coefficients, texts["num"])
        den = _read("den", parse_coefficients, texts["den"])
        imports = ["design", "from_tf", "requirements"]
        plant = f"from_tf({list(num)!r}, {list(den)!r})"
    else:
        gain = _read("gain", parse_number, state.gain)
        zeros = _read("zeros", parse_roots, state.zeros)
        poles = _read("poles", parse_roots, state.poles)
        imports = ["design", "requirements", "system"]
        plant = f"system({_roots_source(zeros)}, {_roots_source(poles)}, {gain!r})"
    words = "".join(f", {key}={value!r}" for key, value in settings.keywords().items())
    zeta, wn = zeta_wn(state.point)
    return (
        f"from plantwright_lab import {', '.join(imports)}\n"
        "\n"
        f"plant = {plant}\n"
        f"# the target: zeta = {zeta:.6g}, wn = {wn:.6g} rad/s\n"
        f"spec = requirements(complex({state.point.real!r}, {state.point.imag!r}){words})\n"
        f"result = design(plant, spec, {settings.method!r})\n"
        "controller = result.controller\n"
        "print(result.check)\n"
    )


def _pairs(values: Any) -> list[list[float | None]]:
    return [[_number_or_none(v.real), _number_or_none(v.imag)] for v in values]


def _number_or_none(value: float) -> float | None:
    """JSON has no NaN or infinity: those are null."""
    value = float(value)
    return value if math.isfinite(value) else None


def design_json(state: DesignState, update: Update) -> str:
    """Plant, specification, controller and verdict of a design as JSON: the inputs as the page
    holds them and their values, the controller's zeros, poles and gain, and the verdict's public
    figures (ok, warnings, closed-loop poles, step figures). Complex numbers are [re, im] pairs;
    what is not finite is null."""
    result = update.design
    plant, controller, check = result.plant, result.controller, result.check
    step = check.step if check.step is not None else update.step
    document = {
        "plant": {
            "form": state.mode,
            "typed": state.plant_texts(),
            "gain": _number_or_none(plant.gain),
            "zeros": _pairs(plant.zeros),
            "poles": _pairs(plant.poles),
        },
        "specification": {
            "method": result.method,
            "target": [state.point.real, state.point.imag],
            "requirement": state.requirement,
            "requirements": read_settings(
                state.method, state.requirement, state.setting_texts(), state.balanced
            ).keywords(),
        },
        "controller": {
            "gain": _number_or_none(controller.gain),
            "zeros": _pairs(controller.zeros),
            "poles": _pairs(controller.poles),
        },
        "verdict": {
            "ok": bool(check.ok) and not result.refused,
            "refused": result.refused,
            "warnings": list(check.warnings),
            "closed_loop_poles": _pairs(check.closed_loop_poles),
            "step": None
            if step is None
            else {
                "stable": step.stable,
                "overshoot": _number_or_none(step.overshoot),
                "settling_time": _number_or_none(step.settling_time),
                "peak_time": _number_or_none(step.peak_time),
                "final_value": _number_or_none(step.final_value),
                "steady_state_error": _number_or_none(step.steady_state_error),
            },
        },
    }
    return json.dumps(document, indent=2)
