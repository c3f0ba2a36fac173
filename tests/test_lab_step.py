"""The step response's figures against an independent reference: SciPy's own partial fractions of
the closed loop (scipy.signal.residue), evaluated on a grid fine enough for the loop's fastest mode
and refined by a dense local search. Random designs of the method, and loops whose fallback (the
stepped response) must agree with the closed form."""

import math

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import numpy as np
from scipy import signal

from plantwright_lab import design, requirements, step_response, system, target
from plantwright_lab._loop import loop_batch


def reference_figures(plant, controller):
    """(final value, overshoot %, 2 % settling time, undershoot %) from SciPy's residues of T(s)/s."""
    batch = loop_batch(plant, controller)
    num, den = np.real(batch.numerator[0]), np.real(batch.characteristic[0])
    r, p, _ = signal.residue(num, np.polymul(den, [1.0, 0.0]))
    final = num[-1] / den[-1]

    def y(t):
        return np.real(np.exp(np.multiply.outer(t, p)) @ r)

    rates = np.abs(p[p != 0])
    end = 30.0 / np.min(np.abs(p[p != 0].real))
    # Fine where the fast modes live, then coarser: every mode gets at least 40 samples a period
    # or time constant while it lasts.
    pieces = [np.linspace(0, min(end, 60.0 / rate), 40 * 60 + 1) for rate in np.unique(np.round(rates, 12))]
    t = np.unique(np.concatenate([*pieces, np.linspace(0, end, 200_001)]))
    values = y(t)
    sign = 1.0 if final >= 0 else -1.0
    i = int(np.argmax(sign * values))
    local = np.linspace(t[max(i - 1, 0)], t[min(i + 1, t.size - 1)], 2001)
    overshoot = max(0.0, 100 * (np.max(sign * y(local)) - abs(final)) / abs(final))
    j = int(np.argmin(sign * values))
    local = np.linspace(t[max(j - 1, 0)], t[min(j + 1, t.size - 1)], 2001)
    undershoot = max(0.0, -100 * np.min(sign * y(local)) / abs(final))
    outside = np.flatnonzero(np.abs(values - final) > 0.02 * abs(final))
    if outside.size == 0:
        settling = 0.0
    elif outside[-1] + 1 == t.size:
        settling = math.inf
    else:
        local = np.linspace(t[outside[-1]], t[outside[-1] + 1], 20001)
        settling = local[np.flatnonzero(np.abs(y(local) - final) > 0.02 * abs(final))[-1]]
    return final, overshoot, settling, undershoot


def random_designs(seed, count):
    rng = np.random.default_rng(seed)
    found = []
    while len(found) < count:
        order = int(rng.integers(1, 5))
        poles = -rng.uniform(0.1, 10, order)
        if rng.random() < 0.3:
            poles[0] = 0.0
        zeros = -rng.uniform(0.1, 10, int(rng.integers(0, order)))
        plant = system(zeros, poles, rng.uniform(0.5, 20))
        method = "pd" if rng.random() < 0.3 else "lead_lag"
        extra = {}
        if method == "lead_lag" and rng.random() < 0.5:
            extra = {"ramp_error": 0.1} if poles[0] == 0 else {"step_error": 0.05}
        made = design(plant, requirements(target(zeta=rng.uniform(0.2, 0.9), wn=rng.uniform(0.3, 8)), **extra), method)
        poles_cl = made.check.closed_loop_poles
        if made.check.stable and made.check.final_value != 0 and made.check.step.modes is not None:
            # Loops far stiffer than this need a reference grid too fine for a test.
            if np.max(np.abs(poles_cl)) / np.min(np.abs(poles_cl.real)) < 1e5:
                found.append((plant, made.controller, made.check))
    return found


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_figures_of_random_designs_agree_with_scipy_residues(seed):
    for plant, controller, result in random_designs(seed, 20):
        final, overshoot, settling, undershoot = reference_figures(plant, controller)
        assert result.final_value == pytest.approx(final, rel=1e-9)
        # The reference samples between its points; ours is refined on the closed form, so it may
        # only be the larger, and by no more than the reference's sampling error.
        assert overshoot - 1e-6 <= result.overshoot <= overshoot * (1 + 1e-5) + 1e-6
        assert undershoot - 1e-6 <= result.undershoot <= undershoot * (1 + 1e-5) + 1e-6
        assert result.settling_time == pytest.approx(settling, rel=1e-5, abs=1e-9)


