/*
 * Tests dense self-composition against slower references. Entries are compared with direct_power,
 * the masses at plus and minus infinity with direct_union_mass, and one long case with
 * binomial_masses. The helpers dense, with_budgets, bell and sum build inputs on a 1e-4 grid and
 * add up ranges of results. Truncation cases check the kept window against the exact power: the
 * cut tails stay within the budgets, and the budgets are charged to the infinity masses. Other
 * cases pin the count, length, offset and transform limits, coarsening of long results, repeat
 * calls, and how the PLD-level self_compose treats both directions and the Monte Carlo fields.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

#include "direct_convolution.hpp"
#include "numerics/floats.hpp"
#include "pld/compose.hpp"
#include "pld/pmf/dense.hpp"
#include "pld/self_compose.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using reference::direct_power;
using reference::direct_union_mass;

// Extremes of the index type, used to push self-composed offsets out of range.
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Builds a PMF on a 1e-4 grid with a grid limit of ten million, so coarsening never happens unless
// a test lowers max_grid_size. The truncation budgets keep the struct's defaults.
DensePmf dense(std::vector<double> p, std::int64_t offset, double infinity_mass = 0.0,
               double neg_infinity_mass = 0.0) {
  DensePmf pmf;
  pmf.probabilities = std::move(p);
  pmf.offset = offset;
  pmf.discretization = 1e-4;
  pmf.infinity_mass = infinity_mass;
  pmf.neg_infinity_mass = neg_infinity_mass;
  pmf.max_grid_size = 10000000;
  return pmf;
}

// Takes the PMF by value and returns the modified copy, so the caller's base PMF stays as it was.
DensePmf with_budgets(DensePmf pmf, double upper, double lower) {
  pmf.upper_truncation_budget = upper;
  pmf.lower_truncation_budget = lower;
  return pmf;
}

// A bell-shaped PMF of n entries holding `total`.
std::vector<double> bell(std::size_t n, double width, double total = 1.0) {
  std::vector<double> p(n);
  const double centre = 0.3 * static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double z = (static_cast<double>(i) - centre) / width;
    p[i] = std::exp(-0.5 * z * z) + 1e-3;
  }
  const double sum = std::accumulate(p.begin(), p.end(), 0.0);
  for (double& x : p) x = x / sum * total;
  return p;
}

// The end is clamped to the vector size, and an empty or reversed range sums to 0. The default end
// therefore means "to the last entry".
double sum(const std::vector<double>& v, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
  end = std::min(end, v.size());
  if (begin >= end) return 0.0;
  return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(begin),
                         v.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
}

using zelko::testing::bit_identical;

// Each output is log p[i] plus the tilt times the grid index offset + i. Entry 0 gets log 0.5 +
// 0.5 * (-3), and entry 4 gets log 0.25 + 0.5 * 1. Zero, negative and NaN masses all map to -inf.
TEST(TiltedLogProbs, LogMassPlusTiltedIndex) {
  const double nan = kNaN;
  const std::vector<double> p = {0.5, 0.0, -1e-17, nan, 0.25};
  const auto out = tilted_log_probs(p, -3, 0.5);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_DOUBLE_EQ(out[0], std::log(0.5) - 1.5);
  for (int i : {1, 2, 3}) EXPECT_EQ(out[i], kNegInf) << i;
  EXPECT_DOUBLE_EQ(out[4], std::log(0.25) + 0.5);
}

// A count of one returns the input bit for bit: the budgets are kept, and nothing is charged to
// infinity_mass.
TEST(DensePmfSelfCompose, CountOneReturnsTheInputUnchanged) {
  const DensePmf pmf = with_budgets(dense(bell(50, 5.0, 0.9), -7, 0.1, 0.0), 1e-10, 1e-10);
  auto result = dense_pmf_self_compose(pmf, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(bit_identical(*result, pmf));
  EXPECT_EQ(result->upper_truncation_budget, 1e-10);
  EXPECT_EQ(result->infinity_mass, 0.1);
}

TEST(DensePmfSelfCompose, CountZeroIsRefused) {
  auto result = dense_pmf_self_compose(dense({0.5, 0.5}, 0), 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::InvalidParameter);
}

// With no finite entries, only the infinities compose. 1 - (1 - 0.25)^3 goes to +inf, and 1 - (1 -
// 0.5)^3 = 0.875 goes to -inf. The offset and budgets are carried over without any charge.
TEST(DensePmfSelfCompose, NoEntriesKeepsTheOffsetAndChargesNothing) {
  DensePmf pmf = with_budgets(dense({}, 12, 0.25, 0.5), 1e-10, 1e-3);
  auto result = dense_pmf_self_compose(pmf, 3);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->probabilities.empty());
  EXPECT_EQ(result->offset, 12);
  EXPECT_DOUBLE_EQ(result->infinity_mass, 1.0 - 0.75 * 0.75 * 0.75);
  EXPECT_DOUBLE_EQ(result->neg_infinity_mass, 1.0 - 0.125);
  EXPECT_EQ(result->upper_truncation_budget, 1e-10);
  EXPECT_EQ(result->lower_truncation_budget, 1e-3);

  auto none = dense_pmf_self_compose(dense({}, -4), 1000);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->infinity_mass, 0.0);
  EXPECT_EQ(none->neg_infinity_mass, 0.0);
}

// A single entry powers to p^count at offset times count. The expected charges follow from the
// budgets. An upper budget of 1e-10 is charged whole. A lower budget of 3e-10 with 1e-10 already
// at -inf charges 2e-10. A negative upper budget, or a lower budget equal to the -inf mass,
// charges nothing.
TEST(DensePmfSelfCompose, SingleEntryIsPowered) {
  const struct {
    double p;
    std::int64_t offset;
    std::uint64_t count;
    double upper, lower, neg_inf;
    double expected_inf_charge, expected_neg_charge;
  } cases[] = {
      {0.5, 3, 3, 0.0, 0.0, 0.0, 0.0, 0.0},
      {0.5, -3, 3, 1e-10, 0.0, 0.0, 1e-10, 0.0},
      {0.5, -3, 3, 0.0, 3e-10, 1e-10, 0.0, 2e-10},
      {0.5, 7, 4, -1e-10, 1e-10, 1e-10, 0.0, 0.0},
      // Counts beyond the transform limit are fine without a transform.
      {1.0, 2, std::uint64_t{1} << 40, 0.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    DensePmf pmf =
        with_budgets(dense({c.p}, c.offset, 1.0 - c.p - c.neg_inf, c.neg_inf), c.upper, c.lower);
    auto result = dense_pmf_self_compose(pmf, c.count);
    ASSERT_TRUE(result.has_value()) << c.count;
    ASSERT_EQ(result->probabilities.size(), 1u);
    EXPECT_EQ(result->probabilities[0], std::pow(c.p, static_cast<double>(c.count)));
    EXPECT_EQ(result->offset, c.offset * static_cast<std::int64_t>(c.count));
    // The union mass 1 - (1 - m)^count is computed through log1p and expm1, which keeps it
    // accurate when m is tiny.
    const double union_inf =
        -std::expm1(static_cast<double>(c.count) * std::log1p(-pmf.infinity_mass));
    EXPECT_DOUBLE_EQ(result->infinity_mass, c.expected_inf_charge + union_inf);
    const double union_neg =
        c.neg_inf == 0.0 ? 0.0 : -std::expm1(static_cast<double>(c.count) * std::log1p(-c.neg_inf));
    EXPECT_DOUBLE_EQ(result->neg_infinity_mass, c.expected_neg_charge + union_neg);
  }
}

// With zero budgets the result must be exact: every entry within 1e-15 of repeated direct
// convolution, the offset scaled by count, and both infinity masses equal to their union over
// count draws.
TEST(DensePmfSelfCompose, WithoutBudgetsMatchesRepeatedConvolution) {
  const struct {
    const char* name;
    DensePmf pmf;
  } cases[] = {
      {"two entries", dense({0.25, 0.75}, 0)},
      {"negative offset, mass at +inf", dense({0.1, 0.0, 0.3, 0.4}, -2, 0.2)},
      {"mass at both infinities", dense({0.2, 0.3, 0.1, 0.05, 0.05}, -9, 0.1, 0.2)},
      {"positive offset", dense(bell(40, 4.0, 0.95), 11, 0.05)},
      {"longer", dense(bell(300, 30.0), -150)},
  };
  for (const auto& c : cases) {
    for (std::uint64_t count = 2; count <= 6; ++count) {
      SCOPED_TRACE(::testing::Message() << c.name << ", count " << count);
      auto result = dense_pmf_self_compose(c.pmf, count);
      ASSERT_TRUE(result.has_value());
      const std::vector<double> expected = direct_power(c.pmf.probabilities, count);
      ASSERT_EQ(result->probabilities.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(result->probabilities[i], expected[i], 1e-15) << i;
      }
      EXPECT_EQ(result->offset, c.pmf.offset * static_cast<std::int64_t>(count));
      EXPECT_NEAR(result->infinity_mass, direct_union_mass(c.pmf.infinity_mass, count), 1e-15);
      EXPECT_NEAR(result->neg_infinity_mass, direct_union_mass(c.pmf.neg_infinity_mass, count),
                  1e-15);
    }
  }
}

// A count whose exact result needs a transform long enough to run as jobs on
// the pool, and an exponent with many bits set: {1 - q, q} to the 70001st
// power is Binomial(70001, q).
TEST(DensePmfSelfCompose, LongTransformMatchesTheClosedForm) {
  const double q = 0.3;
  const std::uint64_t count = 70001;
  auto result = dense_pmf_self_compose(dense({1.0 - q, q}, -1), count);
  ASSERT_TRUE(result.has_value());
  // Each factor puts 1 - q at index -1 and q at index 0. With k successes the sum lands on k -
  // 70001, so the offset is -70001 and entry k is the binomial mass of k successes.
  EXPECT_EQ(result->offset, -static_cast<std::int64_t>(count));
  const std::vector<double> expected = reference::binomial_masses(count, q);
  ASSERT_EQ(result->probabilities.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(result->probabilities[i], expected[i], 1e-12) << i;
  }
}

// Truncation keeps a window whose exact tails hold at most the budgets,
// charges the budgets in full, and changes no kept entry by more than the
// mass it may fold onto the window.
TEST(DensePmfSelfCompose, TruncatedWindowHoldsTheTailsWithinTheBudgets) {
  const struct {
    const char* name;
    DensePmf pmf;
    std::uint64_t count;
    double upper, lower;
  } cases[] = {
      // 237 entries (transform 256) of which about 130 are kept: the window
      // would need 256 too, so the exact transform is cut.
      {"plain cut", dense(bell(60, 6.0, 0.999), -20, 0.001), 4, 1e-4, 1e-5},
      // 1771 entries (2048) of which about 440 are kept: a cyclic transform
      // of 512 folds the tails onto the window.
      {"folded cut", dense(bell(60, 6.0, 0.999), -20, 0.001), 30, 1e-8, 1e-9},
      // 18001 entries (32768), about 1000 kept: cyclic transform of 1024.
      {"cyclic window", dense(bell(10, 1.5), -3), 2000, 1e-12, 1e-12},
      {"upper tail only", dense(bell(10, 1.5), 0), 2000, 1e-12, 0.0},
      // Only the budget above the mass already at -inf is charged.
      {"lower tail only", dense(bell(10, 1.5, 0.9), 4, 0.0, 0.1), 2000, 0.0, 0.1 + 1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DensePmf pmf = with_budgets(c.pmf, c.upper, c.lower);
    auto result = dense_pmf_self_compose(pmf, c.count);
    ASSERT_TRUE(result.has_value());
    const std::vector<double> exact = direct_power(pmf.probabilities, c.count);
    // Only the part of the lower budget above the mass already at -inf can be spent. For "lower
    // tail only" that is 0.1 + 1e-9 - 0.1, about 1e-9.
    const double lower = std::max(0.0, c.lower - pmf.neg_infinity_mass);

    // The window's first index within the exact power: the result's offset minus the exact offset,
    // pmf.offset times count.
    const std::int64_t lo = result->offset - pmf.offset * static_cast<std::int64_t>(c.count);
    ASSERT_GE(lo, 0);
    const auto first = static_cast<std::size_t>(lo);
    const std::size_t width = result->probabilities.size();
    ASSERT_LE(first + width, exact.size());
    EXPECT_LT(width, exact.size()) << "nothing was cut";

    // The Chernoff bounds hold for the exact tails.
    EXPECT_LE(sum(exact, 0, first), lower + 1e-15);
    EXPECT_LE(sum(exact, first + width), std::max(c.upper, 0.0) + 1e-15);
    // Any kept entry may differ from the exact one by at most the tail mass that can be folded
    // onto the window, which is both budgets together, plus rounding.
    const double slack = std::max(c.upper, 0.0) + lower + 1e-14;
    for (std::size_t i = 0; i < width; ++i) {
      EXPECT_NEAR(result->probabilities[i], exact[first + i], slack) << i;
    }
    const double kept = sum(result->probabilities);
    EXPECT_GE(kept, sum(exact) - slack);
    EXPECT_LE(kept, sum(exact) + 1e-12);
    // The upper budget is charged in full on top of the union of the input's +inf mass. The -inf
    // side gets the effective lower budget in the same way. Both budgets are passed through
    // unchanged.
    EXPECT_NEAR(result->infinity_mass,
                std::max(c.upper, 0.0) + direct_union_mass(pmf.infinity_mass, c.count), 1e-15);
    EXPECT_NEAR(result->neg_infinity_mass,
                lower + direct_union_mass(pmf.neg_infinity_mass, c.count), 1e-14);
    EXPECT_EQ(result->upper_truncation_budget, c.upper);
    EXPECT_EQ(result->lower_truncation_budget, c.lower);
  }
}

TEST(DensePmfSelfCompose, BudgetsThatTurnTruncationOffChargeNothing) {
  const DensePmf base = dense(bell(20, 3.0, 0.97), -5, 0.01, 0.02);
  auto exact = dense_pmf_self_compose(base, 7);
  ASSERT_TRUE(exact.has_value());
  // A negative upper budget, and a lower budget not above the mass already
  // at -inf, leave both tails uncut.
  const struct {
    double upper, lower;
  } cases[] = {{-1e-10, 0.0}, {0.0, 0.02}, {0.0, 0.01}, {-1.0, 0.015}, {kNaN, 0.0}};
  for (const auto& c : cases) {
    auto result = dense_pmf_self_compose(with_budgets(base, c.upper, c.lower), 7);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(bit_identical(*result, *exact)) << c.upper << " " << c.lower;
  }
}

// 1000 entries to the 40000th power give 999 * 40000 + 1 = 39960001 entries. The next power of
// two, 2^26, is twice the 2^25 limit, so the exact path fails with a runtime-class error.
TEST(DensePmfSelfCompose, ExactTransformBeyondTheLimitIsRefused) {
  // 39960001 entries need 67108864 points.
  const DensePmf pmf = dense(std::vector<double>(1000, 1e-3), 0);
  auto result = dense_pmf_self_compose(pmf, 40000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::FftLimitExceeded);
  EXPECT_EQ(result.error().error_class(), ErrorClass::RuntimeError);
  EXPECT_EQ(result.error().display(),
            "Exact self-composition requires an FFT buffer of 67108864 elements, exceeding the "
            "33554432-element limit; configure a positive tail-mass truncation budget or use a "
            "coarser grid");

  // With a budget the window fits well within the limit.
  auto truncated = dense_pmf_self_compose(with_budgets(pmf, 5e-16, 5e-16), 40000);
  ASSERT_TRUE(truncated.has_value());
  EXPECT_LT(truncated->probabilities.size(), 39960001u);
  const double total =
      sum(truncated->probabilities) + truncated->infinity_mass + truncated->neg_infinity_mass;
  // Entries plus both infinity masses must still total one within 1e-9 after truncation.
  EXPECT_NEAR(total, 1.0, 1e-9);
  // The uniform sum is centred on 999 * 40000 / 2.
  const double mean_index = 999.0 * 40000.0 / 2.0;
  EXPECT_LT(static_cast<double>(truncated->offset), mean_index);
  EXPECT_GT(
      static_cast<double>(truncated->offset) + static_cast<double>(truncated->probabilities.size()),
      mean_index);
}

// A count of 2^32 exceeds the 32-bit count limit. At 2^63, 2 * 2^63 + 1 entries overflow 64 bits.
// Without budgets that length error is reported before the count limit, and with a budget the
// count limit is reported first. A single entry passes even 2^32.
TEST(DensePmfSelfCompose, CountAndLengthLimits) {
  const DensePmf three = dense({0.25, 0.5, 0.25}, 0);
  auto too_many = dense_pmf_self_compose(three, 4294967296u);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().display(),
            "Invalid parameter: self-composition count must not exceed 4294967295");

  // Without truncation the exact length is checked first, and overflows here.
  auto overflow = dense_pmf_self_compose(three, std::uint64_t{1} << 63);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().display(), "Numerical error: self-composition result length overflow");
  // With truncation the count limit comes first.
  auto limited = dense_pmf_self_compose(with_budgets(three, 1e-10, 0.0), std::uint64_t{1} << 63);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().kind, ErrorKind::InvalidParameter);

  // One entry never needs a transform.
  auto single = dense_pmf_self_compose(dense({1.0}, 0), 4294967296u);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->probabilities, std::vector<double>{1.0});
}

// Each product leaves the signed 64-bit range: i64_max * 2, i64_min * 2, (i64_max / 2 + 1) * 2 =
// i64_max + 1, and (i64_min / 3 - 1) * 3 < i64_min. By contrast, (i64_min / 2) * 2 lands exactly
// on i64_min and is accepted.
TEST(DensePmfSelfCompose, OffsetsOutsideTheIndexRangeAreNumericalErrors) {
  const struct {
    std::vector<double> p;
    std::int64_t offset;
    std::uint64_t count;
  } cases[] = {
      {{1.0}, i64_max, 2},
      {{1.0}, i64_min, 2},
      {{0.5, 0.5}, i64_max / 2 + 1, 2},
      {{0.5, 0.5}, i64_min / 3 - 1, 3},
  };
  for (const auto& c : cases) {
    auto result = dense_pmf_self_compose(dense(c.p, c.offset), c.count);
    ASSERT_FALSE(result.has_value()) << c.offset;
    EXPECT_EQ(result.error().kind, ErrorKind::Numerical);
  }
  auto result = dense_pmf_self_compose(dense({1.0}, i64_max), 2);
  EXPECT_EQ(result.error().display(),
            "Numerical error: self-composed offset of 9223372036854775807 times 2 leaves the "
            "signed 64-bit index range");
  auto at_bottom = dense_pmf_self_compose(dense({0.5, 0.5}, i64_min / 2), 2);
  ASSERT_TRUE(at_bottom.has_value());
  EXPECT_EQ(at_bottom->offset, i64_min);
}

TEST(DensePmfSelfCompose, LongResultsAreCoarsened) {
  // 199 * 99 + 100 = 19801 entries against a limit of 10000: factor 2.
  DensePmf pmf = dense(bell(100, 10.0), -40);
  pmf.max_grid_size = 10000;
  auto result = dense_pmf_self_compose(pmf, 200);
  ASSERT_TRUE(result.has_value());
  DensePmf uncoarsened = pmf;
  uncoarsened.max_grid_size = 100000;
  // The same input with room for 100000 points gives the exact 19801-entry result. Coarsening it
  // by 2 must reproduce the limited call's output exactly, on a grid of 2e-4.
  auto exact = dense_pmf_self_compose(uncoarsened, 200);
  ASSERT_TRUE(exact.has_value());
  ASSERT_EQ(exact->probabilities.size(), 19801u);
  const DensePmf expected = dense_pmf_coarsen(*exact, 2);
  EXPECT_EQ(result->discretization, 2e-4);
  EXPECT_EQ(result->offset, expected.offset);
  ASSERT_EQ(result->probabilities.size(), expected.probabilities.size());
  for (std::size_t i = 0; i < expected.probabilities.size(); ++i) {
    EXPECT_EQ(result->probabilities[i], expected.probabilities[i]) << i;
  }
}

// Two identical calls with long transforms and truncation must agree bit for bit, however the work
// is scheduled.
TEST(DensePmfSelfCompose, IdenticalCallsAreBitIdentical) {
  const DensePmf pmf = with_budgets(dense(bell(500, 40.0, 0.99), -100, 0.01), 1e-12, 1e-12);
  auto a = dense_pmf_self_compose(pmf, 3000);
  auto b = dense_pmf_self_compose(pmf, 3000);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(bit_identical(*a, *b));
}

// The symmetric case has only the remove direction. The result drops the Gaussian spec, leaves add
// absent and keeps the failure probability. Its resolution 0.19 matches 1 - (1 - 0.1)^2.
TEST(PldSelfCompose, DirectionsAndMonteCarloFields) {
  Pld pld;
  pld.gaussian = GaussianSpec{1.1, 1e-20};
  pld.remove = dense({0.25, 0.75}, -1);
  pld.mc_failure_probability = 1e-6;
  pld.mc_resolution = 0.1;
  auto symmetric = self_compose(pld, 2);
  ASSERT_TRUE(symmetric.has_value());
  EXPECT_FALSE(symmetric->gaussian.has_value());
  EXPECT_FALSE(symmetric->add.has_value());
  EXPECT_EQ(symmetric->mc_failure_probability, 1e-6);
  EXPECT_NEAR(symmetric->mc_resolution, 0.19, 1e-16);
  EXPECT_EQ(symmetric->remove.offset, -2);
  ASSERT_EQ(symmetric->remove.probabilities.size(), 3u);
  // The middle entry of {0.25, 0.75} squared is 2 * 0.25 * 0.75 = 0.375.
  EXPECT_NEAR(symmetric->remove.probabilities[1], 2 * 0.25 * 0.75, 1e-16);

  pld.add = dense({0.5, 0.0, 0.5}, 2);
  pld.mc_resolution = 0.0;
  auto asymmetric = self_compose(pld, 3);
  ASSERT_TRUE(asymmetric.has_value());
  ASSERT_TRUE(asymmetric->add.has_value());
  // The add direction composes on its own: offset 2 times 3 gives 6, and a zero resolution stays
  // zero.
  EXPECT_EQ(asymmetric->add->offset, 6);
  const std::vector<double> expected = direct_power({0.5, 0.0, 0.5}, 3);
  ASSERT_EQ(asymmetric->add->probabilities.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(asymmetric->add->probabilities[i], expected[i], 1e-16);
  }
  EXPECT_EQ(asymmetric->mc_resolution, 0.0);

  // An error of the add direction is returned.
  pld.add = dense({0.5, 0.5}, i64_max - 1);
  // Doubling the add offset i64_max - 1 overflows, so the call fails even though the remove
  // direction alone would succeed.
  auto failed = self_compose(pld, 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Numerical);

  // Counts past 32 bits are refused whole, never cut to their low bits
  // (2^32 + 1 would otherwise come back as the unchanged PLD).
  pld.add.reset();
  for (std::uint64_t count : {std::uint64_t{4294967296u}, std::uint64_t{4294967297u}}) {
    auto too_many = self_compose(pld, count);
    ASSERT_FALSE(too_many.has_value()) << count;
    EXPECT_EQ(too_many.error().display(),
              "Invalid parameter: self-composition count must not exceed 4294967295");
  }
}

}  // namespace
}  // namespace zelko
