"""The verdict on a designed loop: `check(plant, controller, spec) -> DesignCheck`.

Every figure comes from NumPy and SciPy, from the zeros, poles and gains read off the System
objects (see _loop.py and _step.py); nothing of the module's own arithmetic is used to judge it.
What the verdict can find is one table (_findings.py); the codes registered here, with their
levels, thresholds and references, are the ones `str`, HTML, the explorer and the docs show.
"""

import cmath
import html
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from plantwright import Complex, ControllerSpec, System

from ._arguments import flag
from ._conversions import as_array, to_complex, unpaired_roots, zpk
from ._findings import FINDING_CODES, Finding, Judged, finding, ordered, register
from ._frequency import LoopMargins, Margins, batch_margins, margins_of, one_loop_margins
from ._loop import FARTHER, RESIDUAL_LIMIT, WEIGHT_RATIO, Dominance, LoopBatch, dominance, loop_batch
from ._method import Method, check_method, pd_refused
from ._step import FINAL_ZERO, StepResponse, closed_forms, response_of, step_beyond
from ._targets import SETTLING_FACTOR
from ._types import BoolArray, ComplexArray, FloatArray, Location

# A step response is judged against the target's second-order figures with these margins: the
# 2 % settling time of a pure second-order pair itself strays up to about 20 % from 4/(ζωn).
OVERSHOOT_MARGIN_POINTS = 2.0
OVERSHOOT_MARGIN_RELATIVE = 0.2
SETTLING_MARGIN_RELATIVE = 0.25
# Stability margins an engineer accepts (Ogata, section 7-6: a phase margin of 30° to 60° and a
# gain margin above 6 dB; Åström and Murray, section 12.2: Ms of 1.2 to 2).
PHASE_MARGIN_MIN = 30.0
GAIN_MARGIN_MIN_DB = 6.0
SENSITIVITY_PEAK_MAX = 2.0
# The output may settle this far from 1 (as a fraction) before it is a finding: the settling band.
FINAL_VALUE_TOLERANCE = 0.02
# An initial excursion the wrong way larger than this (percent of the final value) is reported.
UNDERSHOOT_LIMIT = 1.0
# Over-design: an error constant this many times the one required, a controller pole this many
# times slower than the target, a controller whose gain at high frequency is this many times its
# gain at the target.
OVERDESIGN_CONSTANT_FACTOR = 10.0
OVERDESIGN_SLOW_FACTOR = 1e3
OVERDESIGN_HIGH_FREQUENCY_FACTOR = 1e3

CONSTANT_NAMES = {0: "Kp", 1: "Kv", 2: "Ka"}

OGATA_MARGINS = "Ogata, Modern Control Engineering, 5th ed., section 7-6 (phase and gain margins)"
NISE_RESPONSE = "Nise, Control Systems Engineering, sections 4.6-4.8 (second-order response, added poles and zeros)"
NISE_STEADY_STATE = "Nise, Control Systems Engineering, chapter 7 (steady-state errors)"

