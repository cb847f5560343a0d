"""Balls-in-bins Gram matrices of BISR and Toeplitz strategies, checked entry by entry against
the strategy matrices built densely in numpy from their definitions."""

import decimal
import inspect
import math
from fractions import Fraction

import numpy as np
import pytest

import zelko_accounting as z

NAN = math.nan
INF = math.inf
U64_MAX = 2**64 - 1

LR_TEXT = (
    "Invalid parameter: LR-weighted BISR accounting is unsupported: the schedule does not alter "
    "the deployed BISR encoder or noise. Omit lr_schedule and recalibrate with the unweighted "
    "mechanism, or use BandMF/BLT for a schedule-shaped workload."
)

# ---------------------------------------------------------------------------
# Independent references


def lower_toeplitz(first_column, n):
    w = np.zeros(n)
    k = min(n, len(first_column))
    w[:k] = np.asarray(first_column, dtype=float)[:k]
    return np.array([[w[i - j] if i >= j else 0.0 for j in range(n)] for i in range(n)])


def bisr_dense_strategy(coefficients, n, momentum=0.0):
    """The effective strategy: inverse of the banded Toeplitz matrix, then the momentum filter
    beta^(i-j) applied on the left."""
    inverse = np.linalg.inv(lower_toeplitz(coefficients, n))
    return lower_toeplitz(momentum ** np.arange(n), n) @ inverse


