"""Composition and self-composition against the exact Gaussian mechanism, their determinism,
the FFT length limit, and PLDs at the ends of the loss index range."""

import json
import math
import resource

import pytest
from scipy.optimize import brentq
from scipy.special import log_ndtr

import _harness as harness
import zelko_accounting as z

CFG = z.DiscretizationConfig()
EXACT_CFG = z.DiscretizationConfig(tail_mass_truncation=0.0)
FFT_LIMIT = 2**25


def gaussian_delta(eps, mu):
    """delta(eps) of the Gaussian mechanism with sensitivity / noise mu:
    Phi(-eps/mu + mu/2) - e^eps Phi(-eps/mu - mu/2). Both terms are taken as logarithms so that
    e^eps never overflows, and their difference as one expm1."""
    log_a = log_ndtr(-eps / mu + mu / 2)
    log_b = eps + log_ndtr(-eps / mu - mu / 2)
    return math.exp(log_a) * -math.expm1(log_b - log_a)


def gaussian_epsilon(mu, delta):
    if gaussian_delta(0.0, mu) <= delta:
        return 0.0
    hi = 1.0
    while gaussian_delta(hi, mu) > delta:
        hi *= 2.0
    return brentq(lambda e: gaussian_delta(e, mu) - delta, 0.0, hi, xtol=1e-13, rtol=1e-15)


def assert_pessimistic_and_tight(got, exact, rel=1e-3):
    # Never below the exact value by more than rounding, and at most `rel` above it.
    assert exact * (1 - 1e-12) <= got <= exact * (1 + rel), (got, exact)


def bins(pld):
    # "Pld(symmetric, 151839 bins)"
    return int(repr(pld).split(", ")[1].split()[0])


@pytest.fixture(scope="module")
def g11():
    return z.gaussian_pld(1.1, CFG)


def test_reference_matches_the_textbook_values():
    # mu = 1: delta(0) = 2 Phi(1/2) - 1 is the total-variation distance of N(0,1) and N(1,1).
    assert gaussian_delta(0.0, 1.0) == pytest.approx(0.38292492254802624, rel=1e-14)
    assert gaussian_delta(600.0, 30.0) > 0.0  # e^600 alone would overflow


@pytest.mark.parametrize("count", [1, 10, 100, 1000])
def test_self_composition_meets_the_exact_gaussian(g11, count):
    got = g11.self_compose(count).epsilon_at(1e-5)
    assert_pessimistic_and_tight(got, gaussian_epsilon(math.sqrt(count) / 1.1, 1e-5))


@pytest.mark.parametrize("count", [10, 1000])
def test_self_composed_delta_bounds_the_exact_profile(g11, count):
    pld = g11.self_compose(count)
    mu = math.sqrt(count) / 1.1
    for eps in [0.0, 0.5 * mu * mu, mu * mu, mu * mu + 3 * mu]:
        exact = gaussian_delta(eps, mu)
        got = pld.delta_at(eps)
        assert exact * (1 - 1e-9) - 1e-15 <= got <= exact * 1.01 + 2e-15, (eps, got, exact)


@pytest.mark.parametrize("sigma1, sigma2", [(1.0, 2.0), (0.7, 3.0), (1.1, 1.1), (5.0, 0.9)])
def test_compose_of_two_gaussians_is_the_gaussian_of_the_summed_precisions(sigma1, sigma2):
    pld = z.gaussian_pld(sigma1, CFG) | z.gaussian_pld(sigma2, CFG)
    mu = math.sqrt(1 / sigma1**2 + 1 / sigma2**2)
    for delta in (1e-3, 1e-5, 1e-8):
        assert_pessimistic_and_tight(pld.epsilon_at(delta), gaussian_epsilon(mu, delta))


def test_compose_agrees_with_self_compose_of_two_without_budgets():
    g = z.gaussian_pld(1.1, EXACT_CFG)
    composed, powered = g | g, g.self_compose(2)
    assert bins(composed) == bins(powered) == 2 * bins(g) - 1
    for eps in [-1.0, 0.0, 0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 10.0]:
        assert powered.delta_at(eps) == pytest.approx(composed.delta_at(eps), rel=1e-9, abs=1e-15)
    for delta in (1e-3, 1e-5, 1e-8, 1e-10):
        assert powered.epsilon_at(delta) == pytest.approx(composed.epsilon_at(delta), rel=1e-9)
    assert powered.infinity_mass == pytest.approx(composed.infinity_mass, rel=1e-9)


