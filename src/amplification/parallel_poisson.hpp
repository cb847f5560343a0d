// The Gaussian mechanism on the sum of m independent Poisson samples (noise
// added once to the sum, as in gradient accumulation over microbatches): a
// record takes part j ~ Binomial(m, q) times, so the output is a Gaussian
// mixture sum_j w_j N(j, sigma^2) against N(0, sigma^2).
#pragma once

#include <cstdint>
#include <vector>

#include "amplification/discrete_mixture.hpp"
#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// The mixture P = sum_j w_j N(m_j, sigma^2) against Q = N(0, sigma^2). The
// three vectors have the same length K >= 1; every loop over components runs
// over the shortest of the vectors it reads. Both directions' losses are
// log-sums of the same offsets, the observation's term entering with
// opposite signs.
struct GaussianMixture {
  std::vector<double> log_weights;  // ln w_j, normalised so that sum w_j = 1
  std::vector<double> means;        // m_j >= 0
  std::vector<double> offsets;      // ln w_j - m_j^2 / (2 sigma^2)
  double sigma = 0.0;
  double sigma_sq = 0.0;
  double shifted_mass = 0.0;  // total weight of the components with m_j > 0, at most 1
};

// What one grid evaluation reads: the mixture of the kept components, their
// binomial mass and the mass of the dropped tail, charged to delta.
struct MixtureProfile {
  const GaussianMixture* mixture = nullptr;
  double kept_mass = 1.0;
  double dropped_mass = 0.0;
};

// The mixture of the binomial shifts 0 .. K - 1 with its kept and dropped
// masses: shifts whose upper tail holds at most exp(log_bound) / 2 of the
// binomial mass are dropped.
struct BinomialMixture {
  GaussianMixture mixture;
  double kept_mass = 1.0;
  double dropped_mass = 0.0;
};

// The Binomial(m, q) mixture for m >= 1, q in (0, 1). Throws std::bad_alloc
// when the kept components cannot be held in memory.
BinomialMixture binomial_gaussian_mixture(double sigma, double rate, std::uint64_t microbatches,
                                          double log_bound);

// The privacy loss at observation y; both decrease in y.
// Remove: ln(P(-y) / Q(-y)); Add: ln(Q(y) / P(y)). Only Remove and Add.
double mixture_privacy_loss(Adjacency adjacency, const GaussianMixture& mixture, double y);

// The loss range of a direction outside which at most exp(log_bound) / 2
// of the mass lies on either side.
LossRange mixture_loss_range(Adjacency adjacency, const GaussianMixture& mixture, double log_bound);

// delta(eps) of the mixture pair in [0, 1] (or NaN), through the crossing
// point of the loss with eps found by bracketing and bisection.
double mixture_gaussian_delta(Adjacency adjacency, const GaussianMixture& mixture, double eps);

// The per-point profile: delta of the kept mixture times its mass plus the
// dropped mass, within [0, 1]. A NaN profile value reads as 1.
double mixture_delta_step(const MixtureProfile& profile, Adjacency adjacency, double eps);

Result<Pld> mixture_profile_pld(double discretization, std::uint64_t max_grid_size,
                                const MixtureProfile& profile, double lo_remove, double hi_remove,
                                double lo_add, double hi_add);

// The body of the Python parallel_poisson_gaussian_pld. One microbatch is the
// Poisson-subsampled Gaussian PLD; more build the mixture's profile PLD with
// both truncation budgets tail_mass_truncation / 2.
//
// Errors, first failing first: InvalidParameter for sigma below 1e-6, a rate
// outside (0, 1), zero microbatches and a discretization that is not finite
// (or not positive); then those of the builders (InfiniteBounds for a loss
// range that is not finite). With more than one microbatch, ranges that are
// not finite because sigma times the tail quantile is not (a bound of -inf or
// NaN, say) are refused before any binomial weight is formed, so that the
// refusal does not depend on m.
Result<Pld> parallel_poisson_gaussian_pld(const DiscretizationConfig& config, double sigma,
                                          double rate, std::uint64_t microbatches);

}  // namespace zelko