def bins_matrix(n, b, cap):
    """n x b membership: step p belongs to bin p % b when its epoch p // b is below
    E = min(ceil(n / b), cap)."""
    epochs = -(-n // b) if cap is None else min(-(-n // b), cap)
    member = np.zeros((n, b))
    for p in range(n):
        if p // b < epochs:
            member[p, p % b] = 1.0
    return member


def dense_bin_gram(c, b, cap, normalized):
    """G = B^T |C|^T |C| B with every column of |C| scaled to unit norm when normalized."""
    a = np.abs(c)
    if normalized:
        a = a / np.linalg.norm(a, axis=0)
    member = bins_matrix(c.shape[0], b, cap)
    return (member.T @ (a.T @ a) @ member).ravel()


def assert_entries_close(got, truth, rel=1e-12):
    assert len(got) == len(truth)
    np.testing.assert_allclose(np.array(got), truth, rtol=rel, atol=1e-300)


# ---------------------------------------------------------------------------
# Surface

SIGNATURES = {
    "bisr_gram_matrix":
        "(coefficients, n_steps, min_sep=1, max_participations=None, normalized=True, "
        "momentum=0.0)",
    "bisr_gram_matrix_lr":
        "(coefficients, momentum, n_steps, min_sep, max_participations, normalized, lr_weights)",
    "toeplitz_gram_matrix":
        "(strategy_coef, n_steps, min_sep=1, max_participations=None, normalized=True)",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_and_docstring(name):
    fn = getattr(z, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__module__ == "zelko_accounting" and fn.__self__ is None
    if name != "bisr_gram_matrix_lr":
        assert ("NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
                "never skipped in favour of a smaller finite value.") in fn.__doc__
        assert "row-major" in fn.__doc__ and "bins per epoch" in fn.__doc__
    else:
        assert "migration error" in fn.__doc__ and "always" in fn.__doc__


def test_registered_beside_the_bisr_functions():
    names = z.__all__
    order = ["bisr_normalized_sensitivity_squared", "bisr_gram_matrix", "bisr_gram_matrix_lr",
             "toeplitz_gram_matrix", "bisr_strategy_coefficients"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


# ---------------------------------------------------------------------------
# Known matrices


@pytest.mark.parametrize("args, kwargs, expected", [
    # C is the identity: only p = q pairs count.
    (([1.0, 0.0], 4, 2), {"normalized": False}, [2.0, 0.0, 0.0, 2.0]),
    (([1.0, 0.0], 4, 2), {}, [2.0, 0.0, 0.0, 2.0]),
    # One epoch, s = 1, 0.5.
    (([1.0, -0.5], 2, 2), {"normalized": False}, [1.25, 0.5, 0.5, 1.0]),
    (([1.0, -0.5], 4, 2), {"max_participations": 0}, [0.0] * 4),
    # Bins 1 and 2 hold no step below n_steps.
    (([1.0, 0.5], 1, 3), {}, [1.0] + [0.0] * 8),
    (([1.0, 0.5], 1, 3), {"normalized": False}, [1.0] + [0.0] * 8),
    # s[0]^2 underflows, which only the normalization needs.
    (([1e200, 1.0], 2), {"normalized": False}, [0.0]),
])
def test_bisr_known(args, kwargs, expected):
    assert z.bisr_gram_matrix(*args, **kwargs) == expected


@pytest.mark.parametrize("coef", [[3.0, 4.0], [3.0, -4.0], (3, 4)])
def test_toeplitz_known(coef):
    assert z.toeplitz_gram_matrix(coef, 2, 2, normalized=False) == [25.0, 12.0, 12.0, 9.0]
    assert z.toeplitz_gram_matrix(coef, 2, 2) == [1.0, 0.8, 0.8, 1.0]
    assert z.toeplitz_gram_matrix(coef, 2, normalized=False) == [58.0]
    assert z.toeplitz_gram_matrix(coef, 2) == [pytest.approx(3.6, rel=1e-15)]
    assert z.toeplitz_gram_matrix(coef, 4, 2, normalized=False) == [50.0, 36.0, 36.0, 34.0]
    assert z.toeplitz_gram_matrix(coef, 4, 2, 1, False) == [25.0, 12.0, 12.0, 25.0]
    assert z.toeplitz_gram_matrix(coef, 4, 2, max_participations=0) == [0.0] * 4


@pytest.mark.parametrize("normalized", [False, True])
def test_toeplitz_steps_beyond_the_band(normalized):
    assert z.toeplitz_gram_matrix([1.0], 3, 2, normalized=normalized) == [2.0, 0.0, 0.0, 1.0]


# ---------------------------------------------------------------------------
# Dense truth

CAPS = [None, 0, 1, 2, 40]


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 13])
@pytest.mark.parametrize("momentum", [0.0, 0.4, 0.85])
def test_bisr_against_the_dense_strategy(n, momentum):
    rng = np.random.default_rng(1000 * n + int(100 * momentum))
    for p in (2, 3, 5):
        c = [1.0 + 0.5 * rng.uniform(-1, 1)] + list(rng.uniform(-0.7, 0.7, p - 1))
        strategy = bisr_dense_strategy(c, n, momentum)
        for b in range(1, 6):
            for cap in CAPS:
                for normalized in (False, True):
                    got = z.bisr_gram_matrix(c, n, b, cap, normalized, momentum)
                    assert_entries_close(got, dense_bin_gram(strategy, b, cap, normalized))


@pytest.mark.parametrize("n", [1, 2, 4, 7, 12, 20])
def test_toeplitz_against_the_dense_strategy(n):
    rng = np.random.default_rng(n)
    for length in (1, 2, 3, 6, 25):
        w = list(rng.uniform(-2.0, 2.0, length))
        strategy = lower_toeplitz(np.abs(w), n)
        for b in range(1, 7):
            for cap in CAPS:
                for normalized in (False, True):
                    got = z.toeplitz_gram_matrix(w, n, b, cap, normalized)
                    assert_entries_close(got, dense_bin_gram(strategy, b, cap, normalized))


def test_matrices_are_symmetric_and_positive_semidefinite():
    # The form the balls-in-bins sampler factors: a b x b Gram matrix.
    rng = np.random.default_rng(3)
    for b in (1, 3, 6):
        for g in (z.bisr_gram_matrix([1.0, -0.6, 0.1], 30, b, momentum=0.3),
                  z.toeplitz_gram_matrix(list(rng.uniform(0.1, 1.0, 9)), 30, b)):
            m = np.array(g).reshape(b, b)
            assert np.array_equal(m, m.T)
            assert np.linalg.eigvalsh(m).min() >= -1e-12 * np.abs(m).max()


def test_bisr_with_non_negative_column_matches_toeplitz_of_that_column():
    # The two routes take the same products in the same order: unnormalized they agree
    # bit for bit once the strategy column is known.
    for c, n in (([1.0, -0.5], 9), ([2.0, -1.0, 0.1], 14)):
        s = z.bisr_strategy_coefficients(c, n)
        for b in (1, 2, 4):
            assert z.bisr_gram_matrix(c, n, b, normalized=False) == \
                z.toeplitz_gram_matrix(s, n, b, normalized=False)


# ---------------------------------------------------------------------------
# Exact sums


def bin_steps(n, b, cap):
    epochs = -(-n // b) if cap is None else min(-(-n // b), cap)
    return [[i + e * b for e in range(epochs) if i + e * b < n] for i in range(b)]


def exact_toeplitz_gram(coef, n, b, cap, normalized):
    """Entry (i, j) in rationals: column c of C holds |coef[r - c]| in rows c <= r < n."""
    w = [abs(Fraction(v)) for v in coef]

    def inner(p, q):
        top = max(p, q)
        return sum((w[r - p] * w[r - q] for r in range(top, min(n, min(p, q) + len(w)))),
                   Fraction(0))

    norm_squared = [inner(c, c) for c in range(n)]
    steps = bin_steps(n, b, cap)
    with decimal.localcontext() as ctx:
        ctx.prec = 40

        def term(p, q):
            ip = inner(p, q)
            if not normalized:
                return ip
            product = norm_squared[p] * norm_squared[q]
            root = (decimal.Decimal(product.numerator) / product.denominator).sqrt()
            return decimal.Decimal(ip.numerator) / ip.denominator / root

        zero = decimal.Decimal(0) if normalized else Fraction(0)
        return [float(sum((term(p, q) for p in steps[i] for q in steps[j]), zero))
                for i in range(b) for j in range(b)]


@pytest.mark.parametrize("coef", [
    [1.0, -0.5, 0.25, 0.375],
    [0.75, 0.125],
    [2.0, -1.5, 0.625, 0.25, -0.125, 0.0625, 1.0, 0.5, -0.25],
])
@pytest.mark.parametrize("n, b, cap", [
    (1, 1, None), (5, 2, None), (17, 3, None), (17, 4, 2), (40, 6, None), (40, 9, 3),
    (33, 40, None), (60, 1, None),
])
def test_toeplitz_against_exact_rationals(coef, n, b, cap):
    # Coefficients of a few binary digits: every product and partial sum is a double, so the
    # unnormalized matrix is exact; the normalized one rounds once per quotient.
    assert z.toeplitz_gram_matrix(coef, n, b, cap, False) == \
        exact_toeplitz_gram(coef, n, b, cap, False)
    np.testing.assert_allclose(z.toeplitz_gram_matrix(coef, n, b, cap, True),
                               exact_toeplitz_gram(coef, n, b, cap, True), rtol=1e-13, atol=0)


def stated_bisr_gram(s, n, b, cap, normalized):
    """The stated loops over the strategy column s, in doubles: per pair of steps the sum of
    |s[u + d] * s[u]| over the shared rows in ascending u from 0.0, divided by the column norms
    (square roots of sums of squares in index order), accumulated in bin order."""
    steps = bin_steps(n, b, cap)
    norms = []
    for c in range(n):
        q = 0.0
        for t in range(n - c):
            q = q + s[t] * s[t]
        norms.append(math.sqrt(q))
    g = [0.0] * (b * b)
    for i in range(b):
        for j in range(i, b):
            total = 0.0
            for p in steps[i]:
                for q in steps[j]:
                    d = abs(p - q)
                    ip = 0.0
                    for u in range(n - max(p, q)):
                        ip = ip + abs(s[u + d] * s[u])
                    total = total + (ip / (norms[p] * norms[q]) if normalized else ip)
            g[i * b + j] = g[j * b + i] = total
    return g


@pytest.mark.parametrize("coef, n, b, cap", [
    ([1.0, -0.5, 0.1], 40, 3, None),
    ([2.0, -1.0, 0.1], 33, 5, 2),
    ([1.0, -0.9, 0.2], 25, 1, None),
    ([1.3, 0.4, -0.25, 0.3], 37, 37, None),
])
@pytest.mark.parametrize("normalized", [False, True])
def test_bisr_bits_of_the_stated_loops(coef, n, b, cap, normalized):
    s = z.bisr_strategy_coefficients(coef, n)
    assert z.bisr_gram_matrix(coef, n, b, cap, normalized) == \
        stated_bisr_gram(s, n, b, cap, normalized)


# ---------------------------------------------------------------------------
# Refusals

FAILURES = [
    (z.bisr_gram_matrix, ([1.0], 0, 0), {"momentum": NAN}, ValueError,
     "Invalid parameter: BISR bandwidth must be >= 2 (coefficients length), got 1"),
    (z.bisr_gram_matrix, ([1.0, NAN], 4), {}, ValueError,
     "Invalid parameter: BISR coefficients must be finite, found NaN at index 1"),
    (z.bisr_gram_matrix, ([0.0, 1.0], 4), {"max_participations": 0}, ValueError,
     "Invalid parameter: c\u0303_0 (first coefficient) must have magnitude >= 1e-30"),
    (z.bisr_gram_matrix, ([1.0, 0.5], 0), {}, ValueError,
     "Invalid parameter: n_steps must be >= 1"),
    (z.bisr_gram_matrix, ([1.0, 0.5], 4, 0), {}, ValueError,
     "Invalid parameter: min_sep must be >= 1"),
    (z.bisr_gram_matrix, ([1.0, 0.5], 4), {"momentum": 1.0}, ValueError,
     "Invalid parameter: momentum must be in [0, 1), got 1"),
    (z.bisr_gram_matrix, ([1e-20, 1.0], 20, 20), {}, RuntimeError,
     "Numerical error: BISR forward recurrence produced a non-finite value at index 15"),
    (z.bisr_gram_matrix, ([1e200, 1.0], 2), {}, RuntimeError,
     "Numerical error: BISR column norm is invalid at column 0"),
    # s = 1e-170, 1e-160: the last column holds only s[0], whose square underflows.
    (z.bisr_gram_matrix, ([1e170, -1e180], 2, 2), {}, RuntimeError,
     "Numerical error: BISR column norm is invalid at column 1"),
    (z.bisr_gram_matrix, ([1.0, -1e154], 3), {"normalized": False}, RuntimeError,
     "Numerical error: BISR Gram matrix is non-finite"),
    (z.toeplitz_gram_matrix, ([], 0, 0), {}, ValueError,
     "Invalid parameter: strategy_coef must be non-empty"),
    (z.toeplitz_gram_matrix, ([1.0, INF], 4), {}, ValueError,
     "Invalid parameter: strategy_coef must contain only finite values"),
    (z.toeplitz_gram_matrix, ([1.0, NAN], 4), {}, ValueError,
     "Invalid parameter: strategy_coef must contain only finite values"),
    (z.toeplitz_gram_matrix, ([-0.0, 1.0], 4), {}, ValueError,
     "Invalid parameter: strategy_coef[0] must be non-zero"),
    (z.toeplitz_gram_matrix, ([0.0], 0), {}, ValueError,
     "Invalid parameter: strategy_coef[0] must be non-zero"),
    (z.toeplitz_gram_matrix, ([1.0], 0, 0), {}, ValueError,
     "Invalid parameter: n_steps must be >= 1"),
    (z.toeplitz_gram_matrix, ([1.0], 3, 0), {}, ValueError,
     "Invalid parameter: min_sep must be >= 1"),
    (z.toeplitz_gram_matrix, ([5e-324], 1), {}, RuntimeError,
     "Numerical error: Toeplitz Gram matrix is non-finite"),
    # Steps beyond the band share nothing; the squared norm of a column still underflows.
    (z.toeplitz_gram_matrix, ([5e-324], 6, 2), {}, RuntimeError,
     "Numerical error: Toeplitz Gram matrix is non-finite"),
    # The norms 1e-170 (columns holding only the first coefficient) and ~1e-155 have an
    # underflowing product, and 1e-170 an underflowing square.
    (z.toeplitz_gram_matrix, ([1e-170, 1e-155], 7, 3), {}, RuntimeError,
     "Numerical error: Toeplitz Gram matrix is non-finite"),
]


@pytest.mark.parametrize("fn, args, kwargs, exc, text", FAILURES)
def test_refusals(fn, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text


def test_only_normalization_needs_the_norms():
    assert z.bisr_gram_matrix([1e200, 1.0], 2, normalized=False) == [0.0]
    assert z.toeplitz_gram_matrix([5e-324], 1, normalized=False) == [0.0]
    # With one step of one bin only column 0 is normalized; its norm is subnormal.
    assert z.bisr_gram_matrix([1e170, -1e180], 2, 1, 1) == [pytest.approx(1.0, rel=1e-3)]
    # With no epoch the recurrence never runs.
    assert z.bisr_gram_matrix([1e-20, 1.0], 20, 20, 0) == [0.0] * 400


@pytest.mark.parametrize("args", [
    ([1.0, -0.5], 0.0, 4, 2, None, True, [1.0] * 4),
    ([1.0, -0.5], 0.9, 4, 2, 3, False, []),
    # No value is checked.
    ([], NAN, 0, 0, 0, True, [NAN]),
])
def test_lr_variant_always_refuses(args):
    with pytest.raises(ValueError) as info:
        z.bisr_gram_matrix_lr(*args)
    assert str(info.value) == LR_TEXT
    names = list(inspect.signature(z.bisr_gram_matrix_lr).parameters)
    with pytest.raises(ValueError):
        z.bisr_gram_matrix_lr(**dict(zip(names, args)))


def test_lr_variant_converts_first():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'lr_weights'"):
        z.bisr_gram_matrix_lr([1.0, -0.5], 0.0, 4, 2, None, True)
    for bad, exc, name in [
        ((["x"], 0.0, 4, 2, None, True, []), TypeError, "coefficients"),
        (([1.0], "0", 4, 2, None, True, []), TypeError, "momentum"),
        (([1.0], 0.0, -1, 2, None, True, []), OverflowError, "n_steps"),
        (([1.0], 0.0, 4, 2.0, None, True, []), TypeError, "min_sep"),
        (([1.0], 0.0, 4, 2, -1, True, []), OverflowError, "max_participations"),
        (([1.0], 0.0, 4, 2, None, 1, []), TypeError, "normalized"),
        (([1.0], 0.0, 4, 2, None, True, "abc"), TypeError, "lr_weights"),
    ]:
        with pytest.raises(exc) as info:
            z.bisr_gram_matrix_lr(*bad)
        assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("fn", [z.bisr_gram_matrix, z.toeplitz_gram_matrix])
def test_conversions(fn):
    coef = [1.0, -0.5]
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'") as info:
        fn(coef, 4, normalized=1)
    assert info.value.__notes__ == ["while processing 'normalized'"]
    assert fn(coef, 4, 2, normalized=np.bool_(False)) == fn(coef, 4, 2, normalized=False)
    assert fn(coef, 4, 2, None) == fn(coef, 4, 2)
    for kwargs, exc, name in [({"n_steps": -1}, OverflowError, "n_steps"),
                              ({"min_sep": 2.0}, TypeError, "min_sep"),
                              ({"max_participations": 2**64}, OverflowError, "max_participations")]:
        call = {"n_steps": 4, **kwargs}
        with pytest.raises(exc) as info:
            fn(coef, **call)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    # Conversion failures come before every check.
    with pytest.raises(TypeError):
        fn([], 0, 0, None, "yes")


# ---------------------------------------------------------------------------
# Sizes without an upper bound


@pytest.mark.parametrize("b", [2**32, 2**32 + 1, 2**20, U64_MAX])
def test_huge_bin_counts_raise_memory_error(b):
    # b*b at or past 2^64 must not wrap to a small size; b*b beyond memory is refused before
    # anything is written, also when the result would be all zeros.
    for cap in (None, 0):
        with pytest.raises(MemoryError):
            z.bisr_gram_matrix([1.0, -0.5], 4, b, cap)
        with pytest.raises(MemoryError):
            z.toeplitz_gram_matrix([1.0, -0.5], 4, b, cap)
    assert z.toeplitz_gram_matrix([1.0], 1) == [1.0]


def test_huge_step_counts():
    with pytest.raises(MemoryError):
        z.bisr_gram_matrix([1.0, -0.5], U64_MAX, 2, 1)
    assert z.bisr_gram_matrix([1.0, -0.5], U64_MAX, 2, 0) == [0.0] * 4
    # The Toeplitz fill allocates nothing that grows with n: far from the end every column
    # holds the whole band (norm 5).
    assert z.toeplitz_gram_matrix([3.0, 4.0], U64_MAX, 2, 2, False) == [50.0, 36.0, 36.0, 50.0]
    assert z.toeplitz_gram_matrix([3.0, 4.0], U64_MAX, 2, 2) == [2.0, 1.44, 1.44, 2.0]
