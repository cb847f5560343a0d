"""BandMF under warm-start b-min-sep participation: the one-shot Monte Carlo PLD, the
transcript corpora, their agreement, thread-count independence and the refusals."""

import functools
import json
import math

import numpy as np
import pytest
from numpy.polynomial.hermite_e import hermegauss
from scipy.stats import norm

import _harness as harness
import zelko_accounting as z

# A coarse configuration keeps the sample count near two thousand: two shards per side.
COARSE = dict(discretization=1e-3, mc_resolution=0.01, mc_failure_probability=1e-6, seed=7)


def cfg(**overrides):
    return z.DiscretizationConfig(**{**COARSE, **overrides})


COEF = [1.0, 0.6, 0.3]
EPS_GRID = [0.05 * i for i in range(-20, 81)]


def fingerprint(pld):
    """Everything Python can observe of a PLD, in exact (hex) form."""
    return {
        "repr": repr(pld),
        "delta": [pld.delta_at(e).hex() for e in EPS_GRID],
        "eps": [pld.epsilon_at(d).hex() for d in (0.5, 0.2, 0.1, 0.05)],
        "infinity_mass": pld.infinity_mass.hex(),
        "mc_resolution": pld.mc_resolution.hex(),
        "mc_failure_probability": pld.mc_failure_probability.hex(),
    }


def test_coarse_configuration_spans_several_shards():
    n = cfg().resolved_num_mc_samples
    assert 1024 < n < 4096


# ---------------------------------------------------------------------------
# Determinism


def test_same_arguments_same_pld_and_seed_matters():
    a = z.bandmf_b_min_sep_warm_mc_pld(COEF, 8, 0.3, 1.2, cfg())
    b = z.bandmf_b_min_sep_warm_mc_pld(COEF, 8, 0.3, 1.2, cfg())
    c = z.bandmf_b_min_sep_warm_mc_pld(COEF, 8, 0.3, 1.2, cfg(seed=8))
    assert fingerprint(a) == fingerprint(b)
    assert fingerprint(a)["delta"] != fingerprint(c)["delta"]


def test_result_has_both_directions_and_the_confidence_settings():
    pld = z.bandmf_b_min_sep_warm_mc_pld(COEF, 6, 0.5, 1.0, cfg())
    assert repr(pld).startswith("Pld(asymmetric, ")
    assert pld.mc_failure_probability == COARSE["mc_failure_probability"]
    assert 0.0 < pld.mc_resolution <= COARSE["mc_resolution"] * (1 + 1e-10)


THREAD_SETUP = f"""
coef = {COEF!r}
cfg = z.DiscretizationConfig(**{COARSE!r})
# 86232 samples per side: the sort, the finite check and the grouping run as parallel slice passes.
big = z.DiscretizationConfig(discretization=1e-4, mc_resolution=3e-4, seed=3)
"""
THREAD_BUILDERS = [
    ("one_shot", "z.bandmf_b_min_sep_warm_mc_pld(coef, 9, 0.35, 1.1, cfg)"),
    ("handle", "z.register_b_min_sep_transcript_corpus(coef, 9, 0.35, 3000, 11)"),
    ("corpus", "z.bandmf_b_min_sep_pld_from_transcript_handle(handle, coef, 0.35, 0.9, cfg)"),
    ("sliced", "z.bandmf_b_min_sep_warm_mc_pld(coef, 4, 0.5, 0.8, big)"),
]
THREAD_QUERIES = {"delta_at": EPS_GRID}


def test_independent_of_the_thread_count():
    harness.assert_same_bits_for_every_thread_count(THREAD_SETUP, THREAD_BUILDERS, THREAD_QUERIES,
                                                    (1, 8))


# ---------------------------------------------------------------------------
# Corpus against the one-shot builder


@pytest.mark.parametrize("coef, n_steps, p, sigma, seed", [
    (COEF, 8, 0.3, 1.2, 7),
    ([1.0], 5, 0.2, 0.8, 0),             # b = 1: no warm start
    ([1.0, 0.5], 3, 1.0, 1.0, 2**64 - 1),  # p = 1 and a seed at the wrap
    ([0.9, 0.5, 0.2, 0.1], 2, 0.7, 1.5, 3),  # horizon shorter than the band
])
def test_corpus_equals_one_shot(coef, n_steps, p, sigma, seed):
    config = cfg(seed=seed)
    one_shot = z.bandmf_b_min_sep_warm_mc_pld(coef, n_steps, p, sigma, config)
    handle = z.register_b_min_sep_transcript_corpus(coef, n_steps, p,
                                                    config.resolved_num_mc_samples, seed)
    try:
        from_corpus = z.bandmf_b_min_sep_pld_from_transcript_handle(handle, coef, p, sigma, config)
    finally:
        z.drop_b_min_sep_transcript_corpus(handle)
    assert fingerprint(from_corpus) == fingerprint(one_shot)


