"""Hostile input to the lab: each mistake gets an error that names the argument and what it may be,
and numbers of any magnitude give an answer or a clear error in bounded time and memory (checked
in a child process with a time and memory limit, so that a regression fails instead of hanging)."""

import math
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from limits import ADDRESS_SPACE_LIMITS

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import numpy as np
from scipy.signal import StateSpace, ZerosPolesGain

from plantwright import Complex, ControllerSpec
from plantwright_lab import (
    bode,
    check,
    describe,
    design,
    design_map,
    discretize,
    explore,
    from_lti,
    from_tf,
    nyquist,
    perturb,
    plot_bode,
    plot_design_map,
    plot_root_locus,
    plot_step,
    requirements,
    root_locus,
    step_response,
    system,
    target,
    to_c,
    to_control,
    to_python,
    to_scipy,
    tune,
)

ROOT = Path(__file__).resolve().parent.parent
SERVO = system(poles=[0, -1, -5])
DISCRETE = discretize(system(zeros=[-1], poles=[-2]), 0.1)


def with_control(call):
    """A call that needs python-control: without it (a light install) the lab asks for the extra
    before it looks at the arguments, so the case skips."""

    def run():
        pytest.importorskip("control")
        return call()

    return run


def with_explorer(call):
    """A call that needs the explorer extra: without it explore() asks for the extra first."""

    def run():
        pytest.importorskip("bokeh")
        return call()

    return run


