#include "pld/config.hpp"

#include <cmath>

#include "numerics/floats.hpp"
#include "numerics/format.hpp"

namespace zelko {
namespace {

bool is_open_unit(double x) { return std::isfinite(x) && x > 0.0 && x < 1.0; }

}  // namespace

Result<DiscretizationConfig> validate_discretization_config(const DiscretizationConfig& config) {
  if (config.discretization <= 0.0) {
    return invalid_parameter("Discretization must be positive, got " +
                             format_float(config.discretization));
  }
  if (config.log_mass_truncation_bound >= 0.0) {
    return invalid_parameter("Log mass truncation bound must be negative, got " +
                             format_float(config.log_mass_truncation_bound));
  }
  if (!is_open_unit(config.mc_resolution)) {
    return invalid_parameter("mc_resolution must be finite and in (0, 1), got " +
                             format_float(config.mc_resolution));
  }
  if (!is_open_unit(config.mc_failure_probability)) {
    return invalid_parameter("mc_failure_probability must be finite and in (0, 1), got " +
                             format_float(config.mc_failure_probability));
  }
  return config;
}

Result<void> check_grid_step(double discretization) {
  if (!std::isfinite(discretization)) {
    return invalid_parameter("discretization must be finite, got " + format_float(discretization));
  }
  if (!(discretization > 0.0)) {
    return invalid_parameter("discretization must be positive, got " +
                             format_float(discretization));
  }
  return {};
}

double mc_unresolved_mass(std::uint64_t n, double beta) {
  const double x = static_cast<double>(n);
  const double quotient = beta / (x + x);
  // For a tiny beta the quotient can underflow. At 0 every count would look
  // insufficient; as a subnormal it keeps only a few significant bits, and
  // its logarithm can be off by a tenth or more, which moves the count by
  // many samples in either direction. The logarithm of an underflowed
  // quotient is therefore formed as a difference of logarithms.
  const double log_quotient =
      quotient < kSmallestNormal ? std::log(beta) - std::log(x + x) : std::log(quotient);
  return -std::expm1(log_quotient / x);
}

Result<std::uint64_t> resolve_num_mc_samples(const DiscretizationConfig& config) {
  const double r = config.mc_resolution;
  const double beta = config.mc_failure_probability;
  if (!is_open_unit(r)) {
    return invalid_parameter("mc_resolution must be finite and in (0, 1), got " + format_float(r));
  }
  if (!is_open_unit(beta)) {
    return invalid_parameter("mc_failure_probability must be finite and in (0, 1), got " +
                             format_float(beta));
  }
  std::uint64_t n = 1;
  for (;;) {
    const double f = mc_unresolved_mass(n, beta);
    if (r >= f || std::isnan(f)) break;
    if (n >> 63) {
      return invalid_parameter("requested mc_resolution=" + format_float(r) +
                               " requires too many samples");
    }
    n *= 2;
  }
  std::uint64_t lo = 1;
  std::uint64_t hi = n;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (r >= mc_unresolved_mass(mid, beta)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace zelko
