"""Random allocation of the Gaussian mechanism against the known mechanisms it reduces to, an
independent quadrature of the block's privacy profile and a Monte Carlo estimate of composed
blocks; its refusals, and its independence of the thread count."""

import inspect
import math
import re

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from scipy import integrate
from scipy.special import ndtr

import _harness as harness
import zelko_accounting as z

# Coarse enough that every geometric sum is quick, fine enough to be close.
FAST = z.DiscretizationConfig(discretization=1e-3, max_conv_grid=1500)


def gaussian_delta(mu, eps):
    """delta(eps) of the Gaussian mechanism whose privacy loss is N(mu^2 / 2, mu^2)."""
    return float(ndtr(mu / 2 - eps / mu) - math.exp(eps) * ndtr(-mu / 2 - eps / mu))


# ---------------------------------------------------------------------------
# Independent references for one block of m steps.
#
# Under the null Q all m per-step log-likelihood ratios l_i are N(-mu, s^2) with mu = 1/(2 sigma^2)
# and s = 1/sigma, and the likelihood ratio of the block is R = (1/m) sum e^(l_i). Then
#   remove: delta(eps) = E_Q[(R - e^eps)^+],   add: delta(eps) = E_Q[(1 - e^eps R)^+].
# Given the first m - 1 terms (their sum A), the expectation over the last one has a closed form;
# the remaining m - 1 dimensions are integrated by adaptive quadrature, split where the closed
# form changes branch.


def _inner_remove(c, mu, s):
    # E[(e^y - c)^+] for y ~ N(-mu, s^2), whose mean E[e^y] is 1.
    if c <= 0:
        return 1.0 - c
    lc = math.log(c)
    return float(ndtr((mu - lc) / s) - c * ndtr((-mu - lc) / s))


def _inner_add(c, mu, s):
    # E[(c - e^y)^+] for y ~ N(-mu, s^2).
    if c <= 0:
        return 0.0
    lc = math.log(c)
    return float(c * ndtr((lc + mu) / s) - ndtr((lc - mu) / s))


def _phi(u):
    return math.exp(-0.5 * u * u) / math.sqrt(2 * math.pi)


def _expect(level, inner, total, mu, s):
    """E over `level` standard normals u_i of inner(total - sum e^(-mu + s u_i))."""
    if level == 0:
        return inner(total, mu, s)
    points = [(math.log(total) + mu) / s] if total > 0 else []
    points = [p for p in points if -30 < p < 30]
    f = lambda u: _phi(u) * _expect(level - 1, inner, total - math.exp(-mu + s * u), mu, s)  # noqa: E731
    return integrate.quad(f, -30, 30, points=points or None, limit=200, epsabs=1e-15,
                          epsrel=1e-11)[0]


def block_deltas(sigma, m, eps):
    mu, s = 0.5 / sigma**2, 1.0 / sigma
    remove = _expect(m - 1, _inner_remove, m * math.exp(eps), mu, s) / m
    add = _expect(m - 1, _inner_add, m * math.exp(-eps), mu, s) * math.exp(eps) / m
    return remove, add


def test_block_reference_against_known_values():
    # With one step the block is the Gaussian mechanism, both directions alike.
    for eps in (0.0, 0.5, 2.0):
        remove, add = block_deltas(1.2, 1, eps)
        assert remove == pytest.approx(gaussian_delta(1 / 1.2, eps), rel=1e-10)
        assert add == pytest.approx(gaussian_delta(1 / 1.2, eps), rel=1e-10)
    # At eps = 0 both directions are the total variation E_Q|R - 1| / 2; and for two steps
    # against a plain Monte Carlo of R.
    rng = np.random.default_rng(3)
    mu, s = 0.5 / 0.81, 1 / 0.9
    r = np.exp(rng.normal(-mu, s, size=(4_000_000, 2))).mean(axis=1)
    remove, add = block_deltas(0.9, 2, 0.0)
    assert remove == pytest.approx(add, rel=1e-8)
    assert remove == pytest.approx(np.abs(r - 1).mean() / 2, rel=3e-3)
    x = np.maximum(r - math.exp(0.7), 0)
    assert block_deltas(0.9, 2, 0.7)[0] == pytest.approx(x.mean(), abs=5 * x.std() / 2000)


