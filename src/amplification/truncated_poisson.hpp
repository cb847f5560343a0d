// The Gaussian mechanism on truncated Poisson batches: every record is
// sampled with probability q and a batch of more than batch_size_max records
// is cut down to that size, which bounds the memory a batch needs. Where a
// batch can overflow, the profile mixes the worse of the Poisson-subsampled
// add and remove profiles with the replace profile of the overflowing batch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "amplification/discrete_mixture.hpp"
#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// What one grid evaluation reads.
struct TruncatedPoissonProfile {
  double sigma = 0.0;
  double sensitivity = 1.0;
  double rate = 0.0;                  // q
  double overflow_probability = 0.0;  // t = 1 - F(N - 1, q; B - 1), never 0 here
  double overflow_rate = 0.0;         // r = ((1 - F(N, q; B)) B / N) / t
};

// ln(sinh x) for x > 0.
double log_sinh(double x);

// delta(eps) >= 0 of the Poisson-subsampled Gaussian with noise sigma and
// sensitivity s at rate q: q N(s) + (1 - q) N(0) against N(0) for Remove,
// the reverse for Add, (1 - q) N(0) + q N(-s) against (1 - q) N(0) + q N(s)
// for Replace. A rate within 1e-15 of 1 is the plain Gaussian mechanism.
double subsampled_gaussian_delta(Adjacency adjacency, double eps, double sigma, double s, double q);

// The loss range of a direction (sensitivity 1) outside which at most
// exp(log_bound) / 2 of the mass lies on either side.
LossRange subsampled_gaussian_loss_range(Adjacency adjacency, double sigma, double q,
                                         double log_bound);

// (1 - t) max(delta_Add, delta_Remove) + t delta_Replace, the last at noise
// sigma / 2 and rate r: the same for both directions. A value that cannot
// be evaluated reads as 1.
double truncated_poisson_delta(Adjacency adjacency, double eps,
                               const TruncatedPoissonProfile& profile);

Result<Pld> truncated_poisson_profile_pld(double discretization, std::uint64_t max_grid_size,
                                          const TruncatedPoissonProfile& profile, double lo_remove,
                                          double hi_remove, double lo_add, double hi_add);

// The body of the Python truncated_poisson_gaussian_pld. Where no batch can
// overflow (B >= N, or an overflow probability of 0 in double precision) it
// is the Poisson-subsampled Gaussian PLD; otherwise both directions carry
// the mixed profile, with truncation budgets tail_mass_truncation / 2.
//
// Errors, first failing first: InvalidParameter for sigma below 1e-6, a rate
// outside (0, 1), batch_size_max 0, dataset_size 0 and a discretization that
// is not finite (or not positive); then those of the builders
// (InfiniteBounds for a loss range that is not finite).
Result<Pld> truncated_poisson_gaussian_pld(const DiscretizationConfig& config, double sigma,
                                           double rate, std::uint64_t batch_size_max,
                                           std::uint64_t dataset_size);

}  // namespace zelko
