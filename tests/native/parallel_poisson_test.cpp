#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "amplification/parallel_poisson.hpp"
#include "numerics/logspace.hpp"
#include "numerics/special.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::error_text;

// ln Binomial(m, q)(j) from log-gamma, independently of the ratio recurrence.
double log_binomial_pmf(std::uint64_t m, double q, std::uint64_t j) {
  const double n = static_cast<double>(m);
  const double k = static_cast<double>(j);
  return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) + k * std::log(q) +
         (n - k) * std::log1p(-q);
}

TEST(BinomialMixture, WeightsCutAndCharge) {
  const double log_bound = -50.0;
  const double bound = std::exp(log_bound) * 0.5;
  const struct {
    std::uint64_t m;
    double q;
  } cases[] = {{2, 0.01}, {10, 0.01}, {100, 0.01}, {100, 0.1}, {1000, 0.5}, {40, 0.9}};
  for (const auto& c : cases) {
    const BinomialMixture b = binomial_gaussian_mixture(0.8, c.q, c.m, log_bound);
    const GaussianMixture& mix = b.mixture;
    const std::size_t k = mix.means.size();
    ASSERT_GE(k, 1u);
    ASSERT_EQ(mix.log_weights.size(), k);
    double total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      EXPECT_EQ(mix.means[j], static_cast<double>(j));
      EXPECT_NEAR(mix.log_weights[j] + std::log(b.kept_mass), log_binomial_pmf(c.m, c.q, j),
                  1e-9 * (1 + std::fabs(mix.log_weights[j])))
          << c.m << " " << c.q << " " << j;
      EXPECT_DOUBLE_EQ(mix.remove_offsets[j],
                       mix.log_weights[j] - static_cast<double>(j * j) * 0.5 / (0.8 * 0.8));
      total += std::exp(mix.log_weights[j]);
    }
    EXPECT_NEAR(total, 1.0, 1e-13);
    EXPECT_EQ(mix.add_offsets, mix.remove_offsets);
    // The shifts dropped hold at most the bound, and the charge covers them.
    const double dropped =
        k > c.m ? 0.0
                : incomplete_beta(static_cast<double>(k), static_cast<double>(c.m - k + 1), c.q);
    EXPECT_LE(dropped, bound) << c.m << " " << c.q;
    EXPECT_GE(b.dropped_mass, dropped);
    EXPECT_LE(b.dropped_mass, 1e-13);
    // The last kept shift is needed: the mass above the one before it exceeds the bound.
    if (k >= 2) {
      EXPECT_GT(incomplete_beta(static_cast<double>(k - 1), static_cast<double>(c.m - k + 2), c.q),
                bound);
    }
    EXPECT_NEAR(mix.shifted_mass, -std::expm1(c.m * std::log1p(-c.q)), 1e-12);
  }
}

TEST(BinomialMixture, HugeCountAtATinyRate) {
  const std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  // About Poisson(1.84): its mass above 30 is below 1e-22, above 20 it is not.
  const BinomialMixture b = binomial_gaussian_mixture(1.0, 1e-19, m, -50.0);
  EXPECT_LE(b.mixture.means.size(), 31u);
  EXPECT_GE(b.mixture.means.size(), 21u);
  // 1 - q rounds to 1 here; the weights must still sum to 1.
  EXPECT_NEAR(b.kept_mass, 1.0, 1e-12);
}

TEST(MixtureLoss, MatchesTheDensityRatio) {
  const BinomialMixture b = binomial_gaussian_mixture(0.9, 0.3, 4, -50.0);
  const GaussianMixture& mix = b.mixture;
  for (double y : {-6.0, -1.0, 0.0, 0.4, 3.0, 8.0}) {
    long double p_minus = 0, p_plus = 0;
    for (std::size_t j = 0; j < mix.means.size(); ++j) {
      const long double w = std::exp(static_cast<long double>(mix.log_weights[j]));
      const long double mj = mix.means[j];
      auto ratio = [&](long double t) { return std::exp((mj * t - mj * mj / 2) / (0.81L)); };
      p_minus += w * ratio(-y);
      p_plus += w * ratio(y);
    }
    EXPECT_NEAR(mixture_privacy_loss(Adjacency::Remove, mix, y), std::log(p_minus), 1e-12) << y;
    EXPECT_NEAR(mixture_privacy_loss(Adjacency::Add, mix, y), -std::log(p_plus), 1e-12) << y;
  }
}

