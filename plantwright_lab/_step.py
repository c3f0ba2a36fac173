"""The closed-loop unit-step response, simulated exactly on a time grid that widens as it goes.

The closed loop T = K·N / (D + K·N) is put in state-space form and stepped with its exact
zero-order-hold transition (a step input is constant, so nothing is approximated but the
rounding). The grid starts at a twentieth of the fastest closed-loop time constant and doubles
its spacing every few hundred steps, so a loop with a pole at -1e5 and a lag pole at -1e-4 is
followed to the end in a few thousand steps, with a resolution everywhere of about half a
percent of the time elapsed.
"""

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import scipy.linalg  # type: ignore[import-untyped]

from plantwright import System

from ._loop import loop_batch
from ._types import ComplexArray, FloatArray

if TYPE_CHECKING:
    from matplotlib.axes import Axes

STEPS_PER_OCTAVE = 200
BAND = 0.02  # the settling band, a fraction of the final value


@dataclass(frozen=True)
class StepResponse:
    """The closed loop's response to a unit step.

    `overshoot` is in percent of the final value, `settling_time` the last time the response is
    outside ±2 % of it (0 when it never leaves the band), `peak_time` when the largest excursion
    beyond the final value happens. For an unstable loop the figures are NaN; `time` and `output`
    still hold the start of its response.
    """

    time: FloatArray
    output: FloatArray
    final_value: float
    overshoot: float
    peak_time: float
    settling_time: float
    stable: bool

    @property
    def steady_state_error(self) -> float:
        return 1.0 - self.final_value


def _realization(
    numerator: ComplexArray, denominator: ComplexArray
) -> tuple[FloatArray, FloatArray, FloatArray, float]:
    """Controllable canonical form of b(s)/a(s), both highest power first, a of the higher degree.

    x' = A x + B u with A the companion matrix of a (first row -a1/a0 ... -an/a0, ones below the
    diagonal), B the first unit vector; y = C x + D u with D = b0/a0 and C the remainder of b after
    taking D·a away.
    """
    a = np.real(denominator / denominator[0])
    b = np.zeros(a.size)
    b[a.size - numerator.size :] = np.real(numerator / denominator[0])
    n = a.size - 1
    matrix = np.zeros((n, n))
    matrix[0, :] = -a[1:]
    matrix[np.arange(1, n), np.arange(n - 1)] = 1.0
    d = float(b[0])
    c = b[1:] - d * a[1:]
    vector = np.zeros(n)
    vector[0] = 1.0
    return matrix, vector, c, d


def simulate(
    numerator: ComplexArray,
    characteristic: ComplexArray,
    closed_poles: ComplexArray,
    final_value: float,
    target_scale: float,
) -> StepResponse:
    """The step response of K·N(s) / (D(s) + K·N(s)), given as the coefficients of K·N and of
    D + K·N (highest power first), with the closed-loop poles already found."""
    stable = bool(closed_poles.size == 0 or np.all(closed_poles.real < 0))
    if closed_poles.size == 0:  # a static loop: the response is the constant K·N/(D + K·N)
        value = float(np.real(numerator[-1] / characteristic[-1]))
        time = np.array([0.0, 1.0 / max(target_scale, 1e-300)])
        return StepResponse(time, np.full(2, value), value, 0.0, math.nan, 0.0, True)
    a, b, c, d = _realization(numerator, characteristic)
    speeds = np.abs(closed_poles)
    fastest = max(float(np.max(speeds)), target_scale)
    dt = 1.0 / (20.0 * fastest)
    if stable:
        slowest = float(np.min(-closed_poles.real))
        end = 12.0 / slowest
    else:
        end = 8.0 / max(target_scale, 1e-300)
    n = a.shape[0]
    augmented = np.zeros((n + 1, n + 1))
    augmented[:n, :n] = a
    augmented[:n, n] = b
    times = [0.0]
    outputs = [d]
    x = np.zeros(n)
    t = 0.0
    with np.errstate(over="ignore", invalid="ignore"):
        while t < end:
            transition = scipy.linalg.expm(augmented * dt)
            phi, gamma = transition[:n, :n], transition[:n, n]
            for _ in range(STEPS_PER_OCTAVE):
                x = phi @ x + gamma
                t += dt
                times.append(t)
                outputs.append(float(c @ x) + d)
            if not np.all(np.isfinite(x)):
                break
            dt *= 2.0
    time = np.asarray(times)
    output = np.asarray(outputs)
    if not stable:
        return StepResponse(time, output, np.nan, np.nan, np.nan, np.nan, False)
    return _figures(time, output, final_value)


