#include "pld/mf_gaussian.hpp"

#include <cmath>

#include "discretization/connect_the_dots.hpp"
#include "numerics/format.hpp"
#include "numerics/parallel.hpp"
#include "pld/gaussian.hpp"

namespace zelko {
namespace {

constexpr double kMinRatio = 0.01;
constexpr double kMaxRatio = 1000.0;

// Zero of either sign, negatives, infinities and NaN fail; subnormals pass.
bool is_positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

std::vector<double> mf_gaussian_deltas(std::span<const double> eps_grid, double s) {
  if (eps_grid.size() >= kParallelProfileThreshold) return mf_gaussian_deltas_job(eps_grid, s);
  std::vector<double> deltas(eps_grid.size());
  for (std::size_t i = 0; i < eps_grid.size(); ++i) {
    deltas[i] = gaussian_profile_delta(eps_grid[i], s);
  }
  return deltas;
}

// "(noise_multiplier=..., sensitivity=...)." after a ratio message.
std::string parameters_shown(double sigma, double sensitivity) {
  return " (noise_multiplier=" + format_float(sigma) + ", sensitivity=" +
         format_float(sensitivity) + ").";
}

}  // namespace

std::vector<double> mf_gaussian_deltas_job(std::span<const double> eps_grid, double s) {
  return parallel::map_ordered<double>(
      eps_grid.size(), [&](std::size_t i) { return gaussian_profile_delta(eps_grid[i], s); });
}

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
  // The settings accept a NaN or infinite step, which would give a grid of
  // NaN losses.
  if (!std::isfinite(config.discretization)) {
    return invalid_parameter("discretization must be finite, got " +
                             format_float(config.discretization));
  }
  if (!(config.discretization > 0.0)) {
    return invalid_parameter("discretization must be positive, got " +
                             format_float(config.discretization));
  }
  const GaussianGrid grid = gaussian_grid(config, r);
  if (config.max_grid_size == 0 && !std::isfinite(grid.step)) {
    return invalid_parameter("max_grid_size must be positive, got 0");
  }
  const std::vector<double> points = gaussian_grid_points(grid);
  const std::vector<double> deltas = mf_gaussian_deltas(points, 1.0 / r);
  auto pmf = connect_the_dots(deltas, config.max_grid_size, -grid.half_width, grid.half_width,
                              grid.step);
  if (!pmf) return fail(std::move(pmf.error()));
  pmf->upper_truncation_budget = config.tail_mass_truncation * 0.5;
  pmf->lower_truncation_budget = config.tail_mass_truncation * 0.5;

  Pld pld;
  pld.remove = std::move(*pmf);
  return pld;
}

}  // namespace zelko
