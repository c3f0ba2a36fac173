"""The sampled loop's verdict, judged on what is known without the lab: loops whose stability limit
in the sample period follows from their zero-order-hold model in closed form, python-control's
margins and poles of the discrete loop it builds itself, SciPy's simulation of the sampled loop,
and the findings' rules recomputed from those independent figures."""

import math
import subprocess
import sys
import warnings
from fractions import Fraction

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import numpy as np
from scipy import optimize, signal

from plantwright_lab import (
    FINDING_CODES,
    SampledCheck,
    check_sampled,
    design,
    discretize,
    margins,
    requirements,
    suggest_dt,
    system,
    target,
)
from plantwright_lab._sampled import FAST_SAMPLING_LIMIT, PHASE_MARGIN_LOSS_MAX, SAMPLE_RATE_LIMIT

SERVO = system(poles=[0, -1, -5])
SERVO_DESIGN = design(SERVO, requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05))


@pytest.fixture(scope="module")
def control():
    return pytest.importorskip("control")


def codes(result):
    return {f.code: f.level for f in result.findings}


# -- loops with known stability limits ---------------------------------------------------------------------
#
# The characteristic polynomial of each sampled loop, written out by hand from the hold equivalent of
# the plant and the controller's map. The hold equivalent (1 − z⁻¹)·Z{P(s)/s}, by partial fractions:
#   K/s          → K·T/(z − 1);
#   K/(s(s + a)) → (K/a²)·((aT − 1 + e)·z + (1 − e − aT·e)) / ((z − 1)(z − e)),  e = exp(−aT)
# (Franklin, Powell and Workman, Digital Control of Dynamic Systems, 3rd ed., the table of
# zero-order-hold equivalents).
# Tustin takes k(s + b)/s to k((1 + bT/2)·z − (1 − bT/2))/(z − 1); pole-zero matching to
# kd·(z − exp(−bT))/(z − 1) with kd = k·b·T/(1 − exp(−bT)) (the integrator's gain k·b kept at low
# frequency). The limit is then where the largest root of the polynomial reaches |z| = 1, found
# by a scan over T and bisection on np.roots.


def servo_characteristic(big_k, a, k):
    def coefficients(t):
        e = math.exp(-a * t)
        b1, b0 = big_k * k / a**2 * (a * t - 1 + e), big_k * k / a**2 * (1 - e - a * t * e)
        return [1.0, -(1.0 + e) + b1, e + b0]

    return coefficients


def pi_tustin_characteristic(k, b):
    # plant 1/s: (z − 1)² + T·k((1 + bT/2)z − (1 − bT/2))
    return lambda t: [1.0, k * t * (1 + b * t / 2) - 2.0, 1.0 - k * t * (1 - b * t / 2)]


def pi_matched_characteristic(k, b):
    def coefficients(t):
        kd = k * b * t / -math.expm1(-b * t)
        return [1.0, t * kd - 2.0, 1.0 - t * kd * math.exp(-b * t)]

    return coefficients


KNOWN_LIMITS = [
    # (plant, controller, method, characteristic polynomial in z as a function of T)
    pytest.param(system(poles=[0], gain=3.0), system(gain=2.0), "tustin", lambda t: [1.0, 6.0 * t - 1.0], id="K/s, P"),
    pytest.param(system(poles=[0, -1]), system(gain=4.0), "tustin", servo_characteristic(1.0, 1.0, 4.0), id="servo"),
    pytest.param(
        system(poles=[0, -2], gain=5.0), system(gain=1.5), "zoh", servo_characteristic(5.0, 2.0, 1.5), id="servo 2"
    ),
    pytest.param(
        system(poles=[0]), system([-0.5], [0], 4.0), "tustin", pi_tustin_characteristic(4.0, 0.5), id="1/s, PI tustin"
    ),
    pytest.param(
        system(poles=[0]),
        system([-3.0], [0], 2.0),
        "matched",
        pi_matched_characteristic(2.0, 3.0),
        id="1/s, PI matched",
    ),
]


