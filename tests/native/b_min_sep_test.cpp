#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "amplification/b_min_sep/mc.hpp"
#include "amplification/b_min_sep/model.hpp"
#include "amplification/b_min_sep/registry.hpp"
#include "amplification/mc_pld.hpp"
#include "amplification/rng.hpp"
#include "amplification/sampling.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "stop_probe.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::words_consumed;

// ---------------------------------------------------------------------------
// Independent references

// Probability of a participation row under the warm-start chain, by walking
// the chain from every possible start: free (weight 1) or first free at
// r = 1, …, b − 1 (weight p each), all over 1 + p(b − 1). Zero for rows that
// break the separation.
long double chain_probability(const std::vector<int>& x, std::size_t b, long double p) {
  const std::size_t n = x.size();
  long double total = 0.0L;
  for (std::size_t start = 0; start < b; ++start) {
    const long double weight = start == 0 ? 1.0L : p;
    long double prob = weight;
    std::size_t cooldown = start;
    for (std::size_t t = 0; t < n && prob != 0.0L; ++t) {
      if (cooldown > 0) {
        if (x[t] != 0) prob = 0.0L;
        --cooldown;
        continue;
      }
      if (x[t] != 0) {
        prob *= p;
        cooldown = b - 1;
      } else {
        prob *= 1.0L - p;
      }
    }
    total += prob;
  }
  return total / (1.0L + p * static_cast<long double>(b - 1));
}

// ln(P(y)/Q(y)) by summing the Gaussian likelihood ratio over all 2^n rows,
// with the full banded matrix C formed explicitly.
double brute_force_loss(const std::vector<double>& c, double p, double sigma,
                        const std::vector<double>& y) {
  const std::size_t n = y.size();
  const std::size_t b = c.size();
  long double sum = 0.0L;
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
    std::vector<int> x(n);
    for (std::size_t t = 0; t < n; ++t) x[t] = static_cast<int>((mask >> t) & 1);
    const long double prob = chain_probability(x, b, p);
    if (prob == 0.0L) continue;
    // ln N(y; Cx, σ²) − ln N(y; 0, σ²) = (2⟨y, Cx⟩ − ‖Cx‖²) / (2σ²).
    long double cross = 0.0L, norm = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
      long double mean = 0.0L;
      for (std::size_t t = 0; t <= i; ++t) {
        if (i - t < b && x[t] != 0) mean += c[i - t];
      }
      cross += y[i] * mean;
      norm += mean * mean;
    }
    const long double s2 = static_cast<long double>(sigma) * sigma;
    sum += prob * std::exp((2.0L * cross - norm) / (2.0L * s2));
  }
  return static_cast<double>(std::log(sum));
}

double loss_of(const std::vector<double>& c, double p, double sigma, const std::vector<double>& y) {
  BMinSepLossModel model = new_b_min_sep_loss_model(c, p, sigma * sigma);
  return b_min_sep_transcript_loss(model, y);
}

// ---------------------------------------------------------------------------
// Loss model

TEST(BMinSepModel, FieldsOfTheModel) {
  const std::vector<double> c = {1.0, 0.5, 0.25};
  const BMinSepLossModel model = new_b_min_sep_loss_model(c, 0.25, 4.0);
  ASSERT_EQ(model.prefix_sq.size(), 3u);
  EXPECT_EQ(model.prefix_sq[0], 1.0);
  EXPECT_EQ(model.prefix_sq[1], 1.25);
  EXPECT_EQ(model.prefix_sq[2], 1.3125);
  EXPECT_TRUE(model.work.empty());
  EXPECT_EQ(model.noise_var, 4.0);
  EXPECT_EQ(model.log_p, std::log(0.25));
  EXPECT_EQ(model.log_1mp, std::log1p(-0.25));
  EXPECT_EQ(model.log_norm, std::log1p(0.5));

  const std::vector<double> one = {2.0};
  const BMinSepLossModel single = new_b_min_sep_loss_model(one, 1.0, 1.0);
  EXPECT_EQ(single.log_norm, 0.0);
  EXPECT_EQ(single.log_1mp, -kInf);
  EXPECT_EQ(single.log_p, 0.0);
}

