"""Stability margins and the frequency pictures.

Every figure is checked against a computation that shares nothing with the lab's: polynomial
evaluation with NumPy (np.poly, np.polyval), closed-loop roots (np.roots) on both sides of a
critical gain, hand-derived Routh arrays and closed forms, and python-control's
``stability_margins`` and ``bandwidth`` on a table of random loops. Where python-control answers
differently, the test says why and proves the lab's answer by the roots instead.
"""

import math
import subprocess
import sys
import textwrap
import warnings

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt

from plantwright_lab import (
    BodeData,
    Margins,
    NyquistData,
    bode,
    design,
    margins,
    nyquist,
    plot_bode,
    plot_nyquist,
    requirements,
    system,
    target,
)
from plantwright_lab._frequency import loop_margins, sampled_loop_margins
from plantwright_lab._polyroots import hurwitz, positive_roots

DROP = 10.0 ** (-3.0 / 20.0)  # the bandwidth's 3 dB


# -- independent arithmetic: expanded polynomials and their roots ----------------------------------


def coefficients(roots, gain=1.0):
    return gain * np.atleast_1d(np.real(np.poly(np.asarray(roots, dtype=complex))))


def loop_value(loop, s):
    """L(s) = K·N(s)/D(s) by evaluating the expanded polynomials."""
    zeros, poles, gain = loop
    return np.polyval(coefficients(zeros, gain), s) / np.polyval(coefficients(poles), s)


def closed_loop_roots(loop, k):
    zeros, poles, gain = loop
    num, den = coefficients(zeros, k * gain), coefficients(poles)
    char = np.polyadd(den, num)
    return np.roots(np.trim_zeros(char, "f")) if np.any(char) else np.zeros(0)


def stable_at(loop, k):
    roots = closed_loop_roots(loop, k)
    zeros, poles, gain = loop
    degree_kept = abs(1.0 + k * gain) > 0 if len(zeros) == len(poles) else True
    return bool(degree_kept and np.all(roots.real < 0))


def boundary(loop, k, step=1e-6):
    """Whether stability changes at the multiplier k: the closed-loop roots just below and just
    above it lie on different sides of the imaginary axis."""
    return stable_at(loop, k * (1 - step)) != stable_at(loop, k * (1 + step))


def crossing(loop, k, outside, step=1e-6):
    """Whether closed-loop roots cross at the multiplier k: the number of them for which
    `outside` holds differs just below and just above it."""
    below, above = (int(np.sum(outside(closed_loop_roots(loop, k * f)))) for f in (1 - step, 1 + step))
    return below != above


def as_system(loop):
    zeros, poles, gain = loop
    return system(zeros, poles, gain)


def dense_grid(loop, count=40_000):
    corners = np.abs(np.concatenate((loop[0], loop[1])))
    corners = corners[corners > 0]
    low = min(corners.min() if corners.size else 1.0, 1.0) * 1e-4
    high = max(corners.max() if corners.size else 1.0, 1.0) * 1e4
    return np.geomspace(low, high, count)


# -- random loops, seeded: stable and unstable, with and without integrators, orders 1 to 8 ---------


def random_roots(rng, count, stable_share=0.85):
    roots = []
    while len(roots) < count:
        size = math.exp(rng.uniform(-1.5, 1.5))
        side = -1.0 if rng.random() < stable_share else 1.0
        if count - len(roots) >= 2 and rng.random() < 0.4:
            angle = rng.uniform(0.05, math.pi / 2)
            pole = complex(side * size * math.cos(angle), size * math.sin(angle))
            roots += [pole, pole.conjugate()]
        else:
            roots.append(complex(side * size, 0.0))
    return roots


def random_loops(seed, count):
    rng = np.random.default_rng(seed)
    loops = []
    for _ in range(count):
        order = int(rng.integers(1, 9))
        integrators = int(rng.integers(1, min(order, 2) + 1)) if rng.random() < 0.35 else 0
        zeros = random_roots(
            rng, int(rng.integers(0, order + 1)) if rng.random() < 0.4 else int(rng.integers(0, min(order, 2) + 1))
        )
        poles = [0j] * integrators + random_roots(rng, order - integrators)
        gain = math.exp(rng.uniform(-2.0, 3.0)) * (1.0 if rng.random() < 0.85 else -1.0)
        loops.append((np.array(zeros, dtype=complex), np.array(poles, dtype=complex), gain))
    return loops


LOOPS = random_loops(seed=20260101, count=240)


@pytest.fixture(scope="module")
def control():
    return pytest.importorskip("control")


@pytest.fixture(scope="module")
def compared(control):
    """(loop, our Margins, python-control's stability_margins) for every random loop."""
    rows = []
    for loop in LOOPS:
        zeros, poles, gain = loop
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = control.stability_margins(control.zpk(zeros, poles, gain))
        rows.append((loop, margins(as_system(loop)), theirs))
    return rows


def test_the_random_loops_cover_what_they_should(compared):
    ours = [m for _, m, _ in compared]
    assert sum(m.stable for m in ours) > 80 and sum(not m.stable for m in ours) > 40
    assert sum(m.conditionally_stable for m in ours) >= 5
    assert sum(any(p == 0 for p in loop[1]) for loop, _, _ in compared) > 50
    assert {len(loop[1]) for loop, _, _ in compared} == set(range(1, 9))


# -- the two root finders and the Routh test on their own ---------------------------------------------


@pytest.mark.parametrize(
    "roots, found",
    [
        ([3.0, 1.0, -2.0, 0.5 + 1j, 0.5 - 1j], [1.0, 3.0]),  # only the real positive ones, ascending
        ([1e-6, 1e6, -1.0], [1e-6, 1e6]),  # twelve decades apart
        ([0.0, 0.0, 2.0], [2.0]),  # roots at 0 are not positive
        ([-1.0, -2.0], []),
    ],
)
@pytest.mark.parametrize("method", ["eig", "chain"])
def test_positive_roots(roots, found, method):
    got = positive_roots(coefficients(roots)[None, :], method)[0]
    assert got[~np.isnan(got)] == pytest.approx(found, rel=1e-12)


