// Small helpers shared by the native tests.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "amplification/rng.hpp"
#include "numerics/error.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko::testing {

// The display text of a failed result, or "<no error>".
template <typename T>
std::string error_text(const Result<T>& result) {
  return result.has_value() ? std::string("<no error>") : result.error().display();
}

// Two PMFs hold the same bits in every entry and the same grid and masses.
inline bool bit_identical(const DensePmf& a, const DensePmf& b) {
  if (a.probabilities.size() != b.probabilities.size()) return false;
  for (std::size_t i = 0; i < a.probabilities.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a.probabilities[i]) !=
        std::bit_cast<std::uint64_t>(b.probabilities[i])) {
      return false;
    }
  }
  return a.offset == b.offset && a.discretization == b.discretization &&
         a.infinity_mass == b.infinity_mass && a.neg_infinity_mass == b.neg_infinity_mass;
}

// The number of 32-bit words a generator has read so far: the blocks it has
// made less the words still unread in its buffer.
inline std::uint64_t words_consumed(const ChaChaRng& rng) {
  return rng.next_block * 16 - (ChaChaRng::kWords - rng.index);
}

}  // namespace zelko::testing
