"""A discrete controller as code that runs it: C99 and plain Python, both from the templates in
_templates/, both running the same second-order sections in the same operation order.

The generated text is a contract (the suite compiles and runs it against SciPy), so everything
that decides its behaviour is checked here, before any text is written: the name, the
precision, the limits, and whether the anti-windup the limits bring can work for this
controller.
"""

import keyword
import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from importlib import resources
from importlib.metadata import version
from pathlib import Path
from string import Template
from typing import Literal

import numpy as np

from plantwright import ControllerSpec, System

from ._arguments import optional_system, real_number
from ._conversions import zpk
from ._implement import DiscreteController, factored
from ._types import FloatArray

Precision = Literal["double", "float"]

# Every keyword of C99 to C23: none may be a controller's name.
C_KEYWORDS = frozenset(
    "auto break case char const continue default do double else enum extern float for goto if inline int long "
    "register restrict return short signed sizeof static struct switch typedef union unsigned void volatile while "
    "_Bool _Complex _Imaginary _Alignas _Alignof _Atomic _Generic _Noreturn _Static_assert _Thread_local "
    "alignas alignof bool constexpr false nullptr static_assert thread_local true typeof typeof_unqual "
    "_BitInt _Decimal32 _Decimal64 _Decimal128".split()
)
C_IDENTIFIER = re.compile(r"[A-Za-z][A-Za-z0-9_]*")

FLOAT32 = np.finfo(np.float32)


def _template(name: str) -> Template:
    return Template(resources.files("plantwright_lab").joinpath("_templates", name).read_text(encoding="utf-8"))


def _c_name(name: object) -> str:
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, got {type(name).__name__}")
    if not C_IDENTIFIER.fullmatch(name):
        raise ValueError(
            f"name must be a C identifier (a letter, then letters, digits or underscores), got {name!r}"
            + (": a leading underscore is reserved for the implementation" if name.startswith("_") else "")
        )
    if name in C_KEYWORDS:
        raise ValueError(f"name must not be a C keyword, got {name!r}")
    return name


def _limits(limits: object) -> tuple[float, float] | None:
    if limits is None:
        return None
    if not isinstance(limits, Sequence) or isinstance(limits, str) or len(limits) != 2:
        raise TypeError(f"limits must be a pair (low, high) or None, got {limits!r}")
    low, high = limits
    low, high = real_number(low, "limits' low"), real_number(high, "limits' high")
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise ValueError(f"limits must be finite with low < high, got ({low!r}, {high!r})")
    return low, high


def _rounded(values: FloatArray, precision: Precision, what: str) -> FloatArray:
    """`values` as the generated code holds them: unchanged in double, rounded to float in float
    (ValueError when one leaves float's normal range and would turn into inf, 0 or a subnormal)."""
    if precision == "double":
        return values
    with np.errstate(over="ignore"):
        single = values.astype(np.float32)
    bad = ~np.isfinite(single) | ((values != 0) & (np.abs(single) < FLOAT32.tiny))
    if np.any(bad):
        raise ValueError(
            f"{what} {values[bad][0]!r} is out of float's normal range ({FLOAT32.tiny:.3g} to {FLOAT32.max:.3g} in "
            "magnitude): use precision='double'"
        )
    rounded: FloatArray = single.astype(np.float64)
    return rounded


def _check_anti_windup(sos: FloatArray, discrete: DiscreteController) -> None:
    """The back-calculation divides by each section's b0 and, while the command is held, lets
    the recomputed error evolve with the controller's zeros: both must allow it."""
    if np.any(sos[:, 0] == 0.0):
        raise ValueError(
            "limits need a command that depends on the current error, and this controller's does not: it has fewer "
            f"zeros than poles in z ({discrete.method} of a controller with fewer zeros than poles), so a clamp cannot "
            "be undone through the current error. Discretise with 'tustin' or 'matched', or leave the limits out"
        )
    for row in sos:
        outside = [z for z in np.roots(row[:3]) if abs(z) >= 1.0]
        if outside:
            raise ValueError(
                "limits need every zero of the discrete controller inside the unit circle, and "
                f"{complex(outside[0]):.6g} is not: while the command is clamped the state follows the error "
                "that would give the clamped command, which evolves with the controller's zeros (a zero at "
                "infinity in s lands at z = -1 with 'tustin' and 'matched'). Leave the limits out, or discretise "
                "a controller with as many zeros as poles, all in the left half-plane"
            )


