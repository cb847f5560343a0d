// The PLD of the Gaussian mechanism (sensitivity 1, noise multiplier sigma):
// its privacy profile evaluated on a uniform epsilon grid and discretized by
// connect-the-dots. The grid rule and the profile job are shared with other
// Gaussian-type builders, which run them with their own noise level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "numerics/error.hpp"
#include "numerics/parallel.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// The epsilon grid k_lo * step ..= k_hi * step covering [-half_width,
// half_width] rounded outwards to whole steps.
struct GaussianGrid {
  double tail_probability = 0.0;  // exp(log_mass_truncation_bound) / 2, as computed
  double half_width = 0.0;        // L; NaN when the noise level or the bound is NaN
  double step = 0.0;              // discretization, widened by a power of two if needed
  std::int64_t k_lo = 0;
  std::int64_t k_hi = 0;

  // Number of points k_hi - k_lo + 1, exact (it can exceed 64 bits' worth of
  // memory, never the type).
  __int128 size() const { return static_cast<__int128>(k_hi) - static_cast<__int128>(k_lo) + 1; }
};

// The grid rule for a noise level: L = (0.5 - noise z) / noise^2 with z the
// normal quantile of the tail probability (raised to the smallest normal
// double, lowered to 0.5), and the step widened to discretization * 2^e when
// ceil(2L / discretization) exceeds max_grid_size. Never fails; a NaN noise
// level gives a NaN half-width and a single point.
GaussianGrid gaussian_grid(const DiscretizationConfig& config, double noise);

// The grid points (k_lo + i) * step. Throws std::bad_alloc when the grid
// cannot be held in memory.
std::vector<double> gaussian_grid_points(const GaussianGrid& grid);

// delta(eps) = Phi(s/2 - eps/s) - e^eps Phi(-s/2 - eps/s) for profile
// parameter s = 1 / noise, floored at 0 (NaN becomes 0).
double gaussian_profile_delta(double eps, double s);

// The profile at every grid point, in grid order, computed on the pool.
std::vector<double> gaussian_deltas_job(std::span<const double> eps_grid, double s);

// The profile at every grid point: on the calling thread below
// parallel::kPoolThreshold points, else through gaussian_deltas_job. The
// values are the same either way.
std::vector<double> gaussian_deltas(std::span<const double> eps_grid, double s);

// One direction of a Gaussian-type PLD at noise level `noise`: the grid rule,
// the profile, connect-the-dots, and both truncation budgets
// tail_mass_truncation / 2. Refuses a grid step that is not finite and
// positive, and max_grid_size 0.
Result<DensePmf> gaussian_profile_pmf(const DiscretizationConfig& config, double noise);

// Refuses a noise multiplier below 1e-6 (a NaN passes, to end in the grid's
// InfiniteBounds): the check that opens every Gaussian builder.
Result<void> check_noise_multiplier(double sigma);

// The symmetric Gaussian PLD for noise multiplier sigma, with both truncation
// budgets tail_mass_truncation / 2 and the gaussian field set.
//
// Errors, first failing first: InvalidParameter for sigma below 1e-6, for a
// discretization that is not finite or not positive, and for max_grid_size 0;
// InfiniteBounds when the loss range is not finite (a NaN sigma, sigma = inf,
// a NaN log_mass_truncation_bound). A grid too large for memory throws
// std::bad_alloc.
Result<Pld> build_gaussian_pld(const DiscretizationConfig& config, double sigma);

}  // namespace zelko
