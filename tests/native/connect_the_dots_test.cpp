#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "pld/gaussian.hpp"
#include "pld/pmf/connect_the_dots.hpp"
#include "stop_probe.hpp"

namespace zelko {
namespace {

// delta(eps) of a grid PMF, straight from the definition
// I + sum over losses l > eps of p (1 - e^(eps - l)), in long double.
double profile_of(const DensePmf& pmf, double eps) {
  long double delta = pmf.infinity_mass;
  for (std::size_t i = 0; i < pmf.probabilities.size(); ++i) {
    const long double loss = static_cast<long double>(pmf.discretization) *
                             static_cast<long double>(pmf.offset + static_cast<std::int64_t>(i));
    if (loss > eps)
      delta += pmf.probabilities[i] * -std::expm1(static_cast<long double>(eps) - loss);
  }
  return static_cast<double>(delta);
}

// The profile of explicit masses at loss indices first, first + 1, ...
std::vector<double> profile_samples(const std::vector<double>& masses, std::int64_t first,
                                    double infinity_mass, double step, std::int64_t k0,
                                    std::int64_t k1) {
  DensePmf source;
  source.probabilities = masses;
  source.offset = first;
  source.discretization = step;
  source.infinity_mass = infinity_mass;
  std::vector<double> deltas;
  for (std::int64_t k = k0; k <= k1; ++k)
    deltas.push_back(profile_of(source, static_cast<double>(k) * step));
  return deltas;
}

TEST(ConnectTheDots, SingleValue) {
  const std::vector<double> one{0.3};
  auto pmf = connect_the_dots(one, 77, 2.5, 2.5, 0.5);
  ASSERT_TRUE(pmf.has_value());
  EXPECT_EQ(pmf->offset, 5);
  ASSERT_EQ(pmf->probabilities.size(), 1u);
  EXPECT_EQ(pmf->probabilities[0], 1.0 - 0.3);
  EXPECT_EQ(pmf->infinity_mass, 0.3);
  EXPECT_EQ(pmf->discretization, 0.5);
  EXPECT_EQ(pmf->max_grid_size, 77u);
  EXPECT_EQ(pmf->neg_infinity_mass, 0.0);
  EXPECT_EQ(pmf->upper_truncation_budget, 0.0);
  EXPECT_EQ(pmf->lower_truncation_budget, 0.0);

  for (double delta : {1.0, 1.5}) {
    const std::vector<double> full{delta};
    auto none = connect_the_dots(full, 10, 2.5, 2.5, 0.5);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->probabilities.empty());
    EXPECT_EQ(none->infinity_mass, delta);
  }
}

// Connect-the-dots is exact for a PMF whose atoms sit on the grid: sampling
// its profile at the grid points and discretizing gives the masses back.
TEST(ConnectTheDots, RecoversGridSupportedPmf) {
  const std::vector<double> masses{0.1, 0.25, 0.0, 0.3, 0.2};
  const double infinity_mass = 0.15;
  for (double step : {0.05, 0.7, 3.0}) {
    // Grid from two points below the lowest atom to one above the highest.
    const auto deltas = profile_samples(masses, -1, infinity_mass, step, -3, 4);
    // Bounds half a step inside the end points: rounding cannot move them.
    auto pmf = connect_the_dots(deltas, 1000, -2.5 * step, 3.5 * step, step);
    ASSERT_TRUE(pmf.has_value());
    // Round-off may leave a speck of mass next to the atoms; compare by index.
    for (std::int64_t k = -3; k <= 4; ++k) {
      const std::int64_t i = k - pmf->offset;
      const double got = (i >= 0 && i < static_cast<std::int64_t>(pmf->probabilities.size()))
                             ? pmf->probabilities[static_cast<std::size_t>(i)]
                             : 0.0;
      const double want = (k >= -1 && k <= 3) ? masses[static_cast<std::size_t>(k + 1)] : 0.0;
      EXPECT_NEAR(got, want, 1e-13) << step << " " << k;
    }
    EXPECT_NEAR(pmf->infinity_mass, infinity_mass, 1e-15);
  }
}

TEST(ConnectTheDots, ReproducesSamplesAndStaysAboveBetweenPoints) {
  // A smooth profile that is convex in e^eps: that of a PMF off the grid.
  DensePmf fine;
  fine.discretization = 0.001;
  fine.offset = -500;
  fine.probabilities.assign(2001, 1.0 / 2001.0);
  const double step = 0.1;
  std::vector<double> deltas;
  for (int k = -6; k <= 16; ++k) deltas.push_back(profile_of(fine, k * step));
  auto pmf = connect_the_dots(deltas, 1000, -0.6, 1.6, step);
  ASSERT_TRUE(pmf.has_value());
  for (int k = -6; k <= 16; ++k) {
    EXPECT_NEAR(profile_of(*pmf, k * step), deltas[k + 6], 1e-14) << k;
  }
  for (double eps = -0.6; eps < 1.6; eps += 0.0137) {
    EXPECT_GE(profile_of(*pmf, eps), profile_of(fine, eps) - 1e-14) << eps;
  }
  double total = pmf->infinity_mass;
  for (double p : pmf->probabilities) total += p;
  EXPECT_NEAR(total, 1.0, 1e-15);
}

TEST(ConnectTheDots, MonotoneFix) {
  const std::vector<double> bumpy{0.5, 0.6, 0.2};
  const std::vector<double> fixed{0.5, 0.5, 0.2};
  auto a = connect_the_dots(bumpy, 100, 0.0, 2.0, 1.0);
  auto b = connect_the_dots(fixed, 100, 0.0, 2.0, 1.0);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->offset, b->offset);
  EXPECT_EQ(a->probabilities, b->probabilities);
  EXPECT_EQ(a->infinity_mass, b->infinity_mass);
}

