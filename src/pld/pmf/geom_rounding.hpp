// Directed rounding of positions onto a grid, shared by the geometric sums
// and the conversions from geometric to dense PMFs: a position is bounded in
// extended precision with an explicit margin and then rounded in the
// requested direction, whatever the rounding of exp and log.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numerics/floats.hpp"
#include "numerics/integer.hpp"

namespace zelko {

// Bound on the error of a position evaluated in extended precision, relative
// to the magnitudes that enter it: a few long double operations and one exp
// and log1p, each good to a few units of 2^-64, with a wide safety factor.
inline constexpr long double kExtendedError = 0x1p-56L;

inline long double finite_abs(long double x) { return std::isfinite(x) ? std::fabs(x) : 0.0L; }

inline double move_toward(double x, bool round_down) {
  return std::nextafter(x, round_down ? kNegInf : kInf);
}

// The bin of a position: moved to the adjacent double in the rounding
// direction, then floored (down) or ceiled (up); NaN gives 0 and the
// infinities the 64-bit limits.
inline std::int64_t rounded_bin(double position, bool round_down) {
  const double moved = move_toward(position, round_down);
  return saturating_int64(round_down ? std::floor(moved) : std::ceil(moved));
}

// The double on the far side of x in the rounding direction.
inline double outward_double(long double x, bool round_down) {
  double d = static_cast<double>(x);
  if (round_down) {
    if (static_cast<long double>(d) > x) d = std::nextafter(d, kNegInf);
  } else if (static_cast<long double>(d) < x) {
    d = std::nextafter(d, kInf);
  }
  return d;
}

// The bin of a position known to lie within `margin` of `position`: pushed by
// the margin in the rounding direction, it bounds the true position.
inline std::int64_t bounded_bin(long double position, long double margin, bool round_down) {
  const long double pushed = round_down ? position - margin : position + margin;
  return rounded_bin(outward_double(pushed, round_down), round_down);
}

// The bin from the position in double arithmetic, moved further where the
// extended-precision bound shows that the double one would round the wrong
// way (its exp and log carry errors that one adjacent double may not cover).
inline std::int64_t directed_bin(std::int64_t from_double, std::int64_t from_bound,
                                 bool round_down) {
  return round_down ? std::min(from_double, from_bound) : std::max(from_double, from_bound);
}

}  // namespace zelko