def _c_literal(value: float, precision: Precision) -> str:
    """Enough digits to round-trip: 17 significant for double, 9 with the f suffix for float."""
    text = f"{value:.17g}" if precision == "double" else f"{value:.9g}"
    if not any(c in text for c in ".e"):
        text += ".0"
    return text + ("f" if precision == "float" else "")


def _spec_text(spec: ControllerSpec | None) -> str:
    if spec is None:
        return "not given"
    target = spec.target
    text = f"closed-loop pole {target.real:.6g}{target.imag:+.6g}j"
    if spec.system_type is not None:
        text += f", system type {spec.system_type}"
    if spec.tracking_error is not None:
        text += f", tracking error {spec.tracking_error:.6g}"
    return text


def _context(
    discrete: DiscreteController,
    precision: str,
    limits: tuple[float, float] | None,
    plant: System | None,
    spec: ControllerSpec | None,
) -> list[str]:
    """What produced the code, one line each, ASCII only."""
    optional_system(plant, "plant")
    if spec is not None and not isinstance(spec, ControllerSpec):
        raise TypeError(f"spec must be a ControllerSpec or None, got {type(spec).__name__}")
    zeros, poles, gain = discrete.continuous
    plant_text = "not given" if plant is None else "P(s) = " + factored(*zpk(plant), "s", ascii_only=True)
    how = discrete.method + (f" prewarped at {discrete.prewarp:.6g} rad/s" if discrete.prewarp else "")
    sections = len(discrete.sos)
    arithmetic = f"{precision}, {sections} second-order section{'s' * (sections != 1)}, transposed direct form II"
    clamp = (
        "none"
        if limits is None
        else f"[{limits[0]:.9g}, {limits[1]:.9g}], anti-windup by back-calculation (see the step function)"
    )
    return [
        f"Generated by plantwright_lab {version('plantwright')}; regenerate it rather than edit it.",
        "",
        f"Plant:          {plant_text}",
        f"Specification:  {_spec_text(spec)}",
        f"Controller:     C(s) = {factored(zeros, poles, gain, 's', ascii_only=True)}",
        f"Discretised:    {how}, dt = {discrete.dt:.9g} s",
        f"                C(z) = {factored(discrete.zeros, discrete.poles, discrete.gain, 'z', ascii_only=True)}",
        f"Arithmetic:     {arithmetic}",
        f"Output limits:  {clamp}",
    ]


@dataclass(frozen=True)
class CCode:
    """Generated C99 for one controller: `header` (``<name>.h``) and `source` (``<name>.c``).

    The header declares the state type ``<name>_state`` and the functions ``<name>_init``,
    ``<name>_reset`` and ``<name>_step``; `write` puts both files in a directory.
    """

    name: str
    precision: Precision
    header: str
    source: str

    def write(self, directory: str | Path) -> tuple[Path, Path]:
        """Writes ``<name>.h`` and ``<name>.c`` into `directory` (created if missing) and returns
        their paths, header first."""
        folder = Path(directory)
        folder.mkdir(parents=True, exist_ok=True)
        header, source = folder / f"{self.name}.h", folder / f"{self.name}.c"
        header.write_text(self.header, encoding="ascii")
        source.write_text(self.source, encoding="ascii")
        return header, source


def _discrete(discrete: object) -> DiscreteController:
    if not isinstance(discrete, DiscreteController):
        raise TypeError(f"discrete must be a DiscreteController (from discretize), got {type(discrete).__name__}")
    return discrete