TEST(BMinSepModel, WorkedValues) {
  // n = 1, b = 1: g_0 = −0.5 and the loss is ln(0.5 + 0.5 e^−0.5).
  EXPECT_NEAR(loss_of({1.0}, 0.5, 1.0, {0.0}), std::log(0.5 + 0.5 * std::exp(-0.5)), 1e-15);
  EXPECT_NEAR(loss_of({1.0}, 0.5, 1.0, {0.0}), -0.219, 5e-4);
  // n = 3, b = 2, p = 1: a row free at 0 takes 0 and 2, one in cooldown takes 1.
  const double g01 = -0.625, g2 = -0.5;
  const double expected = std::log(0.5 * std::exp(g01 + g2) + 0.5 * std::exp(g01));
  EXPECT_NEAR(loss_of({1.0, 0.5}, 1.0, 1.0, {0.0, 0.0, 0.0}), expected, 1e-15);
  EXPECT_NEAR(expected, -0.844, 5e-4);
}

TEST(BMinSepModel, AgreesWithBruteForceOverAllRows) {
  struct Case {
    std::vector<double> c;
    double p;
    double sigma;
    std::vector<double> y;
  };
  const std::vector<Case> cases = {
      {{1.0}, 0.3, 1.0, {0.4, -1.2, 2.0, 0.1}},                        // b = 1: independent steps
      {{1.0, 0.5}, 0.2, 0.8, {1.5, 0.3, -0.7, 2.2, 0.0}},              // b = 2
      {{1.0, -0.4, 0.3}, 0.6, 1.3, {0.2, 1.1, -0.5, 0.9, 1.7, -2.0}},  // b = 3
      {{1.0, 0.5}, 1.0, 1.0, {0.0, 0.0, 0.0}},                         // p = 1: periodic rows
      {{0.9, 0.6, 0.3}, 1.0, 0.7, {1.0, 2.0, -1.0, 0.5, 0.25}},        // p = 1, b = 3
      {{1.0, 0.7, 0.2, 0.1}, 0.4, 1.0, {0.6, -0.3}},                   // n < b: truncated columns
      {{1.0, 0.7, 0.2, 0.1, 0.05}, 0.9, 2.0, {3.0, 1.0, 0.5}},         // n < b − 1
      {{1.0, 0.5, 0.25}, 0.05, 0.5, {2.5, 2.0, 1.5, 1.0, 0.5, 0.0, -0.5}},  // small p
      {{2.0}, 1.0, 1.0, {1.0, -1.0}},  // b = 1, p = 1: deterministic
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    const double got = loss_of(k.c, k.p, k.sigma, k.y);
    const double want = brute_force_loss(k.c, k.p, k.sigma, k.y);
    EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::abs(want))) << "case " << i;
  }
}

TEST(BMinSepModel, EqualWeightsWhenEveryFreeIterationParticipates) {
  // p = 1, b = 3: the loss mixes the three phases with weight 1/3 each, phase r
  // participating at r, r + 3, ….
  const std::vector<double> c = {1.0, 0.5, 0.25};
  const std::vector<double> y = {0.3, -0.2, 1.4, 0.8, -1.1, 0.6, 0.2};
  const double sigma = 1.1;
  const std::size_t n = y.size();
  double sum = 0.0;
  for (std::size_t r = 0; r < 3; ++r) {
    double gain = 0.0;
    for (std::size_t t = r; t < n; t += 3) {
      const std::size_t w = std::min<std::size_t>(3, n - t);
      double d = 0.0, sq = 0.0;
      for (std::size_t j = 0; j < w; ++j) {
        d += c[j] * y[t + j];
        sq += c[j] * c[j];
      }
      gain += (d - 0.5 * sq) / (sigma * sigma);
    }
    sum += std::exp(gain) / 3.0;
  }
  EXPECT_NEAR(loss_of(c, 1.0, sigma, y), std::log(sum), 1e-13);
}

TEST(BMinSepModel, WorkIsResizedForEveryHorizon) {
  // One model evaluated on a long, then a short, then a long observation gives
  // what fresh models give: nothing of an earlier horizon leaks through.
  const std::vector<double> c = {1.0, 0.4, 0.2};
  BMinSepLossModel model = new_b_min_sep_loss_model(c, 0.3, 1.5);
  const std::vector<double> long_y = {0.5, 1.0, -0.5, 2.0, 0.1, 0.7, -0.3, 1.2};
  const std::vector<double> short_y = {1.0, -2.0};
  const double first = b_min_sep_transcript_loss(model, long_y);
  EXPECT_EQ(model.work.size(), long_y.size() + c.size());
  const double second = b_min_sep_transcript_loss(model, short_y);
  EXPECT_EQ(model.work.size(), short_y.size() + c.size());
  const double third = b_min_sep_transcript_loss(model, long_y);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(first), std::bit_cast<std::uint64_t>(third));
  EXPECT_EQ(second, loss_of(c, 0.3, std::sqrt(1.5), short_y));
}

