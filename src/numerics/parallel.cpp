#include "numerics/parallel.hpp"

#include "numerics/integer.hpp"
#include "numerics/interrupt.hpp"

#include <pthread.h>
#include <sys/resource.h>
#ifdef ZELKO_GLIBC_TLS
#include <link.h>
#define ZELKO_GLIBC_TLS 1
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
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

// The stack size of pool threads when ZELKO_THREAD_STACK_SIZE is not set,
// room for the deepest nesting of passes and FFTW's recursion.
constexpr std::size_t kDefaultStackSize = std::size_t{4} << 20;

// Allocated, freed and so left in the new thread's malloc arena just before
// its thread-local blocks are allocated from it (see prepare_thread). Larger
// than any tcache or fastbin chunk, so the small blocks are carved from it.
constexpr std::size_t kStartReserve = std::size_t{64} << 10;

// Reaching the thread-local blocks of every module up front uses glibc's
// lazy TLS allocation and its ABI entry point; with another C library (or
// another processor) the blocks of modules loaded by dlopen are left to that
// library, so a thread that cannot get one may end the process there rather
// than be turned away.
#ifdef ZELKO_GLIBC_TLS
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
#ifdef ZELKO_GLIBC_TLS
  dl_iterate_phdr(touch_module_tls, nullptr);
#endif
  // The C++ runtime's exception globals, also where the loop above has no
  // means to reach them.
  static_cast<void>(std::uncaught_exceptions());
  return true;
}

// A pass of the pool (see the protocol in parallel.hpp): `count` pieces
// claimed from `next`, run by the caller and the threads that joined it.
struct Pass {
  Pass(std::size_t n, interrupt::CallState* c) : count(n), call(c) {}