def assert_at_or_above_and_close(pld, exact, eps_values, slack):
    """exact(eps) <= delta(eps) <= exact(eps - slack): never more private, and within a loss shift."""
    for eps in eps_values:
        got = pld.delta_at(eps)
        assert got >= exact(eps) * (1 - 1e-9) - 1e-15, eps
        assert got <= exact(eps - slack) * (1 + 1e-9) + 1e-15, eps


# ---------------------------------------------------------------------------
# Reductions to known mechanisms


@pytest.mark.parametrize("sigma", [0.7, 1.0, 3.0])
def test_a_single_step_is_the_gaussian_mechanism(sigma):
    pld = z.random_allocation_gaussian_pld(sigma, 1, 1, z.DiscretizationConfig())
    exact = lambda e: gaussian_delta(1 / sigma, e)  # noqa: E731
    assert_at_or_above_and_close(pld, exact, [-0.5, 0.0, 0.1, 0.5, 1.0, 2.0, 4.0], slack=3e-3)


@pytest.mark.parametrize("sigma, t", [(1.0, 3), (2.0, 10), (5.0, 50)])
def test_one_step_blocks_are_the_composed_gaussian(sigma, t):
    pld = z.random_allocation_gaussian_pld(sigma, t, t, z.DiscretizationConfig())
    mu = math.sqrt(t) / sigma
    exact = lambda e: gaussian_delta(mu, e)  # noqa: E731
    assert_at_or_above_and_close(pld, exact, [0.0, 0.2, 1.0, 2.0, 5.0], slack=3e-3 * t)
    # epsilon_at: no smaller than the exact epsilon, and close to it.
    for delta in (1e-3, 1e-6):
        from scipy.optimize import brentq
        eps_exact = brentq(lambda e: gaussian_delta(mu, e) - delta, 0, 100)
        assert eps_exact <= pld.epsilon_at(delta) <= eps_exact + 3e-3 * t


# ---------------------------------------------------------------------------
# One block of several steps (k = 1), against the quadrature


@pytest.mark.parametrize("sigma, t", [(0.8, 2), (1.0, 2), (1.5, 3), (0.9, 3)])
def test_one_block_against_quadrature(sigma, t):
    pld = z.random_allocation_gaussian_pld(sigma, t, 1, FAST)
    exact = lambda e: max(block_deltas(sigma, t, e))  # noqa: E731
    eps_values = [0.0, 0.4, 1.0, 2.5] if t == 2 else [0.0, 1.0, 2.0]
    assert_at_or_above_and_close(pld, exact, eps_values, slack=0.06)


def test_allocation_amplifies_against_participating_in_every_step():
    # One participation in t steps is far more private than participating in all t.
    alloc = z.random_allocation_gaussian_pld(1.0, 3, 1, FAST)
    every = z.random_allocation_gaussian_pld(1.0, 3, 3, FAST)
    single = z.random_allocation_gaussian_pld(1.0, 1, 1, FAST)
    assert alloc.epsilon_at(1e-5) < single.epsilon_at(1e-5) < every.epsilon_at(1e-5)


# ---------------------------------------------------------------------------
# Several blocks (k > 1), against a Monte Carlo estimate of the composed blocks


def composed_blocks_mc(sigma, sizes, eps_values, n=1_000_000, seed=1):
    """delta of both directions of the composition of independent blocks, by Monte Carlo.

    Remove: under P the block's record step has l ~ N(mu, s^2), the others N(-mu, s^2); the
    loss is sum over blocks of ln((1/m) sum e^(l_i)), and delta = E[(1 - e^(eps - L))^+].
    Add: under Q all steps are N(-mu, s^2) and the loss is minus that sum."""
    rng = np.random.default_rng(seed)
    mu, s = 0.5 / sigma**2, 1.0 / sigma
    remove = np.zeros(n)
    add = np.zeros(n)
    for m in sizes:
        rec = rng.normal(mu, s, size=(n, 1))
        rest = rng.normal(-mu, s, size=(n, m - 1))
        remove += np.log(np.mean(np.exp(np.concatenate([rec, rest], axis=1)), axis=1))
        add -= np.log(np.mean(np.exp(rng.normal(-mu, s, size=(n, m))), axis=1))
    out = []
    for eps in eps_values:
        values = []
        for loss in (remove, add):
            x = np.maximum(0.0, -np.expm1(eps - loss))
            values.append((x.mean(), x.std() / math.sqrt(n)))
        out.append(values)
    return out