TEST(BMinSepModel, MemoryEstimateCountsEveryBufferOfAModel) {
  // The builders refuse requests beyond memory from this count, so it must
  // cover what a model really holds once it has evaluated a horizon: the
  // prefix sums and the recursion's scratch, for horizons below, at and above
  // the band.
  const std::vector<double> c = {1.0, 0.6, 0.3, 0.1, 0.05};
  for (std::size_t n : {1u, 3u, 5u, 17u}) {
    BMinSepLossModel model = new_b_min_sep_loss_model(c, 0.4, 1.0);
    const std::vector<double> y(n, 0.25);
    (void)b_min_sep_transcript_loss(model, y);
    const auto held = static_cast<unsigned __int128>(model.prefix_sq.size()) + model.work.size();
    EXPECT_EQ(b_min_sep_loss_model_values(n, c.size()), held) << n;
  }
}

TEST(BMinSepModel, NonFiniteInputsPropagate) {
  const std::vector<double> c = {1.0, 0.5};
  EXPECT_TRUE(std::isnan(loss_of(c, 0.5, 1.0, {0.0, kNaN, 1.0})));
  EXPECT_TRUE(std::isnan(loss_of(c, 0.5, kNaN, {0.0, 0.5, 1.0})));
  EXPECT_TRUE(std::isnan(loss_of({kNaN, 0.5}, 0.5, 1.0, {0.0, 0.5, 1.0})));
  // An infinitely likely participation is an infinite loss.
  EXPECT_EQ(loss_of(c, 0.5, 1.0, {kInf, 0.0, 0.0}), kInf);
}

TEST(BMinSepModel, EmptyStrategyHasNoLoss) {
  BMinSepLossModel model = new_b_min_sep_loss_model({}, 0.5, 1.0);
  const std::vector<double> y = {1.0, 2.0};
  EXPECT_EQ(b_min_sep_transcript_loss(model, y), 0.0);
}

// ---------------------------------------------------------------------------
// Observation

TEST(BMinSepObservation, AddsTheColumnsOfParticipations) {
  const std::vector<double> c = {1.0, 0.5, 0.25};
  const std::vector<double> x = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
  const std::vector<double> zeta = {0.1, -0.2, 0.3, 0.4, -0.5, 0.6, 0.7};
  std::vector<double> out(9, 123.0);  // longer than n: the rest is untouched
  const double s = 2.0;
  b_min_sep_observation(c, 7, x, zeta, out, s);
  const std::vector<double> want = {0.2 + 1.0,  -0.4 + 0.5, 0.6 + 0.25, 0.8 + 1.0,
                                    -1.0 + 0.5, 1.2 + 0.25, 1.4 + 1.0};  // last column cut short
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(out[i], want[i]) << i;
  EXPECT_EQ(out[7], 123.0);
  EXPECT_EQ(out[8], 123.0);
}

TEST(BMinSepObservation, NoParticipationIsScaledNoise) {
  const std::vector<double> c = {1.0, 0.5};
  const std::vector<double> x = {0.0, 0.0, 0.0};
  const std::vector<double> zeta = {1.5, -0.25, 3.0};
  std::vector<double> out(3);
  b_min_sep_observation(c, 3, x, zeta, out, 0.3);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i], 0.3 * zeta[i]);
}

// ---------------------------------------------------------------------------
// Participation rows

std::vector<double> draw_row(ChaChaRng& rng, std::size_t b, double p, std::size_t n) {
  std::vector<double> x(n + 2, 7.0);  // two guard entries past the horizon
  b_min_sep_participation_row(rng, b, p, n, x);
  EXPECT_EQ(x[n], 7.0);
  EXPECT_EQ(x[n + 1], 7.0);
  x.resize(n);
  return x;
}

TEST(BMinSepRow, OneUniformPerIterationWithoutSeparation) {
  // b = 1: no warm start, one uniform float per iteration, x_t = [u_t < p].
  ChaChaRng rng = chacha_rng_from_seed(5);
  ChaChaRng twin = rng;
  const std::vector<double> x = draw_row(rng, 1, 0.4, 50);
  EXPECT_EQ(words_consumed(rng), 100u);
  for (std::size_t t = 0; t < 50; ++t) EXPECT_EQ(x[t], uniform_f64(twin) < 0.4 ? 1.0 : 0.0) << t;
}

