#include "numerics/parallel.hpp"
#include "numerics/total_order.hpp"

#include "numerics/interrupt.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <link.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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

// The stack size of pool threads when ZELKO_THREAD_STACK_SIZE is not set:
// the size oneTBB gives its own workers on 64-bit systems.
constexpr std::size_t kDefaultStackSize = std::size_t{4} << 20;

// Allocated, freed and so left in the new thread's malloc arena just before
// its thread-local blocks are allocated from it (see prepare_thread). Larger
// than any tcache or fastbin chunk, so the small blocks are carved from it.
constexpr std::size_t kStartReserve = std::size_t{64} << 10;

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
// The argument of __tls_get_addr, the ELF TLS ABI's lookup of a module's
// block in the calling thread.
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex*);

int touch_module_tls(dl_phdr_info* info, std::size_t, void*) {
  // dlpi_tls_data is null while the module's block is still unallocated in
  // this thread: a block of a library loaded by dlopen, which glibc allocates
  // lazily on the thread's first access and aborts the process if that
  // allocation fails.
  if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr) {
    TlsIndex index{static_cast<unsigned long>(info->dlpi_tls_modid), 0};
    __tls_get_addr(&index);
  }
  return 0;
}
#endif

// Allocates now, while the thread can still be turned away, everything that
// the thread would otherwise allocate lazily in places where a failure ends
// the process: the thread-local blocks of every loaded module (this library
// and those loaded with it, such as the C++ runtime, whose exception globals
// are first touched by the thread's first throw). Returns false, having
// allocated nothing, when the thread's malloc arena cannot spare
// kStartReserve.
bool prepare_thread() {
  void* reserve = std::malloc(kStartReserve);
  if (reserve == nullptr) return false;
  std::free(reserve);
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
  dl_iterate_phdr(touch_module_tls, nullptr);
#endif
  // The C++ runtime's exception globals, also where the loop above has no
  // means to reach them.
  static_cast<void>(std::uncaught_exceptions());
  return true;
}

// The pool: an arena whose every slot is reserved for threads that join it
// from outside, and helper threads of our own that join it once and stay,
// waiting for work to steal. oneTBB never has to start a worker of its own:
// it does so lazily, from inside its workers, and ends the process when
// thread creation fails. Here every thread is created up front on the
// starting thread, where a failure only means a smaller pool.
struct Pass;

// The passes open for calls that can be stopped, newest first, linked
// through the passes themselves (opening one allocates nothing).
struct OpenPasses {
  std::mutex mutex;
  Pass* newest = nullptr;
  // How many are open: a waiting thread reads it without the lock to skip
  // the search when none is (most passes are not nested). A stale count
  // only makes it miss or search in vain.
  std::atomic<std::size_t> count{0};
};

struct Pool {
  std::unique_ptr<tbb::global_control> parallelism;
  std::unique_ptr<tbb::task_arena> arena;
  std::size_t threads = 1;

  // Start-up bookkeeping. A helper touches it only before it reports, and
  // the pool outlives every helper, so no helper can reach freed memory.
  std::mutex start_mutex;
  std::condition_variable started;
  std::size_t reported = 0;
  std::size_t joined = 0;

  OpenPasses open;

  void report(bool has_joined) {
    std::lock_guard lock(start_mutex);
    ++reported;
    if (has_joined) ++joined;
    started.notify_all();
  }
};

// A helper thread: joins the arena and then, for good, waits on a task
// group that holds one task which never runs. While it waits it steals and
// runs the arena's tasks and sleeps when there are none.
void* helper_main(void* arg) {
  auto* p = static_cast<Pool*>(arg);
  bool has_joined = false;
  if (prepare_thread()) {
    try {
      p->arena->execute([&] {
        // Isolated, so that no cancellation elsewhere can end the wait.
        tbb::task_group_context context(tbb::task_group_context::isolated);
        tbb::task_group group(context);
        tbb::task_handle never = group.defer([] {});
        has_joined = true;
        p->report(true);
        group.wait();
      });
    } catch (...) {
      // Joining the arena allocates; a thread that cannot join is not used.
    }
  }
  if (!has_joined) p->report(false);
  return nullptr;
}

// The address space a thread of the pool can take: its stack and the malloc
// arena that glibc reserves for a new thread (64 MiB on 64-bit systems).
constexpr std::size_t kArenaReserve = std::size_t{64} << 20;

