// The closed-form BLT sensitivity.
#include "matrix_factorization/blt.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"

namespace zelko {
namespace {

// Whether the exact sum of the values is zero, by a non-overlapping expansion
// (each addition split into its rounded sum and its exact error): rounding
// can neither hide a non-zero total nor invent one.
bool sums_to_zero_exactly(const std::vector<double>& values) {
  std::vector<double> expansion;
  for (const double v : values) {
    double carry = v;
    std::vector<double> next;
    for (const double e : expansion) {
      const double sum = carry + e;
      const double virtual_e = sum - carry;
      const double error = (carry - (sum - virtual_e)) + (e - virtual_e);
      if (error != 0.0) next.push_back(error);
      carry = sum;
    }
    if (carry != 0.0) next.push_back(carry);
    expansion = std::move(next);
  }
  return expansion.empty();
}

}  // namespace

Result<double> blt_sensitivity_squared(std::span<const double> buf_decay,
                                       std::span<const double> output_scale, double n) {
  if (buf_decay.size() != output_scale.size()) {
    return invalid_parameter("buf_decay and output_scale must have the same length");
  }
  if (buf_decay.empty()) return 1.0;
  // Fewer than one round has no meaning here, and the formula would give a
  // negative squared sensitivity (m < 0). NaN passes and gives NaN below.
  if (std::isfinite(n) && n < 1.0) return invalid_parameter("n must be >= 1");
  // |t| > 1 makes the coefficients grow geometrically. For t < −1 the
  // products t_i·t_i exceed 1, where the expansion around 1 below would
  // under-state the sum, so both sides are refused alike (NaN is neither).
  for (const double t : buf_decay) {
    if (t > 1.0 || t < -1.0) return kInf;
  }
  const double m = std::isinf(n) ? kInf : n - 1.0;
  const std::size_t count = buf_decay.size();
  // The sums over pairs run in blocks of rows, a row costing count pairs.
  double sum = 0.0;
  if (std::isinf(m)) {
    // Buffers of decay 1 add their total weight W₊ to every coefficient and
    // those of decay −1 add ±W₋, alternating; neither fades. The series
    // converges only when both totals are exactly zero, and then these
    // buffers add nothing at all, so they are left out (their pair terms would
    // be 0/0 or cancelling infinities). A non-zero total diverges: +∞.
    std::vector<double> rising, alternating;
    for (std::size_t i = 0; i < count; ++i) {
      if (buf_decay[i] == 1.0) rising.push_back(output_scale[i]);
      if (buf_decay[i] == -1.0) alternating.push_back(output_scale[i]);
    }
    if (!rising.empty() || !alternating.empty()) {
      for (const auto* weights : {&rising, &alternating}) {
        for (const double w : *weights) {
          if (std::isnan(w)) return kNaN;
        }
      }
      for (const auto* weights : {&rising, &alternating}) {
        for (const double w : *weights) {
          if (std::isinf(w)) return kInf;
        }
        if (!sums_to_zero_exactly(*weights)) return kInf;
      }
    }
    const auto fades = [&](std::size_t i) { return buf_decay[i] != 1.0 && buf_decay[i] != -1.0; };
    const auto rows = [=](std::uint64_t start, std::uint64_t end, double partial) {
      for (std::size_t i = start; i < end; ++i) {
        if (!fades(i)) continue;
        for (std::size_t j = 0; j < count; ++j) {
          if (!fades(j)) continue;
          partial =
              partial + (output_scale[i] * output_scale[j]) / (1.0 - buf_decay[i] * buf_decay[j]);
        }
      }
      return partial;
    };
    sum = interrupt::fold_in_blocks(0, count, sum, rows, count);
    return sum + 1.0;
  }
  // Near x = 1, (1 − x^m) / (1 − x) cancels; the second-order expansion of
  // the geometric sum Σ_{k<m} x^k around 1 replaces it there, on a window
  // that narrows as m grows.
  const double tol = ::exp10(-(0.53018965 * std::log(m) + 3.33503185));
  constexpr double kSixth = 1.0 / 6.0;
  const auto rows = [=](std::uint64_t start, std::uint64_t end, double partial) {
    for (std::size_t i = start; i < end; ++i) {
      for (std::size_t j = 0; j < count; ++j) {
        const double ww = output_scale[i] * output_scale[j];
        const double x = buf_decay[i] * buf_decay[j];
        double term;
        if (x < 1.0 - tol) {
          term = (ww * (1.0 - std::pow(x, m))) / (1.0 - x);
        } else {
          const double d = x - 1.0;
          term = (m * (ww * kSixth)) *
                 ((((m - 1.0) * 3.0) * d + (m - 2.0) * (d * ((m - 1.0) * d))) + 6.0);
        }
        partial = partial + term;
      }
    }
    return partial;
  };
  sum = interrupt::fold_in_blocks(0, count, sum, rows, count);
  return sum + 1.0;
}

}  // namespace zelko
