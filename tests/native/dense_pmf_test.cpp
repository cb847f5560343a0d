/*
 * Tests for dense loss PMFs: coarsening onto a grid k times wider, the choice of k for
 * composition, building a dense PMF from sparse masses, and `loss_at`. The helpers make a PMF with
 * distinct side fields and recompute coarsening by brute force in `__int128`, so results can be
 * checked exactly even at the int64 extremes and for factors up to 2^64 - 1. Each test also checks
 * that the side fields pass through unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "pld/pmf/dense.hpp"

namespace zelko {
namespace {

// The int64 extremes, used as offsets and keys to probe index overflow and saturation.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Each side field gets a different nonzero value, so `expect_copied_fields` notices if one is
// dropped, zeroed or swapped; the 1e-4 step is what the brute-force test multiplies by k.
DensePmf make_pmf(std::int64_t offset, std::vector<double> probabilities) {
  DensePmf pmf;
  pmf.probabilities = std::move(probabilities);
  pmf.discretization = 1e-4;
  pmf.offset = offset;
  pmf.infinity_mass = 0.125;
  pmf.neg_infinity_mass = 0.0625;
  pmf.max_grid_size = 12345;
  pmf.upper_truncation_budget = 3e-16;
  pmf.lower_truncation_budget = 7e-16;
  return pmf;
}

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -5 / 4 truncates to -1 with remainder -1, giving -2.
__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Coarsening by brute force: fine index g k + t (0 <= t < k) goes to coarse
// index g + 1, masses added in fine index order.
struct Coarse {
  // Kept in `__int128` so the reference offset `floor_div(offset, k) + 1` cannot overflow for any
  // offset or factor tested.
  __int128 offset = 0;
  std::vector<double> probabilities;
};
// The ordered map visits fine indices in increasing order and adds each mass to its group in that
// order, which matches the summation order the bit-exact comparisons rely on.
Coarse reference_coarsen(const DensePmf& pmf, std::uint64_t k) {
  std::map<__int128, double> groups;
  for (std::size_t i = 0; i < pmf.probabilities.size(); ++i) {
    const __int128 index = static_cast<__int128>(pmf.offset) + static_cast<__int128>(i);
    auto [it, inserted] = groups.try_emplace(floor_div(index, k) + 1, 0.0);
    it->second += pmf.probabilities[i];
  }
  Coarse out;
  // The offset comes from the PMF offset alone, so an empty PMF still gets a defined coarse
  // offset.
  out.offset = floor_div(pmf.offset, k) + 1;
  if (groups.empty()) return out;
  // The lowest fine index is the offset itself, so the first group must be the coarse offset.
  EXPECT_EQ(groups.begin()->first, out.offset);
  // Consecutive fine indices fall in the same or the next group, so the span from the first to the
  // last key has no gaps.
  out.probabilities.assign(static_cast<std::size_t>(groups.rbegin()->first - out.offset + 1), 0.0);
  for (const auto& [index, mass] : groups) {
    out.probabilities[static_cast<std::size_t>(index - out.offset)] = mass;
  }
  return out;
}

void expect_copied_fields(const DensePmf& in, const DensePmf& out) {
  EXPECT_EQ(out.infinity_mass, in.infinity_mass);
  EXPECT_EQ(out.neg_infinity_mass, in.neg_infinity_mass);
  EXPECT_EQ(out.max_grid_size, in.max_grid_size);
  EXPECT_EQ(out.upper_truncation_budget, in.upper_truncation_budget);
  EXPECT_EQ(out.lower_truncation_budget, in.lower_truncation_budget);
}

// Full equality, used where coarsening must be a no-op.
void expect_identical(const DensePmf& a, const DensePmf& b) {
  EXPECT_EQ(a.probabilities, b.probabilities);
  EXPECT_EQ(a.discretization, b.discretization);
  EXPECT_EQ(a.offset, b.offset);
  expect_copied_fields(a, b);
}

TEST(DensePmf, CoarsenExamples) {
  const double a = 0.25, b = 0.125, c = 0.5;
  {
    const DensePmf pmf = make_pmf(-3, {a, b, c});
    // Offset -3 with k = 2: -3 goes to floor(-1.5) + 1 = -1, while -2 and -1 both go to 0, giving
    // {a, b + c}.
    const DensePmf out = dense_pmf_coarsen(pmf, 2);
    EXPECT_EQ(out.offset, -1);
    EXPECT_EQ(out.probabilities, (std::vector<double>{a, b + c}));
    EXPECT_EQ(out.discretization, 2e-4);
    expect_copied_fields(pmf, out);
  }
  {
    // A point exactly on the coarse grid moves up by a whole coarse step:
    // index 8 with k = 4 lands at coarse index 3, loss 12 d instead of 8 d.
    DensePmf pmf = make_pmf(8, {1.0});
    pmf.discretization = 0.5;
    const DensePmf out = dense_pmf_coarsen(pmf, 4);
    EXPECT_EQ(out.offset, 3);
    EXPECT_EQ(out.probabilities, std::vector<double>{1.0});
    // The coarse step is 0.5 * 4 = 2, so coarse index 3 is loss 6.
    EXPECT_EQ(loss_at(out, 0), 6.0);
  }
  {
    // Fine indices 5..12 with k = 4: groups [5,7] -> 2, [8,11] -> 3, [12] -> 4.
    const DensePmf pmf = make_pmf(5, {1, 2, 3, 4, 5, 6, 7, 8});
    const DensePmf out = dense_pmf_coarsen(pmf, 4);
    EXPECT_EQ(out.offset, 2);
    EXPECT_EQ(out.probabilities, (std::vector<double>{6, 22, 8}));
  }
}

TEST(DensePmf, CoarsenFloorsNegativeOffsets) {
  // Floor division rounds towards -inf: index -5 with k = 4 is in group -2
  // (not -1), so it lands at coarse index -1.
  const struct {
    std::int64_t offset;
    std::uint64_t k;
    std::int64_t coarse_offset;
    std::vector<double> coarse;
  } cases[] = {
      {-5, 4, -1, {0.25, 0.125 + 0.5}},  // -5 in group -2, -4 and -3 in group -1
      {-4, 4, 0, {0.25 + 0.125 + 0.5}},  // -4..-2 all in group -1
      {-9, 4, -2, {0.25, 0.125 + 0.5}},
      {-1, 4, 0, {0.25, 0.125 + 0.5}},   // -1 in group -1, 0 and 1 in group 0
      {-7, 3, -2, {0.25, 0.125 + 0.5}},  // -7 = -3 * 3 + 2, -6 = -2 * 3
      {-6, 3, -1, {0.25 + 0.125 + 0.5}},
      {-1, 2, 0, {0.25, 0.125 + 0.5}},
  };
  // Each case uses the same three masses, so only the group boundaries differ.
  for (const auto& c : cases) {
    const DensePmf out = dense_pmf_coarsen(make_pmf(c.offset, {0.25, 0.125, 0.5}), c.k);
    EXPECT_EQ(out.offset, c.coarse_offset) << c.offset << " / " << c.k;
    EXPECT_EQ(out.probabilities, c.coarse) << c.offset << " / " << c.k;
  }
}

// With no masses, the expected count is coarse(offset - 1) - coarse(offset) + 1. For offset 9 and
// k = 4, both 8 and 9 map to 3, giving one zero entry. For offset 8, 7 maps to 2 and 8 maps to 3,
// giving none.
TEST(DensePmf, CoarsenEmptyAndTrivialFactors) {
  const struct {
    std::int64_t offset;
    std::uint64_t k;
    std::int64_t coarse_offset;
    std::size_t entries;
  } cases[] = {
      {8, 4, 3, 0},
      {9, 4, 3, 1},
      {-8, 4, -1, 0},
      {-9, 4, -2, 1},
      {0, 2, 1, 0},
      {kMin, 2, kMin / 2 + 1, 0},
      {kMax, 2, kMax / 2 + 1, 1},
  };
  for (const auto& c : cases) {
    const DensePmf pmf = make_pmf(c.offset, {});
    const DensePmf out = dense_pmf_coarsen(pmf, c.k);
    EXPECT_EQ(out.offset, c.coarse_offset) << c.offset;
    ASSERT_EQ(out.probabilities.size(), c.entries) << c.offset;
    for (double p : out.probabilities) EXPECT_EQ(p, 0.0);
    expect_copied_fields(pmf, out);
  }
  // Factors 0 and 1 must return the input unchanged.
  for (std::uint64_t k : {0u, 1u}) {
    const DensePmf pmf = make_pmf(-3, {0.25, 0.5, 0.25});
    expect_identical(pmf, dense_pmf_coarsen(pmf, k));
  }
}

TEST(DensePmf, CoarsenMatchesBruteForce) {
  // Random PMFs at ordinary and extreme offsets, with factors up to 2^64 - 1,
  // against the group-by-index definition; masses are summed in the same
  // order, so the results agree bit for bit.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mass(0.0, 1.0);
  const std::int64_t offsets[] = {0,        1,        -1,       -5,       7,
                                  -1000003, 999999,   kMin,     kMin + 1, kMin + 5,
                                  kMax,     kMax - 1, kMax - 9, kMin / 3, kMax / 3};
  // The factors include 2^63 and above, which no int64 can hold, and the largest uint64.
  const std::uint64_t factors[] = {2,
                                   3,
                                   4,
                                   5,
                                   7,
                                   8,
                                   64,
                                   1000,
                                   std::uint64_t{1} << 31,
                                   std::uint64_t{1} << 62,
                                   std::uint64_t{1} << 63,
                                   (std::uint64_t{1} << 63) + 1,
                                   std::numeric_limits<std::uint64_t>::max()};
  for (std::int64_t offset : offsets) {
    for (std::uint64_t k : factors) {
      for (std::size_t n : {1u, 2u, 3u, 9u, 130u}) {
        std::vector<double> p(n);
        for (double& v : p) v = mass(rng);
        const DensePmf pmf = make_pmf(offset, p);
        const DensePmf out = dense_pmf_coarsen(pmf, k);
        const Coarse expected = reference_coarsen(pmf, k);
        ASSERT_EQ(static_cast<__int128>(out.offset), expected.offset)
            << offset << " " << k << " " << n;
        ASSERT_EQ(out.probabilities, expected.probabilities) << offset << " " << k << " " << n;
        // The new step is the old one times k, computed in double.
        EXPECT_EQ(out.discretization, 1e-4 * static_cast<double>(k));
        expect_copied_fields(pmf, out);
      }
    }
  }
}

// The cases fit the smallest power of two k with n / k <= m, for example n 40001 and m 10000 give
// 8.
TEST(DensePmf, CoarseningFactor) {
  const struct {
    std::uint64_t n, m, k;
  } cases[] = {
      {25000, 10000, 4},  // ceil(2.5) = 3, ceil(log2 3) = 2
      {10001, 10000, 2},  // ceil(1.0001) = 2, log2 2 = 1
      {20000, 10000, 2}, {20001, 10000, 4}, {40000, 10000, 4}, {40001, 10000, 8},
      {10000, 10000, 1}, {9999, 10000, 1},  {0, 10000, 1},     {0, 0, 1},
      {2, 1, 2},         {3, 1, 4},         {5, 1, 8},         {1u << 20, 1, 1u << 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composition_coarsening_factor(c.n, c.m), c.k) << c.n << " / " << c.m;
  }
  // With max_grid_size 0 the quotient is infinite; the factor saturates to a
  // power of two that still fits instead of faulting or wrapping to 0.
  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1} << 40,
                          std::numeric_limits<std::uint64_t>::max()}) {
    // A grid limit of 0 must not divide by zero; the factor is expected to be a large power of
    // two.
    const std::uint64_t k = composition_coarsening_factor(n, 0);
    EXPECT_GE(k, std::uint64_t{1} << 32) << n;
    EXPECT_TRUE(std::has_single_bit(k)) << n;
  }
  const std::uint64_t huge =
      composition_coarsening_factor(std::numeric_limits<std::uint64_t>::max(), 1);
  EXPECT_TRUE(std::has_single_bit(huge));
  EXPECT_GE(huge, std::uint64_t{1} << 62);
}

TEST(DensePmf, CompositionCoarseningRule) {
  // 25000 entries against a limit of 10000 gives factor 4 by the table above, so the rule must
  // equal a plain coarsening by 4.
  std::vector<double> p(25000, 1.0 / 32768);
  DensePmf pmf = make_pmf(-12501, p);
  pmf.max_grid_size = 10000;
  const DensePmf out = apply_composition_coarsening(pmf);
  expect_identical(dense_pmf_coarsen(pmf, 4), out);
  // The offset alignment may leave one entry more than n / k.
  EXPECT_EQ(out.probabilities.size(), 6251u);

  // A limit equal to the size needs factor 1, which leaves the PMF unchanged.
  pmf.max_grid_size = 25000;
  expect_identical(pmf, apply_composition_coarsening(pmf));

  // max_grid_size 0: the result collapses onto very few coarse bins without
  // losing mass, faulting or looping over the padding.
  for (std::int64_t offset : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{4}, kMin, kMax - 2}) {
    DensePmf tiny = make_pmf(offset, {0.25, 0.5, 0.25});
    tiny.max_grid_size = 0;
    const DensePmf collapsed = apply_composition_coarsening(tiny);
    ASSERT_LE(collapsed.probabilities.size(), 2u) << offset;
    ASSERT_GE(collapsed.probabilities.size(), 1u) << offset;
    double total = 0.0;
    for (double v : collapsed.probabilities) total += v;
    // 0.25 + 0.5 + 0.25 is exact in binary, so the mass can be compared with ==.
    EXPECT_EQ(total, 1.0) << offset;
    EXPECT_GT(collapsed.discretization, tiny.discretization);
    expect_copied_fields(tiny, collapsed);
  }
}

// The dense offset is the smallest key, gaps become zeros, the given infinity mass and grid limit
// are stored, and the other side fields start at zero.
TEST(DensePmf, FromSparse) {
  {
    const DensePmf pmf = dense_pmf_from_sparse({{-2, 0.25}, {3, 0.5}}, 1e-3, 0.25, 10);
    EXPECT_EQ(pmf.offset, -2);
    EXPECT_EQ(pmf.probabilities, (std::vector<double>{0.25, 0, 0, 0, 0, 0.5}));
    EXPECT_EQ(pmf.discretization, 1e-3);
    EXPECT_EQ(pmf.infinity_mass, 0.25);
    EXPECT_EQ(pmf.neg_infinity_mass, 0.0);
    EXPECT_EQ(pmf.max_grid_size, 10u);
    EXPECT_EQ(pmf.upper_truncation_budget, 0.0);
    EXPECT_EQ(pmf.lower_truncation_budget, 0.0);
  }
  {
    const DensePmf pmf = dense_pmf_from_sparse({}, 1e-3, 1.0, 10);
    EXPECT_EQ(pmf.offset, 0);
    EXPECT_TRUE(pmf.probabilities.empty());
    EXPECT_EQ(pmf.infinity_mass, 1.0);
  }
  {
    // Never coarsened: the whole key span is kept whatever max_grid_size says.
    const DensePmf pmf = dense_pmf_from_sparse({{0, 0.5}, {99, 0.5}}, 1e-3, 0.0, 10);
    EXPECT_EQ(pmf.probabilities.size(), 100u);
    EXPECT_EQ(pmf.discretization, 1e-3);
    const DensePmf none = dense_pmf_from_sparse({{7, 1.0}}, 1e-3, 0.0, 0);
    EXPECT_EQ(none.offset, 7);
    EXPECT_EQ(none.probabilities, std::vector<double>{1.0});
  }
}

// Spans that touch kMin or kMax must be measured without the key difference overflowing.
TEST(DensePmf, FromSparseAtExtremeKeys) {
  const struct {
    std::map<std::int64_t, double> masses;
    std::int64_t offset;
    std::vector<double> probabilities;
  } cases[] = {
      {{{kMin, 0.5}}, kMin, {0.5}},
      {{{kMax, 0.5}}, kMax, {0.5}},
      {{{kMax - 1, 0.25}, {kMax, 0.5}}, kMax - 1, {0.25, 0.5}},
      {{{kMin, 0.25}, {kMin + 2, 0.5}}, kMin, {0.25, 0.0, 0.5}},
      {{{-1, 0.25}, {1, 0.5}}, -1, {0.25, 0.0, 0.5}},
  };
  for (const auto& c : cases) {
    const DensePmf pmf = dense_pmf_from_sparse(c.masses, 1e-4, 0.0, 10);
    EXPECT_EQ(pmf.offset, c.offset);
    EXPECT_EQ(pmf.probabilities, c.probabilities);
  }
  // Spans no vector can hold are allocation failures, not wrapped lengths.
  const std::map<std::int64_t, double> too_wide[] = {
      {{kMin, 0.5}, {kMax, 0.5}},
      {{kMin, 0.5}, {0, 0.5}},
      {{0, 0.5}, {kMax, 0.5}},
      {{0, 0.5}, {std::int64_t{1} << 60, 0.5}},
      {{-(std::int64_t{1} << 58), 0.5}, {0, 0.5}},
  };
  for (const auto& masses : too_wide) {
    EXPECT_THROW(dense_pmf_from_sparse(masses, 1e-4, 0.0, 10), std::bad_alloc);
  }
}

// The loss is the step times offset + index, with that sum clamped to the int64 range first; kMax
// - 1 + 2 clamps to kMax.
TEST(DensePmf, LossAtSaturatesTheIndex) {
  DensePmf pmf = make_pmf(-5, {0, 0, 0});
  pmf.discretization = 0.5;
  EXPECT_EQ(loss_at(pmf, 0), -2.5);
  EXPECT_EQ(loss_at(pmf, 2), -1.5);
  pmf.offset = kMax - 1;
  EXPECT_EQ(loss_at(pmf, 1), 0.5 * static_cast<double>(kMax));
  EXPECT_EQ(loss_at(pmf, 2), 0.5 * static_cast<double>(kMax));
  pmf.offset = kMin;
  EXPECT_EQ(loss_at(pmf, 0), 0.5 * static_cast<double>(kMin));
  EXPECT_EQ(loss_at(pmf, 2), 0.5 * static_cast<double>(kMin + 2));
}

}  // namespace
}  // namespace zelko
