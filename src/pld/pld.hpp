// The privacy loss distribution value.
#pragma once

#include <optional>

#include "pld/config.hpp"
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

// Both truncation budgets of a direction at tail_mass_truncation / 2, the
// tail mass that a later composition may cut on each side.
inline void set_truncation_budgets(DensePmf& side, const DiscretizationConfig& config) {
  side.upper_truncation_budget = config.tail_mass_truncation * 0.5;
  side.lower_truncation_budget = config.tail_mass_truncation * 0.5;
}

// The same for every direction of pld, remove first.
inline void set_truncation_budgets(Pld& pld, const DiscretizationConfig& config) {
  set_truncation_budgets(pld.remove, config);
  if (pld.add) set_truncation_budgets(*pld.add, config);
}

}  // namespace zelko
