#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "numerics/floats.hpp"
#include "numerics/special.hpp"
#include "pld/gaussian.hpp"
#include "pld/metrics.hpp"
#include "pld/pmf/connect_the_dots.hpp"

namespace zelko {
namespace {

// --- exact Gaussian profile, independently, in long double ---

// ln Phi(y) + y^2/2 (ln of sqrt(2 pi) times the Mills ratio): from erfc
// where long double still holds Phi, else from the asymptotic series.
long double exact_log_scaled_normal_cdf(long double y) {
  if (y > -140.0L) {
    return std::log(std::erfc(-y / std::numbers::sqrt2_v<long double>) / 2.0L) + y * y / 2.0L;
  }
  const long double inv2 = 1.0L / (y * y);
  long double term = 1.0L;
  long double series = 1.0L;
  for (int k = 1; k <= 12; ++k) {
    term *= -(2.0L * k - 1.0L) * inv2;
    series += term;
  }
  return -std::log(-y) - 0.5L * std::log(2.0L * std::numbers::pi_v<long double>) + std::log(series);
}

// delta(eps) = Phi(x) - e^eps Phi(x - mu), x = mu/2 - eps/mu, mu = 1/sigma.
// Since eps - (x - mu)^2/2 = -x^2/2, the second term is
// exp(-x^2/2 + ln Phi(x - mu) + (x - mu)^2/2), which holds for any eps
// without forming e^eps.
long double exact_delta(long double eps, long double sigma) {
  const long double mu = 1.0L / sigma;
  const long double x = mu / 2.0L - eps / mu;
  const long double first = std::erfc(-x / std::numbers::sqrt2_v<long double>) / 2.0L;
  return first - std::exp(-x * x / 2.0L + exact_log_scaled_normal_cdf(x - mu));
}

// The smallest eps with exact_delta(eps) <= delta, by bisection.
long double exact_epsilon(long double delta, long double sigma) {
  const long double mu = 1.0L / sigma;
  long double lo = 0.0L;
  long double hi = mu * mu / 2.0L + 40.0L * mu + 10.0L;
  for (int it = 0; it < 300; ++it) {
    const long double mid = (lo + hi) / 2.0L;
    (exact_delta(mid, sigma) > delta ? lo : hi) = mid;
  }
  return hi;
}

DiscretizationConfig coarse_config() {
  DiscretizationConfig config;
  config.discretization = 1e-3;
  config.max_grid_size = 1000000;
  return config;
}

struct BracketCase {
  double sigma;
  DiscretizationConfig config;
};

// The PLD's delta never falls below the exact profile, and exceeds it by no
// more than one grid step of the profile: connect-the-dots interpolates
// between samples, delta(eps) <= delta(grid point below) <= exact(eps - step).
// The small noise levels take the profile past eps = 709.78, where e^eps
// overflows, and the smallest widen the step past 709 as well.
TEST(GaussianPld, BracketsTheExactProfile) {
  DiscretizationConfig small_grid;
  small_grid.max_grid_size = 100000;
  const BracketCase cases[] = {
      {0.5, {}},
      {1.1, {}},
      {5.0, {}},
      {2.0, coarse_config()},
      {0.03, coarse_config()},
      {0.01, coarse_config()},
      {1e-5, {}},
      {1e-6, small_grid},
  };
  for (const auto& c : cases) {
    auto pld = build_gaussian_pld(c.config, c.sigma);
    ASSERT_TRUE(pld.has_value()) << c.sigma;
    const double step = pld->remove.discretization;
    const long double mu = 1.0L / c.sigma;
    const long double mean = mu * mu / 2.0L;
    // From well below the loss distribution (delta near 1) to its far upper
    // tail, off the grid points.
    for (double k = -8.0; k <= 7.0; k += 0.173) {
      const double eps = static_cast<double>(mean + k * mu) + 0.37 * step;
      const long double exact = exact_delta(eps, c.sigma);
      if (exact < 1e-14L) continue;
      const long double below = exact_delta(static_cast<long double>(eps) - step, c.sigma);
      const double got = delta_at(*pld, eps);
      // Slack for rounding only: relative 1e-13, and 1e-12 absolute for the
      // sums over millions of entries where delta is close to 1.
      EXPECT_GE(got, exact - 1e-13L * exact - 1e-12L) << "sigma " << c.sigma << " eps " << eps;
      EXPECT_LE(got, below + 1e-13L * below + 1e-12L) << "sigma " << c.sigma << " eps " << eps;
    }
    for (double delta : {0.3, 1e-2, 1e-5, 1e-8, 1e-11}) {
      const long double exact = exact_epsilon(delta, c.sigma);
      const double got = epsilon_at(*pld, delta);
      EXPECT_GE(got, exact - 1e-12L * (1.0L + exact)) << "sigma " << c.sigma << " delta " << delta;
      EXPECT_LE(got, exact + step + 1e-12L * (1.0L + exact))
          << "sigma " << c.sigma << " delta " << delta;
    }
  }
}

TEST(GaussianPld, SmallNoiseReportsNearCertainLoss) {
  // sigma = 0.01: the loss is normal with mean 5000 and sd 100, so delta is
  // close to 1 far beyond eps = 709.78.
  auto pld = build_gaussian_pld(DiscretizationConfig{}, 0.01);
  ASSERT_TRUE(pld.has_value());
  EXPECT_GT(delta_at(*pld, 1000.0), 0.999999);
  EXPECT_GT(delta_at(*pld, 4700.0), 0.998);
  EXPECT_GT(epsilon_at(*pld, 1e-5), 5400.0);
}

// beta against the Gaussian trade-off Phi(Phi^-1(1 - alpha) - mu): never
// above it (pessimistic), and close. The risk at prior 1/2 is Phi(-mu/2).
TEST(GaussianPld, TradeOffAndRisk) {
  for (double sigma : {0.5, 1.1, 5.0}) {
    auto pld = build_gaussian_pld(DiscretizationConfig{}, sigma);
    ASSERT_TRUE(pld.has_value());
    const double mu = 1.0 / sigma;
    for (double alpha : {1e-6, 1e-3, 0.01, 0.1, 0.3, 0.5, 0.9, 0.999}) {
      const double exact = normal_cdf(-normal_quantile(alpha) - mu);
      const double got = beta_at(*pld, alpha);
      EXPECT_LE(got, exact + 1e-12) << sigma << " " << alpha;
      EXPECT_GE(got, exact - 1e-8) << sigma << " " << alpha;
    }
    EXPECT_NEAR(risk_at(*pld, 0.5), normal_cdf(-mu / 2.0), 1e-9) << sigma;
    EXPECT_NEAR(advantage(*pld), delta_at(*pld, 0.0), 0.0);
    EXPECT_NEAR(advantage(*pld), static_cast<double>(exact_delta(0.0L, sigma)), 1e-4);
  }
}

TEST(GaussianPld, ValueShape) {
  DiscretizationConfig config;
  config.tail_mass_truncation = 1e-12;
  auto pld = build_gaussian_pld(config, 1.1);
  ASSERT_TRUE(pld.has_value());
  EXPECT_FALSE(pld->add.has_value());
  ASSERT_TRUE(pld->gaussian.has_value());
  EXPECT_EQ(pld->gaussian->noise_multiplier, 1.1);
  EXPECT_EQ(pld->gaussian->tail_probability, std::exp(-50.0) * 0.5);
  EXPECT_EQ(pld->remove.upper_truncation_budget, 5e-13);
  EXPECT_EQ(pld->remove.lower_truncation_budget, 5e-13);
  EXPECT_EQ(pld->remove.discretization, 1e-4);
  EXPECT_EQ(pld->remove.max_grid_size, config.max_grid_size);
  EXPECT_EQ(pld->remove.neg_infinity_mass, 0.0);
  EXPECT_EQ(pld->mc_failure_probability, 0.0);
  EXPECT_EQ(pld->mc_resolution, 0.0);
  double total = pld->remove.infinity_mass;
  for (double p : pld->remove.probabilities) {
    EXPECT_GE(p, 0.0);
    total += p;
  }
  EXPECT_NEAR(total, 1.0, 1e-14);
  // The cut upper tail is about the tail probability.
  EXPECT_GT(pld->remove.infinity_mass, 0.0);
  EXPECT_LT(pld->remove.infinity_mass, 1e-20);
}

TEST(GaussianGrid, DefaultAndWidenedSteps) {
  const GaussianGrid grid = gaussian_grid(DiscretizationConfig{}, 1.1);
  EXPECT_EQ(grid.size(), 185457);
  EXPECT_NEAR(grid.half_width, 9.27, 0.01);
  EXPECT_EQ(grid.step, 1e-4);
  EXPECT_EQ(grid.k_lo, -grid.k_hi);

  for (std::uint64_t m : {1000ull, 5000ull, 92728ull, 100000ull}) {
    DiscretizationConfig config;
    config.max_grid_size = m;
    const GaussianGrid widened = gaussian_grid(config, 1.1);
    const double factor = widened.step / 1e-4;
    const double exponent = std::log2(factor);
    EXPECT_EQ(exponent, std::round(exponent)) << m;
    EXPECT_GE(exponent, 1.0) << m;
    EXPECT_LE(widened.size(), static_cast<__int128>(m) + 2) << m;
    // The step is the finest power-of-two widening that fits.
    EXPECT_GT(2.0 * widened.half_width / (widened.step / 2.0), static_cast<double>(m)) << m;
    auto pld = build_gaussian_pld(config, 1.1);
    ASSERT_TRUE(pld.has_value());
    EXPECT_EQ(pld->remove.discretization, widened.step);
  }
}

TEST(GaussianGrid, UnderflowingTailProbability) {
  // exp(-1000) is 0: the grid is built as for the smallest normal double,
  // while the gaussian field keeps the computed 0.
  DiscretizationConfig config;
  config.log_mass_truncation_bound = -1000.0;
  auto pld = build_gaussian_pld(config, 1.1);
  ASSERT_TRUE(pld.has_value());
  EXPECT_EQ(pld->gaussian->tail_probability, 0.0);
  DiscretizationConfig smallest;
  smallest.log_mass_truncation_bound = -10000.0;
  EXPECT_EQ(gaussian_grid(config, 1.1).half_width, gaussian_grid(smallest, 1.1).half_width);
  // Phi^-1(2.2250738585072014e-308), from scipy.stats.norm.ppf.
  const double z = -37.5193793471445;
  EXPECT_NEAR(gaussian_grid(config, 1.1).half_width, (0.5 - 1.1 * z) / (1.1 * 1.1), 1e-9);
}

// The calling thread and the pool compute the same values: a grid just
// below the threshold runs serially, one at it runs on the pool, and both
// must match a plain loop bit for bit.
TEST(GaussianPld, SerialAndPoolPathsAgree) {
  for (std::size_t n :
       {parallel::kPoolThreshold - 1, parallel::kPoolThreshold, std::size_t{250000}}) {
    std::vector<double> grid(n);
    for (std::size_t i = 0; i < n; ++i)
      grid[i] = -3.0 + 8.0 * static_cast<double>(i) / static_cast<double>(n);
    std::vector<double> serial(n);
    for (std::size_t i = 0; i < n; ++i) serial[i] = gaussian_profile_delta(grid[i], 1.0 / 0.8);
    const std::vector<double> chosen = gaussian_deltas(grid, 1.0 / 0.8);
    const std::vector<double> pooled = gaussian_deltas_job(grid, 1.0 / 0.8);
    ASSERT_EQ(chosen.size(), n);
    ASSERT_EQ(pooled.size(), n);
    EXPECT_EQ(std::memcmp(chosen.data(), serial.data(), n * sizeof(double)), 0) << n;
    EXPECT_EQ(std::memcmp(pooled.data(), serial.data(), n * sizeof(double)), 0) << n;
  }
  // The whole builder against connect-the-dots of serially computed values.
  const DiscretizationConfig config;
  const GaussianGrid grid = gaussian_grid(config, 0.9);
  ASSERT_GE(grid.size(), static_cast<__int128>(parallel::kPoolThreshold));
  const std::vector<double> points = gaussian_grid_points(grid);
  std::vector<double> serial(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    serial[i] = gaussian_profile_delta(points[i], 1.0 / 0.9);
  auto expected =
      connect_the_dots(serial, config.max_grid_size, -grid.half_width, grid.half_width, grid.step);
  auto built = build_gaussian_pld(config, 0.9);
  ASSERT_TRUE(expected.has_value() && built.has_value());
  EXPECT_EQ(built->remove.offset, expected->offset);
  EXPECT_EQ(built->remove.probabilities, expected->probabilities);
  EXPECT_EQ(built->remove.infinity_mass, expected->infinity_mass);
}

TEST(GaussianProfile, MatchesTheClosedFormEverywhere) {
  // Where e^eps and Phi(x - s) are both ordinary doubles the profile is the
  // plain difference; elsewhere the second term is taken in log space.
  for (double sigma : {1e-6, 1e-3, 0.01, 0.02, 0.03, 0.1, 1.0, 30.0}) {
    const double s = 1.0 / sigma;
    const long double mean = static_cast<long double>(s) * s / 2.0L;
    for (double k : {-6.0, -3.0, -1.0, 0.0, 1.0, 3.0, 6.0}) {
      const double eps = static_cast<double>(mean + k * s);
      const long double exact = exact_delta(eps, sigma);
      const double got = gaussian_profile_delta(eps, s);
      // Rounding of the two terms, each about Phi(x) in size, whose
      // difference can be much smaller than either; and the rounding of
      // x = s/2 - eps/s itself, an error of phi(x) per unit of x (the same
      // as moving eps by an ulp).
      const long double x = 0.5L / sigma - eps * static_cast<long double>(sigma);
      const long double first = std::erfc(-x / std::numbers::sqrt2_v<long double>) / 2.0L;
      const long double density =
          std::exp(-x * x / 2.0L) / std::sqrt(2.0L * std::numbers::pi_v<long double>);
      const long double x_rounding = 4.5e-16L * (0.5L * s + std::fabs(eps) / s);
      const long double tolerance =
          1e-13L * exact + 1e-15L * first * (1.0L + x * x) + 2.0L * density * x_rounding;
      EXPECT_NEAR(got, static_cast<double>(exact), static_cast<double>(tolerance) + 1e-300)
          << sigma << " " << eps;
    }
  }
  // Ordinary region: bit for bit the plain difference.
  for (double eps : {-2.0, 0.0, 0.7, 3.0, 600.0}) {
    const double s = 1.0 / 0.03;
    const double x = s * 0.5 - eps / s;
    const double plain =
        normal_cdf(x) - std::exp(eps) * (std::erfc((s - x + 0.0) / std::numbers::sqrt2) / 2.0);
    EXPECT_EQ(gaussian_profile_delta(eps, s), plain > 0.0 ? plain : 0.0) << eps;
  }
  EXPECT_EQ(gaussian_profile_delta(1.0, kNaN), 0.0);
  EXPECT_EQ(gaussian_profile_delta(kNaN, 2.0), 0.0);
  EXPECT_EQ(gaussian_profile_delta(1e6, 2.0), 0.0);
  EXPECT_EQ(gaussian_profile_delta(-1e6, 2.0), 1.0);
}

TEST(GaussianPld, Errors) {
  const DiscretizationConfig config;
  auto small = build_gaussian_pld(config, 0.5e-6);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().display(),
            "Invalid parameter: noise_multiplier must be >= 0.000001, got 0.0000005");
  auto negative = build_gaussian_pld(config, -kInf);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind, ErrorKind::InvalidParameter);

