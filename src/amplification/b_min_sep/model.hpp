// BandMF under warm-start b-min-sep participation: the observation of one
// run and its exact privacy loss.
//
// The strategy C is the n×n lower-triangular banded Toeplitz matrix whose
// first column is strategy_coef = (c_0, …, c_{b−1}); b is also the minimum
// separation between two participations. The mechanism releases
// y = C x + σ z, and the loss compares P (x from the participation chain)
// with Q (y = σ z alone).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "amplification/rng.hpp"

namespace zelko {

struct BMinSepLossModel {
  // prefix_sq[j] = c_0² + … + c_j²: the squared norm of a column cut short
  // by the end of the horizon is one lookup.
  std::vector<double> prefix_sq;
  // Scratch of the backward recursion, resized to n + b per evaluation and
  // reused, so evaluations allocate only while the horizon grows.
  std::vector<double> work;
  // Borrowed: the model must not outlive the caller's coefficients.
  std::span<const double> strategy_coef;
  double noise_var = 0.0;
  double log_p = 0.0;
  double log_1mp = 0.0;
  double log_norm = 0.0;
};

// Callers guarantee b ≥ 1 and 0 < p ≤ 1; the model tests nothing.
BMinSepLossModel new_b_min_sep_loss_model(std::span<const double> strategy_coef, double p,
                                          double noise_var);

// The 64-bit values a model holds once it has evaluated an observation of
// horizon n: prefix_sq (b) and the recursion's scratch (n + b). The builders'
// memory estimates count it once per concurrently running work piece.
unsigned __int128 b_min_sep_loss_model_values(std::uint64_t n, std::size_t b);

// About the work of one row (a transcript and its loss) in multiply-adds,
// saturating; only the spacing of check points depends on it.
std::uint64_t b_min_sep_row_work(std::uint64_t n, std::size_t b);

// ln(P(y)/Q(y)) of an observation whose length is the horizon. NaN and
// infinities propagate. Writes the model's scratch, so one model serves one
// thread at a time.
double b_min_sep_transcript_loss(BMinSepLossModel& model, std::span<const double> y);

// y = s·zeta + C x in the first n entries of out; x, zeta and out hold at
// least n entries each, x only 0.0 and 1.0.
void b_min_sep_observation(std::span<const double> strategy_coef, std::uint64_t n,
                           std::span<const double> x, std::span<const double> zeta,
                           std::span<double> out, double s);

// One participation row of the warm-start cooldown chain in the first n
// entries of x (each 0.0 or 1.0), drawn from the shard's generator in a fixed
// order: the warm start (for b ≥ 2), then one uniform per free iteration.
void b_min_sep_participation_row(ChaChaRng& rng, std::size_t b, double p, std::uint64_t n,
                                 std::span<double> x);

}  // namespace zelko
