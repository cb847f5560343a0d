// BandMF under warm-start b-min-sep participation, as Python sees it: the
// one-shot Monte Carlo PLD and the transcript corpora.
#include "amplification/b_min_sep/mc.hpp"
#include "amplification/b_min_sep/registry.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

constexpr const char* kWarmParams[] = {"strategy_coef", "n_steps", "p", "sigma", "config"};
constinit const Signature kWarmSig{"bandmf_b_min_sep_warm_mc_pld", nullptr, kWarmParams, 5};

Result<Pld> warm_mc_body(std::span<const double> strategy_coef, std::uint64_t n_steps, double p,
                         double sigma, const DiscretizationConfig& config) {
  return bandmf_b_min_sep_warm_mc_pld(strategy_coef, n_steps, p, sigma, config);
}

constexpr const char* kRegisterParams[] = {"strategy_coef", "n_steps", "p", "num_samples", "seed"};
constinit const Signature kRegisterSig{"register_b_min_sep_transcript_corpus", nullptr,
                                       kRegisterParams, 5};

Result<std::uint64_t> register_body(std::span<const double> strategy_coef, std::uint64_t n_steps,
                                    double p, std::uint64_t num_samples, std::uint64_t seed) {
  return register_b_min_sep_transcript_corpus(strategy_coef, n_steps, p, num_samples, seed);
}

constexpr const char* kDropParams[] = {"handle"};
constinit const Signature kDropSig{"drop_b_min_sep_transcript_corpus", nullptr, kDropParams, 1};

void drop_body(std::uint64_t handle) { drop_b_min_sep_transcript_corpus(handle); }

constexpr const char* kFromHandleParams[] = {"handle", "strategy_coef", "p", "sigma", "config"};
constinit const Signature kFromHandleSig{"bandmf_b_min_sep_pld_from_transcript_handle", nullptr,
                                         kFromHandleParams, 5};

Result<Pld> from_handle_body(std::uint64_t handle, std::span<const double> strategy_coef, double p,
                             double sigma, const DiscretizationConfig& config) {
  return bandmf_b_min_sep_pld_from_transcript_handle(handle, strategy_coef, p, sigma, config);
}

}  // namespace

PyMethodDef bandmf_b_min_sep_warm_mc_pld_def = function_def<kWarmSig, warm_mc_body>(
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

PyMethodDef register_b_min_sep_transcript_corpus_def = function_def<kRegisterSig, register_body>(
    "register_b_min_sep_transcript_corpus(strategy_coef, n_steps, p, num_samples, seed)\n--\n\n");

PyMethodDef drop_b_min_sep_transcript_corpus_def =
    function_def<kDropSig, drop_body>("drop_b_min_sep_transcript_corpus(handle)\n--\n\n");

PyMethodDef bandmf_b_min_sep_pld_from_transcript_handle_def =
    function_def<kFromHandleSig, from_handle_body>(
        "bandmf_b_min_sep_pld_from_transcript_handle(handle, strategy_coef, p, sigma, config)"
        "\n--\n\n");

}  // namespace zelko::py
