// Balls-in-bins transcript corpora: the sigma-independent draws of the
// balls-in-bins Monte Carlo PLD, registered once and evaluated per sigma.
//
// Registration with num_samples N and seed s makes exactly the draws of the
// one-shot builder with N samples and seed s (same shards, seeds, order and
// factor), and evaluation forms each loss with the same arithmetic, so with
// N = config.resolved_num_mc_samples and s = config.seed the two give equal
// Plds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "amplification/transcript_registry.hpp"
#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// Immutable once registered; shared between the registry and evaluations.
struct BnbTranscriptCorpus {
  std::vector<double> gram;               // b*b, a copy of the registering gram
  std::vector<std::uint64_t> components;  // sample r's bin u_r < b
  std::vector<double> remove_zeta;        // row r = L z_r (no sigma), N*b
  std::vector<double> add_eta;            // row r = L z'_r (no sigma), N*b
  std::uint64_t num_bins = 0;
};

// Draws a corpus of num_samples per side from seed and registers it;
// returns the handle. A failed registration consumes no handle.
Result<std::uint64_t> register_bnb_transcript_corpus(std::span<const double> gram,
                                                     std::uint64_t num_bins,
                                                     std::uint64_t num_samples, std::uint64_t seed);

// The Monte Carlo PLD of one corpus for one sigma, without the registry.
Result<Pld> bnb_pld_from_corpus(const BnbTranscriptCorpus& corpus, std::span<const double> gram,
                                std::uint64_t num_bins, double sigma,
                                const DiscretizationConfig& config);

// Looks the handle up (0 like any other) and evaluates its corpus.
Result<Pld> bnb_pld_from_transcript_handle(std::uint64_t handle, std::span<const double> gram,
                                           std::uint64_t num_bins, double sigma,
                                           const DiscretizationConfig& config);

// Releases the registry's reference; 0 and unknown handles are ignored.
void drop_bnb_transcript_corpus(std::uint64_t handle);

}  // namespace zelko
