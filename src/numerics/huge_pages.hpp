// Huge pages for large buffers.
//
// A buffer of gigabytes made of 4 KiB pages costs the kernel a fault per page
// to make and a walk over every page to free, about half a second per
// gigabyte each way; in 2 MiB pages both cost a small fraction of that. Where
// transparent huge pages come only on request (the "madvise" mode), a buffer
// gets them by asking before its first write; in the "always" mode it has
// them anyway, and in "never" the request is ignored.
#pragma once

#include <cstddef>

namespace zelko {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// A buffer smaller than two huge pages gains little and may have none whole.
inline constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

// Asks for huge pages for the kHugePageBytes-aligned interior of
// [begin, begin + bytes), a buffer not yet written, when it has
// kHugePagesFrom bytes or more. Only advice: the buffer works the same
// without it.
void advise_huge_pages(void* begin, std::size_t bytes) noexcept;

}  // namespace zelko
