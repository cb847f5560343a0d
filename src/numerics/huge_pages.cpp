#include "numerics/huge_pages.hpp"

#include <cstdint>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace zelko {

void advise_huge_pages(void* begin, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  if (bytes < kHugePagesFrom) return;
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t start = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (first + bytes) & ~(kHugePageBytes - 1);
  if (end <= start) return;
  // A refusal (a kernel without transparent huge pages) leaves the pages as
  // they are.
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  // Without the advice (a system that has no such madvise), large buffers
  // are made and freed in the system's own pages: only the speed of making
  // and freeing gigabytes is lost.
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace zelko
