// Conversions of grid coordinates to integers that saturate instead of
// overflowing: NaN gives 0, values beyond the range give its nearer end.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include "numerics/format.hpp"

namespace zelko {

inline std::int64_t saturating_int64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

inline std::uint64_t saturating_uint64(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

inline std::uint32_t saturating_uint32(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

// Number of points k0 ..= k1, exact for any pair of 64-bit indices (it can be
// 2^64, or zero or negative when k1 < k0).
inline __int128 grid_point_count(std::int64_t k0, std::int64_t k1) {
  return static_cast<__int128>(k1) - static_cast<__int128>(k0) + 1;
}

}  // namespace zelko
