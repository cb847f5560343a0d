"""The Gaussian mechanism PLD against its closed forms, its refusals, and its independence
from the thread count.

References are independent of the library: mpmath at 40 digits for the privacy profile
delta(eps) = Phi(mu/2 - eps/mu) - e^eps Phi(-mu/2 - eps/mu) (mu = 1 / sigma), its inverse,
the trade-off curve beta(alpha) = Phi(Phi^-1(1 - alpha) - mu), the total-variation distance
2 Phi(mu/2) - 1 and the Bayes risk Phi(-mu/2) at prior 1/2; scipy for the normal quantile of
the grid rule.
"""

import contextlib
import functools
import io
import math
import sys

import mpmath as mp
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy.special import ndtri

import _harness as harness
import zelko_accounting as z

DEFAULT = z.DiscretizationConfig()
COARSE = z.DiscretizationConfig(discretization=1e-3)
SMALLEST_NORMAL = 2.2250738585072014e-308

# What two PLDs are compared by, in this process and in the child interpreters.
QUERIES = {"epsilon_at": [0.1, 1e-5, 1e-10], "delta_at": [-1.0, 0.0, 0.5, 2.0, 4.0],
           "beta_at": [1e-6, 0.1, 0.7], "risk_at": [0.5], "advantage": True}


def query_values(pld):
    values = [pld.epsilon_at(d) for d in QUERIES["epsilon_at"]]
    values += [pld.delta_at(e) for e in QUERIES["delta_at"]]
    values += [pld.beta_at(a) for a in QUERIES["beta_at"]]
    values += [pld.risk_at(0.5), pld.advantage(), pld.infinity_mass]
    return values


# ---------------------------------------------------------------------------
# Exact references


def precise(fn):
    """Runs a reference at 40 digits without changing mpmath's global precision."""
    @functools.wraps(fn)
    def run(*args):
        with mp.workdps(40):
            return fn(*args)
    return run


def ncdf(x):
    # mpmath's erfc refuses arguments near 1e154 and beyond; there Phi is 0 or 1 to far
    # more digits than any comparison here needs (e^eps never makes up for Phi(-1e100)
    # at the noise levels tested).
    if abs(x) > 1e100:
        return mp.mpf(0) if x < 0 else mp.mpf(1)
    return mp.ncdf(x)


@precise
def exact_delta(eps, sigma):
    mu = 1 / mp.mpf(sigma)
    eps = mp.mpf(eps)
    return ncdf(mu / 2 - eps / mu) - mp.exp(eps) * ncdf(-mu / 2 - eps / mu)


@precise
def exact_epsilon(delta, sigma):
    """The smallest eps >= 0 with exact_delta(eps) <= delta, by bisection."""
    mu = 1 / mp.mpf(sigma)
    lo, hi = mp.mpf(0), mu * mu / 2 + 40 * mu + 10
    for _ in range(250):
        mid = (lo + hi) / 2
        if exact_delta(mid, sigma) > delta:
            lo = mid
        else:
            hi = mid
    return hi


@precise
def exact_beta(alpha, sigma):
    # Phi^-1(1 - alpha) = -sqrt(2) erfinv(2 alpha - 1).
    return mp.ncdf(-mp.sqrt(2) * mp.erfinv(2 * mp.mpf(alpha) - 1) - 1 / mp.mpf(sigma))


@precise
def exact_advantage(sigma):
    # 2 Phi(mu/2) - 1, without the cancellation.
    return mp.erf(1 / (2 * mp.sqrt(2) * mp.mpf(sigma)))


@precise
def exact_risk(sigma):
    return mp.ncdf(-1 / (2 * mp.mpf(sigma)))