// How many helpers fit in half of the address space left under RLIMIT_AS,
// so that the pool never leaves the calls it serves without memory; no bound
// when the address space is not limited.
std::size_t helpers_that_fit(std::size_t stack_size) {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  unsigned long long mapped_kib = 0;
  bool found = false;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "VmSize: %llu kB", &mapped_kib) == 1;
    }
    std::fclose(status);
  }
  if (!found) return 0;
  const unsigned long long mapped = mapped_kib * 1024;
  const unsigned long long left = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
  const unsigned long long per_helper = static_cast<unsigned long long>(stack_size) + kArenaReserve;
  return static_cast<std::size_t>(left / 2 / per_helper);
}

// Starts helpers one by one until `wanted` have been created, they would
// take more than half of the address space left, or the system refuses one
// (stack, thread descriptor or thread-local storage), and returns the number
// created.
std::size_t create_helpers(Pool* p, std::size_t wanted, std::size_t stack_size) {
  stack_size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
  wanted = std::min(wanted, helpers_that_fit(stack_size));
  if (wanted == 0) return 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return 0;
  }
  std::size_t created = 0;
  for (; created < wanted; ++created) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, helper_main, p) != 0) break;
  }
  pthread_attr_destroy(&attr);
  return created;
}

Pool& pool() {
  static Pool* instance = [] {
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
    const std::size_t stack_size =
        env_positive("ZELKO_THREAD_STACK_SIZE", std::numeric_limits<std::size_t>::max())
            .value_or(kDefaultStackSize);
    // No more threads than oneTBB itself would run: four per hardware
    // thread, at least 256.
    const std::size_t hardware = std::max<unsigned>(1, std::thread::hardware_concurrency());
    const std::size_t helpers_wanted =
        std::min(threads, std::max<std::size_t>(256, 4 * hardware)) - 1;

    // The starting thread is a caller too: its lazily allocated thread-local
    // blocks are allocated now. If even that cannot be spared, nothing else
    // can be either.
    if (!prepare_thread()) throw std::bad_alloc();

    // Every step up to the helpers' creation may throw std::bad_alloc; the
    // partly built pool is then released and the next call starts afresh.
    auto p = std::make_unique<Pool>();
    // At least two, so that oneTBB's market never falls back to starting a
    // worker for work handed to a full arena; no arena of ours asks for any.
    p->parallelism = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, std::max<std::size_t>(threads, 2));
    // One slot per helper, one for the caller and one spare, so that a
    // second caller running at the same time also finds a slot; all of them
    // reserved for joining threads, so the arena asks for no workers.
    const int slots = static_cast<int>(helpers_wanted + 2);
    p->arena = std::make_unique<tbb::task_arena>(slots, static_cast<unsigned>(slots));
    p->arena->initialize();

    Pool* started = p.release();  // helpers hold it from here on; never freed
    const std::size_t created = create_helpers(started, helpers_wanted, stack_size);
    std::unique_lock lock(started->start_mutex);
    started->started.wait(lock, [&] { return started->reported == created; });
    started->threads = 1 + started->joined;
    return started;
  }();
  return *instance;
}

}  // namespace

bool prepare_calling_thread() { return prepare_thread(); }

std::size_t num_threads() { return pool().threads; }

void run_in_pool(const std::function<void()>& body) {
  // Exceptions (faults, allocation failures) thrown in workers propagate to
  // the caller through TBB's exception transport. Isolated, so that a thread
  // waiting here runs only tasks of this body: never those of a call further
  // down its own stack (a call made by a signal handler at a check point of
  // another call would otherwise run pieces of the call it interrupted).
  pool().arena->execute([&] { tbb::this_task_arena::isolate(body); });
}

namespace {

// One pass over `count` pieces, each run exactly once by the thread that
// claims it from a shared counter. The calling thread claims pieces like
// every helper, so that a pass completes with no helper free to take any
// (and a pool of one thread is the caller alone); once none is left to
// claim, it waits for the pieces in flight on other threads, looking for a
// stop as it waits. A stop it sees reaches those pieces at their next check
// point, wherever the caller was when it came.
struct Pass {
  Pass(std::size_t n, interrupt::CallState* c) : count(n), call(c) {}

