"""The verdict on a designed loop: `check(plant, controller, spec) -> DesignCheck`.

Every figure comes from NumPy and SciPy, from the zeros, poles and gains read off the System
objects (see loop.py and step.py); nothing of the module's own arithmetic is used to judge it.
"""

import html
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from plantwright import ControllerSpec, System

from ._conversions import as_array, to_complex
from ._loop import FARTHER, RESIDUAL_LIMIT, WEIGHT_RATIO, Dominance, LoopBatch, dominance, loop_batch
from ._step import StepResponse, simulate
from ._targets import SETTLING_FACTOR
from ._types import BoolArray, ComplexArray, FloatArray, Location

# A step response is judged against the target's second-order figures with these margins: the
# 2 % settling time of a pure second-order pair itself strays up to about 20 % from 4/(ζωn).
OVERSHOOT_MARGIN_POINTS = 2.0
OVERSHOOT_MARGIN_RELATIVE = 0.2
SETTLING_MARGIN_RELATIVE = 0.25

CONSTANT_NAMES = {0: "Kp", 1: "Kv", 2: "Ka"}


def constant_name(order: int) -> str:
    return CONSTANT_NAMES.get(order, f"K{order}")


def predicted_figures(target: complex) -> tuple[float, float]:
    """(overshoot in percent, 2 % settling time) of the second-order pair at `target`:
    100·exp(-ζπ/√(1 - ζ²)) and 4/(ζωn); a real target predicts no overshoot."""
    sigma = -target.real
    if not (sigma > 0 and math.isfinite(sigma) and math.isfinite(target.imag)):
        return math.nan, math.nan
    wd = abs(target.imag)
    overshoot = 100.0 * math.exp(-math.pi * sigma / wd) if wd > 0 else 0.0  # ζπ/√(1-ζ²) = πσ/ωd
    return overshoot, SETTLING_FACTOR / sigma


def _fmt(value: complex | float) -> str:
    if isinstance(value, complex):
        if value.imag == 0:
            return f"{value.real:.4g}"
        return f"{value.real:.4g}{value.imag:+.4g}j"
    return f"{value:.4g}"


def _poles_text(poles: ComplexArray) -> str:
    shown = []
    for p in sorted(poles, key=lambda p: (p.real, -abs(p.imag), p.imag)):
        if p.imag < 0 and np.any(np.conj(p) == poles):
            continue
        if p.imag > 0 and np.any(np.conj(p) == poles):
            shown.append(f"{p.real:.4g}±{p.imag:.4g}j")
        else:
            shown.append(_fmt(complex(p)))
    return ", ".join(shown) or "none"


