// The process-wide work-stealing pool. Core code reaches oneTBB only here.
//
// The pool starts on first use. Its thread count comes from
// ZELKO_NUM_THREADS, else the older ZELKO_THREADS, else the number of
// hardware threads; ZELKO_THREAD_STACK_SIZE sets the worker stack size in
// bytes (4 MiB by default, at least the system's minimum). Values that do not
// parse as positive integers are ignored. All threads are started with the
// pool; threads that the system cannot create, or that would take more than
// half of the address space left under RLIMIT_AS, are left out, so the pool
// may be smaller than asked (down to the calling thread alone), never a
// cause for a call to fail. Results never depend on the thread count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "numerics/error.hpp"
#include "numerics/integer.hpp"

namespace zelko::parallel {

// Grids (and sets of atoms) of at least this many points have their
// element-wise passes run on the pool; below it a task costs more than the
// work it splits. Results are the same either way.
inline constexpr std::size_t kPoolThreshold = 10000;

// Number of threads of the pool, the calling thread included (starting the
// pool if needed; throws std::bad_alloc when not even that is possible).
std::size_t num_threads();

// Allocates the calling thread's thread-local blocks that the system would
// otherwise allocate lazily, at a first use where a failure ends the process
// (those of libraries loaded at run time, such as the C++ runtime's exception
// globals, first touched by the thread's first throw). Pool threads do this
// when they start; callers may do it early. False when the memory is not
// there.
bool prepare_calling_thread();

// Runs body inside the pool. Every function below goes through it.
void run_in_pool(const std::function<void()>& body);

// Runs a and b, possibly in parallel, and returns when both are done.
void join(const std::function<void()>& a, const std::function<void()>& b);

// Splits [0, n) into chunks of chunk_size (the last may be shorter) and calls
// body(chunk_index, begin, end) for each, in parallel. Chunk boundaries depend
// only on n and chunk_size, never on the pool.
void for_chunks(std::size_t n, std::size_t chunk_size,
                const std::function<void(std::size_t, std::size_t, std::size_t)>& body);

// out[i] = f(i) for i in [0, n), computed in parallel, collected in order.
template <typename T, typename F>
std::vector<T> map_ordered(std::size_t n, F&& f, std::size_t grain = 1024) {
  // Neighbouring elements of a vector<bool> share a word, so parallel writes
  // to them would race.
  static_assert(!std::is_same_v<T, bool>, "map_ordered cannot collect into std::vector<bool>");
  std::vector<T> out(n);
  for_chunks(n, grain, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = f(i);
  });
  return out;
}

// Like map_ordered, but f returns Result<T>; the error of the lowest index
// that failed is returned (chunks after a failure may be skipped).
template <typename T, typename F>
Result<std::vector<T>> try_map_ordered(std::size_t n, F&& f, std::size_t grain = 1024) {
  static_assert(!std::is_same_v<T, bool>, "try_map_ordered cannot collect into std::vector<bool>");
  if (grain == 0) grain = 1;  // as for_chunks treats a zero chunk size
  std::vector<T> out(n);
  const std::size_t chunks = ceil_div(n, grain);
  std::vector<std::optional<AccountingError>> errors(chunks);
  std::atomic<std::size_t> first_failed{chunks};
  for_chunks(n, grain, [&](std::size_t c, std::size_t begin, std::size_t end) {
    if (c > first_failed.load(std::memory_order_relaxed)) return;
    for (std::size_t i = begin; i < end; ++i) {
      auto r = f(i);
      if (!r) {
        errors[c] = std::move(r.error());
        std::size_t seen = first_failed.load();
        while (c < seen && !first_failed.compare_exchange_weak(seen, c)) {
        }
        return;
      }
      out[i] = std::move(*r);
    }
  });
  const std::size_t failed = first_failed.load();
  if (failed < chunks) return std::unexpected(std::move(*errors[failed]));
  return out;
}

// Sorts by IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
void sort_total_order(std::span<double> values);

}  // namespace zelko::parallel
