"""The closed-form BLT sensitivity against the strategy matrix built densely (with mpmath for the
reference sums), and the adaptive-clipping sensitivity against its closed form."""

import inspect
import math
from fractions import Fraction

import mpmath
import numpy as np
import pytest

import zelko_accounting as z

NAN = math.nan
INF = math.inf

mpmath.mp.dps = 50

# ---------------------------------------------------------------------------
# Independent references


def blt_first_column(decays, scales, n):
    """1, c_1, ..., c_{n-1} with c_k = sum_i w_i t_i^(k-1), in mpmath."""
    t = [mpmath.mpf(v) for v in decays]
    w = [mpmath.mpf(v) for v in scales]
    return [mpmath.mpf(1)] + [mpmath.fsum(wi * ti ** (k - 1) for ti, wi in zip(t, w))
                              for k in range(1, n)]


def dense_blt_squared(decays, scales, n):
    """Largest squared column norm of the n x n lower-triangular Toeplitz strategy."""
    column = blt_first_column(decays, scales, n)
    if n <= 40:
        # The dense matrix itself: its largest column is the first one.
        c = np.array([[float(column[i - j]) if i >= j else 0.0 for j in range(n)]
                      for i in range(n)])
        norms = np.sum(c * c, axis=0)
        assert np.argmax(norms) == 0 or np.isclose(norms.max(), norms[0], rtol=1e-14)
    return float(mpmath.fsum(x * x for x in column))


def blt_limit(decays, scales):
    t = [mpmath.mpf(v) for v in decays]
    w = [mpmath.mpf(v) for v in scales]
    return float(1 + mpmath.fsum(wi * wj / (1 - ti * tj)
                                 for ti, wi in zip(t, w) for tj, wj in zip(t, w)))


def adaclip_truth(z_, sigma, k):
    z_, sigma = mpmath.mpf(z_), mpmath.mpf(sigma)
    return float(mpmath.sqrt(1 / z_**2 + k / (4 * sigma**2)))


# ---------------------------------------------------------------------------
# Surface


def test_signatures_and_docstrings():
    blt, ada = z.blt_sensitivity_squared, z.adaclip_sensitivity
    assert str(inspect.signature(blt)) == "(buf_decay, output_scale, n)"
    assert str(inspect.signature(ada)) == "(noise_multiplier, quantile_noise_std, num_groups=1)"
    assert "Lemma 5.3 of arXiv:2404.16706" in blt.__doc__
    assert "float('inf')" in blt.__doc__
    assert "sqrt(1 / z^2 + K / (4 * sigma_b^2))" in ada.__doc__
    for fn in (blt, ada):
        assert ("NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
                "never skipped in favour of a smaller finite value.") in fn.__doc__
        assert fn.__module__ == "zelko_accounting" and fn.__self__ is None
    names = z.__all__
    assert names.index("fixed_epoch_sensitivity") < names.index("blt_sensitivity_squared") \
        < names.index("toeplitz_minsep_sensitivity_squared")
    assert names[-1] == "adaclip_sensitivity"


# ---------------------------------------------------------------------------
# BLT


@pytest.mark.parametrize("decays, scales, n, expected", [
    ([], [], 5.0, 1.0),
    ([], [], NAN, 1.0),
    ([], [], 0.0, 1.0),
    ([0.5], [1.0], 2.0, 2.0),
    ([0.5], [1.0], 3.0, 2.25),
    ([0.5], [1.0], 3, 2.25),
    ([1.0], [1.0], 5.0, 5.0),
    ([-1.0], [1.0], 5.0, 5.0),
    ([1.0, -1.0], [1.0, 1.0], 5.0, 9.0),
    ([0.3, 1.0], [2.0, -7.0], 1.0, 1.0),
    ([1.5], [1.0], NAN, INF),
    ([0.2, 1.0000001], [1.0, 1.0], 10.0, INF),
])
def test_blt_known(decays, scales, n, expected):
    assert z.blt_sensitivity_squared(decays, scales, n) == expected