register(
    "refused",
    "error",
    "the method refused the target; the controller returned is a placeholder",
    "PD design needs a zero in the right half-plane",
    "the method's report",
)
register("nonfinite", "error", "the controller or the loop has NaN or infinite values")
register(
    "unconjugated",
    "error",
    "the loop is not a real system: a complex zero or pole has no conjugate partner",
    "zeros and poles closed under conjugation (to 1e-9 relative)",
)
register(
    "improper",
    "error",
    "the closed loop is improper: the loop gain cancels the characteristic polynomial's highest power",
)
register(
    "scale",
    "error",
    "the loop's numbers are beyond what double precision can judge",
    "polynomial coefficients, residues and time constants finite",
)
register(
    "off-target",
    "error",
    "the target is not a closed-loop pole: the design missed its one promise",
    f"relative residual |1 + L(s*)| / (|1| + |L(s*)|) at most {RESIDUAL_LIMIT:g}",
)
register("unstable", "error", "a closed-loop pole lies in the closed right half-plane")
register(
    "inverted",
    "error",
    "the output settles on the other side of zero from the reference",
    "final value T(0) < 0",
    NISE_STEADY_STATE,
)
register(
    "final-value",
    "warning",
    "the output settles away from the reference without a requirement that allows it",
    f"|1 - T(0)| at most {FINAL_VALUE_TOLERANCE:.0%} (the settling band), or the step error required",
    NISE_STEADY_STATE,
)
register(
    "tracking",
    "warning",
    "the loop's type or error constant is short of what the tracking error requires",
    "lim s^N·L(s) at least 1/e (N the system type)",
    NISE_STEADY_STATE,
)
register(
    "conditional",
    "warning",
    "the loop is only conditionally stable: reducing its gain destabilises it",
    "gain-reduction margin: the stable gain range reaches down to 0",
    OGATA_MARGINS,
)
register(
    "phase-margin", "warning", "the phase margin is low", f"phase margin at least {PHASE_MARGIN_MIN:g}°", OGATA_MARGINS
)
register(
    "gain-margin", "warning", "the gain margin is low", f"gain margin at least {GAIN_MARGIN_MIN_DB:g} dB", OGATA_MARGINS
)
register(
    "sensitivity",
    "warning",
    "the sensitivity peak is high: disturbances near its frequency are amplified",
    f"Ms = max |1/(1 + L(jω))| at most {SENSITIVITY_PEAK_MAX:g}",
    "Åström and Murray, Feedback Systems, 2nd ed., section 12.2 (typical Ms 1.2 to 2)",
)
register(
    "not-dominant",
    "warning",
    "the target pair does not dominate the closed-loop response",
    f"every other pole {FARTHER:g} times farther out or weighing at most {WEIGHT_RATIO:.0%} of the pair",
    "Ogata, Modern Control Engineering, dominant closed-loop poles; " + NISE_RESPONSE,
)
register(
    "overshoot",
    "warning",
    "the step overshoots well beyond what the target predicts",
    f"at most {OVERSHOOT_MARGIN_POINTS:g} points or {OVERSHOOT_MARGIN_RELATIVE:.0%} above 100·exp(-ζπ/√(1-ζ²))",
    NISE_RESPONSE,
)
register(
    "settling",
    "warning",
    "the step settles well after what the target predicts",
    f"2 % settling time at most {SETTLING_MARGIN_RELATIVE:.0%} above 4/(ζωn)",
    NISE_RESPONSE,
)
register(
    "undershoot",
    "warning",
    "the step starts the wrong way (a non-minimum-phase loop)",
    f"undershoot at most {UNDERSHOOT_LIMIT:g} % of the final value",
    "Franklin, Powell and Emami-Naeini, Feedback Control of Dynamic Systems, section 3.5 (zeros in the "
    "right half-plane)",
)
register("rhp-controller", "warning", "the controller has a pole or zero in the open right half-plane")
register("negative-gain", "note", "the controller's gain is negative: it flips the loop's sign")
register(
    "overdesign",
    "note",
    "the design does far more than asked, at a cost",
    f"error constant above {OVERDESIGN_CONSTANT_FACTOR:g}× the required, a controller pole "
    f"{OVERDESIGN_SLOW_FACTOR:g}× slower than the target, or a high-frequency gain "
    f"{OVERDESIGN_HIGH_FREQUENCY_FACTOR:g}× the gain at the target",
)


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


def _margin_text(value: float, unit: str, frequency: float) -> str:
    """A margin with its frequency: 'inf' where nothing bounds it."""
    if math.isinf(value) or math.isnan(value):
        return "inf" if value > 0 or math.isnan(value) else "-inf"
    number = f"{value:.4g}{unit if unit == '°' else (' ' + unit if unit else '')}"
    if math.isfinite(frequency):
        number += f" at {frequency:.4g} rad/s"
    return number


LEVEL_MARKS = {"error": "✖", "warning": "!", "note": "·"}
LEVEL_COLOURS = {"error": "#c62828", "warning": "#b26a00", "note": "#616161"}


