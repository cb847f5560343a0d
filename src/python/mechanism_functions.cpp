// Mechanism PLD functions: Gaussian, (epsilon, delta), identity, non-private.
#include <cmath>
#include <limits>
#include <map>

#include "numerics/format.hpp"
#include "pld/gaussian.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// ceil(epsilon / discretization) as a signed 64-bit index, saturating; a NaN
// quotient gives 0.
std::int64_t saturating_ceil_index(double quotient) {
  const double up = std::ceil(quotient);
  if (std::isnan(up)) return 0;
  if (up >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (up <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(up);
}

Pld single_entry_pld(const DiscretizationConfig& config, std::int64_t index, double mass,
                     double infinity_mass) {
  Pld pld;
  pld.remove = dense_pmf_from_sparse({{index, mass}}, config.discretization, infinity_mass,
                                     config.max_grid_size);
  return pld;
}

// ---- gaussian_pld

constexpr Param kGaussianParams[] = {"noise_multiplier", "config"};
constexpr Signature kGaussianSig{"gaussian_pld", nullptr, kGaussianParams};

Result<Pld> gaussian_pld_body(double noise_multiplier, const DiscretizationConfig& config) {
  return build_gaussian_pld(config, noise_multiplier);
}

// ---- eps_delta_pld

constexpr Param kEpsDeltaParams[] = {"epsilon", "delta", "config"};
constexpr Signature kEpsDeltaSig{"eps_delta_pld", nullptr, kEpsDeltaParams};

Result<Pld> eps_delta_pld_body(double epsilon, double delta, const DiscretizationConfig& config) {
  if (epsilon < 0.0) {
    return invalid_parameter("epsilon must be non-negative, got " + format_float(epsilon));
  }
  // A NaN epsilon would land at index 0 and read as (0, delta)-DP.
  if (std::isnan(epsilon)) {
    return invalid_parameter("epsilon must not be NaN, got " + format_float(epsilon));
  }
  if (delta < 0.0 || delta > 1.0 || std::isnan(delta)) {
    return invalid_parameter("delta must be in [0, 1], got " + format_float(delta));
  }
  if (auto step = check_grid_step(config.discretization); !step) return fail(step.error());
  return single_entry_pld(config, saturating_ceil_index(epsilon / config.discretization),
                          1.0 - delta, delta);
}

// ---- identity_pld and non_private_pld

constexpr Param kConfigOnlyParams[] = {"config"};
constexpr Signature kIdentitySig{"identity_pld", nullptr, kConfigOnlyParams};
constexpr Signature kNonPrivateSig{"non_private_pld", nullptr, kConfigOnlyParams};

Pld identity_pld_body(const DiscretizationConfig& config) {
  return single_entry_pld(config, 0, 1.0, 0.0);
}

Pld non_private_pld_body(const DiscretizationConfig& config) {
  return single_entry_pld(config, saturating_ceil_index(0.0 / config.discretization), 0.0, 1.0);
}

}  // namespace

PyMethodDef gaussian_pld_def = function_def<kGaussianSig, gaussian_pld_body>(
    "gaussian_pld(noise_multiplier, config)\n--\n\n"
    "PLD of a Gaussian mechanism.\n\n"
    "Args:\n"
    "    noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise; must be > 0\n"
    "        (at least 0.000001).\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: a symmetric PLD that remembers its noise multiplier.\n\n"
    "Raises:\n"
    "    ValueError: invalid parameters or configuration.\n"
    "    RuntimeError: a numerical failure.\n");

PyMethodDef eps_delta_pld_def = function_def<kEpsDeltaSig, eps_delta_pld_body>(
    "eps_delta_pld(epsilon, delta, config)\n--\n\n"
    "PLD of an (epsilon, delta)-mechanism.\n\n"
    "Args:\n"
    "    epsilon: Privacy loss, >= 0 (NaN is refused).\n"
    "    delta: Failure probability in [0, 1].\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: all mass 1 - delta at loss epsilon (rounded up to the grid), delta at infinity.\n\n"
    "Raises:\n"
    "    ValueError: invalid parameters or configuration.\n"
    "    RuntimeError: a numerical failure.\n");

PyMethodDef identity_pld_def = function_def<kIdentitySig, identity_pld_body>(
    "identity_pld(config)\n--\n\n"
    "PLD of the identity (zero-privacy-loss) mechanism, the neutral element for composition.\n\n"
    "Args:\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: all mass at loss 0.\n\n"
    "Raises:\n"
    "    ValueError: an invalid configuration.\n"
    "    RuntimeError: a failed construction.\n");

PyMethodDef non_private_pld_def = function_def<kNonPrivateSig, non_private_pld_body>(
    "non_private_pld(config)\n--\n\n"
    "PLD of a non-private mechanism (epsilon = inf, delta = 1), the annihilator of composition.\n\n"
    "Args:\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: all mass at +inf.\n");

}  // namespace zelko::py
