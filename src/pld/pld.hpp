// The privacy loss distribution value.
#pragma once

#include <optional>

#include "pld/pmf/dense.hpp"

namespace zelko {

struct GaussianSpec {
  double noise_multiplier = 0.0;  // sigma, at least 1e-6
  double tail_probability = 0.0;  // exp(log_mass_truncation_bound) / 2
};

struct Pld {
  std::optional<GaussianSpec> gaussian;  // only in PLDs straight from the Gaussian builder
  DensePmf remove;                       // direction 1, always present
  std::optional<DensePmf> add;           // direction 2; absent means symmetric
  double mc_failure_probability = 0.0;   // 0 for analytic PLDs
  double mc_resolution = 0.0;            // unresolved Monte Carlo mass, in delta units

  // The add direction, or the remove direction standing in for it.
  const DensePmf& add_or_remove() const { return add ? *add : remove; }
  bool is_monte_carlo() const { return mc_failure_probability > 0.0; }
};

}  // namespace zelko
