// Stopping a call at a chosen check point, for tests of what a stop leaves
// behind, and counting the check points a call passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "numerics/interrupt.hpp"

namespace zelko::testing {

// Probes are plain function pointers, as the binding layer's is; these
// globals steer the one below. A call asks its probe only on the calling
// thread; they are atomic so that a run on a worker, which a test looks for,
// is no data race.
inline std::atomic<std::uint64_t> probe_calls{0};
inline std::atomic<std::uint64_t> stop_at_probe_call{0};
// The thread of the probe's latest run.
inline std::atomic<std::thread::id> probe_thread;

// For stop_at_call: the probe never asks for a stop.
inline constexpr std::uint64_t kNever = 0;

// Counts its runs, and asks for a stop from the chosen run on.
inline bool counting_probe() {
  probe_thread.store(std::this_thread::get_id());
  const std::uint64_t limit = stop_at_probe_call.load();
  return ++probe_calls >= limit && limit != kNever;
}

// Counts afresh, and lets the probe ask for a stop at its k-th run and every
// run after (the k-th check point on the calling thread; once stopped, a call
// stays stopped without asking again), or never with kNever.
inline void stop_at_call(std::uint64_t k) {
  probe_calls = 0;
  stop_at_probe_call = k;
}

// Runs call() as a call whose probe asks for a stop at its k-th run. True
// when the call was stopped; false when it ended before its k-th check point.
template <typename Call>
bool stopped_at_check(std::uint64_t k, Call&& call) {
  stop_at_call(k);
  interrupt::Scope scope(&counting_probe);
  try {
    call();
  } catch (const interrupt::Stopped&) {
    return true;
  }
  return false;
}

}  // namespace zelko::testing
