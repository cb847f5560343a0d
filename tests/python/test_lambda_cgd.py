"""lambda-CGD strategies: sensitivities, the largest column norm and the balls-in-bins Gram
matrix, checked against the strategy matrix built densely in numpy and against brute force
over every participation pattern."""

import inspect
import itertools
import math
from fractions import Fraction

import mpmath
import numpy as np
import pytest

import zelko_accounting as z

NAN = math.nan
U64_MAX = 2**64 - 1
REL = 1e-12

# ---------------------------------------------------------------------------
# Independent references


def first_column(lam, beta, n):
    """c_t = sum_k lam^k beta^(t-k), by the non-negative recurrence c_t = beta c_(t-1) + lam^t."""
    c = np.zeros(n)
    for t in range(n):
        c[t] = (beta * c[t - 1] if t else 0.0) + lam**t
    return c


def strategy(lam, beta, n):
    c = first_column(lam, beta, n)
    return np.array([[c[r - j] if r >= j else 0.0 for j in range(n)] for r in range(n)])


def normalized(c):
    return c / np.linalg.norm(c, axis=0)


def participations(n, min_sep, cap):
    k = -(-n // min_sep)
    return k if cap is None else min(k, cap)


def pattern_value(c, rounds):
    return float(np.sum(c[:, list(rounds)].sum(axis=1) ** 2)) if rounds else 0.0


def brute_sensitivity(c, min_sep, cap):
    """max over 0/1 patterns with ones >= min_sep apart, at most cap of them, of ||C u||^2."""
    n = c.shape[1]
    best = 0.0
    for size in range(1, (n if cap is None else min(n, cap)) + 1):
        for rounds in itertools.combinations(range(n), size):
            if all(b - a >= min_sep for a, b in zip(rounds, rounds[1:])):
                best = max(best, pattern_value(c, rounds))
    return best


def first_pattern(c, min_sep, k):
    return pattern_value(c, [a * min_sep for a in range(k)])


def dense_gram(lam, beta, n, min_sep, cap, norm):
    c = strategy(lam, beta, n)
    if norm:
        c = normalized(c)
    epochs = participations(n, min_sep, cap)
    rho = max(lam, beta)
    b = min_sep
    g = np.zeros((b, b))
    for i in range(b):
        for j in range(b):
            for p in range(i, min(n, epochs * b), b):
                for q in range(j, min(n, epochs * b), b):
                    if rho == 0.0 and p != q:
                        continue
                    if rho > 0.0 and rho ** abs(p - q) / (1 - rho * rho) < 1e-15:
                        continue
                    g[i, j] += c[:, p] @ c[:, q]
    return g


def close(got, expected, rel=REL):
    return got == pytest.approx(expected, rel=rel, abs=1e-300)


# ---------------------------------------------------------------------------
# Signatures and conversions

SIGNATURES = {
    "lambda_cgd_sensitivity_squared": "(lambda_, n_steps, min_sep=1, max_participations=None, "
    "momentum=0.0)",
    "lambda_cgd_normalized_sensitivity_squared": "(lambda_, n_steps, min_sep=1, "
    "max_participations=None, momentum=0.0)",
    "lambda_cgd_max_column_norm": "(lambda_, n_steps)",
    "lambda_cgd_gram_matrix": "(lambda_, n_steps, min_sep=1, max_participations=None, "
    "normalized=True, momentum=0.0)",
    "lambda_cgd_gram_matrix_lr": "(lambda_, momentum, n_steps, min_sep, max_participations, "
    "normalized, lr_weights)",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_and_docstring(name):
    fn = getattr(z, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n" \
        "never skipped in favour of a smaller finite value." in fn.__doc__
    assert name in z.__all__


def test_registration_order():
    names = [n for n in z.__all__ if n.startswith("lambda_cgd") or n in (
        "toeplitz_minsep_sensitivity_squared", "bisr_sensitivity_squared")]
    assert names[1:6] == list(SIGNATURES)


def test_keywords_and_defaults():
    assert z.lambda_cgd_sensitivity_squared(lambda_=0.5, n_steps=4, min_sep=2,
                                            max_participations=None, momentum=0.0) == 3.203125
    assert z.lambda_cgd_sensitivity_squared(0.5, 4, 2) == 3.203125
    assert z.lambda_cgd_gram_matrix(0.5, 4, 2) == z.lambda_cgd_gram_matrix(0.5, 4, 2, None, True)
    assert z.lambda_cgd_gram_matrix(0.5, 4, 2, normalized=np.bool_(False)) == \
        [3.203125, 1.90625, 1.90625, 2.8125]


@pytest.mark.parametrize("call, exc", [
    (lambda: z.lambda_cgd_sensitivity_squared(0.5, 4.0), TypeError),
    (lambda: z.lambda_cgd_sensitivity_squared(0.5, -1), OverflowError),
    (lambda: z.lambda_cgd_sensitivity_squared(0.5, 2**64), OverflowError),
    (lambda: z.lambda_cgd_sensitivity_squared("0.5", 4), TypeError),
    (lambda: z.lambda_cgd_normalized_sensitivity_squared(0.5, 4, 1, -2), OverflowError),
    (lambda: z.lambda_cgd_max_column_norm(0.5), TypeError),
    (lambda: z.lambda_cgd_gram_matrix(0.5, 4, 2, None, 1), TypeError),
    (lambda: z.lambda_cgd_gram_matrix_lr(0.5, 0.0, 4, 2, None, True, ["a"]), TypeError),
    (lambda: z.lambda_cgd_gram_matrix_lr(0.5, 0.0, 4, 2, None, True), TypeError),
])
def test_conversion_failures(call, exc):
    with pytest.raises(exc):
        call()


# ---------------------------------------------------------------------------
# Parameter checks

@pytest.mark.parametrize("args, message", [
    ((1.0, 5), "lambda must be in [0, 1), got 1"),
    ((NAN, 5), "lambda must be in [0, 1), got NaN"),
    ((1.0, 0, 0), "lambda must be in [0, 1), got 1"),
    ((0.5, 0), "n_steps must be >= 1"),
    ((0.5, 5, 0), "min_sep must be >= 1"),
    ((0.5, 5, 1, None, -0.1), "momentum must be in [0, 1), got -0.1"),
    ((0.5, 5, 1, None, NAN), "momentum must be in [0, 1), got NaN"),
    ((0.5, 5, 1, None, 1.0), "momentum must be in [0, 1), got 1"),
])
def test_parameter_errors(args, message):
    for fn in (z.lambda_cgd_sensitivity_squared, z.lambda_cgd_normalized_sensitivity_squared):
        with pytest.raises(ValueError) as info:
            fn(*args)
        assert str(info.value) == "Invalid parameter: " + message
    lam, n = args[0], args[1]
    b = args[2] if len(args) > 2 else 1
    rest = (None, True, args[4]) if len(args) > 4 else ()
    with pytest.raises(ValueError) as info:
        z.lambda_cgd_gram_matrix(lam, n, b, *rest)
    assert str(info.value) == "Invalid parameter: " + message


def test_max_column_norm_errors():
    with pytest.raises(ValueError, match=r"^Invalid parameter: n_steps must be >= 1$"):
        z.lambda_cgd_max_column_norm(0.5, 0)
    with pytest.raises(ValueError, match=r"^Invalid parameter: lambda must be in \[0, 1\), got 1$"):
        z.lambda_cgd_max_column_norm(1.0, 0)


LR_TEXT = ("LR-weighted lambda-CGD accounting is unsupported: the schedule does not alter the "
           "deployed lambda-CGD encoder or noise. Omit lr_schedule and recalibrate with the "
           "unweighted mechanism, or use BandMF/BLT for a schedule-shaped workload.")


@pytest.mark.parametrize("args", [
    (0.5, 0.0, 10, 2, None, True, [1.0] * 10),
    (5.0, NAN, 0, 0, 3, False, []),
])
def test_gram_matrix_lr_always_refused(args):
    assert len(LR_TEXT) == 233
    with pytest.raises(ValueError) as info:
        z.lambda_cgd_gram_matrix_lr(*args)
    assert str(info.value) == "Invalid parameter: " + LR_TEXT


# ---------------------------------------------------------------------------
# Sensitivities


def test_known_values():
    s = z.lambda_cgd_sensitivity_squared
    assert s(0.0, 100) == 100.0
    assert s(0.5, 10) == 33.34114456176758
    assert s(0.5, 11) == 37.337239265441895
    assert s(0.5, 4, 2) == 3.203125
    assert s(0.5, 4, 2, momentum=0.3) == pytest.approx(5.009284, abs=1e-6)
    assert s(0.9, 120, 10) == pytest.approx(120.61957, abs=1e-5)
    assert s(0.9, 115, 10) == pytest.approx(120.61957, abs=1e-5)
    assert s(0.5, 10, 1, 0) == 0.0
    assert z.lambda_cgd_normalized_sensitivity_squared(0.5, 10, 1, 0) == 0.0
    assert z.lambda_cgd_normalized_sensitivity_squared(0.5, 4, 2) == pytest.approx(2.4850713,
                                                                                   abs=1e-7)
    assert z.lambda_cgd_normalized_sensitivity_squared(0.0, 6, 2) == 3.0
    for lam, beta in [(0.0, 0.0), (0.9, 0.5), (0.3, 0.99)]:
        assert z.lambda_cgd_normalized_sensitivity_squared(lam, 7, 7, momentum=beta) == 1.0
        assert z.lambda_cgd_normalized_sensitivity_squared(lam, 7, 1, 1, beta) == 1.0


@pytest.mark.parametrize("lam", [0.0, 0.3, 0.9])
@pytest.mark.parametrize("beta", [0.0, 0.5, 0.9])
def test_sensitivity_is_the_worst_pattern(lam, beta):
    for n in range(1, 11):
        c = strategy(lam, beta, n)
        for b in range(1, n + 2):
            for cap in (None, 2):
                got = z.lambda_cgd_sensitivity_squared(lam, n, b, cap, beta)
                assert close(got, brute_sensitivity(c, b, cap)), (n, b, cap)


@pytest.mark.parametrize("lam", [0.0, 0.3, 0.9])
@pytest.mark.parametrize("beta", [0.0, 0.5, 0.9])
def test_normalized_sensitivity_is_the_worst_pattern(lam, beta):
    for n in range(1, 11):
        c = normalized(strategy(lam, beta, n))
        for b in range(1, n + 2):
            for cap in (None, 3):
                got = z.lambda_cgd_normalized_sensitivity_squared(lam, n, b, cap, beta)
                worst = brute_sensitivity(c, b, cap)
                assert worst * (1 - 1e-13) <= got <= worst * (1 + REL), (n, b, cap)
                if lam == 0.0 or beta == 0.0:
                    # Then 0, b, 2b, ... is the worst pattern.
                    assert close(got, first_pattern(c, b, participations(n, b, cap)))


def normalized_pairs(lam, beta, n, b):
    """2 + 2 R(p, q) for every pair of columns p + b <= q, from the definition at 40 digits."""
    mpmath.mp.dps = 40
    lam, beta = mpmath.mpf(lam), mpmath.mpf(beta)
    col = [mpmath.fsum(lam**k * beta ** (t - k) for k in range(t + 1)) for t in range(n)]
    # Products of columns p and q = p + d depend on d and on the length n - q.
    prefix = [mpmath.mpf(0)]
    for t in range(n):
        prefix.append(prefix[-1] + col[t] ** 2)
    pairs = {}
    for d in range(b, n):
        acc = mpmath.mpf(0)
        for m in range(1, n - d + 1):
            acc += col[m - 1 + d] * col[m - 1]
            pairs[(n - m - d, n - m)] = 2 + 2 * acc / mpmath.sqrt(prefix[m + d] * prefix[m])
    return pairs


@pytest.mark.parametrize("lam, n, b, cap, beta", [
    (0.5, 12, 4, 2, 0.5),
    (0.8, 200, 20, 2, 0.8),
    (0.5, 12, 6, None, 0.5),
    (0.1, 12, 9, None, 0.1),
])
def test_normalized_sensitivity_finds_later_pairs(lam, n, b, cap, beta):
    # Two participations: the worst pair lies later in the run than 0 and b.
    pairs = normalized_pairs(lam, beta, n, b)
    worst = float(max(pairs.values()))
    assert worst > float(pairs[(0, b)])
    got = z.lambda_cgd_normalized_sensitivity_squared(lam, n, b, cap, beta)
    assert worst * (1 - 1e-14) <= got <= worst * (1 + 1e-13)


@pytest.mark.parametrize("lam", [0.5, 0.9, 0.99])
@pytest.mark.parametrize("b", [1, 3, 10])
def test_many_participations_without_momentum(lam, b):
    for k in (11, 12, 30):
        n = k * b
        exact = first_pattern(strategy(lam, 0.0, n), b, k)
        assert close(z.lambda_cgd_sensitivity_squared(lam, n, b), exact)
        # A cap below ceil(n / b): the pattern still lies in all n rows, whose sum is larger
        # than that of k*b rows.
        longer = n + 4 * b + 3
        capped = first_pattern(strategy(lam, 0.0, longer), b, k)
        assert capped > exact
        assert close(z.lambda_cgd_sensitivity_squared(lam, longer, b, k), capped)


def test_capped_sensitivity_is_not_understated():
    # The cap-12 case with min_sep 10 over 200 steps: the k*b-row value would be 120.61957.
    c = strategy(0.9, 0.0, 200)
    pairwise = first_pattern(c, 10, 12)
    assert pairwise == pytest.approx(122.128, abs=1e-3)
    assert close(z.lambda_cgd_sensitivity_squared(0.9, 200, 10, 12), pairwise)
    c = strategy(0.9, 0.0, 14)
    assert close(z.lambda_cgd_sensitivity_squared(0.9, 14, 1, 11), brute_sensitivity(c, 1, 11))


@pytest.mark.parametrize("gap", [1e-13, 2e-10, 1e-9, 1e-7, 1e-5, 1e-3, -1e-6])
def test_nearly_equal_lambda_and_momentum(gap):
    """Where lambda and momentum nearly coincide the products are still exact."""
    lam = 0.9
    beta = lam + gap
    n = 40
    mpmath.mp.dps = 40
    a, bt = mpmath.mpf(lam), mpmath.mpf(beta)
    col = [mpmath.fsum(a**k * bt ** (t - k) for k in range(t + 1)) for t in range(n)]
    for b in (1, 4):
        k = participations(n, b, None)
        ps = [i * b for i in range(k)]
        exact = mpmath.fsum(
            col[u + abs(p - q)] * col[u] for p in ps for q in ps for u in range(n - max(p, q)))
        got = z.lambda_cgd_sensitivity_squared(lam, n, b, momentum=beta)
        assert close(got, float(exact)), (gap, b)
    g = np.array(z.lambda_cgd_gram_matrix(lam, n, 4, None, False, beta)).reshape(4, 4)
    assert np.allclose(g, dense_gram(lam, beta, n, 4, None, False), rtol=REL, atol=0)


def test_max_column_norm():
    assert z.lambda_cgd_max_column_norm(0.0, 10) == 1.0
    assert z.lambda_cgd_max_column_norm(0.5, 3) == pytest.approx(math.sqrt(1.3125), rel=1e-15)
    assert z.lambda_cgd_max_column_norm(0.9, 1000) == math.sqrt(1 / (1 - 0.9 * 0.9))
    for lam in (0.2, 0.7, 0.95):
        for n in (1, 2, 17):
            assert close(z.lambda_cgd_max_column_norm(lam, n),
                         float(np.linalg.norm(strategy(lam, 0.0, n)[:, 0])))


def test_huge_step_counts():
    # Every step participates: 2^64 - 1 participations without stalling.
    v = z.lambda_cgd_sensitivity_squared(0.5, U64_MAX)
    assert v == pytest.approx(2.0**64 * 3.0 / 0.75, rel=1e-9)
    assert z.lambda_cgd_sensitivity_squared(0.0, U64_MAX) == 2.0**64
    assert z.lambda_cgd_normalized_sensitivity_squared(0.5, U64_MAX, U64_MAX, None, 0.3) == 1.0
    assert z.lambda_cgd_max_column_norm(0.5, U64_MAX) == math.sqrt(1 / 0.75)


# ---------------------------------------------------------------------------
# Gram matrix


def test_gram_known_values():
    assert z.lambda_cgd_gram_matrix(0.5, 4, 2) == pytest.approx(
        [2.4850713, 1.5406790, 1.5406790, 2.4364358], abs=1e-7)
    assert z.lambda_cgd_gram_matrix(0.5, 4, 2, normalized=False) == [3.203125, 1.90625, 1.90625,
                                                                     2.8125]
    assert z.lambda_cgd_gram_matrix(0.0, 5, 2) == [3.0, 0.0, 0.0, 2.0]
    assert z.lambda_cgd_gram_matrix(0.0, 5, 2, normalized=False) == [3.0, 0.0, 0.0, 2.0]
    assert z.lambda_cgd_gram_matrix(0.5, 5, 2, 0) == [0.0] * 4
    row = z.lambda_cgd_gram_matrix(0.01, 20, 2, normalized=False)[:2]
    assert row == pytest.approx([10.00280043, 0.19003500], abs=1e-8)


@pytest.mark.parametrize("lam, beta", [(0.0, 0.0), (0.01, 0.0), (0.5, 0.0), (0.9, 0.3),
                                       (0.2, 0.8), (0.7, 0.7)])
@pytest.mark.parametrize("norm", [False, True])
def test_gram_matches_dense(lam, beta, norm):
    for n in (1, 6, 13, 30):
        for b in (1, 2, 5):
            for cap in (None, 2):
                g = z.lambda_cgd_gram_matrix(lam, n, b, cap, norm, beta)
                assert len(g) == b * b
                m = np.array(g).reshape(b, b)
                assert np.array_equal(m, m.T)
                assert np.allclose(m, dense_gram(lam, beta, n, b, cap, norm), rtol=REL, atol=0)


def test_gram_corner_is_the_sensitivity():
    for beta in (0.3, 0.9):
        g = z.lambda_cgd_gram_matrix(0.5, 30, 3, None, False, beta)
        assert g[0] == z.lambda_cgd_sensitivity_squared(0.5, 30, 3, None, beta)


def test_gram_huge_sizes():
    for b in (2**32, U64_MAX, 3_000_000):
        with pytest.raises(MemoryError):
            z.lambda_cgd_gram_matrix(0.5, 10, b)
    with pytest.raises(MemoryError):
        z.lambda_cgd_gram_matrix(0.5, 10**13, 2)
    with pytest.raises(MemoryError):
        z.lambda_cgd_normalized_sensitivity_squared(0.5, 2**62)
    # Still usable, and the identity strategy over 2^64 - 1 steps is counted.
    assert z.lambda_cgd_gram_matrix(0.0, U64_MAX, 2) == [2.0**63, 0.0, 0.0, 2.0**63]
    assert z.lambda_cgd_gram_matrix(0.5, U64_MAX, 2, 3, False) == pytest.approx(
        z.lambda_cgd_gram_matrix(0.5, 1000, 2, 3, False), rel=1e-12)


# ---------------------------------------------------------------------------
# Near one: every result against exact rational arithmetic

NEAR_ONE = [1 - 10.0**-e for e in range(1, 16)]
SWEEP = ([(v, 0.0) for v in NEAR_ONE] + [(0.0, v) for v in NEAR_ONE] +
         [(v, v) for v in NEAR_ONE] +
         [(u, v) for u in NEAR_ONE for v in NEAR_ONE if u != v] +
         [(v, 0.5) for v in NEAR_ONE] + [(0.3, v) for v in NEAR_ONE])


def exact_column(lam, beta, n):
    """c_t = sum_k lam^k beta^(t-k) in exact rationals, from the definition."""
    lam, beta = Fraction(lam), Fraction(beta)
    return [sum(lam**k * beta ** (t - k) for k in range(t + 1)) for t in range(n)]


def exact_dot(col, n, p, q):
    """<column p, column q> of the n x n strategy, p <= q."""
    return sum(col[r - p] * col[r - q] for r in range(q, n))


def rel_close(got, exact, rel=1e-12):
    return abs(got - exact) <= rel * abs(exact)


@pytest.mark.parametrize("lam, beta", SWEEP)
def test_near_one_agrees_with_exact_rationals(lam, beta):
    mpmath.mp.dps = 40
    for n, b, cap in ((12, 1, None), (13, 3, None), (13, 3, 2), (5, 1, None)):
        k = participations(n, b, cap)
        # Without momentum and with k > 10 the value is that of k*b rows.
        rows = k * b if beta == 0.0 and k > 10 else n
        col = exact_column(lam, beta, rows)
        ps = [a * b for a in range(k)]
        exact = sum(exact_dot(col, rows, min(p, q), max(p, q)) for p in ps for q in ps)
        got = z.lambda_cgd_sensitivity_squared(lam, n, b, cap, beta)
        assert rel_close(got, float(exact)), (n, b, cap, got, float(exact))

        col = exact_column(lam, beta, n)
        dots = {(p, q): exact_dot(col, n, p, q) for p in range(n) for q in range(p, n)}

        def to_mp(x):
            return mpmath.mpf(x.numerator) / x.denominator
        norm = [mpmath.sqrt(to_mp(dots[(p, p)])) for p in range(n)]
        # Correlations rounded once from 40 digits; sums of them lose far less than 1e-12.
        corr = np.array([[float(to_mp(dots[(min(p, q), max(p, q))]) / (norm[p] * norm[q]))
                          for q in range(n)] for p in range(n)])
        worst = max(corr[np.ix_(pat, pat)].sum() for pat in patterns(n, b, k))
        got = z.lambda_cgd_normalized_sensitivity_squared(lam, n, b, cap, beta)
        assert worst * (1 - 1e-12) <= got <= worst * (1 + 1e-12), (n, b, cap, got, worst)

        rho = max(lam, beta)
        for normalized_ in (False, True):
            g = z.lambda_cgd_gram_matrix(lam, n, b, cap, normalized_, beta)
            for i in range(b):
                for j in range(b):
                    terms = [(p, q) for p in range(i, min(n, k * b), b)
                             for q in range(j, min(n, k * b), b)
                             if rho ** abs(p - q) / (1 - rho * rho) >= 1e-15]
                    if normalized_:
                        exact = math.fsum(corr[p, q] for p, q in terms)
                    else:
                        exact = float(sum(dots[(min(p, q), max(p, q))] for p, q in terms))
                    assert rel_close(g[i * b + j], exact), (n, b, cap, normalized_, i, j)
    if beta == 0.0:
        for n in (1, 2, 12, 40):
            col = exact_column(lam, 0.0, n)
            squares = sum(x * x for x in col)
            exact = mpmath.sqrt(mpmath.mpf(squares.numerator) / squares.denominator)
            assert rel_close(z.lambda_cgd_max_column_norm(lam, n), exact), n


def patterns(n, b, k):
    """Every non-empty set of at most k rounds in [0, n) with gaps >= b."""
    out = []

    def extend(first, chosen):
        if chosen:
            out.append(list(chosen))
        if len(chosen) == k:
            return
        for i in range(first, n):
            chosen.append(i)
            extend(i + b, chosen)
            chosen.pop()
    extend(0, [])
    return out


@pytest.mark.parametrize("lam, n, b, beta", [
    (0.99999999, 12, 1, 0.99),
    (0.99, 40, 3, 0.99999999),
    (0.5, 6, 1, 0.999999999),
])
def test_near_one_examples(lam, n, b, beta):
    col = exact_column(lam, beta, n)
    k = participations(n, b, None)
    ps = [a * b for a in range(k)]
    exact = sum(exact_dot(col, n, min(p, q), max(p, q)) for p in ps for q in ps)
    assert rel_close(z.lambda_cgd_sensitivity_squared(lam, n, b, None, beta), float(exact))


@pytest.mark.parametrize("lam", NEAR_ONE)
def test_near_one_capped_closed_form(lam):
    # Without momentum, k > 10 and a cap leaving k*b below n: the n-row pattern sum.
    for n, b, cap in ((14, 1, 11), (25, 2, 11)):
        col = exact_column(lam, 0.0, n)
        ps = [a * b for a in range(cap)]
        exact = sum(exact_dot(col, n, min(p, q), max(p, q)) for p in ps for q in ps)
        assert rel_close(z.lambda_cgd_sensitivity_squared(lam, n, b, cap), float(exact)), (n, b)


# ---------------------------------------------------------------------------
# Long runs, where most pairs of steps are too far apart to count: the sums
# against the definition in extended precision


def long_column(lam, beta, n):
    """c_0 .. c_{n-1} by the non-negative recurrence, in extended precision."""
    c = np.empty(n, dtype=np.longdouble)
    lam, beta = np.longdouble(lam), np.longdouble(beta)
    power, prev = np.longdouble(1), np.longdouble(0)
    for t in range(n):
        prev = beta * prev + power
        c[t] = prev
        power *= lam
    return c


def bin_sums(c, n, b, first, epochs, norms=None):
    """Row values of the sum of columns first, first + b, ... (at most epochs)."""
    out = np.zeros(n, dtype=np.longdouble)
    for e in range(epochs):
        p = first + e * b
        if p >= n:
            break
        out[p:] += c[: n - p] / (1 if norms is None else norms[p])
    return out


@pytest.mark.parametrize("lam, n, b, cap, beta", [
    (0.9, 3000, 1, None, 0.9),      # repeated root, every step
    (0.5, 5000, 16, None, 0.6),     # separated roots
    (0.5, 4001, 7, 300, 0.3),       # capped, n not a multiple of min_sep
    (0.99, 3000, 5, None, 0.0),     # k > 10 without momentum: the n-row sum
    (0.0, 2000, 3, None, 0.95),
])
def test_long_sensitivity_against_extended_precision(lam, n, b, cap, beta):
    k = participations(n, b, cap)
    s = bin_sums(long_column(lam, beta, n), n, b, 0, k)
    want = float(np.sum(s * s))
    got = z.lambda_cgd_sensitivity_squared(lam, n, b, cap, beta)
    if beta == 0.0 and k > 10 and k * b >= n:
        # the closed form of k*b rows, at least the n-row sum
        assert got >= want * (1 - 1e-13)
    else:
        # k*k terms added one at a time, as stated: each addition may round.
        assert got == pytest.approx(want, rel=1e-12 + k * k * 2.0**-53)


@pytest.mark.parametrize("lam, n, b, cap, beta", [
    (0.5, 2000, 42, None, 0.4),
    (0.9, 1500, 10, None, 0.9),
    (0.3, 1999, 13, 40, 0.0),
])
@pytest.mark.parametrize("norm", [False, True])
def test_long_gram_against_extended_precision(lam, n, b, cap, beta, norm):
    epochs = participations(n, b, cap)
    c = long_column(lam, beta, n)
    norms = None
    if norm:
        sq = np.cumsum(c * c)  # the column at p has n - p rows
        norms = np.sqrt(sq[::-1])
    m = [bin_sums(c, n, b, i, epochs, norms) for i in range(b)]
    want = np.array([[float(np.dot(m[i], m[j])) for j in range(b)] for i in range(b)])
    got = np.array(z.lambda_cgd_gram_matrix(lam, n, b, cap, norm, beta)).reshape(b, b)
    # Pairs whose correlation is below 1e-15 are left out by design.
    assert np.allclose(got, want, rtol=1e-12, atol=0)
