"""Poisson subsampling against the exact subsampled Gaussian, and the refusals of bad input."""

import math
import re

import mpmath as mp
import pytest

import _harness as harness
import zelko_accounting as z

CFG = z.DiscretizationConfig()
D = CFG.discretization


def _phi(x):
    return mp.exp(-x * x / 2) / mp.sqrt(2 * mp.pi)


def subsampled_gaussian_deltas(sigma, q, eps):
    """The two privacy profiles of one Poisson-subsampled Gaussian step, by 1-D integration.

    P = N(0, 1), Q = N(mu, 1) with mu = 1/sigma, and the mixture M = (1 - q) P + q Q.
    Remove: the output follows M against P, delta = integral of max(0, M - e^eps P).
    Add: the output follows P against M, delta = integral of max(0, P - e^eps M).
    Each integrand has one sign change, whose abscissa is solved for so that the quadrature
    runs over the positive part only."""
    with mp.workdps(30):
        mu = 1 / mp.mpf(sigma)
        q = mp.mpf(q)
        e = mp.exp(mp.mpf(eps))
        # M - e^eps P = q phi(x - mu) - (e^eps - 1 + q) phi(x).
        c_remove = e - 1 + q
        remove_integrand = lambda x: q * _phi(x - mu) - c_remove * _phi(x)  # noqa: E731
        if c_remove > 0:
            cross = (mp.log(c_remove / q) + mu * mu / 2) / mu
            remove = mp.quad(remove_integrand, [cross, cross + 1, mp.inf])
        else:
            remove = mp.quad(remove_integrand, [-mp.inf, 0, mu, mp.inf])
        # P - e^eps M = (1 - e^eps (1 - q)) phi(x) - e^eps q phi(x - mu).
        c_add = 1 - e * (1 - q)
        if c_add > 0:
            cross = (mp.log(c_add / (e * q)) + mu * mu / 2) / mu
            add = mp.quad(lambda x: c_add * _phi(x) - e * q * _phi(x - mu),
                          [-mp.inf, cross - 1, cross])
        else:
            add = mp.mpf(0)
        return float(remove), float(add)


def reference_delta(sigma, q, eps):
    # delta_at answers the worse of the two directions.
    return max(subsampled_gaussian_deltas(sigma, q, eps))


def test_reference_integration():
    # At eps = 0 both directions are the total variation q (2 Phi(mu/2) - 1).
    for sigma, q in [(1.0, 0.01), (0.5, 0.3)]:
        tv = q * (2 * float(mp.ncdf(0.5 / sigma)) - 1)
        remove, add = subsampled_gaussian_deltas(sigma, q, 0.0)
        assert remove == pytest.approx(tv, rel=1e-12) and add == pytest.approx(tv, rel=1e-12)
    # The two directions are tied by delta_add(eps) = 1 - e^eps + e^eps delta_remove(-eps).
    for eps in (0.004, 0.5):
        remove, _ = subsampled_gaussian_deltas(1.0, 0.01, -eps)
        _, add = subsampled_gaussian_deltas(1.0, 0.01, eps)
        assert add == pytest.approx(1 - math.exp(eps) + math.exp(eps) * remove, rel=1e-9, abs=1e-18)
    # Past -ln(1 - q) the add direction is 0: P / M never exceeds 1 / (1 - q).
    assert subsampled_gaussian_deltas(1.0, 0.01, 0.02)[1] == 0.0


EPSILONS = [-1.0, -0.1, -0.005, 0.0, 0.002, 0.005, 0.1, 0.5, 1.0, 2.0]


def identity_composed(pld):
    # Composing with the identity drops the Gaussian parameters: the transform then reads the
    # stored grid instead of re-discretizing the exact normal loss.
    return pld | z.identity_pld(CFG)


# The identity composition goes through the FFT, which returns the entries up to round-off of
# a few units in the last place of the largest ones; summed into a delta that is a few 1e-19
# here, on either side of the exact value depending on the processor's FFT kernels. 2^-50 of
# the total mass bounds it with room to spare and is still far below every delta checked.
@pytest.mark.parametrize("road, round_off", [(lambda g: g, 0.0), (identity_composed, 2.0**-50)],
                         ids=["gaussian", "grid"])
@pytest.mark.parametrize("sigma, q", [(0.5, 0.01), (1.0, 0.01), (1.0, 0.1), (2.0, 0.001),
                                      (2.0, 0.5), (1.0, 0.5)])
def test_one_step_meets_the_exact_profile(road, round_off, sigma, q):
    pld = z.poisson_pld(road(z.gaussian_pld(sigma, CFG)), q)
    for eps in EPSILONS:
        got = pld.delta_at(eps)
        exact = reference_delta(sigma, q, eps)
        # Pessimistic: never below the exact profile, but for the FFT's round-off.
        assert got >= exact * (1 - 1e-12) - round_off, (eps, got, exact)
        # Tight: every discretization moves loss up by less than a grid step, so the curve is
        # below the exact one shifted by two steps, up to the constant slack of the profile
        # sweep (2^-49 of the mass above eps, at most 2e-15).
        assert got <= reference_delta(sigma, q, eps - 2 * D) + 2e-15, (eps, got, exact)