def stability_limit(characteristic):
    """The shortest T at which a root of the characteristic polynomial reaches the unit circle."""

    def radius(t):
        return float(np.max(np.abs(np.roots(characteristic(t))))) - 1.0

    periods = np.geomspace(1e-3, 20.0, 2000)
    assert radius(periods[0]) < 0
    first = next(i for i, t in enumerate(periods) if radius(t) >= 0)
    return optimize.brentq(radius, periods[first - 1], periods[first], xtol=1e-14, rtol=1e-13)


@pytest.mark.parametrize("plant, controller, method, characteristic", KNOWN_LIMITS)
def test_a_too_slow_sample_period_destabilises_the_loop_where_the_closed_form_says(
    plant, controller, method, characteristic
):
    limit = stability_limit(characteristic)
    below = check_sampled(plant, controller, limit * (1 - 1e-3), method=method)
    above = check_sampled(plant, controller, limit * (1 + 1e-3), method=method)
    assert below.stable and "sampled-unstable" not in codes(below)
    assert not above.stable and codes(above)["sampled-unstable"] == "error" and not above.ok
    # The closed-loop poles themselves are the polynomial's roots.
    for result in (below, above):
        expected = np.roots(characteristic(result.dt))
        assert sorted(result.closed_loop_poles, key=lambda z: (z.real, z.imag)) == pytest.approx(
            sorted(expected, key=lambda z: (z.real, z.imag)), abs=1e-9
        )
    # The longest period suggest_dt finds lies below the limit, passes, and is where passing ends.
    suggested = suggest_dt(plant, controller, method=method)
    assert suggested < limit
    assert check_sampled(plant, controller, suggested, method=method).ok
    assert not check_sampled(plant, controller, suggested * 1.001, method=method).ok


# -- margins and poles against python-control -----------------------------------------------------------

LOOPS = [
    # (plant, controller, dt, method, prewarp)
    pytest.param(SERVO, SERVO_DESIGN.controller, 0.05, "tustin", None, id="servo 0.05"),
    pytest.param(SERVO, SERVO_DESIGN.controller, 0.3, "tustin", None, id="servo 0.3"),
    pytest.param(SERVO, SERVO_DESIGN.controller, 0.2, "tustin", 1.8, id="servo prewarped"),
    pytest.param(SERVO, SERVO_DESIGN.controller, 0.1, "zoh", None, id="servo zoh"),
    pytest.param(SERVO, SERVO_DESIGN.controller, 0.15, "matched", None, id="servo matched"),
    pytest.param(SERVO, SERVO_DESIGN.controller, 1e-3, "tustin", None, id="servo fast"),
    pytest.param(system(poles=[0, -1]), system(gain=1.0), 0.5, "tustin", None, id="1/(s(s+1))"),
    pytest.param(
        system([-2.0], [-0.3 + 2j, -0.3 - 2j, -4.0], 6.0),
        system([-1.0], [0.0], 0.8),
        0.1,
        "tustin",
        None,
        id="resonant",
    ),
    pytest.param(system(poles=[-1, -2, -3], gain=6.0), system(gain=2.0), 0.2, "zoh", None, id="type 0"),
    pytest.param(system([1.0], [-1.0, -2.0], -2.0), system([-1.0], [0.0], 0.3), 0.1, "tustin", None, id="rhp zero"),
]


def complex_of(value):
    return complex(value.real, value.imag)


def control_loop(control, plant, controller, dt, method, prewarp):
    """The sampled loop as python-control builds it: its own hold equivalent of the plant, times
    the discrete controller."""
    zeros, poles = [complex(z.real, z.imag) for z in plant.zeros], [complex(p.real, p.imag) for p in plant.poles]
    held = control.c2d(control.zpk(zeros, poles, plant.gain), dt, method="zoh")
    return held * discretize(controller, dt, method, prewarp=prewarp).to_control()