def grid_rule(sigma, config):
    """Half-width L and grid step of the Gaussian grid, computed here from their definitions."""
    d, m = config.discretization, config.max_grid_size
    p = min(max(math.exp(config.log_mass_truncation_bound) * 0.5, SMALLEST_NORMAL), 0.5)
    z_p = float(ndtri(p))
    # The same quantity in two forms: the second stays finite where sigma^2 overflows.
    half_width = (0.5 - sigma * z_p) / (sigma * sigma)
    if not math.isfinite(half_width):
        half_width = 0.5 / sigma / sigma - z_p / sigma
    n = math.ceil(2 * half_width / d)
    if n <= m:
        return half_width, d
    return half_width, d * 2.0 ** max(1, math.ceil(math.log2(math.ceil(n / m))))


def bins(pld):
    return int(repr(pld).split(", ")[1].split()[0])


# Noise levels from strong to weak privacy. The two smallest put the whole loss
# distribution beyond eps = 709.78, where e^eps overflows a double; they use a coarser
# discretization to keep their grids small.
CASES = {
    "sigma=0.5": (0.5, DEFAULT),
    "sigma=1.1": (1.1, DEFAULT),
    "sigma=5": (5.0, DEFAULT),
    "sigma=0.02": (0.02, COARSE),
    "sigma=0.01": (0.01, COARSE),
}


@functools.cache
def built(name):
    sigma, config = CASES[name]
    return z.gaussian_pld(sigma, config)


def assert_profile_brackets(pld, sigma, config, eps_values):
    """exact(eps) <= delta_at(eps) <= max(exact(eps - step), infinity_mass) from -L up.

    Connect-the-dots reproduces the profile at the grid points and between two of them
    follows a curve a - b e^eps through the two samples; that lies above the convex exact
    profile and below the sample at the grid point to the left. Above the grid the PLD keeps
    its infinity mass; below it, all the mass left sits at the lowest point, which keeps only
    the lower bound. The slack covers rounding only.
    """
    half_width, step = grid_rule(sigma, config)
    infinity = pld.infinity_mass
    for eps in eps_values:
        exact = exact_delta(eps, sigma)
        got = pld.delta_at(eps)
        assert got >= exact * (1 - 1e-12) - 1e-14, (sigma, eps, got, exact)
        if eps >= -half_width:
            upper = max(exact_delta(eps - step, sigma), infinity)
            assert got <= upper * (1 + 1e-12) + 1e-14, (sigma, eps, got, upper)


def assert_infinity_mass_at_the_grid_top(pld, sigma, config):
    """The infinity mass is the profile at the top grid point, the first whole step at or
    above L, where the cut upper tail of the loss holds the tail probability p."""
    half_width, step = grid_rule(sigma, config)
    infinity = pld.infinity_mass
    assert exact_delta(half_width + step, sigma) * (1 - 1e-9) - 1e-300 <= infinity
    assert infinity <= exact_delta(half_width, sigma) * (1 + 1e-9) + 1e-300
    p = max(math.exp(config.log_mass_truncation_bound) * 0.5, SMALLEST_NORMAL)
    assert infinity <= p * (1 + 1e-9)


def assert_epsilon_brackets(pld, sigma, config, deltas):
    _, step = grid_rule(sigma, config)
    for delta in deltas:
        got = pld.epsilon_at(delta)
        if delta < pld.infinity_mass:
            # The cut tail counts as infinite loss.
            assert got == math.inf
            continue
        exact = exact_epsilon(delta, sigma)
        slack = 1e-12 * (1 + exact)
        assert exact - slack <= got <= exact + step + slack, (sigma, delta, got, exact)


def eps_across_the_loss(sigma, step, lo=-8.0, hi=7.0):
    """Points from far below the loss distribution (delta near 1) to its far upper tail,
    off the grid points."""
    mu = 1 / sigma
    return [mu * mu / 2 + k * mu + 0.37 * step for k in np.arange(lo, hi, 0.25)]


# ---------------------------------------------------------------------------
# Truth


@pytest.mark.parametrize("name", CASES)
def test_delta_never_below_the_exact_profile_and_within_a_step(name):
    sigma, config = CASES[name]
    pld = built(name)
    _, step = grid_rule(sigma, config)
    assert pld.delta_at(0.0) == pld.advantage()
    assert_profile_brackets(pld, sigma, config, eps_across_the_loss(sigma, step))
    # At the grid points the PLD holds the samples themselves.
    for k in (-3, 0, 1, 17):
        eps = (round(1 / (2 * sigma**2) / step) + k) * step
        exact = float(exact_delta(eps, sigma))
        assert pld.delta_at(eps) == pytest.approx(exact, rel=1e-9, abs=1e-15)


