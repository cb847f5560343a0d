// Confidence-bounded PMFs from Monte Carlo privacy-loss samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <numeric>
#include <random>
#include <vector>

#include "amplification/mc_pld.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::error_text;

DiscretizationConfig coarse_config(double discretization = 1e-2) {
  DiscretizationConfig config;
  config.discretization = discretization;
  config.mc_resolution = 1e-2;
  config.mc_failure_probability = 1e-6;
  return config;
}

std::uint64_t required(const DiscretizationConfig& config) {
  return *resolve_num_mc_samples(config);
}

// KL divergence of Bernoulli(q) from Bernoulli(p), in long double as an
// independent reference.
long double kl(long double p, long double q) {
  if (p >= 1.0L) return -std::log(q);
  return p * std::log(p / q) + (1.0L - p) * std::log((1.0L - p) / (1.0L - q));
}

TEST(McPld, AllSamplesEqual) {
  const auto config = coarse_config(0.25);
  const std::uint64_t n = required(config);
  std::vector<double> samples(n, 0.6);
  auto r = mc_pld_from_samples(samples, config);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->pmf.probabilities.size(), 1u);
  EXPECT_EQ(r->pmf.offset, 3);  // ceil(0.6 / 0.25)
  EXPECT_EQ(r->pmf.discretization, 0.25);
  const double q = r->pmf.probabilities[0];
  EXPECT_EQ(r->resolution, 1.0 - q);
  EXPECT_EQ(r->pmf.infinity_mass, r->resolution);
  EXPECT_EQ(r->pmf.neg_infinity_mass, 0.0);
  EXPECT_EQ(r->pmf.max_grid_size, config.max_grid_size);
  // q sits just below (beta / 2n)^(1/n), the point where -ln q reaches t.
  const double bound = std::pow(config.mc_failure_probability / (2.0 * n), 1.0 / n);
  EXPECT_LE(q, bound);
  EXPECT_NEAR(q, bound, 1e-12);
  EXPECT_LE(r->resolution, config.mc_resolution * 1.0000000001);
}

TEST(McPld, BinsAreUpperEndsOfTheirIntervals) {
  const auto config = coarse_config(0.5);
  const std::uint64_t n = required(config);
  // A quarter each at 1.0 (a grid point), just above it, -0.0 and 0.0.
  std::vector<double> samples(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double values[] = {1.0, std::nextafter(1.0, 2.0), -0.0, 0.0};
    samples[i] = values[i % 4];
  }
  auto r = mc_pld_from_samples(samples, config);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->pmf.offset, 0);
  ASSERT_EQ(r->pmf.probabilities.size(), 4u);  // bins 0, 1 (empty), 2, 3
  EXPECT_GT(r->pmf.probabilities[0], 0.4);
  EXPECT_EQ(r->pmf.probabilities[1], 0.0);
  EXPECT_GT(r->pmf.probabilities[2], 0.2);
  EXPECT_GT(r->pmf.probabilities[3], 0.2);
  // The samples are left sorted.
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
}

TEST(McPld, WidenedGridMayHoldOneBinMore) {
  auto config = coarse_config(1.0);
  config.max_grid_size = 100;
  const std::uint64_t n = required(config);
  std::vector<double> samples(n);
  for (std::uint64_t i = 0; i < n; ++i) samples[i] = 397.0 * static_cast<double>(i) / (n - 1);
  auto r = mc_pld_from_samples(samples, config);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->pmf.discretization, 4.0);
  EXPECT_EQ(r->pmf.offset, 0);
  EXPECT_EQ(r->pmf.probabilities.size(), 101u);
  EXPECT_EQ(r->pmf.max_grid_size, 100u);
}