def test_a_double_root_a_tangency_is_found_by_the_eigenvalues():
    # (x − 3)²(x + 1): LAPACK splits the double root into a complex pair about √ε apart, which
    # still counts as real
    got = positive_roots(coefficients([3.0, 3.0, -1.0])[None, :], "eig")[0]
    assert got[~np.isnan(got)] == pytest.approx([3.0, 3.0], rel=1e-7)


@pytest.mark.parametrize(
    "roots, stable",
    [
        ([-1, -2, -3], True),
        ([-0.001 + 5j, -0.001 - 5j, -10], True),
        ([1e-9 + 5j, 1e-9 - 5j, -10], False),
        ([5j, -5j, -1], False),  # on the axis: not stable
        ([0, -1], False),
        ([-1] * 10, True),
    ],
)
def test_hurwitz_agrees_with_the_roots(roots, stable):
    assert hurwitz(coefficients(roots)[None, :])[0] == stable
    assert hurwitz(-coefficients(roots)[None, :])[0] == stable  # the sign of the polynomial does not matter


# -- against python-control ------------------------------------------------------------------------


def test_phase_margins_agree_with_python_control_and_are_crossovers(compared):
    for loop, ours, (_, pm, _, _, wgc, _) in compared:
        if math.isinf(pm):
            assert math.isinf(ours.phase_margin) and ours.gain_crossovers == (), loop
            continue
        assert ours.phase_margin == pytest.approx(pm, abs=1e-6), loop
        assert ours.gain_crossover == pytest.approx(wgc, rel=1e-7), loop
        for w, each in zip(ours.gain_crossovers, ours.phase_margins, strict=True):
            value = loop_value(loop, 1j * w)
            assert abs(value) == pytest.approx(1.0, rel=1e-9), loop
            assert each == pytest.approx(np.mod(np.degrees(np.angle(value)), 360.0) - 180.0, abs=1e-7)


def test_gain_range_ends_are_where_closed_loop_roots_cross_the_axis(compared):
    """Every finite end of the gain range is a stability boundary (roots straddle the axis at
    k(1 ± 1e-6)), the loop is stable inside it, and python-control's gain margin is one of the
    critical gains. Where it is not the range's end, python-control took the crossing nearest
    to 1 on the wrong side (a conditionally stable loop), or missed a closed-loop pole passing
    through infinity (a biproper loop: L(j∞) real, no finite phase crossover)."""
    disagreements = {"conditional": 0, "through infinity": 0}
    for loop, ours, (gm, *_) in compared:
        if not ours.stable:
            assert ours.gain_range is None and math.isnan(ours.gain_margin), loop
            assert not stable_at(loop, 1.0), loop
            continue
        assert stable_at(loop, 1.0), loop
        low, high = ours.gain_range
        assert stable_at(loop, math.sqrt(max(low, 1e-3) * min(high, 1e3))), loop
        for end in (low, high):
            if 0 < end < math.inf:
                assert boundary(loop, end), (loop, end)
        if math.isinf(high):
            assert all(stable_at(loop, k) for k in (10.0, 1e3)), loop
        if low == 0:
            assert stable_at(loop, 1e-3), loop
        if (math.isinf(gm) and math.isinf(high)) or math.isclose(gm, high, rel_tol=1e-6):
            continue
        if math.isclose(gm, low, rel_tol=1e-6) or any(
            math.isclose(gm, k, rel_tol=1e-6) for k, _ in ours.critical_gains
        ):
            disagreements["conditional"] += 1
        else:
            assert math.isinf(ours.phase_crossover) and len(loop[0]) == len(loop[1]), loop
            disagreements["through infinity"] += 1
    assert disagreements["conditional"] >= 1  # the table does exercise the difference


def test_sensitivity_peak_is_the_maximum_along_the_axis(compared):
    """Ms is |S| at a stationary point or an end, and no point of a dense independent grid is
    higher. python-control's figure comes from interior minima of |1 + L| only, so it equals ours
    where the peak is interior and is at most ours otherwise."""
    same = 0
    for loop, ours, (_, _, sm, _, _, wms) in compared:
        grid = dense_grid(loop)
        with np.errstate(all="ignore"):
            on_grid = np.abs(1.0 / (1.0 + loop_value(loop, 1j * grid)))
        on_grid = on_grid[np.isfinite(on_grid)]
        assert np.max(on_grid, initial=0.0) <= ours.sensitivity_peak * (1 + 1e-9), loop
        w = ours.sensitivity_frequency
        if 0 < w < math.inf and math.isinf(ours.sensitivity_peak):
            # a closed-loop pole on the axis: L(jω) = −1 there, to rounding
            assert abs(1.0 + loop_value(loop, 1j * w)) <= 1e-12 * (1 + abs(loop_value(loop, 1j * w))), loop
        elif 0 < w < math.inf:
            assert abs(1.0 / (1.0 + loop_value(loop, 1j * w))) == pytest.approx(ours.sensitivity_peak, rel=1e-9)
        if math.isfinite(sm) and sm > 0 and ours.sensitivity_peak < 1e12:  # above, a pole on the axis
            assert 1.0 / sm <= ours.sensitivity_peak * (1 + 1e-9), loop
            if math.isclose(wms, w, rel_tol=1e-6) and math.isfinite(ours.sensitivity_peak):
                assert 1.0 / sm == pytest.approx(ours.sensitivity_peak, rel=1e-9)
                same += 1
    assert same > 100


