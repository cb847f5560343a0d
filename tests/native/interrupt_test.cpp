#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "numerics/interrupt.hpp"
#include "numerics/parallel.hpp"
#include "stop_probe.hpp"

namespace zelko {
namespace {

// The shared probe: counts its runs and stops a call at a chosen one.
using testing::counting_probe;
using testing::kNever;
using testing::probe_calls;
using testing::probe_thread;
using testing::stop_at_call;

TEST(Interrupt, CheckWithoutACallDoesNothing) {
  stop_at_call(1);
  EXPECT_EQ(interrupt::current(), nullptr);
  EXPECT_NO_THROW(interrupt::check());
  EXPECT_EQ(probe_calls.load(), 0);
}

TEST(Interrupt, TheProbeRunsOnlyOnTheCallingThread) {
  stop_at_call(kNever);
  const auto caller = std::this_thread::get_id();
  interrupt::Scope scope(&counting_probe);
  std::atomic<std::size_t> chunks{0};
  parallel::for_chunks(std::size_t{1} << 16, 64, [&](std::size_t, std::size_t, std::size_t) {
    interrupt::check();
    ++chunks;
  });
  EXPECT_EQ(chunks.load(), std::size_t{1} << 10);
  // Every chunk checks before it runs and the body checks again; only those
  // on the calling thread run the probe.
  EXPECT_GT(probe_calls.load(), 0);
  EXPECT_EQ(probe_thread.load(), caller);
}

TEST(Interrupt, AStopOnTheCallingThreadEndsPoolWorkEverywhere) {
  stop_at_call(3);
  interrupt::Scope scope(&counting_probe);
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> finished{0};
  bool stopped = false;
  try {
    parallel::for_chunks(std::size_t{1} << 20, 1, [&](std::size_t, std::size_t, std::size_t) {
      struct Running {
        std::atomic<std::size_t>& count;
        explicit Running(std::atomic<std::size_t>& c) : count(c) { ++count; }
        ~Running() { --count; }
      } in_chunk(running);
      for (int i = 0; i < 100; ++i) interrupt::check();
      ++finished;
    });
  } catch (const interrupt::Stopped&) {
    stopped = true;
  }
  EXPECT_TRUE(stopped);
  // The pool returned only after every started chunk had ended, and far
  // from all chunks ran.
  EXPECT_EQ(running.load(), 0u);
  EXPECT_LT(finished.load(), std::size_t{1} << 20);
  // Once stopped, the call stays stopped: later check points throw without
  // asking the probe again.
  const int calls = probe_calls.load();
  EXPECT_THROW(interrupt::check(), interrupt::Stopped);
  EXPECT_EQ(probe_calls.load(), calls);
}

TEST(Interrupt, JoinCarriesTheStopToBothHalves) {
  stop_at_call(1);
  interrupt::Scope scope(&counting_probe);
  std::atomic<int> ended{0};
  auto half = [&] {
    // Spins at check points until the call is stopped, wherever it runs.
    for (;;) interrupt::check();
    ++ended;
  };
  EXPECT_THROW(parallel::join(half, half), interrupt::Stopped);
  EXPECT_EQ(ended.load(), 0);
}

TEST(Interrupt, ScopesNestAndEachCallHasItsOwnStop) {
  stop_at_call(kNever);
  interrupt::Scope outer(&counting_probe);
  interrupt::CallState* outer_state = interrupt::current();
  {
    stop_at_call(1);
    interrupt::Scope inner(&counting_probe);
    EXPECT_NE(interrupt::current(), outer_state);
    EXPECT_THROW(interrupt::check(), interrupt::Stopped);
  }
  EXPECT_EQ(interrupt::current(), outer_state);
  stop_at_call(kNever);
  EXPECT_NO_THROW(interrupt::check());
}

TEST(Interrupt, SuspendedCodeRunsToItsEnd) {
  stop_at_call(1);
  interrupt::Scope scope(&counting_probe);
  std::atomic<std::size_t> chunks{0};
  {
    interrupt::Suspend no_stop;
    parallel::for_chunks(4096, 16, [&](std::size_t, std::size_t, std::size_t) {
      interrupt::check();
      ++chunks;
    });
  }
  EXPECT_EQ(chunks.load(), 256u);
  EXPECT_EQ(probe_calls.load(), 0);
  EXPECT_THROW(interrupt::check(), interrupt::Stopped);
}

}  // namespace
}  // namespace zelko