def test_one_corpus_serves_many_sigmas():
    config = cfg()
    n = config.resolved_num_mc_samples
    handle = z.register_b_min_sep_transcript_corpus(COEF, 6, 0.4, n, config.seed)
    try:
        for sigma in (0.7, 1.0, 2.0):
            got = z.bandmf_b_min_sep_pld_from_transcript_handle(handle, COEF, 0.4, sigma, config)
            want = z.bandmf_b_min_sep_warm_mc_pld(COEF, 6, 0.4, sigma, config)
            assert fingerprint(got) == fingerprint(want)
        # More noise, less privacy loss, from the same draws.
        low = z.bandmf_b_min_sep_pld_from_transcript_handle(handle, COEF, 0.4, 0.7, config)
        high = z.bandmf_b_min_sep_pld_from_transcript_handle(handle, COEF, 0.4, 2.0, config)
        assert high.delta_at(0.5) < low.delta_at(0.5)
    finally:
        z.drop_b_min_sep_transcript_corpus(handle)


def test_larger_corpus_uses_every_row_and_smaller_is_refused():
    config = cfg()
    n = config.resolved_num_mc_samples
    big = z.register_b_min_sep_transcript_corpus(COEF, 4, 0.5, n + 1500, config.seed)
    small = z.register_b_min_sep_transcript_corpus(COEF, 4, 0.5, n - 1, config.seed)
    try:
        pld = z.bandmf_b_min_sep_pld_from_transcript_handle(big, COEF, 0.5, 1.0, config)
        assert pld.mc_resolution < z.bandmf_b_min_sep_warm_mc_pld(COEF, 4, 0.5, 1.0,
                                                                   config).mc_resolution
        with pytest.raises(ValueError, match=rf"^Invalid parameter: {n - 1} samples are "
                                             rf"insufficient; {n} are required"):
            z.bandmf_b_min_sep_pld_from_transcript_handle(small, COEF, 0.5, 1.0, config)
    finally:
        z.drop_b_min_sep_transcript_corpus(big)
        z.drop_b_min_sep_transcript_corpus(small)


# ---------------------------------------------------------------------------
# Against closed forms


def gaussian_delta(mu, eps):
    """delta(eps) of the Gaussian mechanism with sensitivity / sigma = mu."""
    return norm.cdf(mu / 2 - eps / mu) - math.exp(eps) * norm.cdf(-mu / 2 - eps / mu)


def subsampled_gaussian_deltas(mu, q, eps):
    """Remove and add delta(eps) of one Poisson-subsampled Gaussian step, P = (1-q)N(0,1) +
    qN(mu,1) against Q = N(0,1), by quadrature of the privacy-loss tails."""
    from scipy.integrate import quad

    def loss(y):
        return math.log1p(q * math.expm1(mu * y - mu * mu / 2))

    def mix(y):
        return (1 - q) * norm.pdf(y) + q * norm.pdf(y - mu)

    remove = quad(lambda y: max(0.0, mix(y) - math.exp(eps) * norm.pdf(y)), -30, 30,
                  limit=400)[0]
    add = quad(lambda y: max(0.0, norm.pdf(y) - math.exp(eps) * mix(y)), -30, 30, limit=400)[0]
    assert loss(0.0) < 0
    return remove, add


@pytest.mark.parametrize("eps", [0.0, 0.2, 0.5, 1.0])
def test_single_step_is_the_subsampled_gaussian(eps):
    # n = 1, b = 1: one Poisson-subsampled Gaussian release.
    sigma, q = 0.8, 0.3
    config = cfg(discretization=1e-4, mc_resolution=0.002)
    pld = z.bandmf_b_min_sep_warm_mc_pld([1.0], 1, q, sigma, config)
    truth = max(subsampled_gaussian_deltas(1 / sigma, q, eps))
    got = pld.delta_at(eps)
    # Pessimistic with confidence 1 - 1e-6 (a fixed seed makes this deterministic), and
    # within the width of the confidence band.
    assert got >= truth - 1e-9
    assert got <= truth + 0.06


