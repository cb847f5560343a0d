#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "numerics/floats.hpp"
#include "numerics/special.hpp"
#include "pld/realization.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Independent reference: the normal CDF and survival in long double.
long double reference_cdf(long double x) { return std::erfc(-x / std::sqrt(2.0L)) / 2.0L; }
long double reference_survival(long double x) { return std::erfc(x / std::sqrt(2.0L)) / 2.0L; }

TEST(Realization, RefusesBadArgumentsInOrder) {
  const double nan = kNaN;
  const double inf = kInf;
  struct Case {
    double mean, std, alpha, beta;
    const char* display;
    ErrorClass error_class;
  };
  const Case cases[] = {
      {0.5, 1.0, 0.0, 1e-3, "Invalid parameter: alpha must be > 0, got 0", ErrorClass::ValueError},
      {0.5, 1.0, -0.5, 1e-3, "Invalid parameter: alpha must be > 0, got -0.5",
       ErrorClass::ValueError},
      {0.5, 1.0, nan, 1e-3, "Invalid parameter: alpha must be > 0, got NaN",
       ErrorClass::ValueError},
      // The alpha check comes before the beta check.
      {0.5, 1.0, 0.0, 0.5, "Invalid parameter: alpha must be > 0, got 0", ErrorClass::ValueError},
      {0.5, 1.0, 1e-3, 0.5, "Invalid parameter: beta must be in (0, 0.5), got 0.5",
       ErrorClass::ValueError},
      {0.5, 1.0, 1e-3, 0.0, "Invalid parameter: beta must be in (0, 0.5), got 0",
       ErrorClass::ValueError},
      {0.5, 1.0, 1e-3, -1.0, "Invalid parameter: beta must be in (0, 0.5), got -1",
       ErrorClass::ValueError},
      {0.5, 1.0, 1e-3, nan, "Invalid parameter: beta must be in (0, 0.5), got NaN",
       ErrorClass::ValueError},
      {0.5, 0.0, 1e-3, 1e-3, "Numerical error: degenerate quantile range [0.5, 0.5] at beta=0.001",
       ErrorClass::RuntimeError},
      {0.5, nan, 1e-3, 1e-3, "Numerical error: degenerate quantile range [NaN, NaN] at beta=0.001",
       ErrorClass::RuntimeError},
      {0.5, inf, 1e-3, 1e-3, "Numerical error: degenerate quantile range [-inf, inf] at beta=0.001",
       ErrorClass::RuntimeError},
      {inf, 1.0, 1e-3, 1e-3, "Numerical error: degenerate quantile range [inf, inf] at beta=0.001",
       ErrorClass::RuntimeError},
  };
  for (const Case& c : cases) {
    auto result = discretize_normal_loss({c.mean, c.std}, kNoLimit, c.alpha, c.beta);
    ASSERT_FALSE(result.has_value()) << c.display;
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_EQ(result.error().error_class(), c.error_class) << c.display;
  }
}

TEST(Realization, GridSizeLimitIsInclusive) {
  const NormalLoss loss{0.5, 1.0};
  auto full = discretize_normal_loss(loss, kNoLimit, 1e-3, 1e-6);
  ASSERT_TRUE(full.has_value());
  const std::uint64_t n = full->probabilities.size();
  EXPECT_GT(n, 9000u);

  auto exact = discretize_normal_loss(loss, n, 1e-3, 1e-6);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->probabilities, full->probabilities);
  EXPECT_EQ(exact->max_grid_size, n);

  auto refused = discretize_normal_loss(loss, n - 1, 1e-3, 1e-6);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_class(), ErrorClass::ValueError);
  EXPECT_EQ(refused.error().display(),
            "Invalid parameter: grid of " + std::to_string(n) + " points exceeds max_grid_size " +
                std::to_string(n - 1) +
                " \u2014 widen `discretization` or raise `log_mass_truncation_bound`");
}

TEST(Realization, CountBeyondSixtyFourBitsIsRefusedNotWrapped) {
  // Quotients that leave the signed 64-bit range (or overflow to infinity)
  // must never wrap round to a small count that passes the limit.
  for (double alpha : {5e-324, 1e-300, 1e-19}) {
    auto result = discretize_normal_loss({0.5, 1.0}, kNoLimit, alpha, 1e-3);
    ASSERT_FALSE(result.has_value()) << alpha;
    EXPECT_EQ(result.error().display(),
              "Invalid parameter: grid of 18446744073709551615 points exceeds max_grid_size "
              "18446744073709551615 \u2014 widen `discretization` or raise "
              "`log_mass_truncation_bound`");
  }
}

