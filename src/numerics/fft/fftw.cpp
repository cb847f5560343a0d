#include "numerics/fft/fftw.hpp"

#include <sys/mman.h>

#include <cstdlib>

#include <fftw3.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "pld/error.hpp"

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
  std::map<std::size_t, std::shared_ptr<const RealFftPlan>> plans;
};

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

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;

}  // namespace

void* aligned_allocate(std::size_t count, std::size_t element_size) {
  if (count == 0) count = 1;
  if (count > std::numeric_limits<std::size_t>::max() / element_size) throw std::bad_alloc();
  const std::size_t bytes = count * element_size;
  if (bytes >= kHugeThreshold) {
    void* memory = nullptr;
    if (posix_memalign(&memory, kHugePage, bytes) != 0 || memory == nullptr) {
      throw std::bad_alloc();
    }
    // Only advice: without huge pages the buffer works the same.
    madvise(memory, bytes, MADV_HUGEPAGE);
    return memory;
  }
  void* memory = fftw_malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void aligned_free(void* memory, std::size_t count, std::size_t element_size) noexcept {
  if (memory == nullptr) return;
  if ((count == 0 ? 1 : count) * element_size >= kHugeThreshold) {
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
  // A fault while planning leaves the cache as it was, so a later request
  // simply tries again.
  auto plan = make_plan(length, real.data(), spectrum.data());
  p.plans.emplace(length, plan);
  return plan;
}

std::size_t plan_length(const RealFftPlan& plan) { return plan.length; }

void forward(const RealFftPlan& plan, RealBuffer& input, SpectrumBuffer& output) {
  check_buffers(plan, input, output);
  fftw_execute_dft_r2c(plan.forward, input.data(), as_fftw(output.data()));
}

void inverse(const RealFftPlan& plan, SpectrumBuffer& input, RealBuffer& output) {
  check_buffers(plan, output, input);
  fftw_execute_dft_c2r(plan.inverse, as_fftw(input.data()), output.data());
}

}  // namespace zelko::fft
