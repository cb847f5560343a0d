// Refusing allocations that the machine cannot hold.
//
// The system commits pages only when they are written, so a vector larger
// than physical memory is not refused when it is made: the process is killed
// while it is filled. Sizes that come from Python have no upper bound, so the
// builders check them here first and fail as an allocation (MemoryError).
#pragma once

#include <cstddef>

namespace zelko {

// Physical memory in bytes; a very large value when the system does not say.
unsigned __int128 physical_memory_bytes();

// Throws std::bad_alloc unless `copies` arrays of `count` values of
// `value_size` bytes each fit in a vector and, together, in physical memory.
void ensure_allocatable(unsigned __int128 count, std::size_t value_size, unsigned copies = 1);

}  // namespace zelko