// The warm start (one uniform float, then a uniform integer below b - 1 when
// the row starts in cooldown), then one uniform float per free iteration and
// none during a cooldown, replayed on a copy of the generator.
TEST(BMinSepRow, WarmStartThenOneUniformPerFreeIteration) {
  struct Case {
    std::size_t b;
    double p;
    std::size_t n;
  };
  for (const Case k : {Case{2, 0.3, 30}, Case{3, 0.45, 40}, Case{5, 0.8, 3}, Case{7, 0.1, 60}}) {
    for (std::uint64_t seed = 0; seed < 32; ++seed) {
      ChaChaRng rng = chacha_rng_from_seed(seed);
      ChaChaRng twin = rng;
      const std::vector<double> x = draw_row(rng, k.b, k.p, k.n);
      std::uint64_t cooldown = 0;
      const double v = uniform_f64(twin);
      if (!((k.p * static_cast<double>(k.b - 1) + 1.0) * v < 1.0)) {
        cooldown = uniform_below(twin, k.b - 1) + 1;
      }
      for (std::size_t t = 0; t < k.n; ++t) {
        double expected = 0.0;
        if (cooldown > 0) {
          --cooldown;
        } else if (uniform_f64(twin) < k.p) {
          expected = 1.0;
          cooldown = k.b - 1;
        }
        ASSERT_EQ(x[t], expected) << "b " << k.b << " seed " << seed << " t " << t;
      }
      EXPECT_EQ(words_consumed(rng), words_consumed(twin)) << "b " << k.b << " seed " << seed;
    }
  }
}

TEST(BMinSepRow, FullRateRowsArePeriodic) {
  // p = 1, b = 4: free at 0 exactly when 4v < 1, else first participation at
  // k + 1; from there one participation every b iterations.
  const std::size_t b = 4, n = 17;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    ChaChaRng rng = chacha_rng_from_seed(seed);
    ChaChaRng twin = rng;
    const std::vector<double> x = draw_row(rng, b, 1.0, n);
    const double v = uniform_f64(twin);
    const std::size_t phase =
        4.0 * v < 1.0 ? 0 : static_cast<std::size_t>(uniform_below(twin, 3)) + 1;
    for (std::size_t t = 0; t < n; ++t) {
      const bool on = t >= phase && (t - phase) % b == 0;
      EXPECT_EQ(x[t], on ? 1.0 : 0.0) << "seed " << seed << " t " << t;
    }
  }
}

TEST(BMinSepRow, CooldownPastTheHorizonDrawsNothingMore) {
  // n = 2, b = 6, p = 1: a row in cooldown k + 1 ≥ 2 has no participation and
  // stops after its warm-start draws.
  bool seen = false;
  for (std::uint64_t seed = 0; seed < 200 && !seen; ++seed) {
    ChaChaRng rng = chacha_rng_from_seed(seed);
    ChaChaRng twin = rng;
    const std::vector<double> x = draw_row(rng, 6, 1.0, 2);
    if (6.0 * uniform_f64(twin) < 1.0) continue;
    const std::uint64_t k = uniform_below(twin, 5);
    if (k + 1 < 2) continue;
    seen = true;
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 0.0);
    EXPECT_EQ(words_consumed(rng), words_consumed(twin));
  }
  EXPECT_TRUE(seen);
}

