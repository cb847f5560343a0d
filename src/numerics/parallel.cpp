#include "numerics/parallel.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <bit>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace zelko::parallel {
namespace {

// A positive decimal integer no larger than limit, or nothing. Only digits
// are accepted: strtoull alone would also take leading blanks and a sign, and
// turn " -3" into a count near 2^64.
std::optional<std::size_t> env_positive(const char* name, unsigned long long limit) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > limit) return std::nullopt;
  return static_cast<std::size_t>(value);
}

struct Pool {
  std::unique_ptr<tbb::global_control> stack_size;
  std::unique_ptr<tbb::global_control> parallelism;
  std::unique_ptr<tbb::task_arena> arena;
  std::size_t threads = 1;
};

Pool& pool() {
  static Pool* instance = [] {
    auto* p = new Pool;  // lives for the whole process; never torn down at exit
    std::size_t threads = 0;
    // The arena takes its size as an int; larger counts are ignored rather
    // than truncated.
    constexpr unsigned long long max_threads = std::numeric_limits<int>::max();
    if (auto n = env_positive("ZELKO_NUM_THREADS", max_threads)) {
      threads = *n;
    } else if (auto m = env_positive("ZELKO_THREADS", max_threads)) {
      threads = *m;
    } else {
      threads = std::max<unsigned>(1, std::thread::hardware_concurrency());
    }
    if (auto stack = env_positive("ZELKO_THREAD_STACK_SIZE",
                                  std::numeric_limits<std::size_t>::max())) {
      p->stack_size = std::make_unique<tbb::global_control>(
          tbb::global_control::thread_stack_size, *stack);
    }
    p->parallelism = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, threads);
    p->threads = threads;
    p->arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
    return p;
  }();
  return *instance;
}

}  // namespace

std::size_t num_threads() { return pool().threads; }

void run_in_pool(const std::function<void()>& body) {
  // Exceptions (faults, allocation failures) thrown in workers propagate to
  // the caller through TBB's exception transport.
  pool().arena->execute(body);
}

void join(const std::function<void()>& a, const std::function<void()>& b) {
  run_in_pool([&] { tbb::parallel_invoke(a, b); });
}

void for_chunks(std::size_t n, std::size_t chunk_size,
                const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  if (chunk_size == 0) chunk_size = 1;
  // Written so that no step can wrap, whatever n is.
  const std::size_t chunks = n / chunk_size + (n % chunk_size != 0 ? 1 : 0);
  if (chunks == 1) {
    body(0, 0, n);
    return;
  }
  run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t c = range.begin(); c != range.end(); ++c) {
                          const std::size_t begin = c * chunk_size;
                          const std::size_t end = begin + std::min(chunk_size, n - begin);
                          body(c, begin, end);
                        }
                      });
  });
}

void sort_total_order(std::span<double> values) {
  // Each double maps to an integer key whose unsigned order is the IEEE total
  // order. The map is a bijection, so sorting the keys and mapping back gives
  // exactly the sorted doubles, and integer comparisons are cheaper than
  // re-deriving both keys in every comparison.
  auto to_key = [](double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
  };
  auto from_key = [](std::uint64_t k) {
    return std::bit_cast<double>((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k);
  };
  std::vector<std::uint64_t> keys(values.size());
  constexpr std::size_t kChunk = 1 << 16;
  for_chunks(values.size(), kChunk, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) keys[i] = to_key(values[i]);
  });
  run_in_pool([&] { tbb::parallel_sort(keys.begin(), keys.end()); });
  for_chunks(values.size(), kChunk, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) values[i] = from_key(keys[i]);
  });
}

}  // namespace zelko::parallel