  DiscretizationConfig smallest_grid;
  smallest_grid.max_grid_size = 100000;
  EXPECT_TRUE(build_gaussian_pld(smallest_grid, 1e-6).has_value());

  // A NaN or infinite noise level, or a NaN bound, gives a NaN loss range.
  DiscretizationConfig nan_bound;
  nan_bound.log_mass_truncation_bound = kNaN;
  const struct {
    DiscretizationConfig config;
    double sigma;
  } infinite_cases[] = {{config, kNaN}, {config, kInf}, {nan_bound, 1.1}};
  for (const auto& c : infinite_cases) {
    auto result = build_gaussian_pld(c.config, c.sigma);
    ASSERT_FALSE(result.has_value()) << c.sigma;
    EXPECT_EQ(result.error().error_class(), ErrorClass::ValueError);
    EXPECT_EQ(result.error().display(), "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]")
        << c.sigma;
  }

  const struct {
    double discretization;
    const char* text;
  } step_cases[] = {
      {kNaN, "Invalid parameter: discretization must be finite, got NaN"},
      {kInf, "Invalid parameter: discretization must be finite, got inf"},
      {-kInf, "Invalid parameter: discretization must be finite, got -inf"},
      {0.0, "Invalid parameter: discretization must be positive, got 0"},
      {-1e-4, "Invalid parameter: discretization must be positive, got -0.0001"},
  };
  for (const auto& c : step_cases) {
    DiscretizationConfig bad;
    bad.discretization = c.discretization;
    auto result = build_gaussian_pld(bad, 1.1);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().display(), c.text);
  }

