/*
 * Tests `dense_pmf_compose` and `compose` against a reference direct convolution, building
 * operands either from sparse index-to-mass maps or straight from dense probability vectors. The
 * `DensePmf` cases cover infinite masses, far-apart offsets, and grid steps that are equal, a
 * power of two apart, or unalignable. They also check how truncation budgets and grid limits
 * combine, that over-long results get coarsened, that offset overflow is an error, and that
 * results are bit-identical across threads. The `Pld` cases check how the remove and add
 * directions pair up and how the Monte Carlo fields combine.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "direct_convolution.hpp"
#include "numerics/floats.hpp"
#include "pld/compose.hpp"
#include "pld/pmf/dense.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using reference::direct_convolution;

// Offsets at the ends of the signed 64-bit range, used to push the composed offset out of range.
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Builds through `dense_pmf_from_sparse`, with a 1e-4 step, no positive infinite mass and a grid
// limit of ten million unless given; the negative infinite mass is set by callers afterwards when
// needed.
DensePmf sparse(std::map<std::int64_t, double> masses, double discretization = 1e-4,
                double infinity_mass = 0.0, std::uint64_t max_grid_size = 10000000) {
  return dense_pmf_from_sparse(std::move(masses), discretization, infinity_mass, max_grid_size);
}

// n positive masses summing to `total`, reproducible.
std::vector<double> random_masses(std::size_t n, unsigned seed, double total = 1.0) {
  // A fixed seed makes each call with the same arguments return the same vector, which the
  // cross-thread test relies on.
  std::mt19937_64 rng(seed);
  std::vector<double> p(n);
  double sum = 0.0;
  for (double& x : p) {
    // Integer weights from 1 to 1000000, so no mass is zero before scaling.
    x = static_cast<double>(rng() % 1000000 + 1);
    sum += x;
  }
  for (double& x : p) x = x / sum * total;
  return p;
}

// Sets only the four fields below, so infinite masses and budgets keep `DensePmf`'s defaults.
DensePmf dense(std::vector<double> p, std::int64_t offset, double discretization = 1e-4) {
  DensePmf pmf;
  pmf.probabilities = std::move(p);
  pmf.offset = offset;
  pmf.discretization = discretization;
  pmf.max_grid_size = 10000000;
  return pmf;
}

void expect_entries_near(const std::vector<double>& actual, const std::vector<double>& expected,
                         double tolerance) {
  // ASSERT leaves the helper on a size mismatch, so the loop never indexes past the shorter
  // vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "entry " << i;
  }
}

using zelko::testing::bit_identical;

TEST(DensePmfCompose, MatchesDirectConvolution) {
  struct Case {
    const char* name;
    DensePmf a;
    DensePmf b;
  };
  // Finite masses 0.9 plus 0.05 at each infinity make 1; the other operand likewise has 0.7 + 0.1
  // + 0.2.
  DensePmf with_neg_inf = sparse({{-7, 0.1}, {-5, 0.6}, {-4, 0.2}}, 1e-4, 0.05);
  with_neg_inf.neg_infinity_mass = 0.05;
  DensePmf other_neg_inf = sparse({{2, 0.3}, {4, 0.4}}, 1e-4, 0.1);
  other_neg_inf.neg_infinity_mass = 0.2;
  // Result lengths: 513 + 512 - 1 = 1024 and 514 + 512 - 1 = 1025, one each side of 1024; the last
  // case has 3000 + 17 - 1 = 3016.
  const Case cases[] = {
      {"hand-built with infinite mass", sparse({{-2, 0.25}, {3, 0.5}}, 1e-4, 0.25),
       sparse({{0, 0.5}, {1, 0.3}}, 1e-4, 0.2)},
      {"single entry times many", sparse({{-7, 0.1}, {-5, 0.6}, {-4, 0.3}}), sparse({{-3, 1.0}})},
      {"many times single entry", sparse({{-3, 0.75}}, 1e-4, 0.25),
       sparse({{-7, 0.1}, {-5, 0.6}, {-4, 0.3}})},
      {"both infinite masses", with_neg_inf, other_neg_inf},
      {"far-apart offsets", sparse({{1000000, 0.5}, {1000010, 0.5}}),
       sparse({{-999999, 0.4}, {-999990, 0.6}})},
      {"length 1024 exactly", dense(random_masses(513, 1), -200), dense(random_masses(512, 2), 7)},
      {"length 1025 needs 2048", dense(random_masses(514, 3), -9), dense(random_masses(512, 4), 0)},
      {"unequal lengths", dense(random_masses(3000, 5), -1500), dense(random_masses(17, 6), -8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = dense_pmf_compose(c.a, c.b);
    ASSERT_TRUE(result.has_value());
    expect_entries_near(result->probabilities,
                        direct_convolution(c.a.probabilities, c.b.probabilities), 1e-15);
    EXPECT_EQ(result->offset, c.a.offset + c.b.offset);
    EXPECT_EQ(result->discretization, c.a.discretization);
    const double ia = c.a.infinity_mass, ib = c.b.infinity_mass;
    // Infinite mass is the chance that either operand is infinite, e.g. 0.25 and 0.2 give 1 - 0.75
    // * 0.8 = 0.4.
    EXPECT_DOUBLE_EQ(result->infinity_mass, 1.0 - (1.0 - ia) * (1.0 - ib));
    const double na = c.a.neg_infinity_mass, nb = c.b.neg_infinity_mass;
    EXPECT_DOUBLE_EQ(result->neg_infinity_mass, 1.0 - (1.0 - na) * (1.0 - nb));
  }
}

// Long enough that the transforms run as jobs on the pool and every loop
// around them spans several chunks: Binomial(40000, q) with Binomial(30000, q)
// is Binomial(70000, q).
TEST(DensePmfCompose, LongOperandsMatchTheClosedForm) {
  const double q = 0.3;
  auto result = dense_pmf_compose(dense(reference::binomial_masses(40000, q), -5),
                                  dense(reference::binomial_masses(30000, q), 2));
  ASSERT_TRUE(result.has_value());
  // -5 + 2.
  EXPECT_EQ(result->offset, -3);
  // The looser 1e-12 tolerance allows for the rounding accumulated over a 70001-entry result.
  expect_entries_near(result->probabilities, reference::binomial_masses(70000, q), 1e-12);
}

TEST(DensePmfCompose, IdentityKeepsEntriesAndOffset) {
  const DensePmf a = dense(random_masses(777, 11), -321);
  // A unit mass at index 0 is the identity of convolution, so entries and offset come back as they
  // were.
  auto result = dense_pmf_compose(a, sparse({{0, 1.0}}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->offset, -321);
  expect_entries_near(result->probabilities, a.probabilities, 4e-16);
}

TEST(DensePmfCompose, SingleEntriesMultiplyExactly) {
  auto result = dense_pmf_compose(sparse({{5, 0.3}}, 1e-4, 0.7), sparse({{-9, 0.7}}, 1e-4, 0.3));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->probabilities.size(), 1u);
  // One product of two single entries is compared exactly; the offset is 5 + (-9) = -4.
  EXPECT_EQ(result->probabilities[0], 0.3 * 0.7);
  EXPECT_EQ(result->offset, -4);
  // 1 - (1 - 0.7)(1 - 0.3), written here by inclusion-exclusion and compared bit for bit.
  EXPECT_EQ(result->infinity_mass, 0.7 + 0.3 - 0.7 * 0.3);
}

TEST(DensePmfCompose, EmptyOperandGivesNoEntries) {
  // An operand with no finite entries and all its mass at +infinity.
  DensePmf empty = sparse({}, 1e-4, 1.0);
  empty.offset = 4;
  empty.neg_infinity_mass = 0.25;
  for (int order = 0; order < 2; ++order) {
    const DensePmf other = sparse({{-3, 0.5}, {2, 0.25}}, 1e-4, 0.25);
    auto result = order == 0 ? dense_pmf_compose(empty, other) : dense_pmf_compose(other, empty);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->probabilities.empty());
    // Offsets still add with no entries: 4 + (-3) = 1.
    EXPECT_EQ(result->offset, 1);
    EXPECT_EQ(result->infinity_mass, 1.0);
    // 1 - (1 - 0.25)(1 - 0) = 0.25, since `other` has no negative infinite mass.
    EXPECT_EQ(result->neg_infinity_mass, 0.25);
  }
}

TEST(DensePmfCompose, PowerOfTwoRatioCoarsensTheFinerGrid) {
  const DensePmf fine = sparse({{-3, 0.1}, {-2, 0.2}, {0, 0.3}, {5, 0.4}}, 1e-4);
  // For each factor, the result equals the finer operand coarsened by that factor and then
  // convolved, in either operand order.
  for (std::uint64_t factor : {2u, 4u, 1024u}) {
    const double coarse_step = 1e-4 * static_cast<double>(factor);
    const DensePmf coarse = sparse({{1, 0.5}, {2, 0.5}}, coarse_step);
    const DensePmf aligned = dense_pmf_coarsen(fine, factor);
    for (int order = 0; order < 2; ++order) {
      SCOPED_TRACE(::testing::Message() << "factor " << factor << " order " << order);
      auto result = order == 0 ? dense_pmf_compose(fine, coarse) : dense_pmf_compose(coarse, fine);
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->discretization, coarse_step);
      EXPECT_EQ(result->offset, aligned.offset + coarse.offset);
      expect_entries_near(result->probabilities,
                          direct_convolution(aligned.probabilities, coarse.probabilities), 4e-16);
    }
  }
}

TEST(DensePmfCompose, NearlyEqualGridsKeepTheFirstStep) {
  const double step = 1e-4;
  // 5e-11 counts as equal; 5e-10 is a ratio within 1e-9 of 1, which coarsens
  // by 1 (a copy). Either way the first operand's step is kept.
  for (double relative : {5e-11, -5e-11, 5e-10, -5e-10}) {
    const double other = step * (1.0 + relative);
    for (int order = 0; order < 2; ++order) {
      const double d_a = order == 0 ? step : other;
      const double d_b = order == 0 ? other : step;
      auto result = dense_pmf_compose(sparse({{1, 0.5}, {2, 0.5}}, d_a), sparse({{3, 1.0}}, d_b));
      ASSERT_TRUE(result.has_value()) << relative;
      // The first operand's step is kept whichever of the two steps it is.
      EXPECT_EQ(result->discretization, d_a);
      // 1 + 3 = 4.
      EXPECT_EQ(result->offset, 4);
      expect_entries_near(result->probabilities, {0.5, 0.5}, 4e-16);
    }
  }
}

// Ratios of 3, 2.5, 3072, a power of two off by 1e-8 relative, NaN, infinity and zero steps all
// fail with both steps reported in operand order.
TEST(DensePmfCompose, UnalignableGridsAreAMismatch) {
  const double nan = kNaN;
  const double inf = kInf;
  const struct {
    double d_a, d_b;
  } cases[] = {
      {1e-4, 3e-4},   {3e-4, 1e-4},
      {1e-4, 2.5e-4}, {1e-4, 2e-4 * (1 + 1e-8)},
      {nan, 1e-4},    {1e-4, nan},
      {nan, nan},     {1e-4, inf},
      {0.0, 1e-4},    {1e-4, 1e-4 * 3.0 * 1024.0},
  };
  for (const auto& c : cases) {
    auto result = dense_pmf_compose(sparse({{0, 1.0}}, c.d_a), sparse({{0, 1.0}}, c.d_b));
    ASSERT_FALSE(result.has_value()) << c.d_a << " " << c.d_b;
    EXPECT_EQ(result.error().kind, ErrorKind::DiscretizationMismatch);
    // NaN never compares equal to itself, so NaN steps are checked with `isnan`.
    EXPECT_TRUE(std::isnan(c.d_a) ? std::isnan(result.error().float_a)
                                  : result.error().float_a == c.d_a);
    EXPECT_TRUE(std::isnan(c.d_b) ? std::isnan(result.error().float_b)
                                  : result.error().float_b == c.d_b);
  }
  auto result = dense_pmf_compose(sparse({{0, 1.0}}, 1e-4), sparse({{0, 1.0}}, 3e-4));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Discretization intervals differ: 0.0001 != 0.0003");
  EXPECT_EQ(result.error().error_class(), ErrorClass::ValueError);
}

// Expected budget is the smaller of the pair, NaN gives way to the other value, and a negative
// value wins as the smaller; upper and lower take the pair in swapped order, so both orders are
// tried.
TEST(DensePmfCompose, BudgetsAndGridSizeCombine) {
  const double nan = kNaN;
  const struct {
    double a, b, expected;
  } cases[] = {
      {0.0, 0.0, 0.0},       {1e-10, 0.0, 1e-10},     {0.0, 2e-10, 2e-10},
      {1e-10, 2e-10, 1e-10}, {3e-10, 2e-10, 2e-10},   {nan, 2e-10, 2e-10},
      {2e-10, nan, 2e-10},   {-1e-10, 2e-10, -1e-10}, {0.0, -1e-10, -1e-10},
  };
  for (const auto& c : cases) {
    DensePmf a = sparse({{0, 0.5}, {1, 0.5}}, 1e-4, 0.0, 500);
    DensePmf b = sparse({{0, 1.0}}, 1e-4, 0.0, 700);
    a.upper_truncation_budget = c.a;
    b.upper_truncation_budget = c.b;
    a.lower_truncation_budget = c.b;
    b.lower_truncation_budget = c.a;
    auto result = dense_pmf_compose(a, b);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->upper_truncation_budget, c.expected) << c.a << " " << c.b;
    EXPECT_EQ(result->lower_truncation_budget, c.expected) << c.a << " " << c.b;
    // The larger of the two grid limits, 500 and 700, is kept.
    EXPECT_EQ(result->max_grid_size, 700u);
  }
}

TEST(DensePmfCompose, LongResultsAreCoarsened) {
  // 12001 + 13000 - 1 = 25000 entries against a limit of 10000: factor 4.
  // The larger of the two limits holds.
  DensePmf a = dense(random_masses(12001, 21), -6001);
  DensePmf b = dense(random_masses(13000, 22), 17);
  a.max_grid_size = 3;
  b.max_grid_size = 10000;
  // a's limit of 3 is ignored; under 10000, halving 25000 leaves 12500, still too long, while
  // quartering leaves 6250.
  auto result = dense_pmf_compose(a, b);
  ASSERT_TRUE(result.has_value());
  DensePmf exact = dense(direct_convolution(a.probabilities, b.probabilities), a.offset + b.offset);
  ASSERT_EQ(exact.probabilities.size(), 25000u);
  const DensePmf expected = dense_pmf_coarsen(exact, 4);
  // The step grows by the same factor: 1e-4 * 4.
  EXPECT_EQ(result->discretization, 4e-4);
  EXPECT_EQ(result->offset, expected.offset);
  expect_entries_near(result->probabilities, expected.probabilities, 1e-15);
}

TEST(DensePmfCompose, OffsetsOutsideTheIndexRangeAreNumericalErrors) {
  const struct {
    std::int64_t a, b;
  } cases[] = {{i64_max, 1}, {1, i64_max}, {i64_min, -1}, {i64_max, i64_max}, {i64_min, i64_min}};
  for (const auto& c : cases) {
    // Single and multi-entry operands, so neither path of the convolution
    // forms the wrapped offset.
    for (std::size_t n : {1u, 2u}) {
      // Every pair sums past an end of the int64 range, so each must come back as a Numerical
      // error rather than a wrapped offset.
      auto result = dense_pmf_compose(dense(std::vector<double>(n, 1.0 / n), c.a),
                                      dense(std::vector<double>(n, 1.0 / n), c.b));
      ASSERT_FALSE(result.has_value()) << c.a << " + " << c.b;
      EXPECT_EQ(result.error().kind, ErrorKind::Numerical);
    }
  }
  auto result = dense_pmf_compose(sparse({{i64_max, 1.0}}), sparse({{1, 1.0}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Numerical error: composed offset 9223372036854775807 + 1 leaves the signed 64-bit "
            "index range");
  // Sums that stay inside the range are fine, also at its ends.
  auto at_top = dense_pmf_compose(sparse({{i64_max, 1.0}}), sparse({{0, 1.0}}));
  ASSERT_TRUE(at_top.has_value());
  EXPECT_EQ(at_top->offset, i64_max);
  // i64_max + (i64_min + 1) = 0: large operands whose sum fits are accepted.
  auto cancel = dense_pmf_compose(sparse({{i64_max, 0.5}}), sparse({{i64_min + 1, 1.0}}));
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->offset, 0);
}

TEST(DensePmfCompose, IdenticalCallsAreBitIdenticalAcrossThreads) {
  // Distinct lengths so that several threads may plan at once.
  const std::vector<std::size_t> sizes = {300, 1500, 3100, 6200, 12500, 25000, 700, 9000};
  // Reference results computed on this thread, one at a time.
  std::vector<DensePmf> first;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto r = dense_pmf_compose(dense(random_masses(sizes[i], 40 + i), -5),
                               dense(random_masses(sizes[i] / 3 + 2, 60 + i), 3));
    ASSERT_TRUE(r.has_value());
    first.push_back(std::move(*r));
  }
  std::vector<DensePmf> second(sizes.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each thread writes only its own slot of `second`, so the threads share no written state; the
    // last of three repeats is kept.
    threads.emplace_back([&, i] {
      for (int repeat = 0; repeat < 3; ++repeat) {
        auto r = dense_pmf_compose(dense(random_masses(sizes[i], 40 + i), -5),
                                   dense(random_masses(sizes[i] / 3 + 2, 60 + i), 3));
        // A failed call leaves the slot default-built, which then fails the bit-identity check
        // below.
        if (r) second[i] = std::move(*r);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(bit_identical(first[i], second[i])) << "size " << sizes[i];
  }
}

TEST(PldCompose, DirectionsAndMonteCarloFields) {
  const DensePmf r1 = sparse({{-1, 0.25}, {2, 0.75}});
  const DensePmf a1 = sparse({{-2, 0.5}, {1, 0.5}});
  const DensePmf r2 = sparse({{0, 0.6}, {3, 0.4}});
  const DensePmf a2 = sparse({{-4, 0.9}, {-3, 0.1}});
  // Every operand carries a Gaussian spec, so the check below shows that composing drops it.
  auto pld = [](DensePmf remove, std::optional<DensePmf> add, double failure, double resolution) {
    Pld p;
    p.gaussian = GaussianSpec{1.1, 1e-20};
    p.remove = std::move(remove);
    p.add = std::move(add);
    p.mc_failure_probability = failure;
    p.mc_resolution = resolution;
    return p;
  };
  const struct {
    bool x_add, y_add;
  } shapes[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.x_add << s.y_add);
    const Pld x = pld(r1, s.x_add ? std::optional(a1) : std::nullopt, 0.6, 0.1);
    const Pld y = pld(r2, s.y_add ? std::optional(a2) : std::nullopt, 0.7, 0.2);
    auto result = compose(x, y);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->gaussian.has_value());
    EXPECT_EQ(result->mc_failure_probability, 1.0);
    // Resolutions combine as 1 - (1 - 0.1)(1 - 0.2) = 0.28.
    EXPECT_DOUBLE_EQ(result->mc_resolution, 0.1 + 0.2 - 0.02);
    expect_entries_near(result->remove.probabilities,
                        direct_convolution(r1.probabilities, r2.probabilities), 4e-16);
    // -1 + 0, from the lowest keys of `r1` and `r2`.
    EXPECT_EQ(result->remove.offset, -1);
    ASSERT_EQ(result->add.has_value(), s.x_add || s.y_add);
    if (result->add) {
      // A side without an add distribution contributes its remove distribution to the composed
      // add.
      const DensePmf& xa = s.x_add ? a1 : r1;
      const DensePmf& ya = s.y_add ? a2 : r2;
      expect_entries_near(result->add->probabilities,
                          direct_convolution(xa.probabilities, ya.probabilities), 4e-16);
      EXPECT_EQ(result->add->offset, xa.offset + ya.offset);
    }
  }
  // Failure probabilities: capped at 1, a NaN sum gives 1, small ones add.
  const double nan = kNaN;
  const struct {
    double x, y, expected;
  } failures[] = {{0.0, 0.0, 0.0}, {1e-6, 2e-6, 3e-6}, {0.6, 0.7, 1.0}, {nan, 0.1, 1.0}};
  for (const auto& f : failures) {
    auto result = compose(pld(r1, std::nullopt, f.x, 0.0), pld(r2, std::nullopt, f.y, 0.0));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->mc_failure_probability, f.expected);
    EXPECT_EQ(result->mc_resolution, 0.0);
  }
}

TEST(PldCompose, ErrorsOfEitherDirectionAreReturned) {
  // x has only a remove direction; the mismatch in remove alone is returned.
  Pld x;
  x.remove = sparse({{0, 1.0}}, 1e-4);
  Pld y;
  y.remove = sparse({{0, 1.0}}, 3e-4);
  auto result = compose(x, y);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::DiscretizationMismatch);

  y.remove = sparse({{0, 1.0}}, 1e-4);
  // x has no add, so its remove step of 1e-4 meets y's add step of 3e-4, and that direction's
  // error is returned.
  y.add = sparse({{0, 1.0}}, 3e-4);
  result = compose(x, y);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Discretization intervals differ: 0.0001 != 0.0003");
}

}  // namespace
}  // namespace zelko