TEST(ConnectTheDots, StoresOnlyThePositiveSpan) {
  // Flat at 1 below index 2 and flat at 0 above index 5: no mass there.
  const std::vector<double> deltas{1.0, 1.0, 1.0, 0.6, 0.3, 0.0, 0.0, 0.0};
  auto pmf = connect_the_dots(deltas, 100, 0.0, 7.0, 1.0);
  ASSERT_TRUE(pmf.has_value());
  EXPECT_EQ(pmf->offset, 3);
  ASSERT_EQ(pmf->probabilities.size(), 3u);
  for (double p : pmf->probabilities) EXPECT_GT(p, 0.0);
  EXPECT_EQ(pmf->infinity_mass, 0.0);

  const std::vector<double> flat{0.4, 0.4, 0.4};
  auto none = connect_the_dots(flat, 100, 0.0, 2.0, 1.0);
  ASSERT_TRUE(none.has_value());
  // The finite mass 1 - 0.4 sits at the lowest point.
  EXPECT_EQ(none->offset, 0);
  ASSERT_EQ(none->probabilities.size(), 1u);
  EXPECT_NEAR(none->probabilities[0], 0.6, 1e-16);

  const std::vector<double> ones{1.0, 1.0, 1.0};
  auto empty = connect_the_dots(ones, 100, 0.0, 2.0, 1.0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->probabilities.empty());
  EXPECT_EQ(empty->infinity_mass, 1.0);
}

// Above a step of about 709.78, e^step is infinite. The masses must still
// come out finite, and the PMF must report the sampled profile rather than
// an empty PMF that claims perfect privacy.
TEST(ConnectTheDots, HugeStepsStayFinite) {
  const std::vector<double> deltas{1.0, 0.6, 0.2, 0.05};
  for (double step : {700.0, 709.0, 710.0, 1000.0, 1e5, 1e300}) {
    auto pmf = connect_the_dots(deltas, 100, -step, 2 * step, step);
    ASSERT_TRUE(pmf.has_value()) << step;
    ASSERT_EQ(pmf->probabilities.size(), 3u) << step;
    EXPECT_EQ(pmf->offset, 0);
    const double expected[] = {0.4, 0.4, 0.15};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::isfinite(pmf->probabilities[i]));
      EXPECT_NEAR(pmf->probabilities[i], expected[i], 1e-15) << step << " " << i;
    }
    EXPECT_EQ(pmf->infinity_mass, 0.05);
    // The profile at the grid points below the top is the sample itself.
    EXPECT_NEAR(profile_of(*pmf, 0.0), 0.6, 1e-15) << step;
    EXPECT_NEAR(profile_of(*pmf, step), 0.2, 1e-15) << step;
  }
}

