#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
using testing::probe_calls_elsewhere;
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
    // Long enough that the workers, woken as the pass begins, do not take
    // every chunk before the caller has claimed one.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    ++chunks;
  });
  EXPECT_EQ(chunks.load(), std::size_t{1} << 10);
  // Every chunk checks before it runs and the body checks again, and the
  // caller looks while it waits for the last chunks; only the calling thread
  // runs the probe.
  EXPECT_GT(probe_calls.load(), 0);
  EXPECT_EQ(probe_thread.load(), caller);
  EXPECT_EQ(probe_calls_elsewhere.load(), 0);
}

TEST(Interrupt, WaitsInsidePoolWorkNeverRunTheProbe) {
  // Workers that start passes of their own wait for pieces in flight too,
  // looking for the call's stop as they do: they read its flag, and only the
  // calling thread runs the probe.
  stop_at_call(kNever);
  interrupt::Scope scope(&counting_probe);
  std::atomic<std::size_t> pieces{0};
  parallel::for_chunks(16, 1, [&](std::size_t, std::size_t, std::size_t) {
    parallel::join(
        [&] {
          parallel::for_chunks(8, 1, [&](std::size_t, std::size_t, std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++pieces;
          });
        },
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          ++pieces;
        });
  });
  EXPECT_EQ(pieces.load(), 16u * 9u);
  EXPECT_GT(probe_calls.load(), 0);
  EXPECT_EQ(probe_calls_elsewhere.load(), 0);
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

TEST(Interrupt, OnlyTheInnermostCallOfAThreadRunsItsProbe) {
  stop_at_call(kNever);
  interrupt::Scope outer(&counting_probe);
  interrupt::CallState* outer_state = interrupt::current();
  {
    interrupt::Scope inner(&counting_probe);
    EXPECT_EQ(interrupt::innermost(), interrupt::current());
    // Work for the outer call reached while the inner one is open (a pool
    // piece of the interrupted call, run by the thread of the handler's
    // call) reads the outer call's flag, never its probe.
    {
      interrupt::WorkFor work(outer_state);
      EXPECT_NO_THROW(interrupt::check());
      EXPECT_EQ(probe_calls.load(), 0);
      outer_state->stopped.store(true);
      EXPECT_THROW(interrupt::check(), interrupt::Stopped);
      outer_state->stopped.store(false);
    }
    EXPECT_NO_THROW(interrupt::check());
    EXPECT_EQ(probe_calls.load(), 1);
  }
  EXPECT_EQ(interrupt::innermost(), outer_state);
  EXPECT_NO_THROW(interrupt::check());
  EXPECT_EQ(probe_calls.load(), 2);
}

// Steers a probe that starts a second call on the calling thread, as a
// signal handler that calls the module does.
std::atomic<bool> inner_call_open{false};
std::atomic<int> outer_probe_calls_inside{0};
std::atomic<int> outer_chunks_on_caller_inside{0};
std::atomic<int> inner_calls_made{0};
std::atomic<std::size_t> inner_chunks_done{0};
std::thread::id calling_thread;

bool inner_probe() { return false; }