TEST(McPld, Refusals) {
  const auto config = coarse_config();
  const std::uint64_t n = required(config);
  const double nan = kNaN;
  const double inf = kInf;

  std::vector<double> empty;
  EXPECT_EQ(error_text(mc_pld_from_samples(empty, config)),
            "Invalid parameter: Monte Carlo samples must be non-empty");

  // A bad sample is named with its index in the caller's order, before the
  // count check; of two, the first.
  std::vector<double> few = {0.5, 1.0, inf, nan};
  EXPECT_EQ(error_text(mc_pld_from_samples(few, config)),
            "Numerical error: non-finite privacy loss sample inf at index 2 of 4; the sampler is "
            "ill-conditioned (check the Cholesky factor and the Gram matrix)");
  std::vector<double> negative = {-inf};
  EXPECT_EQ(error_text(mc_pld_from_samples(negative, config)),
            "Numerical error: non-finite privacy loss sample -inf at index 0 of 1; the sampler is "
            "ill-conditioned (check the Cholesky factor and the Gram matrix)");

  std::vector<double> short_run(n - 1, 0.0);
  EXPECT_EQ(error_text(mc_pld_from_samples(short_run, config)),
            "Invalid parameter: " + std::to_string(n - 1) + " samples are insufficient; " +
                std::to_string(n) +
                " are required for mc_resolution=0.01 and "
                "mc_failure_probability=0.000001");
  // The count check runs the configuration's own checks first.
  auto bad_config = config;
  bad_config.mc_resolution = 0.0;
  std::vector<double> one(1, 0.0);
  EXPECT_EQ(error_text(mc_pld_from_samples(one, bad_config)),
            "Invalid parameter: mc_resolution must be finite and in (0, 1), got 0");

  for (std::uint64_t m : {0u, 1u, 2u}) {
    auto small = config;
    small.max_grid_size = m;
    std::vector<double> same(n, 0.0);
    EXPECT_EQ(error_text(mc_pld_from_samples(same, small)),
              "Invalid parameter: max_grid_size must be at least 3 for Monte Carlo PLDs");
  }

  for (double d : {nan, inf}) {
    auto odd = config;
    odd.discretization = d;
    std::vector<double> same(n, 0.0);
    EXPECT_EQ(error_text(mc_pld_from_samples(same, odd)),
              "Invalid parameter: discretization must be finite, got " +
                  std::string(std::isnan(d) ? "NaN" : "inf"));
  }

  // A fine step with an unbounded grid: the PMF would need more memory than
  // the machine has.
  auto unbounded = config;
  unbounded.discretization = 1e-15;
  unbounded.max_grid_size = UINT64_MAX;
  std::vector<double> spread(n, 0.0);
  spread.back() = 1e3;
  EXPECT_THROW((void)mc_pld_from_samples(spread, unbounded), std::bad_alloc);

  // Losses so large that their bins leave the index range even on the
  // widest grid.
  std::vector<double> huge(n, 1e300);
  EXPECT_EQ(error_text(mc_pld_from_samples(huge, config)),
            "Numerical error: privacy loss samples from " + format_float(1e300) + " to " +
                format_float(1e300) + " leave the signed 64-bit grid index range at interval 0.01");
}

std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The serial reference: a comparison sort by IEEE total order.
std::vector<std::uint64_t> sorted_bits(std::vector<double> values) {
  std::vector<std::uint64_t> keys;
  for (double v : values) keys.push_back(total_order_key(v));
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint64_t> bits;
  for (std::uint64_t k : keys) {
    bits.push_back((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k);
  }
  return bits;
}

std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (double v : values) bits.push_back(std::bit_cast<std::uint64_t>(v));
  return bits;
}

// Sample sets that stress the splitters: Monte Carlo-like losses, long runs
// of equal values (a zero Gram matrix gives only 0.0 and -0.0), both zeros,
// both infinities and NaNs of both signs, and already sorted or reversed input.
std::vector<std::vector<double>> sort_cases(std::size_t n) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal(0.3, 0.8);
  std::vector<std::vector<double>> cases;
  std::vector<double> losses(n);
  for (auto& x : losses) x = normal(gen);
  cases.push_back(losses);
  std::vector<double> runs(n);
  for (std::size_t i = 0; i < n; ++i) runs[i] = (gen() % 5 == 0) ? normal(gen) : (gen() % 3) * 0.5;
  cases.push_back(runs);
  std::vector<double> zeros(n);
  for (std::size_t i = 0; i < n; ++i) zeros[i] = (gen() % 2) ? 0.0 : -0.0;
  cases.push_back(zeros);
  const double nan = kNaN;
  const double inf = kInf;
  std::vector<double> odd = losses;
  for (std::size_t i = 0; i < n; i += 7) {
    const double specials[] = {nan, -nan, inf, -inf, 0.0, -0.0, 5e-324, -5e-324};
    odd[i] = specials[(i / 7) % 8];
  }
  cases.push_back(odd);
  std::vector<double> ascending = losses;
  std::sort(ascending.begin(), ascending.end());
  cases.push_back(ascending);
  cases.push_back(std::vector<double>(ascending.rbegin(), ascending.rend()));
  cases.push_back(std::vector<double>(n, 1.25));
  return cases;
}