def newton_corrections(zeros, poles, gain, roots):
    """|χ(r)/χ'(r)| at each r of `roots`, for χ(z) = Π(z − poles) + gain·Π(z − zeros), evaluated in
    exact rational arithmetic: how far a Newton step would move each computed root, which is its
    error to first order."""

    def exact(value):
        return (Fraction(value.real), Fraction(value.imag))

    def times(a, b):
        return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])

    def product_and_derivative(z, factors):
        value, slope = (Fraction(1), Fraction(0)), (Fraction(0), Fraction(0))
        for factor in factors:
            term = (z[0] - factor[0], z[1] - factor[1])
            slope = (
                slope[0] * term[0] - slope[1] * term[1] + value[0],
                slope[0] * term[1] + slope[1] * term[0] + value[1],
            )
            value = times(value, term)
        return value, slope

    k = Fraction(float(gain))
    zs, ps = [exact(complex(v)) for v in zeros], [exact(complex(v)) for v in poles]
    corrections = []
    for root in roots:
        z = exact(complex(root))
        d, dd = product_and_derivative(z, ps)
        n, dn = product_and_derivative(z, zs)
        chi = (d[0] + k * n[0], d[1] + k * n[1])
        slope = (dd[0] + k * dn[0], dd[1] + k * dn[1])
        corrections.append(abs(complex(float(chi[0]), float(chi[1]))) / abs(complex(float(slope[0]), float(slope[1]))))
    return corrections


def schur_stable(zeros, poles, gain):
    """Whether every root of Π(z − poles) + gain·Π(z − zeros) lies strictly inside the unit circle,
    by the Schur-Cohn (Jury) recursion in exact rational arithmetic: |a0| < |an|, then the same
    for (an·p(z) − a0·p*(z))/z, one degree lower."""

    def polynomial(roots):
        coefficients = [(Fraction(1), Fraction(0))]
        for root in roots:
            r = (Fraction(root.real), Fraction(root.imag))
            shifted = [*coefficients, (Fraction(0), Fraction(0))]
            for i in range(len(coefficients)):
                a = coefficients[i]
                shifted[i + 1] = (
                    shifted[i + 1][0] - (a[0] * r[0] - a[1] * r[1]),
                    shifted[i + 1][1] - (a[0] * r[1] + a[1] * r[0]),
                )
            coefficients = shifted
        assert all(imaginary == 0 for _, imaginary in coefficients)  # conjugate pairs exactly
        return [real for real, _ in coefficients]

    d, n = polynomial(complex(v) for v in poles), polynomial(complex(v) for v in zeros)
    k = Fraction(float(gain))
    c = [a + k * b for a, b in zip(d, [Fraction(0)] * (len(d) - len(n)) + n, strict=True)]
    while len(c) > 1:
        lead, last = c[0], c[-1]
        if abs(last) >= abs(lead):
            return False
        c = [lead * x - last * y for x, y in zip(c, c[::-1], strict=True)][:-1]
    return True


def loop_value(zeros, poles, gain, omega, dt):
    z = np.exp(1j * np.asarray(omega, dtype=float) * dt)[..., None]
    return gain * np.prod(z - zeros, axis=-1) / np.prod(z - poles, axis=-1)


def unit_circle_margins(zeros, poles, gain, dt, lowest=1e-6):
    """(phase margin, gain crossover, gain margin) of a sampled loop from L(exp(jω·dt)) in factored
    form: crossings found on a dense grid up to the Nyquist frequency and refined by brentq. The
    phase margin is the one of least size; the gain margin the least k > 1 with k·L = −1 on the
    circle (at z = −1 too, where L is real)."""
    nyquist = math.pi / dt
    omega = np.geomspace(lowest, nyquist, 60001)
    value = loop_value(zeros, poles, gain, omega, dt)

    def crossings(f, values):
        signs = np.sign(values)
        return [
            optimize.brentq(f, omega[i], omega[i + 1], xtol=1e-15, rtol=1e-14)
            for i in np.flatnonzero(signs[:-1] * signs[1:] < 0)
        ]

    def log_size(w):
        return math.log(abs(loop_value(zeros, poles, gain, w, dt)))

    def imaginary(w):
        return loop_value(zeros, poles, gain, w, dt).imag

    found = [
        (np.mod(np.degrees(np.angle(loop_value(zeros, poles, gain, w, dt))), 360.0) - 180.0, w)
        for w in crossings(log_size, np.log(np.abs(value)))
    ]
    phase_margin, crossover = min(found, key=lambda f: abs(f[0])) if found else (math.inf, math.nan)
    gains = [-1.0 / loop_value(zeros, poles, gain, w, dt).real for w in crossings(imaginary, value.imag)]
    gains.append(-1.0 / loop_value(zeros, poles, gain, nyquist, dt).real)
    above = [k for k in gains if k > 1.0]
    return phase_margin, crossover, min(above, default=math.inf)


