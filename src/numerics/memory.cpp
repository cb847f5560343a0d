/*
 * Refuses allocations larger than a vector can index or than physical memory, taken as page count
 * times page size, or the int64 maximum when either is not reported.
 */
#include "numerics/memory.hpp"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <new>

namespace zelko {

unsigned __int128 physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page_size);
}

void ensure_allocatable(unsigned __int128 count, std::size_t value_size, unsigned copies) {
  const auto largest_array =
      static_cast<unsigned __int128>(std::numeric_limits<std::ptrdiff_t>::max()) / value_size;
  // Bounding count first keeps count * value_size at or below 2^63, so multiplying by copies
  // cannot overflow 128 bits.
  if (count > largest_array || count * value_size * copies > physical_memory_bytes()) {
    throw std::bad_alloc();
  }
}

}  // namespace zelko
