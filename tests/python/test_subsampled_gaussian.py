"""Subsampled Gaussian mechanisms with mixture profiles, against privacy profiles integrated
numerically here with mpmath.

parallel_poisson_gaussian_pld: the record takes part j ~ Binomial(m, q) times, so the output
is P = sum_j w_j N(j, sigma^2) against Q = N(0, sigma^2). Remove is P against Q, add Q against
P, and delta(eps) = integral of max(0, P - e^eps Q) (or the reverse) over the real line.
"""

import functools
import math
import pathlib
import re

import mpmath as mp
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _harness as harness
import zelko_accounting as z

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT = z.DiscretizationConfig()
COARSE = z.DiscretizationConfig(discretization=1e-3)


def _density(x, mean, sigma):
    return mp.exp(-((x - mean) / sigma) ** 2 / 2) / (sigma * mp.sqrt(2 * mp.pi))


def _crossing(f, target, lo=-1e4, hi=1e4):
    """The t with f(t) = target for an increasing f, by bisection."""
    for _ in range(200):
        mid = (lo + hi) / 2
        if f(mid) > target:
            hi = mid
        else:
            lo = mid
    return (lo + hi) / 2


def mixture_profile(weights, means, sigma, eps):
    """(remove, add) deltas of P = sum_j w_j N(means_j, sigma^2) against Q = N(0, sigma^2) for
    non-negative means, by quadrature over the one region where the integrand is positive."""
    with mp.workdps(30):
        sigma, e = mp.mpf(sigma), mp.exp(mp.mpf(eps))
        w = [mp.mpf(x) for x in weights]
        p = lambda t: sum(wj * _density(t, mj, sigma) for wj, mj in zip(w, means))  # noqa: E731
        q = lambda t: _density(t, 0, sigma)  # noqa: E731
        # ln(p / q), increasing in t; it tends to ln w_0 as t -> -inf.
        log_ratio = lambda t: mp.log(sum(wj * mp.exp((mj * t - mj * mj / mp.mpf(2)) / sigma**2)  # noqa: E731
                                         for wj, mj in zip(w, means)))
        w0 = sum(wj for wj, mj in zip(w, means) if mj == 0)
        top = max(means)
        if w0 >= e:
            remove = 1 - e
        else:
            t1 = _crossing(log_ratio, mp.log(e))
            points = [t1] + [t for t in sorted(set(means)) if t > t1] + [max(t1, top) + 10 * sigma, mp.inf]
            remove = mp.quad(lambda t: p(t) - e * q(t), points)
        if w0 >= 1 / e:
            add = mp.mpf(0)
        else:
            t2 = _crossing(log_ratio, -mp.log(e))
            points = [-mp.inf, min(t2, 0) - 10 * sigma] + [t for t in sorted(set(means)) if t < t2] + [t2]
            add = mp.quad(lambda t: q(t) - e * p(t), points)
        return float(remove), float(add)


def binomial_weights(m, q):
    return [math.comb(m, j) * q**j * (1 - q) ** (m - j) for j in range(m + 1)]


def parallel_reference(sigma, q, m, eps):
    return max(mixture_profile(binomial_weights(m, q), list(range(m + 1)), sigma, eps))


def query_values(pld):
    values = [pld.epsilon_at(d) for d in (0.1, 1e-5, 1e-10)]
    values += [pld.delta_at(e) for e in (-1.0, 0.0, 0.5, 2.0, 4.0)]
    values += [pld.beta_at(a) for a in (1e-6, 0.1, 0.7)]
    values += [pld.risk_at(0.5), pld.advantage(), pld.infinity_mass]
    return [v.hex() for v in values]