TEST(Realization, CumulativeMassesMatchTheNormalDistribution) {
  struct Case {
    double mean, std, alpha, beta;
  };
  const Case cases[] = {
      {0.5, 1.0, 1e-3, 0.5 * std::exp(-50.0)},  // the Gaussian mechanism at sigma 1
      {2.0, 2.0, 1e-2, 1e-6},                   // sigma 0.5
      {-0.3, 0.25, 2.5e-3, 1e-320},             // subnormal beta, raised before the quantile
  };
  for (const Case& c : cases) {
    auto result = discretize_normal_loss({c.mean, c.std}, kNoLimit, c.alpha, c.beta);
    ASSERT_TRUE(result.has_value());
    const DensePmf& pmf = *result;
    EXPECT_EQ(pmf.discretization, c.alpha);
    EXPECT_EQ(pmf.neg_infinity_mass, 0.0);
    EXPECT_EQ(pmf.upper_truncation_budget, 0.0);
    EXPECT_EQ(pmf.lower_truncation_budget, 0.0);
    const std::size_t n = pmf.probabilities.size();

    // The grid reaches the tail quantiles, rounded outwards.
    const double q = std::max(c.beta, 2.2250738585072014e-308);
    const double x_first = loss_at(pmf, 0);
    const double x_last = loss_at(pmf, n - 1);
    EXPECT_LE(reference_cdf((x_first - c.mean) / c.std), q * (1 + 1e-9));
    EXPECT_GT(reference_cdf((x_first + c.alpha - c.mean) / c.std), q * (1 - 1e-9));
    EXPECT_LE(reference_survival((x_last - c.mean) / c.std), q * (1 + 1e-9));
    EXPECT_GT(reference_survival((x_last - c.alpha - c.mean) / c.std), q * (1 - 1e-9));

    // Mass up to and including grid point k is the CDF there, and mass above
    // it is the survival function: every interval's mass sits at its top.
    long double below = 0.0L;
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_GE(pmf.probabilities[k], 0.0);
      below += pmf.probabilities[k];
      const long double x = (static_cast<long double>(loss_at(pmf, k)) - c.mean) / c.std;
      if (x <= 0) {
        ASSERT_NEAR(below / reference_cdf(x), 1.0L, 1e-10L) << k;
      }
    }
    long double above = pmf.infinity_mass;
    EXPECT_NEAR(pmf.infinity_mass / reference_survival((x_last - c.mean) / c.std), 1.0L, 1e-10L);
    for (std::size_t k = n; k-- > 0;) {
      const long double x = (static_cast<long double>(loss_at(pmf, k)) - c.mean) / c.std;
      if (x >= 0) {
        ASSERT_NEAR(above / reference_survival(x), 1.0L, 1e-10L) << k;
      }
      above += pmf.probabilities[k];
    }
    EXPECT_NEAR(static_cast<double>(below + pmf.infinity_mass), 1.0, 1e-12);

    // Pessimism: the discretized mean lies within one step above the true one.
    long double mean = 0.0L;
    for (std::size_t k = 0; k < n; ++k) mean += pmf.probabilities[k] * loss_at(pmf, k);
    EXPECT_GE(static_cast<double>(mean), c.mean - 1e-9);
    EXPECT_LE(static_cast<double>(mean), c.mean + c.alpha);
  }
}

// The masses point by point from log_normal_cdf at each grid point, on the
// calling thread: what every split of the grid must reproduce bit for bit.
DensePmf pointwise_reference(NormalLoss loss, const DensePmf& grid) {
  DensePmf pmf = grid;
  const std::size_t n = grid.probabilities.size();
  double c_prev = 0.0;
  double s_prev = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x =
        grid.discretization * static_cast<double>(grid.offset + static_cast<std::int64_t>(k));
    const double c = log_normal_cdf((x - loss.mean) / loss.std);
    const double s = log_normal_cdf((loss.mean - x) / loss.std);
    const auto difference = [](double a, double b) {
      return a <= b ? 0.0 : std::exp(a + std::log1p(-std::exp(b - a)));
    };
    if (k == 0) {
      pmf.probabilities[0] = std::exp(c);
    } else if (c <= -0.6931471805599453) {
      pmf.probabilities[k] = difference(c, c_prev);
    } else {
      pmf.probabilities[k] = difference(s_prev, s);
    }
    c_prev = c;
    s_prev = s;
  }
  pmf.infinity_mass = std::exp(s_prev);
  return pmf;
}

TEST(Realization, PoolAndCallingThreadGiveTheSameMasses) {
  struct Case {
    double mean, std, alpha, beta;
  };
  const Case cases[] = {
      {0.5, 1.0, 1e-4, 0.5 * std::exp(-50.0)},  // the Gaussian mechanism at sigma 1: 20 ranges
      {0.5, 1.0, 1e-3, 1e-15},                  // two ranges, the second one short
      {0.5, 1.0, 1.0 / 1024.0, 1e-320},         // past 35 standard deviations; a point at the mean
      {-2.0, 0.5, 1e-4, 1e-300},                // mean below zero, tails past 35 deviations
      {0.03125, 0.125, 1.0 / 8192.0, 1e-9},     // grid points exactly at the mean and at zero
  };
  for (const Case& c : cases) {
    auto serial = discretize_normal_loss({c.mean, c.std}, kNoLimit, c.alpha, c.beta, kNoLimit);
    ASSERT_TRUE(serial.has_value()) << c.mean;
    EXPECT_TRUE(testing::bit_identical(*serial, pointwise_reference({c.mean, c.std}, *serial)))
        << c.mean << " " << c.alpha;
    for (std::size_t threshold : {std::size_t{0}, std::size_t{1}, parallel::kPoolThreshold}) {
      auto pooled = discretize_normal_loss({c.mean, c.std}, kNoLimit, c.alpha, c.beta, threshold);
      ASSERT_TRUE(pooled.has_value());
      EXPECT_TRUE(testing::bit_identical(*serial, *pooled)) << c.mean << " " << threshold;
    }
  }
}

}  // namespace
}  // namespace zelko
