// BandMF under warm-start b-min-sep participation, as Python sees it: the
// one-shot Monte Carlo PLD and the transcript corpora.
#include "amplification/b_min_sep/mc.hpp"
#include "amplification/b_min_sep/registry.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// The names pair by position with the core function's parameters, as construct and
// kConstructorParams in config_class.cpp show, and the text signature at the head of the docstring
// below repeats them in the same order.
constexpr Param kWarmParams[] = {"strategy_coef", "n_steps", "p", "sigma", "config"};
// The second field is null for module-level functions; the DiscretizationConfig constructor's
// Signature puts its class name there instead.
constexpr Signature kWarmSig{"bandmf_b_min_sep_warm_mc_pld", nullptr, kWarmParams};

// Registration takes the sample count and seed directly rather than a config, and no sigma; sigma
// and config come in with the from-handle call.
constexpr Param kRegisterParams[] = {"strategy_coef", "n_steps", "p", "num_samples", "seed"};
constexpr Signature kRegisterSig{"register_b_min_sep_transcript_corpus", nullptr, kRegisterParams};

constexpr Param kDropParams[] = {"handle"};
constexpr Signature kDropSig{"drop_b_min_sep_transcript_corpus", nullptr, kDropParams};

// Unlike the one-shot and registration signatures, n_steps is not a parameter here; the handle
// comes first, then the strategy, p, sigma and config.
constexpr Param kFromHandleParams[] = {"handle", "strategy_coef", "p", "sigma", "config"};
constexpr Signature kFromHandleSig{"bandmf_b_min_sep_pld_from_transcript_handle", nullptr,
                                   kFromHandleParams};

}  // namespace

// The first line and the "--" line after it follow CPython's text-signature convention: the
// interpreter exposes that line as __text_signature__, so inspect.signature reports these
// parameters, and only the text after the blank line becomes __doc__.
PyMethodDef bandmf_b_min_sep_warm_mc_pld_def = function_def<kWarmSig, bandmf_b_min_sep_warm_mc_pld>(
    "bandmf_b_min_sep_warm_mc_pld(strategy_coef, n_steps, p, sigma, config)\n--\n\n"
    "Monte Carlo PLD for BandMF with warm-start b-min-sep subsampling (arXiv:2602.09338).\n\n"
    "One distinguished example takes part in iteration t with a per-iteration Poisson\n"
    "inclusion probability p, except that two participations are always at least b\n"
    "iterations apart (the cooldown chain of Algorithm 2, started from its stationary\n"
    "law). The mechanism releases C x + sigma z, with C the n_steps x n_steps banded\n"
    "Toeplitz strategy matrix. Privacy-loss samples of both directions are drawn from\n"
    "config.seed and bounded with confidence 1 - config.mc_failure_probability.\n\n"
    "Args:\n"
    "    strategy_coef: First column of the BandMF strategy matrix C; its length is the\n"
    "        bandwidth b, which is also the minimum separation.\n"
    "    n_steps: Total number of training iterations n, > 0.\n"
    "    p: Per-iteration Poisson inclusion probability of Algorithm 2, in (0, 1]. This is\n"
    "        not the per-example rate p_0; no conversion between the two is offered.\n"
    "    sigma: Raw noise multiplier, > 0.\n"
    "    config: DiscretizationConfig with the discretization and the Monte Carlo\n"
    "        confidence settings (seed, mc_resolution, mc_failure_probability).\n\n"
    "Returns:\n"
    "    Pld: an asymmetric Monte Carlo PLD, its unresolved mass at infinity.\n\n"
    "Raises:\n"
    "    ValueError: invalid parameters or configuration.\n"
    "    RuntimeError: a non-finite privacy-loss sample (for example a NaN sigma) or a\n"
    "        failed confidence construction.\n"
    "    MemoryError: a horizon or sample count whose buffers exceed memory.\n");

// The three corpus docstrings hold only the text signature, so help() shows their parameters and
// no description.
PyMethodDef register_b_min_sep_transcript_corpus_def = function_def<
    kRegisterSig, register_b_min_sep_transcript_corpus>(
    "register_b_min_sep_transcript_corpus(strategy_coef, n_steps, p, num_samples, seed)\n--\n\n");

PyMethodDef drop_b_min_sep_transcript_corpus_def =
    function_def<kDropSig, drop_b_min_sep_transcript_corpus>(
        "drop_b_min_sep_transcript_corpus(handle)\n--\n\n");

PyMethodDef bandmf_b_min_sep_pld_from_transcript_handle_def =
    function_def<kFromHandleSig, bandmf_b_min_sep_pld_from_transcript_handle>(
        "bandmf_b_min_sep_pld_from_transcript_handle(handle, strategy_coef, p, sigma, config)"
        "\n--\n\n");

}  // namespace zelko::py
