"""One call from plant and requirements to controller, report and verdict."""

from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal

import numpy as np
import numpy.typing as npt

from plantwright import ControllerSpec, System

from ._conversions import PlantData, zpk
from ._report import capture_report
from ._types import BoolArray, ComplexArray, FloatArray
from ._verdict import DesignCheck, check

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Method = Literal["pd", "lead_lag"]
METHODS: tuple[Method, ...] = ("pd", "lead_lag")

# The method adds no zero when the plant's angle at the target is within this many degrees of
# 180; a refusal is a design that needed a zero and got none. The test below uses half of it, so
# that NumPy's rounding of the angle and the module's cannot put a target on different sides.
ANGLE_TOLERANCE = 0.001


def check_method(method: object) -> Method:
    """`method` itself when it names a design method; ValueError naming it otherwise."""
    if method not in METHODS:
        raise ValueError(f"method must be 'pd' or 'lead_lag', got {method!r}")
    return method


def pd_refused(
    plant: PlantData, targets: ComplexArray, controller_gain: FloatArray, controller_roots: npt.NDArray[np.int64]
) -> BoolArray:
    """Which PD designs of `plant` at `targets` were refused, from the controllers they returned.

    A refused design returns gain 1.0 without zeros or poles although the plant's angle at the
    target is not 180 degrees (it needed a zero in the right half-plane); `controller_roots` is
    the number of zeros and poles of each controller. The angle is computed with NumPy.
    """
    zeros, poles, gain = plant
    value = (
        np.prod(targets[:, None] - zeros[None, :], axis=1) / np.prod(targets[:, None] - poles[None, :], axis=1) * gain
    )
    deficiency = 180.0 - np.degrees(np.angle(value))
    needs_zero = np.abs(deficiency) > ANGLE_TOLERANCE / 2
    refused: BoolArray = (controller_roots == 0) & (controller_gain == 1.0) & needs_zero
    return refused


@dataclass(frozen=True)
class Design:
    """A finished design: what went in, the controller that came out, the report the module wrote
    while designing it, and the lab's verdict on the closed loop.

    `refused` is true when the PD design was refused (its report says so; the module then returns
    gain 1.0 without zeros or poles).
    """

    plant: System
    spec: ControllerSpec
    method: Method
    controller: System
    report: str
    check: DesignCheck

    @property
    def refused(self) -> bool:
        if self.method != "pd":
            return False
        target = self.spec.target
        roots = len(self.controller.zeros) + len(self.controller.poles)
        return bool(
            pd_refused(
                zpk(self.plant),
                np.array([complex(target.real, target.imag)]),
                np.array([self.controller.gain]),
                np.array([roots]),
            )[0]
        )

    @property
    def ok(self) -> bool:
        return not self.refused and self.check.ok

    def __str__(self) -> str:
        head = f"{'PD' if self.method == 'pd' else 'Lead/lag'} design"
        if self.refused:
            head += ": REFUSED by the method (the controller returned is gain 1.0 without zeros or poles)"
        return f"{head}\n{self.check}"

    def _repr_html_(self) -> str:
        return self.check.to_html()

    def plot(self, *, figure: "Figure | None" = None) -> "Figure":
        """The root locus with the target and the selected gain, beside the closed-loop step
        response; returns the figure."""
        from ._locus import plot_root_locus
        from ._step import plot_step

        if figure is None:
            import matplotlib.pyplot as plt

            figure = plt.figure(figsize=(11, 4.6), layout="constrained")
        locus_ax, step_ax = figure.subplots(1, 2, width_ratios=[1.1, 1])
        plot_root_locus(self.plant, self.controller, target=self.spec.target, ax=locus_ax)
        plot_step(
            self.plant,
            self.controller,
            ax=step_ax,
            response=self.check.step,
            predicted=(self.check.predicted_overshoot, self.check.predicted_settling_time),
        )
        return figure


def design(plant: System, spec: ControllerSpec, method: Method = "lead_lag") -> Design:
    """Runs the module's PD (``method="pd"``) or lead/lag (``"lead_lag"``) design with its report
    captured, and checks the closed loop.

    The report is captured at file descriptor 1 (see ``capture_report``), so it does not appear
    on the screen; it is in ``.report``.
    """
    check_method(method)
    run = plant.pd_control if method == "pd" else plant.lead_lag_control
    with capture_report() as captured:
        controller = run(spec)
    return Design(plant, spec, method, controller, captured.text, check(plant, controller, spec))
