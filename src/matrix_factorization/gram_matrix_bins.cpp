// Allocation of the b×b balls-in-bins Gram matrix.
#include "matrix_factorization/gram_matrix_bins.hpp"
#include "numerics/memory.hpp"

#include <limits>
#include <new>
#include <string>

namespace zelko {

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

AccountingError lr_weighted_gram_unsupported(std::string_view strategy) {
  const std::string name(strategy);
  return AccountingError::invalid_parameter(
      "LR-weighted " + name + " accounting is unsupported: the schedule does not alter the " +
      "deployed " + name + " encoder or noise. Omit lr_schedule and recalibrate with the " +
      "unweighted mechanism, or use BandMF/BLT for a schedule-shaped workload.");
}

}  // namespace zelko
