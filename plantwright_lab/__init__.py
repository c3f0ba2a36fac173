"""plantwright_lab: targets, conversions, the verdict on a design, report capture, pictures, the
design map, tuning to an engineer's requirements, robustness over uncertain plants, the way from a
designed controller to code that runs it (discretisation, C and Python), and the explorer, around
the native module ``plantwright``.

Every figure the lab reports is computed with NumPy and SciPy from the zeros, poles and gains of
the System objects, independently of the module's own arithmetic, so that it can judge the
module's results. Needs the ``lab`` extra: ``pip install "plantwright[lab]"``.
"""

from importlib.metadata import version as _version

try:
    import matplotlib as _matplotlib  # noqa: F401  (imported here so that a missing one fails early)
    import numpy as _numpy  # noqa: F401
    import scipy as _scipy  # type: ignore[import-untyped]  # noqa: F401
except ImportError as _error:
    raise ImportError(
        f'plantwright_lab needs NumPy, SciPy and matplotlib: pip install "plantwright[lab]" ({_error})'
    ) from _error

from ._codegen import CCode, to_c, to_python
from ._conversions import as_array, describe, from_lti, from_tf, system, to_control, to_scipy
from ._design import Design, design
from ._explore import explore
from ._findings import FINDING_CODES, Finding
from ._frequency import BodeData, Margins, NyquistData, bode, margins, nyquist, plot_bode, plot_nyquist
from ._implement import DiscreteController, discretize
from ._locus import RootLocus, plot_root_locus, root_locus
from ._map import DesignMap, design_map, plot_design_map
from ._method import Method
from ._report import ReportCapture, capture_report, silence_report
from ._robust import Robustness, WorstCase, perturb, robustness
from ._sampled import SampledCheck, check_sampled, suggest_dt
from ._step import StepResponse, plot_step, step_response
from ._targets import requirements, target
from ._tune import Tuning, TuningRegion, plot_tuning_region, tune
from ._verdict import DesignCheck, check

__version__ = _version("plantwright")

__all__ = [
    "FINDING_CODES",
    "BodeData",
    "CCode",
    "Design",
    "DesignCheck",
    "DesignMap",
    "DiscreteController",
    "Finding",
    "Margins",
    "Method",
    "NyquistData",
    "ReportCapture",
    "Robustness",
    "RootLocus",
    "SampledCheck",
    "StepResponse",
    "Tuning",
    "TuningRegion",
    "WorstCase",
    "as_array",
    "bode",
    "capture_report",
    "check",
    "check_sampled",
    "describe",
    "design",
    "design_map",
    "discretize",
    "explore",
    "from_lti",
    "from_tf",
    "margins",
    "nyquist",
    "perturb",
    "plot_bode",
    "plot_design_map",
    "plot_nyquist",
    "plot_root_locus",
    "plot_step",
    "plot_tuning_region",
    "requirements",
    "robustness",
    "root_locus",
    "silence_report",
    "step_response",
    "suggest_dt",
    "system",
    "target",
    "to_c",
    "to_control",
    "to_python",
    "to_scipy",
    "tune",
]
