// The check-point helpers: they cover a range exactly once, in the order of
// one loop, and their check points fall where the header says (between
// blocks, never in a range of one block; once per block of metered work).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "numerics/check_points.hpp"
#include "stop_probe.hpp"

namespace zelko {
namespace {

using interrupt::kBlock;
using Blocks = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The shared probe: counts its runs and stops a call at a chosen one.
using testing::counting_probe;
using testing::kNever;
using testing::probe_calls;
using testing::stop_at_call;

std::uint64_t calls() { return probe_calls.load(); }

// ceil(n / size) - 1 for n > 0: the check points of a loop of n iterations
// in blocks of `size`, one between each two blocks.
std::uint64_t checks_between(std::uint64_t n, std::uint64_t size) {
  return n == 0 ? 0 : (n + size - 1) / size - 1;
}

struct RangeCase {
  std::uint64_t first;
  std::uint64_t last;
  std::uint64_t cost;
};

const RangeCase kRanges[] = {
    {0, 0, 1},          {5, 5, 1},
    {7, 3, 1},                                     // empty, and first past last
    {0, 1, 1},          {3, kBlock + 3, 1},        // one block: inline, no check
    {0, kBlock + 1, 1}, {10, 3 * kBlock + 17, 1},  // several blocks
    {1, 1000, 100},                                // 655 iterations a block
    {0, 70, 1000},      {0, 5, kBlock * 4},        // 65 a block; one a block
};

// Visits every iteration of [first, last) as the loop over blocks of each
// helper gives them to the body, and the check points between them.
TEST(CheckPoints, BlocksCoverTheRangeInLoopOrderWithChecksBetweenBlocks) {
  for (const RangeCase& c : kRanges) {
    const std::string what =
        std::to_string(c.first) + ".." + std::to_string(c.last) + " cost " + std::to_string(c.cost);
    const std::uint64_t n = c.last > c.first ? c.last - c.first : 0;
    const std::uint64_t size = interrupt::iterations_per_block(c.cost);
    EXPECT_EQ(size, c.cost <= 1 ? kBlock : std::max<std::uint64_t>(1, kBlock / c.cost)) << what;

    interrupt::Scope scope(&counting_probe);
    // Ascending: the blocks follow one another from first, none longer than
    // a block, and the checks fall at the ends of all blocks but the last.
    // Each block starts after as many check points as blocks came before it.
    stop_at_call(kNever);
    Blocks up;
    std::vector<std::uint64_t> checks_before;
    interrupt::in_blocks(
        c.first, c.last,
        [&](std::uint64_t b, std::uint64_t e) {
          up.emplace_back(b, e);
          checks_before.push_back(calls());
        },
        c.cost);
    std::uint64_t next = c.first;
    for (std::size_t i = 0; i < up.size(); ++i) {
      const auto [b, e] = up[i];
      EXPECT_EQ(b, next) << what;
      EXPECT_GT(e, b) << what;
      EXPECT_LE(e - b, size) << what;
      EXPECT_EQ(checks_before[i], i) << what;
      next = e;
    }
    EXPECT_EQ(next - c.first, n) << what;
    EXPECT_EQ(calls(), checks_between(n, size)) << what;

    // Descending: the same from the top down, each block then run from its
    // end - 1 down to its start.
    stop_at_call(kNever);
    Blocks down;
    interrupt::in_blocks_down(
        c.first, c.last, [&](std::uint64_t b, std::uint64_t e) { down.emplace_back(b, e); },
        c.cost);
    std::uint64_t top = c.last > c.first ? c.last : c.first;
    for (auto [b, e] : down) {
      EXPECT_EQ(e, top) << what;
      EXPECT_GT(e, b) << what;
      EXPECT_LE(e - b, size) << what;
      top = b;
    }
    EXPECT_EQ(top, c.first) << what;
    EXPECT_EQ(calls(), checks_between(n, size)) << what;

    // The folds carry one value through the blocks in the order of one
    // loop: the running value is the list of indices visited so far.
    stop_at_call(kNever);
    std::vector<std::uint64_t> visited = interrupt::fold_in_blocks(
        c.first, c.last, std::vector<std::uint64_t>{},
        [](std::uint64_t b, std::uint64_t e, std::vector<std::uint64_t> v) {
          for (std::uint64_t i = b; i < e; ++i) v.push_back(i);
          return v;
        },
        c.cost);
    ASSERT_EQ(visited.size(), n) << what;
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(visited[i], c.first + i) << what;
    EXPECT_EQ(calls(), checks_between(n, size)) << what;

    stop_at_call(kNever);
    visited = interrupt::fold_in_blocks_down(
        c.first, c.last, std::vector<std::uint64_t>{},
        [](std::uint64_t b, std::uint64_t e, std::vector<std::uint64_t> v) {
          for (std::uint64_t i = e; i-- > b;) v.push_back(i);
          return v;
        },
        c.cost);
    ASSERT_EQ(visited.size(), n) << what;
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(visited[i], c.last - 1 - i) << what;
    EXPECT_EQ(calls(), checks_between(n, size)) << what;
  }
}

TEST(CheckPoints, AFoldGivesTheBitsOfOneLoop) {
  // A sum whose rounding depends on the order of its terms: a large term,
  // then many that each fall below half its ulp unless taken together.
  const std::uint64_t n = 3 * kBlock + 5;
  std::vector<double> x(n);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = i % 7 == 0 ? 1e16 : 0.75 + 1e-3 * (i % 13);
  double plain = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) plain += x[i];
  double plain_down = 0.0;
  for (std::uint64_t i = n; i-- > 0;) plain_down += x[i];
  interrupt::Scope scope(&counting_probe);
  stop_at_call(kNever);
  const double up =
      interrupt::fold_in_blocks(0, n, 0.0, [&](std::uint64_t b, std::uint64_t e, double s) {
        for (std::uint64_t i = b; i < e; ++i) s += x[i];
        return s;
      });
  const double down =
      interrupt::fold_in_blocks_down(0, n, 0.0, [&](std::uint64_t b, std::uint64_t e, double s) {
        for (std::uint64_t i = e; i-- > b;) s += x[i];
        return s;
      });
  EXPECT_EQ(std::bit_cast<std::uint64_t>(up), std::bit_cast<std::uint64_t>(plain));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(down), std::bit_cast<std::uint64_t>(plain_down));
  EXPECT_EQ(calls(), 6u);  // 3 between the 4 blocks of each
}