@dataclass(frozen=True, kw_only=True)
class DesignCheck(Judged):
    """What the closed loop of a design does, against what its requirements asked.

    `findings` lists what the check found, errors first, each a ``Finding(level, code,
    message)``; `warnings` holds the messages of the errors and warnings; `ok` is true when there
    is neither (notes do not spoil it). Step-response figures are NaN when the check ran with
    ``step=False``, the loop is unstable, or the design was refused. `margins` holds the loop's
    exact stability margins (``Margins``; None where the loop is not judged or improper).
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
    undershoot: float = math.nan
    predicted_overshoot: float
    predicted_settling_time: float
    inverted: bool
    controller_rhp: bool
    controller_nonfinite: bool
    refused: bool = False
    findings: tuple[Finding, ...] = ()
    margins: Margins | None = field(default=None, repr=False, compare=False)
    step: StepResponse | None = field(default=None, repr=False, compare=False)

    def _verdict(self) -> str:
        if self.refused:
            return "REFUSED by the method"
        counts = [(level, sum(f.level == level for f in self.findings)) for level in ("error", "warning")]
        parts = [f"{n} {level}{'s' if n > 1 else ''}" for level, n in counts if n]
        return ", ".join(parts) if parts else "ok"

    TITLE = "Design check"

    def _rows(self) -> list[tuple[str, str]]:
        if self.refused:
            return [("target", _fmt(self.target))]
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
        if not math.isnan(self.final_value):
            rows.append(("final value", f"{self.final_value:.4g} (error {self.steady_state_error:.2%})"))
        if not math.isnan(self.overshoot):
            rows.append(("overshoot", f"{self.overshoot:.2f} % (target predicts {self.predicted_overshoot:.2f} %)"))
            rows.append(
                (
                    "settling time (2 %)",
                    f"{self.settling_time:.4g} s (target predicts {self.predicted_settling_time:.4g} s)",
                )
            )
        if not math.isnan(self.undershoot) and self.undershoot > 0:
            rows.append(("undershoot", f"{self.undershoot:.2f} %"))
        if self.margins is not None and self.stable:
            m = self.margins
            rows.append(("gain margin", _margin_text(m.gain_margin_db, "dB", m.phase_crossover)))
            if m.gain_range is not None and m.gain_range[0] > 0:
                rows.append(
                    ("gain reduction margin", _margin_text(m.gain_reduction_margin_db, "dB", m.reduction_crossover))
                )
            rows.append(("phase margin", _margin_text(m.phase_margin, "°", m.gain_crossover)))
            rows.append(("delay margin", "inf" if math.isinf(m.delay_margin) else f"{m.delay_margin:.4g} s"))
            rows.append(("sensitivity peak Ms", _margin_text(m.sensitivity_peak, "", m.sensitivity_frequency)))
        return rows

    def to_html(self) -> str:
        """The verdict as an HTML block (what a notebook and the explorer show): the verdict, the
        findings by level (errors red, warnings amber, notes grey), then the table."""
        items = "".join(
            f"<li class='finding finding-{f.level}' data-code='{html.escape(f.code)}' style='color:"
            f"{LEVEL_COLOURS[f.level]}'><strong>{html.escape(f.level)}</strong>: {html.escape(f.message)}</li>"
            for f in self.findings
        )
        rows = "".join(
            f"<tr><th style='text-align:left'>{html.escape(name)}</th><td style='text-align:left'>"
            f"{html.escape(value)}</td></tr>"
            for name, value in self._rows()
        )
        return (
            f"<div class='design-check'><strong>Design check: {html.escape(self._verdict())}</strong>"
            + (f"<ul class='findings'>{items}</ul>" if items else "")
            + f"<table>{rows}</table></div>"
        )


def _spec_parts(spec: object) -> tuple[complex, int | None, float | None]:
    if isinstance(spec, ControllerSpec):
        s = spec.target
        target, system_type, constant = complex(s.real, s.imag), spec.system_type, spec.system_constant
    elif not isinstance(spec, (Complex, complex, float, int, np.number)) or isinstance(spec, (bool, np.bool_)):
        raise TypeError(f"spec must be a ControllerSpec or a target location, got {type(spec).__name__}")
    else:
        s = to_complex(spec, "spec")
        target, system_type, constant = complex(s.real, s.imag), None, None
    # A target at infinity has no step figures to predict and no distance to measure the loop's
    # poles by: judged anyway, the loop would pass without an off-target finding.
    if not cmath.isfinite(target):
        raise ValueError(f"spec's target must be a finite location, got {target!r}")
    return target, system_type, constant


def controller_flags(controller: System | None) -> tuple[bool, bool, bool]:
    """(negative gain, right-half-plane pole or zero, non-finite value) of a controller."""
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


def on_target(batch: LoopBatch, poles: ComplexArray, targets: ComplexArray) -> tuple[FloatArray, BoolArray]:
    """The relative residual at each target and whether the target is a closed-loop pole: the
    residual at most RESIDUAL_LIMIT, or a computed closed-loop pole within that relative distance
    (the residual says nothing at an open-loop pole with a vanishing gain: 0/0, or 1 for any
    gain however small)."""
    residual = batch.residual(targets)
    with np.errstate(invalid="ignore"):
        close = np.min(np.abs(poles - targets[:, None]), axis=1, initial=np.inf) <= RESIDUAL_LIMIT * np.maximum(
            np.abs(targets), 1e-300
        )
        hit = (residual <= RESIDUAL_LIMIT) | close
    return residual, hit


def judge(
    batch: LoopBatch, targets: ComplexArray, required_type: int | None, required_constant: float | None
) -> Judgement:
    poles = batch.closed_loop_poles()
    finite = batch.finite() & np.all(np.isfinite(poles), axis=1)
    residual, hit = on_target(batch, poles, targets)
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
        poles=poles,
        residual=residual,
        on_target=hit,
        stable=stable & finite,
        dominant=dom.dominant & finite,
        loop_type=loop_type,
        error_constant=constant,
        tracking_ok=tracking_ok,
        finite=finite,
        dominance=dom,
    )


def settled_value(final: FloatArray) -> FloatArray:
    """T(0) of each loop, with the rounding of a zero at the origin taken for the 0 it is."""
    return np.where(np.abs(final) < FINAL_ZERO, 0.0, final)


def step_free_codes(
    judgement: Judgement,
    final: FloatArray,
    negative: BoolArray,
    rhp: BoolArray,
    required_type: int | None,
) -> dict[str, BoolArray]:
    """Which loops of a batch have each finding that needs neither the step response nor the
    margins: the rules, once, for `check` (a batch of one) and the design map alike."""
    stable = judgement.stable
    with np.errstate(invalid="ignore"):
        inverted = stable & (final < 0)
        off_reference = np.abs(1.0 - final) > FINAL_VALUE_TOLERANCE * (1 + 1e-12)
    return {
        "off-target": ~judgement.on_target,
        "unstable": ~stable,
        "inverted": inverted,
        # With a tracking requirement, the error it allows is judged by the tracking finding.
        "final-value": stable & ~inverted & off_reference & (required_type is None),
        "not-dominant": stable & ~judgement.dominant & (judgement.poles.shape[1] > 0),
        "tracking": ~judgement.tracking_ok,
        "rhp-controller": rhp,
        "negative-gain": negative & ~inverted,
    }


def step_codes(
    overshoot: FloatArray,
    settling_time: FloatArray,
    undershoot: FloatArray,
    predicted_overshoot: FloatArray,
    predicted_settling: FloatArray,
) -> dict[str, BoolArray]:
    """Which loops' step responses have each step finding (NaN figures have none)."""
    with np.errstate(invalid="ignore"):
        allowed = predicted_overshoot + np.maximum(
            OVERSHOOT_MARGIN_POINTS, OVERSHOOT_MARGIN_RELATIVE * predicted_overshoot
        )
        return {
            "overshoot": overshoot > allowed,
            "settling": settling_time > predicted_settling * (1 + SETTLING_MARGIN_RELATIVE),
            "undershoot": undershoot > UNDERSHOOT_LIMIT,
        }


