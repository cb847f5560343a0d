// Guards shared by the sensitivity routines: flat lengths of n×n matrices.
// Sizes that come from Python with no upper bound are checked by
// numerics/memory.hpp, and a NaN never makes a sensitivity smaller through
// max_keeping_nan in numerics/floats.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include "numerics/format.hpp"

namespace zelko {

// Whether a flat length holds exactly an n×n matrix. The product is formed in
// 128 bits so that no n makes it wrap onto a matching length.
inline bool is_square_length(std::uint64_t length, std::uint64_t n) {
  return static_cast<unsigned __int128>(n) * n == length;
}

// The exact decimal digits of n×n, which may exceed 64 bits.
inline std::string format_square(std::uint64_t n) {
  return format_uint128(static_cast<unsigned __int128>(n) * n);
}

}  // namespace zelko
