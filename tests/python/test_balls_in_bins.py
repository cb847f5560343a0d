"""Balls-in-bins Monte Carlo PLDs and their transcript corpora, from Python.

The sample counts follow the configuration; the tests use a coarse mc_resolution so that a
call draws thousands of samples, not millions."""

import inspect
import json
import math

import numpy as np
import pytest
from scipy.stats import norm

import _harness as harness
from _harness import circulant
import zelko_accounting as z

CFG = z.DiscretizationConfig(discretization=1e-3, mc_resolution=1e-2)
FINE = z.DiscretizationConfig(discretization=1e-3, mc_resolution=1e-3)


def fingerprint(pld):
    """Enough queries to tell two PLDs apart, as exact hex floats."""
    out = [pld.mc_resolution.hex(), pld.mc_failure_probability.hex(), pld.infinity_mass.hex()]
    out += [pld.delta_at(e).hex() for e in (0.0, 0.1, 0.3, 0.7, 1.5, 3.0)]
    out += [pld.epsilon_at(d).hex() for d in (0.5, 0.1, 0.03)]
    return out


def test_one_bin_is_the_gaussian_mechanism():
    # b = 1, gram [g]: the Gaussian mechanism with sensitivity sqrt(g). The Monte Carlo PLD is
    # pessimistic (never below the exact profile, up to rounding) and close to it.
    g, sigma = 2.0, 1.5
    pld = z.bnb_mc_pld([g], 1, sigma, FINE)
    assert pld.mc_failure_probability == FINE.mc_failure_probability
    assert 0 < pld.mc_resolution <= FINE.mc_resolution * 1.0000000001
    mu = math.sqrt(g) / sigma
    for eps in (0.0, 0.25, 0.5, 1.0, 2.0):
        exact = norm.cdf(-eps / mu + mu / 2) - math.exp(eps) * norm.cdf(-eps / mu - mu / 2)
        got = pld.delta_at(eps)
        assert got >= exact - 1e-12
        assert got <= exact + 0.05


def test_two_correlated_bins_against_quadrature():
    # b = 2 with a significant off-diagonal entry (a dense tail row in the factor). The exact
    # profile of each direction by Gauss-Hermite quadrature over the two normals: the Monte
    # Carlo PLD is pessimistic and close to it.
    rho, sigma = 0.3, 1.0
    gram = np.array([[1.0, rho], [rho, 1.0]])
    nodes, weights = np.polynomial.hermite_e.hermegauss(200)
    weights = weights / weights.sum()
    zz = np.stack(np.meshgrid(nodes, nodes, indexing="ij"), -1)
    ww = np.outer(weights, weights)
    noise = sigma * zz @ np.linalg.cholesky(gram).T

    def loss(x):
        v = (2 * x - np.diag(gram)) / (2 * sigma**2)
        top = v.max(axis=-1)
        return top + np.log(np.exp(v - top[..., None]).sum(axis=-1)) - math.log(2)

    def profile(losses, eps):
        return (ww * np.maximum(0.0, 1.0 - np.exp(eps - losses))).sum()

    remove = [loss(noise + gram[u]) for u in range(2)]
    add = -loss(noise)
    pld = z.bnb_mc_pld(list(gram.ravel()), 2, sigma, FINE)
    for eps in (0.0, 0.25, 0.5, 1.0, 1.5):
        exact = max(0.5 * (profile(remove[0], eps) + profile(remove[1], eps)), profile(add, eps))
        got = pld.delta_at(eps)
        # The quadrature is good to about 3e-4 across the kink of the integrand.
        assert got >= exact - 1e-3
        assert got <= exact + 0.05


def test_zero_gram_has_no_privacy_loss():
    pld = z.bnb_mc_pld([0.0] * 9, 3, 1.0, CFG)
    # All finite mass at loss 0; the rest is the unresolved mass at infinity.
    assert pld.delta_at(0.0) == pytest.approx(pld.mc_resolution, abs=1e-12)
    assert pld.delta_at(0.0) <= CFG.mc_resolution * 1.0000000001