@dataclass(frozen=True)
class CellVerdicts:
    """The verdict on each loop of a batch, as the design map shows it: `broken` where the check
    judges no loop (non-finite, improper or beyond double precision), `error` where it finds an
    error, and `ok` where it finds neither error nor warning, step response included."""

    stable: BoolArray
    dominant: BoolArray
    broken: BoolArray
    error: BoolArray
    ok: BoolArray


def judge_cells(
    batch: LoopBatch,
    targets: ComplexArray,
    required_type: int | None,
    required_constant: float | None,
    negative: BoolArray,
    rhp: BoolArray,
) -> CellVerdicts:
    """`check`'s verdict for every loop of a batch, by the same rules, without the messages. The
    step response is computed only for the loops that nothing else spoils: it cannot turn a
    finding into none, and it is the costly part."""
    degree = max(batch.poles.shape[1], batch.zeros.shape[1], 1)
    with np.errstate(all="ignore"):
        magnitudes = np.abs(np.concatenate((batch.zeros, batch.poles, targets[:, None]), axis=1))
        logs = np.abs(np.log10(np.where(magnitudes > 0, magnitudes, 1.0)))
        beyond = np.any(logs * degree > SCALE_DECADES, axis=1) | ~np.all(np.isfinite(batch.characteristic), axis=1)
        judgement = judge(batch, targets, required_type, required_constant)
        final = settled_value(batch.final_value())
    broken = ~batch.finite() | beyond | ~judgement.finite
    codes = step_free_codes(judgement, final, negative, rhp, required_type)
    error = ~broken & np.any([codes[c] for c in codes if FINDING_CODES[c].level == "error"], axis=0)
    spoiled = np.any([codes[c] for c in codes if FINDING_CODES[c].level != "note"], axis=0)
    ok = ~broken & ~spoiled
    candidates = np.flatnonzero(ok & judgement.stable)
    if candidates.size:
        sub = LoopBatch(batch.zeros[candidates], batch.poles[candidates], batch.gain[candidates])
        poles = judgement.poles[candidates]
        predicted = np.array(list(map(predicted_figures, targets[candidates].tolist()))).reshape(-1, 2)

        def spoils(
            overshoot: FloatArray, settling: FloatArray, undershoot: FloatArray, at: npt.NDArray[np.intp]
        ) -> BoolArray:
            """Whether the step figures of the candidates `at` have a step finding."""
            flags = step_codes(overshoot, settling, undershoot, predicted[at, 0], predicted[at, 1])
            found: BoolArray = np.any(list(flags.values()), axis=0)
            return found

        late = np.zeros(candidates.size, dtype=bool)
        with np.errstate(all="ignore"):
            c, usable = closed_forms(sub, poles, final[candidates])
            scalable = 1.0 / (20.0 * np.max(np.abs(poles), axis=1)) > 0
        closed = np.flatnonzero(usable & scalable)
        if closed.size:
            # Judged on the figures check() computes, read off the samples where they already decide.
            late[closed] = step_beyond(
                poles[closed], c[closed], final[candidates][closed], lambda o, s, u, at: spoils(o, s, u, closed[at])
            )
        for k in np.flatnonzero(~usable & scalable):  # the rare loop without a closed form, as check does
            one = LoopBatch(sub.zeros[k : k + 1], sub.poles[k : k + 1], sub.gain[k : k + 1])
            response = response_of(one, poles[k], abs(complex(targets[candidates[k]])) or 1.0)
            figures = (
                np.array([response.overshoot]),
                np.array([response.settling_time]),
                np.array([response.undershoot]),
            )
            late[k] = spoils(*figures, np.array([k]))[0]
        late |= ~scalable
        # The margins only for the loops the step response left unspoiled: most are spoiled by then.
        # Companion eigenvalues, as check() finds its one loop's, whatever the size of what is left.
        left = np.flatnonzero(~late)
        if left.size:
            try:
                found = margin_codes(
                    batch_margins(
                        LoopBatch(sub.zeros[left], sub.poles[left], sub.gain[left]), method="eig", complementary=False
                    )
                )
            except ValueError:  # an improper loop has no margins, as in check()
                pass
            else:
                late[left] = np.any(list(found.values()), axis=0)
        ok[candidates[late]] = False
        broken[candidates[~scalable]] = True
    return CellVerdicts(
        stable=judgement.stable & ~broken,
        dominant=judgement.dominant & ~broken,
        broken=broken,
        error=error,
        ok=ok,
    )


