// The process-wide thread pool: threads of its own, and passes of pieces
// claimed from a counter. Core code reaches threads only here.
//
// The pool starts on first use, on the thread that first uses it. Its thread
// count comes from ZELKO_NUM_THREADS, else the older ZELKO_THREADS, else the
// number of hardware threads; ZELKO_THREAD_STACK_SIZE sets the stack size of
// its threads in bytes (4 MiB by default, at least the system's minimum).
// Values that do not parse as positive integers are ignored. All threads are
// started with the pool; threads that the system cannot create, or that would
// take more than half of the address space left under RLIMIT_AS, are left
// out, so the pool may be smaller than asked (down to the calling thread
// alone), never a cause for a call to fail. Results never depend on the
// thread count. A child made by fork() starts a pool of its own at its first
// use (the parent's threads do not exist there).
//
// Every function below runs a pass: `count` pieces, each run exactly once.
// The protocol, on which everything else in parallel.cpp rests:
//  1. Pieces are claimed from one counter of the pass. The calling thread
//     claims like every pool thread, so a pass completes even when no pool
//     thread is free (and a pool of one thread is the caller alone).
//  2. A pool thread joins a pass (counts itself busy on it) only while the
//     pass is on the pool's list of open passes, and under the list's lock;
//     the caller takes its pass off the list before it waits for the busy
//     count to fall to zero. So a pass off the list gains no thread, and it
//     never ends while a thread may still touch it.
//  3. The first exception of a piece is kept and rethrown to the caller once
//     no piece runs any more; pieces not yet begun are then skipped.
//  4. Once it has claimed the last piece, the caller waits for the pieces in
//     flight elsewhere, looking for a stop of its call as it waits (a stop
//     reaches those pieces at their next check point). It looks at least once.
//  5. While it waits, the caller may run unclaimed pieces of other open passes
//     of the same call (the other half of a join, say), one piece at a time and
//     only for a call that can be stopped: a call made by a signal handler at a
//     check point has a call of its own, so it never runs pieces of the call it
//     interrupted. Pool threads that work for no pass take any open pass.
//  6. Nested passes never deadlock: a thread only ever waits for its own pass,
//     which by (1) it can finish alone.
//  7. Idle pool threads spin briefly for the next pass, then sleep on the
//     pool's condition and take no CPU until a pass is opened.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <type_traits>
#include <vector>

namespace zelko::parallel {

// Grids (and sets of atoms) of at least this many points have their
// element-wise passes run on the pool; below it a pass costs more than the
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

// Sorts by IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
// There is one such order, so the result does not depend on the algorithm.
void sort_total_order(std::span<double> values);

}  // namespace zelko::parallel
