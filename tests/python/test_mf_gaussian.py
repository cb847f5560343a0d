"""mf_gaussian_pld: a matrix-factorization run accounted as one Gaussian mechanism with noise
multiplier sigma / S. Its PLD is that of gaussian_pld at the ratio, checked query by query,
and bracketed by the exact Gaussian profile computed here with mpmath."""

import math

import mpmath as mp
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zelko_accounting as z

DEFAULT = z.DiscretizationConfig()
COARSE = z.DiscretizationConfig(discretization=1e-3)
LOW = " The mechanism provides too little privacy for accurate accounting."
HIGH = " Consider using identity_pld() for near-perfect privacy."


def exact_delta(eps, r):
    """delta(eps) = Phi(mu/2 - eps/mu) - e^eps Phi(-mu/2 - eps/mu) with mu = 1 / r."""
    with mp.workdps(40):
        mu = 1 / mp.mpf(r)
        eps = mp.mpf(eps)
        return float(mp.ncdf(mu / 2 - eps / mu) - mp.exp(eps) * mp.ncdf(-mu / 2 - eps / mu))


def query_values(pld):
    values = [pld.epsilon_at(d) for d in (0.1, 1e-5, 1e-10)]
    values += [pld.delta_at(e) for e in (-1.0, 0.0, 0.5, 2.0, 4.0)]
    values += [pld.beta_at(a) for a in (1e-6, 0.1, 0.7)]
    values += [pld.risk_at(0.5), pld.advantage(), pld.infinity_mass]
    return values


@pytest.mark.parametrize("sigma, sensitivity, config", [
    (1.1, 1.0, DEFAULT),
    (3.0, 2.5, DEFAULT),
    (1.0, 100.0, COARSE),     # r = 0.01, the smallest accepted ratio
    (1000.0, 1.0, COARSE),    # r = 1000, the largest
    (0.8, 0.1, z.DiscretizationConfig(max_grid_size=4000)),  # a widened grid
])
def test_same_pld_as_the_gaussian_of_the_ratio(sigma, sensitivity, config):
    mf = z.mf_gaussian_pld(sigma, sensitivity, config)
    gaussian = z.gaussian_pld(sigma / sensitivity, config)
    assert repr(mf) == repr(gaussian) and repr(mf).startswith("Pld(symmetric, ")
    assert [v.hex() for v in query_values(mf)] == [v.hex() for v in query_values(gaussian)]
    assert mf.mc_failure_probability == 0.0 and mf.mc_resolution == 0.0


@pytest.mark.parametrize("sigma, sensitivity", [(1.1, 1.0), (6.0, 4.0), (0.5, 2.0)])
def test_brackets_the_exact_profile(sigma, sensitivity):
    r = sigma / sensitivity
    step = DEFAULT.discretization
    pld = z.mf_gaussian_pld(sigma, sensitivity, DEFAULT)
    for eps in (-0.5, 0.0, 0.3, 1.0, 2.0, 4.0):
        got = pld.delta_at(eps)
        assert got >= exact_delta(eps, r) * (1 - 1e-12), eps
        assert got <= exact_delta(eps - step, r) + 1e-15, eps


def test_no_gaussian_origin_for_the_poisson_transform():
    # A Gaussian PLD is re-discretized from its exact loss when subsampled; this one is read
    # from its grid, so the two subsampled PLDs differ slightly while both stay pessimistic.
    mf = z.poisson_pld(z.mf_gaussian_pld(2.0, 2.0, DEFAULT), 0.1)
    gaussian = z.poisson_pld(z.gaussian_pld(1.0, DEFAULT), 0.1)
    values = [(mf.delta_at(e), gaussian.delta_at(e)) for e in (0.0, 0.1, 0.5, 1.0)]
    assert any(a != b for a, b in values)
    assert all(a == pytest.approx(b, rel=1e-3, abs=1e-12) for a, b in values)


