// The one-shot Monte Carlo PLD of BandMF under warm-start b-min-sep
// participation, and the pieces that the transcript corpora share with it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// The checks that registration and the one-shot builder share, after the
// sample count; the first failing one is reported.
Result<void> check_b_min_sep_arguments(std::span<const double> strategy_coef, std::uint64_t n_steps,
                                       double p);

// sigma ≤ 0 is refused; NaN and +inf pass and end in the sample checks.
Result<void> check_b_min_sep_sigma(double sigma);

// Losses of the remove direction, ln(P(y)/Q(y)) for y = C x + sigma z drawn
// from P, one per slot of out, shard by shard from the seed.
void b_min_sep_warm_remove_losses(std::span<const double> strategy_coef, std::uint64_t n_steps,
                                  double p, double sigma, std::uint64_t seed,
                                  std::span<double> out);

// Losses of the add direction, ln(Q(y)/P(y)) for y = sigma z drawn from Q.
void b_min_sep_warm_add_losses(std::span<const double> strategy_coef, std::uint64_t n_steps,
                               double p, double sigma, std::uint64_t seed, std::span<double> out);

Result<Pld> bandmf_b_min_sep_warm_mc_pld(std::span<const double> strategy_coef,
                                         std::uint64_t n_steps, double p, double sigma,
                                         const DiscretizationConfig& config);

}  // namespace zelko