def margin_codes(margins: LoopMargins) -> dict[str, BoolArray]:
    """Which loops' stability margins have each margin finding: for stable loops only (an
    unstable loop's margins bound nothing)."""
    stable = margins.valid & margins.stable
    with np.errstate(invalid="ignore", divide="ignore"):
        gain_margin_db = 20.0 * np.log10(margins.gain_high)
        return {
            "conditional": stable & (margins.gain_low > 0),
            "phase-margin": stable & (margins.phase_margin < PHASE_MARGIN_MIN),
            "gain-margin": stable & (gain_margin_db < GAIN_MARGIN_MIN_DB),
            "sensitivity": stable & (margins.sensitivity_peak > SENSITIVITY_PEAK_MAX),
        }


def margin_flags(margins: Margins) -> dict[str, bool]:
    """`margin_codes` of one loop's Margins: the same rules, for stable loops only."""
    stable = margins.stable
    return {
        "conditional": stable and margins.gain_reduction_margin > 0,
        "phase-margin": stable and margins.phase_margin < PHASE_MARGIN_MIN,
        "gain-margin": stable and margins.gain_margin_db < GAIN_MARGIN_MIN_DB,
        "sensitivity": stable and margins.sensitivity_peak > SENSITIVITY_PEAK_MAX,
    }


def _margins(batch: LoopBatch) -> Margins | None:
    """The exact margins of the batch's only loop, or None where they are not defined (an
    improper loop): by the single-loop path, or by the batched one where that declines."""
    try:
        one = one_loop_margins(batch.zeros[0], batch.poles[0], float(batch.gain[0]))
        if one is not None:
            return one
        return margins_of(batch_margins(batch), 0)
    except ValueError:
        return None


def _nonfinite_message(controller: System | None, target: complex, method: Method | None) -> str:
    if controller is None:
        return "The loop has non-finite values (NaN or infinity) in its gain, zeros or poles."
    message = f"The controller has non-finite values (gain {controller.gain:g}): the design broke down numerically"
    if method == "pd":
        message += (
            "; the PD zero and the gain are computed from the plant's angle and magnitude at the target, which "
            "are not defined when the target sits on a pole or zero of the plant"
        )
    elif target.imag <= 0:
        message += (
            "; the method needs a target strictly in the upper half-plane (on the real axis or below it, its lead "
            "sections come out NaN)"
        )
    return message + "."