TEST(BMinSepRow, SeparationHoldsAndFrequenciesFollowTheChain) {
  // Empirical row frequencies against the chain's exact probabilities: every
  // pattern within five standard errors, and no draw breaks the separation.
  struct Case {
    std::size_t b;
    double p;
    std::size_t n;
  };
  for (const Case k : {Case{2, 0.3, 5}, Case{3, 0.7, 6}, Case{4, 1.0, 6}, Case{1, 0.2, 4}}) {
    const std::size_t draws = 200000;
    std::vector<std::uint64_t> counts(std::size_t{1} << k.n, 0);
    ChaChaRng rng = chacha_rng_from_seed(1234 + k.b);
    std::vector<double> x(k.n);
    for (std::size_t i = 0; i < draws; ++i) {
      b_min_sep_participation_row(rng, k.b, k.p, k.n, x);
      std::size_t mask = 0;
      std::size_t last = 0;
      bool any = false;
      for (std::size_t t = 0; t < k.n; ++t) {
        ASSERT_TRUE(x[t] == 0.0 || x[t] == 1.0);
        if (x[t] == 0.0) continue;
        if (any) {
          ASSERT_GE(t - last, k.b) << "b " << k.b;
        }
        any = true;
        last = t;
        mask |= std::size_t{1} << t;
      }
      ++counts[mask];
    }
    for (std::size_t mask = 0; mask < counts.size(); ++mask) {
      std::vector<int> pattern(k.n);
      for (std::size_t t = 0; t < k.n; ++t) pattern[t] = static_cast<int>((mask >> t) & 1);
      const double prob = static_cast<double>(chain_probability(pattern, k.b, k.p));
      const double freq = static_cast<double>(counts[mask]) / draws;
      const double se = std::sqrt(prob * (1.0 - prob) / draws);
      EXPECT_NEAR(freq, prob, 5.0 * se + 1e-12) << "b " << k.b << " mask " << mask;
    }
  }
}

TEST(BMinSepRow, SameGeneratorStateSameRow) {
  ChaChaRng a = chacha_rng_from_seed(99);
  ChaChaRng b = chacha_rng_from_seed(99);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(draw_row(a, 3, 0.45, 40), draw_row(b, 3, 0.45, 40));
  EXPECT_EQ(words_consumed(a), words_consumed(b));
}

// ---------------------------------------------------------------------------
// Sharded losses

// Sample `index` of a side, recomputed from its shard's generator by walking
// the shard's draws up to it.
double reference_loss(const std::vector<double>& c, std::uint64_t n, double p, double sigma,
                      std::uint64_t seed, std::uint64_t index, bool remove) {
  const std::uint64_t shard = index / 1024;
  ChaChaRng rng = chacha_rng_from_seed(seed + 2 * shard + (remove ? 0 : 1));
  std::vector<double> x(n), z(n), y(n);
  for (std::uint64_t r = shard * 1024; r <= index; ++r) {
    if (remove) b_min_sep_participation_row(rng, c.size(), p, n, x);
    for (auto& v : z) v = standard_normal(rng);
  }
  if (!remove) std::fill(x.begin(), x.end(), 0.0);
  b_min_sep_observation(c, n, x, z, y, sigma);
  const double loss = loss_of(c, p, sigma, y);
  return remove ? loss : -loss;
}

TEST(BMinSepShards, EachSampleFollowsItsShardSeed) {
  const std::vector<double> c = {1.0, 0.5, 0.25};
  const std::uint64_t n = 6, seed = 2 * 1000;
  const double p = 0.4, sigma = 0.9;
  std::vector<double> remove(1025), add(1025);
  b_min_sep_warm_remove_losses(c, n, p, sigma, seed, remove);
  b_min_sep_warm_add_losses(c, n, p, sigma, seed, add);
  for (std::uint64_t i : {0u, 1u, 517u, 1023u, 1024u}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(remove[i]),
              std::bit_cast<std::uint64_t>(reference_loss(c, n, p, sigma, seed, i, true)))
        << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(add[i]),
              std::bit_cast<std::uint64_t>(reference_loss(c, n, p, sigma, seed, i, false)))
        << i;
  }
}

TEST(BMinSepShards, PrefixStableAndSeedsOverlapByShards) {
  const std::vector<double> c = {1.0, -0.3};
  const std::uint64_t n = 4;
  std::vector<double> long_run(3000), short_run(1500), shifted(1500);
  b_min_sep_warm_remove_losses(c, n, 0.6, 1.0, 9, long_run);
  b_min_sep_warm_remove_losses(c, n, 0.6, 1.0, 9, short_run);
  b_min_sep_warm_remove_losses(c, n, 0.6, 1.0, 11, shifted);  // seed + 2 = shard 1 of seed
  for (std::size_t i = 0; i < short_run.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(short_run[i]),
              std::bit_cast<std::uint64_t>(long_run[i]));
  }
  for (std::size_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(shifted[i]),
              std::bit_cast<std::uint64_t>(long_run[1024 + i]));
  }
  // At the top of the seed range the add side's first shard wraps to seed 0.
  std::vector<double> wrapped(1);
  b_min_sep_warm_add_losses(c, n, 0.6, 1.0, UINT64_MAX, wrapped);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(wrapped[0]),
            std::bit_cast<std::uint64_t>(reference_loss(c, n, 0.6, 1.0, UINT64_MAX, 0, false)));
}