def continuous_margins(control, plant, controller):
    loop = control.zpk(
        [complex(v.real, v.imag) for v in (*plant.zeros, *controller.zeros)],
        [complex(v.real, v.imag) for v in (*plant.poles, *controller.poles)],
        plant.gain * controller.gain,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gm, pm, _, _, wgc, _ = control.stability_margins(loop)
    return gm, pm, wgc


@pytest.mark.parametrize("plant, controller, dt, method, prewarp", LOOPS)
def test_sampled_poles_and_margins_agree_with_independent_ones(control, plant, controller, dt, method, prewarp):
    result = check_sampled(plant, controller, dt, method=method, prewarp=prewarp)
    # The plant's hold equivalent against SciPy's (state space, evaluated by a linear solve).
    a, b, c, d, _ = signal.cont2discrete(
        signal.zpk2ss(
            [complex(v) for v in map(complex_of, plant.zeros)],
            [complex(v) for v in map(complex_of, plant.poles)],
            plant.gain,
        ),
        dt,
    )
    omega = np.array([0.01, 0.3, 1.0, 3.0]) / dt * 0.5
    pz, pp, pk = result.plant
    for w in omega:
        z = np.exp(1j * w * dt)
        theirs = (c @ np.linalg.solve(z * np.eye(a.shape[0]) - a, b) + d)[0, 0]
        assert loop_value(pz, pp, pk, w, dt) == pytest.approx(theirs, rel=1e-9)
    zeros = np.concatenate((pz, result.controller.zeros))
    poles = np.concatenate((pp, result.controller.poles))
    gain = pk * result.controller.gain
    # The closed-loop poles are the characteristic polynomial's roots (exact Newton corrections),
    # and stability is the exact Schur-Cohn verdict.
    corrections = newton_corrections(zeros, poles, gain, result.closed_loop_poles)
    assert len(result.closed_loop_poles) == len(poles) and max(corrections) < 1e-12
    assert result.stable == schur_stable(zeros, poles, gain)
    assert result.stable  # every loop of the table is, so that its margins are compared
    # The margins against the loop's values on the unit circle.
    phase_margin, crossover, gain_margin = unit_circle_margins(zeros, poles, gain, dt)
    found = result.margins
    assert found.phase_margin == pytest.approx(phase_margin, abs=1e-9)
    assert found.gain_crossover == pytest.approx(crossover, rel=1e-9)
    assert found.gain_margin == pytest.approx(gain_margin, rel=1e-9)
    # python-control's margins of the loop it builds itself (its own hold equivalent, the
    # controller's transfer function), where it can: it works on expanded polynomials, which at
    # a fast rate lose the roots near z = 1 (at dt = 1e-3 it puts this servo's phase margin at
    # −11°), and it leaves out crossings at the Nyquist frequency.
    if dt >= 0.01:
        loop = control_loop(control, plant, controller, dt, method, prewarp)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            gm, pm, _, wpc, wgc, _ = control.stability_margins(loop, method="poly")
        assert found.phase_margin == pytest.approx(pm, abs=1e-2)
        assert found.gain_crossover == pytest.approx(wgc, rel=1e-4)
        if math.isfinite(gm) and found.phase_crossover < math.pi / dt * (1 - 1e-9):
            assert found.gain_margin == pytest.approx(gm, rel=1e-4)
            assert found.phase_crossover == pytest.approx(wpc, rel=1e-4)
        theirs = np.sort_complex(control.feedback(loop, 1).poles())
        assert np.sort_complex(result.closed_loop_poles) == pytest.approx(theirs, abs=1e-6)
    # What sampling cost, against the continuous loop's phase margin by python-control.
    assert result.phase_margin_lost == pytest.approx(
        continuous_margins(control, plant, controller)[1] - phase_margin, abs=1e-6
    )


# -- step figures against SciPy's simulation ---------------------------------------------------------------


def simulated_step(plant, controller, dt, method, prewarp, samples):
    """The sampled loop's unit-step response by scipy.signal.dlsim: SciPy's hold equivalent of the
    plant (state space), the discrete controller's state space, the feedback closed by hand."""
    pz = [complex(v.real, v.imag) for v in plant.zeros]
    pp = [complex(v.real, v.imag) for v in plant.poles]
    ap, bp, cp, dp, _ = signal.cont2discrete(signal.zpk2ss(pz, pp, plant.gain), dt, method="zoh")
    assert np.all(dp == 0)  # strictly proper plants: u = Cc·xc + Dc·(r − Cp·xp)
    discrete = discretize(controller, dt, method, prewarp=prewarp).to_scipy().to_ss()
    ac, bc, cc, dc = discrete.A, discrete.B, discrete.C, discrete.D
    n, m = ap.shape[0], ac.shape[0]
    a = np.zeros((n + m, n + m))
    a[:n, :n] = ap - bp @ dc @ cp
    a[:n, n:] = bp @ cc
    a[n:, :n] = -bc @ cp
    a[n:, n:] = ac
    b = np.vstack((bp @ dc, bc))
    c = np.hstack((cp, np.zeros((1, m))))
    _, y, _ = signal.dlsim((a, b, c, np.zeros((1, 1)), dt), np.ones(samples))
    final = float((c @ np.linalg.solve(np.eye(n + m) - a, b))[0, 0])
    return y[:, 0], final


STEP_LOOPS = [
    *LOOPS,
    # without a closed form: a deadbeat loop (its pole at z = 0) and a double pole at z = 0.5
    # (1/s under k(s + b)/s with k·dt = 0.875, b·dt = 2/7, so z² − z + 1/4)
    pytest.param(system(poles=[0]), system(gain=10.0), 0.1, "tustin", None, id="deadbeat"),
    pytest.param(system(poles=[0]), system([-20 / 7], [0], 8.75), 0.1, "tustin", None, id="double pole"),
]


@pytest.mark.parametrize("plant, controller, dt, method, prewarp", STEP_LOOPS)
def test_sampled_step_figures_agree_with_scipy_dlsim(plant, controller, dt, method, prewarp):
    result = check_sampled(plant, controller, dt, method=method, prewarp=prewarp)
    samples = math.ceil(3 * result.settling_time / dt) + 50
    y, final = simulated_step(plant, controller, dt, method, prewarp, samples)
    assert result.final_value == pytest.approx(final, rel=1e-9)
    overshoot = max(0.0, 100 * (y.max() - final) / final)
    assert result.overshoot == pytest.approx(overshoot, abs=1e-6)
    if overshoot > 0:
        assert result.peak_time == pytest.approx(np.argmax(y) * dt, rel=1e-12)
    outside = np.flatnonzero(np.abs(y - final) > 0.02 * abs(final))
    assert result.settling_time == pytest.approx((outside[-1] + 1) * dt, rel=1e-12)
    # The output at the sample instants, as the check's closed form gives it.
    _, output = result.step_response(min(samples, 5000))
    assert output == pytest.approx(y[: output.size], abs=1e-9 * max(1.0, np.max(np.abs(y))))


def test_the_continuous_figures_stand_beside_the_sampled_ones():
    result = check_sampled(SERVO, SERVO_DESIGN.controller, 0.05, SERVO_DESIGN.spec)
    continuous = SERVO_DESIGN.check
    assert result.continuous is not None
    assert (result.continuous_overshoot, result.continuous_settling_time, result.continuous_final_value) == (
        continuous.overshoot,
        continuous.settling_time,
        continuous.final_value,
    )
    assert result.continuous_margins.phase_margin == pytest.approx(margins(SERVO, SERVO_DESIGN.controller).phase_margin)
    # Sampling makes this loop overshoot more: the hold's delay costs phase.
    assert result.overshoot > result.continuous_overshoot and result.phase_margin_lost > 0


# -- fast sampling ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "plant, limit",
    [
        # Sampled ever faster, the hold equivalent of a plant of relative degree r gets r − 1 zeros
        # that tend to the roots of the Euler-Frobenius polynomial Bᵣ(z) (Åström, Hagander and
        # Sternby, "Zeros of sampled systems", Automatica 20, 1984): B₂ = z + 1, B₃ = z² + 4z + 1,
        # B₄ = z³ + 11z² + 11z + 1. They lie at −1/dt and beyond in δ, next to the plant's own
        # roots near the origin: one model with roots at both scales.
        (system(poles=[0, -1]), [1, 1]),
        (system(poles=[0, -1, -5]), [1, 4, 1]),
        (system(poles=[-1, -2, -3, -4], gain=24.0), [1, 11, 11, 1]),
        (system([-0.5], [0, -1, -2 + 1j, -2 - 1j]), [1, 4, 1]),
    ],
)
@pytest.mark.parametrize("dt", [1e-4, 1e-6, 1e-9])
def test_sampling_zeros_tend_to_the_euler_frobenius_roots(plant, limit, dt):
    result = check_sampled(plant, system(gain=0.1), dt)
    expected = np.roots(limit)
    sampling = result.plant[0][np.abs(result.plant[0] - 1) > 0.01]
    assert np.sort_complex(sampling) == pytest.approx(np.sort_complex(expected), rel=20 * dt, abs=20 * dt)
    # the zeros the plant has in s stay at exp(z·dt)
    own = result.plant[0][np.abs(result.plant[0] - 1) <= 0.01]
    assert own.size == len(plant.zeros)
    for z, mapped in zip(sorted(complex_of(v) for v in plant.zeros), sorted(own), strict=True):
        assert (mapped - 1) / dt == pytest.approx(z, abs=100 * dt * abs(z) + 4e-16 / dt)  # z rounds to 2e-16