def test_complementary_peak_and_bandwidth(compared, control):
    """Mt is the maximum of |T| along the axis (against a dense grid); the bandwidth equals
    python-control's on stable loops with T(0) > 0. With T(0) < 0 python-control compares |T| with
    the signed DC gain and answers inf; there the lab's answer is checked directly: |T| is 3 dB
    below |T(0)| at it and above that everywhere below it."""
    checked = {"python-control": 0, "direct": 0}
    for loop, ours, _ in compared:
        grid = dense_grid(loop)
        with np.errstate(all="ignore"):
            value = loop_value(loop, 1j * grid)
            t = np.abs(value / (1.0 + value))
        assert np.max(t[np.isfinite(t)], initial=0.0) <= ours.complementary_peak * (1 + 1e-9), loop
        if not ours.stable:
            continue
        zeros, poles, gain = loop
        with np.errstate(all="ignore"):
            at_zero = loop_value(loop, 0.0)
        t0 = 1.0 if math.isinf(abs(at_zero)) or math.isnan(at_zero.real) else (at_zero / (1.0 + at_zero)).real
        if t0 > 0:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                theirs = control.bandwidth(control.feedback(control.zpk(zeros, poles, gain), 1))
            if math.isinf(theirs):
                assert math.isinf(ours.bandwidth), loop
            else:
                assert ours.bandwidth == pytest.approx(theirs, rel=1e-7), loop
            checked["python-control"] += 1
        elif t0 < 0 and math.isfinite(ours.bandwidth):
            value = loop_value(loop, 1j * ours.bandwidth)
            assert abs(value / (1.0 + value)) == pytest.approx(DROP * abs(t0), rel=1e-9)
            below = grid[grid < ours.bandwidth * (1 - 1e-9)]
            value = loop_value(loop, 1j * below)
            assert np.all(np.abs(value / (1.0 + value)) > DROP * abs(t0)), loop
            checked["direct"] += 1
    assert checked["python-control"] > 60 and checked["direct"] > 3


def test_delay_margin_is_the_delay_that_puts_the_loop_through_minus_one(compared):
    """1 + L(jωc)·exp(−jωc·τ) = 0 at the crossover that sets τ, exactly, and no crossover gives
    a smaller delay (no Padé approximation)."""
    for loop, ours, _ in compared:
        zeros, poles, gain = loop
        if not ours.stable:
            assert ours.delay_margin == 0.0
            continue
        if len(zeros) == len(poles) and abs(gain) >= 1:
            assert ours.delay_margin == 0.0, loop
            continue
        if not ours.gain_crossovers:
            assert math.isinf(ours.delay_margin), loop
            continue
        tau = ours.delay_margin
        assert tau > 0, loop
        misses = [abs(1.0 + loop_value(loop, 1j * w) * np.exp(-1j * w * tau)) for w in ours.gain_crossovers]
        assert min(misses) <= 1e-8, loop
        for w, pm in zip(ours.gain_crossovers, ours.phase_margins, strict=True):
            assert tau <= math.radians(pm % 360.0) / w * (1 + 1e-12)


def test_delay_margin_where_one_crossover_has_a_negative_phase_margin():
    """0.2(s + 0.2)(s + 0.6)/(s² + 0.06s + 0.0909): the resonance lifts |L| above 1 between two
    crossovers; the closed loop is stable, yet at the first crossover the phase is −310°
    (PM −130°): a delay must turn it by 230° there, by 117° at the second."""
    loop = ([-0.2, -0.6], [-0.03 + 0.3j, -0.03 - 0.3j], 0.2)
    found = margins(as_system(loop))
    assert found.stable and len(found.gain_crossovers) == 2
    first, second = found.phase_margins
    assert first < 0 < second
    expected = min(
        math.radians(first + 360.0) / found.gain_crossovers[0], math.radians(second) / found.gain_crossovers[1]
    )
    assert found.delay_margin == pytest.approx(expected, rel=1e-12)
    w = found.gain_crossovers[1]
    assert abs(1.0 + loop_value(loop, 1j * w) * np.exp(-1j * w * found.delay_margin)) <= 1e-12


def factored(loop, s):
    zeros, poles, gain = loop
    return gain * np.prod(s - np.asarray(zeros)) / np.prod(s - np.asarray(poles))


def test_crossovers_of_loops_spanning_many_decades_are_exact():
    """Corners from 1e-4 to 1e4 rad/s and gains up to 1e6: the polynomials in ω² then carry
    coefficients over dozens of decades and their roots only a few correct digits more than a
    grid would; the polished crossovers put |L| at 1 to 1e-12 (by the factored form, the
    accurate one here)."""
    rng = np.random.default_rng(3)
    for _ in range(100):
        count = int(rng.integers(3, 9))
        poles = -np.exp(rng.uniform(-9, 9, count))
        zeros = -np.exp(rng.uniform(-9, 9, int(rng.integers(0, count))))
        loop = (zeros, poles, float(np.exp(rng.uniform(-5, 15))))
        for method in ("eig", "chain"):
            found = loop_margins(
                zeros[None].astype(complex), poles[None].astype(complex), np.array([loop[2]]), method=method
            )
            for w in found.crossovers[0][~np.isnan(found.crossovers[0])]:
                assert abs(factored(loop, 1j * w)) == pytest.approx(1.0, rel=1e-12), (loop, method)


def test_batches_match_single_loops_and_both_root_finders_agree(compared):
    shapes = {}
    for loop, ours, _ in compared:
        shapes.setdefault((len(loop[0]), len(loop[1])), []).append((loop, ours))
    figures = ("gain_crossover", "phase_margin", "delay_margin", "sensitivity_peak", "complementary_peak", "bandwidth")
    for (m, _), items in shapes.items():
        zeros = np.array([loop[0] for loop, _ in items]).reshape(len(items), m)
        poles = np.array([loop[1] for loop, _ in items])
        gains = np.array([loop[2] for loop, _ in items])
        for method in ("eig", "chain"):
            batch = loop_margins(zeros, poles, gains, method=method)
            for index, (_, single) in enumerate(items):
                assert bool(batch.stable[index]) == single.stable
                for name in figures:
                    assert getattr(batch, name)[index] == pytest.approx(getattr(single, name), rel=1e-9, nan_ok=True)
                if single.stable:
                    assert batch.gain_high[index] == pytest.approx(single.gain_margin, rel=1e-9)
                    assert batch.gain_low[index] == pytest.approx(single.gain_reduction_margin, rel=1e-9, abs=0)


# -- known answers: Routh arrays and closed forms by hand, textbook loops ----------------------------

