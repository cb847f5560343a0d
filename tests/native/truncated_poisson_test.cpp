#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "amplification/parallel_poisson.hpp"
#include "amplification/poisson.hpp"
#include "amplification/truncated_poisson.hpp"
#include "numerics/special.hpp"
#include "pld/gaussian.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::bit_identical;
using testing::error_text;

TEST(LogSinh, AgreesWithLongDouble) {
  for (double x : {1e-300, 1e-9, 1e-8, 1e-5, 0.01, 0.5, 1.0, 3.0, 20.0, 400.0, 1e6}) {
    const long double exact = x > 10000 ? static_cast<long double>(x) - std::log(2.0L)
                                        : std::log(std::sinh(static_cast<long double>(x)));
    EXPECT_NEAR(log_sinh(x), static_cast<double>(exact),
                1e-15 * std::fabs(static_cast<double>(exact)) + 1e-16)
        << x;
  }
}

TEST(SubsampledGaussian, ReplaceAtZeroIsTheTotalVariation) {
  for (double sigma : {0.3, 1.0, 4.0}) {
    for (double q : {0.001, 0.2, 0.7}) {
      const double expected = q * (normal_cdf(1.0 / sigma) - normal_cdf(-1.0 / sigma));
      EXPECT_NEAR(subsampled_gaussian_delta(Adjacency::Replace, 0.0, sigma, 1.0, q), expected,
                  1e-15)
          << sigma << " " << q;
    }
  }
}

TEST(SubsampledGaussian, RateNextToOneIsThePlainGaussian) {
  const double q = 1.0 - 1e-16;
  for (double eps : {-1.0, 0.0, 0.5, 3.0}) {
    EXPECT_EQ(subsampled_gaussian_delta(Adjacency::Remove, eps, 0.8, 1.0, q),
              gaussian_profile_delta(eps, 1.0 / 0.8));
    EXPECT_EQ(subsampled_gaussian_delta(Adjacency::Add, eps, 0.8, 1.0, q),
              gaussian_profile_delta(eps, 1.0 / 0.8));
    EXPECT_EQ(subsampled_gaussian_delta(Adjacency::Replace, eps, 0.8, 1.0, q),
              gaussian_profile_delta(eps, 2.0 / 0.8));
  }
  // The loss ranges of add and remove are then the Gaussian ones, unmapped.
  const LossRange remove = subsampled_gaussian_loss_range(Adjacency::Remove, 0.8, q, -50.0);
  const double v = 0.8 * normal_quantile(std::exp(-50.0) * 0.5);
  EXPECT_DOUBLE_EQ(remove.lo, (v - 0.5) / 0.64);
  EXPECT_DOUBLE_EQ(remove.hi, (-0.5 - (v - 1.0)) / 0.64);
}

// delta_QP(eps) = 1 - e^eps + e^eps delta_PQ(-eps) for any pair; the replace pair is its own
// mirror image, so it is tied to itself.
TEST(SubsampledGaussian, DirectionsAreTiedByDuality) {
  for (double sigma : {0.4, 1.0, 2.5}) {
    for (double q : {0.01, 0.3}) {
      for (double eps : {0.002, 0.1, 0.7, 2.0}) {
        const double e = std::exp(eps);
        const double add = subsampled_gaussian_delta(Adjacency::Add, eps, sigma, 1.0, q);
        const double remove = subsampled_gaussian_delta(Adjacency::Remove, -eps, sigma, 1.0, q);
        EXPECT_NEAR(add, 1.0 - e + e * remove, 1e-13 + 1e-9 * add)
            << sigma << " " << q << " " << eps;
        const double replace = subsampled_gaussian_delta(Adjacency::Replace, eps, sigma, 1.0, q);
        const double mirrored = subsampled_gaussian_delta(Adjacency::Replace, -eps, sigma, 1.0, q);
        EXPECT_NEAR(replace, 1.0 - e + e * mirrored, 1e-13 + 1e-9 * replace);
      }
    }
  }
}

// Two independent roads to the same profile: the closed form here and the root search of
// the Gaussian mixture with one shift.
TEST(SubsampledGaussian, AgreesWithTheOneShiftMixture) {
  for (double sigma : {0.5, 1.0, 3.0}) {
    for (double q : {0.02, 0.4}) {
      const BinomialMixture b = binomial_gaussian_mixture(sigma, q, 1, -50.0);
      for (double eps : {-0.5, 0.0, 0.01, 0.3, 1.5, 4.0}) {
        for (Adjacency a : {Adjacency::Remove, Adjacency::Add}) {
          const double closed = subsampled_gaussian_delta(a, eps, sigma, 1.0, q);
          const double mixture = mixture_gaussian_delta(a, b.mixture, eps);
          EXPECT_NEAR(closed, mixture, 1e-14 + 1e-10 * closed) << sigma << " " << q << " " << eps;
        }
      }
    }
  }
}

