#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "numerics/interrupt_loops.hpp"
#include "stop_probe.hpp"

namespace zelko {
namespace {

using Blocks = std::vector<std::pair<std::size_t, std::size_t>>;

constexpr std::size_t kB = interrupt::kBlock;

// The shared probe: counts its runs and stops a call at a chosen one.
using testing::counting_probe;
using testing::kNever;
using testing::probe_calls;
using testing::stop_at_call;

TEST(InterruptLoops, BlocksCoverTheRangeInOrder) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kB - 1, kB, kB + 1, 3 * kB + 17}) {
    Blocks up;
    interrupt::for_blocks(n, [&](std::size_t b, std::size_t e) { up.emplace_back(b, e); });
    Blocks down;
    interrupt::for_blocks_down(n, [&](std::size_t b, std::size_t e) { down.emplace_back(b, e); });
    std::size_t next = 0;
    for (auto [b, e] : up) {
      EXPECT_EQ(b, next);
      EXPECT_GT(e, b);
      EXPECT_LE(e - b, kB);
      next = e;
    }
    EXPECT_EQ(next, n);
    std::size_t top = n;
    for (auto [b, e] : down) {
      EXPECT_EQ(e, top);
      EXPECT_GT(e, b);
      EXPECT_LE(e - b, kB);
      top = b;
    }
    EXPECT_EQ(top, 0u);
    EXPECT_EQ(up.size(), down.size()) << n;
  }
}

TEST(InterruptLoops, VectorsMatchThePlainConstructions) {
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, kB, 2 * kB + 3}) {
    EXPECT_EQ(interrupt::sized_vector<double>(n), std::vector<double>(n));
    std::vector<double> source(n);
    for (std::size_t i = 0; i < n; ++i) source[i] = 0.5 * static_cast<double>(i) - 7.0;
    EXPECT_EQ(interrupt::copy_of(std::span<const double>(source)), source);
    // Growing keeps what is there and zeroes the rest; shrinking cuts.
    for (std::size_t to : {std::size_t{0}, n / 2, n + kB + 1}) {
      std::vector<double> grown = source;
      interrupt::resize(grown, to);
      std::vector<double> expected = source;
      expected.resize(to);
      EXPECT_EQ(grown, expected) << n << " to " << to;
    }
  }
}

TEST(InterruptLoops, AStopEndsTheWorkBetweenBlocks) {
  // Without a call in progress nothing stops.
  stop_at_call(1);
  EXPECT_EQ(interrupt::sized_vector<double>(4 * kB).size(), 4 * kB);
  EXPECT_EQ(probe_calls, 0);

  interrupt::Scope scope(&counting_probe);
  stop_at_call(3);
  std::size_t done = 0;
  EXPECT_THROW(interrupt::for_blocks(10 * kB, [&](std::size_t b, std::size_t e) { done += e - b; }),
               interrupt::Stopped);
  EXPECT_EQ(done, 2 * kB);  // the blocks before the third check point
}

TEST(InterruptLoops, LargeVectorsAreMadeBetweenCheckPoints) {
  // A stopped call stays stopped: each case has a call of its own.
  {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(2);
    EXPECT_THROW(interrupt::sized_vector<double>(8 * kB), interrupt::Stopped);
  }
  {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(2);
    const std::vector<double> source(8 * kB, 1.0);
    EXPECT_THROW(interrupt::copy_of(std::span<const double>(source)), interrupt::Stopped);
  }
  {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(kNever);
    EXPECT_EQ(interrupt::sized_vector<double>(8 * kB).size(), 8 * kB);
    EXPECT_EQ(probe_calls, 8);  // one check point per block
  }
}

}  // namespace
}  // namespace zelko