# (loop, gain range, phase crossover rad/s, reduction crossover rad/s); derivations beside each.
KNOWN_RANGES = [
    # 2/(s(s + 1)(s + 2)): s³ + 3s² + 2s + 2k, Routh: 3·2 > 2k, so k < 3, at ω² = 2.
    pytest.param(([], [0, -1, -2], 2.0), (0.0, 3.0), math.sqrt(2.0), math.nan, id="servo-2"),
    # The servo K/(s(s + 1)(s + 5)) of Ogata's frequency-response chapter, K = 10:
    # s³ + 6s² + 5s + 10k, Routh: 6·5 > 10k, so k < 3, at ω² = 5.
    pytest.param(([], [0, -1, -5], 10.0), (0.0, 3.0), math.sqrt(5.0), math.nan, id="ogata-servo"),
    # Nise's K/((s + 2)(s + 4)(s + 5)) (chapter 10, stability from the Nyquist diagram), K = 40:
    # s³ + 11s² + 38s + 40 + 40k, Routh: 11·38 > 40 + 40k, so 40k < 378, at ω² = 38.
    pytest.param(([], [-2, -4, -5], 40.0), (0.0, 378.0 / 40.0), math.sqrt(38.0), math.nan, id="nise"),
    # 2/(s + 1)³: (s + 1)³ + 2k, Routh: 3·3 > 1 + 2k, so k < 4, at ω² = 3.
    pytest.param(([], [-1, -1, -1], 2.0), (0.0, 4.0), math.sqrt(3.0), math.nan, id="triple-lag"),
    # 10(s + 10)²/s³: s³ + 10k s² + 200k s + 1000k, Routh: 2000k² > 1000k, so k > 1/2 (at
    # ω² = 1000k/(10k) = 100), and no upper end.
    pytest.param(([-10, -10], [0, 0, 0], 10.0), (0.5, math.inf), math.nan, 10.0, id="conditional-lower"),
    # 100(s + 1)²/(s³(s + 4)(s + 10)): s⁵ + 14s⁴ + 40s³ + Ks² + 2Ks + K with K = 100k. The Routh
    # array's first column: 1, 14, (560 − K)/14, K(182 − K)/(560 − K),
    # (27K(182 − K) − (560 − K)²)/(14(182 − K)), K; positive exactly when
    # 28K² − 6034K + 313600 < 0, that is 87.5 < K < 128.
    pytest.param(([-1, -1], [0, 0, 0, -4, -10], 100.0), (0.875, 1.28), None, None, id="conditional-both"),
    # 2/(s − 1): s − 1 + 2k, stable for k > 1/2, at ω = 0.
    pytest.param(([], [1], 2.0), (0.5, math.inf), math.nan, 0.0, id="unstable-open-loop"),
    # −(s + 1)/(2(s + 3)): (1 − k/2)s + (3 − k/2); the leading coefficient vanishes first, at k = 2:
    # a closed-loop pole leaves through infinity (the phase crossover is at ω = ∞).
    pytest.param(([-1], [-3], -0.5), (0.0, 2.0), math.inf, math.nan, id="through-infinity"),
]


@pytest.mark.parametrize("loop, expected, phase_crossover, reduction_crossover", KNOWN_RANGES)
def test_gain_ranges_from_the_routh_array(loop, expected, phase_crossover, reduction_crossover):
    found = margins(as_system(loop))
    assert found.stable
    assert found.gain_range == pytest.approx(expected, rel=1e-12)
    assert found.gain_margin_db == pytest.approx(20 * math.log10(expected[1]), rel=1e-12)
    assert found.gain_reduction_margin_db == pytest.approx(
        20 * math.log10(expected[0]) if expected[0] else -math.inf, rel=1e-12
    )
    if phase_crossover is not None:
        assert found.phase_crossover == pytest.approx(phase_crossover, rel=1e-12, nan_ok=True)
        assert found.reduction_crossover == pytest.approx(reduction_crossover, rel=1e-12, nan_ok=True)
    assert found.conditionally_stable == (expected[0] > 0)


def test_phase_margin_and_delay_margin_in_closed_form():
    # 1/(s(s + 1)): |L| = 1 where ω⁴ + ω² − 1 = 0, so ω² = (√5 − 1)/2, and PM = 90° − atan ω.
    found = margins(system(poles=[0, -1]))
    w = math.sqrt((math.sqrt(5.0) - 1.0) / 2.0)
    assert found.gain_crossover == pytest.approx(w, rel=1e-14)
    assert found.phase_margin == pytest.approx(90.0 - math.degrees(math.atan(w)), rel=1e-13)
    assert found.delay_margin == pytest.approx(math.radians(found.phase_margin) / w, rel=1e-13)
    assert found.gain_range == (0.0, math.inf)
    # ωc/s: crosses at ωc with PM 90°, so the delay margin is π/(2ωc); |T| = ωc/|jω + ωc| falls
    # 3 dB at ωc·√(10^0.3 − 1).
    found = margins(system(poles=[0], gain=4.0))
    assert (found.gain_crossover, found.phase_margin) == pytest.approx((4.0, 90.0), rel=1e-14)
    assert found.delay_margin == pytest.approx(math.pi / 8.0, rel=1e-14)
    assert found.bandwidth == pytest.approx(4.0 * math.sqrt(10.0**0.3 - 1.0), rel=1e-13)
    assert (found.sensitivity_peak, found.sensitivity_frequency) == (1.0, math.inf)


def test_the_conditionally_stable_pd_design_of_the_unstable_plant():
    """PD on 1/((s − 1)(s + 5)): the closed loop of k·C·P is s² + (4 + kKc)s + (kKc·z − 5), stable
    for k > 5/(Kc·z): a gain drop by that factor destabilises it."""
    plant = system(poles=[1, -5])
    made = design(plant, requirements(target(zeta=0.7, wn=3.0)), "pd")
    gain, zero = made.controller.gain, -made.controller.zeros[0].real
    found = margins(plant, made.controller)
    assert found.gain_range == pytest.approx((5.0 / (gain * zero), math.inf), rel=1e-12)
    assert found.conditionally_stable and found.reduction_crossover == 0.0
    assert found.gain_reduction_margin_db == pytest.approx(20 * math.log10(5.0 / (gain * zero)), rel=1e-12)


