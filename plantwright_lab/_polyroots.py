"""The positive real roots of many real polynomials at once, and the Hurwitz test, in NumPy.

Frequency figures need the real roots of polynomials in x = ω² that lie on x > 0, for a whole
batch of loops. Two methods give them. For a few polynomials, the eigenvalues of the companion
matrices (as ``numpy.roots`` computes them), stacked by degree. For many, where LAPACK's cost per
matrix would dominate (microseconds each, however small), the derivative chain: by Rolle's
theorem the real roots of p are separated by those of p', so the roots of the derivatives are
found from the highest (linear) down to p itself, each between two roots of the next one up,
where the polynomial is monotonic and has at most one root, by safeguarded Newton steps. Every
array operation there serves all polynomials and all their brackets at once, so the cost per
polynomial is a few hundred floating-point operations. Both methods work on the polynomial
scaled to have its roots in [0, 1] (Fujiwara's bound), so that extreme coefficients neither
overflow nor hide roots. Roots are as accurate as the polynomial's coefficients allow; callers
that need more refine them on a better-conditioned form of their function.
"""

import numpy as np

from ._types import BoolArray, FloatArray

# From this many polynomials on, the derivative chain is cheaper than LAPACK per matrix.
CHAIN_BATCH = 24
# An eigenvalue counts as real when its imaginary part is this small relative to its modulus. A
# double real root splits into a pair about √ε apart, so the tolerance must exceed that.
REAL_TOLERANCE = 1e-6
# Newton steps in the chain stop once a step is this small relative to the root: quadratic
# convergence puts the next iterate at about its square, and the callers polish further anyway.
CHAIN_TOLERANCE = 1e-7
# The derivatives' roots only separate the roots of the next polynomial down, and the sign of that
# polynomial at an extremum is insensitive to where exactly the extremum is: a bracket edge off by
# this much misplaces only a root within its square of it, a near-double root.
LEVEL_TOLERANCE = 1e-4
CHAIN_ITERATIONS = 80  # a cap, never reached on finite input: bisection alone needs at most ~60
LOG_TWO = float(np.log(2.0))


def _unit_scaled(coefficients: FloatArray) -> tuple[FloatArray, FloatArray, BoolArray]:
    """Each row divided by its leading coefficient, with x = R·y for R = Fujiwara's bound on the
    moduli of its roots, so that the roots in y lie in the unit disc and every coefficient has
    modulus at most 1. Returns (scaled coefficients, R, usable rows). A row that is identically
    zero, constant or not finite is not usable. Leading zero coefficients stay in front."""
    count, width = coefficients.shape
    magnitude = np.abs(coefficients)
    nonzero = magnitude > 0
    usable = np.isfinite(magnitude).all(axis=1) & nonzero[:, :-1].any(axis=1)
    first = nonzero.argmax(axis=1)
    lead = coefficients[np.arange(count), first]
    order = np.arange(width) - first[:, None]  # the power below the leading one
    log_ratio = np.log(magnitude) - np.log(np.abs(lead))[:, None]
    per_term = np.where(order > 0, log_ratio / np.maximum(order, 1), -np.inf)
    log_bound = LOG_TWO + per_term.max(axis=1)
    log_bound[~np.isfinite(log_bound)] = 0.0
    scaled = np.exp(log_ratio - order * log_bound[:, None])
    scaled *= np.sign(coefficients) * np.sign(lead)[:, None]
    scaled[(order < 0) | ~usable[:, None]] = 0.0
    return scaled, np.exp(log_bound), usable


def positive_roots(coefficients: FloatArray, method: str | None = None) -> FloatArray:
    """The real roots on x > 0 of each row's polynomial (highest power first; leading zeros
    allowed), ascending, padded with NaN to the degree of the widest row: shape (K, width - 1).

    `method` is "eig" or "chain"; by default the chain from CHAIN_BATCH rows on. A root exactly
    at 0 is not returned; a double root (a tangency) may be missed by the chain, which finds
    sign changes.

    >>> positive_roots(np.array([[1.0, -3.0, 2.0], [1.0, 0.0, 1.0]]), "chain")
    array([[ 1.,  2.],
           [nan, nan]])
    """
    if method not in (None, "eig", "chain"):
        raise ValueError(f"method must be 'eig' or 'chain', got {method!r}")
    coefficients = np.asarray(coefficients, dtype=np.float64)
    count, width = coefficients.shape
    result = np.full((count, max(width - 1, 0)), np.nan)
    if width < 2 or count == 0:
        return result
    with np.errstate(divide="ignore", invalid="ignore", over="ignore", under="ignore"):
        if (method or ("chain" if count >= CHAIN_BATCH else "eig")) == "eig":
            return _eigenvalue_roots(coefficients)
        scaled, bound, usable = _unit_scaled(coefficients)
        rows = np.flatnonzero(usable)
        # The chain runs once per degree: leading zeros would cost a level each for nothing.
        first = (scaled[rows] != 0).argmax(axis=1)
        for start in set(first.tolist()):
            group = rows[first == start]
            result[group, : width - 1 - start] = _chain_roots(scaled[group, start:]) * bound[group, None]
    return result


