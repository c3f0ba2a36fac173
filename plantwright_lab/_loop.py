"""Closed-loop facts for many loops at once, computed with NumPy from zeros, poles and gains.

A loop is the unity negative-feedback connection of K·N(s)/D(s), with N and D the monic products
of the plant's and controller's zero and pole factors and K the product of their gains. Its
closed-loop poles are the roots of D + K·N, found as the eigenvalues of the companion matrix (as
``numpy.roots`` does, with LAPACK's balancing), stacked so that one call serves a whole batch of
loops of the same shape. Every function here works on a batch; ``check`` is a batch of one, so
the design map and the verdict give the same answers by construction.
"""

from dataclasses import dataclass
from functools import cached_property
from typing import Any

import numpy as np
import numpy.typing as npt

from plantwright import System

from ._conversions import zpk
from ._types import BoolArray, ComplexArray, FloatArray

# The target pair dominates when every other closed-loop pole is either this many times farther
# from the imaginary axis, or weighs at most WEIGHT_RATIO of the pair in the step response.
FARTHER = 5.0
WEIGHT_RATIO = 0.1
# 1 + L(s*) relative to |1| + |L(s*)|: a design that placed the target leaves rounding only.
RESIDUAL_LIMIT = 1e-6


def _frozen(values: npt.NDArray[np.generic]) -> npt.NDArray[Any]:
    values.flags.writeable = False
    return values


def polynomials(roots: ComplexArray) -> ComplexArray:
    """Coefficients (highest power first) of Π(s - r) for each row of `roots` (shape (M, n))."""
    count, degree = roots.shape
    coefficients = np.zeros((count, degree + 1), dtype=np.complex128)
    coefficients[:, 0] = 1.0
    for k in range(degree):
        # multiply by (s - r_k): shift, then subtract r_k times the old coefficients
        coefficients[:, 1 : k + 2] -= roots[:, k, None] * coefficients[:, : k + 1]
    return coefficients


def products(points: ComplexArray, roots: ComplexArray) -> ComplexArray:
    """Π(s - r) at each of `points` (shape (M, q)) for the roots of the same row (shape (M, n)),
    in factored form, which keeps its relative accuracy next to a root."""
    return np.prod(points[:, :, None] - roots[:, None, :], axis=-1)


def _real_if_conjugate(coefficients: ComplexArray) -> npt.NDArray[np.complex128] | FloatArray:
    scale = np.max(np.abs(coefficients), axis=1, keepdims=True)
    if np.all(np.abs(coefficients.imag) <= 1e-12 * scale):
        return coefficients.real.copy()
    return coefficients


