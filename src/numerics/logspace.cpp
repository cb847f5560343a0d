#include "numerics/logspace.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "numerics/error.hpp"
#include "numerics/format.hpp"
#include "numerics/interrupt_loops.hpp"

namespace zelko {

namespace {

// log_sum_exp with both passes split by blocks(n, body), which calls
// body(begin, end) over consecutive ranges of [0, n) in increasing order.
template <typename Blocks>
double log_sum_exp_in(std::span<const double> x, Blocks blocks) {
  if (x.size() == 1) return x[0];
  // Shift by the largest finite element. Without one the shift is 0, so the
  // sum below still sees the non-finite elements: all -inf (or none) gives
  // -inf, a +inf gives +inf and a NaN gives NaN, as they do beside finite ones.
  double m = 0.0;
  bool any_finite = false;
  blocks(x.size(), [&](std::size_t begin, std::size_t end) {
    // Block locals stay in registers across the block.
    double block_m = m;
    bool block_any = any_finite;
    for (std::size_t i = begin; i < end; ++i) {
      const double v = x[i];
      if (std::isfinite(v) && (!block_any || v > block_m)) {
        block_m = v;
        block_any = true;
      }
    }
    m = block_m;
    any_finite = block_any;
  });
  double s = 0.0;
  blocks(x.size(), [&](std::size_t begin, std::size_t end) {
    double block_s = s;
    const double shift = m;
    for (std::size_t i = begin; i < end; ++i) block_s += std::exp(x[i] - shift);
    s = block_s;
  });
  return m + std::log(s);
}

}  // namespace

double log_sum_exp(std::span<const double> x) {
  return log_sum_exp_in(x, [](std::size_t n, const auto& body) { body(0, n); });
}

double log_sum_exp_checked(std::span<const double> x) {
  return log_sum_exp_in(x, [](std::size_t n, const auto& body) { interrupt::for_blocks(n, body); });
}

double log_add(double x, double y) {
  if (x == -std::numeric_limits<double>::infinity()) return y;
  if (y == -std::numeric_limits<double>::infinity()) return x;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  const double hi = x >= y ? x : y;
  const double lo = x >= y ? y : x;
  // inf - inf would turn two infinite logarithms into NaN.
  if (hi == std::numeric_limits<double>::infinity()) return hi;
  return hi + std::log1p(std::exp(lo - hi));
}

std::expected<double, const char*> log_sub(double x, double y) {
  if (x < y) return std::unexpected(log_sub_failure_text);
  if (y == -std::numeric_limits<double>::infinity()) return x;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == y) return -std::numeric_limits<double>::infinity();
  return x + std::log(-std::expm1(y - x));
}

double log_a_exp_b_plus_c(double a, double b, double c) {
  if (a == 0.0) return std::log(c);
  if (a < 0.0) {
    if (!(c > 0.0)) {
      fault("a * exp(b) + c must be positive: a=" + format_float(a) + ", b=" + format_float(b) +
            ", c=" + format_float(c));
    }
    auto r = log_sub(std::log(c), b + std::log(-a));
    if (!r) fault(r.error());
    return *r;
  }
  if (b == 0.0) return std::log(a + c);
  const double la = b + std::log(a);
  if (c == 0.0) return la;
  if (!(c < 0.0)) return log_add(la, std::log(c));
  auto r = log_sub(la, std::log(-c));
  if (!r) fault(r.error());
  return *r;
}

}  // namespace zelko