def test_reference_integration():
    # One shift of weight q is the Poisson-subsampled Gaussian: at eps = 0 both directions
    # are its total variation q (2 Phi(1 / (2 sigma)) - 1).
    for sigma, q in [(1.0, 0.1), (0.5, 0.3)]:
        tv = q * (2 * float(mp.ncdf(0.5 / sigma)) - 1)
        remove, add = mixture_profile([1 - q, q], [0, 1], sigma, 0.0)
        assert remove == pytest.approx(tv, rel=1e-12) and add == pytest.approx(tv, rel=1e-12)
    # delta_add(eps) = 1 - e^eps + e^eps delta_remove(-eps) for any pair.
    for eps in (0.05, 0.7):
        remove, _ = mixture_profile(binomial_weights(3, 0.2), [0, 1, 2, 3], 1.0, -eps)
        _, add = mixture_profile(binomial_weights(3, 0.2), [0, 1, 2, 3], 1.0, eps)
        assert add == pytest.approx(1 - math.exp(eps) + math.exp(eps) * remove, rel=1e-9, abs=1e-18)


# ---------------------------------------------------------------------------
# parallel_poisson_gaussian_pld

PARALLEL_EPSILONS = [-1.0, -0.1, 0.0, 0.003, 0.1, 0.5, 1.0, 2.0, 4.0]


@pytest.mark.parametrize("sigma, q, m, config", [
    (1.0, 0.01, 4, DEFAULT),
    (0.7, 0.1, 3, DEFAULT),
    (2.0, 0.3, 6, COARSE),
    (1.0, 0.5, 2, COARSE),
    (0.5, 0.02, 8, COARSE),
])
def test_parallel_meets_the_integrated_profile(sigma, q, m, config):
    pld = z.parallel_poisson_gaussian_pld(sigma, q, m, config)
    step = config.discretization
    for eps in PARALLEL_EPSILONS:
        got = pld.delta_at(eps)
        exact = parallel_reference(sigma, q, m, eps)
        # Pessimistic: never below the exact profile.
        assert got >= exact * (1 - 1e-12), (eps, got, exact)
        # Tight: connect-the-dots keeps the sample of the grid point at or below eps.
        assert got <= parallel_reference(sigma, q, m, eps - step) + 1e-15, (eps, got, exact)


@pytest.mark.parametrize("sigma, q, config", [(1.0, 0.01, DEFAULT), (0.6, 0.3, COARSE)])
def test_one_microbatch_is_the_poisson_subsampled_gaussian(sigma, q, config):
    one = z.parallel_poisson_gaussian_pld(sigma, q, 1, config)
    plain = z.poisson_pld(z.gaussian_pld(sigma, config), q)
    assert repr(one) == repr(plain)
    assert query_values(one) == query_values(plain)


def test_a_single_kept_shift():
    # With a bound near 0 the first binomial term already leaves less than the tail bound:
    # only the unshifted component is kept, both loss ranges are [0, 0], and each direction
    # holds (1 - q)^m at loss 0 and the rest at +inf.
    config = z.DiscretizationConfig(log_mass_truncation_bound=-1e-9)
    pld = z.parallel_poisson_gaussian_pld(1.0, 0.01, 2, config)
    assert repr(pld) == "Pld(asymmetric, 1 bins)"
    dropped = 1 - 0.99**2
    assert pld.infinity_mass == pytest.approx(dropped, rel=1e-12)
    assert pld.delta_at(0.0) == pytest.approx(dropped, rel=1e-12)
    assert pld.delta_at(-0.5) == pytest.approx(1 - math.exp(-0.5) * (1 - dropped), rel=1e-12)


def test_many_microbatches_at_a_small_rate():
    # The tail cut keeps a handful of shifts however many microbatches there are: the mixture
    # is then close to the Poisson(m q) one, and the bound is still met.
    pld = z.parallel_poisson_gaussian_pld(1.0, 1e-19, 2**64 - 1, COARSE)
    lam = (2**64 - 1) * 1e-19
    k = range(40)
    weights = [math.exp(-lam) * lam**j / math.factorial(j) for j in k]
    for eps in (0.0, 0.1, 1.0):
        exact = max(mixture_profile(weights, list(k), 1.0, eps))
        assert exact * (1 - 1e-9) <= pld.delta_at(eps) <= exact * 1.01 + 1e-12, eps