// Past eps = 709.78, where e^eps overflows, the profiles of a small noise are still the mass
// of the loss above eps: with sigma = 0.01 the loss of a sampled record is about
// N(5000, 100^2), so delta_remove(1000) is q to many digits.
TEST(SubsampledGaussian, SmallNoiseBeyondTheOverflowOfExp) {
  EXPECT_NEAR(subsampled_gaussian_delta(Adjacency::Remove, 1000.0, 0.01, 1.0, 0.1), 0.1, 1e-12);
  // Replace at noise 0.02: the loss of a swapped record is about N(1248, 50^2), so nearly
  // all of its mass q lies above 1000 (the rest, about 3.6e-7 of it, below).
  const double replace = subsampled_gaussian_delta(Adjacency::Replace, 1000.0, 0.02, 1.0, 0.1);
  EXPECT_GT(replace, 0.1 * (1 - 1e-6));
  EXPECT_LT(replace, 0.1 * (1 - 1e-7));
  // Tiny epsilons far below the grid step of any usual configuration stay continuous.
  const double at_zero = subsampled_gaussian_delta(Adjacency::Replace, 0.0, 2.0, 1.0, 0.9);
  EXPECT_NEAR(subsampled_gaussian_delta(Adjacency::Replace, 1e-300, 2.0, 1.0, 0.9), at_zero, 1e-15);
  EXPECT_NEAR(subsampled_gaussian_delta(Adjacency::Replace, -1e-300, 2.0, 1.0, 0.9), at_zero,
              1e-15);
}

DiscretizationConfig coarse() {
  DiscretizationConfig config;
  config.discretization = 1e-3;
  return config;
}

TEST(TruncatedPoisson, FallsBackToPlainPoisson) {
  const DiscretizationConfig config = coarse();
  auto gaussian = build_gaussian_pld(config, 0.9);
  ASSERT_TRUE(gaussian.has_value());
  auto plain = poisson_transform(*gaussian, 0.01);
  ASSERT_TRUE(plain.has_value());
  // No batch can overflow, or it overflows with probability 0 in double precision (about
  // e^-4300 for 2000 of 10000 records at rate 0.01).
  for (auto [b, n] :
       {std::pair<std::uint64_t, std::uint64_t>{100, 100}, {500, 20}, {2000, 10000}}) {
    auto pld = truncated_poisson_gaussian_pld(config, 0.9, 0.01, b, n);
    ASSERT_TRUE(pld.has_value()) << error_text(pld);
    EXPECT_TRUE(bit_identical(pld->remove, plain->remove)) << b << " " << n;
    EXPECT_TRUE(bit_identical(*pld->add, *plain->add));
  }
}

TEST(TruncatedPoisson, TruncatedRoadShape) {
  const DiscretizationConfig config = coarse();
  auto pld = truncated_poisson_gaussian_pld(config, 1.0, 0.1, 8, 100);
  ASSERT_TRUE(pld.has_value()) << error_text(pld);
  ASSERT_TRUE(pld->add.has_value());
  EXPECT_FALSE(pld->gaussian.has_value());
  EXPECT_TRUE(bit_identical(pld->remove, *pld->add));
  EXPECT_EQ(pld->remove.upper_truncation_budget, config.tail_mass_truncation * 0.5);
  EXPECT_EQ(pld->add->lower_truncation_budget, config.tail_mass_truncation * 0.5);
  // The grid spans the union of the three loss ranges.
  const double t = binomial_sf(7, 99, 0.1);
  const double r = (binomial_sf(8, 100, 0.1) * 8.0 / 100.0) / t;
  const LossRange ranges[] = {subsampled_gaussian_loss_range(Adjacency::Add, 1.0, 0.1, -50.0),
                              subsampled_gaussian_loss_range(Adjacency::Remove, 1.0, 0.1, -50.0),
                              subsampled_gaussian_loss_range(Adjacency::Replace, 0.5, r, -50.0)};
  double lo = ranges[0].lo, hi = ranges[0].hi;
  for (const LossRange& range : ranges) {
    lo = std::min(lo, range.lo);
    hi = std::max(hi, range.hi);
  }
  // The replace range is the widest here; the masses lie inside the union.
  EXPECT_LT(ranges[2].lo, std::min(ranges[0].lo, ranges[1].lo));
  EXPECT_GE(pld->remove.offset, static_cast<std::int64_t>(std::floor(lo / 1e-3)));
  EXPECT_LE(pld->remove.offset + static_cast<std::int64_t>(pld->remove.probabilities.size()) - 1,
            static_cast<std::int64_t>(std::ceil(hi / 1e-3)));
}

TEST(TruncatedPoisson, SerialAndPoolAgree) {
  const TruncatedPoissonProfile profile{0.8, 1.0, 0.05, 0.3, 0.2};
  // The profile as truncated_poisson_profile_pld evaluates it.
  const ProfileDelta delta = [&profile](Adjacency a, double eps) {
    return truncated_poisson_delta(a, eps, profile);
  };
  auto serial = profile_deltas_on_grid(delta, Adjacency::Remove, -2.0, 6.0, 1e-4,
                                       std::numeric_limits<std::size_t>::max());
  auto pooled = profile_deltas_on_grid(delta, Adjacency::Remove, -2.0, 6.0, 1e-4, 0);
  ASSERT_TRUE(serial.has_value() && pooled.has_value());
  ASSERT_EQ(serial->deltas.size(), 80001u);
  EXPECT_EQ(std::memcmp(serial->deltas.data(), pooled->deltas.data(), 80001 * sizeof(double)), 0);
}

}  // namespace
}  // namespace zelko