@pytest.mark.parametrize("sigma, t, k, sizes", [(1.0, 5, 2, [2, 3]), (1.5, 6, 3, [2, 2, 2]),
                                                (0.8, 7, 3, [2, 2, 3])])
def test_several_blocks_against_monte_carlo(sigma, t, k, sizes):
    pld = z.random_allocation_gaussian_pld(sigma, t, k, FAST)
    eps_values = [0.0, 0.3, 1.0, 2.0]
    shifted = [e - 0.06 * len(sizes) for e in eps_values]
    at = composed_blocks_mc(sigma, sizes, eps_values)
    below = composed_blocks_mc(sigma, sizes, shifted)
    for eps, here, there in zip(eps_values, at, below):
        got = pld.delta_at(eps)
        lower = max(mean - 6 * se for mean, se in here)
        upper = max(mean + 6 * se for mean, se in there)
        assert lower <= got <= upper, (eps, got, here, there)


# ---------------------------------------------------------------------------
# Kinds whose exact self-composition exceeds the transform limit

# So fine that the exact self-composition of 160 kinds needs a transform of 2^26 points.
FINE = z.DiscretizationConfig(discretization=2e-5, max_conv_grid=4096)


def test_many_one_step_blocks_beyond_the_exact_transform_are_answered():
    exact_only = z.DiscretizationConfig(discretization=2e-5, max_conv_grid=4096,
                                        tail_mass_truncation=0.0)
    with pytest.raises(RuntimeError) as info:
        z.random_allocation_gaussian_pld(4.0, 160, 160, exact_only)
    assert "requires an FFT buffer of 67108864 elements" in str(info.value)
    # Within the tail budget: the 160-fold Gaussian, never below it, and above it by no more
    # than each block's two normal steps (4.9 / 4096 each) plus the truncation charge.
    pld = z.random_allocation_gaussian_pld(4.0, 160, 160, FINE)
    exact = lambda e: gaussian_delta(math.sqrt(160) / 4.0, e)  # noqa: E731
    for eps in [-1.0, 0.0, 0.5, 1.0, 2.0, 4.0, 6.0]:
        got = pld.delta_at(eps)
        assert got >= exact(eps) * (1 - 1e-9), eps
        assert got <= exact(eps - 160 * 2 * 4.9 / 4096) * (1 + 1e-9) + 1e-14, eps


def test_several_step_blocks_beyond_the_exact_transform_are_the_block_self_composed_in_budget():
    # A single block carries the configured budgets, so its self_compose is the truncated one.
    pld = z.random_allocation_gaussian_pld(4.0, 320, 160, FINE)
    reference = z.random_allocation_gaussian_pld(4.0, 2, 1, FINE).self_compose(160)
    assert repr(pld) == repr(reference)
    for eps in [-1.0, 0.0, 0.3, 1.0, 3.0]:
        assert pld.delta_at(eps).hex() == reference.delta_at(eps).hex(), eps
    for delta in (1e-3, 1e-6, 1e-10):
        assert pld.epsilon_at(delta).hex() == reference.epsilon_at(delta).hex(), delta


@pytest.mark.parametrize("sigma, m, count", [(1.0, 2, 64), (0.8, 3, 40)])
def test_the_truncated_self_composition_of_a_kind_is_pessimistic_against_the_exact_one(
        sigma, m, count):
    # Where both are computable: the kind self-composed exactly (inside the allocation, with zero
    # budgets) and within the tail budget (a block with the configured budgets). The truncated
    # one is never below, and above by at most the charged tails.
    exact = z.random_allocation_gaussian_pld(sigma, m * count, count, FAST)
    truncated = z.random_allocation_gaussian_pld(sigma, m, 1, FAST).self_compose(count)
    assert repr(truncated) != repr(exact)  # the window did cut
    for eps in [-2.0, 0.0, 0.5, 1.0, 2.0, 5.0, 10.0]:
        lo, got = exact.delta_at(eps), truncated.delta_at(eps)
        assert lo * (1 - 1e-12) <= got <= lo + 1e-13, eps