TEST(CheckPoints, AStopEndsTheWorkBetweenBlocks) {
  // Without a call in progress nothing stops.
  stop_at_call(1);
  std::uint64_t done = 0;
  interrupt::in_blocks(0, 10 * kBlock, [&](std::uint64_t b, std::uint64_t e) { done += e - b; });
  EXPECT_EQ(done, 10 * kBlock);
  EXPECT_EQ(calls(), 0u);

  // The third check point comes after the third block.
  interrupt::Scope scope(&counting_probe);
  stop_at_call(3);
  done = 0;
  EXPECT_THROW(interrupt::in_blocks(0, 10 * kBlock,
                                    [&](std::uint64_t b, std::uint64_t e) { done += e - b; }),
               interrupt::Stopped);
  EXPECT_EQ(done, 3 * kBlock);
}

TEST(CheckPoints, AMeterChecksOnceABlockOfWorkIsDone) {
  struct Case {
    std::uint64_t cost;
    std::uint64_t units;  // per add()
    std::uint64_t adds;
    std::uint64_t checks;
  };
  const Case cases[] = {
      {1, 1, 3 * kBlock, 3},      // a cheap loop: every kBlock iterations
      {1, 1, 3 * kBlock - 1, 2},  // not before the work is done
      {16, 1, 4096 * 5, 5},       // 4096 steps of 16 make a block
      {0, 1, 2 * kBlock, 2},      // a step of no stated cost counts as one
      {17, 1, 3856 * 3, 3},       // 3856 steps a block (17 * 3855 < 2^16)
      {17, 1, 3856 * 3 - 1, 2},
      {3000, 1, 88, 4},   // 22 rows of 3000 a block
      {kBlock, 1, 7, 7},  // a step of a block checks every time
      {std::uint64_t{1} << 40, 1, 7, 7},
      {1, kBlock * 5, 3, 3},  // a large step checks once, no more
      {1, std::uint64_t{1} << 62, 2, 2},
      {4, 1000, 100, 5},  // 4000 a step: 17 steps a block
  };
  for (const Case& c : cases) {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(kNever);
    interrupt::Meter meter(c.cost);
    for (std::uint64_t i = 0; i < c.adds; ++i) meter.add(c.units);
    EXPECT_EQ(calls(), c.checks) << c.cost << " x " << c.units << " x " << c.adds;
  }
}

TEST(CheckPoints, VectorsMatchThePlainConstructions) {
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{kBlock}, 2 * kBlock + 3}) {
    EXPECT_EQ(interrupt::sized_vector<double>(n), std::vector<double>(n));
    std::vector<double> source(n);
    for (std::size_t i = 0; i < n; ++i) source[i] = 0.5 * static_cast<double>(i) - 7.0;
    EXPECT_EQ(interrupt::copy_of(std::span<const double>(source)), source);
    // Growing keeps what is there and zeroes the rest; shrinking cuts.
    for (std::size_t to : {std::size_t{0}, n / 2, n + kBlock + 1}) {
      std::vector<double> grown = source;
      interrupt::resize(grown, to);
      std::vector<double> expected = source;
      expected.resize(to);
      EXPECT_EQ(grown, expected) << n << " to " << to;
    }
  }
}

TEST(CheckPoints, LargeVectorsAreMadeBetweenCheckPoints) {
  // A stopped call stays stopped: each case has a call of its own.
  {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(2);
    EXPECT_THROW(interrupt::sized_vector<double>(8 * kBlock), interrupt::Stopped);
  }
  {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(2);
    const std::vector<double> source(8 * kBlock, 1.0);
    EXPECT_THROW(interrupt::copy_of(std::span<const double>(source)), interrupt::Stopped);
  }
  {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(kNever);
    EXPECT_EQ(interrupt::sized_vector<double>(8 * kBlock).size(), 8 * kBlock);
    EXPECT_EQ(calls(), 7u);  // between the 8 blocks
    stop_at_call(kNever);
    std::vector<double> v(3 * kBlock, 2.0);
    interrupt::resize(v, 5 * kBlock + 1);  // three blocks more
    EXPECT_EQ(calls(), 2u);
    interrupt::resize(v, kBlock);  // shrinking touches nothing
    EXPECT_EQ(calls(), 2u);
  }
}

}  // namespace
}  // namespace zelko
