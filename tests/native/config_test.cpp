#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "numerics/error.hpp"
#include "numerics/floats.hpp"
#include "pld/config.hpp"

namespace zelko {
namespace {

constexpr double inf = kInf;
constexpr double nan = kNaN;

DiscretizationConfig with_mc(double resolution, double failure_probability) {
  DiscretizationConfig config;
  config.mc_resolution = resolution;
  config.mc_failure_probability = failure_probability;
  return config;
}

TEST(Config, DefaultsAreValid) {
  const DiscretizationConfig defaults;
  const auto r = validate_discretization_config(defaults);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->discretization, 1e-4);
  EXPECT_EQ(r->log_mass_truncation_bound, -50.0);
  EXPECT_EQ(r->max_grid_size, 10000000u);
  EXPECT_EQ(r->tail_mass_truncation, 1e-15);
  EXPECT_EQ(r->max_conv_grid, 32768u);
  EXPECT_EQ(r->seed, 42u);
  EXPECT_EQ(r->mc_resolution, 1e-5);
  EXPECT_EQ(r->mc_failure_probability, 1e-6);
}

TEST(Config, ValidationOrderAndTexts) {
  const struct {
    double discretization, log_bound, resolution, failure;
    const char* text;  // nullptr: accepted
  } cases[] = {
      // The first failing check wins.
      {0.0, 0.0, 1.0, nan, "Discretization must be positive, got 0"},
      {-0.001, -50, 0.5, 0.5, "Discretization must be positive, got -0.001"},
      {-0.0, -50, 0.5, 0.5, "Discretization must be positive, got -0"},
      {-inf, -50, 0.5, 0.5, "Discretization must be positive, got -inf"},
      {1e-4, 0.0, 0.0, 0.0, "Log mass truncation bound must be negative, got 0"},
      {1e-4, -0.0, 0.5, 0.5, "Log mass truncation bound must be negative, got -0"},
      {1e-4, inf, 0.5, 0.5, "Log mass truncation bound must be negative, got inf"},
      {1e-4, 3.5, 0.5, 0.5, "Log mass truncation bound must be negative, got 3.5"},
      {1e-4, -50, 1.0, nan, "mc_resolution must be finite and in (0, 1), got 1"},
      {1e-4, -50, 0.0, 0.5, "mc_resolution must be finite and in (0, 1), got 0"},
      {1e-4, -50, -0.0, 0.5, "mc_resolution must be finite and in (0, 1), got -0"},
      {1e-4, -50, -0.25, 0.5, "mc_resolution must be finite and in (0, 1), got -0.25"},
      {1e-4, -50, inf, 0.5, "mc_resolution must be finite and in (0, 1), got inf"},
      {1e-4, -50, nan, 0.5, "mc_resolution must be finite and in (0, 1), got NaN"},
      {1e-4, -50, 1.5, 0.5, "mc_resolution must be finite and in (0, 1), got 1.5"},
      {1e-4, -50, 0.5, nan, "mc_failure_probability must be finite and in (0, 1), got NaN"},
      {1e-4, -50, 0.5, 1.0, "mc_failure_probability must be finite and in (0, 1), got 1"},
      {1e-4, -50, 0.5, -0.0, "mc_failure_probability must be finite and in (0, 1), got -0"},
      {1e-4, -50, 0.5, -inf, "mc_failure_probability must be finite and in (0, 1), got -inf"},
      // Ordered comparisons let NaN through the first two checks; +inf
      // discretization and -inf bound pass too; subnormals pass the last two.
      {nan, nan, 0.5, 0.5, nullptr},
      {inf, -inf, 0.5, 0.5, nullptr},
      {5e-324, -5e-324, 5e-324, 5e-324, nullptr},
      {1e-4, -50, std::nextafter(1.0, 0.0), std::nextafter(1.0, 0.0), nullptr},
  };
  for (const auto& c : cases) {
    DiscretizationConfig config = with_mc(c.resolution, c.failure);
    config.discretization = c.discretization;
    config.log_mass_truncation_bound = c.log_bound;
    const auto r = validate_discretization_config(config);
    if (c.text == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.discretization << " " << c.log_bound << " " << c.resolution
                                 << " " << c.failure << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidParameter);
    EXPECT_EQ(r.error().display(), std::string("Invalid parameter: ") + c.text);
  }
}

TEST(Config, ValidationIgnoresUncheckedFields) {
  // max_grid_size 0, any tail_mass_truncation and the largest seed are
  // accepted, and the record comes back unchanged.
  DiscretizationConfig config;
  config.max_grid_size = 0;
  config.tail_mass_truncation = -1.0;
  config.seed = std::numeric_limits<std::uint64_t>::max();
  for (double tail : {-1.0, nan, inf, -inf}) {
    config.tail_mass_truncation = tail;
    const auto r = validate_discretization_config(config);
    ASSERT_TRUE(r.has_value()) << tail;
    EXPECT_EQ(r->max_grid_size, 0u);
    EXPECT_EQ(r->seed, std::numeric_limits<std::uint64_t>::max());
  }
}

TEST(Config, UnresolvedMass) {
  // f(n) = 1 - (beta / 2n)^(1/n) for r = beta = 0.5: f(4) = 1 - 16^(-1/4) = 0.5.
  EXPECT_EQ(mc_unresolved_mass(1, 0.5), 0.75);
  EXPECT_NEAR(mc_unresolved_mass(2, 0.5), 1.0 - std::sqrt(0.125), 1e-15);
  EXPECT_NEAR(mc_unresolved_mass(3, 0.5), 1.0 - std::cbrt(0.5 / 6.0), 1e-15);
  EXPECT_GT(mc_unresolved_mass(3, 0.5), 0.5);
  EXPECT_LE(mc_unresolved_mass(4, 0.5), 0.5);
  EXPECT_NEAR(mc_unresolved_mass(4, 0.5), 0.5, 1e-16);
  for (std::uint64_t n : {1u, 7u, 1000u, 123456789u}) {
    const double closed_form =
        1.0 - std::pow(1e-6 / (2.0 * static_cast<double>(n)), 1.0 / static_cast<double>(n));
    EXPECT_NEAR(mc_unresolved_mass(n, 1e-6), closed_form, 1e-14) << n;
  }
}

TEST(Config, SampleCounts) {
  const struct {
    double resolution, failure;
    std::uint64_t samples;
  } cases[] = {
      {1e-5, 1e-6, 2940252}, {0.001, 1e-6, 24608}, {0.1, 1e-6, 188}, {0.5, 0.5, 4}, {0.9, 0.1, 2},
  };
  for (const auto& c : cases) {
    const auto n = resolve_num_mc_samples(with_mc(c.resolution, c.failure));
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_EQ(*n, c.samples) << c.resolution << " " << c.failure;
  }
  // r above f(1) = 1 - beta / 2 needs a single sample.
  const auto one = resolve_num_mc_samples(with_mc(0.9, 0.5));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 1u);
}

