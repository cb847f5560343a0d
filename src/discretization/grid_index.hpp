// Grid coordinates as integers: the saturating conversions, and point counts
// that are exact for any pair of 64-bit indices.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include "numerics/format.hpp"
#include "numerics/integer.hpp"

namespace zelko {

// Number of points k0 ..= k1, exact for any pair of 64-bit indices (it can be
// 2^64, or zero or negative when k1 < k0).
inline __int128 grid_point_count(std::int64_t k0, std::int64_t k1) {
  return static_cast<__int128>(k1) - static_cast<__int128>(k0) + 1;
}

}  // namespace zelko