def test_more_bins_amplify():
    # Spreading the same mean over more (orthogonal) bins lowers the privacy loss.
    one = z.bnb_mc_pld([1.0], 1, 1.0, CFG)
    four = z.bnb_mc_pld(circulant(4, 0.0), 4, 1.0, CFG)
    assert four.delta_at(0.5) < one.delta_at(0.5)


def test_same_seed_same_pld_other_seed_other_samples():
    gram = circulant(5, 0.3)
    a = z.bnb_mc_pld(gram, 5, 0.9, CFG)
    b = z.bnb_mc_pld(gram, 5, 0.9, CFG)
    assert fingerprint(a) == fingerprint(b)
    other = z.DiscretizationConfig(discretization=1e-3, mc_resolution=1e-2, seed=7)
    assert fingerprint(z.bnb_mc_pld(gram, 5, 0.9, other)) != fingerprint(a)


THREAD_SETUP = f"""
cfg = z.DiscretizationConfig(discretization=1e-3, mc_resolution=1e-3, seed=11)
gram = {circulant(6, 0.25)!r}
# Enough samples (86232 per side) for the sort, the finite check and the grouping to run as
# parallel slice passes.
big = z.DiscretizationConfig(discretization=1e-4, mc_resolution=3e-4, seed=5)
"""
THREAD_BUILDERS = [
    ("one_shot", "z.bnb_mc_pld(gram, 6, 0.8, cfg)"),
    ("handle", "z.register_bnb_transcript_corpus(gram, 6, cfg.resolved_num_mc_samples, cfg.seed)"),
    ("corpus", "z.bnb_pld_from_transcript_handle(handle, gram, 6, 0.8, cfg)"),
    ("sliced", f"z.bnb_mc_pld({circulant(3, 0.4)!r}, 3, 0.7, big)"),
    ("zero_gram", "z.bnb_mc_pld([0.0] * 9, 3, 1.0, big)"),
]
THREAD_QUERIES = {"delta_at": [0.0, 0.1, 0.3, 0.7, 1.5, 3.0], "epsilon_at": [0.5, 0.1, 0.03]}


def test_thread_count_does_not_change_any_bit():
    single = harness.assert_same_bits_for_every_thread_count(THREAD_SETUP, THREAD_BUILDERS,
                                                             THREAD_QUERIES, (1, 8))
    # The corpus made from the configuration's count and seed gives the one-shot PLD.
    assert single["corpus"] == single["one_shot"]
    # A fresh process issues handle 1 first.
    assert single["handle"] == 1


def test_corpus_equals_one_shot_for_every_sigma():
    gram = circulant(4, 0.2)
    h = z.register_bnb_transcript_corpus(gram, 4, CFG.resolved_num_mc_samples, CFG.seed)
    try:
        for sigma in (0.5, 1.0, 3.0):
            assert fingerprint(z.bnb_pld_from_transcript_handle(h, gram, 4, sigma, CFG)) == \
                fingerprint(z.bnb_mc_pld(gram, 4, sigma, CFG))
        # Zeros of either sign match the registered gram.
        flipped = list(gram)
        flipped[2] = -0.0
        z.bnb_pld_from_transcript_handle(h, flipped, 4, 1.0, CFG)
        # A configuration asking for more samples than the corpus holds.
        with pytest.raises(ValueError, match="samples are insufficient"):
            z.bnb_pld_from_transcript_handle(h, gram, 4, 1.0, FINE)
        # The failed evaluation leaves the corpus registered.
        z.bnb_pld_from_transcript_handle(h, gram, 4, 1.0, CFG)
    finally:
        z.drop_bnb_transcript_corpus(h)
    with pytest.raises(ValueError, match=f"^Invalid parameter: unknown transcript handle {h}$"):
        z.bnb_pld_from_transcript_handle(h, gram, 4, 1.0, CFG)


