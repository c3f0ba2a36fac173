"""What the page does on each change, apart from the web library: read the fields, call the lab,
and shape its answers for display.

Every figure shown comes from the lab (`design`, its `check`, `root_locus`, `step_response`,
`design_map`, `target`, `requirements`, `from_tf`); this module only chooses what to ask and
formats what comes back. Kept free of Bokeh so that the benchmark and the tests can drive it.
"""

from __future__ import annotations

import html
import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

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
from .parse import InputError, parse_coefficients, parse_number, parse_roots

__all__ = [
    "FieldError",
    "MapShading",
    "Settings",
    "Update",
    "compute",
    "compute_map",
    "controller_text",
    "map_grid",
    "map_shading",
    "point_from_fields",
    "read_plant",
    "read_settings",
    "shown",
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
        zeros = _read("zeros", parse_roots, texts["zeros"])
        poles = _read("poles", parse_roots, texts["poles"])
        if not poles:
            raise FieldError("poles", "poles: enter at least one pole, such as 0, -1")
        if len(zeros) > len(poles):
            raise FieldError("zeros", f"zeros: {len(zeros)} zeros but {len(poles)} poles: the plant must be proper")
        return system(zeros, poles, gain)
    if mode == "tf":
        num = _read("num", parse_coefficients, texts["num"])
        den = _read("den", parse_coefficients, texts["den"])
        if len(den) < 2:
            raise FieldError("den", "den: the denominator needs degree 1 or more")
        if len(num) > len(den):
            raise FieldError(
                "num", f"num: degree {len(num) - 1} above the denominator's {len(den) - 1}: the plant must be proper"
            )
        try:
            return from_tf(num, den)
        except ValueError as error:
            raise FieldError("den", f"den: {error}") from None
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
        error = _read("error", parse_number, texts["error"])
    elif requirement not in ("none", *REQUIREMENT_KEYWORDS):
        raise FieldError("requirement", f"unknown requirement {requirement!r}")
    pz = _read("pz_ratio", parse_number, texts["pz_ratio"])
    zt = _read("zt_ratio", parse_number, texts["zt_ratio"])
    settings = Settings("pd" if method == "pd" else "lead_lag", requirement, error, pz, zt, balanced)
    try:
        requirements(complex(-1.0, 1.0), **settings.keywords())  # the lab's own range checks
    except ValueError as error_text:
        raise FieldError("error", f"error: {error_text}") from None
    return settings


# -- the target --------------------------------------------------------------------------------------
def point_from_fields(kind: str, first: float, second: float) -> complex:
    """The target from ζ and ωn (`kind` "zeta_wn") or from overshoot and 2 % settling time
    ("overshoot_ts"), by the lab's `target`."""
    try:
        if kind == "zeta_wn":
            value = lab_target(zeta=first, wn=second)
        else:
            value = lab_target(overshoot=first, settling_time=second)
    except ValueError as error:
        raise FieldError("target", str(error)) from None
    return complex(value.real, value.imag)


def zeta_wn(point: complex) -> tuple[float, float]:
    """Damping ratio and natural frequency of the pair at `point`: where it sits on the plane."""
    wn = abs(point)
    return (-point.real / wn if wn > 0 else math.nan), wn


# -- one update ---------------------------------------------------------------------------------------
@dataclass(frozen=True)
class Update:
    """Everything the page shows for one plant, target and settings."""

    point: complex
    design: Design
    locus: RootLocus | None
    step: StepResponse | None


def compute(plant: System, point: complex, settings: Settings) -> Update:
    """Designs, checks and traces the loop for `point`: one page update."""
    spec = requirements(point, **settings.keywords())
    result = lab_design(plant, spec, settings.method)
    controller = result.controller
    finite = not result.check.controller_nonfinite
    locus = root_locus(plant, controller, target=point) if finite else None
    # The check simulates the step of a stable loop; an unstable one is still worth a look.
    step = result.check.step
    if step is None and finite:
        step = step_response(plant, controller)
    return Update(point, result, locus, step)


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


def verdict_html(result: Design) -> str:
    """The verdict block: a banner that says at a glance whether the design is good, the lab's
    warnings as its sentences, and the check's own table."""
    check = result.check
    if result.refused:
        state, head = "bad", "Refused: the method cannot place this target with a PD controller"
    elif check.ok:
        state, head = "ok", "Good design: the closed loop meets the target"
    else:
        count = len(check.warnings)
        state, head = "bad", f"{count} problem{'s' if count != 1 else ''} with this design"
    items = "".join(f"<li>{html.escape(w)}</li>" for w in check.warnings)
    return (
        f'<div class="verdict verdict-{state}"><div class="verdict-head">{html.escape(head)}</div>'
        + (f'<ul class="verdict-warnings">{items}</ul>' if items else "")
        + f'<div class="verdict-table">{check.to_html()}</div></div>'
    )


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
    """Annular cells of the map on the s-plane, one per (ζ, ωn), with the lab's verdict class of
    each (its name and colour)."""

    inner: npt.NDArray[np.float64]
    outer: npt.NDArray[np.float64]
    start: npt.NDArray[np.float64]
    end: npt.NDArray[np.float64]
    category: list[str]
    color: list[str]


def map_shading(result: DesignMap) -> MapShading:
    zetas, wns = np.asarray(result.zetas), np.asarray(result.wns)
    # Cell i, j spans the angles between its neighbours in ζ and the radii between its
    # neighbours in ωn; angles are measured from the positive real axis, counter-clockwise.
    theta_edges = np.pi - np.arccos(np.clip(result.zeta_edges, 0.0, 1.0))
    # Bokeh draws a wedge counter-clockwise from start to end: start must be the smaller angle,
    # or the wedge wraps around the rest of the circle.
    theta_low, theta_high = np.sort(np.stack((theta_edges[:-1], theta_edges[1:])), axis=0)
    radii = np.maximum(result.wn_edges, 0.0)
    r_low, r_high = radii[:-1], radii[1:]
    classes = result.category
    categories = DesignMap.CATEGORIES
    shape = (zetas.size, wns.size)
    start = np.broadcast_to(theta_low[:, None], shape).ravel()
    end = np.broadcast_to(theta_high[:, None], shape).ravel()
    inner = np.broadcast_to(r_low[None, :], shape).ravel()
    outer = np.broadcast_to(r_high[None, :], shape).ravel()
    flat = classes.ravel().tolist()
    return MapShading(
        inner.copy(),
        outer.copy(),
        start.copy(),
        end.copy(),
        [categories[c][0] for c in flat],
        [categories[c][1] for c in flat],
    )


def compute_map(
    plant: System, settings: Settings, zetas: npt.NDArray[np.float64], wns: npt.NDArray[np.float64]
) -> DesignMap:
    return design_map(plant, settings.method, zetas, wns, **settings.keywords())