# Normal grids of about 490000 points: one geometric sum of them takes minutes, so these return
# at once only when they are refused before any sum.
SLOW = dict(discretization=1e-5, max_conv_grid=10**6)


@pytest.mark.parametrize("t, k, tail", [
    (256, 128, 0.0),           # no budget to truncate with
    (200000, 100000, 1e-15),   # even the truncated window is beyond the limit
    (100000, 100000, 1e-15),
])
def test_what_no_transform_can_answer_is_refused_before_the_geometric_sums(t, k, tail):
    cfg = z.DiscretizationConfig(tail_mass_truncation=tail, **SLOW)
    with pytest.raises(RuntimeError) as info:
        z.random_allocation_gaussian_pld(4.0, t, k, cfg)
    # The refusal of the exact transform, as without truncation.
    match = re.fullmatch(
        r"Exact self-composition requires an FFT buffer of (\d+) elements, exceeding the "
        r"33554432-element limit; configure a positive tail-mass truncation budget or use a "
        r"coarser grid", str(info.value))
    assert match, str(info.value)
    size = int(match.group(1))
    assert size > 2**25 and size & (size - 1) == 0


# ---------------------------------------------------------------------------
# Refusals


def test_signature_and_docstring():
    assert str(inspect.signature(z.random_allocation_gaussian_pld)) == "(noise_multiplier, t, k, config)"
    doc = z.random_allocation_gaussian_pld.__doc__
    assert "joint convexity" in doc and "ValueError" in doc


@pytest.mark.parametrize("sigma, t, k, message", [
    (0.0, 5, 1, "Invalid parameter: noise_multiplier must be > 0, got 0"),
    (-2.0, 5, 1, "Invalid parameter: noise_multiplier must be > 0, got -2"),
    (math.nan, 5, 1, "Invalid parameter: noise_multiplier must be > 0, got NaN"),
    (1.0, 0, 0, "Invalid parameter: t must be >= 1"),
    (1.0, 5, 0, "Invalid parameter: k must be in [1, t=5], got 0"),
    (1.0, 5, 6, "Invalid parameter: k must be in [1, t=5], got 6"),
])
def test_parameter_checks(sigma, t, k, message):
    with pytest.raises(ValueError) as info:
        z.random_allocation_gaussian_pld(sigma, t, k, FAST)
    assert str(info.value) == message


def test_conversions_come_before_the_checks():
    with pytest.raises(OverflowError):
        z.random_allocation_gaussian_pld(0.0, -1, 1, FAST)
    with pytest.raises(OverflowError):
        z.random_allocation_gaussian_pld(0.0, 3, -1, FAST)
    with pytest.raises(TypeError):
        z.random_allocation_gaussian_pld(0.0, 3.0, 1, FAST)
    with pytest.raises(TypeError) as info:
        z.random_allocation_gaussian_pld(1.0, 3, 1, None)
    assert "while processing 'config'" in info.value.__notes__
    with pytest.raises(TypeError):
        z.random_allocation_gaussian_pld(1.0, 3, 1)
    pld = z.random_allocation_gaussian_pld(noise_multiplier=1.0, t=1, k=1, config=FAST)
    assert isinstance(pld, z.Pld)


@pytest.mark.parametrize("d, text", [(math.inf, "inf"), (math.nan, "NaN")])
def test_a_non_finite_discretization_is_refused(d, text):
    cfg = z.DiscretizationConfig(discretization=d)
    with pytest.raises(ValueError) as info:
        z.random_allocation_gaussian_pld(1.0, 2, 1, cfg)
    assert str(info.value) == f"Invalid parameter: discretization must be finite, got {text}"


