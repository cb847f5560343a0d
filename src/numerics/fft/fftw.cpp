#include "numerics/fft/fftw.hpp"

#include "numerics/interrupt.hpp"

#include <sys/mman.h>

#include <cstdlib>

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "numerics/error.hpp"
#include "numerics/huge_pages.hpp"
#include "numerics/parallel.hpp"
#include "numerics/thread_exit.hpp"

namespace zelko::fft {

struct RealFftPlan {
  std::size_t length = 0;
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
};

namespace {

// FFTW's planner is not thread-safe; only executing an existing plan on new
// arrays is. Every planner call goes through this lock.
struct Planner {
  std::mutex mutex;
  bool threads_started = false;  // FFTW's thread support, set up on the first plan
  bool threaded = false;         // whether it could be
  std::map<std::size_t, std::shared_ptr<const RealFftPlan>> plans;
};

// Transforms of kThreadedFrom points and more are planned to run as jobs on
// the pool. The split depends on the length alone, never on the worker count:
// the plan, and so every rounding, is the same for any ZELKO_NUM_THREADS.
// A plan for more jobs takes longer to make (at 2^18 points about 12 ms for
// one job, 25 to 35 ms for eight), but on an idle machine eight jobs run
// the 2^17 and 2^18 transforms of a composition a third to a half faster
// than one, and plans are made once per length while calls repeat; two or
// four jobs gain little of that, sixteen no more than eight.
constexpr std::size_t kThreadedFrom = std::size_t{1} << 16;
constexpr int kPlanJobs = 8;

int plan_jobs(std::size_t length) { return length < kThreadedFrom ? 1 : kPlanJobs; }

// FFTW aborts the process when one of its own allocations fails, and it takes
// no allocator from us. So before FFTW plans or executes, the address space it
// can need is mapped and released again: if the mapping fails the call fails
// as an allocation, and if it succeeds FFTW finds that room free just after.
// The needs were measured for power-of-two real transforms from 2^10 to 2^25,
// one-threaded and split into jobs: planning the forward and inverse pair
// takes at most 2.2 x 8 bytes per point plus 132 KiB (twiddle tables and plan
// records, nearly all kept with the plan), and executing a plan allocates
// nothing. The margins cover a different split of the twiddle tables and, at
// execution, a buffered FFTW solver, which copies its data once at most.
// The room is only probed, never touched, so it costs no memory. It holds
// against this library's own allocations because nothing else of a call runs
// between the probe and FFTW's use of it.
std::size_t saturating_bytes(std::size_t length, std::size_t bytes_per_point, std::size_t fixed) {
  std::size_t product = 0;
  std::size_t sum = 0;
  if (__builtin_mul_overflow(length, bytes_per_point, &product) ||
      __builtin_add_overflow(product, fixed, &sum)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return sum;
}

std::size_t planning_headroom(std::size_t length) {
  return saturating_bytes(length, 3 * sizeof(double), std::size_t{4} << 20);
}

std::size_t execution_headroom(std::size_t length) {
  return saturating_bytes(length, sizeof(double), std::size_t{1} << 20);
}

// Throws std::bad_alloc unless `bytes` of address space can be had now.
void ensure_headroom(std::size_t bytes) {
  void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  munmap(room, bytes);
}

// FFTW's threaded plans hand their jobs here. Each job transforms its own
// part of the data, in place for some, so every job must run exactly once.
// Nothing may unwind through FFTW: should the pool fail to take the jobs (it
// allocates its tasks), those that did not run are run here, in order.
void run_jobs_on_pool(void* (*work)(char*), char* job_data, std::size_t job_size, int jobs, void*) {
  constexpr int kMaxTracked = 64;
  if (jobs <= 1 || jobs > kMaxTracked) {
    for (int j = 0; j < jobs; ++j) work(job_data + static_cast<std::size_t>(j) * job_size);
    return;
  }
  struct Jobs {
    void* (*work)(char*);
    char* data;
    std::size_t size;
    std::array<std::atomic<bool>, kMaxTracked> done{};
  } state{work, job_data, job_size};
  Jobs* shared = &state;  // one pointer: the body fits in std::function without allocating
  // FFTW's own frames sit between here and the caller: no stop may unwind
  // through them, so the transform runs to its end and the call stops at its
  // next check point instead.
  interrupt::Suspend no_stop;
  try {
    parallel::for_chunks(static_cast<std::size_t>(jobs), 1,
                         [shared](std::size_t j, std::size_t, std::size_t) {
                           shared->work(shared->data + j * shared->size);
                           shared->done[j].store(true, std::memory_order_release);
                         });
  } catch (...) {
    rethrow_if_thread_exit();
    // The pool returns only once every job it started has finished.
    for (int j = 0; j < jobs; ++j) {
      if (!state.done[j].load(std::memory_order_acquire)) {
        work(job_data + static_cast<std::size_t>(j) * job_size);
      }
    }
  }
}

Planner& planner() {
  // Never destroyed: plans handed out stay valid until the process ends, even
  // for threads still running while static objects are torn down.
  static Planner* const instance = new Planner();
  return *instance;
}

fftw_complex* as_fftw(std::complex<double>* z) { return reinterpret_cast<fftw_complex*>(z); }

std::shared_ptr<const RealFftPlan> make_plan(std::size_t length, double* real,
                                             std::complex<double>* spectrum) {
  fftw_iodim64 dim{static_cast<std::ptrdiff_t>(length), 1, 1};
  auto plan = std::make_shared<RealFftPlan>();
  plan->length = length;
  plan->forward =
      fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, real, as_fftw(spectrum), FFTW_ESTIMATE);
  if (plan->forward == nullptr) {
    fault("FFTW could not plan a forward real transform of length " + std::to_string(length));
  }
  plan->inverse =
      fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, as_fftw(spectrum), real, FFTW_ESTIMATE);
  if (plan->inverse == nullptr) {
    fftw_destroy_plan(plan->forward);
    fault("FFTW could not plan an inverse real transform of length " + std::to_string(length));
  }
  return plan;
}

void check_buffers(const RealFftPlan& plan, const RealBuffer& real,
                   const SpectrumBuffer& spectrum) {
  invariant(real.size() == plan.length && spectrum.size() == spectrum_length(plan.length),
            "FFT buffers do not match the plan length");
}

}  // namespace