  DiscretizationConfig no_grid;
  no_grid.max_grid_size = 0;
  auto none = build_gaussian_pld(no_grid, 1.1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Invalid parameter: max_grid_size must be positive, got 0");
}

// Every noise level gives a PLD or an error; large ones give nearly perfect
// privacy, as the exact profile does.
TEST(GaussianPld, AnyNoiseLevel) {
  const DiscretizationConfig config = coarse_config();
  for (double sigma :
       {1e-6, 1.0000001e-6, 2e-6, 1e3, 1e10, 1e154, 1e200, std::numeric_limits<double>::max()}) {
    auto pld = build_gaussian_pld(config, sigma);
    ASSERT_TRUE(pld.has_value()) << sigma;
    const double delta = delta_at(*pld, 0.01);
    EXPECT_GE(delta, static_cast<double>(exact_delta(0.01L, sigma)) - 1e-12) << sigma;
    if (sigma >= 1e3) {
      EXPECT_LE(delta, 1e-3) << sigma;
      EXPECT_LE(epsilon_at(*pld, 1e-5), 0.01) << sigma;
    }
  }
  for (double sigma : {-0.0, 0.0, -1.0, 5e-324, 9.99999e-7}) {
    auto pld = build_gaussian_pld(config, sigma);
    ASSERT_FALSE(pld.has_value()) << sigma;
    EXPECT_EQ(pld.error().kind, ErrorKind::InvalidParameter);
  }
}

// Grids beyond memory, and beyond any 64-bit count, end in bad_alloc (the
// binding layer's MemoryError) rather than a fault.
TEST(GaussianPld, GridsTooLargeForMemory) {
  DiscretizationConfig saturated;
  saturated.discretization = 1e-12;
  saturated.max_grid_size = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW((void)build_gaussian_pld(saturated, 1e-6), std::bad_alloc);

  DiscretizationConfig huge;
  huge.discretization = 1e-5;
  huge.max_grid_size = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW((void)build_gaussian_pld(huge, 1e-6), std::bad_alloc);
  // 1.85e11 points: terabytes, refused before anything is allocated.
  huge.discretization = 1e-10;
  EXPECT_THROW((void)build_gaussian_pld(huge, 1.1), std::bad_alloc);
}

// Where ceil(2L / d) passes 2^64, or 2L / d overflows, the step is still
// widened to a grid of about max_grid_size points.
TEST(GaussianPld, ExtremelyFineDiscretization) {
  const struct {
    double discretization;
    double sigma;
  } cases[] = {{1e-20, 1.1}, {1e-300, 1e-4}, {5e-324, 1.0}};
  for (const auto& c : cases) {
    DiscretizationConfig config;
    config.discretization = c.discretization;
    config.max_grid_size = 100000;
    const GaussianGrid grid = gaussian_grid(config, c.sigma);
    EXPECT_LE(grid.size(), 100002) << c.discretization;
    EXPECT_GT(grid.size(), 100000 / 4) << c.discretization;
    auto pld = build_gaussian_pld(config, c.sigma);
    ASSERT_TRUE(pld.has_value()) << c.discretization;
    EXPECT_NEAR(delta_at(*pld, 1.0), static_cast<double>(exact_delta(1.0L, c.sigma)), 1e-3);
  }
}

}  // namespace
}  // namespace zelko
