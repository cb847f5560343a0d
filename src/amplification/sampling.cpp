#include "amplification/sampling.hpp"
#include "numerics/memory.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "numerics/parallel.hpp"

namespace zelko {

void run_shards(
    std::uint64_t n, std::uint64_t seed, SampleSide side,
    const std::function<void(std::uint64_t, ChaChaRng&, std::uint64_t, std::uint64_t)>& body) {
  const std::uint64_t shards = num_shards(n);
  // One chunk per shard: for_chunks hands each its global index, whichever
  // thread runs it.
  parallel::for_chunks(static_cast<std::size_t>(shards), 1,
                       [&](std::size_t c, std::size_t, std::size_t) {
                         const std::uint64_t first = c * SAMPLES_PER_SHARD;
                         const std::uint64_t end = std::min(first + SAMPLES_PER_SHARD, n);
                         ChaChaRng rng = chacha_rng_from_seed(shard_seed(seed, c, side));
                         body(c, rng, first, end);
                       });
}

void check_buffer_size(unsigned __int128 count, std::size_t value_size) {
  ensure_allocatable(count, value_size);
}

std::vector<double> zero_float_buffer(std::uint64_t count) {
  check_buffer_size(count, sizeof(double));
  return std::vector<double>(static_cast<std::size_t>(count), 0.0);
}

std::vector<std::uint64_t> zero_index_buffer(std::uint64_t count) {
  check_buffer_size(count, sizeof(std::uint64_t));
  return std::vector<std::uint64_t>(static_cast<std::size_t>(count), 0);
}

}  // namespace zelko
