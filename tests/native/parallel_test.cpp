#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/resource.h>

#include "numerics/error.hpp"
#include "numerics/interrupt.hpp"
#include "numerics/parallel.hpp"

namespace zelko {
namespace {

using Chunk = std::tuple<std::size_t, std::size_t, std::size_t>;

std::vector<Chunk> record_chunks(std::size_t n, std::size_t chunk_size) {
  std::mutex mutex;
  std::vector<Chunk> seen;
  parallel::for_chunks(n, chunk_size, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::lock_guard lock(mutex);
    seen.emplace_back(c, begin, end);
  });
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(Parallel, ThreadCount) { EXPECT_GE(parallel::num_threads(), 1u); }

TEST(Parallel, ChunkIndicesAndBoundaries) {
  const struct {
    std::size_t n, chunk_size;
    std::vector<Chunk> chunks;
  } cases[] = {
      {10, 3, {{0, 0, 3}, {1, 3, 6}, {2, 6, 9}, {3, 9, 10}}},
      {9, 3, {{0, 0, 3}, {1, 3, 6}, {2, 6, 9}}},
      {1, 5, {{0, 0, 1}}},
      {5, 5, {{0, 0, 5}}},
      {0, 5, {}},
      {3, 0, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}}},  // a zero chunk size means 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_chunks(c.n, c.chunk_size), c.chunks) << c.n << " / " << c.chunk_size;
  }
}

TEST(Parallel, ChunksCoverEveryIndexOnce) {
  const std::size_t n = 1000003;
  const std::size_t chunk_size = 1000;
  std::vector<std::atomic<int>> hits(n);
  std::vector<std::atomic<int>> chunk_calls(n / chunk_size + 1);
  parallel::for_chunks(n, chunk_size, [&](std::size_t c, std::size_t begin, std::size_t end) {
    // Boundaries follow from n, the chunk size and the index alone.
    EXPECT_EQ(begin, c * chunk_size);
    EXPECT_EQ(end, std::min(n, (c + 1) * chunk_size));
    chunk_calls[c].fetch_add(1);
    for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
  });
  for (std::size_t c = 0; c < chunk_calls.size(); ++c) ASSERT_EQ(chunk_calls[c].load(), 1) << c;
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(Parallel, ChunksNearTheTopOfTheIndexRange) {
  // Chunk count and ends must not wrap when n is close to SIZE_MAX.
  const std::size_t n = std::numeric_limits<std::size_t>::max();
  const std::size_t chunk_size = n / 2 + 1;
  EXPECT_EQ(record_chunks(n, chunk_size),
            (std::vector<Chunk>{{0, 0, chunk_size}, {1, chunk_size, n}}));
}

TEST(Parallel, NestedChunksInsideWorkers) {
  const std::size_t outer = 64, inner = 1000;
  std::vector<std::uint64_t> sums(outer);
  parallel::for_chunks(outer, 1, [&](std::size_t c, std::size_t, std::size_t) {
    const auto values = parallel::map_ordered<std::uint64_t>(
        inner, [&](std::size_t i) { return static_cast<std::uint64_t>(c * inner + i); }, 16);
    std::uint64_t s = 0;
    for (auto v : values) s += v;
    sums[c] = s;
  });
  for (std::size_t c = 0; c < outer; ++c) {
    EXPECT_EQ(sums[c], c * inner * inner + inner * (inner - 1) / 2) << c;
  }
}

TEST(Parallel, MapOrdered) {
  for (std::size_t grain :
       {std::size_t{1}, std::size_t{7}, std::size_t{1024}, std::size_t{1} << 20}) {
    const std::size_t n = 100001;
    const auto out = parallel::map_ordered<std::uint64_t>(
        n, [](std::size_t i) { return static_cast<std::uint64_t>(i) * i + 3; }, grain);
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(out[i], static_cast<std::uint64_t>(i) * i + 3) << i;
  }
  // Non-trivial element types are collected in order too.
  const auto strings = parallel::map_ordered<std::string>(
      5000, [](std::size_t i) { return std::to_string(i); }, 3);
  for (std::size_t i = 0; i < strings.size(); ++i) ASSERT_EQ(strings[i], std::to_string(i));
  EXPECT_TRUE(parallel::map_ordered<double>(0, [](std::size_t) { return 1.0; }).empty());
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

std::vector<std::uint64_t> bit_patterns(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(bits(v));
  return out;
}

TEST(Parallel, SortByTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  const std::vector<double> ordered{-nan, -inf, -big, -1.0, -tiny, -0.0,
                                    0.0,  tiny, 1.0,  big,  inf,   nan};
  std::vector<double> values{1.0, nan, -0.0, inf, -tiny, -nan, 0.0, -inf, big, -1.0, tiny, -big};
  parallel::sort_total_order(values);
  EXPECT_EQ(bit_patterns(values), bit_patterns(ordered));

  // NaNs are ordered by sign and payload; against the standard library's
  // IEEE total order on a large input, so the parallel sort really splits.
  std::mt19937_64 rng(7);
  const double specials[] = {nan,
                             -nan,
                             std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),
                             std::bit_cast<double>(std::uint64_t{0xfff0000000000001}),
                             std::bit_cast<double>(std::uint64_t{0x7fffffffffffffff}),
                             inf,
                             -inf,
                             0.0,
                             -0.0,
                             tiny,
                             -tiny};
  std::vector<double> many(300000);
  std::normal_distribution<double> normal(0.0, 1e3);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i] = (rng() % 4 == 0) ? specials[rng() % std::size(specials)] : normal(rng);
  }
  std::vector<double> expected = many;
  std::stable_sort(expected.begin(), expected.end(),
                   [](double a, double b) { return std::strong_order(a, b) < 0; });
  parallel::sort_total_order(many);
  EXPECT_EQ(bit_patterns(many), bit_patterns(expected));

  std::vector<double> none;
  parallel::sort_total_order(none);
  EXPECT_TRUE(none.empty());
}

