// Allocation of the b×b balls-in-bins Gram matrix.
#include "matrix_factorization/gram_matrix_bins.hpp"
#include "numerics/memory.hpp"

#include <limits>
#include <new>

namespace zelko::mf {

namespace {

// The matrix itself, then per entry the list's pointer and a float object.
constexpr std::size_t kBytesPerEntry = sizeof(double) + sizeof(void*) + 24;

}  // namespace

std::vector<double> zero_gram_matrix(std::uint64_t b) {
  const unsigned __int128 entries = static_cast<unsigned __int128>(b) * b;
  // Counted at the size of an entry with its copy in the list: a vector of
  // that many doubles then fits too.
  ensure_allocatable(entries, kBytesPerEntry);
  return std::vector<double>(static_cast<std::size_t>(entries), 0.0);
}

}  // namespace zelko::mf