  const std::size_t count;
  interrupt::CallState* const call;  // the call whose check points the pieces answer to
  std::atomic<std::size_t> next{0};
  // Threads between their claim and the end of the piece they claimed (or
  // the finding that none was left).
  std::atomic<std::size_t> busy{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> caller_waits{false};
  std::mutex mutex;  // guards error; pairs with idle
  std::condition_variable idle;
  std::exception_ptr error;  // the first exception of any piece

  // The piece, for threads of other passes that borrow it (borrow_piece).
  void (*run_piece)(const void* piece, std::size_t i) = nullptr;
  const void* piece = nullptr;
  // Links in the pool's open passes, guarded by its mutex.
  // (Open exactly when the call can be stopped: see open_pass.)
  Pass* older = nullptr;
  Pass* newer = nullptr;

  void fail(std::exception_ptr e) noexcept {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(e);
    failed.store(true);
  }

  void leave() noexcept {
    if (busy.fetch_sub(1) == 1 && caller_waits.load()) {
      std::lock_guard lock(mutex);
      idle.notify_all();
    }
  }

  // leave() for a thread that borrowed a piece. Nothing else keeps the pass
  // alive for it (its own helpers are waited for through their task group),
  // so it touches the pass only under the mutex, which the caller takes once
  // more before the pass goes out of scope.
  void leave_borrowed() noexcept {
    std::lock_guard lock(mutex);
    if (busy.fetch_sub(1) == 1) idle.notify_all();
  }
};

// A thread that waits for pieces of its pass in flight elsewhere runs the
// unclaimed pieces of other passes open for the same call meanwhile, as
// oneTBB's wait would steal them if the isolation of every pass let it: the
// other half of a join, say, with chunks left that its helpers (still busy
// with pieces of their own pass) have not taken. Only passes of a call that
// can be stopped are open to borrowers, and only to threads that wait for
// the same call, so a call made by a signal handler and the call it
// interrupted never run each other's pieces.
//
// A borrower counts itself busy on the pass under the list's mutex, and the
// caller takes the pass off the list under that mutex before it waits for
// its busy count to drop to zero: a pass off the list gains no borrower, so
// it never ends while one may still touch it.

// Pieces a thread runs borrowed, one inside another: each one's own waits
// may borrow again, which bounds the stack a chain of them can take.
constexpr int kMaxBorrowDepth = 4;
thread_local int borrow_depth = 0;

void open_pass(Pass& pass) noexcept {
  if (pass.call == nullptr) return;
  OpenPasses& open = pool().open;
  std::lock_guard lock(open.mutex);
  pass.older = open.newest;
  if (open.newest != nullptr) open.newest->newer = &pass;
  open.newest = &pass;
  open.count.fetch_add(1, std::memory_order_relaxed);
}

void close_pass(Pass& pass) noexcept {
  if (pass.call == nullptr) return;
  OpenPasses& open = pool().open;
  std::lock_guard lock(open.mutex);
  if (pass.newer != nullptr)
    pass.newer->older = pass.older;
  else
    open.newest = pass.older;
  if (pass.older != nullptr) pass.older->newer = pass.newer;
  open.count.fetch_sub(1, std::memory_order_relaxed);
}

// Runs one unclaimed piece of another open pass of `call`, the newest that
// has one (the innermost work, whose pieces are the smallest); false when no
// pass has any.
bool borrow_piece(interrupt::CallState* call) noexcept {
  if (borrow_depth >= kMaxBorrowDepth) return false;
  OpenPasses& open = pool().open;
  if (open.count.load(std::memory_order_relaxed) == 0) return false;
  Pass* lender = nullptr;
  {
    std::lock_guard lock(open.mutex);
    for (Pass* p = open.newest; p != nullptr; p = p->older) {
      if (p->call == call && !p->failed.load() && p->next.load() < p->count) {
        p->busy.fetch_add(1);
        lender = p;
        break;
      }
    }
  }
  if (lender == nullptr) return false;
  const std::size_t i = lender->failed.load() ? lender->count : lender->next.fetch_add(1);
  if (i < lender->count) {
    ++borrow_depth;
    try {
      interrupt::WorkFor work(lender->call);
      lender->run_piece(lender->piece, i);
    } catch (...) {
      lender->fail(std::current_exception());
    }
    --borrow_depth;
  }
  lender->leave_borrowed();
  return true;
}

// Claims and runs pieces until none is left or one has failed. Nothing
// escapes: a piece's exception is kept for the caller, and no further piece
// is begun.
template <typename Piece>
void take_pieces(Pass& pass, const Piece& piece) noexcept {
  for (;;) {
    // Counted busy before the claim: once the caller has seen every piece
    // claimed and none busy, no thread can still begin one.
    pass.busy.fetch_add(1);
    const std::size_t i = pass.failed.load() ? pass.count : pass.next.fetch_add(1);
    if (i >= pass.count) {
      pass.leave();
      return;
    }
    try {
      piece(i);
    } catch (...) {
      pass.fail(std::current_exception());
    }
    pass.leave();
  }
}

// Spins this many times before waiting on the condition: most passes end
// with every thread finishing within microseconds of the others.
constexpr int kWaitSpins = 256;
// Between two looks for a stop while pieces run elsewhere: short against the
// half second a stop may take, long enough that the waiting thread is not a
// busy core.
constexpr auto kWaitPoll = std::chrono::milliseconds(1);

// Waits until no thread runs a piece of the pass. Every look for a stop is a
// check point of the caller's call: the probe runs only where check() lets it
// (the thread that opened the call), elsewhere only the call's flag is read.
// The caller looks at least once, even when the helpers took every piece.
void wait_for_pieces_in_flight(Pass& pass) noexcept {
  pass.caller_waits.store(true);
  for (int spins = 0;; ++spins) {
    if (!pass.failed.load()) {
      try {
        interrupt::check();
      } catch (...) {
        pass.fail(std::current_exception());
      }
    }
    if (pass.busy.load() == 0) return;
    // One borrowed piece at a time, so that the stop and the pass's own end
    // are looked at between them.
    if (pass.call != nullptr && !pass.failed.load() && borrow_piece(pass.call)) {
      spins = 0;
      continue;
    }
    if (spins < kWaitSpins) {
      std::this_thread::yield();
      continue;
    }
    std::unique_lock lock(pass.mutex);
    pass.idle.wait_for(lock, kWaitPoll, [&] { return pass.busy.load() == 0; });
  }
}

// Runs piece(i) for every i in [0, count) on the pool and returns once no
// piece runs any more; rethrows the first exception of a piece, in which
// case pieces not yet begun were skipped.
template <typename Piece>
void run_pass(std::size_t count, const Piece& piece) {
  Pool& p = pool();
  Pass pass(count, interrupt::current());
  pass.run_piece = [](const void* f, std::size_t i) { (*static_cast<const Piece*>(f))(i); };
  pass.piece = &piece;
  const std::size_t helpers = std::min(p.threads - 1, count - 1);
  auto helper = [&pass, &piece] {
    interrupt::WorkFor work(pass.call);
    take_pieces(pass, piece);
  };
  p.arena->execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::task_group group;
      try {
        for (std::size_t h = 0; h < helpers; ++h) group.run(helper);
      } catch (...) {
        pass.fail(std::current_exception());  // the pool could not take the tasks
      }
      open_pass(pass);
      take_pieces(pass, piece);
      close_pass(pass);
      wait_for_pieces_in_flight(pass);
      // Every piece has ended; helpers not yet begun find none left, and they
      // must end before the pass they read goes out of scope.
      group.wait();
    });
  });
  // A borrower that ended the last piece may still hold the mutex.
  { std::lock_guard settle(pass.mutex); }
  if (pass.error) std::rethrow_exception(pass.error);
}

}  // namespace