def _figures(time: FloatArray, output: FloatArray, final: float) -> StepResponse:
    excursion = (output - final) * np.sign(final) if final != 0 else output - final
    peak = int(np.argmax(excursion))
    height, peak_time = float(excursion[peak]), float(time[peak])
    if 0 < peak < time.size - 1:
        # The parabola through the three samples around the largest one: the true peak lies
        # between samples, and the grid's spacing would otherwise show in the overshoot.
        # Times are taken from the middle sample, which keeps the fit's arithmetic well scaled.
        (t0, t1, t2), (e0, e1, e2) = time[peak - 1 : peak + 2] - time[peak], excursion[peak - 1 : peak + 2]
        denominator = (t0 - t1) * (t0 - t2) * (t1 - t2)
        a = (t2 * (e1 - e0) + t1 * (e0 - e2) + t0 * (e2 - e1)) / denominator
        b = (t2 * t2 * (e0 - e1) + t1 * t1 * (e2 - e0) + t0 * t0 * (e1 - e2)) / denominator
        if a < 0:
            vertex = -b / (2 * a)
            if t0 <= vertex <= t2:
                peak_time = float(time[peak] + vertex)
                height = float(max(height, e1 + a * vertex * vertex + b * vertex))
    overshoot = max(0.0, 100.0 * height / abs(final)) if final != 0 else np.nan
    peak_time = peak_time if overshoot > 0 else np.nan
    outside = np.flatnonzero(np.abs(output - final) > BAND * abs(final))
    if outside.size == 0:
        settling = 0.0
    elif outside[-1] + 1 >= time.size:
        settling = np.inf
    else:
        # Where the response crosses the band's edge for the last time, between two samples.
        i = int(outside[-1])
        edge = BAND * abs(final)
        e0, e1 = abs(output[i] - final), abs(output[i + 1] - final)
        fraction = (e0 - edge) / (e0 - e1) if e0 != e1 else 1.0
        settling = float(time[i] + fraction * (time[i + 1] - time[i]))
    return StepResponse(time, output, final, overshoot, peak_time, settling, True)


def step_response(plant: System, controller: System | None = None) -> StepResponse:
    """The unit-step response of the unity-feedback loop of `plant` and `controller` (or of the
    plant alone), with its overshoot, 2 % settling time and final value, computed with NumPy and
    SciPy from the zeros, poles and gains.
    """
    batch = loop_batch(plant, controller)
    poles = batch.closed_loop_poles()[0]
    if not (batch.finite()[0] and np.all(np.isfinite(poles))):
        nan = float("nan")
        return StepResponse(np.zeros(0), np.zeros(0), nan, nan, nan, nan, False)
    scale = float(np.median(np.abs(poles))) if poles.size else 1.0
    return simulate(batch.numerator[0], batch.characteristic[0], poles, float(batch.final_value()[0]), scale)


def plot_step(
    plant: System,
    controller: System | None = None,
    *,
    ax: "Axes | None" = None,
    response: StepResponse | None = None,
    predicted: tuple[float, float] | None = None,
) -> "Axes":
    """Draws the closed-loop unit-step response with its overshoot, the ±2 % band around the
    value it settles at, and the settling time; returns the axes.

    `response` reuses a StepResponse already computed for this loop (a DesignCheck's ``step``);
    `predicted` = (overshoot, settling time) of the target is written beside the measured ones.
    """
    from ._plotting import axes_or_new

    ax = axes_or_new(ax)
    if response is None:
        response = step_response(plant, controller)
    t, y = response.time, response.output
    if response.stable and math.isfinite(response.settling_time):
        horizon = max(
            1.4 * response.settling_time, 2.0 * response.peak_time if math.isfinite(response.peak_time) else 0.0
        )
        if predicted is not None and math.isfinite(predicted[1]):
            horizon = max(horizon, 1.2 * predicted[1])
        horizon = horizon if horizon > 0 else float(t[-1]) if t.size else 1.0
    else:
        horizon = float(t[-1]) if t.size else 1.0
    shown = t <= horizon * 1.0001
    ax.plot(t[shown], y[shown], color="tab:blue", linewidth=1.8, label="closed-loop step response", gid="response")
    if response.stable:
        final = response.final_value
        ax.axhline(
            final, color="black", linewidth=0.9, linestyle="--", gid="final-value", label=f"settles at {final:.4g}"
        )
        ax.axhspan(
            final - BAND * abs(final),
            final + BAND * abs(final),
            color="tab:green",
            alpha=0.15,
            gid="settling-band",
            label="±2 % band",
        )
        if response.overshoot > 0 and math.isfinite(response.peak_time):
            peak = final * (1 + response.overshoot / 100.0 * (1 if final >= 0 else -1))
            ax.plot(
                [response.peak_time],
                [peak],
                "v",
                color="tab:red",
                gid="peak",
                label=f"overshoot {response.overshoot:.1f} %",
            )
        if math.isfinite(response.settling_time) and response.settling_time > 0:
            ax.axvline(
                response.settling_time,
                color="tab:green",
                linewidth=1.0,
                gid="settling-time",
                label=f"settling time {response.settling_time:.3g} s",
            )
        if predicted is not None and math.isfinite(predicted[0]):
            ax.text(
                0.98,
                0.04,
                f"target predicts {predicted[0]:.1f} % overshoot, {predicted[1]:.3g} s settling",
                transform=ax.transAxes,
                ha="right",
                va="bottom",
                fontsize=8,
                color="dimgrey",
                gid="prediction",
            )
    else:
        ax.text(
            0.5,
            0.9,
            "unstable closed loop",
            transform=ax.transAxes,
            ha="center",
            color="tab:red",
            fontsize=11,
            gid="unstable",
        )
    ax.set_xlim(0.0, horizon)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("output")
    ax.set_title("Closed-loop step response", fontsize=10)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right" if response.stable and predicted is None else "center right", fontsize=8)
    return ax