def test_sampled_figures_tend_to_the_continuous_ones():
    """The sampled loop's output at the sample instants tends to the continuous loop's as dt → 0
    (the hold's delay dt/2 moves the figures by O(dt)), however close to z = 1 its poles crowd."""
    continuous = SERVO_DESIGN.check
    for dt in (1e-6, 1e-8, 1e-10):
        result = check_sampled(SERVO, SERVO_DESIGN.controller, dt)
        assert codes(result) == {"fast-sampling": "note"}
        assert result.final_value == pytest.approx(continuous.final_value, abs=1e-9)
        assert result.overshoot == pytest.approx(continuous.overshoot, abs=1e-3)
        assert result.settling_time == pytest.approx(continuous.settling_time, rel=1e-5)
        assert result.margins.phase_margin == pytest.approx(continuous.margins.phase_margin, abs=1e-3)


# -- the findings at their levels ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dt, expected",
    [
        # a suitable period: nothing to report
        (0.05, {}),
        # too slow: the margins eaten, the rate against the crossover too slow
        (0.5, {"sampling-margin": "warning", "sample-rate": "warning"}),
        # far too slow: unstable
        (1.2, {"sampled-unstable": "error", "sample-rate": "warning"}),
        # far too fast: a note, which spoils nothing
        (1e-5, {"fast-sampling": "note"}),
    ],
)
def test_findings_of_a_too_slow_a_suitable_and_a_far_too_fast_period(dt, expected):
    result = check_sampled(SERVO, SERVO_DESIGN.controller, dt, SERVO_DESIGN.spec)
    assert codes(result) == expected
    assert all(FINDING_CODES[f.code].level == f.level for f in result.findings)
    assert result.ok == (not any(level != "note" for level in expected.values()))
    assert [f.level for f in result.findings] == sorted(
        (f.level for f in result.findings), key=("error", "warning", "note").index
    )
    text, page = str(result), result.to_html()
    assert text.startswith("Sampled check: ")
    for finding in result.findings:
        assert f"{finding.level}: {finding.message}" in text
        assert f"data-code='{finding.code}'" in page