bool probe_that_calls_again() {
  if (inner_call_open.load()) {
    ++outer_probe_calls_inside;
    return false;
  }
  if (inner_calls_made.load() >= 3) return false;
  ++inner_calls_made;
  inner_call_open = true;
  {
    interrupt::Scope inner(&inner_probe);
    parallel::for_chunks(16, 1, [](std::size_t, std::size_t, std::size_t) {
      for (int i = 0; i < 10; ++i) {
        interrupt::check();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ++inner_chunks_done;
    });
  }
  inner_call_open = false;
  return false;
}

TEST(Interrupt, ACallMadeByTheProbeKeepsToItsOwnWork) {
  // Long chunks of the outer call are in flight on the workers while its
  // caller, waiting for them, runs the probe; the probe's own call must not
  // run them (nor reach the outer probe through their check points) until it
  // has returned.
  calling_thread = std::this_thread::get_id();
  inner_call_open = false;
  outer_probe_calls_inside = 0;
  outer_chunks_on_caller_inside = 0;
  inner_calls_made = 0;
  inner_chunks_done = 0;
  interrupt::Scope outer(&probe_that_calls_again);
  std::atomic<std::size_t> outer_chunks{0};
  parallel::for_chunks(512, 1, [&](std::size_t, std::size_t, std::size_t) {
    for (int i = 0; i < 10; ++i) {
      if (std::this_thread::get_id() == calling_thread && inner_call_open.load()) {
        ++outer_chunks_on_caller_inside;
      }
      interrupt::check();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ++outer_chunks;
  });
  EXPECT_EQ(outer_chunks.load(), 512u);
  EXPECT_GT(inner_calls_made.load(), 0);
  EXPECT_EQ(inner_chunks_done.load(), 16u * static_cast<std::size_t>(inner_calls_made.load()));
  EXPECT_EQ(outer_chunks_on_caller_inside.load(), 0);
  EXPECT_EQ(outer_probe_calls_inside.load(), 0);
}

// A worker that waits inside the interrupted call, for a piece of its own
// pass in flight on another worker, while the probe's call has chunks left:
// it may run pieces of its own call only, never those of the probe's call.
namespace across_calls {
std::atomic<bool> own_piece_done{false};
std::atomic<bool> long_piece_running{false};
std::atomic<bool> inner_done{false};
std::atomic<int> inner_chunks{0};
std::atomic<int> inner_chunks_inside_outer_work{0};
thread_local bool in_outer_work = false;
std::thread::id calling_thread;

bool outer_probe() {
  if (inner_done.load() || !own_piece_done.load() || !long_piece_running.load()) return false;
  {
    interrupt::Scope inner(&inner_probe);
    parallel::for_chunks(48, 1, [](std::size_t, std::size_t, std::size_t) {
      if (in_outer_work && std::this_thread::get_id() != calling_thread) {
        ++inner_chunks_inside_outer_work;
      }
      for (int i = 0; i < 10; ++i) {
        interrupt::check();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ++inner_chunks;
    });
  }
  inner_done = true;
  return false;
}

// Waits for the flag, for at most 20 s.
void until(const std::atomic<bool>& flag) {
  const auto started = std::chrono::steady_clock::now();
  while (!flag.load() && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

[[noreturn]] void report_and_exit() {
  setenv("ZELKO_NUM_THREADS", "3", 1);
  calling_thread = std::this_thread::get_id();
  interrupt::Scope outer(&outer_probe);
  parallel::join(
      [] {
        // On the calling thread, looks for a stop (so runs the probe) until
        // the probe's call has been made.
        if (std::this_thread::get_id() != calling_thread) return;
        until(own_piece_done);
        until(long_piece_running);
        if (!long_piece_running.load()) return;  // the report then shows no probe's call
        while (!inner_done.load()) {
          interrupt::check();
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      },
      [] {
        // The thread of this half ends its piece once the other one is in
        // flight on the third thread, where it runs until the probe's call
        // is done, and waits for it.
        in_outer_work = true;
        const auto waiting_thread = std::this_thread::get_id();
        parallel::for_chunks(2, 1, [&](std::size_t, std::size_t, std::size_t) {
          if (std::this_thread::get_id() == waiting_thread) {
            until(long_piece_running);
            own_piece_done = true;
            return;
          }
          long_piece_running = true;
          until(inner_done);
        });
        in_outer_work = false;
      });
  std::fprintf(stderr, "inner=%d inside_outer=%d\n", inner_chunks.load(),
               inner_chunks_inside_outer_work.load());
  std::exit(0);
}
}  // namespace across_calls

TEST(InterruptDeathTest, AWaitingWorkerTakesNoPiecesOfTheProbesCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(across_calls::report_and_exit(), ::testing::ExitedWithCode(0),
              "inner=48 inside_outer=0\n");
}

TEST(Interrupt, TheCallerLooksForAStopWhileChunksRunElsewhere) {
  if (parallel::num_threads() < 2) GTEST_SKIP() << "needs a pool thread besides the caller";
  // The caller's chunk ends at once; the other one runs on a worker until the
  // call stops, which only a look for a stop by the waiting caller can ask
  // for: the probe says stop only once the caller has no chunk left.
  const auto caller = std::this_thread::get_id();
  static std::atomic<bool> caller_done;
  static std::atomic<bool> worker_running;
  caller_done = false;
  worker_running = false;
  stop_at_call(kNever);
  interrupt::Scope scope(+[] {
    ++probe_calls;
    return caller_done.load() && worker_running.load();
  });
  std::atomic<bool> gave_up{false};
  const auto started = std::chrono::steady_clock::now();
  auto until = [&](const std::atomic<bool>& flag) {
    while (!flag.load()) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
        gave_up = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  EXPECT_THROW(parallel::for_chunks(2, 1,
                                    [&](std::size_t, std::size_t, std::size_t) {
                                      if (std::this_thread::get_id() == caller) {
                                        until(worker_running);
                                        caller_done = true;
                                        return;
                                      }
                                      worker_running = true;
                                      // Stops at a check point here, or gives up.
                                      for (;;) {
                                        interrupt::check();
                                        if (gave_up.load()) return;
                                        until(caller_done);
                                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                                        if (std::chrono::steady_clock::now() - started >
                                            std::chrono::seconds(20)) {
                                          gave_up = true;
                                        }
                                      }
                                    }),
               interrupt::Stopped);
  EXPECT_FALSE(gave_up.load());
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
