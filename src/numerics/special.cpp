#include "numerics/special.hpp"

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <limits>
#include <numbers>

namespace zelko {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Errors are reported as values (NaN / inf), never thrown.
using NoThrowPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

}  // namespace

double normal_cdf(double x) { return std::erfc(-x / std::numbers::sqrt2) / 2.0; }

double log_normal_cdf(double x) {
  if (std::isnan(x)) return kNaN;
  if (x >= -35.0) {
    // Above the median the CDF is close to 1: log1p of the small survival
    // keeps the digits.
    if (x > 0.0) return std::log1p(-std::erfc(x / std::numbers::sqrt2) / 2.0);
    return std::log(std::erfc(-x / std::numbers::sqrt2) / 2.0);
  }
  if (x == -kInf) return -kInf;
  return log_scaled_normal_cdf(x) - 0.5 * x * x;
}

double log_scaled_normal_cdf(double y) {
  if (!(y < -35.0)) return log_normal_cdf(y) + 0.5 * y * y;
  // Asymptotic expansion of the Mills ratio:
  // Phi(y) = phi(y)/|y| * (1 - 1/y^2 + 3/y^4 - 15/y^6 + ...), accurate to
  // rounding for y < -35 with these terms. Neither huge term is formed.
  const double inv2 = 1.0 / (y * y);
  double term = 1.0;
  double series = 1.0;
  for (int k = 1; k <= 10; ++k) {
    term *= -(2.0 * k - 1.0) * inv2;
    series += term;
  }
  return -std::log(-y) - 0.5 * std::log(2.0 * std::numbers::pi) + std::log(series);
}

double erfc_inv(double y) {
  if (std::isnan(y) || y < 0.0 || y > 2.0) return kNaN;
  if (y == 0.0) return kInf;
  if (y == 2.0) return -kInf;
  return boost::math::erfc_inv(y, NoThrowPolicy());
}

double normal_quantile(double q) {
  if (std::isnan(q)) return kNaN;
  if (q == 0.0) return -kInf;
  return -std::numbers::sqrt2 * erfc_inv(2.0 * q);
}

double log_gamma(double x) { return boost::math::lgamma(x, NoThrowPolicy()); }

double incomplete_beta(double a, double b, double x) {
  return boost::math::ibeta(a, b, x, NoThrowPolicy());
}

double binomial_cdf(std::uint64_t k, std::uint64_t n, double p) {
  if (k >= n) return 1.0;
  // P[X <= k] = I_{1-p}(n - k, k + 1).
  return boost::math::ibetac(static_cast<double>(k + 1), static_cast<double>(n - k), p,
                             NoThrowPolicy());
}

}  // namespace zelko