# Products of a loop's factors at the target, its polynomial's coefficients and its residues
# stay within double precision while every magnitude raised to the loop's degree lies within
# these powers of ten.
SCALE_DECADES = 290.0


def _scale_problem(target: complex, batch: LoopBatch) -> str | None:
    """Why the loop's numbers are beyond what double precision can judge, or None."""
    degree = max(batch.poles.shape[1], batch.zeros.shape[1], 1)
    roots = np.concatenate((batch.zeros[0], batch.poles[0], [target]))
    magnitudes = np.abs(roots[roots != 0])
    if magnitudes.size == 0:
        return None
    largest, smallest = float(np.max(magnitudes)), float(np.min(magnitudes))
    if not (math.isfinite(largest) and smallest > 0):
        return None
    for magnitude, word in ((largest, "far from"), (smallest, "close to")):
        if abs(math.log10(magnitude)) * degree > SCALE_DECADES:
            return (
                f"The loop's numbers lie too {word} the origin for double precision: {magnitude:.3g} raised to the "
                f"loop's degree {degree} is beyond 1e±{SCALE_DECADES:.0f}, so its products and residues overflow or "
                "underflow. Rescale time (for example seconds to milliseconds) so that the poles and the target lie "
                "nearer 1."
            )
    return None


def _overdesign(controller: System | None, target: complex, error_constant: float, required: float | None) -> list[str]:
    notes = []
    if required is not None and required > 0 and error_constant > OVERDESIGN_CONSTANT_FACTOR * required:
        notes.append(
            f"The error constant {error_constant:.4g} is {error_constant / required:.0f} times the {required:.4g} "
            "required: the lag section does far more than asked, and its slow pole makes the tail of the response "
            "slow."
        )
    if controller is None:
        return notes
    zeros, poles, gain = zpk(controller)
    speed = abs(target)
    slow = poles[(np.abs(poles) > 0) & (np.abs(poles) * OVERDESIGN_SLOW_FACTOR < speed)]
    if slow.size and speed > 0:
        pole = complex(slow[np.argmin(np.abs(slow))])
        notes.append(
            f"The controller pole {_fmt(pole)} is {speed / abs(pole):.3g} times slower than the target: its mode takes "
            f"about {4 / abs(pole):.3g} s to die out."
        )
    if zeros.size == poles.size and speed > 0 and np.isfinite(gain):
        with np.errstate(all="ignore"):
            at_target = abs(gain * np.prod(target - zeros) / np.prod(target - poles))
        high = abs(gain)
        if at_target > 0 and high > OVERDESIGN_HIGH_FREQUENCY_FACTOR * at_target:
            notes.append(
                f"The controller's gain at high frequency ({high:.4g}) is {high / at_target:.3g} times its gain at the "
                "target: it amplifies measurement noise strongly."
            )
    return notes


