#include "amplification/sampling.hpp"
#include "numerics/memory.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "numerics/interrupt.hpp"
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

namespace {

// Values zeroed between two check points: the pages of a buffer are
// committed as it is zeroed, which takes a second or more for a corpus of
// gigabytes.
constexpr std::size_t kZeroedPerCheck = std::size_t{1} << 20;

template <typename T>
std::vector<T> zero_buffer(std::uint64_t count) {
  check_buffer_size(count, sizeof(T));
  const auto n = static_cast<std::size_t>(count);
  std::vector<T> out;
  out.reserve(n);
  while (out.size() < n) {
    interrupt::check();
    out.resize(std::min(n, out.size() + kZeroedPerCheck));
  }
  return out;
}

}  // namespace

std::vector<double> zero_float_buffer(std::uint64_t count) { return zero_buffer<double>(count); }

std::vector<std::uint64_t> zero_index_buffer(std::uint64_t count) {
  return zero_buffer<std::uint64_t>(count);
}

}  // namespace zelko