def test_errors_of_the_building_blocks_pass_through():
    with pytest.raises(ValueError) as info:
        z.random_allocation_gaussian_pld(1.0, 2, 1, z.DiscretizationConfig(
            log_mass_truncation_bound=math.nan, max_conv_grid=100))
    assert str(info.value) == "Invalid parameter: beta must be in (0, 0.5), got NaN"
    with pytest.raises(RuntimeError) as info:
        z.random_allocation_gaussian_pld(math.inf, 2, 1, FAST)
    assert str(info.value).startswith("Numerical error: degenerate quantile range [")
    # So many one-step blocks that their exact self-composition cannot even be sized.
    with pytest.raises(RuntimeError) as info:
        z.random_allocation_gaussian_pld(1.0, 2**64 - 1, 2**64 - 1, FAST)
    assert str(info.value) == "Numerical error: self-composition result length overflow"
    # Exact self-composition of many blocks beyond the FFT limit.
    with pytest.raises(RuntimeError) as info:
        z.random_allocation_gaussian_pld(1.0, 100000, 100000, z.DiscretizationConfig(
            tail_mass_truncation=0.0))
    assert "exceeding the 33554432-element limit" in str(info.value)


@pytest.mark.parametrize("t, k, error, text", [
    # One count past the cap of a self-composition, with one-step and with two-step blocks.
    (2**32, 2**32, ValueError,
     "Invalid parameter: self-composition count must not exceed 4294967295"),
    (2**33, 2**32, ValueError,
     "Invalid parameter: self-composition count must not exceed 4294967295"),
    # At the cap the count passes and the exact transform's length is what is refused.
    (2**32 - 1, 2**32 - 1, RuntimeError,
     "Exact self-composition requires an FFT buffer of 140737488355328 elements, exceeding the "
     "33554432-element limit; configure a positive tail-mass truncation budget or use a "
     "coarser grid"),
])
def test_a_kind_is_admitted_by_the_checks_of_its_self_composition(t, k, error, text):
    with pytest.raises(error) as info:
        z.random_allocation_gaussian_pld(1.0, t, k, FAST)
    assert str(info.value) == text


def test_an_output_grid_beyond_memory_raises_memory_error():
    cfg = z.DiscretizationConfig(discretization=1e-12, max_grid_size=2**62, max_conv_grid=1000)
    with pytest.raises(MemoryError):
        z.random_allocation_gaussian_pld(1.0, 1, 1, cfg)
    # Normal grids within the size limit but beyond memory.
    cfg = z.DiscretizationConfig(discretization=1e-9, max_grid_size=2**62, max_conv_grid=2**40)
    with pytest.raises(MemoryError):
        z.random_allocation_gaussian_pld(1.0, 2, 1, cfg)
    cfg = z.DiscretizationConfig(discretization=1e-6, max_grid_size=1000, max_conv_grid=1000)
    with pytest.raises(ValueError) as info:
        z.random_allocation_gaussian_pld(1.0, 2, 1, cfg)
    assert "exceeds max_grid_size 1000" in str(info.value)


TINY = z.DiscretizationConfig(discretization=1e-2, max_conv_grid=64, max_grid_size=100000)


@settings(max_examples=150, deadline=None)
@given(sigma=st.floats(allow_nan=True, allow_infinity=True), t=st.integers(1, 6),
       k=st.integers(1, 6))
def test_no_float_faults(sigma, t, k):
    try:
        pld = z.random_allocation_gaussian_pld(sigma, t, min(k, t), TINY)
    except (ValueError, RuntimeError, MemoryError):
        return
    for eps in (0.0, 1.0):
        delta = pld.delta_at(eps)
        assert 0.0 <= delta <= 1.0 + 1e-9 or math.isnan(delta)


# ---------------------------------------------------------------------------
# Determinism: any thread count gives the same bits.

THREAD_SETUP = """
cfg = z.DiscretizationConfig(discretization=1e-3, max_conv_grid=3000)
"""
THREAD_BUILDERS = [(f"t{t}_k{k}", f"z.random_allocation_gaussian_pld(0.9, {t}, {k}, cfg)")
                   for t, k in [(3, 1), (7, 3), (40, 1)]]
THREAD_QUERIES = {"delta_at": [0.0, 0.3, 1.0, 3.0], "epsilon_at": [1e-3, 1e-6]}


def test_thread_count_does_not_change_any_bit():
    harness.assert_same_bits_for_every_thread_count(THREAD_SETUP, THREAD_BUILDERS, THREAD_QUERIES,
                                                    (1, 3, 8))
