// Matrix mechanisms under balls-in-bins participation, as Python sees it: the
// one-shot Monte Carlo PLD and the transcript corpora.
#include "amplification/balls_in_bins/monte_carlo.hpp"
#include "amplification/balls_in_bins/registry.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// gram is a flat row-major list of num_bins * num_bins floats; for num_bins = 3 that is 9 values,
// with G[i][j] at index 3 i + j.
constexpr Param kMcParams[] = {"gram", "num_bins", "sigma", "config"};
constexpr Signature kMcSig{"bnb_mc_pld", nullptr, kMcParams};

// Registration carries num_samples and seed itself instead of a config, and no sigma, which only
// the PLD-producing calls take.
constexpr Param kRegisterParams[] = {"gram", "num_bins", "num_samples", "seed"};
constexpr Signature kRegisterSig{"register_bnb_transcript_corpus", nullptr, kRegisterParams};

constexpr Param kDropParams[] = {"handle"};
constexpr Signature kDropSig{"drop_bnb_transcript_corpus", nullptr, kDropParams};

// The from-handle call repeats gram and num_bins beside the handle, then takes sigma and config as
// bnb_mc_pld does.
constexpr Param kFromHandleParams[] = {"handle", "gram", "num_bins", "sigma", "config"};
constexpr Signature kFromHandleSig{"bnb_pld_from_transcript_handle", nullptr, kFromHandleParams};

}  // namespace

// The line before "--" is the signature CPython parses for inspect.signature; its names and order
// match kMcParams.
PyMethodDef bnb_mc_pld_def = function_def<kMcSig, bnb_mc_pld>(
    "bnb_mc_pld(gram, num_bins, sigma, config)\n--\n\n"
    "Monte Carlo PLD of a matrix mechanism under balls-in-bins participation.\n\n"
    "Samples the dominating pair of Algorithm 2 of\n"
    "\"Near Exact Privacy Amplification for Matrix Mechanisms\" (arXiv:2410.06266):\n"
    "P = (1/b) sum_i N(m_i, sigma^2 I) against Q = N(0, sigma^2 I), where m_i is the mean\n"
    "contributed by participating in bin i and G[i][j] = <m_i, m_j> is their Gram matrix.\n"
    "Privacy-loss samples of both directions are drawn from config.seed through a cyclic\n"
    "Cholesky factor of G and bounded with confidence 1 - config.mc_failure_probability.\n\n"
    "Args:\n"
    "    gram: The b x b Gram matrix G, flattened row-major (b * b floats).\n"
    "    num_bins: The number of bins b, >= 1.\n"
    "    sigma: The noise multiplier sigma, > 0.\n"
    "    config: DiscretizationConfig with the discretization and the Monte Carlo\n"
    "        confidence settings (seed, mc_resolution, mc_failure_probability).\n\n"
    "Returns:\n"
    "    Pld: an asymmetric Monte Carlo PLD (remove: ln(P/Q) under P; add: ln(Q/P)\n"
    "        under Q), its unresolved mass at infinity.\n\n"
    "Raises:\n"
    "    ValueError: invalid parameters or configuration.\n"
    "    RuntimeError: a numerical failure of sampling or construction (a Gram matrix\n"
    "        that is not positive semi-definite, a non-finite privacy-loss sample).\n"
    "    MemoryError: a sample count whose buffers exceed memory.\n");

// Only the text signature is given for the corpus functions, so their help text has no
// description.
PyMethodDef register_bnb_transcript_corpus_def =
    function_def<kRegisterSig, register_bnb_transcript_corpus>(
        "register_bnb_transcript_corpus(gram, num_bins, num_samples, seed)\n--\n\n");

PyMethodDef drop_bnb_transcript_corpus_def = function_def<kDropSig, drop_bnb_transcript_corpus>(
    "drop_bnb_transcript_corpus(handle)\n--\n\n");

PyMethodDef bnb_pld_from_transcript_handle_def =
    function_def<kFromHandleSig, bnb_pld_from_transcript_handle>(
        "bnb_pld_from_transcript_handle(handle, gram, num_bins, sigma, config)\n--\n\n");

}  // namespace zelko::py