def test_the_rules_hold_where_independent_figures_put_them(control):
    """Across periods from far too fast to too slow, each finding is present exactly where its rule
    says, evaluated on independent figures: python-control's margins of the continuous loop, the
    exact Schur-Cohn verdict and the unit-circle margins of the sampled loop."""
    plant, controller = SERVO, SERVO_DESIGN.controller
    gm_c, pm_c, wgc_c = continuous_margins(control, plant, controller)
    fastest = max([wgc_c, *np.abs([complex_of(v) for v in (*controller.zeros, *controller.poles)])])
    seen = set()
    for dt in np.geomspace(2e-5, 1.5, 40).tolist():
        result = check_sampled(plant, controller, dt)
        pz, pp, pk = result.plant
        zeros = np.concatenate((pz, result.controller.zeros))
        poles = np.concatenate((pp, result.controller.poles))
        gain = pk * result.controller.gain
        stable = schur_stable(zeros, poles, gain)
        pm, _, gm = unit_circle_margins(zeros, poles, gain, dt)
        rules = {
            "sampled-unstable": not stable,
            "sampling-margin": stable
            and (
                pm_c - pm > PHASE_MARGIN_LOSS_MAX or pm < 30 <= pm_c or 20 * math.log10(gm) < 6 <= 20 * math.log10(gm_c)
            ),
            "sample-rate": wgc_c * dt > SAMPLE_RATE_LIMIT,
            "fast-sampling": fastest * dt < FAST_SAMPLING_LIMIT,
        }
        near = (
            abs(pm_c - pm - PHASE_MARGIN_LOSS_MAX) < 1e-3
            or abs(pm - 30) < 1e-3
            or abs(20 * math.log10(gm) - 6) < 1e-3
            or abs(wgc_c * dt / SAMPLE_RATE_LIMIT - 1) < 1e-3
            or abs(fastest * dt / FAST_SAMPLING_LIMIT - 1) < 1e-3
        )
        if not near:
            assert set(codes(result)) == {code for code, holds in rules.items() if holds}, dt
            seen |= set(codes(result))
    assert seen == {"sampled-unstable", "sampling-margin", "sample-rate", "fast-sampling"}