@pytest.mark.parametrize("sigma, sensitivity, config, exc, message", [
    (0.0, 1.0, DEFAULT, ValueError,
     "Invalid parameter: noise_multiplier must be a positive finite number, got 0"),
    (-0.0, 1.0, DEFAULT, ValueError,
     "Invalid parameter: noise_multiplier must be a positive finite number, got -0"),
    (math.inf, 1.0, DEFAULT, ValueError,
     "Invalid parameter: noise_multiplier must be a positive finite number, got inf"),
    (math.nan, -1.0, DEFAULT, ValueError,
     "Invalid parameter: noise_multiplier must be a positive finite number, got NaN"),
    (1.0, -1.0, DEFAULT, ValueError,
     "Invalid parameter: sensitivity must be a positive finite number, got -1"),
    (1.0, math.nan, DEFAULT, ValueError,
     "Invalid parameter: sensitivity must be a positive finite number, got NaN"),
    (0.5, 100.0, DEFAULT, ValueError,
     "Invalid parameter: effective noise multiplier σ/S = 5.000000e-3 is below minimum "
     "1.000000e-2 (noise_multiplier=0.5, sensitivity=100)." + LOW),
    (2000.0, 1.0, DEFAULT, ValueError,
     "Invalid parameter: effective noise multiplier σ/S = 2.000000e3 exceeds maximum "
     "1.000000e3 (noise_multiplier=2000, sensitivity=1)." + HIGH),
    (0.0099, 1.0, DEFAULT, ValueError,
     "Invalid parameter: effective noise multiplier σ/S = 9.900000e-3 is below minimum "
     "1.000000e-2 (noise_multiplier=0.0099, sensitivity=1)." + LOW),
    (2.0, 5e-324, DEFAULT, ValueError,
     "Invalid parameter: effective noise multiplier σ/S = inf exceeds maximum 1.000000e3 "
     f"(noise_multiplier=2, sensitivity=0.{'0' * 323}5)." + HIGH),
    (5e-324, 2.0, DEFAULT, ValueError,
     "Invalid parameter: effective noise multiplier σ/S = 0.000000e0 is below minimum "
     f"1.000000e-2 (noise_multiplier=0.{'0' * 323}5, sensitivity=2)." + LOW),
    (1.0, 1.0, z.DiscretizationConfig(discretization=math.nan), ValueError,
     "Invalid parameter: discretization must be finite, got NaN"),
    (1.0, 1.0, z.DiscretizationConfig(discretization=math.inf), ValueError,
     "Invalid parameter: discretization must be finite, got inf"),
    (1.0, 1.0, z.DiscretizationConfig(log_mass_truncation_bound=math.nan), ValueError,
     "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"),
    (1.0, 1.0, z.DiscretizationConfig(max_grid_size=0), ValueError,
     "Invalid parameter: max_grid_size must be positive, got 0"),
    (1.0, 1.0, z.DiscretizationConfig(discretization=1e-12, max_grid_size=2**64 - 1),
     MemoryError, None),
])
def test_refusals(sigma, sensitivity, config, exc, message):
    with pytest.raises(exc) as info:
        z.mf_gaussian_pld(sigma, sensitivity, config)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_bounds_of_the_ratio_are_inclusive():
    for sigma, sensitivity in [(1.0, 100.0), (1000.0, 1.0)]:
        assert z.mf_gaussian_pld(sigma, sensitivity, COARSE).delta_at(0.0) >= 0.0


@pytest.mark.parametrize("args, exc, note", [
    (("1", 1.0, DEFAULT), TypeError, "noise_multiplier"),
    # The noise multiplier is converted first, the configuration last.
    (("1", "1", None), TypeError, "noise_multiplier"),
    ((1.0, "1", None), TypeError, "sensitivity"),
    ((1.0, 10**400, DEFAULT), OverflowError, "sensitivity"),
    ((1.0, 1.0, None), TypeError, "config"),
    # A bad configuration is reported even when both floats would be refused later.
    ((0.0, -1.0, 3), TypeError, "config"),
])
def test_argument_conversions(args, exc, note):
    with pytest.raises(exc) as info:
        z.mf_gaussian_pld(*args)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_keywords_and_signature():
    by_keyword = z.mf_gaussian_pld(config=COARSE, sensitivity=2.0, noise_multiplier=3.0)
    assert query_values(by_keyword) == query_values(z.mf_gaussian_pld(3.0, 2.0, COARSE))
    assert z.mf_gaussian_pld.__text_signature__ == "(noise_multiplier, sensitivity, config)"
    with pytest.raises(TypeError) as info:
        z.mf_gaussian_pld(1.0, 1.0)
    assert str(info.value) == "mf_gaussian_pld() missing 1 required positional argument: 'config'"


FUZZ_CONFIG = z.DiscretizationConfig(discretization=1e-2, max_grid_size=2000)
any_float = st.floats(allow_nan=True, allow_infinity=True)


@settings(max_examples=300, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(sigma=any_float | st.floats(1e-3, 1e3), sensitivity=any_float | st.floats(1e-3, 1e3))
def test_any_float_parameters(sigma, sensitivity):
    try:
        pld = z.mf_gaussian_pld(sigma, sensitivity, FUZZ_CONFIG)
    except BaseException as err:  # a fault derives from BaseException only
        assert isinstance(err, ValueError), repr(err)
        assert str(err).startswith("Invalid parameter: "), str(err)
        return
    r = sigma / sensitivity
    assert 0.01 <= r <= 1000
    gaussian = z.gaussian_pld(r, FUZZ_CONFIG)
    assert [v.hex() for v in query_values(pld)] == [v.hex() for v in query_values(gaussian)]