@pytest.mark.parametrize("eps", [0.0, 0.5, 1.5])
def test_full_participation_is_the_gaussian_mechanism(eps):
    # p = 1, b = 1: every iteration participates, y ~ N(C 1, sigma^2 I) against N(0, sigma^2 I),
    # a Gaussian mechanism with sensitivity ||C 1|| = 2 sqrt(3) for C = 2 I over three steps.
    sigma = 4.0
    config = cfg(discretization=1e-4, mc_resolution=0.002)
    pld = z.bandmf_b_min_sep_warm_mc_pld([2.0], 3, 1.0, sigma, config)
    truth = gaussian_delta(2 * math.sqrt(3) / sigma, eps)
    got = pld.delta_at(eps)
    assert got >= truth - 1e-9
    assert got <= truth + 0.06


def phase_mixture_deltas(means, sigma, eps, nodes=80):
    """Remove and add delta(eps) of P = the uniform mixture of N(m, sigma^2 I) over the rows of
    `means` against Q = N(0, sigma^2 I): E_Q[(L - e^eps)+] and E_Q[(1 - e^eps L)+] with L = dP/dQ,
    by a tensor Gauss-Hermite rule on the span of the means (the loss depends on nothing else)."""
    means = np.asarray(means, dtype=float)
    basis, _ = np.linalg.qr(means.T)
    coords = means @ basis
    x, w = hermegauss(nodes)
    w = w / w.sum()
    dim = coords.shape[1]
    points = np.stack(np.meshgrid(*[x] * dim, indexing="ij"), -1).reshape(-1, dim) * sigma
    weights = functools.reduce(np.multiply.outer, [w] * dim).reshape(-1)
    ratio = np.exp(points @ coords.T / sigma**2
                   - (coords * coords).sum(axis=1) / (2 * sigma**2)).mean(axis=1)
    return (float(weights @ np.maximum(ratio - math.exp(eps), 0.0)),
            float(weights @ np.maximum(1.0 - math.exp(eps) * ratio, 0.0)))


@pytest.mark.parametrize("eps", [0.0, 0.5, 1.0, 2.0])
def test_p_one_is_a_mixture_over_the_phases(eps):
    # p = 1 with b = 3: every free iteration participates, so a row takes part every third
    # iteration from a phase drawn uniformly from 0, 1, 2. Over four steps the phases give
    # C x = c_0 + c_3, c_1 and c_2 (columns of C), so P is the uniform mixture of those three
    # means against N(0, sigma^2 I).
    n, sigma = 4, 1.0
    columns = [[COEF[i - t] if 0 <= i - t < len(COEF) else 0.0 for i in range(n)]
               for t in range(n)]
    means = [np.add(columns[0], columns[3]), columns[1], columns[2]]
    config = cfg(discretization=1e-4, mc_resolution=0.002)
    pld = z.bandmf_b_min_sep_warm_mc_pld(COEF, n, 1.0, sigma, config)
    assert repr(pld).startswith("Pld(asymmetric, ")
    truth = max(phase_mixture_deltas(means, sigma, eps))
    got = pld.delta_at(eps)
    # Pessimistic (up to the quadrature's error, below 1e-3 here) and within the band.
    assert got >= truth - 1e-3
    assert got <= truth + 0.06


# ---------------------------------------------------------------------------
# Refusals of the one-shot builder


def invalid(message):
    return "^Invalid parameter: " + message.replace("(", r"\(").replace(")", r"\)").replace(
        "[", r"\[").replace("]", r"\]") + "$"


@pytest.mark.parametrize("args, message", [
    (([], 0, 0.0, 0.0), "strategy_coef must be non-empty"),
    ((COEF, 0, 0.0, 0.0), "n_steps must be > 0"),
    ((COEF, 4, 0.0, 0.0), "p must be in (0, 1], got 0"),
    ((COEF, 4, -0.5, 1.0), "p must be in (0, 1], got -0.5"),
    ((COEF, 4, 1.5, 1.0), "p must be in (0, 1], got 1.5"),
    ((COEF, 4, math.nan, 1.0), "p must be in (0, 1], got NaN"),
    ((COEF, 4, 0.5, 0.0), "sigma must be > 0, got 0"),
    ((COEF, 4, 0.5, -1.0), "sigma must be > 0, got -1"),
    ((COEF, 4, 0.5, -math.inf), "sigma must be > 0, got -inf"),
])
def test_one_shot_refusals(args, message):
    with pytest.raises(ValueError, match=invalid(message)):
        z.bandmf_b_min_sep_warm_mc_pld(*args, cfg())