@pytest.mark.parametrize("name", CASES)
def test_epsilon_brackets_the_exact_value_from_above(name):
    sigma, config = CASES[name]
    assert_epsilon_brackets(built(name), sigma, config, [0.3, 1e-2, 1e-5, 1e-8, 1e-11])


def test_small_noise_keeps_its_profile_past_the_overflow_of_e_to_the_eps():
    # mu = 100: the loss is normal with mean 5000 and sd 100, so delta is close to 1 far
    # beyond eps = 709.78 and the eps at 1e-5 is about mean + 4.26 sd.
    pld = built("sigma=0.01")
    assert pld.delta_at(709.0) == pytest.approx(1.0, abs=1e-14)
    assert pld.delta_at(4700.0) == pytest.approx(float(exact_delta(4700.0, 0.01)), rel=1e-12)
    assert 0.998 < pld.delta_at(4700.0) < 0.999
    assert pld.epsilon_at(1e-5) == pytest.approx(5425.509846147429, abs=2e-3)
    assert pld.epsilon_at(1e-5) >= 5425.509846147429
    assert math.isfinite(pld.epsilon_at(1e-20)) and pld.epsilon_at(1e-30) == math.inf


@pytest.mark.parametrize("name", CASES)
def test_the_grid_covers_the_loss_range_of_the_tail_bound(name):
    sigma, config = CASES[name]
    assert_infinity_mass_at_the_grid_top(built(name), sigma, config)


@pytest.mark.parametrize("name", CASES)
def test_advantage_and_risk(name):
    sigma, _ = CASES[name]
    pld = built(name)
    tv = exact_advantage(sigma)
    # eps = 0 is a grid point, so the advantage is the sample there.
    assert tv * (1 - 1e-13) - 1e-14 <= pld.advantage() <= tv * (1 + 1e-12) + 1e-14
    # The optimal test at prior 1/2 errs with probability Phi(-mu/2) on each side. Golden
    # section stops on a bracket of 1e-10, which can leave the value that much above the
    # minimum where it lies at alpha = 0 (small noise: beta is 0 for every alpha > 0).
    risk = pld.risk_at(0.5)
    exact = exact_risk(sigma)
    assert exact - 1e-9 <= risk <= exact + 1e-10
    assert risk == pytest.approx((1 - pld.advantage()) / 2, abs=1e-10)
    assert pld.risk_at(0.0) == pld.risk_at(1.0) == 0.0


@pytest.mark.parametrize("name", CASES)
def test_beta_against_the_gaussian_trade_off(name):
    sigma, config = CASES[name]
    pld = built(name)
    _, step = grid_rule(sigma, config)
    assert pld.beta_at(0.0) == 1 - pld.infinity_mass
    assert pld.beta_at(1.0) == 0.0
    for alpha in np.logspace(-7, math.log10(0.999), 13):
        alpha = float(alpha)
        got = pld.beta_at(alpha)
        exact = exact_beta(alpha, sigma)
        # A larger beta is more private. The mirrored remove direction stands in for the
        # add direction, so the discretized curve can lie on the optimistic side, but by
        # less than one grid step in ln(alpha).
        assert got <= exact_beta(alpha * math.exp(-step), sigma) + 1e-13, (sigma, alpha, got)
        assert got == pytest.approx(float(exact), abs=1e-8), (sigma, alpha)
    # Below alpha = 1e-7 beta rests on the lowest masses, second differences of profile
    # values close to 1 whose rounding is of their own size: there it stays close in
    # absolute terms only, on either side.
    for alpha in (1e-9, 1e-8):
        assert pld.beta_at(alpha) == pytest.approx(float(exact_beta(alpha, sigma)), abs=1e-7)