TEST(McPldParallelPasses, SortEqualsTheSerialTotalOrderSort) {
  // Slices from one to many thousand samples, and the default slicing on
  // inputs above and below the size where the sample sort takes over.
  for (std::size_t n : {1u, 2u, 100u, 5000u, 70000u}) {
    for (std::size_t chunk : {0u, 1u, 7u, 1000u}) {
      if (n > 5000 && chunk != 0 && chunk < 1000) continue;
      for (const auto& values : sort_cases(n)) {
        std::vector<double> sorted = values;
        sort_samples_total_order(sorted, chunk);
        ASSERT_EQ(bits_of(sorted), sorted_bits(values)) << "n=" << n << " chunk=" << chunk;
      }
    }
  }
}

TEST(McPldParallelPasses, GroupsAndFirstNonFiniteEqualTheSerialScan) {
  const double step = 0.5;
  for (std::size_t chunk : {0u, 1u, 3u, 64u, 1000u}) {
    for (auto values : sort_cases(5000)) {
      for (auto& x : values) {
        if (!std::isfinite(x)) x = 1.0;
      }
      std::sort(values.begin(), values.end());
      std::vector<McGroup> expected;
      for (std::uint64_t i = 0; i < values.size(); ++i) {
        const auto k = static_cast<std::int64_t>(std::ceil(values[i] / step));
        if (expected.empty() || expected.back().bin != k) {
          expected.push_back({k, i + 1});
        } else {
          expected.back().cumulative = i + 1;
        }
      }
      const auto groups = group_sorted_samples(values, step, chunk);
      ASSERT_EQ(groups.size(), expected.size()) << chunk;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        ASSERT_EQ(groups[g].bin, expected[g].bin) << chunk << " " << g;
        ASSERT_EQ(groups[g].cumulative, expected[g].cumulative) << chunk << " " << g;
      }
    }
    // The lowest non-finite index wins, wherever the slices cut.
    std::vector<double> samples(3000, 0.5);
    EXPECT_EQ(first_non_finite(samples, chunk), samples.size());
    for (std::size_t bad : {2999u, 1500u, 64u, 3u, 0u}) {
      samples[bad] = bad % 2 ? kInf : kNaN;
      EXPECT_EQ(first_non_finite(samples, chunk), bad) << chunk;
    }
  }
}

TEST(McPld, KlBoundsAgainstAnIndependentDivergence) {
  const std::uint64_t n = 5000;
  const double t = std::log(2.0 * n / 1e-6) / n;
  for (std::uint64_t c : {1u, 7u, 500u, 2500u, 4999u, 5000u}) {
    const double p = static_cast<double>(c) / n;
    const double q = kl_lower_bound(p, t);
    ASSERT_LE(q, p);
    ASSERT_GE(q, 0.0);
    // At q the divergence reaches t; just above q it falls below.
    if (q > 0.0) {
      EXPECT_GE(kl(p, q), static_cast<long double>(t) * (1 - 1e-9L)) << c;
      EXPECT_LT(kl(p, q * (1 + 1e-12)), static_cast<long double>(t) * (1 + 1e-9L)) << c;
    }
  }
  EXPECT_EQ(kl_lower_bound(0.0, t), 0.0);
}

TEST(McPld, CdfIsALowerBoundOfTheTrueCdf) {
  // Exponential samples by inversion of evenly spread probabilities: the PMF
  // CDF must stay below the exact CDF at every bin's upper end.
  auto config = coarse_config(0.05);
  const std::uint64_t n = 4 * required(config);
  std::vector<double> samples(n);
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (auto& x : samples) x = -std::log1p(-u(gen));
  auto r = mc_pld_from_samples(samples, config);
  ASSERT_TRUE(r) << error_text(r);
  double cdf = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < r->pmf.probabilities.size(); ++i) {
    cdf += r->pmf.probabilities[i];
    total += r->pmf.probabilities[i];
    const double loss = loss_at(r->pmf, i);
    EXPECT_LE(cdf, 1.0 - std::exp(-loss) + 1e-12) << loss;
  }
  EXPECT_NEAR(total + r->pmf.infinity_mass, 1.0, 1e-9);
  EXPECT_LE(r->resolution, config.mc_resolution);
}

}  // namespace
}  // namespace zelko