def closed_loop_from_poles(open_loop, closed_loop):
    """The loop K·N/D with D = Π(s − p) whose closed loop D + K·N has exactly the given poles:
    K·N = Π(s − c) − Π(s − p), of lower degree since both are monic."""
    numerator = np.polysub(coefficients(closed_loop), coefficients(open_loop))
    numerator = np.trim_zeros(numerator, "f")
    return np.roots(numerator), np.array(open_loop, dtype=complex), float(numerator[0])


@pytest.mark.parametrize(
    "open_loop, closed_loop",
    [
        ([0, -1, -4], [-1 + 2j, -1 - 2j, -3]),
        ([0, 0, -2], [-0.5 + 1j, -0.5 - 1j, -6]),
        ([1, -2 + 1j, -2 - 1j], [-1, -2, -3]),
        ([0, -1, -3, -8], [-0.3 + 2j, -0.3 - 2j, -2, -9]),  # a lightly damped pair: Ms large
    ],
)
def test_loops_built_backwards_from_their_closed_loop_poles(open_loop, closed_loop):
    """With D and the closed-loop polynomial known, S = D/Π(s − c) and T = 1 − S in factored
    form, so Ms, Mt and the bandwidth follow from SciPy's scalar optimisers and root finder on
    those, without the lab's polynomials in x."""
    from scipy.optimize import brentq, minimize_scalar

    loop = closed_loop_from_poles(open_loop, closed_loop)
    found = margins(as_system(loop))
    assert found.stable

    def s_of(w):
        s = 1j * w
        return np.prod(s - np.array(open_loop)) / np.prod(s - np.array(closed_loop))

    def sensitivity(w):
        return abs(s_of(w))

    def complementary(w):
        return abs(1.0 - s_of(w))

    grid = np.geomspace(1e-3, 1e3, 20001)
    # (the peak, its frequency, the function, its value at ω = ∞ for a strictly proper loop)
    for peak, frequency, function, at_infinity in (
        (found.sensitivity_peak, found.sensitivity_frequency, sensitivity, 1.0),
        (found.complementary_peak, found.complementary_frequency, complementary, 0.0),
    ):
        values = np.array([function(w) for w in grid])
        best = int(np.argmax(values))
        if 0 < best < grid.size - 1:
            refined = minimize_scalar(
                lambda w, function=function: -function(w),
                bounds=(grid[best - 1], grid[best + 1]),
                method="bounded",
                options={"xatol": 1e-12},
            )
            assert peak == pytest.approx(-refined.fun, rel=1e-9)
            assert frequency == pytest.approx(refined.x, rel=1e-5)
        else:
            # at an end of the axis, ω = 0 or ω = ∞
            assert peak == pytest.approx(max(function(0.0), at_infinity), rel=1e-12)
            assert frequency in (0.0, math.inf)
    t0 = abs(1.0 - s_of(0.0))
    below = np.flatnonzero(np.array([abs(1.0 - s_of(w)) for w in grid]) < DROP * t0)[0]
    expected = brentq(lambda w: abs(1.0 - s_of(w)) - DROP * t0, grid[below - 1], grid[below], xtol=1e-14)
    assert found.bandwidth == pytest.approx(expected, rel=1e-10)


def test_a_loop_whose_closed_loop_has_a_right_half_plane_pole_has_no_gain_range():
    loop = closed_loop_from_poles([0, -1, -4], [0.5 + 2j, 0.5 - 2j, -3])
    found = margins(as_system(loop))
    assert not found.stable and found.gain_range is None
    assert math.isnan(found.gain_margin) and math.isnan(found.gain_reduction_margin)
    assert found.delay_margin == 0.0
    # the gains that would stabilise it are listed, each checked by the roots
    for low, high in found.stable_gains:
        assert stable_at(loop, math.sqrt(max(low, 1e-6) * min(high, 1e6)))


# -- special loops ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "loop, expected",
    [
        # a static loop: no poles, T = K/(1 + K) at every frequency, nothing crosses
        (([], [], 2.0), dict(stable=True, gain_range=(0.0, math.inf), complementary_peak=2.0 / 3.0)),
        # 0.5/(s² + 1): the closed loop s² + 1.5 is undamped too, for every gain: never stable
        (([], [1j, -1j], 0.5), dict(stable=False, gain_range=None, stable_gains=())),
        # an undamped pair with a zero inside the loop: L(j1) is infinite, the phase jumps there
        (([-0.1], [1j, -1j, -5], 10.0), dict(stable=True)),
        # a zero at the origin: T(0) = 0, so there is no 3 dB point to measure from
        (([0], [-1, -2], 1.0), dict(stable=True, bandwidth=math.nan)),
        # type 2 with a lead zero
        (([-0.5], [0, 0, -5], 10.0), dict(stable=True, gain_range=(0.0, math.inf))),
    ],
    ids=["static", "undamped", "undamped-with-zero", "zero-at-origin", "type-2"],
)
def test_special_loops(loop, expected):
    found = margins(as_system(loop))
    assert found.stable == stable_at(loop, 1.0)
    for name, value in expected.items():
        if value is None:
            assert getattr(found, name) is None, name
        else:
            assert getattr(found, name) == pytest.approx(value, rel=1e-12, nan_ok=True), name
    for k, _ in found.critical_gains:
        assert crossing(loop, k, lambda roots: roots.real >= 0)