// Bounds far beyond the index range saturate to its ends: a single point
// there sits at index 2^63 - 1 without any index sum overflowing.
TEST(ConnectTheDots, SaturatedSinglePoint) {
  const std::vector<double> one{0.25};
  auto top = connect_the_dots(one, 10, 1e300, 1e300, 1.0);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->offset, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(top->probabilities, std::vector<double>{0.75});
  auto bottom = connect_the_dots(one, 10, -1e300, -1e300, 1.0);
  ASSERT_TRUE(bottom.has_value());
  EXPECT_EQ(bottom->offset, std::numeric_limits<std::int64_t>::min());
}

TEST(ConnectTheDots, Errors) {
  const std::vector<double> two{0.5, 0.1};
  auto infinite = connect_the_dots(two, 10, -kInf, kInf, 0.1);
  ASSERT_FALSE(infinite.has_value());
  EXPECT_EQ(infinite.error().kind, ErrorKind::InfiniteBounds);
  EXPECT_EQ(infinite.error().error_class(), ErrorClass::ValueError);
  EXPECT_EQ(infinite.error().display(), "Infinite bounds: Infinite epsilon bounds: [-inf, inf]");
  auto nan = connect_the_dots(two, 10, kNaN, 1.0, 0.1);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().display(), "Infinite bounds: Infinite epsilon bounds: [NaN, 1]");

  const std::vector<double> three{0.5, 0.3, 0.1};
  auto short_array = connect_the_dots(three, 10, 0.0, 3.0, 1.0);
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().error_class(), ErrorClass::RuntimeError);
  EXPECT_EQ(short_array.error().display(),
            "Numerical error: Delta array size mismatch: got 3, expected 4");

  // Bounds far beyond the index range saturate; the count is formed without
  // overflow.
  auto saturated = connect_the_dots(three, 10, -1e300, 1e300, 1.0);
  ASSERT_FALSE(saturated.has_value());
  EXPECT_EQ(saturated.error().display(),
            "Numerical error: Delta array size mismatch: got 3, expected 18446744073709551616");

  // A grid that ends one step below its start needs no values.
  auto empty = connect_the_dots({}, 10, 1.0, -0.5, 1.0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ErrorKind::Numerical);

  for (double step : {0.0, -1.0, kInf, kNaN}) {
    auto bad = connect_the_dots(two, 10, 0.0, 1.0, step);
    ASSERT_FALSE(bad.has_value()) << step;
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidParameter);
  }
  auto bad = connect_the_dots(two, 10, 0.0, 1.0, kNaN);
  EXPECT_EQ(bad.error().display(),
            "Invalid parameter: grid step must be finite and positive, got NaN");
}

// The shared probe: counts its runs and stops a call at a chosen one.
using testing::counting_probe;
using testing::kNever;
using testing::probe_calls;
using testing::stop_at_call;

TEST(ConnectTheDots, StopsAtEveryCheckPointAndKeepsItsResultOtherwise) {
  // The Gaussian profile on a grid of several blocks; a power-of-two step
  // makes the bounds exact multiples of it.
  const double step = 0x1p-13;
  const std::int64_t k0 = -90000;
  const std::int64_t k1 = 90000;
  std::vector<double> deltas;
  for (std::int64_t k = k0; k <= k1; ++k) {
    deltas.push_back(gaussian_profile_delta(static_cast<double>(k) * step, 1.0));
  }
  const double lo = static_cast<double>(k0) * step;
  const double hi = static_cast<double>(k1) * step;
  const auto plain = connect_the_dots(deltas, 1u << 30, lo, hi, step);
  ASSERT_TRUE(plain.has_value());

  int checks = 0;
  {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(kNever);
    const auto checked = connect_the_dots(deltas, 1u << 30, lo, hi, step);
    checks = probe_calls;
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->probabilities, plain->probabilities);
    EXPECT_EQ(checked->offset, plain->offset);
    EXPECT_EQ(checked->infinity_mass, plain->infinity_mass);
  }
  // Every pass over the grid (the copy, the monotone fix, the masses, the
  // carry, the sum, the stored span) checks between its blocks: ceil(m / kBlock) - 1 times.
  const int blocks = static_cast<int>((deltas.size() + interrupt::kBlock - 1) / interrupt::kBlock);
  ASSERT_GE(blocks, 3);
  EXPECT_GE(checks, 6 * (blocks - 1));
  for (int k = 1; k <= checks; ++k) {
    interrupt::Scope scope(&counting_probe);
    stop_at_call(k);
    EXPECT_THROW(connect_the_dots(deltas, 1u << 30, lo, hi, step), interrupt::Stopped) << k;
  }
}

}  // namespace
}  // namespace zelko
