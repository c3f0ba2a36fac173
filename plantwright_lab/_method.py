"""The design methods the lab runs, and the one test of a refused PD design."""

from typing import Literal

import numpy as np
import numpy.typing as npt

from ._conversions import PlantData
from ._types import BoolArray, ComplexArray, FloatArray

Method = Literal["pd", "lead_lag"]
METHODS: tuple[Method, ...] = ("pd", "lead_lag")

# The method adds no zero when the plant's angle at the target is within this many degrees of
# 180; a refusal is a design that needed a zero and got none. The test below uses half of it, so
# that NumPy's rounding of the angle and the module's cannot put a target on different sides.
ANGLE_TOLERANCE = 0.001


def check_method(method: object) -> Method:
    """`method` itself when it names a design method; ValueError naming it otherwise."""
    if not isinstance(method, str) or method not in METHODS:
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
    # The angle as a sum of the factors' angles, not the angle of their product: the product
    # overflows for targets far from the origin, where the sum stays exact.
    with np.errstate(invalid="ignore"):
        angle = (
            np.sum(np.angle(targets[:, None] - zeros[None, :]), axis=1)
            - np.sum(np.angle(targets[:, None] - poles[None, :]), axis=1)
            + (np.pi if gain < 0 else 0.0)
        )
    # Into (-180, 180] degrees, where the method measures the plant's phase.
    degrees = np.degrees(np.angle(np.exp(1j * angle)))
    deficiency = 180.0 - degrees
    needs_zero = np.abs(deficiency) > ANGLE_TOLERANCE / 2
    refused: BoolArray = (controller_roots == 0) & (controller_gain == 1.0) & needs_zero
    return refused