@pytest.mark.parametrize(
    "sigma, q, steps, query, argument, reference, uncertainty",
    [
        (1.0, 0.01, 1000, "epsilon_at", 1e-5, 1.8282367, 1e-7),
        (1.0, 0.01, 10000, "epsilon_at", 1e-5, 6.187714, 2e-6),
        (0.8, 0.001, 100000, "epsilon_at", 1e-5, 2.574963, 2e-6),
        (1.0, 0.01, 1000, "delta_at", 1.0, 0.00261243, 2e-8),
    ],
)
def test_composed_subsampled_gaussian_references(sigma, q, steps, query, argument, reference,
                                                 uncertainty):
    pld = z.poisson_pld(z.gaussian_pld(sigma, CFG), q).self_compose(steps)
    got = getattr(pld, query)(argument)
    assert reference - uncertainty <= got <= (reference + uncertainty) * 1.001, got


def test_non_private_and_identity_bases():
    # Non-private base: the remove direction is the atom ln(1 - q) with mass 1 - q plus q at
    # +inf, the add direction the atom -ln(1 - q) with mass 1.
    q = 0.1

    def exact(eps):
        return max(q + max(0.0, (1 - q) - math.exp(eps)), max(0.0, 1 - math.exp(eps) * (1 - q)))

    pld = z.poisson_pld(z.non_private_pld(CFG), q)
    assert pld.infinity_mass == pytest.approx(q, rel=1e-15)
    for eps in (-1.0, -0.2, -0.1, -0.05, 0.0, 0.05, 0.1, 0.2, 1.0):
        assert exact(eps) - 1e-15 <= pld.delta_at(eps) <= exact(eps - 2 * D) + 2e-15, eps
    # The identity stays the identity: its one atom maps to loss 0 with mass 1.
    identity = z.poisson_pld(z.identity_pld(CFG), 0.5)
    assert identity.infinity_mass == 0.0
    assert identity.delta_at(0.0) == 0.0 and identity.epsilon_at(1e-5) == 0.0


def test_saturated_atom_is_subsampled_without_wrapping():
    # (inf, 0.25) at the top index: the remove direction keeps 0.375 near the top loss, 0.5 at
    # ln(1 - q) and q * 0.25 at +inf.
    pld = z.poisson_pld(z.eps_delta_pld(math.inf, 0.25, CFG), 0.5)
    top = D * (2**63 - 1)
    assert pld.infinity_mass == 0.125
    assert pld.delta_at(10.0) == pytest.approx(0.5, rel=1e-12)
    assert pld.epsilon_at(0.3) == pytest.approx(top + math.log(0.5), rel=1e-9)


def test_the_base_is_never_changed():
    g = z.gaussian_pld(1.0, CFG)
    before = [g.delta_at(e) for e in (0.0, 1.0, 3.0)]
    z.poisson_pld(g, 0.1)
    z.poisson_pld(base=g, rate=0.1)
    assert [g.delta_at(e) for e in (0.0, 1.0, 3.0)] == before


# ---------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("rate, shown", [(0.0, "0"), (1.0, "1"), (-0.5, "-0.5"), (-0.0, "-0"),
                                         (math.nan, "NaN"), (math.inf, "inf"),
                                         (-math.inf, "-inf"), (1.0000000000000002,
                                                               "1.0000000000000002")])
def test_rate_outside_the_open_unit_interval(rate, shown):
    with pytest.raises(ValueError) as info:
        z.poisson_pld(z.gaussian_pld(1.0, CFG), rate)
    assert str(info.value) == f"Invalid parameter: sampling rate must be in (0, 1), got {shown}"


@pytest.mark.parametrize(
    "base, rate, exc, message, note",
    [
        (1, 0.1, TypeError, "'int' object is not an instance of 'Pld'", "while processing 'base'"),
        (None, 0.1, TypeError, "'None' is not an instance of 'Pld'", "while processing 'base'"),
        (CFG, 0.1, TypeError, "'DiscretizationConfig' object is not an instance of 'Pld'",
         "while processing 'base'"),
        # The base is checked before the rate.
        (1, "x", TypeError, "'int' object is not an instance of 'Pld'", "while processing 'base'"),
        ("pld", 0.0, TypeError, "'str' object is not an instance of 'Pld'",
         "while processing 'base'"),
        (z.identity_pld(CFG), "x", TypeError, None, "while processing 'rate'"),
    ],
)
def test_argument_types(base, rate, exc, message, note):
    with pytest.raises(exc) as info:
        z.poisson_pld(base, rate)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [note]


def self_composed(tail_mass_truncation):
    cfg = z.DiscretizationConfig(tail_mass_truncation=tail_mass_truncation)
    return z.gaussian_pld(1.0, cfg).self_compose(2)


def transform(base):
    try:
        return z.poisson_pld(base, 0.1)
    except BaseException as error:  # a fault is a BaseException that is no Exception
        assert isinstance(error, Exception), repr(error)
        raise


