"""Array and number aliases shared by the lab's modules."""

from typing import TypeAlias

import numpy as np
import numpy.typing as npt

from plantwright import Complex

ComplexArray: TypeAlias = npt.NDArray[np.complex128]
FloatArray: TypeAlias = npt.NDArray[np.float64]
BoolArray: TypeAlias = npt.NDArray[np.bool_]

# Anything that names one complex location: the module's own Complex, a Python number or a NumPy
# scalar.
Location: TypeAlias = Complex | complex | float | int | np.number