def test_blt_examples():
    assert z.blt_sensitivity_squared([0.5], [1.0], INF) == pytest.approx(1 + 1 / 0.75, rel=1e-15)
    assert z.blt_sensitivity_squared([0.5], [1.0], -INF) == pytest.approx(1 + 1 / 0.75, rel=1e-15)
    for n in (100.0, INF):
        assert z.blt_sensitivity_squared([0.9, 0.5], [0.3, 0.2], n) == \
            pytest.approx(1.7451994, abs=1e-7)
    assert z.blt_sensitivity_squared([0.99999999], [1.0], 1001) == \
        pytest.approx(1000.99001, abs=1e-5)


@pytest.mark.parametrize("length", [1, 2, 3, 5])
def test_blt_against_the_dense_strategy(length):
    rng = np.random.default_rng(length)
    for _ in range(4):
        t = list(rng.uniform(-0.98, 0.98, length))
        w = list(rng.uniform(-1.0, 1.0, length))
        for n in (1, 2, 3, 7, 33, 250):
            truth = dense_blt_squared(t, w, n)
            assert z.blt_sensitivity_squared(t, w, n) == pytest.approx(truth, rel=1e-12)
        limit = blt_limit(t, w)
        assert z.blt_sensitivity_squared(t, w, INF) == pytest.approx(limit, rel=1e-12)
        # The dense column converges to the limit.
        assert dense_blt_squared(t, w, 3000) == pytest.approx(limit, rel=1e-12)


@pytest.mark.parametrize("decays, scales, n", [
    # Products of decays within the expansion window around 1, and just outside it.
    ([0.99999999], [1.0], 1001),
    ([0.9999999], [1.0], 1001),
    ([0.999999], [1.0], 1001),
    ([0.9999], [1.0], 2),
    ([0.9998], [1.0], 2),
    ([0.99999999, 0.9999], [0.6, -0.4], 5000),
    ([-0.99999999, 0.99999999], [1.0, 1.0], 300),
    ([0.99995], [1.0], 20000),
])
def test_blt_products_near_one(decays, scales, n):
    truth = dense_blt_squared(decays, scales, n)
    assert z.blt_sensitivity_squared(decays, scales, n) == pytest.approx(truth, rel=1e-12)


def exact_partial_sum(decays, scales, terms):
    """1 + sum_{k=1}^{terms} c_k^2 with c_k = sum_i w_i t_i^(k-1), in exact rationals."""
    t = [Fraction(v) for v in decays]
    w = [Fraction(v) for v in scales]
    return 1 + sum(sum(wi * ti ** (k - 1) for ti, wi in zip(t, w)) ** 2
                   for k in range(1, terms + 1))


@pytest.mark.parametrize("decays, scales", [
    ([1.0], [0.0]),
    ([1.0, 1.0], [1.0, -1.0]),
    ([1.0, 0.5], [0.0, 1.0]),
    ([-1.0, -1.0, 0.5], [0.25, -0.25, 1.0]),
    ([1.0, 0.5, 1.0, -1.0, -0.25, -1.0], [0.75, 0.5, -0.75, 2.0, -1.5, -2.0]),
])
def test_blt_limit_with_unit_decays_of_no_total_weight(decays, scales):
    # Such buffers cancel in every coefficient: the series is that of the others, which
    # decay at least as fast as 0.5^k (200 terms leave less than 2^-390 out).
    truth = float(exact_partial_sum(decays, scales, 200))
    assert z.blt_sensitivity_squared(decays, scales, INF) == pytest.approx(truth, rel=1e-14)
    assert z.blt_sensitivity_squared(decays, scales, -INF) == pytest.approx(truth, rel=1e-14)


@pytest.mark.parametrize("decays, scales", [
    ([1.0], [1.0]),
    ([1.0, 0.5], [1.0, -1.0]),
    ([-1.0, 0.5], [1e-300, 1.0]),
    ([1.0, 1.0, 1.0], [0.1, 0.2, -0.3]),  # the doubles do not sum to exactly 0
])
def test_blt_limit_with_unit_decays_of_some_weight_diverges(decays, scales):
    assert z.blt_sensitivity_squared(decays, scales, INF) == INF
    # The partial sums grow without bound.
    assert exact_partial_sum(decays, scales, 400) > exact_partial_sum(decays, scales, 200)
    assert math.isnan(z.blt_sensitivity_squared(decays[:1] + [0.5], [NAN, 1.0], INF))