void join(const std::function<void()>& a, const std::function<void()>& b) {
  // Either half may run on a pool thread; its check points answer to the
  // call that started the join.
  run_pass(2, [&](std::size_t i) { i == 0 ? a() : b(); });
}

void for_chunks(std::size_t n, std::size_t chunk_size,
                const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  if (chunk_size == 0) chunk_size = 1;
  const std::size_t chunks = ceil_div(n, chunk_size);
  if (chunks == 1) {
    body(0, 0, n);
    return;
  }
  // A stop is seen before each chunk, on whichever thread runs it; a chunk
  // that has begun runs to its own check points or its end, and the pass
  // returns to the caller only once every started chunk has.
  run_pass(chunks, [&](std::size_t c) {
    interrupt::check();
    const std::size_t begin = c * chunk_size;
    const std::size_t end = begin + std::min(chunk_size, n - begin);
    body(c, begin, end);
  });
}

void sort_total_order(std::span<double> values) {
  // Sorting the keys and mapping back gives exactly the sorted doubles, and
  // integer comparisons are cheaper than re-deriving both keys in every
  // comparison.
  std::vector<std::uint64_t> keys(values.size());
  constexpr std::size_t kChunk = 1 << 16;
  for_chunks(values.size(), kChunk, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) keys[i] = total_order_key(values[i]);
  });
  run_in_pool([&] { tbb::parallel_sort(keys.begin(), keys.end()); });
  for_chunks(values.size(), kChunk, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) values[i] = from_total_order_key(keys[i]);
  });
}

}  // namespace zelko::parallel
