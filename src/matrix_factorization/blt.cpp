// The closed-form BLT sensitivity.
#include "matrix_factorization/blt.hpp"

#include <cmath>
#include <limits>

namespace zelko::mf {

Result<double> blt_sensitivity_squared(std::span<const double> buf_decay,
                                       std::span<const double> output_scale, double n) {
  if (buf_decay.size() != output_scale.size()) {
    return invalid_parameter("buf_decay and output_scale must have the same length");
  }
  if (buf_decay.empty()) return 1.0;
  // Fewer than one round has no meaning here, and the formula would give a
  // negative squared sensitivity (m < 0). NaN passes and gives NaN below.
  if (std::isfinite(n) && n < 1.0) return invalid_parameter("n must be >= 1");
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // |t| > 1 makes the coefficients grow geometrically. For t < −1 the
  // products t_i·t_i exceed 1, where the expansion around 1 below would
  // under-state the sum, so both sides are refused alike (NaN is neither).
  for (const double t : buf_decay) {
    if (t > 1.0 || t < -1.0) return kInf;
  }
  const double m = std::isinf(n) ? kInf : n - 1.0;
  const std::size_t count = buf_decay.size();
  double sum = 0.0;
  if (std::isinf(m)) {
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < count; ++j) {
        sum = sum + (output_scale[i] * output_scale[j]) / (1.0 - buf_decay[i] * buf_decay[j]);
      }
    }
    return sum + 1.0;
  }
  // Near x = 1, (1 − x^m) / (1 − x) cancels; the second-order expansion of
  // the geometric sum Σ_{k<m} x^k around 1 replaces it there, on a window
  // that narrows as m grows.
  const double tol = ::exp10(-(0.53018965 * std::log(m) + 3.33503185));
  constexpr double kSixth = 1.0 / 6.0;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      const double ww = output_scale[i] * output_scale[j];
      const double x = buf_decay[i] * buf_decay[j];
      double term;
      if (x < 1.0 - tol) {
        term = (ww * (1.0 - std::pow(x, m))) / (1.0 - x);
      } else {
        const double d = x - 1.0;
        term = (m * (ww * kSixth)) * ((((m - 1.0) * 3.0) * d + (m - 2.0) * (d * ((m - 1.0) * d))) + 6.0);
      }
      sum = sum + term;
    }
  }
  return sum + 1.0;
}

}  // namespace zelko::mf
