"""Long amplification calls stop on a signal: the Monte Carlo builders of balls-in-bins and
b-min-sep PLDs, their transcript corpora, and the parallel Poisson mixture.

Each case runs in a child interpreter (see interrupt_harness): a call that would run for tens of
seconds or minutes gets a real SIGINT after `delay` seconds, with the default handler
(KeyboardInterrupt) and with a handler that raises an exception of its own; a short call of the
same family must then give the bits of a fresh process. The registration case also checks that
the interrupted registration left the registry as it was: the next registration gets the handle
that follows the one registered before, that corpus still evaluates, and no other handle
exists."""

import pytest

from interrupt_harness import check_stops

pytestmark = pytest.mark.slow

GRAMS = """
from _harness import circulant

def all_pairs(b):
    # Every pair of bins correlated: the cyclic bandwidth is b / 2, so the factor is dense and
    # one sample costs b^2 / 2 multiply-adds.
    return [1.0 if i == j else 0.5 for i in range(b) for j in range(b)]

coarse = z.DiscretizationConfig(mc_resolution=0.05)
"""

REGISTRY_AFTER = GRAMS + """
small = circulant(3, 0.2)
h = z.register_bnb_transcript_corpus(small, 3, 1000, 5)

def registry_after():
    following = z.register_bnb_transcript_corpus(small, 3, 1000, 6)
    out = [following - h, z.bnb_pld_from_transcript_handle(h, small, 3, 1.0, coarse)]
    # Dropping an unknown handle is a no-op; then neither it nor the next is known.
    out.append(z.drop_bnb_transcript_corpus(h + 2))
    for handle in (h + 2, h + 3):
        try:
            z.bnb_pld_from_transcript_handle(handle, small, 3, 1.0, coarse)
        except ValueError as e:
            out.append(str(e))
    return out
"""

B_MIN_SEP = """
coef = [1.0, 0.6, 0.3, 0.1]
coarse = z.DiscretizationConfig(mc_resolution=0.05)
"""

B_MIN_SEP_CORPUS = B_MIN_SEP + """
# A long strategy makes every step of the loss recursion cost 2000 multiply-adds, so the
# evaluation runs for many seconds on a corpus of a few hundred megabytes.
long_coef = [1.0 / (1 + j) for j in range(2000)]
big = z.register_b_min_sep_transcript_corpus(long_coef, 10000, 0.001, 1024, 3)
small = z.register_b_min_sep_transcript_corpus(coef, 50, 0.1, 1000, 4)
"""

# (id, setup statements, the long call, a short call of the same family run afterwards, delay)
CASES = [
    ("balls in bins, 300 bins",
     "g = z.lambda_cgd_gram_matrix(0.5, 3000, 300, None, True, 0.4)\n"
     "coarse = z.DiscretizationConfig(mc_resolution=0.05)",
     "z.bnb_mc_pld(g, 300, 1.0, cfg)",
     "z.bnb_mc_pld(g, 300, 1.0, coarse)", 1.0),
    # Past the factor, inside shards of 1024 samples that take about a second each.
    ("balls in bins, 1000 bins",
     GRAMS + "g = all_pairs(1000)",
     "z.bnb_mc_pld(g, 1000, 1.0, cfg)",
     "z.bnb_mc_pld(circulant(16, 0.25), 16, 1.0, coarse)", 1.5),
    # In the Cholesky factor, seconds of work on the calling thread.
    ("balls-in-bins registration",
     REGISTRY_AFTER + "g = all_pairs(1200)",
     "z.register_bnb_transcript_corpus(g, 1200, 16000, 1)",
     "registry_after()", 1.0),
    # Rows of 50000 steps: a shard of 1024 of them takes seconds.
    ("b-min-sep one-shot",
     B_MIN_SEP,
     "z.bandmf_b_min_sep_warm_mc_pld(coef, 50000, 0.1, 1.0, cfg)",
     "z.bandmf_b_min_sep_warm_mc_pld(coef, 50, 0.1, 1.0, coarse)", 1.0),
    ("b-min-sep evaluation from a handle",
     B_MIN_SEP_CORPUS,
     "z.bandmf_b_min_sep_pld_from_transcript_handle(big, long_coef, 0.001, 1.0, "
     "z.DiscretizationConfig(mc_resolution=0.1))",
     "z.bandmf_b_min_sep_pld_from_transcript_handle(small, coef, 0.1, 1.0, coarse)", 1.0),
    # About 10^7 mixture components: every loss evaluation sums over all of them.
    ("parallel Poisson, 10^9 microbatches",
     "",
     "z.parallel_poisson_gaussian_pld(1.0, 0.01, 10**9, cfg)",
     "z.parallel_poisson_gaussian_pld(1.0, 0.01, 16, cfg)", 1.0),
]


@pytest.mark.parametrize("handler", ["default", "other"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_long_amplification_call_stops_on_a_signal(case, handler):
    _, setup, call, after, delay = case
    check_stops(setup, call, after, handler, delay)
