// The discretization and Monte Carlo settings, as the core reads them.
#pragma once

#include <cstdint>

#include "numerics/error.hpp"

namespace zelko {

struct DiscretizationConfig {
  double discretization = 1e-4;
  double log_mass_truncation_bound = -50.0;
  std::uint64_t max_grid_size = 10000000;
  double tail_mass_truncation = 1e-15;
  std::uint64_t max_conv_grid = 32768;
  std::uint64_t seed = 42;
  double mc_resolution = 1e-5;
  double mc_failure_probability = 1e-6;
};

// Validation of the settings after the zero max_conv_grid check, which the
// binding layer raises on its own; the first failing check is reported.
Result<DiscretizationConfig> validate_discretization_config(const DiscretizationConfig& config);

// Refuses a grid step that the settings accept but no grid can use: a NaN or
// infinite step would put every loss at NaN, which reads as no privacy loss.
Result<void> check_grid_step(double discretization);

// The least sample count n whose simultaneous confidence band leaves at most
// mc_resolution of mass unresolved: 1 - (beta / 2n)^(1/n) <= r.
Result<std::uint64_t> resolve_num_mc_samples(const DiscretizationConfig& config);

// The unresolved mass of n samples at failure probability beta.
double mc_unresolved_mass(std::uint64_t n, double beta);

}  // namespace zelko
