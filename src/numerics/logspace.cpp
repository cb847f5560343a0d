/*
 * Computes logarithms of sums and differences of exponentials by shifting by the larger operand;
 * log_sum_exp hands a span to the header's two-pass template, and log_sub returns the failure text
 * when x < y.
 */
#include "numerics/logspace.hpp"

#include <cmath>
#include <cstddef>

#include "numerics/error.hpp"
#include "numerics/floats.hpp"

namespace zelko {

double log_sum_exp(std::span<const double> x) {
  return log_sum_exp_of(x.size(), [x](std::size_t j) { return x[j]; });
}

double log_add(double x, double y) {
  if (x == kNegInf) return y;
  if (y == kNegInf) return x;
  if (std::isnan(x) || std::isnan(y)) return kNaN;
  const double hi = x >= y ? x : y;
  const double lo = x >= y ? y : x;
  // inf - inf would turn two infinite logarithms into NaN.
  if (hi == kInf) return hi;
  return hi + std::log1p(std::exp(lo - hi));
}

std::expected<double, const char*> log_sub(double x, double y) {
  if (x < y) return std::unexpected(log_sub_failure_text);
  if (y == kNegInf) return x;
  if (std::isnan(x) || std::isnan(y)) return kNaN;
  if (x == y) return kNegInf;
  // expm1 keeps the result accurate when y is close to x: x = 0 and y = -1e-10 give ln(1e-10),
  // about -23.03.
  return x + std::log(-std::expm1(y - x));
}

}  // namespace zelko