@pytest.mark.parametrize(
    "poles, gain",
    [
        # s(s + 2) + 1 = (s + 1)²: a double closed-loop pole, which the closed form cannot take.
        ([0.0, -2.0], 1.0),
        # s(s + 3)² + 4 = (s + 1)²(s + 4).
        ([0.0, -3.0, -3.0], 4.0),
    ],
)
def test_coinciding_poles_take_the_stepped_path_and_agree(poles, gain):
    # The reference: SciPy's own simulation of the closed loop on a fine grid (its partial
    # fractions would need the poles' multiplicities).
    plant = system(poles=poles, gain=gain)
    response = step_response(plant)
    assert response.modes is None  # the stepped path
    batch = loop_batch(plant, None)
    t = np.linspace(0, 30, 300_001)
    _, y = signal.step((np.real(batch.numerator[0]), np.real(batch.characteristic[0])), T=t)
    assert response.final_value == pytest.approx(1.0, rel=1e-9)
    assert response.overshoot == pytest.approx(max(0.0, 100 * (y.max() - 1)), abs=0.05)
    assert response.settling_time == pytest.approx(t[np.flatnonzero(np.abs(y - 1) > 0.02)[-1] + 1], rel=5e-3)


def test_a_check_and_a_batch_of_loops_give_the_same_bits():
    # The map's verdict and check() share one batched computation; a loop's figures must not
    # depend on the batch it was computed in.
    from plantwright_lab._step import closed_forms, step_figures

    designs = random_designs(7, 12)
    batches = [loop_batch(p, c) for p, c, _ in designs]
    width = max(b.poles.shape[1] for b in batches)
    same = [(b, r) for b, (_, _, r) in zip(batches, designs, strict=True) if b.poles.shape[1] == width]
    poles = np.array([r.closed_loop_poles for _, r in same])
    final = np.array([r.final_value for _, r in same])
    from plantwright_lab._loop import LoopBatch

    batch = LoopBatch(
        np.array([b.zeros[0] for b, _ in same]),
        np.array([b.poles[0] for b, _ in same]),
        np.array([b.gain[0] for b, _ in same]),
    )
    c, usable = closed_forms(batch, poles, final)
    assert usable.all()
    figures = step_figures(poles, c, final)
    for k, (_, result) in enumerate(same):
        assert (figures.overshoot[k], figures.settling_time[k]) == (result.overshoot, result.settling_time)
        # the samples the figures were read from too, whatever the other loops' pole patterns
        assert np.array_equal(figures.output[k, : figures.length[k]], result.step.output)
        assert math.isnan(figures.peak_time[k]) == math.isnan(result.step.peak_time)


@pytest.fixture(scope="module")
def modes():
    """Step responses with overshoot, undershoot and slow tails alike: T(s) = K(s - z)/Π(s - p)
    with T(0) = 1, a lightly to well damped pair, two real poles and a zero on either side, as
    the closed-form modes (poles, residues of T(s)/s, final value 1)."""
    rng = np.random.default_rng(11)
    count = 300
    zeta, wn = rng.uniform(0.05, 0.9, count), rng.uniform(0.3, 5.0, count)
    pair = -zeta * wn + 1j * wn * np.sqrt(1 - zeta**2)
    poles = np.stack((pair, pair.conj(), -rng.uniform(0.05, 3.0, count), -rng.uniform(1.0, 30.0, count)), axis=1)
    zero = rng.choice([-1.0, 1.0], count) * rng.uniform(0.2, 6.0, count)
    gain = np.prod(-poles, axis=1).real / -zero
    differences = poles[:, :, None] - poles[:, None, :]
    differences[:, np.arange(4), np.arange(4)] = 1.0
    residues = gain[:, None] * (poles - zero[:, None]) / (poles * np.prod(differences, axis=-1))
    return poles, residues, np.ones(count)


@pytest.mark.parametrize("batch_samples", [None, 300])
@pytest.mark.parametrize("figure", ["overshoot", "settling_time", "undershoot"])
def test_limits_are_judged_on_the_refined_figures(modes, figure, batch_samples, monkeypatch):
    # The map judges most loops on their samples alone and refines only the rest, in batches of
    # bounded size: a limit right at a loop's refined figure, or an ulp below it, must come out as
    # the refined figure says, whatever the batches.
    import plantwright_lab._step
    from plantwright_lab._step import step_beyond, step_figures

    if batch_samples is not None:
        monkeypatch.setattr(plantwright_lab._step, "BATCH_SAMPLES", batch_samples)

    poles, residues, final = modes
    refined = getattr(step_figures(poles, residues, final), figure)
    assert np.all(np.isfinite(refined)) and np.ptp(refined) > 0
    index = ["overshoot", "settling_time", "undershoot"].index(figure)
    for limit in (refined, np.nextafter(refined, -np.inf)):

        def beyond(overshoot, settling_time, undershoot, rows, limit=limit):
            return (overshoot, settling_time, undershoot)[index] > limit[rows]

        assert np.array_equal(step_beyond(poles, residues, final, beyond), refined > limit)
