// Stopping a call at a chosen check point, for tests of what a stop leaves
// behind.
#pragma once

#include <atomic>
#include <cstdint>

#include "numerics/interrupt.hpp"

namespace zelko::testing {

// Probes are plain function pointers; these globals steer the one below.
inline std::atomic<std::uint64_t> probe_calls{0};
inline std::atomic<std::uint64_t> stop_at_probe_call{0};

inline bool stop_at_chosen_call() {
  const std::uint64_t limit = stop_at_probe_call.load();
  return ++probe_calls >= limit && limit != 0;
}

// Runs call() as a call whose probe asks for a stop at its k-th run (the
// k-th check point on the calling thread). True when the call was stopped;
// false when it ended before its k-th check point.
template <typename Call>
bool stopped_at_check(std::uint64_t k, Call&& call) {
  probe_calls = 0;
  stop_at_probe_call = k;
  interrupt::Scope scope(&stop_at_chosen_call);
  try {
    call();
  } catch (const interrupt::Stopped&) {
    return true;
  }
  return false;
}

}  // namespace zelko::testing
