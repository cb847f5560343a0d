#include "pld/realization.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"
#include "numerics/special.hpp"
#include "pld/tail.hpp"

namespace zelko {
namespace {

constexpr double kMinusLn2 = -0.6931471805599453;
// Where log_normal_cdf leaves erfc for its asymptotic series.
constexpr double kSharedErfcReach = 35.0;
// Points per task on the pool; enough to dwarf the one point each task
// recomputes below its range.
constexpr std::size_t kPointsPerChunk = 4096;

// Grid index of a rounded quotient. Values outside the signed 64-bit range
// (or NaN) report `in_range` false: the count they would give is unknown.
std::int64_t grid_index(double rounded, bool& in_range) {
  if (!fits_int64(rounded)) in_range = false;
  return saturating_int64(rounded);
}

// e^a - e^b from the logarithms a and b; 0 when the difference vanishes or
// reverses (a NaN operand gives NaN).
double log_difference_mass(double a, double b) {
  if (a <= b) return 0.0;
  return std::exp(a + std::log1p(-std::exp(b - a)));
}

// log_normal_cdf(y) and log_normal_cdf(u) for the standardized distances
// y = (x - mean) / std and u = (mean - x) / std. The two are exact negatives
// of each other away from x = mean, and within 35 standard deviations
// log_normal_cdf reads both from the same erfc(|y| / sqrt 2): one call then
// serves both, with the other operations exactly those of log_normal_cdf.
void log_cdf_and_survival(double y, double u, double& c, double& s) {
  if (std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(-y)) {
    if (y > 0.0 && y <= kSharedErfcReach) {
      const double tail = std::erfc(y / std::numbers::sqrt2);
      c = std::log1p(-tail / 2.0);
      s = std::log(tail / 2.0);
      return;
    }
    if (y < 0.0 && y >= -kSharedErfcReach) {
      const double tail = std::erfc(-y / std::numbers::sqrt2);
      c = std::log(tail / 2.0);
      s = std::log1p(-tail / 2.0);
      return;
    }
  }
  c = log_normal_cdf(y);
  s = log_normal_cdf(u);
}

// The log-CDF and log-survival of `loss` at grid point k (loss alpha * (i_lo + k)).
void log_cdf_and_survival_at(NormalLoss loss, double alpha, std::int64_t i_lo, std::size_t k,
                             double& c, double& s) {
  const double x = alpha * static_cast<double>(i_lo + static_cast<std::int64_t>(k));
  log_cdf_and_survival((x - loss.mean) / loss.std, (loss.mean - x) / loss.std, c, s);
}

}  // namespace

Result<DensePmf> discretize_normal_loss(NormalLoss loss, std::uint64_t max_grid_size, double alpha,
                                        double beta, std::size_t pool_threshold) {
  if (!(alpha > 0.0)) return invalid_parameter("alpha must be > 0, got " + format_float(alpha));
  if (!(beta > 0.0 && beta < 0.5)) {
    return invalid_parameter("beta must be in (0, 0.5), got " + format_float(beta));
  }
  const double z = log_round_trip_tail_quantile(beta);
  const double lo = loss.mean + z * loss.std;
  const double hi = loss.mean - z * loss.std;
  if (hi <= lo || !std::isfinite(lo) || !std::isfinite(hi)) {
    return numerical_error("degenerate quantile range [" + format_float(lo) + ", " +
                           format_float(hi) + "] at beta=" + format_float(beta));
  }

  bool in_range = true;
  const std::int64_t i_lo = grid_index(std::floor(lo / alpha), in_range);
  const std::int64_t i_hi = grid_index(std::ceil(hi / alpha), in_range);
  // A range too wide for a 64-bit count is refused like any oversized grid,
  // never wrapped round to a small one; its count prints saturated.
  const std::uint64_t n =
      in_range ? static_cast<std::uint64_t>(i_hi) - static_cast<std::uint64_t>(i_lo) + 1
               : std::numeric_limits<std::uint64_t>::max();
  if (!in_range || n > max_grid_size) {
    return invalid_parameter("grid of " + format_int(n) + " points exceeds max_grid_size " +
                             format_int(max_grid_size) +
                             " \u2014 widen `discretization` or raise `log_mass_truncation_bound`");
  }
  ensure_allocatable(n, sizeof(double));

  DensePmf pmf;
  interrupt::resize(pmf.probabilities, n);
  pmf.discretization = alpha;
  pmf.offset = i_lo;
  pmf.max_grid_size = max_grid_size;

  // Below the median the masses come from differences of the log-CDF, above
  // it from differences of the log-survival function, so that neither tail
  // loses its digits to cancellation against 1. Each mass depends only on
  // the values at its own point and the point below, so a range of points is
  // filled on its own once that lower point is recomputed; the values are
  // the same whoever fills them.
  double last_survival = 0.0;
  const auto fill = [&](std::size_t begin, std::size_t end) {
    double c_prev = 0.0;
    double s_prev = 0.0;
    if (begin > 0) log_cdf_and_survival_at(loss, alpha, i_lo, begin - 1, c_prev, s_prev);
    for (std::size_t k = begin; k < end; ++k) {
      double c = 0.0;
      double s = 0.0;
      log_cdf_and_survival_at(loss, alpha, i_lo, k, c, s);
      if (k == 0) {
        pmf.probabilities[0] = std::exp(c);
      } else if (c <= kMinusLn2) {
        pmf.probabilities[k] = log_difference_mass(c, c_prev);
      } else {
        pmf.probabilities[k] = log_difference_mass(s_prev, s);
      }
      c_prev = c;
      s_prev = s;
    }
    if (end == pmf.probabilities.size()) last_survival = s_prev;
  };
  const std::size_t points = pmf.probabilities.size();
  if (points < pool_threshold) {
    fill(0, points);
  } else {
    parallel::for_chunks(
        points, kPointsPerChunk,
        [&](std::size_t, std::size_t begin, std::size_t end) { fill(begin, end); });
  }
  pmf.infinity_mass = std::exp(last_survival);
  return pmf;
}

}  // namespace zelko