def test_tiny_noise_reveals_the_participation():
    # sigma = 1e-6 separates the shifts completely: delta(eps) = P(j > 0) = 1 - (1 - q)^m for
    # any moderate eps.
    pld = z.parallel_poisson_gaussian_pld(1e-6, 0.5, 3, DEFAULT)
    for eps in (0.0, 1.0, 100.0):
        assert pld.delta_at(eps) == pytest.approx(0.875, rel=1e-9), eps


@pytest.mark.parametrize("args, message", [
    ((0.5e-6, 0.1, 2, DEFAULT), "Invalid parameter: noise_multiplier must be >= 0.000001, got 0.0000005"),
    # The noise multiplier is checked before the rate, the rate before the count.
    ((0.0, 2.0, 0, DEFAULT), "Invalid parameter: noise_multiplier must be >= 0.000001, got 0"),
    ((1.0, 1.0, 0, DEFAULT), "Invalid parameter: sampling rate must be in (0, 1), got 1"),
    ((1.0, 0.0, 2, DEFAULT), "Invalid parameter: sampling rate must be in (0, 1), got 0"),
    ((1.0, math.nan, 2, DEFAULT), "Invalid parameter: sampling rate must be in (0, 1), got NaN"),
    ((1.0, 0.5, 0, DEFAULT), "Invalid parameter: microbatches must be > 0"),
    ((1.0, 0.5, 2, z.DiscretizationConfig(discretization=math.nan)),
     "Invalid parameter: discretization must be finite, got NaN"),
    ((1.0, 0.5, 1, z.DiscretizationConfig(discretization=math.inf)),
     "Invalid parameter: discretization must be finite, got inf"),
    ((1.0, 0.5, 2, z.DiscretizationConfig(max_grid_size=0)),
     "Invalid parameter: max_grid_size must be positive, got 0"),
    ((1.0, 0.1, 2, z.DiscretizationConfig(log_mass_truncation_bound=math.nan)),
     "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    ((1.0, 0.1, 2, z.DiscretizationConfig(log_mass_truncation_bound=-math.inf)),
     "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    # One microbatch fails where the Poisson transform refuses the vanished tail probability.
    ((1.0, 0.1, 1, z.DiscretizationConfig(log_mass_truncation_bound=-math.inf)),
     "Invalid parameter: beta must be in (0, 0.5), got 0"),
    # A tail quantile or noise scale that leaves the loss ranges infinite is refused before any
    # binomial weight is formed, whatever m: these bounds cut no shift, and m + 1 weights of
    # such an m would not fit in memory.
    ((1.0, 0.01, 2**40, z.DiscretizationConfig(log_mass_truncation_bound=-math.inf)),
     "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    ((1.0, 0.01, 2**64 - 1, z.DiscretizationConfig(log_mass_truncation_bound=math.nan)),
     "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    ((1.0, 0.5, 2**40, z.DiscretizationConfig(log_mass_truncation_bound=-800.0)),
     "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    ((math.nan, 0.01, 2**40, DEFAULT), "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    ((math.inf, 0.3, 2**40, DEFAULT), "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    # The argument checks still come first.
    ((1.0, 0.01, 2**40, z.DiscretizationConfig(discretization=math.nan,
                                               log_mass_truncation_bound=-math.inf)),
     "Invalid parameter: discretization must be finite, got NaN"),
    ((1.0, 1.0, 2**40, z.DiscretizationConfig(log_mass_truncation_bound=math.nan)),
     "Invalid parameter: sampling rate must be in (0, 1), got 1"),
])
def test_parallel_refusals(args, message):
    with pytest.raises(ValueError) as info:
        z.parallel_poisson_gaussian_pld(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args, exc, note", [
    (("1", 0.1, 2, DEFAULT), TypeError, "noise_multiplier"),
    ((1.0, None, 2, DEFAULT), TypeError, "rate"),
    ((1.0, 0.1, -1, DEFAULT), OverflowError, "microbatches"),
    ((1.0, 0.1, 2**64, DEFAULT), OverflowError, "microbatches"),
    ((1.0, 0.1, 2.0, DEFAULT), TypeError, "microbatches"),
    ((1.0, 0.1, 2, None), TypeError, "config"),
    ((0.0, 5.0, 0, "config"), TypeError, "config"),
])
def test_parallel_argument_conversions(args, exc, note):
    with pytest.raises(exc) as info:
        z.parallel_poisson_gaussian_pld(*args)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_parallel_keywords_and_signature():
    assert (z.parallel_poisson_gaussian_pld.__text_signature__
            == "(noise_multiplier, rate, microbatches, config)")
    by_keyword = z.parallel_poisson_gaussian_pld(config=COARSE, microbatches=3, rate=0.2,
                                                 noise_multiplier=1.5)
    assert query_values(by_keyword) == query_values(
        z.parallel_poisson_gaussian_pld(1.5, 0.2, 3, COARSE))


FUZZ_CONFIG = z.DiscretizationConfig(discretization=1e-2, max_grid_size=2000)
any_float = st.floats(allow_nan=True, allow_infinity=True)


def check_queries(pld, x):
    delta = pld.delta_at(x)
    assert math.isnan(delta) or pld.infinity_mass <= delta <= 1.0
    eps = pld.epsilon_at(x)
    assert math.isnan(eps) or eps >= 0.0
    assert 0.0 <= pld.advantage() <= 1.0


@settings(max_examples=150, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(sigma=any_float | st.floats(1e-6, 1e6), rate=any_float | st.floats(1e-12, 1.0),
       m=st.integers(0, 8), x=any_float | st.floats(-1.0, 5.0))
def test_parallel_any_float(sigma, rate, m, x):
    try:
        pld = z.parallel_poisson_gaussian_pld(sigma, rate, m, FUZZ_CONFIG)
    except BaseException as err:  # a fault derives from BaseException only
        assert isinstance(err, (ValueError, RuntimeError)), repr(err)
        return
    assert math.isfinite(sigma) and sigma >= 1e-6 and 0 < rate < 1 and m >= 1
    check_queries(pld, x)


# The first grid holds hundreds of thousands of points and runs on the pool, the second only a
# few hundred and stays on the calling thread.
PARALLEL_THREAD_BUILDERS = [
    ("on_the_pool", "z.parallel_poisson_gaussian_pld(1.0, 0.05, 3, "
                    "z.DiscretizationConfig(discretization=1e-4))"),
    ("on_the_caller", "z.parallel_poisson_gaussian_pld(0.8, 0.2, 2, "
                      "z.DiscretizationConfig(discretization=1e-2))"),
]
THREAD_QUERIES = {"delta_at": [-0.5, 0.0, 0.3, 1.0, 3.0], "epsilon_at": [1e-6]}


def test_results_do_not_depend_on_the_thread_count():
    harness.assert_same_bits_for_every_thread_count("", PARALLEL_THREAD_BUILDERS, THREAD_QUERIES,
                                                    (1, 3, 8))


# ---------------------------------------------------------------------------
# truncated_poisson_gaussian_pld
#
# With t the probability that the other N - 1 records fill the batch and r the effective rate
# of an overflowing batch, the profile is (1 - t) max(add, remove) of the Poisson-subsampled
# Gaussian at (sigma, q) plus t times the replace profile at (sigma / 2, r), the replace pair
# being (1 - r) N(0) + r N(-1) against (1 - r) N(0) + r N(1).


def replace_profile(sigma, r, eps):
    with mp.workdps(30):
        sigma, r, e = mp.mpf(sigma), mp.mpf(r), mp.exp(mp.mpf(eps))
        p = lambda t: (1 - r) * _density(t, 0, sigma) + r * _density(t, -1, sigma)  # noqa: E731
        q = lambda t: (1 - r) * _density(t, 0, sigma) + r * _density(t, 1, sigma)  # noqa: E731
        # ln(p / q) decreases in t from +inf to -inf: p > e^eps q exactly left of the crossing.
        neg_log_ratio = lambda t: mp.log(q(t)) - mp.log(p(t))  # noqa: E731
        cross = _crossing(neg_log_ratio, -mp.log(e), -50, 50)
        points = [-mp.inf, min(cross, -1) - 10 * sigma, -1, 0, 1]
        points = [x for x in points if x < cross] + [cross]
        return float(mp.quad(lambda t: p(t) - e * q(t), points))


def _binomial_sum_tail(k, n, p, upper, cap=30000):
    """The probabilities of Bin(n, p) summed from the boundary of the tail outward, or None where
    they do not fall below 1e-60 of the first within cap terms."""
    log_pmf = (mp.loggamma(n + 1) - mp.loggamma(k + 2 if upper else k + 1)
               - mp.loggamma(n - k if upper else n - k + 1))
    j = k + 1 if upper else k
    term = mp.exp(log_pmf + j * mp.log(p) + (n - j) * mp.log1p(-p))
    if term == 0:
        return None
    terms = [term]
    for _ in range(cap):
        if (upper and j >= n) or (not upper and j <= 0):
            return mp.fsum(terms)
        if upper:
            term, j = term * (n - j) / (j + 1) * p / (1 - p), j + 1
        else:
            term, j = term * j / (n - j + 1) * (1 - p) / p, j - 1
        terms.append(term)
        if term < terms[0] * mp.mpf(10) ** -60 and term < terms[-2]:
            return mp.fsum(terms)
    return None


def _beta_integral_tail(k, n, p, upper):
    """P[X > k] = I_p(k + 1, n - k), the Beta(k + 1, n - k) density integrated over (0, p); P[X <= k]
    the same over (p, 1). From p outward in units of the local decay length, on Gauss-Legendre
    panels, until the density has fallen by e^250."""
    a, b = mp.mpf(k + 1), mp.mpf(n - k)
    log_beta = mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(a + b)
    log_density = lambda t: (a - 1) * mp.log(t) + (b - 1) * mp.log1p(-t) - log_beta  # noqa: E731
    slope = abs((a - 1) / p - (b - 1) / (1 - p))
    mode = (a - 1) / (a + b - 2)
    width = mp.sqrt(mode * (1 - mode) / (a + b))
    h = min(width, 1 / slope) if slope > 0 else width
    d = -1 if upper else 1
    room = p if upper else 1 - p
    top = log_density(p)
    w_max = 1
    while w_max * h < room and log_density(p + d * w_max * h) > top - 250:
        w_max *= 2
    w_max = min(mp.mpf(w_max), room / h)
    points = [mp.mpf(0)]
    while points[-1] < w_max:
        points.append(min(w_max, points[-1] + (1 if points[-1] < 64 else points[-1] / 16)))
    return mp.quad(lambda w: mp.exp(log_density(p + d * w * h)) * h, points,
                   method="gauss-legendre")


def binomial_tails(k, n, p):
    """(P[X <= k], P[X > k]) for X ~ Bin(n, p) at 50 digits: the tail beyond k on the far side of
    the mean directly, the other as 1 minus it at a precision raised until that subtraction keeps
    40 digits."""
    if k >= n:
        return mp.mpf(1), mp.mpf(0)
    for dps in (50, 120, 400):
        with mp.workdps(dps):
            pp = mp.mpf(p)
            upper = k + 0.5 >= n * pp
            small = _binomial_sum_tail(k, n, pp, upper)
            if small is None:
                small = _beta_integral_tail(k, n, pp, upper)
            big = 1 - small
            if big > mp.mpf(10) ** (40 - dps) or dps == 400:
                return (+big, +small) if upper else (+small, +big)


@functools.lru_cache(maxsize=None)
def overflow_reference(q, b, n):
    """t, the probability that the other N - 1 records fill the batch, and the effective rate r
    of an overflowing batch."""
    t = binomial_tails(b - 1, n - 1, q)[1]
    return t, float(binomial_tails(b, n, q)[1] * b / n / t)


def truncated_reference(sigma, q, b, n, eps):
    t, r = overflow_reference(q, b, n)
    remove, add = mixture_profile([1 - q, q], [0, 1], sigma, eps)
    return float((1 - t) * max(remove, add) + t * replace_profile(sigma / 2, r, eps))


def test_binomial_tails_reference():
    # Exact sums of a small case, and the central limit near the centre of a huge one: with
    # n = 1e16 - 1 and p = 0.1 as a double (0.1 + 5.55e-18) the centre n p lies 0.0445 below
    # 1e15, and to first order in 1/sd P[X >= 1e15] = 1/2 + (0.4555 phi(0) - (1 - 2p) phi(0) / 6) / sd.
    from fractions import Fraction
    p = Fraction(0.3)  # the double nearest 0.3, exactly
    exact = sum(math.comb(30, j) * p**j * (1 - p) ** (30 - j) for j in range(12))
    cdf, sf = binomial_tails(11, 30, 0.3)
    with mp.workdps(50):
        assert abs(cdf - mp.mpf(exact.numerator) / exact.denominator) < mp.mpf(10) ** -45
        assert abs(sf - (1 - mp.mpf(exact.numerator) / exact.denominator)) < mp.mpf(10) ** -45
    sd = math.sqrt(1e16 * 0.09)
    phi0 = 1 / math.sqrt(2 * math.pi)
    approx = 0.5 + (0.4555 * phi0 - 0.8 * phi0 / 6) / sd
    assert float(binomial_tails(10**15 - 1, 10**16 - 1, 0.1)[1]) == pytest.approx(approx, abs=1e-12)


def _native_tail_table():
    source = (ROOT / "tests" / "native" / "special_binomial_test.cpp").read_text()
    body = source.split("// BINOMIAL TAILS BEGIN")[1].split("// BINOMIAL TAILS END")[0]
    # A row may be wrapped across lines; a row the pattern missed would go unchecked.
    rows = re.findall(r"\{(\d+)u,\s*(\d+)u,\s*([0-9a-fx.p+-]+),\s*([0-9e.+-]+)\}", body)
    assert len(rows) == body.count("{")
    return [(int(k), int(n), float.fromhex(p), float(sf)) for k, n, p, sf in rows]


def test_native_binomial_literals_are_the_mpmath_values():
    # The native tests of the survival compare against literals; they must be these values, each
    # the nearest double to the 50-digit tail.
    rows = _native_tail_table()
    assert len(rows) >= 20
    for k, n, p, sf in rows:
        exact = binomial_tails(k, n, p)[1]
        assert sf == float(exact), (k, n, p, sf, exact)


def test_replace_reference():
    # At eps = 0 the replace profile is the total variation r (Phi(1/sigma) - Phi(-1/sigma)).
    for sigma, r in [(0.5, 0.2), (2.0, 0.05)]:
        tv = r * float(mp.ncdf(1 / sigma) - mp.ncdf(-1 / sigma))
        assert replace_profile(sigma, r, 0.0) == pytest.approx(tv, rel=1e-12)
    # The pair is its own mirror image: delta(eps) = 1 - e^eps + e^eps delta(-eps).
    for eps in (0.1, 1.3):
        assert replace_profile(0.7, 0.3, eps) == pytest.approx(
            1 - math.exp(eps) + math.exp(eps) * replace_profile(0.7, 0.3, -eps), rel=1e-9)


TRUNCATED_EPSILONS = [-1.0, -0.1, 0.0, 0.004, 0.1, 0.5, 1.0, 2.0, 4.0]


@pytest.mark.parametrize("sigma, q, b, n, config", [
    (1.0, 0.1, 8, 100, DEFAULT),
    (0.7, 0.05, 3, 40, COARSE),
    (2.0, 0.3, 10, 30, COARSE),
    (1.0, 0.01, 100, 10000, COARSE),
])
def test_truncated_meets_the_integrated_profile(sigma, q, b, n, config):
    pld = z.truncated_poisson_gaussian_pld(sigma, q, b, n, config)
    step = config.discretization
    for eps in TRUNCATED_EPSILONS:
        got = pld.delta_at(eps)
        exact = truncated_reference(sigma, q, b, n, eps)
        assert got >= exact * (1 - 1e-12), (eps, got, exact)
        assert got <= truncated_reference(sigma, q, b, n, eps - step) + 1e-15, (eps, got, exact)


@pytest.mark.parametrize("b, n, q", [(100, 100, 0.01), (500, 20, 0.3), (2000, 10000, 0.01)])
def test_truncated_falls_back_where_no_batch_overflows(b, n, q):
    # B >= N, or an overflow probability of 0 in double precision (about e^-4300 for the last).
    pld = z.truncated_poisson_gaussian_pld(0.9, q, b, n, COARSE)
    plain = z.poisson_pld(z.gaussian_pld(0.9, COARSE), q)
    assert repr(pld) == repr(plain)
    assert query_values(pld) == query_values(plain)


@pytest.mark.parametrize("sigma, q, b, n", [
    (0.5, 0.1, 10**15, 10**16),
    (0.5, 0.01, 10**14, 10**16),
    (0.5, 0.1, 10**15, 2**64 - 1),
    (0.5, 0.1, 2**62, 2**64 - 1),
])
def test_truncated_huge_populations_stay_pessimistic(sigma, q, b, n):
    # Batch bounds next to N q, where t is about 1/2 and half a batch of records moves it by
    # about 1e-8, and ones that almost every batch exceeds. The replace profile of a small r is
    # a difference of two masses near 1/2, good to about 1e-16 absolute.
    step = 1e-2
    pld = z.truncated_poisson_gaussian_pld(sigma, q, b, n, z.DiscretizationConfig(discretization=step))
    for eps in (-0.5, 0.0, 1.0):
        got = pld.delta_at(eps)
        assert got >= truncated_reference(sigma, q, b, n, eps) * (1 - 1e-12) - 1e-15, eps
        assert got <= truncated_reference(sigma, q, b, n, eps - step) + 1e-15, eps


def test_truncated_tiny_overflow_is_not_dropped():
    # 400 of 10000 records at rate 0.01 overflow with probability about 1e-110: small, but
    # not 0, so the mixed profile is kept rather than the plain Poisson one.
    pld = z.truncated_poisson_gaussian_pld(0.9, 0.01, 400, 10000, COARSE)
    plain = z.poisson_pld(z.gaussian_pld(0.9, COARSE), 0.01)
    assert repr(pld) != repr(plain)
    for eps in (0.0, 0.5, 2.0):
        assert pld.delta_at(eps) >= truncated_reference(0.9, 0.01, 400, 10000, eps) * (1 - 1e-12)


def test_truncated_small_noise_keeps_its_tail():
    # With noise 0.05 the replace loss of an overflowing batch reaches far past eps = 709.78,
    # where e^eps overflows; the profile there is still the mass of the loss above eps.
    pld = z.truncated_poisson_gaussian_pld(0.05, 0.1, 8, 100, COARSE)
    for eps in (500.0, 800.0, 1200.0):
        assert pld.delta_at(eps) > 0.0, eps
        assert pld.delta_at(eps) >= pld.delta_at(eps + 100.0)


@pytest.mark.parametrize("args, message", [
    ((0.5e-6, 0.1, 8, 100, DEFAULT), "Invalid parameter: noise_multiplier must be >= 0.000001, got 0.0000005"),
    ((0.0, 2.0, 8, 100, DEFAULT), "Invalid parameter: noise_multiplier must be >= 0.000001, got 0"),
    ((1.0, 1.0, 8, 100, DEFAULT), "Invalid parameter: sampling rate must be in (0, 1), got 1"),
    ((1.0, -0.0, 8, 100, DEFAULT), "Invalid parameter: sampling rate must be in (0, 1), got -0"),
    ((1.0, 0.1, 0, 0, DEFAULT), "Invalid parameter: batch_size_max must be > 0"),
    ((1.0, 0.1, 8, 0, DEFAULT), "Invalid parameter: dataset_size must be > 0"),
    ((1.0, 0.1, 8, 100, z.DiscretizationConfig(discretization=math.nan)),
     "Invalid parameter: discretization must be finite, got NaN"),
    ((1.0, 0.1, 100, 8, z.DiscretizationConfig(discretization=math.inf)),
     "Invalid parameter: discretization must be finite, got inf"),
    ((1.0, 0.1, 8, 100, z.DiscretizationConfig(log_mass_truncation_bound=math.nan)),
     "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    ((1.0, 0.1, 8, 100, z.DiscretizationConfig(max_grid_size=0)),
     "Invalid parameter: max_grid_size must be positive, got 0"),
])
def test_truncated_refusals(args, message):
    with pytest.raises(ValueError) as info:
        z.truncated_poisson_gaussian_pld(*args)
    assert str(info.value) == message


def test_truncated_vanishing_tail_bound():
    # exp(bound) / 2 underflows to 0: the tail quantile is -inf and the ranges are not finite.
    config = z.DiscretizationConfig(log_mass_truncation_bound=-800.0)
    with pytest.raises(ValueError) as info:
        z.truncated_poisson_gaussian_pld(1.0, 0.1, 8, 100, config)
    assert str(info.value).startswith("Infinite bounds: Infinite epsilon bounds: [")


@pytest.mark.parametrize("args, exc, note", [
    (("1", 0.1, 8, 100, DEFAULT), TypeError, "noise_multiplier"),
    ((1.0, "0.1", 8, 100, DEFAULT), TypeError, "rate"),
    ((1.0, 0.1, -1, 100, DEFAULT), OverflowError, "batch_size_max"),
    ((1.0, 0.1, 8.0, 100, DEFAULT), TypeError, "batch_size_max"),
    ((1.0, 0.1, 8, 2**64, DEFAULT), OverflowError, "dataset_size"),
    ((1.0, 0.1, 8, 100, 1.0), TypeError, "config"),
])
def test_truncated_argument_conversions(args, exc, note):
    with pytest.raises(exc) as info:
        z.truncated_poisson_gaussian_pld(*args)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_truncated_keywords_and_signature():
    assert (z.truncated_poisson_gaussian_pld.__text_signature__
            == "(noise_multiplier, rate, batch_size_max, dataset_size, config)")
    by_keyword = z.truncated_poisson_gaussian_pld(config=COARSE, dataset_size=50,
                                                  batch_size_max=5, rate=0.1,
                                                  noise_multiplier=1.2)
    assert query_values(by_keyword) == query_values(
        z.truncated_poisson_gaussian_pld(1.2, 0.1, 5, 50, COARSE))


@settings(max_examples=150, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(sigma=any_float | st.floats(1e-6, 1e6), rate=any_float | st.floats(1e-12, 1.0),
       b=st.integers(0, 50) | st.integers(0, 2**64 - 1),
       n=st.integers(0, 200) | st.integers(0, 2**64 - 1), x=any_float | st.floats(-1.0, 5.0))
def test_truncated_any_input(sigma, rate, b, n, x):
    try:
        pld = z.truncated_poisson_gaussian_pld(sigma, rate, b, n, FUZZ_CONFIG)
    except BaseException as err:  # a fault derives from BaseException only
        assert isinstance(err, (ValueError, RuntimeError)), repr(err)
        return
    assert math.isfinite(sigma) and sigma >= 1e-6 and 0 < rate < 1 and b >= 1 and n >= 1
    check_queries(pld, x)


TRUNCATED_THREAD_BUILDERS = [
    ("on_the_pool", "z.truncated_poisson_gaussian_pld(1.0, 0.1, 8, 100, "
                    "z.DiscretizationConfig(discretization=1e-4))"),
    ("on_the_caller", "z.truncated_poisson_gaussian_pld(0.8, 0.2, 3, 20, "
                      "z.DiscretizationConfig(discretization=1e-2))"),
]


def test_truncated_results_do_not_depend_on_the_thread_count():
    harness.assert_same_bits_for_every_thread_count("", TRUNCATED_THREAD_BUILDERS,
                                                    THREAD_QUERIES, (1, 3, 8))