TEST(Config, SampleCountFailures) {
  const struct {
    double resolution, failure;
    std::string text;
  } cases[] = {
      {1e-20, 1e-6, "requested mc_resolution=0.00000000000000000001 requires too many samples"},
      {5e-324, 0.5,
       "requested mc_resolution=0." + std::string(323, '0') + "5 requires too many samples"},
      // The resolution is examined before the failure probability.
      {1.0, nan, "mc_resolution must be finite and in (0, 1), got 1"},
      {nan, 2.0, "mc_resolution must be finite and in (0, 1), got NaN"},
      {0.5, 0.0, "mc_failure_probability must be finite and in (0, 1), got 0"},
      {0.5, inf, "mc_failure_probability must be finite and in (0, 1), got inf"},
  };
  for (const auto& c : cases) {
    const auto n = resolve_num_mc_samples(with_mc(c.resolution, c.failure));
    ASSERT_FALSE(n.has_value()) << c.text;
    EXPECT_EQ(n.error().kind, ErrorKind::InvalidParameter);
    EXPECT_EQ(n.error().display(), "Invalid parameter: " + c.text);
  }
}

// The least n with (beta / 2n)^(1/n) >= 1 - r, found independently of the
// library: in long double, where the quotient of a subnormal beta does not
// underflow, by a fixed-point iteration on ln beta - ln 2n + n c = 0
// (c = -ln(1 - r)) followed by a local search.
std::uint64_t reference_samples(double r, double beta) {
  const long double log_beta = std::log(static_cast<long double>(beta));
  const long double c = -std::log1p(-static_cast<long double>(r));
  auto enough = [&](std::uint64_t n) {
    const long double x = static_cast<long double>(n);
    return log_beta - std::log(2.0L * x) + x * c >= 0.0L;
  };
  long double estimate = 1.0L;
  for (int i = 0; i < 200; ++i) {
    estimate = std::max(1.0L, (std::log(2.0L * estimate) - log_beta) / c);
  }
  auto n = static_cast<std::uint64_t>(std::floor(estimate));
  if (n < 1) n = 1;
  while (n > 1 && enough(n - 1)) --n;
  while (!enough(n)) ++n;
  return n;
}

TEST(Config, SampleCountsMatchAnIndependentComputation) {
  // Normal failure probabilities and subnormal ones down to the smallest
  // double, whose quotient beta / 2n underflows for every n. Resolutions stay
  // below 0.99: closer to 1, f(n) itself rounds to the nearest double below 1
  // and the double and long double answers legitimately part.
  const double failures[] = {0.5,    1e-6,   1e-100, 2.2e-308, 1e-310, 1e-315,
                             1e-318, 1e-320, 1e-322, 1e-323,   5e-324};
  const double resolutions[] = {1e-5, 1e-4, 1e-3, 0.01, 0.05, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99};
  for (double beta : failures) {
    for (double r : resolutions) {
      if (beta == 0.5 && r == 0.5) continue;  // an exact tie at n = 4, tested above
      const auto n = resolve_num_mc_samples(with_mc(r, beta));
      ASSERT_TRUE(n.has_value()) << r << " " << beta << ": " << n.error().display();
      EXPECT_EQ(*n, reference_samples(r, beta)) << "r=" << r << " beta=" << beta;
    }
  }
}

TEST(Config, SubnormalFailureProbabilityGivesAFiniteCount) {
  // With beta = 5e-324 the quotient beta / 2n is 0 in doubles for every n;
  // the count must still be the least n whose band resolves r.
  const auto n = resolve_num_mc_samples(with_mc(1e-5, 5e-324));
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(*n, reference_samples(1e-5, 5e-324));
  EXPECT_LE(mc_unresolved_mass(*n, 5e-324), 1e-5);
  EXPECT_GT(mc_unresolved_mass(*n - 1, 5e-324), 1e-5);
  EXPECT_TRUE(std::isfinite(mc_unresolved_mass(1, 5e-324)));
  EXPECT_LT(mc_unresolved_mass(1u << 20, 5e-324), 1.0);
}

}  // namespace
}  // namespace zelko