def _eigenvalue_roots(coefficients: FloatArray) -> FloatArray:
    """The positive real roots from the eigenvalues of companion matrices, all in one LAPACK call:
    each row's polynomial, stripped of its leading zeros and of its trailing ones (roots at 0),
    has a companion of its own degree d in the top-left corner of a common square matrix whose
    other diagonal entries are −1, eigenvalues that LAPACK's balancing isolates at once and that
    are not positive. Columns that are zero in every row go first, so the matrices are as small
    as the widest polynomial allows."""
    count, width = coefficients.shape
    result = np.full((count, width - 1), np.nan)
    nonzero = (coefficients != 0) & np.isfinite(coefficients).all(axis=1, keepdims=True)
    present = np.flatnonzero(nonzero.any(axis=0))
    if present.size < 2:
        return result
    start, stop = int(present[0]), int(present[-1]) + 1
    coefficients, nonzero = coefficients[:, start:stop], nonzero[:, start:stop]
    size = stop - start - 1
    first = nonzero.argmax(axis=1)
    degree = size - first - nonzero[:, ::-1].argmax(axis=1)  # trailing zeros dropped
    degree[~nonzero.any(axis=1)] = 0
    lines = np.arange(count)
    index = np.arange(size)
    # the companion's first row: −c[f + j + 1]/c[f] for j < d
    taken = np.minimum(first[:, None] + 1 + index, size)
    monic = coefficients[lines[:, None], taken] / coefficients[lines, first][:, None]
    inside = index < degree[:, None]
    if not np.isfinite(monic[inside]).all():
        # coefficients too far apart for the quotients: the polynomials scaled to roots in the
        # unit disc instead (Fujiwara's bound), and the roots scaled back
        scaled, bound, _ = _unit_scaled(coefficients)
        return np.concatenate(
            (_eigenvalue_roots(scaled) * bound[:, None], np.full((count, width - 1 - size), np.nan)), axis=1
        )
    companion = np.zeros((count, size, size))
    companion[:, index, index] = np.where(inside, 0.0, -1.0)
    companion[:, 0, :] = np.where(inside, -monic, companion[:, 0, :])
    below = index[:-1]
    companion[:, below + 1, below] = (below + 1 < degree[:, None]).astype(np.float64)
    values = np.linalg.eigvals(companion[degree > 0])
    real = (np.abs(values.imag) <= REAL_TOLERANCE * np.abs(values)) & (values.real > 0)
    found = np.where(real, values.real, np.nan)
    found.sort(axis=1)
    result[degree > 0, :size] = found
    return result


def _values_and_slopes(columns: FloatArray, x: FloatArray) -> tuple[FloatArray, FloatArray]:
    """p(x) and p'(x) by Horner's scheme, for coefficients given as columns: `columns[i]` holds
    the coefficient of power d - i for each x (shape (d + 1,) + x.shape)."""
    value = np.broadcast_to(columns[0], x.shape).copy()
    slope = np.zeros_like(x)
    for i in range(1, columns.shape[0]):
        slope *= x
        slope += value
        value *= x
        value += columns[i]
    return value, slope


def _chain_roots(scaled: FloatArray) -> FloatArray:
    """Roots in (0, 1) of polynomials whose roots all lie in the unit disc, by the derivative
    chain (Gauss–Lucas keeps every derivative's roots in the disc too)."""
    count, width = scaled.shape
    degree = width - 1
    levels = [scaled]
    for order in range(degree, 1, -1):
        levels.append(levels[-1][:, :-1] * np.arange(order, 0, -1, dtype=np.float64))
    levels.reverse()  # levels[k - 1] has degree k
    linear = -levels[0][:, 1] / levels[0][:, 0]
    roots = np.where((linear > 0) & (linear < 1), linear, np.nan)[:, None]
    for k in range(2, degree + 1):
        # Brackets between 0, the sorted roots of the derivative, and 1; a missing root (NaN,
        # sorted last) becomes 1, which leaves empty brackets at the end.
        edges = np.ones((count, k + 1))
        edges[:, 0] = 0.0
        inner = np.sort(roots, axis=1)
        edges[:, 1:k] = np.where(np.isnan(inner), 1.0, inner)
        coefficients = levels[k - 1]
        values, slopes = _values_and_slopes(coefficients.T[:, :, None], edges)
        has = (values[:, :-1] * values[:, 1:] < 0) & (edges[:, 1:] > edges[:, :-1])
        found = np.flatnonzero(has)
        roots = np.full(count * k, np.nan)
        if found.size:
            rows = found // k
            low = found + rows  # the same bracket's low end in the (count, k + 1) edge arrays
            flat_edges, flat_values, flat_slopes = edges.ravel(), values.ravel(), slopes.ravel()
            roots[found] = _bracketed(
                coefficients.T[:, rows],
                flat_edges[low],
                flat_edges[low + 1],
                (flat_values[low], flat_slopes[low]),
                (flat_values[low + 1], flat_slopes[low + 1]),
                CHAIN_TOLERANCE if k == degree else LEVEL_TOLERANCE,
            )
        roots = roots.reshape(count, k)
    return np.sort(roots, axis=1)