@dataclass(frozen=True)
class LoopBatch:
    """M loops of one shape: the zeros (M, m), poles (M, n) and loop gains (M,)."""

    zeros: ComplexArray
    poles: ComplexArray
    gain: FloatArray

    @property
    def count(self) -> int:
        return int(self.gain.shape[0])

    def finite(self) -> BoolArray:
        return self._finite

    # A check asks for these several times; they are computed once, and read-only so that no
    # caller can change what the next one reads.
    @cached_property
    def _finite(self) -> BoolArray:
        return _frozen(
            np.isfinite(self.gain) & np.all(np.isfinite(self.zeros), axis=1) & np.all(np.isfinite(self.poles), axis=1)
        )

    @cached_property
    def numerator(self) -> ComplexArray:
        """Coefficients of K·N, highest power first."""
        return polynomials(self.zeros) * self.gain[:, None]

    @cached_property
    def characteristic(self) -> ComplexArray:
        """Coefficients of D + K·N, padded to a common degree, highest power first (computed once:
        the poles, the residues and the simulation all start from it)."""
        num = self.numerator
        den = polynomials(self.poles)
        width = max(num.shape[1], den.shape[1])
        out = np.zeros((self.count, width), dtype=np.complex128)
        out[:, width - den.shape[1] :] += den
        out[:, width - num.shape[1] :] += num
        return out

    def cancels_highest_power(self) -> BoolArray:
        """Where K·N cancels D's highest power: exactly, or to within rounding of the two terms
        (a loop gain of -1 on a biproper loop gives 1 - 1.0000000000000002). Such a closed loop is
        improper; its computed poles would be rounding noise."""
        num = self.numerator
        den_lead = np.where(self.poles.shape[1] >= num.shape[1] - 1, 1.0, 0.0)
        num_lead = np.abs(num[:, 0]) if num.shape[1] - 1 == self.characteristic.shape[1] - 1 else np.zeros(self.count)
        with np.errstate(invalid="ignore"):
            return np.asarray(np.abs(self.characteristic[:, 0]) <= 1e-12 * (den_lead + num_lead), dtype=bool)

    def closed_loop_poles(self) -> ComplexArray:
        """Roots of D + K·N per loop (shape (M, degree)); NaN where a loop has non-finite values
        or its degree drops (leading coefficient 0: then the loop has fewer poles)."""
        coefficients = self.characteristic
        degree = coefficients.shape[1] - 1
        result = np.full((self.count, degree), np.nan + 0j, dtype=np.complex128)
        if degree == 0:
            return result
        lead = coefficients[:, 0]
        usable = self.finite() & ~self.cancels_highest_power() & np.all(np.isfinite(coefficients), axis=1)
        if not np.any(usable):
            return result
        monic = _real_if_conjugate(coefficients[usable] / lead[usable, None])
        companion = np.zeros((monic.shape[0], degree, degree), dtype=monic.dtype)
        companion[:, 0, :] = -monic[:, 1:]
        if degree > 1:
            index = np.arange(degree - 1)
            companion[:, index + 1, index] = 1.0
        roots = np.linalg.eigvals(companion).astype(np.complex128)
        # A trailing coefficient that is exactly zero is a closed-loop pole exactly at the origin,
        # as numpy.roots keeps it; the eigenvalue solver would return it as a tiny number.
        exact_zero = monic[:, -1] == 0
        if np.any(exact_zero):
            for row in np.flatnonzero(exact_zero):
                roots[row] = np.sort_complex(np.roots(monic[row]).astype(np.complex128))
        result[usable] = roots
        return result

    def residual(self, targets: ComplexArray) -> FloatArray:
        """|D + K·N| / (|D| + |K·N|) at each loop's target: 0 on a closed-loop pole, at most 1."""
        n = products(targets[:, None], self.zeros)[:, 0] * self.gain
        d = products(targets[:, None], self.poles)[:, 0]
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.asarray(np.abs(d + n) / (np.abs(d) + np.abs(n)), dtype=np.float64)

    def step_weights(self, poles: ComplexArray) -> FloatArray:
        """The amplitude of each closed-loop pole's mode in the unit-step response.

        The step response of T = K·N / (lead·Π(s - r_i)) is T(0) + Σ c_i·exp(r_i t), with the
        residues c_i = K·N(r_i) / (r_i·lead·Π_{j≠i}(r_i - r_j)). A real pole's mode has amplitude
        |c_i|, a complex pair's 2|c_i| (given to each pole of the pair).
        """
        lead = self.characteristic[:, 0]
        n = products(poles, self.zeros) * self.gain[:, None]
        differences = poles[:, :, None] - poles[:, None, :]
        index = np.arange(poles.shape[1])
        differences[:, index, index] = 1.0
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            residues = n / (poles * lead[:, None] * np.prod(differences, axis=-1))
            pair = np.where(poles.imag != 0, 2.0, 1.0)
            return np.asarray(pair * np.abs(residues), dtype=np.float64)

    def loop_type(self) -> npt.NDArray[np.int64]:
        """Poles minus zeros exactly at the origin (the module's rule: both parts equal 0.0)."""
        return self._loop_type

    @cached_property
    def _loop_type(self) -> npt.NDArray[np.int64]:
        return _frozen((np.sum(self.poles == 0, axis=1) - np.sum(self.zeros == 0, axis=1)).astype(np.int64))

    def error_constant(self, order: npt.NDArray[np.int64]) -> FloatArray:
        """lim s→0 of s^order·K·N(s)/D(s) per loop: inf above the loop's type, 0 below it."""
        loop_type = self.loop_type()
        # The factors at the origin are left out by making them -(-1) = 1.
        zeros = np.where(self.zeros == 0, -1.0, self.zeros)
        poles = np.where(self.poles == 0, -1.0, self.poles)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            value = (self.gain * np.prod(-zeros, axis=1) / np.prod(-poles, axis=1)).real
        return np.where(loop_type > order, np.inf, np.where(loop_type < order, 0.0, value)).astype(np.float64)

    def final_value(self) -> FloatArray:
        """T(0) = K·N(0) / (D(0) + K·N(0)), the value a stable loop's unit-step response settles at."""
        return self._final_value

    @cached_property
    def _final_value(self) -> FloatArray:
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            n = (self.gain * np.prod(-self.zeros, axis=1)).real
            d = np.prod(-self.poles, axis=1).real
            return _frozen(np.asarray(n / (d + n), dtype=np.float64))