def test_sample_count_is_resolved_first():
    # An unreachable resolution is reported before any argument check.
    config = z.DiscretizationConfig(mc_resolution=1e-300)
    with pytest.raises(ValueError) as first:
        z.bandmf_b_min_sep_warm_mc_pld([], 0, 0.0, 0.0, config)
    with pytest.raises(ValueError) as direct:
        config.resolved_num_mc_samples
    assert str(first.value) == str(direct.value)


@pytest.mark.parametrize("coef, sigma", [(COEF, math.nan), (COEF, math.inf),
                                         ([1.0, math.nan], 1.0), ([math.inf], 1.0)])
def test_non_finite_samples_are_refused(coef, sigma):
    with pytest.raises(RuntimeError, match=r"^Numerical error: non-finite privacy loss sample .* "
                                           r"at index 0 of \d+; the sampler is ill-conditioned"):
        z.bandmf_b_min_sep_warm_mc_pld(coef, 3, 0.5, sigma, cfg())


def test_coefficients_past_the_horizon_are_never_read():
    # With n < b only the first n coefficients reach y and the loss.
    config = cfg()
    a = z.bandmf_b_min_sep_warm_mc_pld([1.0, 0.5, math.nan, math.inf], 2, 0.5, 1.0, config)
    b = z.bandmf_b_min_sep_warm_mc_pld([1.0, 0.5, 7.0, -3.0], 2, 0.5, 1.0, config)
    assert fingerprint(a) == fingerprint(b)


@pytest.mark.parametrize("name, value, exc", [
    ("strategy_coef", "abc", TypeError),
    ("strategy_coef", {1: 2}, TypeError),
    ("n_steps", -1, OverflowError),
    ("n_steps", 2.0, TypeError),
    ("p", "0.5", TypeError),
    ("sigma", None, TypeError),
    ("config", None, TypeError),
])
def test_conversion_failures_name_the_parameter(name, value, exc):
    args = dict(strategy_coef=COEF, n_steps=4, p=0.5, sigma=1.0, config=cfg())
    args[name] = value
    with pytest.raises(exc) as info:
        z.bandmf_b_min_sep_warm_mc_pld(**args)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("n_steps", [2**40, 2**63])
def test_huge_horizon_is_a_memory_error(n_steps):
    with pytest.raises(MemoryError):
        z.bandmf_b_min_sep_warm_mc_pld(COEF, n_steps, 0.5, 1.0, cfg())


def test_huge_sample_count_is_a_memory_error():
    config = z.DiscretizationConfig(mc_resolution=1e-13, mc_failure_probability=1e-6)
    assert config.resolved_num_mc_samples > 10**13
    with pytest.raises(MemoryError):
        z.bandmf_b_min_sep_warm_mc_pld(COEF, 2, 0.5, 1.0, config)


# ---------------------------------------------------------------------------
# Corpus registration and evaluation: refusals


@pytest.mark.parametrize("args, message", [
    (([], 0, 0.0, 0, 0), "strategy_coef must be non-empty"),
    ((COEF, 0, 0.0, 0, 0), "n_steps must be > 0"),
    ((COEF, 3, 0.0, 0, 0), "p must be in (0, 1], got 0"),
    ((COEF, 3, 1.0000000000000002, 0, 0), "p must be in (0, 1], got 1.0000000000000002"),
    ((COEF, 3, math.nan, 0, 0), "p must be in (0, 1], got NaN"),
    ((COEF, 3, 0.5, 0, 0), "num_samples must be > 0"),
    ((COEF, 2**54, 0.5, 1, 0), "sample count and horizon are too large"),
    ((COEF, 2**32, 0.5, 2**32, 0), "sample count and horizon are too large"),
    ((COEF, 3, 0.5, 2**64 - 1, 0), "sample count and horizon are too large"),
])
def test_registration_refusals(args, message):
    with pytest.raises(ValueError, match=invalid(message)):
        z.register_b_min_sep_transcript_corpus(*args)


