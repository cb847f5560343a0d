// Maximum and minimum of two floats that ignore a NaN operand: of NaN and x
// they give x (and NaN only when both are NaN).
#pragma once

#include <cmath>

namespace zelko {

inline double nan_ignoring_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

inline double nan_ignoring_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

}  // namespace zelko