def to_c(
    discrete: DiscreteController,
    *,
    name: str = "controller",
    precision: Precision = "double",
    limits: tuple[float, float] | None = None,
    plant: System | None = None,
    spec: ControllerSpec | None = None,
) -> CCode:
    """The controller as C99: a header and a source with no dynamic memory and nothing beyond
    the language itself, which compile warning-free under ``-std=c99 -Wall -Wextra -pedantic``.

    ``<name>_step(state, error)`` runs one sample through the cascade of second-order sections
    (transposed direct form II) in `precision` (``"double"`` or ``"float"``) and returns the
    command. `limits` = (low, high) clamps the command, with anti-windup by back-calculation
    (the states follow the error that would have produced the clamped command); it needs a
    controller whose command depends on the current error and whose zeros lie inside the unit
    circle, and raises ValueError otherwise. `plant` and `spec`, when given, are named in the
    comment block, with the method, `dt` and the package version.
    """
    discrete = _discrete(discrete)
    name = _c_name(name)
    if not isinstance(precision, str) or precision not in ("double", "float"):
        raise ValueError(f"precision must be 'double' or 'float', got {precision!r}")
    clamp = _limits(limits)
    sos = _rounded(np.asarray(discrete.sos, dtype=np.float64), precision, "a coefficient")
    if clamp is not None:
        low, high = _rounded(np.array(clamp), precision, "a limit").tolist()
        if not low < high:
            raise ValueError(f"limits ({clamp[0]!r}, {clamp[1]!r}) are equal once rounded to float")
        clamp = (low, high)
        _check_anti_windup(sos, discrete)

    comment = "\n".join(f" * {line}".rstrip() for line in _context(discrete, precision, clamp, plant, spec))
    fields = {
        "name": name,
        "macro": name.upper(),
        "type": precision,
        "sections": str(len(sos)),
        "dt": f"{discrete.dt:.9g}",
        "comment": comment,
        "zero": _c_literal(0.0, precision),
    }
    rows = ",\n".join("    {" + ", ".join(_c_literal(c, precision) for c in row[[0, 1, 2, 4, 5]]) + "}" for row in sos)
    limit_text = clamp_text = ""
    if clamp is not None:
        limit_text = _template("limits.c.tmpl").substitute(
            fields, low=_c_literal(clamp[0], precision), high=_c_literal(clamp[1], precision)
        )
        clamp_text = _template("clamp.c.tmpl").substitute(fields)
    header = _template("controller.h.tmpl").substitute(fields)
    source = _template("controller.c.tmpl").substitute(fields, coefficients=rows, limits=limit_text, clamp=clamp_text)
    return CCode(name=name, precision=precision, header=header, source=source)


def to_python(
    discrete: DiscreteController,
    *,
    name: str = "Controller",
    limits: tuple[float, float] | None = None,
    plant: System | None = None,
    spec: ControllerSpec | None = None,
) -> str:
    """The controller as the source of a self-contained Python module: one class `name` with
    ``reset()`` and ``step(error) -> command``, importing nothing.

    It runs the same sections as ``to_c(precision="double")`` in the same operation order, so
    its commands are those of the C code bit for bit, with the same `limits` and anti-windup.
    """
    discrete = _discrete(discrete)
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, got {type(name).__name__}")
    if not name.isidentifier() or keyword.iskeyword(name):
        raise ValueError(f"name must be a Python identifier that is not a keyword, got {name!r}")
    clamp = _limits(limits)
    sos = np.asarray(discrete.sos, dtype=np.float64)
    if clamp is not None:
        _check_anti_windup(sos, discrete)
    comment = "\n".join(line.rstrip() for line in _context(discrete, "double", clamp, plant, spec))
    rows = "\n".join("        (" + ", ".join(repr(float(c)) for c in row[[0, 1, 2, 4, 5]]) + ")," for row in sos)
    return _template("controller.py.tmpl").substitute(
        cls=name,
        comment=comment,
        dt=f"{discrete.dt:.9g}",
        coefficients=rows,
        limits="None" if clamp is None else f"({clamp[0]!r}, {clamp[1]!r})",
    )