@pytest.mark.parametrize("max_grid_size", [1, 2, 3, 10, 1000, 92728])
def test_widened_grids_stay_pessimistic(max_grid_size):
    # sigma = 1.1 needs 185457 points at the default step; fewer allowed points widen the
    # step by powers of two.
    config = z.DiscretizationConfig(max_grid_size=max_grid_size)
    pld = z.gaussian_pld(1.1, config)
    _, step = grid_rule(1.1, config)
    assert step > config.discretization
    assert bins(pld) <= max_grid_size + 2
    assert_profile_brackets(pld, 1.1, config, [-2.0, 0.0, 0.3 * step, 1.0, 2.5, 4.0, 6.0])
    assert_epsilon_brackets(pld, 1.1, config, [0.1, 1e-5, 1e-10])
    assert_infinity_mass_at_the_grid_top(pld, 1.1, config)


@pytest.mark.parametrize(
    "sigma, config",
    [
        # The smallest accepted noise: mean loss 5e11, steps of about 1.8e9.
        (1e-6, z.DiscretizationConfig(max_grid_size=1000)),
        (1e-5, z.DiscretizationConfig(max_grid_size=100000)),
        (3.0, z.DiscretizationConfig(discretization=0.05)),
        # The whole tail may be cut: L = 0.5 / sigma^2 and a large infinity mass.
        (1.1, z.DiscretizationConfig(log_mass_truncation_bound=-5e-324)),
        # exp(-1000) = 0: the quantile is taken at the smallest normal double instead.
        (1.1, z.DiscretizationConfig(log_mass_truncation_bound=-1000.0)),
        (1.1, z.DiscretizationConfig(discretization=1e-20, max_grid_size=5000)),
    ],
)
def test_edge_configurations_keep_the_brackets(sigma, config):
    pld = z.gaussian_pld(sigma, config)
    _, step = grid_rule(sigma, config)
    assert_profile_brackets(pld, sigma, config, eps_across_the_loss(sigma, step, -6.0, 6.0))
    assert_epsilon_brackets(pld, sigma, config, [0.3, 1e-2, 1e-5])
    assert_infinity_mass_at_the_grid_top(pld, sigma, config)


def test_underflowing_tail_bounds_build_the_same_pld():
    # exp(bound) = 0 for both, so both use the smallest normal double as p.
    a = z.gaussian_pld(1.1, z.DiscretizationConfig(log_mass_truncation_bound=-1000.0))
    b = z.gaussian_pld(1.1, z.DiscretizationConfig(log_mass_truncation_bound=-math.inf))
    assert repr(a) == repr(b)
    assert query_values(a) == query_values(b)


@pytest.mark.parametrize("sigma", [1e3, 1e10, 1e154, 1e300, sys.float_info.max])
def test_large_noise_is_nearly_perfectly_private(sigma):
    pld = z.gaussian_pld(sigma, DEFAULT)
    assert_epsilon_brackets(pld, sigma, DEFAULT, [1e-3, 1e-5])
    assert_profile_brackets(pld, sigma, DEFAULT, [-0.01, 0.0, 0.01, 0.5])
    assert pld.advantage() == pytest.approx(float(exact_advantage(sigma)), abs=1e-15)
    for alpha in (1e-3, 0.3, 0.9):
        # The whole loss distribution spans ten grid steps or fewer (mu <= 1e-3): beta
        # stays on the pessimistic side and close.
        exact = exact_beta(alpha, sigma)
        assert exact - 1e-6 <= pld.beta_at(alpha) <= exact + 1e-13
    assert pld.risk_at(0.5) == pytest.approx(float(exact_risk(sigma)), abs=1e-9)


# ---------------------------------------------------------------------------
# The Pld docstring's example