EXTREME = textwrap.dedent(
    """
    import math, sys
    from plantwright_lab import margins, system

    # s → s/c scales every frequency by c and leaves every gain, phase and peak as it is
    def scaled(c, excess, zeros, poles, gain):
        return system([z * c for z in zeros], [p * c for p in poles], gain * c**excess)

    for excess, zeros, poles, gain, scales in (
        (3, [-0.5], [0, -1, -3 + 4j, -3 - 4j], 20.0, (1e100, 1e-100)),
        (1, [-0.5], [0, -2], 3.0, (1e300, 1e-300)),
    ):
        base = margins(system(zeros, poles, gain))
        for c in scales:
            m = margins(scaled(c, excess, zeros, poles, gain))
            assert math.isclose(m.phase_margin, base.phase_margin, rel_tol=1e-9), (c, m.phase_margin)
            assert m.gain_range == base.gain_range or math.isclose(m.gain_margin, base.gain_margin, rel_tol=1e-9)
            assert math.isclose(m.gain_crossover, base.gain_crossover * c, rel_tol=1e-9), (c, m.gain_crossover)
            assert math.isclose(m.sensitivity_peak, base.sensitivity_peak, rel_tol=1e-9)
            assert math.isclose(m.bandwidth, base.bandwidth * c, rel_tol=1e-9)
    # corners 600 decades apart are beyond any scaling: a clear refusal, not a hang
    try:
        margins(system([-1e-300], [-1e300, -1e-300, -1.0], 1e300))
    except ValueError as error:
        print("done", error)
    """
)


