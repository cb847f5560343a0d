// Small helpers on doubles that several layers use: the special values, clamping to
// [0, 1], and maxima under the two NaN policies. The sensitivities keep a NaN
// (max_keeping_nan): one that skipped it would be smaller than the truth and
// under-noise the mechanism. The PLD code takes the other operand of a NaN
// (nan_ignoring_max, nan_ignoring_min).
#pragma once

#include <cmath>
#include <limits>

namespace zelko {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNegInf = -kInf;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2.2250738585072014e-308: below it a double is subnormal and loses precision.
inline constexpr double kSmallestNormal = std::numeric_limits<double>::min();

// Values below 0 become 0, above 1 become 1; NaN passes.
inline double clamp_unit(double x) {
  if (x < 0.0) return 0.0;
  if (x > 1.0) return 1.0;
  return x;
}

// Of NaN and x, x (NaN only when both are NaN); on a tie, a.
inline double nan_ignoring_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

// Of NaN and x, x (NaN only when both are NaN); on a tie, a.
inline double nan_ignoring_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

// NaN when either is NaN (a when both are), else the larger; on a tie, a.
inline double max_keeping_nan(double a, double b) {
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return b;
  return b > a ? b : a;
}

}  // namespace zelko
