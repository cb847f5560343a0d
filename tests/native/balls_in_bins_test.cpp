// Balls-in-bins Monte Carlo PLDs: the one-shot builder against closed forms,
// its check order, and transcript corpora against the one-shot builder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "amplification/balls_in_bins/monte_carlo.hpp"
#include "amplification/balls_in_bins/registry.hpp"
#include "amplification/sampling.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/special.hpp"
#include "stop_probe.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::bit_identical;
using testing::error_text;

DiscretizationConfig fast_config(double resolution = 1e-2) {
  DiscretizationConfig config;
  config.discretization = 1e-3;
  config.mc_resolution = resolution;
  config.mc_failure_probability = 1e-6;
  return config;
}

// Circulant tridiagonal Gram matrix: 1 on the diagonal, rho between cyclic
// neighbours.
std::vector<double> circulant(std::uint64_t b, double rho) {
  std::vector<double> g(b * b, 0.0);
  for (std::uint64_t i = 0; i < b; ++i) {
    g[i * b + i] = 1.0;
    g[i * b + (i + 1) % b] += rho;
    g[((i + 1) % b) * b + i] += rho;
  }
  return g;
}

bool same_pld(const Pld& a, const Pld& b) {
  return bit_identical(a.remove, b.remove) && a.add && b.add && bit_identical(*a.add, *b.add) &&
         a.mc_resolution == b.mc_resolution && a.mc_failure_probability == b.mc_failure_probability;
}

TEST(BallsInBins, OneBinIsTheGaussianMechanism) {
  // Losses are N(g / 2 sigma^2, g / sigma^2) on the remove side; the add side
  // is the same law. The PMF's CDF never exceeds the true one (pessimism),
  // and stays within the confidence slack of it.
  const double g = 2.0;
  const double sigma = 1.5;
  const auto config = fast_config(1e-3);
  auto pld = bnb_mc_pld(std::vector<double>{g}, 1, sigma, config);
  ASSERT_TRUE(pld) << error_text(pld);
  EXPECT_FALSE(pld->gaussian.has_value());
  ASSERT_TRUE(pld->add.has_value());
  EXPECT_EQ(pld->mc_failure_probability, 1e-6);
  EXPECT_LE(pld->mc_resolution, 1e-3 * 1.0000000001);
  const double mean = g / (2 * sigma * sigma);
  const double sd = std::sqrt(g) / sigma;
  for (const DensePmf* pmf : {&pld->remove, &*pld->add}) {
    double cdf = 0.0;
    double worst_gap = 0.0;
    for (std::size_t i = 0; i < pmf->probabilities.size(); ++i) {
      cdf += pmf->probabilities[i];
      const double truth = normal_cdf((loss_at(*pmf, i) - mean) / sd);
      EXPECT_LE(cdf, truth + 1e-9);
      worst_gap = std::max(worst_gap, truth - cdf);
    }
    EXPECT_LT(worst_gap, 0.06);
    EXPECT_LE(pmf->infinity_mass, pld->mc_resolution);
  }
}

TEST(BallsInBins, ZeroGramGivesZeroLosses) {
  for (std::uint64_t b : {1u, 3u}) {
    auto pld = bnb_mc_pld(std::vector<double>(b * b, 0.0), b, 1.0, fast_config());
    ASSERT_TRUE(pld) << error_text(pld);
    for (const DensePmf* pmf : {&pld->remove, &*pld->add}) {
      ASSERT_EQ(pmf->probabilities.size(), 1u);
      EXPECT_EQ(pmf->offset, 0);
      EXPECT_NEAR(pmf->probabilities[0] + pmf->infinity_mass, 1.0, 1e-12);
    }
  }
}