def test_very_large_and_small_numbers_scale_out_in_bounded_time():
    done = subprocess.run([sys.executable, "-c", EXTREME], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("done") and "too many orders of magnitude" in done.stdout


# -- bad input ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: margins(system([-1, -2], [-3])), ValueError, "improper: 2 zeros and 1 poles"),
        (lambda: margins(system([-1], [-3]), system([-2], [])), ValueError, "improper"),
        (lambda: margins(system([], [math.nan])), ValueError, "plant has non-finite values"),
        (lambda: margins(system([], [-1], math.inf)), ValueError, "plant has non-finite values"),
        (lambda: margins(system([], [-1]), system([], [-2], math.nan)), ValueError, "controller has non-finite"),
        (lambda: margins(system([], [-1 + 2j, -3])), ValueError, "plant is not a real system: its poles"),
        (lambda: margins(system([1j], [-3])), ValueError, "plant is not a real system: its zeros"),
        (lambda: margins(system([], [-1 + 2j, -1 - 2.5j])), ValueError, "not closed under conjugation"),
        (lambda: margins("1/(s + 1)"), TypeError, "plant must be a plantwright System"),
        (lambda: margins(system([], [-1]), [1.0]), TypeError, "controller must be a plantwright System or None"),
        (lambda: bode(system([], [-1]), omega=[1.0, -2.0]), ValueError, "omega must be"),
        (lambda: loop_margins(np.zeros((1, 2)), np.zeros((1, 1)), np.ones(1)), ValueError, "improper"),
        (
            lambda: sampled_loop_margins(np.zeros((1, 0)), np.full((1, 1), 0.5), np.ones(1), 0.0),
            ValueError,
            "dt must be",
        ),
        (lambda: sampled_loop_margins(np.zeros((1, 0)), np.full((1, 1), -1.0), np.ones(1), 0.1), ValueError, "z = -1"),
    ],
)
def test_bad_input_is_refused_with_the_reason(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


def test_a_batch_marks_rows_it_cannot_judge_instead_of_failing():
    zeros = np.zeros((3, 0), dtype=complex)
    poles = np.array([[-1.0, -2.0], [-1 + 1j, -3.0], [math.nan, -2.0]], dtype=complex)
    found = loop_margins(zeros, poles, np.array([4.0, 4.0, 4.0]))
    assert found.valid.tolist() == [True, False, False]
    assert found.stable.tolist() == [True, False, False]
    assert np.isnan(found.phase_margin[1:]).all() and np.isfinite(found.phase_margin[0])


# -- sampled loops ------------------------------------------------------------------------------------------


def sampled_loops(seed, count, dt):
    """z-domain loops: poles exp(p·dt) of random continuous poles (integrators exactly at 1), and
    zeros at −1 (as Tustin's map puts them) or inside the unit circle."""
    rng = np.random.default_rng(seed)
    loops = []
    for _ in range(count):
        order = int(rng.integers(1, 6))
        integrator = rng.random() < 0.3
        continuous = np.array(random_roots(rng, order - integrator, 0.9), dtype=complex)
        # exp of the upper member, conjugated for the lower, so that the pairs stay exact
        poles = np.where(continuous.imag < 0, np.conj(np.exp(np.conj(continuous) * dt)), np.exp(continuous * dt))
        poles = np.concatenate(([1.0] * integrator, poles))
        zeros = [-1.0] if rng.random() < 0.3 else []
        if order > 1 and rng.random() < 0.5:
            zeros.append(float(rng.uniform(-0.9, 0.9)))
        loops.append((np.array(zeros, dtype=complex), poles.astype(complex), float(np.exp(rng.uniform(-3, 0)))))
    return loops


def test_sampled_margins_agree_with_python_control_and_with_the_unit_circle(control):
    """The crossovers are where |L(exp(jωΔt))| = 1 and the critical gains where closed-loop roots
    cross the unit circle, exactly; python-control's discrete margins agree to the precision of
    its unit-circle root filter, except that it leaves out crossings at the Nyquist frequency."""
    dt = 0.1
    compared = 0
    for zeros, poles, gain in sampled_loops(7, 150, dt):
        found = sampled_loop_margins(zeros[None], poles[None], np.array([gain]), dt)
        loop = (zeros, poles, gain)

        def value(w, loop=loop):
            return loop_value(loop, np.exp(1j * w * dt))

        for w, pm in zip(found.crossovers[0], found.crossover_phase_margins[0], strict=True):
            if not math.isnan(w):
                assert abs(value(w)) == pytest.approx(1.0, rel=1e-9)
                assert pm == pytest.approx(np.mod(np.degrees(np.angle(value(w))), 360.0) - 180.0, abs=1e-7)
        roots_inside = np.all(np.abs(closed_loop_roots(loop, 1.0)) < 1)
        assert bool(found.stable[0]) == bool(roots_inside)
        for k in found.critical_gains[0]:
            if math.isfinite(k):
                assert crossing(loop, k, lambda roots: np.abs(roots) >= 1), (loop, k)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            gm, pm, _, _, wgc, _ = control.stability_margins(control.zpk(zeros, poles, gain, dt=dt), method="poly")
        if math.isfinite(pm):
            assert found.phase_margin[0] == pytest.approx(pm, abs=1e-2)
            assert found.gain_crossover[0] == pytest.approx(wgc, rel=1e-4)
            compared += 1
        if found.stable[0] and math.isfinite(gm) and found.phase_crossover[0] < math.pi / dt * (1 - 1e-9):
            assert found.gain_high[0] == pytest.approx(gm, rel=1e-4)
    assert compared > 50


def test_a_sampled_integrator_loop_in_closed_form():
    # K·Δt/(z − 1), the forward-Euler integrator: closed-loop pole z = 1 − kKΔt, inside the unit
    # circle for 0 < kKΔt < 2, leaving at z = −1, the Nyquist frequency π/Δt.
    dt, gain = 0.05, 4.0
    found = sampled_loop_margins(np.zeros((1, 0)), np.ones((1, 1)), np.array([gain * dt]), dt)
    assert found.gain_high[0] == pytest.approx(2.0 / (gain * dt), rel=1e-12)
    assert found.phase_crossover[0] == pytest.approx(math.pi / dt, rel=1e-12)
    assert found.gain_low[0] == 0.0


# -- pictures ------------------------------------------------------------------------------------------------

SERVO = system(poles=[0, -1, -2], gain=2.0)
RESONANT = system(zeros=[-2], poles=[-0.05 + 3j, -0.05 - 3j, -1, -4], gain=6.0)


def artists(axes, gid):
    found = [a for a in axes.get_children() if a.get_gid() == gid]
    found += [a for a in axes.texts if a.get_gid() == gid and a not in found]
    return found


@pytest.fixture
def figure():
    yield
    plt.close("all")


def test_bode_data_frequencies_and_phase(figure):
    data = bode(RESONANT)
    assert isinstance(data, BodeData) and isinstance(data.margins, Margins)
    corners = np.abs([-2, -0.05 + 3j, -1, -4])
    assert data.omega[0] <= corners.min() / 100 * (1 + 1e-12) and data.omega[-1] >= corners.max() * 100 * (1 - 1e-12)
    assert np.all(np.diff(data.omega) > 0)
    for w in data.margins.gain_crossovers:
        assert w in data.omega  # the exact crossovers, not the nearest grid points
    value = loop_value(([-2], [-0.05 + 3j, -0.05 - 3j, -1, -4], 6.0), 1j * data.omega)
    assert data.magnitude_db == pytest.approx(20 * np.log10(np.abs(value)), abs=1e-9)
    # unwrapped: continuous, and equal to the angle modulo 360°
    assert np.max(np.abs(np.diff(data.phase_deg))) < 30.0
    assert np.allclose(np.mod(data.phase_deg - np.degrees(np.angle(value)) + 180.0, 360.0), 180.0, atol=1e-9)
    # the resonance at 3 rad/s is resolved: its peak on the grid is within 0.1 dB of the exact one
    peak = 20 * np.log10(
        np.max(np.abs(loop_value(([-2], [-0.05 + 3j, -0.05 - 3j, -1, -4], 6.0), 1j * np.linspace(2.9, 3.1, 200001))))
    )
    assert np.max(data.magnitude_db) == pytest.approx(peak, abs=0.1)
    # an integrator starts at −90°
    assert bode(SERVO).phase_deg[0] == pytest.approx(-90.0, abs=1.0)
    # a right-half-plane pair: its factors' angles pass ±180° at 2 rad/s, and the phase stays continuous
    unstable = bode(system(poles=[0.5 + 2j, 0.5 - 2j, -1], gain=2.0))
    assert np.max(np.abs(np.diff(unstable.phase_deg))) < 30.0


def test_plot_bode_marks_the_margins(figure):
    top, bottom = plot_bode(SERVO)
    found = margins(SERVO)
    (gm,) = artists(top, "gain-margin")
    x, y = gm.get_data()
    assert list(x) == pytest.approx([found.phase_crossover] * 2) and sorted(y) == pytest.approx(
        [-found.gain_margin_db, 0.0]
    )
    (pm,) = artists(bottom, "phase-margin")
    x, y = pm.get_data()
    assert list(x) == pytest.approx([found.gain_crossover] * 2)
    assert sorted(y) == pytest.approx([-180.0, -180.0 + found.phase_margin], abs=1e-6)
    assert "GM 9.54 dB" in artists(top, "gain-margin-label")[0].get_text()
    assert "PM 32.6°" in artists(bottom, "phase-margin-label")[0].get_text()
    assert artists(top, "magnitude") and artists(bottom, "phase") and artists(bottom, "minus-180")
    # the axes given are the ones drawn on; an infinite gain margin draws no bar
    _, pair = plt.subplots(2, 1)
    assert plot_bode(system(poles=[0, -1]), ax=tuple(pair)) == tuple(pair)
    assert not artists(pair[0], "gain-margin")
    # a conditionally stable loop shows its reduction margin, at ω = 0 drawn at the plot's edge
    top, _ = plot_bode(system(poles=[1, -5]), system(zeros=[-1], gain=20.0))
    assert len(artists(top, "gain-reduction-margin")) == 1
    assert "reduction margin -12 dB" in artists(top, "gain-reduction-margin-label")[0].get_text()


def test_plot_nyquist_draws_minus_one_the_ms_circle_and_arrows(figure):
    ax = plot_nyquist(RESONANT)
    found = margins(RESONANT)
    (point,) = artists(ax, "minus-one")
    assert list(zip(*point.get_data(), strict=True)) == [(-1.0, 0.0)]
    (circle,) = artists(ax, "sensitivity-circle")
    x, y = circle.get_data()
    assert np.hypot(x + 1.0, y) == pytest.approx(1.0 / found.sensitivity_peak, rel=1e-12)
    # the curve touches the circle at the sensitivity peak's frequency
    value = loop_value(([-2], [-0.05 + 3j, -0.05 - 3j, -1, -4], 6.0), 1j * found.sensitivity_frequency)
    assert abs(value + 1.0) == pytest.approx(1.0 / found.sensitivity_peak, rel=1e-9)
    arrows = artists(ax, "direction-arrow")
    assert len(arrows) >= 2
    data = nyquist(RESONANT)
    for arrow in arrows:  # each points along increasing ω
        head, tail = np.array(arrow.xy), np.array(arrow.xyann)
        index = int(np.argmin(np.abs(data.response - complex(*tail))))
        ahead = data.response[min(index + 1, data.response.size - 1)] - data.response[index]
        assert np.dot(head - tail, [ahead.real, ahead.imag]) > 0
    (xlow, xhigh), (ylow, yhigh) = ax.get_xlim(), ax.get_ylim()
    assert xlow < -1.0 - 1.0 / found.sensitivity_peak and xhigh > 0 and ylow < 0 < yhigh
    assert not artists(ax, "indentation-arc")


def polyline_distance(curve, point):
    """The distance from a point to the curve drawn as straight segments between its samples."""
    curve = curve[np.isfinite(curve)]
    start, step = curve[:-1], np.diff(curve)
    along = np.clip(((point - start) * np.conj(step)).real / np.maximum(np.abs(step) ** 2, 1e-300), 0.0, 1.0)
    return float(np.min(np.abs(start + along * step - point)))


# Loops whose real-axis crossings or closest approach to −1 lie on a lightly damped resonance,
# where the log-spaced samples are far apart compared with the curve's turn.
@pytest.mark.parametrize(
    "loop, routh_gains",
    [
        # 1/((s + 1)(s² + 0.1s + 25)): s³ + 1.1s² + 25.1s + 25 + k, Routh: k < 1.1·25.1 − 25 = 2.61,
        # at ω² = 25.1, inside the resonance's width ζωn = 0.05
        pytest.param(
            ([], [-1, -0.05 + math.sqrt(24.9975) * 1j, -0.05 - math.sqrt(24.9975) * 1j], 1.0), [2.61], id="resonance"
        ),
        # 10(s + 10)²/s³: stable for k > 1/2, where the curve crosses −2 at ω = 10
        pytest.param(([-10, -10], [0, 0, 0], 10.0), [0.5], id="conditional"),
        # a right-half-plane zero pair and a lightly damped pole pair near the gain margin's crossing
        pytest.param(
            ([0.31 + 0.93j, 0.31 - 0.93j], [-4.37, -4.57, -0.16 + 6.69j, -0.16 - 6.69j, -0.33, -0.29], 13.68),
            None,
            id="non-minimum-phase-resonance",
        ),
    ],
)
def test_nyquist_curve_passes_through_the_marked_points(loop, routh_gains):
    """The curve goes through −1/k for every gain k that puts a closed-loop pole on the axis (the
    gain-margin crossing the picture marks among them), and touches the Ms circle: its closest
    approach to −1 is the minimum of |1 + L(jω)| found by SciPy's optimiser on the expanded
    polynomials."""
    from scipy.optimize import minimize_scalar

    data = nyquist(as_system(loop))
    gains = [k for k, w in data.margins.critical_gains if math.isfinite(w)]
    if routh_gains is not None:
        assert gains == pytest.approx(routh_gains, rel=1e-12)
    for k in gains:
        assert crossing(loop, k, lambda roots: roots.real >= 0), k
        assert polyline_distance(data.response, -1.0 / k) <= 1e-9 / k, k
    grid = dense_grid(loop)
    distance = np.abs(1.0 + loop_value(loop, 1j * grid))
    best = int(np.argmin(distance))
    closest = minimize_scalar(
        lambda w: abs(1.0 + loop_value(loop, 1j * w)),
        bounds=(grid[best - 1], grid[best + 1]),
        method="bounded",
        options={"xatol": 1e-13},
    )
    assert np.min(np.abs(data.response + 1.0)) == pytest.approx(closest.fun, rel=1e-9)


def test_nyquist_indents_around_integrators_and_undamped_poles(figure):
    for plant, count in ((SERVO, 1), (system(zeros=[-1], poles=[0, 2j, -2j, -5], gain=8.0), 2)):
        data = nyquist(plant)
        assert isinstance(data, NyquistData)
        assert len(data.arcs) == count
        for arc in data.arcs:
            assert np.abs(arc) == pytest.approx(data.arc_radius)
        # the curve reaches the arcs: its ends next to each pole are at the arc's radius
        assert np.abs(data.response[0]) == pytest.approx(data.arc_radius, rel=1e-6)
        assert data.xlim[0] < -1 < data.xlim[1] and data.arc_radius < data.xlim[1]
        ax = plot_nyquist(plant, data=data)
        assert len(artists(ax, "indentation-arc")) == 2 * count  # each arc and its mirror image
    # a lag pole next to the integrator keeps the indentation small, so the curve starts far out:
    # the picture draws its far part on the circle of the arcs, where the two meet
    plant, lead_lag = system(poles=[0, -1, -5]), system([-0.1, -1.95], [-1e-4, -19.5], 145.0)
    data = nyquist(plant, lead_lag)
    assert np.abs(data.response[0]) > 1e3 * data.arc_radius
    ax = plot_nyquist(plant, lead_lag, data=data)
    (near,) = artists(ax, "nyquist")
    (far,) = artists(ax, "far-curve")
    near_points = np.hypot(*near.get_data())
    assert np.all(near_points[~np.isnan(near_points)] <= data.arc_radius * (1 + 1e-12))
    far_points = np.hypot(*far.get_data())
    far_points = far_points[~np.isnan(far_points)]
    assert np.all(far_points <= data.arc_radius * (1 + 1e-12))
    assert np.sum(np.isclose(far_points, data.arc_radius, rtol=1e-12)) > 10
    # the quarter arc of an integrator turns clockwise from the positive real axis (L(ε) > 0) to
    # where the curve starts
    data = nyquist(SERVO)
    arc = data.arcs[0]
    assert np.angle(arc[0]) == pytest.approx(0.0, abs=1e-9)
    assert np.angle(arc[-1]) == pytest.approx(np.angle(data.response[0]), abs=1e-9)
    assert np.all(np.diff(np.unwrap(np.angle(arc))) < 0)
