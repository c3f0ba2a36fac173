"""Target poles from the figures an engineer specifies, and the ControllerSpec in one call.

The second-order formulas, for the underdamped pair s = -ζωn ± jωn√(1 - ζ²):

- overshoot (percent): OS = 100·exp(-ζπ/√(1 - ζ²)), so ζ = -ln(OS/100) / √(π² + ln²(OS/100));
- peak time: Tp = π / (ωn√(1 - ζ²)), exact for the pair;
- 2 % settling time: Ts = 4 / (ζωn). The envelope exp(-ζωn t) reaches 2 % at ln(50)/(ζωn) =
  3.91/(ζωn); the usual rounding to 4 is the textbook figure (Nise, Control Systems Engineering,
  section 4.6) and the one `check` predicts with, so a target built from Ts and the prediction
  agree.
"""

import math

from plantwright import Complex, ControllerSpec

from ._arguments import flag, real_number
from ._conversions import to_complex
from ._types import Location

SETTLING_FACTOR = 4.0  # 2 % settling time = SETTLING_FACTOR / (ζωn)


def _positive(name: str, value: float) -> float:
    value = real_number(value, name)
    if not (value > 0.0 and math.isfinite(value)):
        raise ValueError(f"{name} must be a positive finite number, got {value!r}")
    return value


def _zeta_from_overshoot(overshoot: float) -> float:
    overshoot = real_number(overshoot, "overshoot")
    if not 0.0 < overshoot < 100.0:
        raise ValueError(f"overshoot must lie in (0, 100) percent, got {overshoot!r}")
    # ln(OS) - ln(100) rather than ln(OS/100): the quotient of a tiny overshoot underflows to 0.
    log = math.log(overshoot) - math.log(100.0)
    return -log / math.sqrt(math.pi * math.pi + log * log)


def _pole(real: float, imag: float, name: str, value: float) -> Complex:
    """The target, or ValueError naming the figure whose size puts it beyond double precision."""
    if not (math.isfinite(real) and math.isfinite(imag)) or (real == 0.0 and imag == 0.0):
        raise ValueError(f"{name}={float(value)!r} puts the target beyond double precision ({real!r}, {imag!r})")
    return Complex(real, imag)


def target(
    *,
    zeta: float | None = None,
    wn: float | None = None,
    overshoot: float | None = None,
    settling_time: float | None = None,
    peak_time: float | None = None,
) -> Complex:
    """The upper-half-plane closed-loop pole of an underdamped second-order pair.

    Give exactly one of these combinations:

    - ``target(zeta=, wn=)``: damping ratio in (0, 1) and natural frequency in rad/s;
    - ``target(overshoot=, settling_time=)``: percent overshoot in (0, 100) and the 2 % settling
      time Ts = 4/(ζωn) in seconds;
    - ``target(overshoot=, peak_time=)``: percent overshoot and the peak time π/ωd.

    >>> target(zeta=0.5, wn=2.0)
    Complex(-1.000000, 1.732051)
    >>> target(overshoot=16.303353482158, settling_time=4.0)
    Complex(-1.000000, 1.732051)
    """
    given = {
        name
        for name, value in (
            ("zeta", zeta),
            ("wn", wn),
            ("overshoot", overshoot),
            ("settling_time", settling_time),
            ("peak_time", peak_time),
        )
        if value is not None
    }
    if given == {"zeta", "wn"}:
        assert zeta is not None and wn is not None
        z = real_number(zeta, "zeta")
        if not 0.0 < z < 1.0:
            raise ValueError(f"zeta must lie in (0, 1), got {z!r}")
        w = _positive("wn", wn)
        return _pole(-z * w, w * math.sqrt(1.0 - z * z), "wn", w)
    if given == {"overshoot", "settling_time"}:
        assert overshoot is not None and settling_time is not None
        z = _zeta_from_overshoot(overshoot)
        sigma = SETTLING_FACTOR / _positive("settling_time", settling_time)
        # ωd = σ·√(1 - ζ²)/ζ: the real part stays exactly 4/Ts.
        return _pole(-sigma, sigma * math.sqrt(1.0 - z * z) / z, "settling_time", settling_time)
    if given == {"overshoot", "peak_time"}:
        assert overshoot is not None and peak_time is not None
        z = _zeta_from_overshoot(overshoot)
        wd = math.pi / _positive("peak_time", peak_time)
        return _pole(-wd * z / math.sqrt(1.0 - z * z), wd, "peak_time", peak_time)
    raise TypeError(
        "target() takes zeta= and wn=, overshoot= and settling_time=, or overshoot= and peak_time=; "
        f"got {', '.join(sorted(given)) or 'nothing'}"
    )


def requirements(
    target: Location,
    *,
    step_error: float | None = None,
    ramp_error: float | None = None,
    parabola_error: float | None = None,
    pz_ratio: float | None = None,
    zt_ratio: float | None = None,
    balanced: bool | None = None,
) -> ControllerSpec:
    """A ControllerSpec for `target` in one call.

    `step_error`, `ramp_error` and `parabola_error` set the system type to 0, 1 and 2 with that
    steady-state error for a unit step, ramp or parabola (at most one of them). A step error lies
    in (0, 1): the loop then needs Kp = 1/e - 1; a ramp or parabola error is positive (Kv or
    Ka = 1/e). `pz_ratio`, `zt_ratio` and `balanced` are passed on unchanged when given.

    >>> spec = requirements(-2 + 2j, ramp_error=0.05)
    >>> spec.system_type, spec.tracking_error, spec.system_constant
    (1, 0.05, 20.0)
    """
    errors = [
        (kind, value) for kind, value in ((0, step_error), (1, ramp_error), (2, parabola_error)) if value is not None
    ]
    if len(errors) > 1:
        raise TypeError("give at most one of step_error, ramp_error and parabola_error")
    location = to_complex(target, "target")
    if not (math.isfinite(location.real) and math.isfinite(location.imag)):
        raise ValueError(f"target must be a finite location, got {location!r}")
    spec = ControllerSpec(location)
    if errors:
        system_type, error = errors[0]
        error = real_number(error, ("step_error", "ramp_error", "parabola_error")[system_type])
        if system_type == 0 and not 0.0 < error < 1.0:
            raise ValueError(f"step_error must lie in (0, 1), got {error!r}")
        if system_type > 0:
            _positive("ramp_error" if system_type == 1 else "parabola_error", error)
        spec.system_type = system_type
        spec.tracking_error = error
    if pz_ratio is not None:
        # The lead pole lies pz_ratio times as far out as its zero: at 1 or below there is no lead.
        value = real_number(pz_ratio, "pz_ratio")
        if not (value > 1.0 and math.isfinite(value)):
            raise ValueError(f"pz_ratio must be a finite number above 1, got {value!r}")
        spec.pz_ratio = value
    if zt_ratio is not None:
        value = real_number(zt_ratio, "zt_ratio")
        if not (value > 0.0 and math.isfinite(value)):
            raise ValueError(f"zt_ratio must be a positive finite number, got {value!r}")
        spec.zt_ratio = value
    if balanced is not None:
        spec.balanced = flag(balanced, "balanced")
    return spec
