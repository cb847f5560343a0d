/*
 * Builds the PLDs that hold a single privacy-loss atom. Each builder goes through
 * single_entry_pld, which puts one mass at one grid index on the remove side of a new Pld and the
 * given mass at +inf. build_eps_delta_pld checks its arguments and the grid step before building.
 */
#include "pld/basic_mechanisms.hpp"

#include <cmath>
#include <cstdint>

#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {
namespace {

Pld single_entry_pld(const DiscretizationConfig& config, std::int64_t index, double mass,
                     double infinity_mass) {
  // Only the remove side is set here; the Pld's other members keep their defaults.
  Pld pld;
  pld.remove = dense_pmf_from_sparse({{index, mass}}, config.discretization, infinity_mass,
                                     config.max_grid_size);
  return pld;
}

// The grid index of a loss, rounded up: the atom never sits below its loss.
std::int64_t index_above(double loss, double discretization) {
  return saturating_int64(std::ceil(loss / discretization));
}

}  // namespace

Result<Pld> build_eps_delta_pld(const DiscretizationConfig& config, double epsilon, double delta) {
  if (epsilon < 0.0) {
    return invalid_parameter("epsilon must be non-negative, got " + format_float(epsilon));
  }
  // A NaN epsilon passes the `epsilon < 0.0` test above, so it needs its own check.
  if (std::isnan(epsilon)) {
    return invalid_parameter("epsilon must not be NaN, got " + format_float(epsilon));
  }
  if (delta < 0.0 || delta > 1.0 || std::isnan(delta)) {
    return invalid_parameter("delta must be in [0, 1], got " + format_float(delta));
  }
  if (auto step = check_grid_step(config.discretization); !step) return fail(step.error());
  // Example: epsilon 1.0 with step 0.3 gives ceil(3.33) = 4, an atom at loss 1.2 holding 1 -
  // delta.
  return single_entry_pld(config, index_above(epsilon, config.discretization), 1.0 - delta, delta);
}

Pld build_identity_pld(const DiscretizationConfig& config) {
  return single_entry_pld(config, 0, 1.0, 0.0);
}

Pld build_non_private_pld(const DiscretizationConfig& config) {
  // ceil(0 / d) is 0 for every step the configuration accepts.
  return single_entry_pld(config, index_above(0.0, config.discretization), 0.0, 1.0);
}

}  // namespace zelko
