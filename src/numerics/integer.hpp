// Integer results of floating-point and integer arithmetic that never wrap.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zelko {

// Conversions of doubles to integers that saturate instead of overflowing:
// NaN gives 0, values beyond the range give its nearer end, and the rest are
// truncated toward zero.
inline std::int64_t saturating_int64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Whether x converts to a signed 64-bit integer without saturating (NaN
// does not).
inline bool fits_int64(double x) {
  return x >= -9223372036854775808.0 && x < 9223372036854775808.0;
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

// ⌈n / k⌉ for n >= 0 and k > 0: the quotient plus one for a remainder, so
// that no n, however close to the type's limit, makes the sum wrap.
template <typename T>
constexpr T ceil_div(T n, T k) {
  return n / k + (n % k != 0 ? 1 : 0);
}

// Number of grid points k0 ..= k1, exact for any pair of 64-bit indices (it
// can be 2^64, or zero or negative when k1 < k0).
inline __int128 grid_point_count(std::int64_t k0, std::int64_t k1) {
  return static_cast<__int128>(k1) - static_cast<__int128>(k0) + 1;
}

}  // namespace zelko
