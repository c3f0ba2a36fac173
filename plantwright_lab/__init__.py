"""plantwright_lab: targets, conversions, the verdict on a design, report capture, pictures, the
design map and the explorer, around the native module ``plantwright``.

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

from ._conversions import as_array, from_lti, from_tf, system, to_control, to_scipy
from ._design import Design, Method, design
from ._explore import explore
from ._locus import RootLocus, plot_root_locus, root_locus
from ._map import DesignMap, design_map, plot_design_map
from ._report import ReportCapture, capture_report, silence_report
from ._step import StepResponse, plot_step, step_response
from ._targets import requirements, target
from ._verdict import DesignCheck, check

__version__ = _version("plantwright")

__all__ = [
    "Design",
    "DesignCheck",
    "DesignMap",
    "Method",
    "ReportCapture",
    "RootLocus",
    "StepResponse",
    "as_array",
    "capture_report",
    "check",
    "design",
    "design_map",
    "explore",
    "from_lti",
    "from_tf",
    "plot_design_map",
    "plot_root_locus",
    "plot_step",
    "requirements",
    "root_locus",
    "silence_report",
    "step_response",
    "system",
    "target",
    "to_control",
    "to_scipy",
]
