#include "amplification/mc_pld.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "amplification/sampling.hpp"
#include "numerics/format.hpp"
#include "numerics/parallel.hpp"

namespace zelko {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

// A rounded quotient as a signed 64-bit index, saturating at both ends (a
// NaN, which only an unchecked step can produce, gives 0).
std::int64_t saturating_index(double v) {
  if (std::isnan(v)) return 0;
  if (v >= kTwoTo63) return INT64_MAX;
  if (v < -kTwoTo63) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// Whether a rounded quotient is a signed 64-bit index without saturation.
bool fits_index(double v) { return v < kTwoTo63 && v >= -kTwoTo63; }

}  // namespace

double kl_lower_bound(double p, double t) {
  double lo = 0.0;
  double hi = p;
  for (int iteration = 0; iteration < 64; ++iteration) {
    const double mid = (lo + hi) * 0.5;
    if (mid == lo || mid == hi) break;
    double d;
    if (mid <= 0.0) {
      d = std::numeric_limits<double>::infinity();
    } else if (p >= 1.0) {
      d = -std::log(mid);
    } else {
      const double first = p * std::log(p / mid);
      const double second = (1.0 - p) * std::log((1.0 - p) / (1.0 - mid));
      d = first + second;
    }
    // A NaN divergence moves the bound up, like one that reaches t.
    if (d < t) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return std::clamp(lo, 0.0, 1.0);
}

std::vector<double> kl_lower_confidence_bounds(std::span<const McGroup> groups, std::uint64_t n,
                                               double log_term) {
  const double count = static_cast<double>(n);
  const double t = log_term / count;
  const std::size_t threads = std::max<std::size_t>(1, parallel::num_threads());
  const std::size_t grain = std::max<std::size_t>(64, (groups.size() + threads - 1) / threads);
  return parallel::map_ordered<double>(
      groups.size(),
      [&](std::size_t g) {
        return kl_lower_bound(static_cast<double>(groups[g].cumulative) / count, t);
      },
      grain);
}

Result<McPmf> mc_pld_from_samples(std::span<double> samples, const DiscretizationConfig& config) {
  const std::uint64_t n = samples.size();
  if (n == 0) return invalid_parameter("Monte Carlo samples must be non-empty");
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) {
      return numerical_error("non-finite privacy loss sample " + format_float(samples[i]) +
                             " at index " + format_int(i) + " of " + format_int(n) +
                             "; the sampler is ill-conditioned (check the Cholesky factor and "
                             "the Gram matrix)");
    }
  }
  const auto required = resolve_num_mc_samples(config);
  if (!required) return fail(required.error());
  if (n < *required) {
    return invalid_parameter(format_int(n) + " samples are insufficient; " +
                             format_int(*required) + " are required for mc_resolution=" +
                             format_float(config.mc_resolution) + " and mc_failure_probability=" +
                             format_float(config.mc_failure_probability));
  }
  // The configuration accepts a NaN or infinite step; its losses would all
  // read NaN (D * index), so no PMF can be built on it.
  if (auto step = check_grid_step(config.discretization); !step) return fail(step.error());

  parallel::sort_total_order(samples);
  const double x_min = samples.front();
  const double x_max = samples.back();

  // Grid interval: widened by a power of two when the sample range holds
  // more than max_grid_size points. The point count is exact (128 bits) and
  // saturates at 2^64 - 1 instead of wrapping onto a small count.
  double step = config.discretization;
  const std::uint64_t max_grid = config.max_grid_size;
  {
    const __int128 hi = saturating_index(std::ceil(x_max / step));
    const __int128 lo = saturating_index(std::floor(x_min / step));
    const __int128 exact = hi - lo + 3;
    const std::uint64_t points =
        exact > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(exact);
    if (points > max_grid) {
      if (max_grid < 3) return invalid_parameter("max_grid_size must be at least 3 for Monte Carlo PLDs");
      const auto f = static_cast<std::uint64_t>(
          std::ceil(static_cast<double>(points) / static_cast<double>(max_grid)));
      if (f >= 2) step = step * static_cast<double>(std::bit_ceil(f));
    }
  }
  // Bin indices that saturate would put samples below their true loss (an
  // optimistic PMF); refuse them rather than bend the grid.
  if (!std::isfinite(step) || !fits_index(std::ceil(x_max / step)) ||
      !fits_index(std::ceil(x_min / step))) {
    return numerical_error("privacy loss samples from " + format_float(x_min) + " to " +
                           format_float(x_max) +
                           " leave the signed 64-bit grid index range at interval " +
                           format_float(step));
  }

  std::vector<McGroup> groups;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::int64_t>(std::ceil(samples[i] / step));
    if (groups.empty() || groups.back().bin != k) {
      groups.push_back({k, i + 1});
    } else {
      groups.back().cumulative = i + 1;
    }
  }

  const double count = static_cast<double>(n);
  const double log_term = std::log((count + count) / config.mc_failure_probability);
  const std::vector<double> bounds = kl_lower_confidence_bounds(groups, n, log_term);

  std::map<std::int64_t, double> masses;
  double m = 0.0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const double next = std::fmax(m, bounds[g]);
    if (next - m > 0.0) masses[groups[g].bin] = next - m;
    m = next;
  }

  const double r = std::clamp(1.0 - m, 0.0, 1.0);
  if (r > config.mc_resolution * 1.0000000001) {
    return numerical_error("Monte Carlo confidence construction achieved resolution " +
                           format_float(r) + ", exceeding requested " +
                           format_float(config.mc_resolution));
  }

  // The span between the outer bins is bounded by max_grid_size + 1 only when
  // the grid was widened; a large max_grid_size with a fine step can still
  // ask for more entries than memory holds.
  if (!masses.empty()) {
    const auto span = static_cast<std::uint64_t>(masses.rbegin()->first) -
                      static_cast<std::uint64_t>(masses.begin()->first);
    check_buffer_size(static_cast<unsigned __int128>(span) + 1, sizeof(double));
  }
  DensePmf pmf = dense_pmf_from_sparse(std::move(masses), step, r, max_grid);
  double total = 0.0;
  for (double p : pmf.probabilities) total += p;
  total += pmf.infinity_mass;
  if (std::fabs(total - 1.0) > 1e-9) {
    return numerical_error("confidence PLD lost mass: total=" + format_float(total));
  }
  return McPmf{std::move(pmf), r};
}

}  // namespace zelko