# -- suggest_dt ----------------------------------------------------------------------------------------------


def test_suggest_dt_gives_the_longest_period_that_passes():
    suggested = suggest_dt(SERVO, SERVO_DESIGN.controller)
    assert check_sampled(SERVO, SERVO_DESIGN.controller, suggested).ok
    assert not check_sampled(SERVO, SERVO_DESIGN.controller, suggested * 1.001).ok
    # Every period on a grid below it passes too.
    for dt in np.geomspace(suggested / 100, suggested, 12):
        assert check_sampled(SERVO, SERVO_DESIGN.controller, float(dt)).ok
    # A loop without a crossover or bandwidth is rated by the spec's target.
    blocker = system([0.0], [-1.0, -1.0])
    assert suggest_dt(blocker, system(gain=0.1), spec=-2 + 0j) == pytest.approx(SAMPLE_RATE_LIMIT / 2, rel=1e-9)


# -- bad input --------------------------------------------------------------------------------------------

PLANT, PI = system(poles=[0, -1]), system([-0.5], [0], 2.0)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: check_sampled("1/s", PI, 0.1), TypeError, "plant must be a plantwright System, got str"),
        (lambda: check_sampled(PLANT, None, 0.1), TypeError, "controller must be a plantwright System, got NoneType"),
        (lambda: check_sampled(PLANT, PI, 0.0), ValueError, "dt must be a finite number > 0, got 0.0"),
        (lambda: check_sampled(PLANT, PI, -0.1), ValueError, "dt must be a finite number > 0"),
        (lambda: check_sampled(PLANT, PI, math.nan), ValueError, "dt must be a finite number > 0, got nan"),
        (lambda: check_sampled(PLANT, PI, math.inf), ValueError, "dt must be a finite number > 0, got inf"),
        (lambda: check_sampled(PLANT, PI, "0.1"), TypeError, "dt must be a real number, got str"),
        (lambda: check_sampled(PLANT, PI, True), TypeError, "dt must be a real number, got bool"),
        (lambda: check_sampled(PLANT, PI, 0.1, method="euler"), ValueError, "method must be one of"),
        (lambda: check_sampled(PLANT, PI, 0.1, method="zoh", prewarp=1.0), ValueError, "prewarp applies to"),
        (lambda: check_sampled(PLANT, PI, 0.1, prewarp=100.0), ValueError, "prewarp must be below the Nyquist"),
        (lambda: check_sampled(PLANT, PI, 0.1, "fast"), TypeError, "spec must be a ControllerSpec or a target"),
        (
            lambda: check_sampled(system([-1, -2], [-3]), PI, 0.1),
            ValueError,
            "the plant is improper (2 zeros, 1 poles)",
        ),
        (
            lambda: check_sampled(system(poles=[-1], gain=0.0), PI, 0.1),
            ValueError,
            "plant's gain must be finite and non-zero",
        ),
        (lambda: check_sampled(system(poles=[math.nan]), PI, 0.1), ValueError, "the plant has a non-finite pole"),
        (lambda: check_sampled(system(poles=[-1 + 1j, -2]), PI, 0.1), ValueError, "the plant's poles are not closed"),
        (lambda: check_sampled(PLANT, system([-1.0], []), 0.1), ValueError, "the controller is improper"),
        (lambda: check_sampled(PLANT, system(poles=[20.0]), 0.1), ValueError, "maps to z = ∞"),
        (lambda: suggest_dt(PLANT, 1.0), TypeError, "controller must be a plantwright System, got float"),
        (lambda: suggest_dt(system(poles=[1.0]), system(gain=0.5)), ValueError, "the continuous loop is unstable"),
        (lambda: suggest_dt(system([0.0], [-1.0, -1.0]), system(gain=0.1)), ValueError, "no gain crossover"),
    ],
)
def test_bad_input_is_refused_with_the_reason(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


EXTREME = """
import math
from plantwright_lab import check_sampled, suggest_dt, system
cases = [
    (system(poles=[0, -1]), system(gain=1.0), 1e-300),
    (system(poles=[0, -1]), system(gain=1.0), 1e300),
    (system(poles=[-1e150, -1]), system([-1.0], [0.0], 1e10), 1e-3),
    (system(poles=[0, 0, 0], gain=1e-200), system([-1e-100, -1e-100], [-1e100, -1e100], 1e250), 1.0),
    (system([-2.0], [-1e-12 + 1e6j, -1e-12 - 1e6j, 0.0]), system(gain=1.0), 0.7),
]
for plant, controller, dt in cases:
    try:
        result = check_sampled(plant, controller, dt)
        assert isinstance(result.stable, bool)
    except ValueError:
        pass
for plant, controller, _ in cases:
    try:
        suggested = suggest_dt(plant, controller)
        assert suggested > 0
    except ValueError:
        pass
print("done")
"""


def test_extreme_numbers_give_an_answer_or_a_reason_in_bounded_time():
    done = subprocess.run([sys.executable, "-c", EXTREME], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("done")


def test_the_check_is_a_frozen_value():
    result = check_sampled(PLANT, PI, 0.1)
    assert isinstance(result, SampledCheck)
    with pytest.raises(AttributeError):
        result.dt = 0.2
