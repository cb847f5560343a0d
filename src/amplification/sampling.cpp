/*
 * Runs a sampler's per-shard body over every shard of one side on the pool, each shard with its
 * own freshly seeded generator and sample range, and runs the remove and add sides side by side.
 */
#include "amplification/sampling.hpp"

#include <algorithm>

#include "numerics/interrupt.hpp"
#include "numerics/parallel.hpp"

namespace zelko {

void run_shards(std::uint64_t n, std::uint64_t seed, SampleSide side, const ShardBody& body) {
  const std::uint64_t shards = num_shards(n);
  // One chunk per shard: for_chunks hands each its global index, whichever
  // thread runs it.
  parallel::for_chunks(static_cast<std::size_t>(shards), 1,
                       [&](std::size_t c, std::size_t, std::size_t) {
                         const std::uint64_t first = c * SAMPLES_PER_SHARD;
                         // Only the last shard can be short: for n = 2500 there are 3 shards, and
                         // shard 2 covers samples 2048 .. 2499.
                         const std::uint64_t end = std::min(first + SAMPLES_PER_SHARD, n);
                         // The generator is built inside the chunk from the shard index alone, so
                         // a shard's draws never depend on which thread runs it.
                         ChaChaRng rng = chacha_rng_from_seed(shard_seed(seed, c, side));
                         body(c, rng, first, end);
                       });
}

void run_shards_both_sides(std::uint64_t n, std::uint64_t seed, const ShardBody& remove,
                           const ShardBody& add) {
  parallel::join([&] { run_shards(n, seed, SampleSide::Remove, remove); },
                 [&] { run_shards(n, seed, SampleSide::Add, add); });
}

}  // namespace zelko