// The loss is log_sum_exp of the terms offsets_j -+ m_j y / sigma^2, formed on the fly: it must
// give the bits of log_sum_exp over the terms held in a vector, with few components or many
// (more than are held on the stack), ties, -inf offsets, and observations where terms overflow
// or turn NaN.
TEST(MixtureLoss, SameBitsAsLogSumExpOfItsTerms) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<GaussianMixture> mixtures = {
      binomial_gaussian_mixture(0.9, 0.3, 4, -50.0).mixture,
      binomial_gaussian_mixture(1.0, 0.5, 1000, -50.0).mixture,
      binomial_gaussian_mixture(1e-6, 0.5, 3, -50.0).mixture,
      binomial_gaussian_mixture(1.0, 0.01, 2, -1e-9).mixture,
  };
  ASSERT_GT(mixtures[1].means.size(), 100u);
  ASSERT_EQ(mixtures[3].means.size(), 1u);
  GaussianMixture odd;
  odd.means = {0.0, 1.0, 2.0, 3.0, 0.5};
  odd.remove_offsets = {-1.0, -inf, -1.0, 2.0, 2.0};
  odd.add_offsets = {-inf, 0.0, -inf, 0.0};
  odd.sigma = 0.7;
  odd.sigma_sq = 0.49;
  mixtures.push_back(odd);
  for (const GaussianMixture& mix : mixtures) {
    for (double y : {-1e308, -1e5, -3.0, -0.0, 0.0, 1e-300, 0.7, 40.0, 1e300, inf, -inf,
                     std::numeric_limits<double>::quiet_NaN()}) {
      for (Adjacency a : {Adjacency::Remove, Adjacency::Add}) {
        const bool add = a == Adjacency::Add;
        const std::vector<double>& offsets = add ? mix.add_offsets : mix.remove_offsets;
        std::vector<double> terms;
        for (std::size_t j = 0; j < std::min(offsets.size(), mix.means.size()); ++j) {
          terms.push_back(add ? offsets[j] + mix.means[j] * y / mix.sigma_sq
                              : offsets[j] - mix.means[j] * y / mix.sigma_sq);
        }
        const double expected = add ? -log_sum_exp(terms) : log_sum_exp(terms);
        const double got = mixture_privacy_loss(a, mix, y);
        // The sign of a NaN that arithmetic makes is left open by IEEE 754,
        // and compilers order the operands of one sum differently: a NaN
        // matches any NaN, every other value its bits.
        if (std::isnan(expected)) {
          EXPECT_TRUE(std::isnan(got)) << terms.size() << " components, y " << y;
          continue;
        }
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << terms.size() << " components, y " << y << (add ? " add " : " remove ") << got
            << " != " << expected;
      }
    }
  }
}

// For any pair, delta_QP(eps) = 1 - e^eps + e^eps delta_PQ(-eps): the add profile follows
// from the remove one, though the code computes them through different crossings.
TEST(MixtureDelta, DirectionsAreTiedByDuality) {
  for (double sigma : {0.5, 1.0, 3.0}) {
    const BinomialMixture b = binomial_gaussian_mixture(sigma, 0.2, 5, -50.0);
    for (double eps : {0.001, 0.05, 0.3, 1.0, 2.5}) {
      const double add = mixture_gaussian_delta(Adjacency::Add, b.mixture, eps);
      const double remove = mixture_gaussian_delta(Adjacency::Remove, b.mixture, -eps);
      const double implied = 1.0 - std::exp(eps) + std::exp(eps) * remove;
      EXPECT_NEAR(add, implied, 1e-12 + 1e-9 * add) << sigma << " " << eps;
    }
  }
}

