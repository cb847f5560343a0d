#include "pld/realization.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "numerics/format.hpp"
#include "numerics/special.hpp"

namespace zelko {
namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr double kMinusLn2 = -0.6931471805599453;
constexpr double kTwo63 = 9223372036854775808.0;

// Grid index of a rounded quotient. Values outside the signed 64-bit range
// (or NaN) report `in_range` false: the count they would give is unknown.
std::int64_t grid_index(double rounded, bool& in_range) {
  if (!(rounded >= -kTwo63 && rounded < kTwo63)) {
    in_range = false;
    if (std::isnan(rounded)) return 0;
    return rounded > 0.0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(rounded);
}

// e^a - e^b from the logarithms a and b; 0 when the difference vanishes or
// reverses (a NaN operand gives NaN).
double log_difference_mass(double a, double b) {
  if (a <= b) return 0.0;
  return std::exp(a + std::log1p(-std::exp(b - a)));
}

}  // namespace

Result<DensePmf> discretize_normal_loss(NormalLoss loss, std::uint64_t max_grid_size, double alpha,
                                        double beta) {
  if (!(alpha > 0.0)) return invalid_parameter("alpha must be > 0, got " + format_float(alpha));
  if (!(beta > 0.0 && beta < 0.5)) {
    return invalid_parameter("beta must be in (0, 0.5), got " + format_float(beta));
  }
  // A subnormal beta would lose the quantile's accuracy; the smallest normal
  // double is as far into the tail as the grid needs to reach.
  double q = std::exp(std::log(beta));
  if (q < kMinNormal) q = kMinNormal;
  if (q > 0.5) q = 0.5;
  const double z = normal_quantile(q);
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
  if (n > std::vector<double>().max_size()) throw std::bad_alloc();

  DensePmf pmf;
  pmf.probabilities.resize(n);
  pmf.discretization = alpha;
  pmf.offset = i_lo;
  pmf.max_grid_size = max_grid_size;

  // Below the median the masses come from differences of the log-CDF, above
  // it from differences of the log-survival function, so that neither tail
  // loses its digits to cancellation against 1.
  double c_prev = 0.0;
  double s_prev = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const double x = alpha * static_cast<double>(i_lo + static_cast<std::int64_t>(k));
    const double c = log_normal_cdf((x - loss.mean) / loss.std);
    const double s = log_normal_cdf((loss.mean - x) / loss.std);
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
  pmf.infinity_mass = std::exp(s_prev);
  return pmf;
}

}  // namespace zelko