TEST(BallsInBins, CheckOrder) {
  const auto config = fast_config();
  const double nan = kNaN;
  auto tiny = config;
  tiny.mc_resolution = 0.0;
  // The sample count is checked before gram and sigma.
  EXPECT_EQ(error_text(bnb_mc_pld(std::vector<double>{1, 2, 3}, 2, 0.0, tiny)),
            "Invalid parameter: mc_resolution must be finite and in (0, 1), got 0");
  EXPECT_EQ(error_text(bnb_mc_pld(std::vector<double>{1, 2, 3}, 2, 0.0, config)),
            "Invalid parameter: Gram matrix size 3 doesn't match num_bins²=4");
  EXPECT_EQ(error_text(bnb_mc_pld(std::vector<double>{1}, 1, 0.0, config)),
            "Invalid parameter: sigma must be > 0, got 0");
  EXPECT_EQ(error_text(bnb_mc_pld(std::vector<double>{}, 0, 1.0, config)),
            "Invalid parameter: b must be >= 1");
  const auto n = *resolve_num_mc_samples(config);
  EXPECT_EQ(error_text(bnb_mc_pld(std::vector<double>{1}, 1, nan, config)),
            "Numerical error: non-finite privacy loss sample NaN at index 0 of " +
                std::to_string(n) +
                "; the sampler is ill-conditioned (check the Cholesky factor and the Gram matrix)");
  // sigma so small that sigma * sigma is 0: c is +inf, losses are not finite.
  EXPECT_TRUE(error_text(bnb_mc_pld(std::vector<double>{1}, 1, 1e-200, config))
                  .starts_with("Numerical error: non-finite privacy loss sample"));
}

TEST(BallsInBins, SeedsChangeTheSamplesAndRepeatsDoNot) {
  const auto gram = circulant(4, 0.3);
  auto config = fast_config();
  auto a = bnb_mc_pld(gram, 4, 0.8, config);
  auto b = bnb_mc_pld(gram, 4, 0.8, config);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(same_pld(*a, *b));
  config.seed = 43;
  auto c = bnb_mc_pld(gram, 4, 0.8, config);
  ASSERT_TRUE(c);
  EXPECT_FALSE(same_pld(*a, *c));
}

TEST(BallsInBinsCorpus, EvaluationEqualsTheOneShotBuilder) {
  const std::uint64_t b = 5;
  const auto gram = circulant(b, 0.25);
  auto config = fast_config();
  config.seed = 1234;
  const std::uint64_t n = *resolve_num_mc_samples(config);
  auto handle = register_bnb_transcript_corpus(gram, b, n, config.seed);
  ASSERT_TRUE(handle) << error_text(handle);
  for (double sigma : {0.6, 1.0, 2.5}) {
    auto one_shot = bnb_mc_pld(gram, b, sigma, config);
    auto from_corpus = bnb_pld_from_transcript_handle(*handle, gram, b, sigma, config);
    ASSERT_TRUE(one_shot) << error_text(one_shot);
    ASSERT_TRUE(from_corpus) << error_text(from_corpus);
    EXPECT_TRUE(same_pld(*one_shot, *from_corpus)) << sigma;
  }
  // Zeros of either sign match.
  auto flipped = gram;
  flipped[2] = -0.0;
  EXPECT_TRUE(bnb_pld_from_transcript_handle(*handle, flipped, b, 1.0, config));
  // A finer config needs more samples than the corpus holds.
  auto finer = config;
  finer.mc_resolution = 1e-3;
  EXPECT_TRUE(error_text(bnb_pld_from_transcript_handle(*handle, gram, b, 1.0, finer))
                  .find("samples are insufficient") != std::string::npos);
  drop_bnb_transcript_corpus(*handle);
  EXPECT_EQ(error_text(bnb_pld_from_transcript_handle(*handle, gram, b, 1.0, config)),
            "Invalid parameter: unknown transcript handle " + std::to_string(*handle));
}

