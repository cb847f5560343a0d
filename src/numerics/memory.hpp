// Refusing allocations that the machine cannot hold.
//
// The system commits pages only when they are written, so a vector larger
// than physical memory is not refused when it is made: the process is killed
// while it is filled. Sizes that come from Python have no upper bound, so the
// builders check them here first and fail as an allocation (MemoryError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "numerics/check_points.hpp"

namespace zelko {

// Physical memory in bytes; a very large value when the system does not say.
unsigned __int128 physical_memory_bytes();

// The one size guard: throws std::bad_alloc unless `copies` arrays of
// `count` values of `value_size` bytes each fit in a vector and, together, in
// physical memory. Every allocation whose size an input can raise without
// bound is checked here first.
void ensure_allocatable(unsigned __int128 count, std::size_t value_size, unsigned copies = 1);

// A vector of count zero values, refused first by ensure_allocatable, and
// zeroed in blocks with a check point between them (a buffer of gigabytes
// takes seconds to zero, its pages being committed as they are written).
template <typename T>
std::vector<T> zero_filled(std::uint64_t count) {
  ensure_allocatable(count, sizeof(T));
  return interrupt::sized_vector<T>(static_cast<std::size_t>(count));
}

}  // namespace zelko