@pytest.mark.parametrize("n", [3.0, 10.0, 100.0, INF])
def test_blt_decays_below_minus_one_are_unbounded(n):
    # t < -1 gives t*t > 1: the coefficients grow like |t|^k, which the expansion around 1
    # would under-state; such decays are unbounded like those above 1.
    assert z.blt_sensitivity_squared([-1.5], [1.0], n) == INF
    assert z.blt_sensitivity_squared([0.5, -1.01], [1.0, 0.1], n) == INF
    assert dense_blt_squared([-1.5], [1.0], 100) > 1e30


def test_blt_refusals_and_nan():
    for decays, scales in (([0.5], [1.0, 2.0]), ([], [1.0])):
        with pytest.raises(ValueError) as info:
            z.blt_sensitivity_squared(decays, scales, NAN)
        assert str(info.value) == \
            "Invalid parameter: buf_decay and output_scale must have the same length"
    # Fewer than one round: the formula would give a negative squared sensitivity.
    for n in (0.0, 0.5, -3.0, -0.0):
        with pytest.raises(ValueError) as info:
            z.blt_sensitivity_squared([0.5], [1.0], n)
        assert str(info.value) == "Invalid parameter: n must be >= 1"
    assert math.isnan(z.blt_sensitivity_squared([NAN], [1.0], 10.0))
    assert math.isnan(z.blt_sensitivity_squared([0.5, NAN], [1.0, 1.0], INF))
    assert math.isnan(z.blt_sensitivity_squared([0.5], [NAN], 10.0))
    assert math.isnan(z.blt_sensitivity_squared([0.5], [1.0], NAN))
    # An unbounded decay settles the result before the NaN is used.
    assert z.blt_sensitivity_squared([NAN, 2.0], [1.0, 1.0], 10.0) == INF


def test_blt_conversions():
    for args, exc, name in [(("x", [1.0], 2.0), TypeError, "buf_decay"),
                            (([0.5], [None], 2.0), TypeError, "output_scale"),
                            (([0.5], [1.0], "2"), TypeError, "n"),
                            (([0.5], [1.0], 10**400), OverflowError, "n")]:
        with pytest.raises(exc) as info:
            z.blt_sensitivity_squared(*args)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    assert z.blt_sensitivity_squared(buf_decay=(0.5,), output_scale=np.array([1.0]), n=2) == 2.0


# ---------------------------------------------------------------------------
# Adaptive clipping


@pytest.mark.parametrize("z_, sigma, k", [
    (1.0, 10.0, 1), (1.0, 10.0, 4), (2.0, 1.0, 0), (0.7, 0.05, 3), (1e-3, 1e3, 1),
    (5.0, 2.0, 2**32 - 1), (-1.5, -0.5, 2), (1e-150, 1e150, 7),
])
def test_adaclip_closed_form(z_, sigma, k):
    assert z.adaclip_sensitivity(z_, sigma, k) == pytest.approx(adaclip_truth(z_, sigma, k),
                                                                rel=4e-16)


def test_adaclip_examples():
    assert z.adaclip_sensitivity(1.0, 10.0) == pytest.approx(1.0012492, abs=1e-7)
    assert z.adaclip_sensitivity(1.0, 10.0, 4) == pytest.approx(1.0049876, abs=1e-7)
    assert z.adaclip_sensitivity(1.0, 10.0) == z.adaclip_sensitivity(1.0, 10.0, 1)
    assert z.adaclip_sensitivity(2.0, 1.0, 0) == 0.5
    assert z.adaclip_sensitivity(0.0, 1.0) == INF
    assert z.adaclip_sensitivity(1.0, 0.0) == INF
    assert math.isnan(z.adaclip_sensitivity(1.0, 0.0, 0))
    assert math.isnan(z.adaclip_sensitivity(NAN, 1.0))
    assert math.isnan(z.adaclip_sensitivity(1.0, NAN, 3))


@pytest.mark.parametrize("k, exc, text", [
    (-1, OverflowError, "number too small to fit in target type"),
    (2**32, OverflowError, "number too large to fit in target type"),
    (None, TypeError, None),
    (1.0, TypeError, None),
])
def test_adaclip_num_groups_conversion(k, exc, text):
    with pytest.raises(exc) as info:
        z.adaclip_sensitivity(1.0, 1.0, k)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'num_groups'"]