TEST(BallsInBinsCorpus, RegistrationAndEvaluationRefusals) {
  const auto config = fast_config();
  EXPECT_EQ(error_text(register_bnb_transcript_corpus(std::vector<double>{1, 2}, 2, 0, 1)),
            "Invalid parameter: num_samples must be > 0");
  EXPECT_EQ(error_text(register_bnb_transcript_corpus(std::vector<double>{1, 2}, 2,
                                                      std::uint64_t{1} << 63, 1)),
            "Invalid parameter: sample count and bins are too large");
  EXPECT_EQ(error_text(register_bnb_transcript_corpus(std::vector<double>{}, 0, 1, 1)),
            "Invalid parameter: b must be >= 1");
  EXPECT_EQ(
      error_text(register_bnb_transcript_corpus(std::vector<double>{-1}, 1, 1, 1)).substr(0, 56),
      "Numerical error: Gram matrix is not positive semi-defini");

  const auto gram = circulant(3, 0.2);
  auto handle = register_bnb_transcript_corpus(gram, 3, 10, 5);
  ASSERT_TRUE(handle);
  EXPECT_EQ(error_text(bnb_pld_from_transcript_handle(0, gram, 3, 0.0, config)),
            "Invalid parameter: unknown transcript handle 0");
  auto changed = gram;
  changed[4] = 1.5;
  EXPECT_EQ(error_text(bnb_pld_from_transcript_handle(*handle, changed, 3, 0.0, config)),
            "Invalid parameter: transcript handle does not match gram / num_bins");
  EXPECT_EQ(error_text(bnb_pld_from_transcript_handle(*handle, gram, 2, 0.0, config)),
            "Invalid parameter: transcript handle does not match gram / num_bins");
  EXPECT_EQ(error_text(bnb_pld_from_transcript_handle(*handle, gram, 3, 0.0, config)),
            "Invalid parameter: sigma must be > 0, got 0");
  EXPECT_EQ(error_text(bnb_pld_from_transcript_handle(*handle, gram, 3, 1.0, config)),
            "Invalid parameter: 10 samples are insufficient; " +
                std::to_string(*resolve_num_mc_samples(config)) +
                " are required for mc_resolution=0.01 and mc_failure_probability=0.000001");

  // A NaN above the diagonal is never read by the factor, so registration
  // succeeds, but the corpus can never be evaluated.
  auto with_nan = gram;
  with_nan[1] = kNaN;
  auto nan_handle = register_bnb_transcript_corpus(with_nan, 3, 10, 5);
  ASSERT_TRUE(nan_handle) << error_text(nan_handle);
  EXPECT_EQ(error_text(bnb_pld_from_transcript_handle(*nan_handle, with_nan, 3, 1.0, config)),
            "Invalid parameter: transcript handle does not match gram / num_bins");

  // Corpora with shapes registration never makes are refused before any
  // indexing.
  BnbTranscriptCorpus odd;
  odd.gram = {1.0};
  odd.num_bins = 1;
  EXPECT_EQ(error_text(bnb_pld_from_corpus(odd, odd.gram, 1, 1.0, config)),
            "Invalid parameter: BnB transcript dimensions do not match num_bins");
  odd.components = {0, 1};
  odd.remove_zeta = {0.0, 0.0};
  odd.add_eta = {0.0, 0.0};
  EXPECT_EQ(error_text(bnb_pld_from_corpus(odd, odd.gram, 1, 1.0, config)),
            "Invalid parameter: BnB transcript component is outside num_bins");
  drop_bnb_transcript_corpus(*handle);
  drop_bnb_transcript_corpus(*nan_handle);
}