# -- each mistake, its error and the words that name it ----------------------------------------
BAD = [
    # Polynomials whose roots or gain lie beyond double precision.
    (lambda: from_tf([1], [1e-320, 1]), ValueError, "beyond double precision"),
    (lambda: from_tf([1e308], [1e-308, 1]), ValueError, "the gain num[0]/den[0]"),
    # Targets whose figures put the pole beyond double precision.
    (lambda: target(overshoot=10, peak_time=1e-320), ValueError, "peak_time=1e-320"),
    (lambda: target(overshoot=10, settling_time=1e-320), ValueError, "settling_time=1e-320"),
    # The wrong things in the wrong places.
    (lambda: check(None, None, -1 + 1j), TypeError, "plant must be a System"),
    (lambda: check(SERVO, requirements(-1 + 1j), requirements(-1 + 1j)), TypeError, "controller must be a System"),
    (lambda: check(SERVO, None, "fast"), TypeError, "spec must be a ControllerSpec or a target location"),
    (lambda: check(SERVO, None, -1 + 1j, method="pid"), ValueError, "method must be 'pd' or 'lead_lag'"),
    # Requirements the method cannot use.
    (lambda: requirements(complex(math.nan, 1.0)), ValueError, "target must be a finite location"),
    (lambda: requirements(-1 + 1j, pz_ratio=math.nan), ValueError, "pz_ratio must be a finite number above 1"),
    (lambda: requirements(-1 + 1j, pz_ratio=0.0), ValueError, "pz_ratio must be a finite number above 1"),
    (lambda: requirements(-1 + 1j, pz_ratio=-3.0), ValueError, "pz_ratio must be a finite number above 1"),
    (lambda: requirements(-1 + 1j, zt_ratio=0.0), ValueError, "zt_ratio must be a positive finite number"),
    (lambda: requirements(-1 + 1j, zt_ratio=math.inf), ValueError, "zt_ratio must be a positive finite number"),
    # Systems that are not real ones.
    (lambda: from_lti(ZerosPolesGain([], [-1], 1 + 5j)), ValueError, "gain must be one real number"),
    (with_control(lambda: to_control(system(poles=[-1 + 2j, -3]))), ValueError, "not a real system: its poles -1+2j"),
    (lambda: design_map(system(poles=[-1 + 2j]), "pd", [0.5], [1.0]), ValueError, "plant is not a real system"),
    # Grids and workers of the design map.
    (lambda: design_map(SERVO, "pd", [math.nan, 0.5], [1.0]), ValueError, "zetas must lie in (0, 1)"),
    (lambda: design_map(SERVO, "pd", [], [1.0]), ValueError, "zetas must hold at least one value"),
    (lambda: design_map(SERVO, "pd", [0.5], []), ValueError, "wns must hold at least one value"),
    (lambda: design_map(SERVO, "pd", [0.5], [1.0], workers=0), ValueError, "workers must be at least 1, got 0"),
    (lambda: design_map(SERVO, "pd", [0.5], [1.0], workers=-3), ValueError, "workers must be at least 1, got -3"),
    (lambda: design_map(SERVO, "pd", [0.5], [1.0], workers=2.5), TypeError, "workers must be None or a whole number"),
    (lambda: design_map(SERVO, "pd", [0.5], [1.0], executor=4), TypeError, "executor must be a concurrent.futures"),
    (lambda: design_map(SERVO, "pd", [0.5], [1.0], workers=10**400), ValueError, "workers must be at most"),
    (lambda: design_map("servo", "pd", [0.5], [1.0]), TypeError, "plant must be a System, got str"),
    # A complex frequency's imaginary part would be dropped in silence; a matrix flattened.
    (lambda: design_map(SERVO, "pd", [0.5], np.array([1.0 + 1j])), TypeError, "wns[0] must be a real number"),
    (lambda: design_map(SERVO, "pd", [0.5], np.ones((2, 2))), ValueError, "wns must be one sequence of values"),
    # Locations, coefficients and numbers of the wrong kind, named where they were given.
    (lambda: system(poles="-1, -2"), TypeError, "poles must be a location or a sequence of locations, got str"),
    (lambda: system(poles=[[-1.0, -2.0]]), TypeError, "poles[0] must be a number or a Complex, got list"),
    (lambda: system(poles=np.zeros((2, 2))), ValueError, "poles must be one sequence of locations"),
    (lambda: system(zeros=[10**400]), ValueError, "zeros[0] must be a number within double precision"),
    (lambda: system(poles=[-1], gain="2"), TypeError, "gain must be a real number, got str"),
    (lambda: from_tf("1", [1, 1]), TypeError, "num must be a sequence of real coefficients, got str"),
    (lambda: from_tf([1], np.array([1 + 1j, 1])), TypeError, "den must hold real numbers"),
    (lambda: from_tf([1], [10**400, 1]), ValueError, "den[0] must be a number within double precision"),
    (lambda: from_lti(StateSpace([[np.nan]], [[1.0]], [[1.0]], [[0.0]])), ValueError, "state-space matrices"),
    (lambda: to_scipy(None), TypeError, "sys must be a System, got NoneType"),
    (lambda: describe(SERVO, digits=0), ValueError, "digits must lie in [1, 17]"),
    (lambda: describe(SERVO, digits="4"), TypeError, "digits must be a whole number"),
    (lambda: target(zeta="0.5", wn=1.0), TypeError, "zeta must be a real number, got str"),
    (lambda: target(overshoot=10, settling_time=10**400), ValueError, "settling_time must be a number within"),
    (lambda: requirements(-1 + 1j, balanced="no"), TypeError, "balanced must be True or False, got str"),
    (lambda: requirements(-1 + 1j, ramp_error=[0.1]), TypeError, "ramp_error must be a real number, got list"),
    (lambda: discretize(system(poles=[-2]), 10**400), ValueError, "dt must be a number within double precision"),
    (lambda: to_c(DISCRETE, spec="fast"), TypeError, "spec must be a ControllerSpec or None, got str"),
    (lambda: to_c(DISCRETE, limits=(10**400, 1)), ValueError, "limits' low must be a number within double"),
    (lambda: to_python(DISCRETE, plant=1.0), TypeError, "plant must be a System, got float"),
    (lambda: perturb(SERVO, gain=0.1, n=3, seed=-1), ValueError, "seed must be None or a whole number ≥ 0, got -1"),
    (lambda: perturb(SERVO, poles=10**400), ValueError, "poles must be a number within double precision"),
    (lambda: tune(SERVO, settling_time=1e-308), ValueError, "settling_time=1e-308 asks for a closed loop"),
    # A target at infinity was judged without an off-target finding; NaN overflowed inside.
    (lambda: check(SERVO, None, complex(math.inf, 1)), ValueError, "spec's target must be a finite location"),
    (lambda: check(SERVO, None, math.nan), ValueError, "spec's target must be a finite location"),
    (lambda: design(SERVO, ControllerSpec(Complex(math.nan, 1.0))), ValueError, "spec's target must be a finite"),
    (lambda: check(SERVO, None, -1 + 1j, step="no"), TypeError, "step must be True or False, got str"),
    (lambda: check(SERVO, None, -1 + 1j, method=np.array(["pd", "pd"])), ValueError, "method must be 'pd' or"),
    # Loops whose response would not be real: the real part was drawn and called stable.
    (lambda: step_response(system(poles=[-1 + 2j])), ValueError, "plant is not a real system"),
    (lambda: root_locus(SERVO, system(poles=[-1 + 1j])), ValueError, "controller is not a real system"),
    (with_explorer(lambda: explore(system(poles=[-1 + 2j, -3]))), ValueError, "come in conjugate pairs"),
    # Systems, frequencies and drawing arguments of the wrong type.
    (lambda: step_response("servo"), TypeError, "plant must be a System, got str"),
    (lambda: root_locus(SERVO, "pd"), TypeError, "controller must be a System, got str"),
    (lambda: root_locus(SERVO, target="x"), TypeError, "target must be a number or a Complex, got str"),
    (lambda: bode(SERVO, omega="1, 10"), TypeError, "omega must be a sequence of frequencies"),
    (lambda: bode(SERVO, omega=[1, 1j]), TypeError, "omega[1] must be a real number, got complex"),
    (lambda: plot_step(SERVO, ax="axes"), TypeError, "ax must be matplotlib Axes or None, got str"),
    (lambda: plot_step(SERVO, predicted=[]), TypeError, "predicted must be a pair"),
    (lambda: plot_bode(SERVO, data=nyquist(SERVO)), TypeError, "data must be a BodeData"),
    (lambda: plot_root_locus(SERVO, locus=step_response(SERVO)), TypeError, "locus must be a RootLocus"),
    (lambda: plot_design_map(None), TypeError, "result must be a DesignMap"),
]