def test_self_compose_of_two_charges_the_upper_budget_that_compose_does_not(g11):
    # Default budgets are 5e-16 a side; truncated self-composition charges the upper one to
    # +inf in full, so every delta of it lies exactly that much above the composed one.
    budget = CFG.tail_mass_truncation / 2
    composed, powered = g11 | g11, g11.self_compose(2)
    assert powered.infinity_mass == pytest.approx(composed.infinity_mass + budget, rel=1e-12)
    for eps in [0.0, 1.0, 4.0, 8.0, 10.0]:
        assert powered.delta_at(eps) - composed.delta_at(eps) == pytest.approx(budget, abs=1e-16)


# ---------------------------------------------------------------------------
# Determinism: identical calls, and any thread count, give identical bits.

# Long self-compositions, a composition of two grids, and a subsampled base composed a thousand
# times: the long transforms run as a fixed number of jobs on however many workers there are.
THREAD_SETUP = """
cfg = z.DiscretizationConfig()
g = z.gaussian_pld(1.1, cfg)
"""
THREAD_BUILDERS = [
    ("g_100", "g.self_compose(100)"),
    ("g_1000", "g.self_compose(1000)"),
    ("g_with_other", "g | z.gaussian_pld(0.8, cfg)"),
    ("poisson_1000", "z.poisson_pld(z.gaussian_pld(1.0, cfg), 0.01).self_compose(1000)"),
]
THREAD_QUERIES = {"delta_at": [-0.5, 0.0, 0.3, 1.0, 2.0, 5.0, 20.0, 100.0, 500.0],
                  "epsilon_at": [1e-3, 1e-5, 1e-7, 1e-10]}


def test_identical_calls_give_identical_bits():
    first = harness.evaluate(THREAD_SETUP, THREAD_BUILDERS, THREAD_QUERIES)
    assert harness.evaluate(THREAD_SETUP, THREAD_BUILDERS, THREAD_QUERIES) == first


def test_thread_count_does_not_change_any_bit():
    one = harness.assert_same_bits_for_every_thread_count(THREAD_SETUP, THREAD_BUILDERS,
                                                          THREAD_QUERIES, (1, 2, 8))
    assert harness.evaluate(THREAD_SETUP, THREAD_BUILDERS, THREAD_QUERIES) == one


# ---------------------------------------------------------------------------
# The FFT length limit of exact self-composition


def exact_fft_length(n, count):
    length = (count - 1) * (n - 1) + n
    return 1 << (length - 1).bit_length()


def limit_message(length):
    return (f"Exact self-composition requires an FFT buffer of {length} elements, exceeding the "
            f"{FFT_LIMIT}-element limit; configure a positive tail-mass truncation budget or use "
            "a coarser grid")


@pytest.mark.parametrize("tail_mass_truncation", [0.0, -1e-15, math.nan])
def test_exact_self_composition_beyond_the_limit_is_refused(tail_mass_truncation):
    # A zero, negative or NaN budget turns truncation off: the result must be exact.
    g = z.gaussian_pld(1.1, z.DiscretizationConfig(tail_mass_truncation=tail_mass_truncation))
    n = bins(g)
    first_over = (FFT_LIMIT - n) // (n - 1) + 2  # the first count whose exact length passes 2^25
    for count in (first_over, 300, 4294967295):
        with pytest.raises(RuntimeError) as info:
            g.self_compose(count)
        assert str(info.value) == limit_message(exact_fft_length(n, count))
    assert exact_fft_length(n, first_over) == 2 * FFT_LIMIT


def test_exact_self_composition_at_the_limit_runs_and_is_exact():
    g = z.gaussian_pld(1.1, EXACT_CFG)
    n = bins(g)
    count = (FFT_LIMIT - n) // (n - 1) + 1  # the last count that fits in 2^25
    assert exact_fft_length(n, count) == FFT_LIMIT
    pld = g.self_compose(count)
    assert_pessimistic_and_tight(pld.epsilon_at(1e-5), gaussian_epsilon(math.sqrt(count) / 1.1, 1e-5))


# ---------------------------------------------------------------------------
# PLDs at the ends of the index range: an atom at the saturated index 2^63 - 1.

TOP_LOSS = CFG.discretization * (2**63 - 1)


def saturated():
    return z.eps_delta_pld(math.inf, 0.25, CFG)