@dataclass(frozen=True, kw_only=True)
class DesignCheck:
    """What the closed loop of a design does, against what its requirements asked.

    `warnings` holds one plain sentence per problem found; `ok` is true when there is none.
    Step-response figures are NaN when the check ran with ``step=False`` or the loop is unstable.
    """

    target: complex
    closed_loop_poles: ComplexArray
    target_pole: complex
    residual: float
    stable: bool
    dominant: bool
    loop_type: int
    required_type: int | None
    error_constant: float | None
    required_error_constant: float | None
    overshoot: float = math.nan
    settling_time: float = math.nan
    steady_state_error: float = math.nan
    final_value: float = math.nan
    predicted_overshoot: float
    predicted_settling_time: float
    inverted: bool
    controller_rhp: bool
    controller_nonfinite: bool
    warnings: tuple[str, ...]
    step: StepResponse | None = field(default=None, repr=False, compare=False)

    @property
    def ok(self) -> bool:
        return not self.warnings

    def _rows(self) -> list[tuple[str, str]]:
        order = self.required_type if self.required_type is not None else max(self.loop_type, 0)
        constant = "n/a" if self.error_constant is None else f"{self.error_constant:.4g}"
        if self.required_error_constant is not None:
            constant += f" (required {self.required_error_constant:.4g})"
        rows = [
            ("closed-loop poles", _poles_text(self.closed_loop_poles)),
            (
                "target",
                f"{_fmt(self.target)}, residual " + ("< 1e-12" if self.residual < 1e-12 else f"{self.residual:.1e}"),
            ),
            ("stable", "yes" if self.stable else "no"),
            ("dominant", "yes" if self.dominant else "no"),
            (f"{constant_name(order)} (type {self.loop_type})", constant),
        ]
        if not math.isnan(self.overshoot):
            rows.append(("overshoot", f"{self.overshoot:.2f} % (target predicts {self.predicted_overshoot:.2f} %)"))
            rows.append(
                (
                    "settling time (2 %)",
                    f"{self.settling_time:.4g} s (target predicts {self.predicted_settling_time:.4g} s)",
                )
            )
            rows.append(("steady-state error", f"{self.steady_state_error:.4g}"))
        return rows

    def __str__(self) -> str:
        verdict = "ok" if self.ok else f"{len(self.warnings)} warning{'s' if len(self.warnings) > 1 else ''}"
        lines = [f"Design check: {verdict}"]
        width = max(len(name) for name, _ in self._rows())
        lines += [f"  {name:<{width}}  {value}" for name, value in self._rows()]
        lines += [f"  ! {w}" for w in self.warnings]
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        return self.to_html()

    def to_html(self) -> str:
        """The verdict as an HTML block (what a notebook shows): the table and the warnings."""
        verdict = "ok" if self.ok else f"{len(self.warnings)} warning(s)"
        rows = "".join(
            f"<tr><th style='text-align:left'>{html.escape(name)}</th><td style='text-align:left'>"
            f"{html.escape(value)}</td></tr>"
            for name, value in self._rows()
        )
        warnings = "".join(f"<li>{html.escape(w)}</li>" for w in self.warnings)
        return (
            f"<div><strong>Design check: {html.escape(verdict)}</strong><table>{rows}</table>"
            + (f"<ul>{warnings}</ul>" if warnings else "")
            + "</div>"
        )


def _spec_parts(spec: ControllerSpec | Location) -> tuple[complex, int | None, float | None]:
    if isinstance(spec, ControllerSpec):
        s = spec.target
        return complex(s.real, s.imag), spec.system_type, spec.system_constant
    s = to_complex(spec)
    return complex(s.real, s.imag), None, None


def controller_flags(controller: System | None) -> tuple[bool, bool, bool]:
    """(inverted, right-half-plane pole or zero, non-finite value) of a controller."""
    if controller is None:
        return False, False, False
    zeros, poles = as_array(controller.zeros), as_array(controller.poles)
    roots = np.concatenate((zeros, poles))
    nonfinite = not (math.isfinite(controller.gain) and bool(np.all(np.isfinite(roots))))
    return controller.gain < 0, bool(np.any(roots.real > 0)), nonfinite


@dataclass(frozen=True)
class Judgement:
    """The step-free verdict on a batch of loops, one entry per loop. `check` takes its entry from
    here and the design map takes the arrays, so both judge by the same code."""

    poles: ComplexArray
    residual: FloatArray
    on_target: BoolArray
    stable: BoolArray
    dominant: BoolArray
    loop_type: npt.NDArray[np.int64]
    error_constant: FloatArray
    tracking_ok: BoolArray
    finite: BoolArray
    dominance: Dominance

    def ok(self, inverted: BoolArray, rhp: BoolArray) -> BoolArray:
        """No warning apart from the step response's."""
        judged = self.dominant | (self.poles.shape[1] == 0)
        ok: BoolArray = self.finite & self.on_target & self.stable & judged & self.tracking_ok & ~inverted & ~rhp
        return ok