@pytest.mark.parametrize("call, error, words", BAD, ids=[words for _, _, words in BAD])
def test_each_mistake_is_named(call, error, words):
    with pytest.raises(error, match=re.escape(words)):
        call()


# -- loops at the edges of the definitions get an answer, not an exception from inside ----------
@pytest.mark.parametrize(
    "call, holds",
    [
        # every closed-loop pole at the origin: the response grows, it has no speed of its own
        (lambda: step_response(system(poles=[1, -1])), lambda r: not r.stable and np.isfinite(r.output).all()),
        # the zero loop has no logarithm: it lies at -inf dB
        (lambda: bode(system(poles=[-1, -2], gain=0.0)), lambda data: np.all(data.magnitude_db == -np.inf)),
    ],
    ids=["poles-at-origin", "zero-gain"],
)
def test_a_degenerate_loop_gets_an_answer(call, holds):
    assert holds(call())


class ArrayLike:
    """Neither a list nor an ndarray, but an array to NumPy (as a pandas Series or an xarray is)."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.values, dtype=dtype)


@pytest.mark.parametrize(
    "call, plain",
    [
        (
            lambda: design_map(SERVO, "pd", ArrayLike([0.3, 0.5]), ArrayLike([1.0, 2.0])).gain,
            lambda: design_map(SERVO, "pd", [0.3, 0.5], [1.0, 2.0]).gain,
        ),
        (lambda: bode(SERVO, omega=ArrayLike([2.0, 1.0])).phase_deg, lambda: bode(SERVO, omega=[2.0, 1.0]).phase_deg),
    ],
    ids=["design_map", "bode"],
)
def test_an_array_like_reads_as_its_array(call, plain):
    np.testing.assert_array_equal(call(), plain())


def test_a_tiny_overshoot_gives_a_damping_ratio_just_below_one():
    # ln(5e-324 / 100) underflows in the quotient; taken as a difference it is -749.
    pole = target(overshoot=5e-324, settling_time=1.0)
    zeta = -pole.real / math.hypot(pole.real, pole.imag)
    assert pole.real == -4.0 and 0.99999 < zeta < 1.0


def test_a_zero_gain_goes_to_python_control_as_the_zero_transfer_function():
    control = pytest.importorskip("control")
    zero = to_control(system(poles=[-1], gain=-0.0))
    assert isinstance(zero, control.TransferFunction) and zero(1j) == 0


# -- bounded time and memory for numbers of any magnitude ----------------------------------------
CHILD = textwrap.dedent(
    """
    import resource, sys, time, warnings
    warnings.simplefilter("ignore")
    if {memory} > 0:
        resource.setrlimit(resource.RLIMIT_AS, ({memory}, {memory}))
    sys.path.insert(0, {root!r})
    import numpy as np
    from plantwright_lab import check, design, design_map, requirements, step_response, system, target
    servo = system(poles=[0, -1, -5])
    for wn in (1e307, 1e306, 1e200, 1e-200, 1e-307):
        for method, extra in (("pd", {{}}), ("lead_lag", {{}}), ("lead_lag", {{"ramp_error": 0.05}})):
            made = design(servo, requirements(target(zeta=0.5, wn=wn), **extra), method)
            assert made.check.findings, (wn, method)
    for poles in ([-1e300, -1], [-1e-300, -1], [-1e150, -1e-150], [-1, -1, -1, -1], [-0.001 + 1000j, -0.001 - 1000j]):
        step_response(system(poles=poles, gain=1.0))
    result = design_map(servo, "lead_lag", [0.1, 0.5, 0.9], np.geomspace(1e-300, 1e300, 40))
    assert result.gain.shape == (3, 40)
    print("bounded")
    """
)


def in_a_child(script, memory):
    """The lines `script` prints, run in a child with a 120 s limit and, where the address
    sanitizer allows one, an address-space limit of `memory` bytes; the child must succeed."""
    memory = memory if ADDRESS_SPACE_LIMITS else 0
    done = subprocess.run(
        [sys.executable, "-c", script.format(memory=memory, root=str(ROOT))],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip().splitlines()


def test_extreme_scales_end_in_bounded_time_and_memory():
    # Two seconds is ample on a loaded machine; the limit is forty times that, so only a loop
    # that does not end (as a step grid of zero spacing did) can reach it.
    assert in_a_child(CHILD, 3 * 1024**3)[-1] == "bounded"


def test_a_map_keeps_its_memory_bounded_by_chunks_not_rows(monkeypatch):
    # A map one ζ wide and many ωn long is cut into chunks of cells, not whole rows: the batch
    # that reaches NumPy is never larger than a chunk.
    import plantwright_lab._map as map_module

    seen = []
    real = map_module._chunk

    def spy(plant_data, method, targets, fields):
        seen.append(targets.size)
        return real(plant_data, method, targets, fields)

    monkeypatch.setattr(map_module, "CHUNK_CELLS", 50)
    monkeypatch.setattr(map_module, "_chunk", spy)
    result = design_map(SERVO, "pd", [0.5], np.geomspace(0.1, 10, 175))
    assert result.gain.shape == (1, 175)
    assert seen == [50, 50, 50, 25]


# -- sizes far beyond any plot or plant are refused before any work -------------------------------
HUGE = textwrap.dedent(
    """
    import resource, sys
    if {memory} > 0:
        resource.setrlimit(resource.RLIMIT_AS, ({memory}, {memory}))
    sys.path.insert(0, {root!r})
    import numpy as np
    from plantwright_lab import bode, design_map, from_tf, system
    servo = system(poles=[0, -1, -5])
    calls = [
        lambda: design_map(servo, "pd", np.linspace(0.1, 0.9, 10**5), np.geomspace(0.1, 10, 10**5)),
        lambda: bode(servo, omega=np.broadcast_to(1.0, (10**9,))),
        lambda: from_tf([1.0], np.broadcast_to(1.0, (10**6,))),
        lambda: from_tf([1.0] * 5000, [1.0, 1.0]),
    ]
    for call in calls:
        try:
            call()
        except ValueError as error:
            print(error)
        else:
            print("no error")
    """
)


def test_huge_sizes_are_refused_at_once():
    # Each call is refused before it allocates or computes: a 10^5 × 10^5 map, a billion
    # frequencies, polynomials of degree a million and five thousand (whose roots took minutes).
    lines = in_a_child(HUGE, 2 * 1024**3)
    assert len(lines) == 4, lines
    assert "1e+10 cells; at most 1e+07" in lines[0]
    assert "omega must hold at most 1000000 frequencies, got 1000000000" in lines[1]
    assert "den must be of degree at most 1000, got 999999" in lines[2]
    assert "num must be of degree at most 1000, got 4999" in lines[3]