TEST(BallsInBinsCorpus, DropDuringEvaluationLeavesTheDataAlive) {
  const std::uint64_t b = 3;
  const auto gram = circulant(b, 0.2);
  const auto config = fast_config();
  const std::uint64_t n = *resolve_num_mc_samples(config);
  auto handle = register_bnb_transcript_corpus(gram, b, n, config.seed);
  ASSERT_TRUE(handle);
  auto reference = bnb_pld_from_transcript_handle(*handle, gram, b, 1.0, config);
  ASSERT_TRUE(reference);

  // An evaluation that looked the corpus up before the drop finishes on it.
  auto held = transcript_registry<BnbTranscriptCorpus>().lookup(*handle);
  ASSERT_TRUE(held);
  drop_bnb_transcript_corpus(*handle);
  auto late = bnb_pld_from_corpus(**held, gram, b, 1.0, config);
  ASSERT_TRUE(late) << error_text(late);
  EXPECT_TRUE(same_pld(*reference, *late));
  EXPECT_EQ(error_text(bnb_pld_from_transcript_handle(*handle, gram, b, 1.0, config)),
            "Invalid parameter: unknown transcript handle " + std::to_string(*handle));

  // Evaluations racing a drop either finish with the full result or find the
  // handle gone; none reads freed data.
  auto second = register_bnb_transcript_corpus(gram, b, n, config.seed);
  ASSERT_TRUE(second);
  std::vector<std::thread> evaluators;
  std::atomic<int> finished{0};
  for (int t = 0; t < 3; ++t) {
    evaluators.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto r = bnb_pld_from_transcript_handle(*second, gram, b, 1.0, config);
        if (r) {
          EXPECT_TRUE(same_pld(*reference, *r));
          ++finished;
        } else {
          EXPECT_EQ(error_text(r),
                    "Invalid parameter: unknown transcript handle " + std::to_string(*second));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  drop_bnb_transcript_corpus(*second);
  for (auto& th : evaluators) th.join();
  EXPECT_FALSE(transcript_registry<BnbTranscriptCorpus>().lookup(*second).has_value());
}

TEST(BallsInBinsCorpus, AStopAtAnyCheckPointLeavesTheRegistryAsItWas) {
  const std::uint64_t b = 3;
  const auto gram = circulant(b, 0.2);
  const auto config = fast_config();
  const std::uint64_t n = *resolve_num_mc_samples(config);
  auto before = register_bnb_transcript_corpus(gram, b, n, config.seed);
  ASSERT_TRUE(before) << error_text(before);
  auto reference = bnb_pld_from_transcript_handle(*before, gram, b, 1.0, config);
  ASSERT_TRUE(reference) << error_text(reference);
  const std::size_t size = transcript_registry<BnbTranscriptCorpus>().size();

  // Stopped at each check point of the calling thread in turn (in the
  // factor, inside the buffers, in the shards), until one registration runs
  // to its end: none of the stopped ones leaves a corpus or uses up a handle.
  // At this size the components are made in two blocks and each buffer of b
  // values a sample in four, with check points between the blocks.
  const std::uint64_t samples = 65 * SAMPLES_PER_SHARD + 1;
  ASSERT_GT(samples, interrupt::kBlock);
  ASSERT_GT(b * samples, 3 * interrupt::kBlock);
  ASSERT_LE(b * samples, 4 * interrupt::kBlock);
  std::optional<Result<std::uint64_t>> registered;
  std::uint64_t stops = 0;
  while (testing::stopped_at_check(
      stops + 1, [&] { registered = register_bnb_transcript_corpus(gram, b, samples, 9); })) {
    ++stops;
    ASSERT_FALSE(registered.has_value());
    ASSERT_EQ(transcript_registry<BnbTranscriptCorpus>().size(), size) << stops;
  }
  // Past the factor (a check a row in each of its three passes) and the
  // buffers (1 + 3 + 3 check points), into the shards.
  EXPECT_GT(stops, 3 * b + 7);
  ASSERT_TRUE(registered && *registered) << error_text(*registered);
  EXPECT_EQ(**registered, *before + 1);
  EXPECT_FALSE(transcript_registry<BnbTranscriptCorpus>().lookup(*before + 2).has_value());

  // Evaluations stopped anywhere leave the corpus as it was.
  std::optional<Result<Pld>> evaluated;
  std::uint64_t k = 1;
  while (testing::stopped_at_check(
      k, [&] { evaluated = bnb_pld_from_transcript_handle(*before, gram, b, 1.0, config); })) {
    ++k;
  }
  EXPECT_GT(k, 1u);
  ASSERT_TRUE(evaluated && *evaluated) << error_text(*evaluated);
  EXPECT_TRUE(same_pld(*reference, **evaluated));
  drop_bnb_transcript_corpus(*before);
  drop_bnb_transcript_corpus(**registered);
  EXPECT_EQ(transcript_registry<BnbTranscriptCorpus>().size(), size - 1);
}

}  // namespace
}  // namespace zelko