  const std::size_t count;
  interrupt::CallState* const call;  // the call whose check points the pieces answer to
  std::atomic<std::size_t> next{0};
  // Threads that joined the pass and have not left it; the caller is not
  // one of them.
  std::atomic<std::size_t> busy{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards error; pairs with idle
  std::condition_variable idle;
  std::exception_ptr error;  // the first exception of any piece

  // The piece, type-erased for the threads that join the pass.
  void (*run_piece)(const void* piece, std::size_t i) = nullptr;
  const void* piece = nullptr;

  // Links in the pool's list of open passes, guarded by the pool's mutex.
  Pass* older = nullptr;
  Pass* newer = nullptr;

  bool has_unclaimed() const noexcept {
    return !failed.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < count;
  }

  // The next unclaimed piece, or count once none is left or one has failed.
  std::size_t claim() noexcept { return failed.load() ? count : next.fetch_add(1); }

  void fail(std::exception_ptr e) noexcept {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(e);
    failed.store(true);
  }

  // Runs piece i; nothing escapes, a piece's exception is kept for the caller.
  void run(std::size_t i) noexcept {
    try {
      run_piece(piece, i);
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Leaving a joined pass. Nothing but the busy count keeps the pass alive
  // for the thread, so it touches the pass only under the mutex, which the
  // caller takes once more before the pass goes out of scope.
  void leave() noexcept {
    std::lock_guard lock(mutex);
    if (busy.fetch_sub(1) == 1) idle.notify_all();
  }
};

struct Pool {
  std::size_t threads = 1;

  // The open passes, newest first, linked through the passes themselves
  // (opening one allocates nothing), with what idle threads wait on.
  std::mutex mutex;
  std::condition_variable work;
  Pass* newest = nullptr;
  // How many passes are open: a waiting caller reads it without the lock to
  // skip the search when none is (most passes are not nested). A stale
  // count only makes it miss or search in vain.
  std::atomic<std::size_t> open{0};
  // Raised under the mutex each time a pass is opened: an idle thread that
  // saw no work waits for it to change, so no opening is missed.
  std::atomic<std::uint64_t> openings{0};
  std::size_t sleeping = 0;  // guarded by mutex
  std::atomic<std::size_t> spinning{0};

  // Start-up bookkeeping. A thread touches it only before it reports, and
  // the pool outlives every thread, so none can reach freed memory.
  std::mutex start_mutex;
  std::condition_variable started;
  std::size_t reported = 0;
  std::size_t joined = 0;

  void report(bool has_joined) {
    std::lock_guard lock(start_mutex);
    ++reported;
    if (has_joined) ++joined;
    started.notify_all();
  }

  // The newest open pass with a piece left, of `call` only when one is given.
  // Under the mutex.
  Pass* find(const interrupt::CallState* call) const noexcept {
    for (Pass* p = newest; p != nullptr; p = p->older) {
      if ((call == nullptr || p->call == call) && p->has_unclaimed()) return p;
    }
    return nullptr;
  }
};

// A hint to the processor that this is a spin loop, where there is one.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long an idle pool thread spins for the next pass before it sleeps:
// the passes of one call follow each other within microseconds, and a thread
// woken from sleep takes tens of microseconds to start.
constexpr auto kIdleSpin = std::chrono::microseconds(50);

// A pool thread, for good: joins the newest open pass with pieces left, runs
// pieces until none is left, and when no pass has any spins for a while and
// then sleeps until a pass is opened.
void serve(Pool& p) noexcept {
  for (;;) {
    Pass* pass = nullptr;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(p.mutex);
      pass = p.find(nullptr);
      if (pass != nullptr) pass->busy.fetch_add(1);
      seen = p.openings.load(std::memory_order_relaxed);
    }
    if (pass != nullptr) {
      {
        interrupt::WorkFor work(pass->call);
        for (std::size_t i = pass->claim(); i < pass->count; i = pass->claim()) pass->run(i);
      }
      pass->leave();
      continue;
    }
    p.spinning.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + kIdleSpin;
    bool opened = false;
    for (int spins = 1;; ++spins) {
      if (p.openings.load(std::memory_order_acquire) != seen) {
        opened = true;
        break;
      }
      relax();
      if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    p.spinning.fetch_sub(1);
    if (opened) continue;
    std::unique_lock lock(p.mutex);
    ++p.sleeping;
    p.work.wait(lock, [&] { return p.openings.load(std::memory_order_relaxed) != seen; });
    --p.sleeping;
  }
}

void* thread_main(void* arg) {
  auto* p = static_cast<Pool*>(arg);
  if (!prepare_thread()) {
    // A thread whose thread-local blocks cannot be had is not used.
    p->report(false);
    return nullptr;
  }
  p->report(true);
  serve(*p);
  return nullptr;
}

// The address space a thread of the pool can take: its stack and the malloc
// arena that glibc reserves for a new thread (64 MiB on 64-bit systems).
constexpr std::size_t kArenaReserve = std::size_t{64} << 20;

// How many pool threads fit in half of the address space left under RLIMIT_AS,
// so that the pool never leaves the calls it serves without memory; no bound
// when the address space is not limited. What is mapped already is read from
// /proc/self/status (Linux): where that cannot be read under a limit, no
// thread is started, so the pool is the caller alone rather than a risk to
// the calls it serves. A system without RLIMIT_AS has no such limit to keep.
std::size_t threads_that_fit(std::size_t stack_size) {
#ifdef RLIMIT_AS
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
  const unsigned long long per_thread = static_cast<unsigned long long>(stack_size) + kArenaReserve;
  return static_cast<std::size_t>(left / 2 / per_thread);
#else
  static_cast<void>(stack_size);
  return std::numeric_limits<std::size_t>::max();
#endif
}

// Starts pool threads one by one until `wanted` have been created, they
// would take more than half of the address space left, or the system refuses
// one (stack, thread descriptor or thread-local storage), and returns the
// number created.
std::size_t create_threads(Pool* p, std::size_t wanted, std::size_t stack_size) {
  stack_size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
  wanted = std::min(wanted, threads_that_fit(stack_size));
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
    if (pthread_create(&thread, &attr, thread_main, p) != 0) break;
  }
  pthread_attr_destroy(&attr);
  return created;
}

Pool* start_pool() {
  std::size_t threads = 0;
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
  // No more than four threads per hardware thread, at least 256: beyond that
  // a thread only takes memory.
  const std::size_t hardware = std::max<unsigned>(1, std::thread::hardware_concurrency());
  const std::size_t wanted = std::min(threads, std::max<std::size_t>(256, 4 * hardware)) - 1;

  // The starting thread is a caller too: its lazily allocated thread-local
  // blocks are allocated now. If even that cannot be spared, nothing else
  // can be either.
  if (!prepare_thread()) throw std::bad_alloc();
  // May throw std::bad_alloc; the next call then starts afresh.
  auto p = std::make_unique<Pool>();
  Pool* started = p.release();  // its threads hold it from here on; never freed
  const std::size_t created = create_threads(started, wanted, stack_size);
  std::unique_lock lock(started->start_mutex);
  started->started.wait(lock, [&] { return started->reported == created; });
  started->threads = 1 + started->joined;
  return started;
}

// The pool of this process, started by the first call that needs it. A
// child made by fork() has none of its parent's threads: the handler below
// forgets the parent's pool there (its memory is left as it is, a few hundred
// bytes), and the child's first pass starts a pool of its own.
std::atomic<Pool*> the_pool{nullptr};
std::mutex starting;  // held while a pool starts, and across fork()

void forget_pool_in_child() noexcept {
  the_pool.store(nullptr);
  starting.unlock();
}

Pool& pool() {
  if (Pool* p = the_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(starting);
  if (Pool* p = the_pool.load(std::memory_order_relaxed)) return *p;
  static const bool fork_handlers = [] {
    // Held across fork() so that the child never inherits it locked by a
    // thread that does not exist there.
    return pthread_atfork([] { starting.lock(); }, [] { starting.unlock(); },
                          forget_pool_in_child) == 0;
  }();
  static_cast<void>(fork_handlers);
  Pool* p = start_pool();
  the_pool.store(p, std::memory_order_release);
  return *p;
}

// Puts the pass on the open list and wakes as many sleeping threads as the
// pass can use beyond those already spinning for work.
void open_pass(Pool& p, Pass& pass, std::size_t helpers) noexcept {
  std::size_t wake = 0;
  {
    std::lock_guard lock(p.mutex);
    pass.older = p.newest;
    if (p.newest != nullptr) p.newest->newer = &pass;
    p.newest = &pass;
    p.open.fetch_add(1, std::memory_order_relaxed);
    p.openings.fetch_add(1, std::memory_order_release);
    const std::size_t spinning = p.spinning.load(std::memory_order_relaxed);
    wake = std::min(p.sleeping, helpers > spinning ? helpers - spinning : 0);
    if (wake == p.sleeping && wake > 0) wake = std::numeric_limits<std::size_t>::max();
  }
  if (wake == std::numeric_limits<std::size_t>::max()) {
    p.work.notify_all();
  } else {
    for (std::size_t w = 0; w < wake; ++w) p.work.notify_one();
  }
}

void close_pass(Pool& p, Pass& pass) noexcept {
  std::lock_guard lock(p.mutex);
  if (pass.newer != nullptr)
    pass.newer->older = pass.older;
  else
    p.newest = pass.older;
  if (pass.older != nullptr) pass.older->newer = pass.newer;
  p.open.fetch_sub(1, std::memory_order_relaxed);
}

// Pieces a thread runs borrowed, one inside another: each one's own waits
// may borrow again, which bounds the stack a chain of them can take.
constexpr int kMaxBorrowDepth = 4;
thread_local int borrow_depth = 0;

// Runs one unclaimed piece of another open pass of `call` (never null), the
// newest that has one (the innermost work, whose pieces are the smallest);
// false when no pass has any.
bool borrow_piece(Pool& p, interrupt::CallState* call) noexcept {
  if (borrow_depth >= kMaxBorrowDepth) return false;
  if (p.open.load(std::memory_order_relaxed) == 0) return false;
  Pass* lender = nullptr;
  {
    std::lock_guard lock(p.mutex);
    lender = p.find(call);
    if (lender != nullptr) lender->busy.fetch_add(1);
  }
  if (lender == nullptr) return false;
  if (const std::size_t i = lender->claim(); i < lender->count) {
    ++borrow_depth;
    {
      interrupt::WorkFor work(lender->call);
      lender->run(i);
    }
    --borrow_depth;
  }
  lender->leave();
  return true;
}

// The caller spins this long for the pieces in flight before it waits on the
// condition: most passes end with every thread finishing within microseconds
// of the others.
constexpr auto kWaitSpin = std::chrono::microseconds(20);
// Between two looks for a stop while pieces run elsewhere: short against the
// half second a stop may take, long enough that the waiting thread is not a
// busy core.
constexpr auto kWaitPoll = std::chrono::milliseconds(1);

// Waits until no thread runs a piece of the pass. Every look for a stop is a
// check point of the caller's call: the probe runs only where check() lets it
// (the thread that opened the call), elsewhere only the call's flag is read.
void wait_for_pieces_in_flight(Pool& p, Pass& pass) noexcept {
  auto until = std::chrono::steady_clock::now() + kWaitSpin;
  for (int spins = 1;; ++spins) {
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
    if (pass.call != nullptr && !pass.failed.load() && borrow_piece(p, pass.call)) {
      until = std::chrono::steady_clock::now() + kWaitSpin;
      continue;
    }
    if (spins % 16 != 0 || std::chrono::steady_clock::now() < until) {
      relax();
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
  if (helpers > 0) open_pass(p, pass, helpers);
  for (std::size_t i = pass.claim(); i < count; i = pass.claim()) pass.run(i);
  if (helpers > 0) close_pass(p, pass);
  wait_for_pieces_in_flight(p, pass);
  // The thread that ended the last piece may still hold the mutex.
  { std::lock_guard settle(pass.mutex); }
  if (pass.error) std::rethrow_exception(pass.error);
}

}  // namespace

bool prepare_calling_thread() { return prepare_thread(); }

std::size_t num_threads() { return pool().threads; }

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

}  // namespace zelko::parallel