TEST(Parallel, JoinRunsBoth) {
  std::atomic<int> a{0}, b{0};
  parallel::join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 2);
  // Nested inside pool work.
  std::vector<int> left(100), right(100);
  parallel::for_chunks(100, 1, [&](std::size_t c, std::size_t, std::size_t) {
    parallel::join([&] { left[c] = static_cast<int>(c); },
                   [&] { right[c] = -static_cast<int>(c); });
  });
  for (int c = 0; c < 100; ++c) {
    EXPECT_EQ(left[c], c);
    EXPECT_EQ(right[c], -c);
  }
}

TEST(Parallel, WorkerExceptionsReachTheCaller) {
  // A fault keeps its type and text across the pool.
  try {
    parallel::for_chunks(1000, 1, [](std::size_t c, std::size_t, std::size_t) {
      if (c == 637) fault("broken in chunk 637");
    });
    ADD_FAILURE() << "no exception";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()), "broken in chunk 637");
  }
  EXPECT_THROW(parallel::map_ordered<int>(
                   10000,
                   [](std::size_t i) -> int {
                     if (i == 9000) throw std::bad_alloc();
                     return 0;
                   },
                   16),
               std::bad_alloc);
  EXPECT_THROW(parallel::join([] {}, [] { fault("broken in b"); }), Fault);
  EXPECT_THROW(parallel::join([] { fault("broken in a"); }, [] {}), Fault);
  // The calling thread's own chunk (a single chunk runs inline) throws too.
  EXPECT_THROW(
      parallel::for_chunks(5, 10, [](std::size_t, std::size_t, std::size_t) { fault("x"); }),
      Fault);
  // The pool is still usable afterwards.
  const auto out = parallel::map_ordered<int>(
      5000, [](std::size_t i) { return static_cast<int>(i); }, 8);
  EXPECT_EQ(out[4999], 4999);
}

TEST(Parallel, EveryPoolThreadTakesWork) {
  // As many chunks as threads, each held until every thread holds one: the
  // chunks can only all be taken if every thread the pool counts is running
  // and stealing. A missing thread shows as a timeout, not a hang.
  const std::size_t threads = parallel::num_threads();
  std::mutex mutex;
  std::condition_variable all_in;
  std::set<std::thread::id> seen;
  parallel::for_chunks(threads, 1, [&](std::size_t, std::size_t, std::size_t) {
    std::unique_lock lock(mutex);
    seen.insert(std::this_thread::get_id());
    all_in.notify_all();
    all_in.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= threads; });
  });
  EXPECT_EQ(seen.size(), threads);
}