def test_pld_docstring_example_runs_as_written():
    lines = [line.strip()[4:] for line in z.Pld.__doc__.splitlines()
             if line.strip().startswith(">>> ")]
    assert any("gaussian_pld" in line for line in lines)
    assert any("self_compose(1000)" in line for line in lines)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec("\n".join(lines), {})
    single, composed = (float(x) for x in out.getvalue().split())
    # sigma = 1.1 once, and 1000 times: a Gaussian of noise 1.1 / sqrt(1000).
    assert single == pytest.approx(float(exact_epsilon(1e-5, 1.1)), abs=1e-4)
    assert single >= exact_epsilon(1e-5, 1.1)
    assert composed >= exact_epsilon(1e-5, 1.1 / math.sqrt(1000))
    assert composed == pytest.approx(float(exact_epsilon(1e-5, 1.1 / math.sqrt(1000))), rel=1e-3)


# ---------------------------------------------------------------------------
# Refusals


TINY = "Invalid parameter: noise_multiplier must be >= 0.000001, got "
NAN_BOUNDS = "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"


@pytest.mark.parametrize(
    "sigma, config, exc, message",
    [
        (0.5e-6, DEFAULT, ValueError, TINY + "0.0000005"),
        (9.99999e-7, DEFAULT, ValueError, TINY + "0.000000999999"),
        (5e-324, DEFAULT, ValueError, TINY + "0." + "0" * 323 + "5"),
        (0.0, DEFAULT, ValueError, TINY + "0"),
        (-0.0, DEFAULT, ValueError, TINY + "-0"),
        (-1.0, DEFAULT, ValueError, TINY + "-1"),
        (-math.inf, DEFAULT, ValueError, TINY + "-inf"),
        # The noise check comes first.
        (0.0, z.DiscretizationConfig(discretization=math.nan), ValueError, TINY + "0"),
        # A NaN or infinite noise level, or a NaN tail bound, gives a NaN loss range.
        (math.nan, DEFAULT, ValueError, NAN_BOUNDS),
        (math.inf, DEFAULT, ValueError, NAN_BOUNDS),
        (1.1, z.DiscretizationConfig(log_mass_truncation_bound=math.nan), ValueError, NAN_BOUNDS),
        (math.nan, z.DiscretizationConfig(max_grid_size=0), ValueError, NAN_BOUNDS),
        # The configuration accepts a NaN or infinite step; the builder does not.
        (1.1, z.DiscretizationConfig(discretization=math.nan), ValueError,
         "Invalid parameter: discretization must be finite, got NaN"),
        (1.1, z.DiscretizationConfig(discretization=math.inf), ValueError,
         "Invalid parameter: discretization must be finite, got inf"),
        (math.nan, z.DiscretizationConfig(discretization=math.inf), ValueError,
         "Invalid parameter: discretization must be finite, got inf"),
        (1.1, z.DiscretizationConfig(max_grid_size=0), ValueError,
         "Invalid parameter: max_grid_size must be positive, got 0"),
        (1e-6, z.DiscretizationConfig(max_grid_size=0), ValueError,
         "Invalid parameter: max_grid_size must be positive, got 0"),
        # Grids beyond memory are refused before anything is allocated.
        (1.1, z.DiscretizationConfig(discretization=1e-10, max_grid_size=2**64 - 1),
         MemoryError, None),
        (1e-6, z.DiscretizationConfig(discretization=1e-12, max_grid_size=2**64 - 1),
         MemoryError, None),
    ],
)
def test_refusals(sigma, config, exc, message):
    with pytest.raises(exc) as info:
        z.gaussian_pld(sigma, config)
    if message is not None:
        assert str(info.value) == message
    assert type(info.value) is exc


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda: z.gaussian_pld("1.1", DEFAULT), TypeError, "noise_multiplier"),
        (lambda: z.gaussian_pld(10**400, DEFAULT), OverflowError, "noise_multiplier"),
        (lambda: z.gaussian_pld(1.1, None), TypeError, "config"),
        (lambda: z.gaussian_pld(1.1, built("sigma=1.1")), TypeError, "config"),
        (lambda: built("sigma=1.1").delta_at("0"), TypeError, "epsilon"),
        (lambda: built("sigma=1.1").beta_at(None), TypeError, "alpha"),
        (lambda: built("sigma=1.1").risk_at(10**400), OverflowError, "prior"),
    ],
)
def test_argument_conversion_failures(call, exc, note):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_keywords_and_missing_config():
    by_keyword = z.gaussian_pld(config=COARSE, noise_multiplier=2.0)
    assert query_values(by_keyword) == query_values(z.gaussian_pld(2.0, COARSE))
    with pytest.raises(TypeError) as info:
        z.gaussian_pld(1.1)
    assert str(info.value) == "gaussian_pld() missing 1 required positional argument: 'config'"