// ---------------------------------------------------------------------------
// Corpora

DiscretizationConfig coarse_config() {
  DiscretizationConfig config;
  config.discretization = 1e-3;
  config.mc_resolution = 0.05;
  config.mc_failure_probability = 1e-3;
  config.seed = 5;
  return config;
}

TEST(BMinSepCorpus, EvaluationEqualsTheOneShotBuilder) {
  const std::vector<double> c = {1.0, 0.5, 0.2};
  const DiscretizationConfig config = coarse_config();
  const std::uint64_t samples = *resolve_num_mc_samples(config);
  auto handle = register_b_min_sep_transcript_corpus(c, 7, 0.3, samples, config.seed);
  ASSERT_TRUE(handle.has_value()) << testing::error_text(handle);
  auto from_corpus = bandmf_b_min_sep_pld_from_transcript_handle(*handle, c, 0.3, 1.3, config);
  auto one_shot = bandmf_b_min_sep_warm_mc_pld(c, 7, 0.3, 1.3, config);
  drop_b_min_sep_transcript_corpus(*handle);
  ASSERT_TRUE(from_corpus.has_value()) << testing::error_text(from_corpus);
  ASSERT_TRUE(one_shot.has_value()) << testing::error_text(one_shot);
  EXPECT_TRUE(testing::bit_identical(from_corpus->remove, one_shot->remove));
  ASSERT_TRUE(from_corpus->add && one_shot->add);
  EXPECT_TRUE(testing::bit_identical(*from_corpus->add, *one_shot->add));
  EXPECT_EQ(from_corpus->mc_resolution, one_shot->mc_resolution);
  EXPECT_EQ(from_corpus->mc_failure_probability, config.mc_failure_probability);
  EXPECT_FALSE(from_corpus->gaussian.has_value());
  // Dropped: the handle is unknown from now on.
  EXPECT_EQ(testing::error_text(
                bandmf_b_min_sep_pld_from_transcript_handle(*handle, c, 0.3, 1.3, config)),
            "Invalid parameter: unknown transcript handle " + std::to_string(*handle));
}

TEST(BMinSepCorpus, MalformedCorporaAreRefusedInOrder) {
  // Registration never builds these; the evaluation still checks the shape
  // before it reads a row.
  const std::vector<double> c = {1.0, 0.5};
  const DiscretizationConfig config = coarse_config();
  auto corpus_with = [&](std::uint64_t n, std::size_t x, std::size_t zeta, std::size_t eta) {
    BMinSepTranscriptCorpus corpus;
    corpus.strategy_coef = c;
    corpus.p = 0.5;
    corpus.n_steps = n;
    corpus.remove_x.assign(x, 0.0);
    corpus.remove_zeta.assign(zeta, 0.0);
    corpus.add_eta.assign(eta, 0.0);
    return corpus;
  };
  struct Case {
    BMinSepTranscriptCorpus corpus;
    double sigma;
    const char* message;
  };
  const std::vector<Case> cases = {
      {corpus_with(0, 6, 6, 6), 1.0, "n_steps must be > 0"},
      {corpus_with(3, 0, 0, 0), 1.0, "add_eta length must be positive multiple of n_steps"},
      {corpus_with(3, 7, 7, 7), 1.0, "add_eta length must be positive multiple of n_steps"},
      {corpus_with(3, 3, 6, 6), 1.0, "remove_x/remove_zeta/add_eta length mismatch"},
      {corpus_with(3, 6, 9, 6), 1.0, "remove_x/remove_zeta/add_eta length mismatch"},
      {corpus_with(3, 6, 6, 6), 0.0, "sigma must be > 0, got 0"},
      {corpus_with(3, 6, 6, 6), 1.0, "2 samples are insufficient; "},
  };
  for (const Case& k : cases) {
    const std::string text =
        testing::error_text(b_min_sep_pld_from_corpus(k.corpus, c, 0.5, k.sigma, config));
    EXPECT_EQ(text.rfind(std::string("Invalid parameter: ") + k.message, 0), 0u) << text;
  }
  // The registration match comes first of all.
  EXPECT_EQ(
      testing::error_text(b_min_sep_pld_from_corpus(corpus_with(0, 0, 0, 0), c, 0.25, 0.0, config)),
      "Invalid parameter: transcript handle does not match strategy_coef / p");
}