// The pool reads its settings once, at its first use, so each case runs in a
// fresh process.
class ParallelEnvDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void report_threads_and_exit(const char* primary, const char* older) {
  if (primary)
    setenv("ZELKO_NUM_THREADS", primary, 1);
  else
    unsetenv("ZELKO_NUM_THREADS");
  if (older)
    setenv("ZELKO_THREADS", older, 1);
  else
    unsetenv("ZELKO_THREADS");
  std::fprintf(stderr, "threads=%zu\n", parallel::num_threads());
  std::exit(0);
}

TEST_F(ParallelEnvDeathTest, ThreadCountFromTheEnvironment) {
  EXPECT_EXIT(report_threads_and_exit("3", "5"), ::testing::ExitedWithCode(0), "threads=3\n");
  EXPECT_EXIT(report_threads_and_exit(nullptr, "5"), ::testing::ExitedWithCode(0), "threads=5\n");
  EXPECT_EXIT(report_threads_and_exit("", "2"), ::testing::ExitedWithCode(0), "threads=2\n");
  // Values that are not plain positive integers are ignored.
  for (const char* bad :
       {"0", "-3", " -3", "+4", " 4", "4x", "x", "99999999999999999999", "4294967297"}) {
    EXPECT_EXIT(report_threads_and_exit(bad, "6"), ::testing::ExitedWithCode(0), "threads=6\n")
        << bad;
  }
  const std::string hardware =
      "threads=" + std::to_string(std::max(1u, std::thread::hardware_concurrency())) + "\n";
  EXPECT_EXIT(report_threads_and_exit(" -3", nullptr), ::testing::ExitedWithCode(0), hardware);
}

[[noreturn]] void report_lowest_failure_and_exit(const char* threads,
                                                 const char* stack_size = nullptr,
                                                 std::size_t address_space_left = 0) {
  setenv("ZELKO_NUM_THREADS", threads, 1);
  if (stack_size) setenv("ZELKO_THREAD_STACK_SIZE", stack_size, 1);
  if (address_space_left != 0) {
    // The pool starts with only so much address space beyond what is mapped.
    std::size_t mapped = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmSize: %zu kB", &mapped) == 1) break;
      }
      std::fclose(status);
    }
    const rlimit limit{mapped * 1024 + address_space_left, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
  }
  const auto squares = parallel::map_ordered<std::uint64_t>(
      20000, [](std::size_t i) { return static_cast<std::uint64_t>(i) * i; }, 5);
  std::uint64_t sum = 0;
  for (auto v : squares) sum += v;
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) values.push_back(static_cast<double>((i * 7919) % 1000) - 500.0);
  parallel::sort_total_order(values);
  // The sum of i^2 for i < 20000 is 19999 * 20000 * 39999 / 6.
  std::fprintf(stderr, "threads=%zu %s sorted=%d\n", parallel::num_threads(),
               sum == 2666466670000ull ? "sum" : "wrong sum",
               std::is_sorted(values.begin(), values.end()) ? 1 : 0);
  std::exit(0);
}

TEST_F(ParallelEnvDeathTest, ResultsDoNotDependOnTheThreadCount) {
  EXPECT_EXIT(report_lowest_failure_and_exit("1"), ::testing::ExitedWithCode(0),
              "threads=1 sum sorted=1\n");
  EXPECT_EXIT(report_lowest_failure_and_exit("7"), ::testing::ExitedWithCode(0),
              "threads=7 sum sorted=1\n");
}

bool never_stop() { return false; }

// Passes inside joins inside passes, as calls nest them: with one thread
// the caller runs every piece itself, whatever the nesting. Inside a call
// that can be stopped, threads waiting for pieces in flight run pieces of
// the call's other open passes, every piece still exactly once.
[[noreturn]] void report_nested_passes_and_exit(const char* threads, bool in_call) {
  setenv("ZELKO_NUM_THREADS", threads, 1);
  std::optional<interrupt::Scope> call;
  if (in_call) call.emplace(&never_stop);
  std::vector<std::uint64_t> sums(40);
  parallel::for_chunks(40, 1, [&](std::size_t c, std::size_t, std::size_t) {
    std::uint64_t left = 0, right = 0;
    parallel::join(
        [&] {
          const auto v = parallel::map_ordered<std::uint64_t>(
              3000, [&](std::size_t i) { return static_cast<std::uint64_t>(c * i); }, 100);
          for (auto x : v) left += x;
        },
        [&] {
          parallel::for_chunks(10, 1, [&](std::size_t k, std::size_t, std::size_t) {
            std::atomic_ref<std::uint64_t>(right).fetch_add(k + c);
          });
        });
    sums[c] = left + right;
  });
  std::uint64_t total = 0;
  for (auto s : sums) total += s;
  std::fprintf(stderr, "threads=%zu total=%llu\n", parallel::num_threads(),
               static_cast<unsigned long long>(total));
  std::exit(0);
}