def test_handles_increase_and_are_never_reused():
    code = """
        import json
        import zelko_accounting as z
        z.drop_bnb_transcript_corpus(0)
        z.drop_bnb_transcript_corpus(5)
        a = z.register_bnb_transcript_corpus([1.0], 1, 3, 1)
        z.drop_bnb_transcript_corpus(a)
        z.drop_bnb_transcript_corpus(a)
        b = z.register_bnb_transcript_corpus([1.0], 1, 3, 1)
        try:
            z.register_bnb_transcript_corpus([-1.0], 1, 3, 1)
        except RuntimeError:
            pass
        c = z.register_bnb_transcript_corpus([1.0], 1, 3, 1)
        # The other kind of corpus has its own counter.
        other = z.register_b_min_sep_transcript_corpus([1.0], 3, 0.5, 3, 1)
        print(json.dumps([a, b, c, other]))
    """
    assert json.loads(harness.run_python(code).stdout) == [1, 2, 3, 1]


def test_drop_returns_none_for_any_handle():
    for handle in (0, 1, 2**64 - 1, 123456789):
        assert z.drop_bnb_transcript_corpus(handle) is None
    assert z.drop_bnb_transcript_corpus(handle=0) is None


@pytest.mark.parametrize("value, exc", [(-1, OverflowError), (2**64, OverflowError),
                                        (1.0, TypeError), ("1", TypeError)])
def test_handle_conversion_failures_name_the_parameter(value, exc):
    for call in (lambda: z.drop_bnb_transcript_corpus(value),
                 lambda: z.bnb_pld_from_transcript_handle(value, [1.0], 1, 1.0, CFG)):
        with pytest.raises(exc) as info:
            call()
        assert "while processing 'handle'" in getattr(info.value, "__notes__", [])


def test_one_shot_refusals_in_order():
    too_fine = z.DiscretizationConfig(mc_resolution=1e-300)
    with pytest.raises(ValueError, match="requires too many samples"):
        z.bnb_mc_pld([1.0, 2.0, 3.0], 2, 0.0, too_fine)
    with pytest.raises(ValueError, match="^Invalid parameter: Gram matrix size 3 doesn't match "
                                         "num_bins²=4$"):
        z.bnb_mc_pld([1.0, 2.0, 3.0], 2, 0.0, CFG)
    with pytest.raises(ValueError, match="^Invalid parameter: sigma must be > 0, got 0$"):
        z.bnb_mc_pld([1.0], 1, 0.0, CFG)
    with pytest.raises(ValueError, match="^Invalid parameter: b must be >= 1$"):
        z.bnb_mc_pld([], 0, 1.0, CFG)
    with pytest.raises(RuntimeError, match="^Numerical error: Gram matrix is not positive "
                                           r"semi-definite: pivot -1 at row 0 \(b=1"):
        z.bnb_mc_pld([-1.0], 1, 1.0, CFG)
    n = CFG.resolved_num_mc_samples
    with pytest.raises(RuntimeError, match=rf"^Numerical error: non-finite privacy loss sample "
                                           rf"NaN at index 0 of {n}; the sampler is "
                                           r"ill-conditioned \(check the Cholesky factor and the "
                                           r"Gram matrix\)$"):
        z.bnb_mc_pld([1.0], 1, math.nan, CFG)