// delta(eps) as the plain algorithm states it: every bisection step evaluates the loss at the
// midpoint. The library may take a step's decision from earlier evaluations instead; its
// values must not differ in a single bit.
double plain_mixture_delta(Adjacency adjacency, const GaussianMixture& mix, double eps) {
  const bool add = adjacency == Adjacency::Add;
  const double s = mix.shifted_mass;
  if (s < 1.0) {
    const double log_unshifted = std::log1p(-s);
    if (add && eps >= -1e-10 - log_unshifted) return 0.0;
    if (!add && eps <= log_unshifted) {
      const double d = -std::expm1(eps);
      return std::isnan(d) ? 0.0 : std::max(d, 0.0);
    }
  }
  auto nan_max = [](double a, double b) {
    return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
  };
  double m_min = std::numeric_limits<double>::infinity();
  double m_max = 0.0;
  for (double mean : mix.means) {
    if (mean > 0.0 && mean < m_min) m_min = mean;
    m_max = nan_max(m_max, mean);
  }
  const double sigma = mix.sigma;
  const double e = eps * (sigma * sigma);
  const double a = m_min * 0.5 - e / m_min;
  const double b = m_max * 0.5 - e / m_max;
  double lo0 = std::numeric_limits<double>::infinity();
  double hi0 = -lo0;
  if (std::isfinite(a) && std::isfinite(b)) {
    lo0 = std::min(a, b);
    hi0 = std::max(a, b);
  } else if (std::isfinite(a)) {
    lo0 = hi0 = a;
  } else if (std::isfinite(b)) {
    lo0 = hi0 = b;
  }
  const double half = nan_max(std::fabs(hi0 - lo0), 1.0) * 0.5;
  double lo = lo0 - half;
  double hi = hi0 + half;
  auto loss = [&](double y) { return mixture_privacy_loss(adjacency, mix, y); };
  for (int round = 0; round < 20; ++round) {
    const double loss_lo = loss(lo);
    const double loss_hi = loss(hi);
    if (loss_lo >= eps && loss_hi <= eps) break;
    if (loss_lo < eps) lo = lo - nan_max(std::fabs(hi - lo), 1.0);
    if (loss_hi > eps) hi = hi + nan_max(std::fabs(hi - lo), 1.0);
  }
  double x = 0.0;
  bool converged = false;
  for (int round = 0; round < 100; ++round) {
    const double mid = (lo + hi) * 0.5;
    if (std::fabs(hi - lo) < nan_max(std::fabs(hi), 1.0) * 1e-15) {
      x = mid;
      converged = true;
      break;
    }
    if (loss(mid) > eps) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (!converged) x = (hi + lo) * 0.5;
  const std::size_t n = std::min(mix.log_weights.size(), mix.means.size());
  double delta;
  if (add) {
    std::vector<double> terms(n);
    for (std::size_t j = 0; j < n; ++j) {
      terms[j] = mix.log_weights[j] + log_normal_cdf((x - mix.means[j]) / sigma);
    }
    delta = normal_cdf(x / sigma) - std::exp(eps + log_sum_exp(terms));
  } else {
    double p = -0.0;
    for (std::size_t j = 0; j < n; ++j) {
      p += std::exp(mix.log_weights[j]) * normal_cdf((x + mix.means[j]) / sigma);
    }
    delta = p - std::exp(eps + log_normal_cdf(x / sigma));
  }
  if (delta < 0.0) return 0.0;
  if (delta > 1.0) return 1.0;
  return delta;
}

TEST(MixtureDelta, SameBitsAsThePlainBisection) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<GaussianMixture> mixtures;
  for (const auto& [sigma, q, m] : std::initializer_list<std::tuple<double, double, std::uint64_t>>{
           {1.0, 0.01, 16},
           {1.0, 0.1, 100},
           {0.5, 0.3, 7},
           {3.0, 0.5, 40},
           {1e-6, 0.5, 3},
           {1e-3, 0.2, 5},
           {0.05, 0.9, 30},
           {100.0, 0.01, 1000},
           {1.0, 0.5, 1000},
           {1.0, 1e-19, std::numeric_limits<std::uint64_t>::max()},
           {1e5, 0.4, 9},
           {1e150, 0.3, 4},
           {0.7, 0.999999, 12}}) {
    mixtures.push_back(binomial_gaussian_mixture(sigma, q, m, -50.0).mixture);
  }
  // Means that are not shifts by whole units, a component of weight 0 and offsets that differ
  // between the directions.
  GaussianMixture odd;
  odd.log_weights = {std::log(0.5), std::log(0.3), -inf, std::log(0.2)};
  odd.means = {0.0, 0.25, 1.5, 3.75};
  odd.sigma = 0.6;
  odd.sigma_sq = 0.36;
  for (std::size_t j = 0; j < 4; ++j) {
    odd.remove_offsets.push_back(odd.log_weights[j] - odd.means[j] * odd.means[j] * 0.5 / 0.36);
  }
  odd.add_offsets = odd.remove_offsets;
  odd.add_offsets[1] += 1e-3;
  odd.shifted_mass = 0.5;
  mixtures.push_back(odd);

  std::size_t compared = 0;
  for (const GaussianMixture& mix : mixtures) {
    for (Adjacency a : {Adjacency::Remove, Adjacency::Add}) {
      const LossRange range = mixture_loss_range(a, mix, -50.0);
      std::vector<double> points = {
          0.0,  -0.0, 1e-300, -1e-12, 1e-9, 0.5,  -3.0,
          40.0, 1e6,  1e300,  -1e300, inf,  -inf, std::numeric_limits<double>::quiet_NaN()};
      if (std::isfinite(range.lo) && std::isfinite(range.hi)) {
        for (int i = 0; i <= 500; ++i) {
          points.push_back(range.lo + (range.hi - range.lo) * i / 500);
        }
      }
      for (double eps : points) {
        const double got = mixture_gaussian_delta(a, mix, eps);
        const double expected = plain_mixture_delta(a, mix, eps);
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << "K " << mix.means.size() << " sigma " << mix.sigma << " eps " << eps
            << (a == Adjacency::Add ? " add " : " remove ") << got << " != " << expected;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 10000u);
}

TEST(MixtureDelta, OneShiftIsTheSubsampledGaussian) {
  // Binomial(1, q): P = (1 - q) N(0) + q N(1) against N(0); at eps = 0 both directions are the
  // total variation q (2 Phi(1 / (2 sigma)) - 1).
  for (double q : {0.01, 0.4}) {
    const BinomialMixture b = binomial_gaussian_mixture(1.3, q, 1, -50.0);
    const double tv = q * (2.0 * normal_cdf(0.5 / 1.3) - 1.0);
    EXPECT_NEAR(mixture_gaussian_delta(Adjacency::Remove, b.mixture, 0.0), tv, 1e-15);
    EXPECT_NEAR(mixture_gaussian_delta(Adjacency::Add, b.mixture, 0.0), tv, 1e-15);
  }
}

TEST(MixtureDelta, SerialAndPoolAgree) {
  const BinomialMixture b = binomial_gaussian_mixture(0.9, 0.1, 3, -50.0);
  const MixtureProfile profile{&b.mixture, b.kept_mass, b.dropped_mass};
  for (Adjacency a : {Adjacency::Remove, Adjacency::Add}) {
    auto serial = mixture_deltas_on_grid(profile, a, -1.0, 2.0, 1e-4,
                                         std::numeric_limits<std::size_t>::max());
    auto pooled = mixture_deltas_on_grid(profile, a, -1.0, 2.0, 1e-4, 0);
    ASSERT_TRUE(serial.has_value() && pooled.has_value());
    ASSERT_EQ(serial->deltas.size(), 30001u);
    EXPECT_EQ(std::memcmp(serial->deltas.data(), pooled->deltas.data(), 30001 * sizeof(double)), 0);
  }
}

TEST(MixtureDelta, PoolThresholdIsTenThousandPoints) {
  // Grids below 10000 points stay on the calling thread; from 10000 they may go to the pool,
  // with the same values as a serial evaluation.
  EXPECT_EQ(parallel::kPoolThreshold, 10000u);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> off_caller{false};
  const ProfileDelta delta = [&](Adjacency, double eps) {
    if (std::this_thread::get_id() != caller) off_caller = true;
    return std::exp(-eps * 1e-3);
  };
  auto below =
      profile_deltas_on_grid(delta, Adjacency::Remove, 0.0, 9998.0, 1.0, parallel::kPoolThreshold);
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->deltas.size(), 9999u);
  EXPECT_FALSE(off_caller.load());
  auto at =
      profile_deltas_on_grid(delta, Adjacency::Remove, 0.0, 9999.0, 1.0, parallel::kPoolThreshold);
  auto serial = profile_deltas_on_grid(delta, Adjacency::Remove, 0.0, 9999.0, 1.0,
                                       std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(at.has_value() && serial.has_value());
  ASSERT_EQ(at->deltas.size(), 10000u);
  EXPECT_EQ(std::memcmp(at->deltas.data(), serial->deltas.data(), 10000 * sizeof(double)), 0);
}

TEST(MixtureDelta, SingleUnshiftedComponent) {
  // A bound near 0 keeps only shift 0: the ranges are [0, 0] and delta at 0 is the dropped mass.
  const BinomialMixture b = binomial_gaussian_mixture(1.0, 0.01, 2, -1e-9);
  ASSERT_EQ(b.mixture.means.size(), 1u);
  for (Adjacency a : {Adjacency::Remove, Adjacency::Add}) {
    const LossRange range = mixture_loss_range(a, b.mixture, -1e-9);
    EXPECT_EQ(range.lo, 0.0);
    EXPECT_EQ(range.hi, 0.0);
    const MixtureProfile profile{&b.mixture, b.kept_mass, b.dropped_mass};
    EXPECT_NEAR(mixture_delta_step(profile, a, 0.0), 1.0 - 0.99 * 0.99, 1e-15);
  }
}

TEST(ParallelPoisson, ValueShape) {
  DiscretizationConfig config;
  config.discretization = 1e-3;
  auto pld = parallel_poisson_gaussian_pld(config, 1.0, 0.1, 3);
  ASSERT_TRUE(pld.has_value()) << error_text(pld);
  ASSERT_TRUE(pld->add.has_value());
  EXPECT_FALSE(pld->gaussian.has_value());
  for (const DensePmf* side : {&pld->remove, &*pld->add}) {
    EXPECT_EQ(side->discretization, 1e-3);
    EXPECT_EQ(side->max_grid_size, config.max_grid_size);
    EXPECT_EQ(side->upper_truncation_budget, config.tail_mass_truncation * 0.5);
    EXPECT_EQ(side->lower_truncation_budget, config.tail_mass_truncation * 0.5);
  }
  // A huge noise variance leaves no computable profile; it is taken as no privacy, never as
  // perfect privacy.
  auto huge = parallel_poisson_gaussian_pld(config, 1e200, 0.5, 3);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->remove.infinity_mass, 1.0);
}

}  // namespace
}  // namespace zelko