def outcome(op):
    try:
        return op()
    except BaseException as error:  # a fault is a BaseException that is no Exception
        assert isinstance(error, Exception), repr(error)
        return error


@pytest.mark.parametrize(
    "op",
    [
        lambda: saturated() * 2,
        lambda: saturated().self_compose(3),
        lambda: saturated() | saturated(),
        lambda: saturated().compose(saturated()),
        lambda: (z.gaussian_pld(1.1, CFG) | saturated()).self_compose(2),
        lambda: (z.gaussian_pld(1.1, CFG) | saturated()) * 1000,
    ],
)
def test_index_overflow_is_a_numerical_error(op):
    # The true losses lie beyond the signed 64-bit index range: no result can be right.
    result = outcome(op)
    assert isinstance(result, RuntimeError), result
    assert str(result).startswith("Numerical error: ")


def test_saturated_atom_composes_with_smaller_losses():
    identity = z.identity_pld(CFG)
    for op in (lambda: saturated() | identity, lambda: identity | saturated(),
               lambda: saturated() * 1):
        pld = outcome(op)
        assert pld.infinity_mass == 0.25
        # delta(eps) = 0.25 + 0.75 (1 - e^(eps - top)): 0.3 at eps = top + ln(14/15).
        assert pld.epsilon_at(0.3) == pytest.approx(TOP_LOSS + math.log(14 / 15), rel=1e-12)
        assert pld.delta_at(1.0) == 1.0
    # The Gaussian losses (|l| < 10) shift the atom by far less than a relative 1e-12.
    mixed = outcome(lambda: z.gaussian_pld(1.1, CFG) | saturated())
    assert mixed.infinity_mass == pytest.approx(0.25, rel=1e-12)
    assert mixed.epsilon_at(0.3) == pytest.approx(TOP_LOSS, rel=1e-12)
    assert mixed.delta_at(1e6) == pytest.approx(1.0, rel=1e-12)


# ---------------------------------------------------------------------------
# Address-space limits: FFTW aborts the process when its own allocations fail, so each one
# must be known to fit before planning or executing. The child raises its limit step by step
# from the size it has after warming up; the first steps fail before planning, later ones while
# the plans or the transforms would be made, the last ones succeed and keep the plans.

LIMIT_SWEEP = """
import json, resource, sys
import zelko_accounting as z

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

step, last, op = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
cfg = z.DiscretizationConfig()
g, h = z.gaussian_pld(1.1, cfg), z.gaussian_pld(0.8, cfg)
g.self_compose(300)  # starts the pool and its workers; a transform of another length
base = address_space()
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
successes = 0
for extra in range(0, last, step):
    resource.setrlimit(resource.RLIMIT_AS, (base + extra, hard))
    try:
        outcome = eval(op).epsilon_at(1e-5).hex()
        successes += 1
    except MemoryError:
        # Memory freed by earlier steps may stay mapped, so a later step can fail again.
        outcome = "MemoryError"
        successes = 0
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    print(json.dumps([extra, outcome]), flush=True)
    if successes == 3:
        break
"""


@pytest.mark.skipif(resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY,
                    reason="the sweep sets its own address-space limits")
@pytest.mark.parametrize(
    "op, step_mib, failures, threads",
    [("g.self_compose(1000)", 3, 40, 1), ("g.self_compose(1000)", 3, 40, 8), ("g | h", 1, 10, 8),
     ("g.compose(h).self_compose(30)", 3, 20, 8)])
def test_composition_under_an_address_space_limit_gives_a_value_or_memory_error(
        op, step_mib, failures, threads):
    g, h = z.gaussian_pld(1.1, CFG), z.gaussian_pld(0.8, CFG)
    expected = eval(op).epsilon_at(1e-5).hex()
    mib = 1 << 20
    run = harness.run_python(LIMIT_SWEEP, step_mib * mib, 1024 * mib, op, threads=threads,
                             check=False)
    steps = [json.loads(line) for line in run.stdout.splitlines()]
    # A step that ended the process is the one after the last line printed.
    assert run.returncode == 0, (steps[-1:], run.stderr[-2000:])
    outcomes = [outcome for _, outcome in steps]
    assert outcomes[0] == "MemoryError"
    assert outcomes[-3:] == [expected] * 3
    # Every step gave the one right value or MemoryError, and the failing steps covered the
    # range where the buffers fit but the plans did not.
    assert set(outcomes) == {"MemoryError", expected}
    assert outcomes.count("MemoryError") > failures
