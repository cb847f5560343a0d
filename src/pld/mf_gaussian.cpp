/*
 * Checks the noise multiplier and sensitivity, divides them into one effective noise multiplier r,
 * keeps r within [kMinRatio, kMaxRatio] and hands r to gaussian_profile_pmf. The PMF that call
 * returns becomes the remove direction of a PLD with no add direction and no GaussianSpec.
 */
#include "pld/mf_gaussian.hpp"

#include <cmath>

#include "numerics/format.hpp"
#include "pld/gaussian.hpp"

namespace zelko {
namespace {

// Bounds on r = noise_multiplier / sensitivity: for example, 0.5 / 100 = 0.005 fails the lower
// one.
constexpr double kMinRatio = 0.01;
constexpr double kMaxRatio = 1000.0;

// Zero of either sign, negatives, infinities and NaN fail; subnormals pass.
bool is_positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// "(noise_multiplier=..., sensitivity=...)." after a ratio message.
std::string parameters_shown(double sigma, double sensitivity) {
  return " (noise_multiplier=" + format_float(sigma) +
         ", sensitivity=" + format_float(sensitivity) + ").";
}

}  // namespace

Result<Pld> build_mf_gaussian_pld(const DiscretizationConfig& config, double noise_multiplier,
                                  double sensitivity) {
  if (!is_positive_finite(noise_multiplier)) {
    return invalid_parameter("noise_multiplier must be a positive finite number, got " +
                             format_float(noise_multiplier));
  }
  if (!is_positive_finite(sensitivity)) {
    return invalid_parameter("sensitivity must be a positive finite number, got " +
                             format_float(sensitivity));
  }
  // An overflow to +inf fails the upper bound, an underflow to 0 the lower.
  const double r = noise_multiplier / sensitivity;
  // Both inputs are positive and finite here, so r cannot be NaN and each comparison decides.
  if (r < kMinRatio) {
    return invalid_parameter("effective noise multiplier σ/S = " + format_exp6(r) +
                             " is below minimum " + format_exp6(kMinRatio) +
                             parameters_shown(noise_multiplier, sensitivity) +
                             " The mechanism provides too little privacy for accurate accounting.");
  }
  if (r > kMaxRatio) {
    return invalid_parameter("effective noise multiplier σ/S = " + format_exp6(r) +
                             " exceeds maximum " + format_exp6(kMaxRatio) +
                             parameters_shown(noise_multiplier, sensitivity) +
                             " Consider using identity_pld() for near-perfect privacy.");
  }
  auto pmf = gaussian_profile_pmf(config, r);
  // An error from the profile builder is returned unchanged.
  if (!pmf) return fail(std::move(pmf.error()));
  Pld pld;
  // add stays empty, so add_or_remove() serves this same PMF for both directions.
  pld.remove = std::move(*pmf);
  return pld;
}

}  // namespace zelko
