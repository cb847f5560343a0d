// Allocation of the b×b balls-in-bins Gram matrix.
#include "matrix_factorization/gram_matrix_bins.hpp"
#include "numerics/memory.hpp"

#include <limits>
#include <new>

namespace zelko::mf {

namespace {

// The matrix itself, then per entry the list's pointer and a float object.
constexpr unsigned __int128 kBytesPerEntry = sizeof(double) + sizeof(void*) + 24;

unsigned __int128 physical_memory() { return physical_memory_bytes(); }

}  // namespace

std::vector<double> zero_gram_matrix(std::uint64_t b) {
  const unsigned __int128 entries = static_cast<unsigned __int128>(b) * b;
  if (entries > std::vector<double>().max_size() || entries * kBytesPerEntry > physical_memory()) {
    throw std::bad_alloc();
  }
  return std::vector<double>(static_cast<std::size_t>(entries), 0.0);
}

}  // namespace zelko::mf