# Truncated self-composition charges its whole upper budget to +inf while the window keeps
# nearly all finite mass, so a budget of b leaves the direction with total mass about 1 + b/2.
@pytest.mark.parametrize("tail_mass_truncation, low, high",
                         [(1e-6, 1 + 4e-7, 1 + 6e-7), (1.9, 1.1, 1.3)])
def test_mass_above_one_is_refused(tail_mass_truncation, low, high):
    with pytest.raises(RuntimeError) as info:
        transform(self_composed(tail_mass_truncation))
    match = re.fullmatch(r"Numerical error: input PLD mass is ([0-9.]+), exceeding one by more "
                         r"than 0\.00000001", str(info.value))
    assert match, str(info.value)
    assert low < float(match.group(1)) < high


def test_round_off_excess_within_tolerance_is_trimmed():
    # 1e-8 charges 5e-9: accepted, trimmed next to loss 0, and no more than that excess away
    # from the transform of the untruncated composition.
    trimmed = transform(self_composed(1e-8))
    g = z.gaussian_pld(1.0, CFG)
    clean = transform(g | g)
    for eps in (-0.5, 0.0, 0.5, 1.0, 2.0):
        assert trimmed.delta_at(eps) == pytest.approx(clean.delta_at(eps), abs=2e-8)


@pytest.mark.parametrize("tail_mass_truncation, shown", [(3.0, "1.5"), (math.inf, "inf")])
def test_infinity_mass_outside_the_unit_interval_is_refused(tail_mass_truncation, shown):
    base = self_composed(tail_mass_truncation)
    assert base.infinity_mass == float(shown)
    with pytest.raises(RuntimeError) as info:
        transform(base)
    assert str(info.value) == f"Numerical error: cannot transform a PLD with invalid infinity mass {shown}"


# Bin masses below -1e-8 or not finite cannot be made by the public builders (the FFT
# round-off stays far above -1e-8, and every builder's masses are finite); the native tests of
# the transform feed such PMFs directly.


@pytest.mark.parametrize(
    "make",
    [
        lambda: z.identity_pld(z.DiscretizationConfig(discretization=math.nan)),
        lambda: z.non_private_pld(CFG),
        lambda: z.eps_delta_pld(0.0, 1.0, CFG),
        lambda: z.gaussian_pld(1.0, z.DiscretizationConfig(tail_mass_truncation=math.nan)) * 2,
        lambda: z.gaussian_pld(1.0, z.DiscretizationConfig(tail_mass_truncation=-1.0)) * 2,
        lambda: z.gaussian_pld(1e-6, CFG),
        lambda: z.gaussian_pld(1e6, CFG),
    ],
)
def test_odd_bases_never_fault(make):
    try:
        result = transform(make())
    except Exception:
        return
    assert 0.0 <= result.infinity_mass <= 1.0
    assert 0.0 <= result.delta_at(0.0) <= 1.0


@pytest.mark.parametrize("rate", [1e-14, 1e-16, 1e-20, 1e-300])
def test_rates_near_the_resolution_of_doubles(rate):
    # Rounding of the mapped losses used to break their order and end in
    # "unordered finite support"; the result must exist and stay pessimistic.
    from scipy.stats import norm

    pld = z.poisson_pld(z.gaussian_pld(1.0, z.DiscretizationConfig()), rate)
    assert pld.delta_at(0.0) >= rate * (2 * norm.cdf(0.5) - 1)
    assert pld.delta_at(0.0) < 1e-13
    assert pld.epsilon_at(1e-5) == 0.0


THREAD_SETUP = """
cfg = z.DiscretizationConfig()
coarse = z.DiscretizationConfig(discretization=1e-3)
gaussian = z.gaussian_pld(1.0, cfg)
composed = z.gaussian_pld(1.5, coarse).self_compose(4)
"""
# Each base subsampled once, then again at rate 0.5: the second transform reads each direction of
# the first on its own.
THREAD_BASES = [
    ("gaussian_road", "gaussian", 0.01),
    ("composed_gaussian", "composed", 0.05),
    ("eps_delta_with_gaussian", "composed.compose(z.eps_delta_pld(0.5, 1e-4, coarse))", 0.1),
    ("eps_delta_alone", "z.eps_delta_pld(1.0, 1e-6, cfg)", 0.3),
    ("asymmetric", "z.poisson_pld(gaussian, 0.2)", 0.5),
]
THREAD_BUILDERS = [builder for name, base, rate in THREAD_BASES
                   for builder in ((name, f"z.poisson_pld({base}, {rate!r})"),
                                   (f"{name}_again", f"z.poisson_pld({name}, 0.5)"))]
THREAD_QUERIES = {"delta_at": [0.05 * k for k in range(120)],
                  "epsilon_at": [10.0**-k for k in range(1, 13)],
                  "beta_at": [1e-6, 1e-3, 0.1, 0.5]}


def test_thread_count_does_not_change_any_bit():
    # The element-wise steps go to the pool from 10000 points; the sweeps stay in order.
    harness.assert_same_bits_for_every_thread_count(THREAD_SETUP, THREAD_BUILDERS, THREAD_QUERIES,
                                                    (1, 8))