TEST(BMinSepCorpus, RowsHoldTheOneShotDraws) {
  // Registering 1025 rows makes two shards per side; row 1024 comes from
  // seeds seed + 2 (remove) and seed + 3 (add).
  const std::vector<double> c = {1.0, 0.5, 0.25};
  const std::uint64_t n = 5, seed = 77;
  auto handle = register_b_min_sep_transcript_corpus(c, n, 0.5, 1025, seed);
  ASSERT_TRUE(handle.has_value());
  // Evaluate at sigma = 1 on a config that accepts this many samples, and
  // compare the losses' PLD with the one-shot losses of the same seed.
  DiscretizationConfig config = coarse_config();
  config.seed = seed;
  std::vector<double> remove(1025), add(1025);
  b_min_sep_warm_remove_losses(c, n, 0.5, 1.0, seed, remove);
  b_min_sep_warm_add_losses(c, n, 0.5, 1.0, seed, add);
  auto expected = mc_pld_from_losses(remove, add, config);
  auto got = bandmf_b_min_sep_pld_from_transcript_handle(*handle, c, 0.5, 1.0, config);
  drop_b_min_sep_transcript_corpus(*handle);
  drop_b_min_sep_transcript_corpus(*handle);  // a second drop does nothing
  ASSERT_TRUE(expected.has_value() && got.has_value()) << testing::error_text(got);
  EXPECT_TRUE(testing::bit_identical(got->remove, expected->remove));
  EXPECT_TRUE(testing::bit_identical(*got->add, *expected->add));
}

TEST(BMinSepCorpus, AStopAtAnyCheckPointLeavesTheRegistryAsItWas) {
  const std::vector<double> c = {1.0, 0.5, 0.25};
  const DiscretizationConfig config = coarse_config();
  const std::uint64_t samples = *resolve_num_mc_samples(config);
  auto before = register_b_min_sep_transcript_corpus(c, 6, 0.3, samples, config.seed);
  ASSERT_TRUE(before.has_value()) << testing::error_text(before);
  auto reference = bandmf_b_min_sep_pld_from_transcript_handle(*before, c, 0.3, 1.0, config);
  ASSERT_TRUE(reference.has_value()) << testing::error_text(reference);

  // Stopped at each check point of the calling thread in turn (inside the
  // buffers, in the shards), until one registration runs to its end: none
  // of the stopped ones uses up a handle, and so none registers a corpus.
  // Each buffer of 6 values a sample is made in two blocks at this size,
  // with a check point between them.
  const std::uint64_t rows = 11 * SAMPLES_PER_SHARD + 1;
  ASSERT_GT(6 * rows, interrupt::kBlock);
  ASSERT_LE(6 * rows, 2 * interrupt::kBlock);
  std::optional<Result<std::uint64_t>> registered;
  std::uint64_t stops = 0;
  while (testing::stopped_at_check(
      stops + 1, [&] { registered = register_b_min_sep_transcript_corpus(c, 6, 0.3, rows, 9); })) {
    ++stops;
    ASSERT_FALSE(registered.has_value());
  }
  EXPECT_GT(stops, 3u);  // past the three buffers, into the shards
  ASSERT_TRUE(registered && *registered) << testing::error_text(*registered);
  EXPECT_EQ(**registered, *before + 1);
  EXPECT_EQ(testing::error_text(
                bandmf_b_min_sep_pld_from_transcript_handle(*before + 2, c, 0.3, 1.0, config)),
            "Invalid parameter: unknown transcript handle " + std::to_string(*before + 2));

  // Evaluations stopped anywhere leave the corpus as it was.
  std::optional<Result<Pld>> evaluated;
  std::uint64_t k = 1;
  while (testing::stopped_at_check(k, [&] {
    evaluated = bandmf_b_min_sep_pld_from_transcript_handle(*before, c, 0.3, 1.0, config);
  })) {
    ++k;
  }
  EXPECT_GT(k, 1u);
  ASSERT_TRUE(evaluated && *evaluated) << testing::error_text(*evaluated);
  EXPECT_TRUE(testing::bit_identical((*evaluated)->remove, reference->remove));
  EXPECT_TRUE(testing::bit_identical(*(*evaluated)->add, *reference->add));
  drop_b_min_sep_transcript_corpus(*before);
  drop_b_min_sep_transcript_corpus(**registered);
}

}  // namespace
}  // namespace zelko