def loop_batch(plant: System, controller: System | None = None) -> LoopBatch:
    """The loop K·P(s)·C(s) as a batch of one."""
    pz, pp, pk = zpk(plant)
    if controller is None:
        cz, cp, ck = np.zeros(0, np.complex128), np.zeros(0, np.complex128), 1.0
    else:
        cz, cp, ck = zpk(controller)
    return LoopBatch(
        np.concatenate((pz, cz))[None, :], np.concatenate((pp, cp))[None, :], np.array([pk * ck], dtype=np.float64)
    )


@dataclass(frozen=True)
class Dominance:
    """Per loop: the closed-loop pole taken as the target's, whether the target pair dominates,
    and the other pole that spoils it most (NaN where none)."""

    target_pole: ComplexArray
    dominant: BoolArray
    offender: ComplexArray
    offender_weight: FloatArray


def dominance(batch: LoopBatch, poles: ComplexArray, targets: ComplexArray) -> Dominance:
    """Whether the closed-loop pair at the target dominates the step response.

    The rule combines the two classic tests for neglecting a closed-loop pole (Ogata, Modern
    Control Engineering, section "Dominant closed-loop poles" in the chapter on higher-order
    systems; Nise, Control Systems Engineering, sections 4.7 "System response with additional
    poles" and 4.8 "System response with zeros", on pole-zero cancellation): a pole other than the
    target pair may be neglected when it is at least five times farther from the imaginary axis
    than the pair, or when its residue is small, its mode weighing at most a tenth of the pair's in
    the step response (``step_weights``). The second test is what keeps a lag dipole's slow pole,
    which sits next to the lag zero and so has a small residue, from spoiling dominance, while a
    slow pole with a large residue does. A loop that is not stable is never dominated by its
    target pair: its growing mode takes over.
    """
    count, degree = poles.shape
    target_pole = np.full(count, np.nan + 0j)
    dominant = np.zeros(count, dtype=bool)
    offender = np.full(count, np.nan + 0j)
    offender_weight = np.full(count, np.nan)
    if degree == 0:
        return Dominance(target_pole, dominant, offender, offender_weight)
    valid = np.all(np.isfinite(poles), axis=1)
    distance = np.abs(np.where(valid[:, None], poles, 0) - targets[:, None])
    nearest = np.argmin(distance, axis=1)
    rows = np.arange(count)
    target_pole = np.where(valid, poles[rows, nearest], np.nan + 0j)
    in_pair = np.zeros((count, degree), dtype=bool)
    in_pair[rows, nearest] = True
    # The conjugate of a complex target pole is the other half of the pair.
    conjugate_distance = np.abs(np.where(valid[:, None], poles, 0) - np.conj(target_pole)[:, None])
    conjugate_distance[rows, nearest] = np.inf
    partner = np.argmin(conjugate_distance, axis=1) if degree > 1 else nearest
    complex_target = target_pole.imag != 0
    in_pair[rows[complex_target], partner[complex_target]] = True

    weights = batch.step_weights(np.where(valid[:, None], poles, 0))
    target_weight = weights[rows, nearest]
    far = poles.real <= FARTHER * target_pole.real[:, None]
    light = weights <= WEIGHT_RATIO * target_weight[:, None]
    spoils = ~in_pair & ~far & ~light
    stable = np.all(poles.real < 0, axis=1)
    dominant = valid & stable & ~np.any(spoils, axis=1) & np.isfinite(target_weight)
    # Report the heaviest offender relative to the pair.
    relative = np.where(spoils, weights / target_weight[:, None], -np.inf)
    worst = np.argmax(relative, axis=1)
    has = np.any(spoils, axis=1) & valid
    offender = np.where(has, poles[rows, worst], np.nan + 0j)
    offender_weight = np.where(has, relative[rows, worst], np.nan)
    return Dominance(target_pole, dominant, offender, offender_weight)