@pytest.mark.parametrize("n_steps, num_samples", [(2**53, 1), (2**20, 2**40), (1, 2**62)])
def test_huge_corpus_is_a_memory_error(n_steps, num_samples):
    with pytest.raises(MemoryError):
        z.register_b_min_sep_transcript_corpus(COEF, n_steps, 0.5, num_samples, 0)


def test_handle_zero_and_unknown_handles():
    with pytest.raises(ValueError, match=invalid("transcript handle must be non-zero")):
        z.bandmf_b_min_sep_pld_from_transcript_handle(0, COEF, 0.5, 1.0, cfg())
    with pytest.raises(ValueError, match=invalid(f"unknown transcript handle {2**64 - 1}")):
        z.bandmf_b_min_sep_pld_from_transcript_handle(2**64 - 1, COEF, 0.5, 1.0, cfg())


@pytest.fixture
def corpus():
    handle = z.register_b_min_sep_transcript_corpus([1.0, 0.0, 0.5], 4, 0.25, 50, 3)
    yield handle
    z.drop_b_min_sep_transcript_corpus(handle)


@pytest.mark.parametrize("coef, p", [
    ([1.0, 0.0, 0.5], math.nextafter(0.25, 1.0)),   # p off in the last bit
    ([1.0, 0.0, 0.5], 0.0),                          # outside (0, 1]: no range test of its own
    ([1.0, 0.0, 0.5], 1.5),
    ([1.0, 0.0, 0.5], math.nan),
    ([], 0.25),
    ([1.0, 0.0], 0.25),
    ([1.0, 0.0, 0.5, 0.0], 0.25),
    ([1.0, 0.0, math.nextafter(0.5, 0.0)], 0.25),
    ([1.0, math.nan, 0.5], 0.25),
])
def test_evaluation_must_match_the_registration(corpus, coef, p):
    with pytest.raises(ValueError, match=invalid("transcript handle does not match "
                                                 "strategy_coef / p")):
        z.bandmf_b_min_sep_pld_from_transcript_handle(corpus, coef, p, 1.0, cfg())


def test_signed_zero_matches_and_sigma_is_checked_after(corpus):
    # -0.0 equals 0.0; the check that follows is sigma's.
    with pytest.raises(ValueError, match=invalid("sigma must be > 0, got -2")):
        z.bandmf_b_min_sep_pld_from_transcript_handle(corpus, [1.0, -0.0, 0.5], 0.25, -2.0,
                                                      cfg())
    with pytest.raises(ValueError, match=invalid("sigma must be > 0, got 0")):
        z.bandmf_b_min_sep_pld_from_transcript_handle(corpus, [1.0, 0.0, 0.5], 0.25, 0.0, cfg())


def test_nan_sigma_on_a_corpus_is_a_numerical_error(corpus):
    config = cfg(mc_resolution=0.2)  # few samples suffice
    with pytest.raises(RuntimeError, match=r"^Numerical error: non-finite privacy loss sample NaN "
                                           r"at index 0 of 50;"):
        z.bandmf_b_min_sep_pld_from_transcript_handle(corpus, [1.0, 0.0, 0.5], 0.25, math.nan,
                                                      config)


@pytest.mark.parametrize("name, value, exc", [
    ("handle", -1, OverflowError),
    ("handle", 2**64, OverflowError),
    ("handle", 1.0, TypeError),
    ("strategy_coef", "x", TypeError),
    ("p", None, TypeError),
    ("sigma", "1", TypeError),
    ("config", 3, TypeError),
])
def test_evaluation_conversion_failures(name, value, exc):
    args = dict(handle=1, strategy_coef=COEF, p=0.5, sigma=1.0, config=cfg())
    args[name] = value
    with pytest.raises(exc) as info:
        z.bandmf_b_min_sep_pld_from_transcript_handle(**args)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("name, value, exc", [
    ("strategy_coef", 1.0, TypeError),
    ("n_steps", -3, OverflowError),
    ("p", "a", TypeError),
    ("num_samples", 1.5, TypeError),
    ("seed", 2**64, OverflowError),
])
def test_registration_conversion_failures(name, value, exc):
    args = dict(strategy_coef=COEF, n_steps=3, p=0.5, num_samples=10, seed=0)
    args[name] = value
    with pytest.raises(exc) as info:
        z.register_b_min_sep_transcript_corpus(**args)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("value, exc", [(-1, OverflowError), (2**64, OverflowError),
                                        (1.0, TypeError), (None, TypeError)])