def judge(
    batch: LoopBatch, targets: ComplexArray, required_type: int | None, required_constant: float | None
) -> Judgement:
    poles = batch.closed_loop_poles()
    finite = batch.finite() & np.all(np.isfinite(poles), axis=1)
    residual = batch.residual(targets)
    stable = np.all(poles.real < 0, axis=1)
    dom = dominance(batch, poles, targets)
    loop_type = batch.loop_type()
    order = np.full(batch.count, required_type) if required_type is not None else np.maximum(loop_type, 0)
    constant = batch.error_constant(order)
    tracking_ok = np.ones(batch.count, dtype=bool)
    if required_type is not None:
        tracking_ok &= loop_type >= required_type
    if required_constant is not None:
        tracking_ok &= constant >= required_constant * (1 - 1e-12)
    return Judgement(
        poles,
        residual,
        residual <= RESIDUAL_LIMIT,
        stable & finite,
        dom.dominant & finite,
        loop_type,
        constant,
        tracking_ok,
        finite,
        dom,
    )


def check(
    plant: System, controller: System | None, spec: ControllerSpec | Location, *, step: bool = True
) -> DesignCheck:
    """Judges the unity negative-feedback loop of `plant` and `controller` against `spec`.

    `spec` is the ControllerSpec of the design (or just a target location). With ``step=False``
    the step response is not simulated, which is what the design map does for speed; the
    remaining judgement is the same. The rules:

    - the target must be a closed-loop pole: the relative residual ``|1 + L(s*)| / (1 + |L(s*)|)`` at
      most 1e-6;
    - every closed-loop pole in the open left half-plane;
    - the target pair dominant: every other pole at least five times farther from the imaginary
      axis, or its mode weighing at most a tenth of the pair's in the step response (the rule and
      its references are in the docs on dominance);
    - the static error constant lim s^N·L(s) at least what the tracking error requires (N the
      required system type), and the loop at least of that type;
    - a controller gain that is not negative (a negative gain flips the loop's sign), no
      controller pole or zero in the open right half-plane, and no NaN or infinity;
    - step overshoot at most 2 percentage points or 20 % above 100·exp(-ζπ/√(1 - ζ²)), and 2 %
      settling time at most 25 % above 4/(ζωn), ζ and ωn those of the target.
    """
    target, required_type, required_constant = _spec_parts(spec)
    inverted, rhp, nonfinite = controller_flags(controller)
    batch = loop_batch(plant, controller)
    finite = bool(batch.finite()[0])
    predicted_overshoot, predicted_settling = predicted_figures(target)
    order = required_type if required_type is not None else max(int(batch.loop_type()[0]), 0)
    loop_type = int(batch.loop_type()[0])
    nan = math.nan
    # What every outcome shares; the step figures stay NaN unless a response is simulated.
    common: dict[str, Any] = dict(
        target=target,
        loop_type=loop_type,
        required_type=required_type,
        required_error_constant=required_constant,
        predicted_overshoot=predicted_overshoot,
        predicted_settling_time=predicted_settling,
        inverted=inverted,
        controller_rhp=rhp,
    )
    if not finite:
        nonfinite = True
        message = "The loop has non-finite values (NaN or infinity) in its gain, zeros or poles"
        if controller is not None:
            message = (
                f"The controller has non-finite values (gain {controller.gain:g}): the design broke down numerically"
            )
            if target.imag <= 0:
                message += (
                    "; the method needs a target strictly in the upper half-plane (on the real axis or "
                    "below it, its lead sections come out NaN)"
                )
        return DesignCheck(
            **common,
            closed_loop_poles=np.full(batch.poles.shape[1], nan + 0j),
            target_pole=complex(nan, nan),
            residual=nan,
            stable=False,
            dominant=False,
            error_constant=nan,
            controller_nonfinite=True,
            warnings=(message + ".",),
        )

    judgement = judge(batch, np.array([target]), required_type, required_constant)
    if not judgement.finite[0]:
        # D + K·N lost its leading term: K·N cancels D's highest power, the closed loop is improper.
        return DesignCheck(
            **common,
            closed_loop_poles=judgement.poles[0],
            target_pole=complex(nan, nan),
            residual=float(judgement.residual[0]),
            stable=False,
            dominant=False,
            error_constant=nan,
            controller_nonfinite=nonfinite,
            warnings=(
                "The loop gain cancels the highest power of the characteristic polynomial: the "
                "closed loop is improper and its poles are not defined.",
            ),
        )
    poles = judgement.poles[0]
    residual = float(judgement.residual[0])
    stable = bool(judgement.stable[0])
    dom = judgement.dominance
    dominant = bool(judgement.dominant[0])
    error_constant = float(judgement.error_constant[0])
    final = float(batch.final_value()[0])

    warnings: list[str] = []
    if not judgement.on_target[0]:
        warnings.append(
            f"The target {_fmt(target)} is not a closed-loop pole: the relative residual of "
            f"1 + L(s) there is {residual:.2g}."
        )
    if not stable:
        unstable = poles[poles.real >= 0]
        warnings.append(
            f"The closed loop is unstable: pole{'s' if unstable.size > 1 else ''} "
            f"{_poles_text(unstable)} in the right half-plane."
        )
    elif not dominant and poles.size:
        offender = complex(dom.offender[0])
        if math.isnan(offender.real):
            warnings.append("The target pair does not dominate the closed loop.")
        else:
            warnings.append(
                f"The target pair does not dominate: the closed-loop pole {_fmt(offender)} is less than "
                f"{FARTHER:g} times farther from the imaginary axis and its mode weighs "
                f"{dom.offender_weight[0]:.0%} of the pair's in the step response "
                f"(at most {WEIGHT_RATIO:.0%} is negligible)."
            )
    if required_type is not None and loop_type < required_type:
        warnings.append(f"The loop is type {loop_type}, the requirement asks for type {required_type}.")
    elif not judgement.tracking_ok[0]:
        assert required_constant is not None
        name = constant_name(order)
        text = (
            f"The loop's {name} is {error_constant:.4g}, the tracking error requires at least {required_constant:.4g}"
        )
        if order == 0 and error_constant > -1:
            text += f" (step error {1 / (1 + error_constant):.2%})"
        warnings.append(text + ".")
    if inverted:
        assert controller is not None
        warnings.append(
            f"The controller gain {controller.gain:.4g} is negative: it flips the loop's sign, "
            "so the negative feedback the method assumes becomes positive feedback."
        )
    if rhp:
        assert controller is not None
        roots = np.concatenate((as_array(controller.zeros), as_array(controller.poles)))
        warnings.append(
            f"The controller has a pole or zero in the right half-plane ({_poles_text(roots[roots.real > 0])})."
        )

    response = None
    overshoot = settling = steady = nan
    if step and stable:
        response = simulate(batch.numerator[0], batch.characteristic[0], poles, final, abs(target) or 1.0)
        overshoot, settling, steady = response.overshoot, response.settling_time, response.steady_state_error
        if overshoot > predicted_overshoot + max(
            OVERSHOOT_MARGIN_POINTS, OVERSHOOT_MARGIN_RELATIVE * predicted_overshoot
        ):
            warnings.append(
                f"The step response overshoots by {overshoot:.1f} %; the target predicts {predicted_overshoot:.1f} %."
            )
        if settling > predicted_settling * (1 + SETTLING_MARGIN_RELATIVE):
            warnings.append(
                f"The step response settles (2 %) in {settling:.3g} s; the target predicts {predicted_settling:.3g} s."
            )
    return DesignCheck(
        **common,
        closed_loop_poles=poles,
        target_pole=complex(dom.target_pole[0]),
        residual=residual,
        stable=stable,
        dominant=dominant,
        error_constant=error_constant,
        overshoot=overshoot,
        settling_time=settling,
        steady_state_error=steady,
        final_value=final if stable else nan,
        controller_nonfinite=nonfinite,
        warnings=tuple(warnings),
        step=response,
    )
