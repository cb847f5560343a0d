// b-min-sep transcript corpora: the σ-independent draws of the warm-start
// Monte Carlo PLD, registered once and evaluated for many noise levels.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// Row r of each array (row-major, n values) holds the draws of sample r:
// the participation row and the normals after it on the remove side, the
// normals of the add side. Immutable once registered.
struct BMinSepTranscriptCorpus {
  std::vector<double> remove_x;
  std::vector<double> remove_zeta;
  std::vector<double> add_eta;
  std::vector<double> strategy_coef;
  std::uint64_t n_steps = 0;
  double p = 0.0;
};

// Samples a corpus exactly as the one-shot builder draws its samples from
// the same seed, and registers it; returns the new handle. A failed
// registration consumes no handle.
Result<std::uint64_t> register_b_min_sep_transcript_corpus(std::span<const double> strategy_coef,
                                                           std::uint64_t n_steps, double p,
                                                           std::uint64_t num_samples,
                                                           std::uint64_t seed);

// The Monte Carlo PLD of a registered corpus for one sigma; with the corpus
// drawn from config.seed and config.resolved_num_mc_samples it equals the
// one-shot builder's PLD bit for bit.
Result<Pld> bandmf_b_min_sep_pld_from_transcript_handle(std::uint64_t handle,
                                                        std::span<const double> strategy_coef,
                                                        double p, double sigma,
                                                        const DiscretizationConfig& config);

// Evaluation of one corpus for a sigma, with no registry involved: the
// checks from the corpus's shape onward, then the losses and the PLD.
Result<Pld> b_min_sep_pld_from_corpus(const BMinSepTranscriptCorpus& corpus,
                                      std::span<const double> strategy_coef, double p, double sigma,
                                      const DiscretizationConfig& config);

// Releases the registry's reference; handle 0 and unknown handles are
// ignored.
void drop_b_min_sep_transcript_corpus(std::uint64_t handle);

}  // namespace zelko