# ---------------------------------------------------------------------------
# No float faults


FUZZ_CONFIG = z.DiscretizationConfig(discretization=1e-2, max_grid_size=2000)
any_float = st.floats(allow_nan=True, allow_infinity=True)


def check_queries(pld, x):
    """Every query answers every float with a float in its documented range."""
    delta = pld.delta_at(x)
    assert math.isnan(delta) or 0.0 <= delta <= 1.0
    assert pld.delta_at(x) >= pld.infinity_mass or math.isnan(delta)
    eps = pld.epsilon_at(x)
    assert math.isnan(eps) or eps >= 0.0
    beta = pld.beta_at(x)
    assert math.isnan(beta) or 0.0 <= beta <= 1.0
    risk = pld.risk_at(x)
    assert math.isnan(risk) or 0.0 <= risk <= 0.5
    if 0.0 < x < 1.0:
        assert risk <= min(x, 1.0 - x)
    assert 0.0 <= pld.advantage() <= 1.0
    assert str(pld).startswith("Pld(eps(1e-5)=")


def build_or_refuse(sigma, config):
    try:
        return z.gaussian_pld(sigma, config)
    except BaseException as err:  # a fault would derive from BaseException only
        assert isinstance(err, ValueError), repr(err)
        assert str(err).startswith(("Invalid parameter: ", "Infinite bounds: ")), str(err)
        return None


@settings(max_examples=300, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(sigma=any_float | st.floats(1e-6, 1e3), x=any_float | st.floats(-1.0, 2.0))
def test_any_float_noise_and_query(sigma, x):
    pld = build_or_refuse(sigma, FUZZ_CONFIG)
    refused = not (math.isfinite(sigma) and sigma >= 1e-6)
    assert (pld is None) == refused, sigma
    if pld is not None:
        check_queries(pld, x)


@settings(max_examples=200, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(
    sigma=st.floats(1e-6, 1e6) | any_float,
    discretization=st.floats(min_value=5e-324) | st.sampled_from([math.nan, math.inf]),
    bound=st.floats(max_value=-5e-324) | st.sampled_from([math.nan, -math.inf]),
    max_grid_size=st.integers(0, 3000),
    tail=any_float,
    x=any_float,
)
def test_any_configuration(sigma, discretization, bound, max_grid_size, tail, x):
    config = z.DiscretizationConfig(discretization=discretization, log_mass_truncation_bound=bound,
                                    max_grid_size=max_grid_size, tail_mass_truncation=tail)
    pld = build_or_refuse(sigma, config)
    if pld is not None:
        assert bins(pld) <= max_grid_size + 2
        check_queries(pld, x)


# ---------------------------------------------------------------------------
# Thread count


# The default grid for sigma = 1.1 has 185457 points and the sigma = 0.02 one millions, so their
# profiles run on the pool; the coarse sigma = 3 grid stays on the calling thread.
THREAD_BUILDERS = [
    ("default_grid", "z.gaussian_pld(1.1, z.DiscretizationConfig(discretization=1e-4))"),
    ("millions_of_points", "z.gaussian_pld(0.02, z.DiscretizationConfig(discretization=1e-3))"),
    ("on_the_caller", "z.gaussian_pld(3.0, z.DiscretizationConfig(discretization=1e-2))"),
]


def test_results_do_not_depend_on_the_thread_count():
    one = harness.assert_same_bits_for_every_thread_count("", THREAD_BUILDERS, QUERIES,
                                                          (1, 3, 8))
    # And a child's bits are this process's.
    assert harness.evaluate("", THREAD_BUILDERS[:1], QUERIES) == {
        "default_grid": one["default_grid"]}
