// Conversions of grid coordinates to integers that saturate instead of
// overflowing: NaN gives 0, values beyond the range give its nearer end.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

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

inline std::string format_int128(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  std::string digits;
  while (magnitude != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

}  // namespace zelko
