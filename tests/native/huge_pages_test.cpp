// Large vectors ask for huge pages before their first write. The kernel keeps
// the request as a flag of the advised range ("hg" among the VmFlags of
// /proc/self/smaps), whatever mode transparent huge pages are in, so the
// advice is seen there even when the pages themselves are not huge.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/check_points.hpp"
#include "numerics/huge_pages.hpp"

namespace zelko {
namespace {

// The VmFlags of the mapping that holds `address`, or nothing when the system
// does not say.
std::optional<std::string> vm_flags_at(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return std::nullopt;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= a && a < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return std::nullopt;
}

bool advised(const void* address) {
  const auto flags = vm_flags_at(address);
  return flags && flags->find(" hg ") != std::string::npos;
}

bool huge_pages_offered() {
  static const int here = 0;
  return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled") &&
         vm_flags_at(&here).has_value();
}

const char* align_up(const char* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<const char*>((a + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
}

const char* align_down(const char* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<const char*>(a & ~(kHugePageBytes - 1));
}

// A way to make a large vector, and the first and last values it holds.
struct Maker {
  const char* name;
  std::function<std::vector<double>(std::size_t)> make;
  double front;
  double back;
};

const std::vector<double>& source() {
  static const std::vector<double> values(std::size_t{3} << 20, 0.25);
  return values;
}

const Maker kMakers[] = {
    {"sized_vector", [](std::size_t n) { return interrupt::sized_vector<double>(n); }, 0.0, 0.0},
    {"resize from a few elements",
     [](std::size_t n) {
       std::vector<double> v(3, 1.0);
       interrupt::resize(v, n);
       return v;
     },
     1.0, 0.0},
    {"copy_of",
     [](std::size_t n) { return interrupt::copy_of(std::span<const double>(source().data(), n)); },
     0.25, 0.25},
};

TEST(HugePages, LargeVectorsAskForThemOverTheAlignedInteriorOfTheirBuffer) {
  if (!huge_pages_offered()) GTEST_SKIP() << "the system offers no transparent huge pages";
  // 24 MiB: several whole huge pages whatever the buffer's alignment.
  const std::size_t n = std::size_t{3} << 20;
  for (const Maker& maker : kMakers) {
    SCOPED_TRACE(maker.name);
    const std::vector<double> v = maker.make(n);
    ASSERT_EQ(v.size(), n);
    const char* begin = reinterpret_cast<const char*>(v.data());
    const char* end = begin + n * sizeof(double);
    const char* first = align_up(begin);
    const char* last = align_down(end);
    ASSERT_LT(first, last);
    EXPECT_TRUE(advised(first));
    EXPECT_TRUE(advised(first + (last - first) / 2));
    EXPECT_TRUE(advised(last - 1));
    // The values are those of the plain constructors.
    EXPECT_EQ(v.front(), maker.front);
    EXPECT_EQ(v.back(), maker.back);
  }
}

TEST(HugePages, TheAdviceCoversTheAlignedInteriorOfALargeEnoughRangeOnly) {
  if (!huge_pages_offered()) GTEST_SKIP() << "the system offers no transparent huge pages";
  // A fresh mapping of its own, so that no earlier advice of the process
  // (malloc reuses advised memory for later buffers) is seen in it.
  const std::size_t size = 5 * kHugePageBytes;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const char* first = align_up(static_cast<const char*>(mapping));
  char* begin = const_cast<char*>(first) + 4096;  // page-aligned, not huge-page-aligned

  // Below the threshold nothing is asked, though the range holds a whole
  // aligned huge page; nor of a range with none in it.
  advise_huge_pages(begin, kHugePagesFrom - 1);
  advise_huge_pages(begin, 1);
  advise_huge_pages(nullptr, 0);
  EXPECT_FALSE(advised(first + kHugePageBytes));

  // Above it, the whole huge pages inside the range and nothing around them:
  // a partial huge page at either end keeps the pages it has.
  // [begin + 1, begin + 1 + 3 huge pages) holds the two from first + one.
  advise_huge_pages(begin + 1, 3 * kHugePageBytes);
  EXPECT_FALSE(advised(begin));
  EXPECT_FALSE(advised(first + kHugePageBytes - 1));
  EXPECT_TRUE(advised(first + kHugePageBytes));
  EXPECT_TRUE(advised(first + 2 * kHugePageBytes));
  EXPECT_TRUE(advised(first + 3 * kHugePageBytes - 1));
  EXPECT_FALSE(advised(first + 3 * kHugePageBytes));
  munmap(mapping, size);
}

}  // namespace
}  // namespace zelko
