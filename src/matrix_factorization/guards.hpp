// Guards shared by the sensitivity routines: NaN values that must never make
// a sensitivity smaller, and flat lengths of n×n matrices. Sizes that come
// from Python with no upper bound are checked by numerics/memory.hpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include "numerics/format.hpp"

namespace zelko::mf {

// The larger of a and b, NaN when either is NaN. A sensitivity that skipped a
// NaN would be smaller than the truth and under-noise the mechanism, so every
// maximum of this subsystem lets NaN through. On a tie a is kept.
inline double max_keeping_nan(double a, double b) {
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return b;
  return b > a ? b : a;
}

// Whether a flat length holds exactly an n×n matrix. The product is formed in
// 128 bits so that no n makes it wrap onto a matching length.
inline bool is_square_length(std::uint64_t length, std::uint64_t n) {
  return static_cast<unsigned __int128>(n) * n == length;
}

// The exact decimal digits of n×n, which may exceed 64 bits.
inline std::string format_square(std::uint64_t n) {
  return format_uint128(static_cast<unsigned __int128>(n) * n);
}

}  // namespace zelko::mf
