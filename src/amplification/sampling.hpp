// Seeded sharded sampling: the convention that makes every Monte Carlo result
// a function of the seed and the arguments alone, never of the thread count.
//
// The samples of one side (remove or add) are cut into shards of
// SAMPLES_PER_SHARD; shard c owns samples 1024c .. min(1024c + 1024, N) - 1
// and draws them, in increasing order, from its own generator seeded
// seed + 2c on the remove side and seed + 2c + 1 on the add side (mod 2^64).
// The pool may run the shards on any threads in any order; a shard is never
// divided, and each writes only its own samples' slots of buffers that the
// caller allocated before the run.
//
// A sampler supplies a per-shard body: it receives the shard index, the
// shard's generator and the sample range, allocates its scratch once and runs
// its per-sample step for each sample in order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "amplification/rng.hpp"
#include "numerics/integer.hpp"
#include "numerics/interrupt.hpp"

namespace zelko {

inline constexpr std::uint64_t SAMPLES_PER_SHARD = 1024;

enum class SampleSide : std::uint8_t { Remove, Add };

// The generator seed of shard c on a side; the sums wrap modulo 2^64, so
// remove seeds are even and add seeds odd offsets from the seed.
inline std::uint64_t shard_seed(std::uint64_t seed, std::uint64_t shard, SampleSide side) {
  return seed + 2 * shard + (side == SampleSide::Add ? 1 : 0);
}

// ceil(n / SAMPLES_PER_SHARD), without wrapping.
inline std::uint64_t num_shards(std::uint64_t n) { return ceil_div(n, SAMPLES_PER_SHARD); }

// body(shard_index, generator, first_sample, end_sample) for every shard of a
// run of n samples, on the pool. Faults and allocation failures in a shard
// are re-raised on the calling thread.
using ShardBody = std::function<void(std::uint64_t, ChaChaRng&, std::uint64_t, std::uint64_t)>;
void run_shards(std::uint64_t n, std::uint64_t seed, SampleSide side, const ShardBody& body);

// run_shards of the remove and of the add side of n samples, side by side:
// each side's draws come from its own shard seeds, so no value depends on
// how the two interleave.
void run_shards_both_sides(std::uint64_t n, std::uint64_t seed, const ShardBody& remove,
                           const ShardBody& add);

}  // namespace zelko