TEST_F(ParallelEnvDeathTest, NestedPassesCompleteWithAnyThreadCount) {
  // Sum over c < 40 of c * (0 + ... + 2999) + (0 + ... + 9) + 10 c.
  const std::uint64_t expected = 780u * 4498500u + 40u * 45u + 10u * 780u;
  const std::string line = "total=" + std::to_string(expected) + "\n";
  for (bool in_call : {false, true}) {
    for (const char* threads : {"1", "2", "3"}) {
      EXPECT_EXIT(report_nested_passes_and_exit(threads, in_call), ::testing::ExitedWithCode(0),
                  "threads=" + std::string(threads) + " " + line)
          << (in_call ? "in a call" : "without a call");
    }
  }
}

// A join whose first half ends at once while the second runs a pass of slow
// chunks, on two threads: whichever thread ends its half first must take
// chunks of the other half rather than wait for it (the caller, held in its
// wait, only by borrowing them), so the chunks run on both threads. A stop
// seen by the borrowing thread ends the chunks everywhere.
[[noreturn]] void report_borrowed_chunks_and_exit(bool stop) {
  setenv("ZELKO_NUM_THREADS", "2", 1);
  static std::atomic<bool> stop_now{false};
  interrupt::Scope call(+[] { return stop_now.load(); });
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0}, elsewhere{0}, running{0};
  std::atomic<bool> second_half_begun{false};
  bool stopped = false;
  try {
    parallel::join(
        [&] {
          while (!second_half_begun.load()) std::this_thread::yield();
        },
        [&] {
          parallel::for_chunks(64, 1, [&](std::size_t, std::size_t, std::size_t) {
            ++running;
            second_half_begun = true;
            for (int i = 0; i < 20; ++i) {
              std::this_thread::sleep_for(std::chrono::microseconds(100));
              try {
                interrupt::check();
              } catch (...) {
                --running;
                throw;
              }
            }
            ++(std::this_thread::get_id() == caller ? on_caller : elsewhere);
            if (stop && on_caller.load() > 0 && elsewhere.load() > 0) stop_now = true;
            --running;
          });
        });
  } catch (const interrupt::Stopped&) {
    stopped = true;
  }
  const int done = on_caller.load() + elsewhere.load();
  std::fprintf(stderr, "threads=%zu both=%d all=%d stopped=%d running=%d\n",
               parallel::num_threads(), on_caller.load() > 0 && elsewhere.load() > 0 ? 1 : 0,
               done == 64 ? 1 : 0, stopped ? 1 : 0, running.load());
  std::exit(0);
}

TEST_F(ParallelEnvDeathTest, AWaitingThreadTakesChunksOfTheSameCall) {
  EXPECT_EXIT(report_borrowed_chunks_and_exit(false), ::testing::ExitedWithCode(0),
              "threads=2 both=1 all=1 stopped=0 running=0\n");
  EXPECT_EXIT(report_borrowed_chunks_and_exit(true), ::testing::ExitedWithCode(0),
              "threads=2 both=1 all=0 stopped=1 running=0\n");
}

TEST_F(ParallelEnvDeathTest, ThreadsThatCannotBeCreatedShrinkThePool) {
  // No stack of 2^50 bytes can be mapped: the pool runs on the caller alone.
  EXPECT_EXIT(report_lowest_failure_and_exit("4", "1125899906842624"), ::testing::ExitedWithCode(0),
              "threads=1 sum sorted=1\n");
  // Under an address-space limit the pool takes no more than half of what
  // is left, 4 MiB of stack and a 64 MiB malloc arena per thread: none of 64
  // threads with 96 MiB left, at most two with 300 MiB.
  EXPECT_EXIT(report_lowest_failure_and_exit("64", nullptr, std::size_t{96} << 20),
              ::testing::ExitedWithCode(0), "threads=1 sum sorted=1\n");
  EXPECT_EXIT(report_lowest_failure_and_exit("64", nullptr, std::size_t{300} << 20),
              ::testing::ExitedWithCode(0), "threads=[1-3] sum sorted=1\n");
}
}  // namespace
}  // namespace zelko
