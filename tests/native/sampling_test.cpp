// Sharded sampling: shard boundaries, per-shard seeds, independence from the
// pool, prefix stability and seed overlap.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "amplification/sampling.hpp"
#include "numerics/memory.hpp"
#include "stop_probe.hpp"

namespace zelko {
namespace {

// Each sample records (shard index, first normal of the sample, the seed of
// the generator it drew from) so that the layout can be checked directly.
struct Record {
  std::uint64_t shard;
  std::uint64_t normal_bits;
};

std::vector<Record> sample_run(std::uint64_t n, std::uint64_t seed, SampleSide side) {
  std::vector<Record> out(n);
  run_shards(n, seed, side,
             [&](std::uint64_t shard, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
               for (std::uint64_t r = first; r < end; ++r) {
                 out[r] = {shard, std::bit_cast<std::uint64_t>(standard_normal(rng))};
                 // A second draw per sample, as real samplers make several.
                 (void)uniform_below(rng, 10);
               }
             });
  return out;
}

// What sample r of a run draws, computed serially from the convention.
std::uint64_t expected_normal(std::uint64_t seed, SampleSide side, std::uint64_t r) {
  const std::uint64_t shard = r / SAMPLES_PER_SHARD;
  ChaChaRng rng = chacha_rng_from_seed(shard_seed(seed, shard, side));
  double z = 0.0;
  for (std::uint64_t i = shard * SAMPLES_PER_SHARD; i <= r; ++i) {
    z = standard_normal(rng);
    (void)uniform_below(rng, 10);
  }
  return std::bit_cast<std::uint64_t>(z);
}

TEST(Sampling, ShardSeedsAndCounts) {
  EXPECT_EQ(SAMPLES_PER_SHARD, 1024u);
  EXPECT_EQ(num_shards(1), 1u);
  EXPECT_EQ(num_shards(1024), 1u);
  EXPECT_EQ(num_shards(1025), 2u);
  EXPECT_EQ(num_shards(std::numeric_limits<std::uint64_t>::max()), std::uint64_t{1} << 54);
  EXPECT_EQ(shard_seed(10, 1, SampleSide::Remove), 12u);
  EXPECT_EQ(shard_seed(10, 1, SampleSide::Add), 13u);
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(shard_seed(top, 0, SampleSide::Remove), top);
  EXPECT_EQ(shard_seed(top, 0, SampleSide::Add), 0u);
  EXPECT_EQ(shard_seed(top, 1, SampleSide::Remove), 1u);
  EXPECT_EQ(shard_seed(top, 1, SampleSide::Add), 2u);
}

TEST(Sampling, ShardLayoutFollowsTheConvention) {
  for (std::uint64_t n : {1u, 1024u, 1025u, 5000u}) {
    for (SampleSide side : {SampleSide::Remove, SampleSide::Add}) {
      const auto run = sample_run(n, 77, side);
      for (std::uint64_t r :
           {std::uint64_t{0}, n / 2, n - 1, std::min<std::uint64_t>(1024, n - 1)}) {
        EXPECT_EQ(run[r].shard, r / SAMPLES_PER_SHARD);
        EXPECT_EQ(run[r].normal_bits, expected_normal(77, side, r)) << "n " << n << " r " << r;
      }
    }
  }
  // N = 1025: the second shard holds sample 1024 alone, drawn from seeds
  // s + 2 (remove) and s + 3 (add).
  const auto remove = sample_run(1025, 5, SampleSide::Remove);
  const auto add = sample_run(1025, 5, SampleSide::Add);
  ChaChaRng r2 = chacha_rng_from_seed(7);
  ChaChaRng r3 = chacha_rng_from_seed(8);
  EXPECT_EQ(remove[1024].normal_bits, std::bit_cast<std::uint64_t>(standard_normal(r2)));
  EXPECT_EQ(add[1024].normal_bits, std::bit_cast<std::uint64_t>(standard_normal(r3)));
}

TEST(Sampling, PrefixStabilityAndSeedOverlap) {
  const auto short_run = sample_run(1500, 9, SampleSide::Add);
  const auto long_run = sample_run(7000, 9, SampleSide::Add);
  for (std::size_t r = 0; r < short_run.size(); ++r) {
    ASSERT_EQ(short_run[r].normal_bits, long_run[r].normal_bits) << r;
  }
  // Shard c of seed s + 2 draws what shard c + 1 of seed s draws.
  const auto shifted = sample_run(3000, 11, SampleSide::Remove);
  const auto base = sample_run(5000, 9, SampleSide::Remove);
  for (std::size_t r = 0; r + 1024 < base.size() && r < shifted.size(); ++r) {
    ASSERT_EQ(shifted[r].normal_bits, base[r + 1024].normal_bits) << r;
  }
}

TEST(Sampling, RepeatedRunsAreIdentical) {
  // Scheduling differs from run to run; the buffers never do.
  const auto a = sample_run(50000, 3, SampleSide::Remove);
  for (int k = 0; k < 3; ++k) {
    const auto b = sample_run(50000, 3, SampleSide::Remove);
    for (std::size_t r = 0; r < a.size(); ++r) ASSERT_EQ(a[r].normal_bits, b[r].normal_bits);
  }
}

TEST(Sampling, BuffersBeyondMemoryAreAllocationFailures) {
  EXPECT_THROW(zero_filled<double>(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
  EXPECT_THROW(zero_filled<std::uint64_t>(std::uint64_t{1} << 60), std::bad_alloc);
  EXPECT_EQ(zero_filled<double>(3), std::vector<double>(3, 0.0));
}

TEST(Sampling, LargeBuffersAreZeroedBetweenCheckPoints) {
  const std::uint64_t n = (std::uint64_t{5} << 20) + 3;
  std::vector<double> filled;
  EXPECT_FALSE(testing::stopped_at_check(0, [&] { filled = zero_filled<double>(n); }));
  ASSERT_EQ(filled.size(), n);
  for (double v : filled) ASSERT_EQ(std::bit_cast<std::uint64_t>(v), 0u);
  // Some check point lies inside the fill, and a stop there frees the buffer.
  EXPECT_GT(testing::probe_calls.load(), 1u);
  EXPECT_TRUE(testing::stopped_at_check(2, [&] { (void)zero_filled<std::uint64_t>(n); }));
}

}  // namespace
}  // namespace zelko
