"""One call from plant and requirements to controller, report and verdict."""

import html
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING

from plantwright import ControllerSpec, System

from ._conversions import describe
from ._method import Method, check_method
from ._report import capture_report
from ._verdict import DesignCheck, check

if TYPE_CHECKING:
    from matplotlib.figure import Figure


@dataclass(frozen=True)
class Design:
    """A finished design: what went in, the controller that came out, the report the module wrote
    while designing it, and the lab's verdict on the closed loop.

    `refused` is true when the PD design was refused (the method then returns gain 1.0 without
    zeros or poles, a placeholder that the check does not judge).
    """

    plant: System
    spec: ControllerSpec
    method: Method
    controller: System
    report: str
    check: DesignCheck

    @property
    def refused(self) -> bool:
        return self.check.refused

    @property
    def ok(self) -> bool:
        return not self.refused and self.check.ok

    def _head(self) -> str:
        head = f"{'PD' if self.method == 'pd' else 'Lead/lag'} design"
        if self.refused:
            return head + ": REFUSED by the method (the controller returned is gain 1.0 without zeros or poles)"
        return head + f": C(s) = {describe(self.controller)}"

    def __str__(self) -> str:
        return f"{self._head()}\n{self.check}"

    def _repr_html_(self) -> str:
        return f"<div class='design'><p><strong>{html.escape(self._head())}</strong></p>{self.check.to_html()}</div>"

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
    if not isinstance(plant, System):
        raise TypeError(f"plant must be a System, got {type(plant).__name__}")
    if not isinstance(spec, ControllerSpec):
        raise TypeError(f"spec must be a ControllerSpec (see requirements()), got {type(spec).__name__}")
    check_method(method)
    target = spec.target
    if not (math.isfinite(target.real) and math.isfinite(target.imag)):
        # refused before the design runs: the verdict could not judge its result
        raise ValueError(f"spec's target must be a finite location, got {target!r}")
    run = plant.pd_control if method == "pd" else plant.lead_lag_control
    with capture_report() as captured:
        controller = run(spec)
    return Design(plant, spec, method, controller, captured.text, check(plant, controller, spec, method=method))