def _bracketed(
    columns: FloatArray,
    low: FloatArray,
    high: FloatArray,
    at_low: tuple[FloatArray, FloatArray],
    at_high: tuple[FloatArray, FloatArray],
    tolerance: float,
) -> FloatArray:
    """The root of each bracket over which its polynomial changes sign and is monotonic.

    Newton steps from the latest point, kept inside the bracket; where a step would leave it, or
    where a Newton step did not halve the bracket (far from a root of a high-degree polynomial,
    Newton crawls), the bracket is halved instead, in ratio when it does not start at 0, so that
    it at least halves every two iterations. Converged brackets leave the working arrays, so late
    iterations cost only what is left."""
    sign = np.where(at_high[0] > 0, 1.0, -1.0)
    columns = columns * sign  # now every polynomial is negative at its bracket's low end
    a, b = low, high
    # The first point: a Newton step from the end with the smaller value, or the middle.
    f_low, f_high = sign * at_low[0], sign * at_high[0]
    from_low = -f_low <= f_high
    newton = np.where(from_low, a - at_low[0] / at_low[1], b - at_high[0] / at_high[1])
    x = np.where((newton > a) & (newton < b), newton, 0.5 * (a + b))
    result = np.empty_like(low)
    index = np.arange(low.size)
    moved = b - a
    for _ in range(CHAIN_ITERATIONS):
        value, slope = _values_and_slopes(columns, x)
        below = value < 0
        a = np.where(below, x, a)
        b = np.where(below, b, x)
        step = value / slope
        newton = x - step
        # As in rtsafe: Newton only while its steps at least halve, step after step.
        take = (newton > a) & (newton < b) & (np.abs(step) <= 0.5 * moved)
        middle = np.where(a > 0, np.sqrt(a * b), 0.5 * b)
        new = np.where(take, newton, middle)
        moved = np.abs(new - x)
        done = (take & (moved <= tolerance * x)) | (b - a <= tolerance * b) | (value == 0)
        if np.any(done):
            result[index[done]] = np.where(value == 0, x, new)[done]
            keep = ~done
            if not np.any(keep):
                break
            index, columns = index[keep], columns[:, keep]
            a, b, moved, new = a[keep], b[keep], moved[keep], new[keep]
        x = new
    else:
        result[index] = x
    return result


def hurwitz(coefficients: FloatArray) -> BoolArray:
    """Whether every root of each row's polynomial (highest power first) lies strictly in the
    left half-plane, by the Routh array: all entries of its first column have the sign of the
    leading coefficient. A zero entry means a root on or across the imaginary axis (a Hurwitz
    polynomial has none), so no special cases are needed. A leading coefficient of 0 or a
    non-finite value gives False.

    >>> hurwitz(np.array([[1.0, 3.0, 3.0, 1.0], [1.0, 1.0, 4.0, 30.0], [1.0, 0.0, 1.0, 0.0]]))
    array([ True, False, False])
    """
    coefficients = np.asarray(coefficients, dtype=np.float64)
    count, width = coefficients.shape
    degree = width - 1
    lead = coefficients[:, :1]
    ok: BoolArray = np.isfinite(coefficients).all(axis=1) & (lead[:, 0] != 0)
    if degree <= 0:
        return ok
    columns = degree // 2 + 1
    upper = np.zeros((count, columns))
    lower = np.zeros((count, columns))
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        upper[:, : (degree + 2) // 2] = coefficients[:, 0::2] / lead
        lower[:, : (degree + 1) // 2] = coefficients[:, 1::2] / lead
        for _ in range(degree - 1):
            ok &= lower[:, 0] > 0  # past a zero or negative pivot the row is rubbish, and ignored
            upper[:, :-1] = upper[:, 1:] - (upper[:, :1] / lower[:, :1]) * lower[:, 1:]
            upper[:, -1] = 0.0
            upper, lower = lower, upper
        ok &= lower[:, 0] > 0
    return ok