void* aligned_allocate(std::size_t count, std::size_t element_size) {
  if (count == 0) count = 1;
  if (count > std::numeric_limits<std::size_t>::max() / element_size) throw std::bad_alloc();
  const std::size_t bytes = count * element_size;
  if (bytes >= kHugePagesFrom) {
    void* memory = nullptr;
    if (posix_memalign(&memory, kHugePageBytes, bytes) != 0 || memory == nullptr) {
      throw std::bad_alloc();
    }
    // Only advice: without huge pages the buffer works the same.
    advise_huge_pages(memory, bytes);
    return memory;
  }
  void* memory = fftw_malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void aligned_free(void* memory, std::size_t count, std::size_t element_size) noexcept {
  if (memory == nullptr) return;
  if ((count == 0 ? 1 : count) * element_size >= kHugePagesFrom) {
    std::free(memory);
  } else {
    fftw_free(memory);
  }
}

std::shared_ptr<const RealFftPlan> real_fft_plan(RealBuffer& real, SpectrumBuffer& spectrum) {
  const std::size_t length = real.size();
  invariant(std::has_single_bit(length), "FFT length must be a power of two");
  invariant(spectrum.size() == spectrum_length(length), "FFT spectrum buffer has the wrong size");
  invariant(length <= static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()),
            "FFT length out of range");
  Planner& p = planner();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (auto found = p.plans.find(length); found != p.plans.end()) return found->second;
  // A fault or an allocation failure while planning leaves the cache as it
  // was, so a later request simply tries again.
  ensure_headroom(planning_headroom(length));
  if (!p.threads_started) {
    // Before any threaded plan; with the callback FFTW starts no threads of
    // its own. Should it fail, every plan is one-threaded, which changes
    // nothing but the speed.
    p.threaded = fftw_init_threads() != 0;
    if (p.threaded) fftw_threads_set_callback(run_jobs_on_pool, nullptr);
    p.threads_started = true;
  }
  if (p.threaded) fftw_plan_with_nthreads(plan_jobs(length));
  auto plan = make_plan(length, real.data(), spectrum.data());
  p.plans.emplace(length, plan);
  return plan;
}

std::size_t plan_length(const RealFftPlan& plan) { return plan.length; }

void load_padded(std::span<const double> values, RealBuffer& buffer) {
  invariant(values.size() <= buffer.size(), "FFT input longer than its buffer");
  double* const out = buffer.data();
  parallel::for_chunks(buffer.size(), kElementChunk,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         const std::size_t stop = std::min(end, values.size());
                         if (begin < stop) {
                           std::copy(values.data() + begin, values.data() + stop, out + begin);
                         }
                         std::fill(out + std::max(begin, stop), out + end, 0.0);
                       });
}

void forward(const RealFftPlan& plan, RealBuffer& input, SpectrumBuffer& output) {
  check_buffers(plan, input, output);
  ensure_headroom(execution_headroom(plan.length));
  fftw_execute_dft_r2c(plan.forward, input.data(), as_fftw(output.data()));
}

void inverse(const RealFftPlan& plan, SpectrumBuffer& input, RealBuffer& output) {
  check_buffers(plan, output, input);
  ensure_headroom(execution_headroom(plan.length));
  fftw_execute_dft_c2r(plan.inverse, as_fftw(input.data()), output.data());
}

}  // namespace zelko::fft
