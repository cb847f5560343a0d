/*
 * Tests the Gaussian random-allocation PLD builder: how t steps split into two kinds of blocks,
 * the order in which parameter checks report errors, that building-block errors pass through with
 * their own wording, the shape of the result, and two equivalences. small_config is the shared
 * baseline that single cases tweak. gaussian_delta gives the exact curve that one-step blocks must
 * meet from above. self_compose checks that equal blocks are one block composed with itself, bit
 * for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "amplification/random_allocation.hpp"
#include "numerics/floats.hpp"
#include "numerics/special.hpp"
#include "pld/config.hpp"
#include "pld/metrics.hpp"
#include "pld/self_compose.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::error_text;

// Only the grid step and the conversion limit are set, so a test that overrides one more field
// differs from every other test in that field alone.
DiscretizationConfig small_config() {
  DiscretizationConfig config;
  config.discretization = 1e-3;
  config.max_conv_grid = 256;
  return config;
}

// Sums in long double and counts both infinity masses, so mass moved to plus or minus infinity
// still adds to one.
long double total(const DensePmf& pmf) {
  long double sum = pmf.infinity_mass + pmf.neg_infinity_mass;
  for (double p : pmf.probabilities) sum += p;
  return sum;
}

// delta(eps) of the Gaussian mechanism whose loss is N(mu^2 / 2, mu^2).
double gaussian_delta(double mu, double eps) {
  // At eps = 0 this is 2·Φ(mu/2) − 1, for example about 0.383 for mu = 1.
  return normal_cdf(mu / 2 - eps / mu) - std::exp(eps) * normal_cdf(-mu / 2 - eps / mu);
}

TEST(AllocationDecomposition, SplitsTheStepsIntoTwoKindsOfBlocks) {
  struct Case {
    std::uint64_t t, k;
    AllocationBlock first, second;
  };
  // With q = t / k and r = t % k, the first kind is k − r blocks of size q and the second is r
  // blocks of size q + 1; for (7, 3), q = 2 and r = 1 give {2, 2} and {1, 3}. When r = 0 the
  // second kind has count 0 and keeps size q, as in (6, 3).
  const Case cases[] = {
      {7, 3, {2, 2}, {1, 3}},
      {6, 3, {3, 2}, {0, 2}},
      {5, 1, {1, 5}, {0, 5}},
      {4, 4, {4, 1}, {0, 1}},
      {1, 1, {1, 1}, {0, 1}},
      {10, 4, {2, 2}, {2, 3}},
      {UINT64_MAX, 2, {1, UINT64_MAX / 2}, {1, UINT64_MAX / 2 + 1}},
  };
  for (const Case& c : cases) {
    const auto kinds = allocation_decomposition(c.t, c.k);
    EXPECT_EQ(kinds[0].count, c.first.count) << c.t << " " << c.k;
    EXPECT_EQ(kinds[0].size, c.first.size) << c.t << " " << c.k;
    EXPECT_EQ(kinds[1].count, c.second.count) << c.t << " " << c.k;
    EXPECT_EQ(kinds[1].size, c.second.size) << c.t << " " << c.k;
    // Every step is covered, every block holds the record once.
    EXPECT_EQ(kinds[0].count * kinds[0].size + kinds[1].count * kinds[1].size, c.t);
    // The UINT64_MAX case sums to exactly UINT64_MAX, so the sum above does not wrap.
    EXPECT_EQ(kinds[0].count + kinds[1].count, c.k);
  }
}

TEST(RandomAllocation, ChecksItsParametersInOrder) {
  const DiscretizationConfig config = small_config();
  struct Case {
    double sigma;
    std::uint64_t t, k;
    const char* message;
  };
  // sigma is checked first, even when t and k are also invalid, then t, then the range of k.
  const Case cases[] = {
      {0.0, 5, 1, "Invalid parameter: noise_multiplier must be > 0, got 0"},
      {-1.5, 0, 0, "Invalid parameter: noise_multiplier must be > 0, got -1.5"},
      {kNaN, 5, 1, "Invalid parameter: noise_multiplier must be > 0, got NaN"},
      {1.0, 0, 0, "Invalid parameter: t must be >= 1"},
      {1.0, 5, 0, "Invalid parameter: k must be in [1, t=5], got 0"},
      {1.0, 5, 6, "Invalid parameter: k must be in [1, t=5], got 6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(random_allocation_gaussian_pld(c.sigma, c.t, c.k, config)), c.message);
  }
  DiscretizationConfig zero_grid = config;
  zero_grid.max_conv_grid = 0;
  // A NaN step together with a zero grid still reports the grid, so max_conv_grid is checked
  // before discretization.
  zero_grid.discretization = kNaN;
  EXPECT_EQ(error_text(random_allocation_gaussian_pld(1.0, 2, 1, zero_grid)),
            "Invalid parameter: max_conv_grid must be > 0");
  for (double d : {kNaN, kInf, -kInf}) {
    DiscretizationConfig bad = config;
    bad.discretization = d;
    // The NaN bound is not reported, so finiteness of discretization is checked before the
    // truncation bound.
    bad.log_mass_truncation_bound = kNaN;
    EXPECT_EQ(
        error_text(random_allocation_gaussian_pld(1.0, 2, 1, bad)),
        "Invalid parameter: discretization must be finite, got " + std::string(std::isnan(d) ? "NaN"
                                                                               : d > 0       ? "inf"
                                                                                       : "-inf"));
  }
  DiscretizationConfig nonpositive = config;
  // Zero passes the finiteness check and then fails the positivity check.
  nonpositive.discretization = 0.0;
  EXPECT_EQ(error_text(random_allocation_gaussian_pld(1.0, 2, 1, nonpositive)),
            "Invalid parameter: discretization must be positive, got 0");
}

TEST(RandomAllocation, BuildingBlockErrorsPassThrough) {
  DiscretizationConfig config = small_config();
  // The NaN bound is reported under the building block's own name, beta.
  config.log_mass_truncation_bound = kNaN;
  EXPECT_EQ(error_text(random_allocation_gaussian_pld(1.0, 3, 1, config)),
            "Invalid parameter: beta must be in (0, 0.5), got NaN");
  // An infinite noise multiplier leaves no spread in the loss.
  EXPECT_TRUE(error_text(random_allocation_gaussian_pld(kInf, 3, 1, small_config()))
                  .starts_with("Numerical error: degenerate quantile range ["));
  // The normal grid alone is beyond the size limit.
  DiscretizationConfig tight = small_config();
  tight.max_grid_size = 100;
  EXPECT_TRUE(error_text(random_allocation_gaussian_pld(1.0, 3, 1, tight))
                  .starts_with("Invalid parameter: grid of "));
  // A fine output grid beyond the limit of the conversion.
  DiscretizationConfig fine = small_config();
  fine.max_grid_size = 300;
  fine.max_conv_grid = 100;
  fine.discretization = 0.02;
  EXPECT_TRUE(error_text(random_allocation_gaussian_pld(0.5, 3, 1, fine))
                  .starts_with("Invalid parameter: output grid of "));
}

TEST(RandomAllocation, ResultHasBothDirectionsAndTheTruncationBudgets) {
  DiscretizationConfig config = small_config();
  // The tail budget of 1e-12 appears as 5e-13 at each end of each side below.
  config.tail_mass_truncation = 1e-12;
  for (auto [t, k] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {3, 1}, {4, 4}, {7, 3}}) {
    auto pld = random_allocation_gaussian_pld(1.3, t, k, config);
    ASSERT_TRUE(pld.has_value()) << error_text(pld);
    ASSERT_TRUE(pld->add.has_value());
    // No Gaussian part and zero Monte Carlo fields: the result is purely the discretized PMFs.
    EXPECT_FALSE(pld->gaussian.has_value());
    EXPECT_EQ(pld->mc_failure_probability, 0.0);
    EXPECT_EQ(pld->mc_resolution, 0.0);
    for (const DensePmf* side : {&pld->remove, &*pld->add}) {
      EXPECT_EQ(side->upper_truncation_budget, 5e-13);
      EXPECT_EQ(side->lower_truncation_budget, 5e-13);
      EXPECT_EQ(side->discretization, 1e-3);
      // Total mass, infinities included, stays within 1e-9 of one for every split.
      EXPECT_NEAR(static_cast<double>(total(*side)), 1.0, 1e-9) << t << " " << k;
    }
  }
}

// With one step per block each block is the Gaussian mechanism, so k = t is
// the t-fold Gaussian, whose loss is N(mu^2 / 2, mu^2) with mu = sqrt(t) /
// sigma. The result is never below it and close above it.
TEST(RandomAllocation, OneStepBlocksAreTheComposedGaussian) {
  const DiscretizationConfig config = small_config();
  for (auto [sigma, t] : {std::pair<double, std::uint64_t>{1.0, 1}, {0.8, 1}, {2.0, 4}}) {
    auto pld = random_allocation_gaussian_pld(sigma, t, t, config);
    ASSERT_TRUE(pld.has_value()) << error_text(pld);
    // For sigma = 2.0 and t = 4 this gives mu = 1.
    const double mu = std::sqrt(static_cast<double>(t)) / sigma;
    for (double eps : {0.0, 0.3, 1.0, 2.0, 3.0}) {
      const double exact = gaussian_delta(mu, eps);
      const double got = delta_at(*pld, eps);
      EXPECT_GE(got, exact) << sigma << " " << t << " " << eps;
      // A block moves each loss up by at most two grid steps of its normal
      // grid and one of the output grid.
      EXPECT_LE(got, gaussian_delta(mu, eps - 0.1)) << sigma << " " << t << " " << eps;
    }
  }
}

// One kind of several blocks is that kind's PLD self-composed.
TEST(RandomAllocation, EqualBlocksAreOneBlockSelfComposed) {
  const DiscretizationConfig config = small_config();
  // 6 / 3 = 2 with remainder 0, so the second build is three blocks of the first build's size 2
  // and no second kind.
  auto block = random_allocation_gaussian_pld(1.0, 2, 1, config);
  auto three = random_allocation_gaussian_pld(1.0, 6, 3, config);
  ASSERT_TRUE(block.has_value() && three.has_value());
  Pld bare = *block;
  // Only the copy's budgets are cleared; its probabilities and grid step stay those of the single
  // block.
  for (DensePmf* side : {&bare.remove, &*bare.add}) {
    side->upper_truncation_budget = 0.0;
    side->lower_truncation_budget = 0.0;
  }
  auto composed = self_compose(bare, 3);
  ASSERT_TRUE(composed.has_value());
  // Bit identity, not closeness, requires the allocation builder to compose equal blocks in the
  // same order of operations as self_compose.
  EXPECT_TRUE(testing::bit_identical(composed->remove, three->remove));
  EXPECT_TRUE(testing::bit_identical(*composed->add, *three->add));
}

}  // namespace
}  // namespace zelko
