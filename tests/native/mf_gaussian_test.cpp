/*
 * Checks that build_mf_gaussian_pld accounts a run as one Gaussian mechanism at the noise ratio
 * sigma/sensitivity, with a remove PMF bit-identical to build_gaussian_pld at that ratio. It also
 * pins the exact refusal texts and the order of validation: noise multiplier first, then
 * sensitivity, then the ratio's bounds, and only then the discretization settings. Further cases
 * check that grids just below and above the pool limit give the same bits, and that an
 * unallocatable grid throws std::bad_alloc instead of returning an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "pld/gaussian.hpp"
#include "pld/mf_gaussian.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::bit_identical;
using testing::error_text;

// Sets only the step and the grid cap; every other field keeps its default, which the
// truncation-budget checks below depend on.
DiscretizationConfig coarse(double discretization = 1e-3, std::uint64_t max_grid_size = 10000000) {
  DiscretizationConfig config;
  config.discretization = discretization;
  config.max_grid_size = max_grid_size;
  return config;
}

// The run accounted as one Gaussian mechanism: the PMF of the Gaussian
// builder at the noise ratio, bit for bit, without the Gaussian origin.
TEST(MfGaussianPld, IsTheGaussianPldOfTheNoiseRatio) {
  const struct {
    double sigma;
    double sensitivity;
    DiscretizationConfig config;
  } cases[] = {
      {1.1, 1.0, DiscretizationConfig{}},
      {3.0, 2.5, coarse()},
      {1.0, 100.0, coarse()},           // r = 0.01, the smallest accepted
      {1000.0, 1.0, coarse()},          // r = 1000, the largest
      {0.7, 0.35, coarse(1e-4, 5000)},  // a widened step
      {5e-300, 1e-300, coarse()},       // tiny operands, an ordinary ratio
      {1.5e308, 1e306, coarse()},
  };
  for (const auto& c : cases) {
    // The ratio the mf builder must reduce to, e.g. 3.0 / 2.5 = 1.2, or 5e-300 / 1e-300 = 5 for
    // tiny but ordinary operands.
    const double r = c.sigma / c.sensitivity;
    auto mf = build_mf_gaussian_pld(c.config, c.sigma, c.sensitivity);
    auto gaussian = build_gaussian_pld(c.config, r);
    ASSERT_TRUE(mf.has_value() && gaussian.has_value()) << error_text(mf);
    EXPECT_TRUE(bit_identical(mf->remove, gaussian->remove)) << c.sigma << " / " << c.sensitivity;
    EXPECT_EQ(mf->remove.max_grid_size, c.config.max_grid_size);
    // The default tail-mass truncation is split evenly: half goes to the upper tail and half to
    // the lower.
    EXPECT_EQ(mf->remove.upper_truncation_budget, c.config.tail_mass_truncation * 0.5);
    EXPECT_EQ(mf->remove.lower_truncation_budget, c.config.tail_mass_truncation * 0.5);
    // The result keeps no Gaussian origin, no add side and zero Monte Carlo fields, so callers
    // cannot tell it from a plain PMF.
    EXPECT_FALSE(mf->gaussian.has_value());
    EXPECT_FALSE(mf->add.has_value());
    EXPECT_EQ(mf->mc_failure_probability, 0.0);
    EXPECT_EQ(mf->mc_resolution, 0.0);
  }
}

TEST(MfGaussianPld, Refusals) {
  // Appended to messages for ratios below the minimum; high_tail is appended to messages for
  // ratios above the maximum.
  const std::string low_tail =
      " The mechanism provides too little privacy for accurate accounting.";
  const std::string high_tail = " Consider using identity_pld() for near-perfect privacy.";
  DiscretizationConfig nan_step;
  nan_step.discretization = kNaN;
  DiscretizationConfig inf_step;
  inf_step.discretization = kInf;
  DiscretizationConfig zero_step;
  zero_step.discretization = 0.0;
  DiscretizationConfig nan_bound;
  nan_bound.log_mass_truncation_bound = kNaN;
  DiscretizationConfig no_grid;
  no_grid.max_grid_size = 0;
  // Each case pairs inputs with the exact error text; where several inputs are bad, the expected
  // message shows which check runs first.
  const struct {
    double sigma;
    double sensitivity;
    DiscretizationConfig config;
    std::string message;
  } cases[] = {
      {0.0, 1.0, {}, "Invalid parameter: noise_multiplier must be a positive finite number, got 0"},
      {-0.0,
       1.0,
       {},
       "Invalid parameter: noise_multiplier must be a positive finite number, got -0"},
      {-1.0,
       1.0,
       {},
       "Invalid parameter: noise_multiplier must be a positive finite number, got -1"},
      {kInf,
       1.0,
       {},
       "Invalid parameter: noise_multiplier must be a positive finite number, got inf"},
      {kNaN,
       1.0,
       {},
       "Invalid parameter: noise_multiplier must be a positive finite number, got NaN"},
      // The noise multiplier is looked at first.
      {kNaN,
       kNaN,
       {},
       "Invalid parameter: noise_multiplier must be a positive finite number, got NaN"},
      {1.0, -1.0, {}, "Invalid parameter: sensitivity must be a positive finite number, got -1"},
      {1.0, 0.0, {}, "Invalid parameter: sensitivity must be a positive finite number, got 0"},
      {1.0, -kInf, {}, "Invalid parameter: sensitivity must be a positive finite number, got -inf"},
      {0.5,
       100.0,
       {},
       "Invalid parameter: effective noise multiplier σ/S = 5.000000e-3 is below minimum "
       "1.000000e-2 (noise_multiplier=0.5, sensitivity=100)." +
           low_tail},
      {2000.0,
       1.0,
       {},
       "Invalid parameter: effective noise multiplier σ/S = 2.000000e3 exceeds maximum "
       "1.000000e3 (noise_multiplier=2000, sensitivity=1)." +
           high_tail},
      // Ratios that overflow or underflow.
      {1e300,
       1e-300,
       {},
       "Invalid parameter: effective noise multiplier σ/S = inf exceeds maximum 1.000000e3 "
       "(noise_multiplier=" +
           format_float(1e300) + ", sensitivity=" + format_float(1e-300) + ")." + high_tail},
      {5e-324,
       1e300,
       {},
       "Invalid parameter: effective noise multiplier σ/S = 0.000000e0 is below minimum "
       "1.000000e-2 (noise_multiplier=" +
           format_float(5e-324) + ", sensitivity=" + format_float(1e300) + ")." + low_tail},
      // The settings are looked at only after the parameters.
      {0.5, 100.0, nan_step,
       "Invalid parameter: effective noise multiplier σ/S = 5.000000e-3 is below minimum "
       "1.000000e-2 (noise_multiplier=0.5, sensitivity=100)." +
           low_tail},
      {1.0, 1.0, nan_step, "Invalid parameter: discretization must be finite, got NaN"},
      {1.0, 1.0, inf_step, "Invalid parameter: discretization must be finite, got inf"},
      {1.0, 1.0, zero_step, "Invalid parameter: discretization must be positive, got 0"},
      {1.0, 1.0, nan_bound, "Infinite bounds: Infinite epsilon bounds: [NaN, NaN]"},
      {1.0, 1.0, no_grid, "Invalid parameter: max_grid_size must be positive, got 0"},
  };
  // The sigma and sensitivity are streamed on failure because the message alone may not say which
  // case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(build_mf_gaussian_pld(c.config, c.sigma, c.sensitivity)), c.message)
        << c.sigma << " " << c.sensitivity;
  }
}

TEST(MfGaussianPld, SerialAndPoolPathsAgree) {
  // Builders on both sides of the threshold: the widened grids hold at most
  // max_grid_size + 2 points, so limits of 9990 and 10000 fall on either side.
  for (std::uint64_t limit : {std::uint64_t{9990}, std::uint64_t{10000}, std::uint64_t{20000}}) {
    const DiscretizationConfig config = coarse(1e-6, limit);
    const GaussianGrid grid = gaussian_grid(config, 0.8);
    // The cast widens the comparison so that limit + 2 cannot wrap even for a very large limit.
    EXPECT_LE(grid.size(), static_cast<__int128>(limit) + 2);
    // 1.6 / 2.0 = 0.8, the same ratio passed to gaussian_grid and build_gaussian_pld, so all three
    // see one grid.
    auto mf = build_mf_gaussian_pld(config, 1.6, 2.0);
    auto gaussian = build_gaussian_pld(config, 0.8);
    ASSERT_TRUE(mf.has_value() && gaussian.has_value());
    EXPECT_TRUE(bit_identical(mf->remove, gaussian->remove)) << limit;
  }
}

TEST(MfGaussianPld, GridsTooLargeForMemory) {
  DiscretizationConfig huge;
  // A step of 1e-12 with no effective cap asks for more points than memory holds; the failure
  // surfaces as std::bad_alloc, not as an error value.
  huge.discretization = 1e-12;
  huge.max_grid_size = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW((void)build_mf_gaussian_pld(huge, 1.0, 1.0), std::bad_alloc);
}

}  // namespace
}  // namespace zelko