def test_argument_conversions():
    with pytest.raises(TypeError) as info:
        z.bnb_mc_pld("abc", 1, 1.0, CFG)
    assert "while processing 'gram'" in info.value.__notes__
    with pytest.raises(OverflowError) as info:
        z.bnb_mc_pld([1.0], -1, 1.0, CFG)
    assert "while processing 'num_bins'" in info.value.__notes__
    with pytest.raises(TypeError, match="'None' is not an instance of 'DiscretizationConfig'"):
        z.bnb_mc_pld([1.0], 1, 1.0, None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'config'"):
        z.bnb_mc_pld([1.0], 1, 1.0)
    # Keywords and a tuple for the gram give what positions and a list give.
    assert fingerprint(z.bnb_mc_pld(gram=(1.0,), num_bins=1, sigma=2.0, config=CFG)) == \
        fingerprint(z.bnb_mc_pld([1.0], 1, 2.0, CFG))


def test_registration_refusals_in_order():
    # num_samples and the size overflow are refused before gram is looked at.
    with pytest.raises(ValueError, match="^Invalid parameter: num_samples must be > 0$"):
        z.register_bnb_transcript_corpus([1.0, 2.0], 2, 0, 1)
    with pytest.raises(ValueError, match="^Invalid parameter: sample count and bins are too "
                                         "large$"):
        z.register_bnb_transcript_corpus([1.0, 2.0], 2, 2**63, 1)
    with pytest.raises(ValueError, match="^Invalid parameter: b must be >= 1$"):
        z.register_bnb_transcript_corpus([], 0, 1, 1)
    with pytest.raises(ValueError, match="doesn't match num_bins²=4"):
        z.register_bnb_transcript_corpus([1.0], 2, 1, 1)


def test_evaluation_refusals_in_order():
    gram = circulant(3, 0.2)
    h = z.register_bnb_transcript_corpus(gram, 3, 10, 5)
    try:
        with pytest.raises(ValueError, match="^Invalid parameter: unknown transcript handle 0$"):
            z.bnb_pld_from_transcript_handle(0, [], 0, 0.0, CFG)
        mismatch = "^Invalid parameter: transcript handle does not match gram / num_bins$"
        changed = list(gram)
        changed[4] = 1.5
        for bad_gram, bins in ((changed, 3), (gram, 2), (gram[:-1], 3)):
            with pytest.raises(ValueError, match=mismatch):
                z.bnb_pld_from_transcript_handle(h, bad_gram, bins, 0.0, CFG)
        with pytest.raises(ValueError, match="^Invalid parameter: sigma must be > 0, got 0$"):
            z.bnb_pld_from_transcript_handle(h, gram, 3, 0.0, CFG)
        with pytest.raises(ValueError, match="^Invalid parameter: 10 samples are insufficient"):
            z.bnb_pld_from_transcript_handle(h, gram, 3, 1.0, CFG)
        with pytest.raises(RuntimeError, match="non-finite privacy loss sample NaN at index 0 "
                                               "of 10;"):
            z.bnb_pld_from_transcript_handle(h, gram, 3, math.nan, z.DiscretizationConfig(
                mc_resolution=0.9))
    finally:
        z.drop_bnb_transcript_corpus(h)
    # A NaN above the diagonal is never read by the factor: registration succeeds, but no
    # evaluation can match it.
    with_nan = list(gram)
    with_nan[1] = math.nan
    h = z.register_bnb_transcript_corpus(with_nan, 3, 10, 5)
    try:
        with pytest.raises(ValueError, match="does not match gram / num_bins"):
            z.bnb_pld_from_transcript_handle(h, with_nan, 3, 1.0, CFG)
    finally:
        z.drop_bnb_transcript_corpus(h)


def test_sizes_beyond_memory_raise_memory_error():
    before = fingerprint(z.bnb_mc_pld([1.0], 1, 1.0, CFG))
    # About 3e13 samples per side.
    with pytest.raises(MemoryError):
        z.bnb_mc_pld([1.0], 1, 1.0, z.DiscretizationConfig(mc_resolution=1e-12))
    with pytest.raises(MemoryError):
        z.register_bnb_transcript_corpus([1.0], 1, 2**60, 1)
    # The module keeps working afterwards, with the same result as before.
    assert fingerprint(z.bnb_mc_pld([1.0], 1, 1.0, CFG)) == before


def test_docstrings_and_signatures():
    params = {
        z.bnb_mc_pld: ["gram", "num_bins", "sigma", "config"],
        z.register_bnb_transcript_corpus: ["gram", "num_bins", "num_samples", "seed"],
        z.drop_bnb_transcript_corpus: ["handle"],
        z.bnb_pld_from_transcript_handle: ["handle", "gram", "num_bins", "sigma", "config"],
    }
    for fn, names in params.items():
        assert list(inspect.signature(fn).parameters) == names
    assert "arXiv:2410.06266" in z.bnb_mc_pld.__doc__
    # The paper is cited by its whole title, on one line.
    assert "Near Exact Privacy Amplification for Matrix Mechanisms" in z.bnb_mc_pld.__doc__
    assert not z.register_bnb_transcript_corpus.__doc__
    assert not z.drop_bnb_transcript_corpus.__doc__
