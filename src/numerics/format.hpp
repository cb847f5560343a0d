// Number formatting shared by every message of the library.
#pragma once

#include <cstdint>
#include <string>

namespace zelko {

// Shortest decimal that reads back to the same double, never in exponent
// form and without a trailing ".0": 1e-6 -> "0.000001", -50.0 -> "-50".
// NaN -> "NaN" (whatever its sign bit), infinities -> "inf" / "-inf".
std::string format_float(double value);

// Exactly six digits after the point, correctly rounded: 1.0 -> "1.000000".
std::string format_fixed6(double value);

// Six decimals in exponent form with an unpadded exponent:
// 0.01 -> "1.000000e-2", 1000 -> "1.000000e3".
std::string format_exp6(double value);

inline std::string format_int(std::uint64_t value) { return std::to_string(value); }

// Decimal forms of 128-bit integers (exact counts and products of 64-bit sizes).
std::string format_uint128(unsigned __int128 value);
std::string format_int128(__int128 value);
inline std::string format_int(std::int64_t value) { return std::to_string(value); }

}  // namespace zelko