def test_drop_conversion_failures(value, exc):
    with pytest.raises(exc) as info:
        z.drop_b_min_sep_transcript_corpus(value)
    assert "while processing 'handle'" in getattr(info.value, "__notes__", [])


# ---------------------------------------------------------------------------
# Handles and drops


def test_handles_in_a_fresh_process():
    code = """
        import json
        import zelko_accounting as z
        out = {}
        # Dropping handle 0 or unknown handles never raises.
        out["drops"] = [z.drop_b_min_sep_transcript_corpus(h) for h in (0, 1, 7, 2**64 - 1)]
        try:
            z.bandmf_b_min_sep_pld_from_transcript_handle(0, [1.0], 0.5, 1.0,
                                                          z.DiscretizationConfig())
        except ValueError as e:
            out["zero"] = str(e)
        first = z.register_b_min_sep_transcript_corpus([1.0], 2, 0.5, 40, 0)
        z.drop_b_min_sep_transcript_corpus(first)
        z.drop_b_min_sep_transcript_corpus(first)  # twice: still nothing
        second = z.register_b_min_sep_transcript_corpus([1.0], 2, 0.5, 40, 0)
        try:
            z.register_b_min_sep_transcript_corpus([1.0], 0, 0.5, 40, 0)
        except ValueError:
            pass
        third = z.register_b_min_sep_transcript_corpus([1.0], 2, 0.5, 40, 0)
        out["handles"] = [first, second, third]
        cfg = z.DiscretizationConfig(mc_resolution=0.3, mc_failure_probability=0.5)
        try:
            z.bandmf_b_min_sep_pld_from_transcript_handle(first, [1.0], 0.5, 1.0, cfg)
        except ValueError as e:
            out["dropped"] = str(e)
        out["live"] = repr(z.bandmf_b_min_sep_pld_from_transcript_handle(second, [1.0], 0.5, 1.0,
                                                                         cfg))
        if hasattr(z, "register_bnb_transcript_corpus"):
            # The balls-in-bins registry counts on its own: its first handle is 1 too, and
            # dropping it leaves b-min-sep handle 1's neighbours alone.
            out["bnb_first"] = z.register_bnb_transcript_corpus([1.0], 1, 10, 0)
            z.drop_bnb_transcript_corpus(out["bnb_first"])
            z.bandmf_b_min_sep_pld_from_transcript_handle(second, [1.0], 0.5, 1.0, cfg)
        print(json.dumps(out))
    """
    out = json.loads(harness.run_python(code).stdout)
    assert out["drops"] == [None, None, None, None]
    assert out["zero"] == "Invalid parameter: transcript handle must be non-zero"
    assert out["handles"] == [1, 2, 3]  # a failed registration consumes no handle
    assert out["dropped"] == "Invalid parameter: unknown transcript handle 1"
    assert out["live"].startswith("Pld(asymmetric, ")
    if "bnb_first" in out:
        assert out["bnb_first"] == 1


def test_handles_are_never_reused():
    handles = []
    for _ in range(3):
        h = z.register_b_min_sep_transcript_corpus([1.0], 1, 0.5, 1, 0)
        z.drop_b_min_sep_transcript_corpus(h)
        handles.append(h)
    assert handles == sorted(set(handles)) and handles[1] == handles[0] + 1
    assert 0 not in handles


def test_docstrings_and_signatures():
    import inspect

    expected = {
        "bandmf_b_min_sep_warm_mc_pld": "(strategy_coef, n_steps, p, sigma, config)",
        "register_b_min_sep_transcript_corpus": "(strategy_coef, n_steps, p, num_samples, seed)",
        "drop_b_min_sep_transcript_corpus": "(handle)",
        "bandmf_b_min_sep_pld_from_transcript_handle": "(handle, strategy_coef, p, sigma, config)",
    }
    for name, signature in expected.items():
        function = getattr(z, name)
        assert str(inspect.signature(function)) == signature
    assert "arXiv:2602.09338" in z.bandmf_b_min_sep_warm_mc_pld.__doc__
    for name in ("register_b_min_sep_transcript_corpus", "drop_b_min_sep_transcript_corpus",
                 "bandmf_b_min_sep_pld_from_transcript_handle"):
        assert getattr(z, name).__doc__ in (None, "")
