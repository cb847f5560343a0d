#include "pld/gaussian.hpp"
#include "numerics/memory.hpp"

#include <cmath>
#include <new>
#include <numbers>

#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/parallel.hpp"
#include "numerics/special.hpp"
#include "pld/pmf/connect_the_dots.hpp"
#include "pld/tail.hpp"

namespace zelko {
namespace {

constexpr double kMinNoiseMultiplier = 1e-6;

}  // namespace

GaussianGrid gaussian_grid(const DiscretizationConfig& config, double noise) {
  GaussianGrid grid;
  const double d = config.discretization;
  grid.tail_probability = tail_probability(config.log_mass_truncation_bound);
  const double z = clamped_tail_quantile(grid.tail_probability);
  double half_width = (0.5 - noise * z) / (noise * noise);
  if (std::isnan(half_width) && std::isfinite(noise) && std::isfinite(z)) {
    // inf / inf for a finite noise level near the largest double; the same
    // quantity in a form whose terms stay finite (it is about -z / noise).
    half_width = 0.5 / noise / noise - z / noise;
  }
  grid.half_width = half_width;

  const double steps = std::ceil(2.0 * half_width / d);
  const std::uint64_t n = saturating_uint64(steps);
  const std::uint64_t m = config.max_grid_size;
  double step = d;
  if (n > m) {
    // The quotient takes the unsaturated count: where ceil(2L / d) passes
    // 2^64 (a very fine discretization at small noise) the saturated one
    // would widen too little and leave a grid beyond any memory. Below 2^64
    // the two are the same number. Where even 2L / d overflows, the exponent
    // comes from logarithms. With m = 0 the quotient is infinite and so is
    // the step; the builder refuses that grid.
    double log2_quotient = std::log2(std::ceil(steps / static_cast<double>(m)));
    if (std::isinf(steps) && m > 0) {
      log2_quotient =
          std::log2(2.0 * half_width) - std::log2(d) - std::log2(static_cast<double>(m)) + 1.0;
    }
    std::uint32_t e = saturating_uint32(std::ceil(log2_quotient));
    if (e < 1) e = 1;
    // d * 2^e; a product by a power of two is exact, and ldexp does not
    // overflow on the way where d is tiny and e above 1023.
    step = std::ldexp(d, e > 100000 ? 100000 : static_cast<int>(e));
  }
  grid.step = step;
  grid.k_hi = saturating_int64(std::ceil(half_width / step));
  grid.k_lo = saturating_int64(std::floor(-half_width / step));
  return grid;
}

std::vector<double> gaussian_grid_points(const GaussianGrid& grid) {
  const __int128 count = grid.size();
  if (count <= 0) return {};
  // The grid, its profile and the two working arrays of connect-the-dots
  // hold four doubles per point. A grid beyond physical memory would not
  // fail cleanly (the pages are committed only as they are written, and the
  // process would be killed), so it is refused here as an allocation failure.
  ensure_allocatable(static_cast<unsigned __int128>(count), sizeof(double), 4);
  // Made block by block, each block zeroed and filled while it is in cache.
  std::vector<double> points;
  points.reserve(static_cast<std::size_t>(count));
  interrupt::in_blocks(0, static_cast<std::size_t>(count), [&](std::size_t begin, std::size_t end) {
    points.resize(end);
    for (std::size_t i = begin; i < end; ++i) {
      // k_lo + i never passes k_hi, so the index sum cannot overflow.
      points[i] = static_cast<double>(grid.k_lo + static_cast<std::int64_t>(i)) * grid.step;
    }
  });
  return points;
}

double gaussian_profile_delta(double eps, double s) {
  const double x = s * 0.5 - eps / s;
  const double upper = normal_cdf(x);
  const double lower = std::erfc((s - x + 0.0) / std::numbers::sqrt2) / 2.0;
  const double scale = std::exp(eps);
  double subtracted;
  if (std::isfinite(scale) && lower >= kSmallestNormal) {
    subtracted = scale * lower;
  } else {
    // Above eps of about 709.78 (reached at small noise) e^eps overflows,
    // and where Phi(x - s) has underflowed into the subnormals the product
    // has lost its digits. The term is then e^(eps + ln Phi(y)), y = x - s.
    // Since eps - y^2/2 = -x^2/2 exactly, the exponent equals
    // -x^2/2 + (ln Phi(y) + y^2/2): no term of the size of eps (up to about
    // 5e11 at the smallest noise) is formed, so no digits cancel.
    const double y = x - s;
    double exponent = -0.5 * x * x + log_scaled_normal_cdf(y);
    if (std::isnan(exponent)) exponent = eps + log_normal_cdf(y);  // x^2 overflowed
    subtracted = std::exp(exponent);
  }
  const double delta = upper - subtracted;
  return delta > 0.0 ? delta : 0.0;
}

std::vector<double> gaussian_deltas_job(std::span<const double> eps_grid, double s) {
  return parallel::map_ordered<double>(
      eps_grid.size(), [&](std::size_t i) { return gaussian_profile_delta(eps_grid[i], s); });
}

std::vector<double> gaussian_deltas(std::span<const double> eps_grid, double s) {
  if (parallel::runs_on_pool(eps_grid.size())) return gaussian_deltas_job(eps_grid, s);
  std::vector<double> deltas(eps_grid.size());
  for (std::size_t i = 0; i < eps_grid.size(); ++i) {
    deltas[i] = gaussian_profile_delta(eps_grid[i], s);
  }
  return deltas;
}

Result<DensePmf> gaussian_profile_pmf(const DiscretizationConfig& config, double noise) {
  if (auto step = check_grid_step(config.discretization); !step) return fail(step.error());
  const GaussianGrid grid = gaussian_grid(config, noise);
  if (config.max_grid_size == 0 && !std::isfinite(grid.step)) {
    return invalid_parameter("max_grid_size must be positive, got 0");
  }
  const std::vector<double> points = gaussian_grid_points(grid);
  const std::vector<double> deltas = gaussian_deltas(points, 1.0 / noise);
  auto pmf =
      connect_the_dots(deltas, config.max_grid_size, -grid.half_width, grid.half_width, grid.step);
  if (!pmf) return fail(std::move(pmf.error()));
  set_truncation_budgets(*pmf, config);
  return pmf;
}

Result<void> check_noise_multiplier(double sigma) {
  if (sigma < kMinNoiseMultiplier) {
    return invalid_parameter("noise_multiplier must be >= " + format_float(kMinNoiseMultiplier) +
                             ", got " + format_float(sigma));
  }
  return {};
}

Result<Pld> build_gaussian_pld(const DiscretizationConfig& config, double sigma) {
  if (auto checked = check_noise_multiplier(sigma); !checked) return fail(checked.error());
  auto pmf = gaussian_profile_pmf(config, sigma);
  if (!pmf) return fail(std::move(pmf.error()));
  Pld pld;
  // The tail probability the grid rule used, before any clamp.
  pld.gaussian = GaussianSpec{sigma, tail_probability(config.log_mass_truncation_bound)};
  pld.remove = std::move(*pmf);
  return pld;
}

}  // namespace zelko