def check(
    plant: System,
    controller: System | None,
    spec: ControllerSpec | Location,
    *,
    step: bool = True,
    method: Method | None = None,
) -> DesignCheck:
    """Judges the unity negative-feedback loop of `plant` and `controller` against `spec`.

    `spec` is the ControllerSpec of the design (or just a target location). With ``step=False``
    the step response is not simulated; the remaining judgement is the same. `method` ("pd" or
    "lead_lag", as ``design`` passes it) lets the check recognise a refused PD design, which is
    then reported as refused and not judged as a loop, and word its messages for the method.
    What the check can find, with each finding's level, threshold and reference, is the table
    in the docs (``docs/lab.md``, "Findings").
    """
    if not isinstance(plant, System):
        raise TypeError(f"plant must be a System, got {type(plant).__name__}")
    if controller is not None and not isinstance(controller, System):
        raise TypeError(f"controller must be a System or None, got {type(controller).__name__}")
    if method is not None:
        check_method(method)
    flag(step, "step")
    target, required_type, required_constant = _spec_parts(spec)
    negative, rhp, nonfinite = controller_flags(controller)
    predicted_overshoot, predicted_settling = predicted_figures(target)
    nan = math.nan
    batch = loop_batch(plant, controller)
    loop_type = int(batch.loop_type()[0])
    order = required_type if required_type is not None else max(loop_type, 0)
    common: dict[str, Any] = dict(
        target=target,
        loop_type=loop_type,
        required_type=required_type,
        required_error_constant=required_constant,
        predicted_overshoot=predicted_overshoot,
        predicted_settling_time=predicted_settling,
        inverted=negative,
        controller_rhp=rhp,
    )
    degree = batch.poles.shape[1]

    def early(code: str, message: str, **extra: Any) -> DesignCheck:
        values: dict[str, Any] = dict(
            closed_loop_poles=np.full(degree, nan + 0j),
            target_pole=complex(nan, nan),
            residual=nan,
            stable=False,
            dominant=False,
            error_constant=nan,
            controller_nonfinite=nonfinite,
        )
        values.update(extra)
        return DesignCheck(**common, **values, findings=(finding(code, message),))

    if method == "pd" and controller is not None and not nonfinite:
        count = len(controller.zeros) + len(controller.poles)
        if pd_refused(zpk(plant), np.array([target]), np.array([controller.gain]), np.array([count]))[0]:
            return early(
                "refused",
                f"The method refused the target {_fmt(target)}: a PD zero would have to lie in the right half-plane. "
                "The controller returned is a placeholder (gain 1, no zeros or poles) and is not judged.",
                refused=True,
            )
    if not bool(batch.finite()[0]):
        return early("nonfinite", _nonfinite_message(controller, target, method), controller_nonfinite=True)
    lonely = unpaired_roots(np.concatenate((batch.zeros[0], batch.poles[0])))
    if lonely.size:
        return early(
            "unconjugated",
            f"The loop is not a real system: {', '.join(_fmt(complex(r)) for r in lonely)} "
            f"{'has' if lonely.size == 1 else 'have'} no conjugate partner among its zeros and poles, so its "
            "response would be complex. Give complex zeros and poles in conjugate pairs.",
        )
    problem = _scale_problem(target, batch)
    if problem:
        return early("scale", problem)
    with np.errstate(all="ignore"):
        coefficients_finite = bool(np.all(np.isfinite(batch.characteristic)))
    if not coefficients_finite:
        return early(
            "scale",
            f"The loop's polynomial coefficients overflow double precision (degree {degree}, roots up to "
            f"{float(np.max(np.abs(batch.poles))):.3g}): its closed-loop poles cannot be computed reliably.",
        )
    with np.errstate(all="ignore"):
        judgement = judge(batch, np.array([target]), required_type, required_constant)
    if not judgement.finite[0]:
        return early(
            "improper",
            "The loop gain cancels the highest power of the characteristic polynomial: the closed loop is improper "
            "and its poles are not defined.",
            residual=float(judgement.residual[0]),
        )
    poles = judgement.poles[0]
    residual = float(judgement.residual[0])
    stable = bool(judgement.stable[0])
    dom = judgement.dominance
    dominant = bool(judgement.dominant[0])
    error_constant = float(judgement.error_constant[0])
    with np.errstate(all="ignore"):
        final = settled_value(batch.final_value())[0]

    codes = {
        code: bool(flag[0])
        for code, flag in step_free_codes(
            judgement, np.array([final]), np.array([negative]), np.array([rhp]), required_type
        ).items()
    }
    found: list[Finding] = []
    if codes["off-target"]:
        nearest = _fmt(complex(poles[np.argmin(np.abs(poles - target))])) if poles.size else "none"
        found.append(
            finding(
                "off-target",
                f"The target {_fmt(target)} is not a closed-loop pole: the relative residual of 1 + L(s) there is "
                f"{residual:.2g} and the nearest closed-loop pole is {nearest}.",
            )
        )
    if codes["unstable"]:
        unstable = poles[poles.real >= 0]
        found.append(
            finding(
                "unstable",
                f"The closed loop is unstable: pole{'s' if unstable.size > 1 else ''} {_poles_text(unstable)} "
                "on or right of the imaginary axis.",
            )
        )
    if codes["inverted"]:
        cause = f" (the controller gain {controller.gain:.4g} is negative)" if negative and controller else ""
        found.append(
            finding(
                "inverted",
                f"The output settles at {final:.4g}, on the other side of zero from the reference: the loop inverts "
                f"it{cause}.",
            )
        )
    if codes["final-value"]:
        found.append(
            finding(
                "final-value",
                f"The output settles at {final:.4g}, an error of {1.0 - final:.1%} that no tracking requirement "
                "allows.",
            )
        )
    if codes["not-dominant"]:
        offender = complex(dom.offender[0])
        if math.isnan(offender.real):
            found.append(finding("not-dominant", "The target pair does not dominate the closed loop."))
        else:
            found.append(
                finding(
                    "not-dominant",
                    f"The target pair does not dominate: the closed-loop pole {_fmt(offender)} is less than "
                    f"{FARTHER:g} times farther from the imaginary axis and its mode weighs "
                    f"{dom.offender_weight[0]:.0%} of the pair's in the step response "
                    f"(at most {WEIGHT_RATIO:.0%} is negligible).",
                )
            )
    if codes["tracking"]:
        if required_type is not None and loop_type < required_type:
            text = f"The loop is type {loop_type}, the requirement asks for type {required_type}"
        else:
            assert required_constant is not None
            text = (
                f"The loop's {constant_name(order)} is {error_constant:.4g}, the tracking error requires at least "
                f"{required_constant:.4g}"
            )
            if order == 0 and error_constant > -1:
                text += f" (step error {1 / (1 + error_constant):.2%})"
        found.append(finding("tracking", text + "."))
    if codes["rhp-controller"]:
        assert controller is not None
        roots = np.concatenate((as_array(controller.zeros), as_array(controller.poles)))
        found.append(
            finding(
                "rhp-controller",
                f"The controller has a pole or zero in the right half-plane ({_poles_text(roots[roots.real > 0])}).",
            )
        )
    if codes["negative-gain"]:
        assert controller is not None
        found.append(
            finding(
                "negative-gain",
                f"The controller gain {controller.gain:.4g} is negative: it flips the loop's sign, so the negative "
                "feedback the method assumes becomes positive feedback through the controller.",
            )
        )

    margins = _margins(batch) if stable else None
    if margins is not None:
        margin_found = margin_flags(margins)
        if margin_found["conditional"]:
            found.append(
                finding(
                    "conditional",
                    "The loop is only conditionally stable: a gain reduction by "
                    f"{-margins.gain_reduction_margin_db:.3g} dB (to {margins.gain_reduction_margin:.3g} times the "
                    "gain) destabilises it.",
                )
            )
        if margin_found["phase-margin"]:
            found.append(
                finding(
                    "phase-margin",
                    f"The phase margin is {margins.phase_margin:.3g}° at {margins.gain_crossover:.3g} rad/s (at least "
                    f"{PHASE_MARGIN_MIN:g}° is recommended).",
                )
            )
        if margin_found["gain-margin"]:
            found.append(
                finding(
                    "gain-margin",
                    f"The gain margin is {margins.gain_margin_db:.3g} dB at {margins.phase_crossover:.3g} rad/s "
                    f"(at least {GAIN_MARGIN_MIN_DB:g} dB is recommended).",
                )
            )
        if margin_found["sensitivity"]:
            found.append(
                finding(
                    "sensitivity",
                    f"The sensitivity peak Ms is {margins.sensitivity_peak:.3g} at {margins.sensitivity_frequency:.3g} "
                    f"rad/s: disturbances there are amplified (at most {SENSITIVITY_PEAK_MAX:g} is recommended).",
                )
            )

    response = None
    overshoot = settling = steady = undershoot = nan
    if step and stable:
        try:
            response = response_of(batch, poles, abs(target) or 1.0)
        except ValueError as error:
            found.append(finding("scale", f"The step response cannot be computed: {error}."))
        else:
            overshoot, settling = response.overshoot, response.settling_time
            undershoot, steady = response.undershoot, response.steady_state_error
            flags = step_codes(
                np.array([overshoot]),
                np.array([settling]),
                np.array([undershoot]),
                np.array([predicted_overshoot]),
                np.array([predicted_settling]),
            )
            if flags["overshoot"][0]:
                found.append(
                    finding(
                        "overshoot",
                        f"The step response overshoots by {overshoot:.1f} %; the target predicts "
                        f"{predicted_overshoot:.1f} %.",
                    )
                )
            if flags["settling"][0]:
                found.append(
                    finding(
                        "settling",
                        f"The step response settles (2 %) in {settling:.3g} s; the target predicts "
                        f"{predicted_settling:.3g} s.",
                    )
                )
            if flags["undershoot"][0]:
                found.append(
                    finding(
                        "undershoot",
                        f"The step response first goes the wrong way, by {undershoot:.1f} % of its final value: the "
                        "loop is non-minimum-phase (a zero in the right half-plane).",
                    )
                )
    elif stable:
        steady = 1.0 - final
    if stable:
        for note in _overdesign(controller, target, error_constant, required_constant):
            found.append(finding("overdesign", note))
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
        undershoot=undershoot,
        controller_nonfinite=nonfinite,
        findings=ordered(found),
        margins=margins,
        step=response,
    )


__all__ = ["FINDING_CODES", "DesignCheck", "check"]
