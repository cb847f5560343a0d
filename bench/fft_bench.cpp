// Self-composition and composition of the Gaussian PLD against the bare FFTW
// transforms they are built on.
//
// Times gaussian(1.1).self_compose(1000) at the default configuration, the
// transform length T it uses, one forward plus one inverse FFTW transform of
// length T with FFTW_ESTIMATE plans, and compose of two such PLDs beside its
// own transforms; and the peak resident memory of each above the resident size
// just before it. The bare transforms run on one thread, and once more split
// into the library's 16 jobs on its pool.
//
// Build: cmake -S . -B build-bench -G Ninja -DZELKO_BUILD_BENCH=ON
//        cmake --build build-bench --target zelko_fft_bench
// Run:   build-bench/zelko_fft_bench [repeats]

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "numerics/logspace.hpp"
#include "numerics/parallel.hpp"
#include "pld/compose.hpp"
#include "pld/config.hpp"
#include "pld/gaussian.hpp"
#include "pld/self_compose.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB (VmRSS, VmHWM), or -1.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Writing 5 to clear_refs resets the peak resident size to the current one,
// so each stage's peak is its own and not that of an earlier stage.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Measure {
  double best_ms = 0.0;
  double median_ms = 0.0;
  double first_ms = 0.0;
  double peak_mib = 0.0;  // peak resident size of the first run above the size before it
};

// The first run gives the memory figure (and the cold time); then `repeats`
// timed runs give the best and the median.
Measure measure(int repeats, const std::function<void()>& body) {
  Measure m;
  const bool reset = reset_peak();
  const long before = status_kib("VmRSS");
  auto start = Clock::now();
  body();
  m.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long peak = reset ? status_kib("VmHWM") : -1;
  m.peak_mib = peak >= 0 ? static_cast<double>(peak - before) / 1024.0 : std::nan("");
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  m.best_ms = times.front();
  m.median_ms = times[times.size() / 2];
  return m;
}

// The transform length self-composition picks for this PMF and count. The
// library exposes no function for it, so it is recomputed here from the same
// inputs by the same rule: the Chernoff window over 39 tilts, then the
// windowed length when it is at most 2^25 and at least four times shorter
// than the exact one. Also returns the window width, which the caller checks
// against the entry count of the real result.
struct Length {
  std::uint64_t exact_entries = 0;
  std::uint64_t exact_fft = 0;
  std::uint64_t window = 0;
  std::uint64_t chosen = 0;
};

Length transform_length(const zelko::DensePmf& pmf, std::uint64_t count) {
  const std::uint64_t n = pmf.probabilities.size();
  const double upper = pmf.upper_truncation_budget;
  const double lower = std::max(0.0, pmf.lower_truncation_budget - pmf.neg_infinity_mass);
  Length out;
  out.exact_entries = (count - 1) * (n - 1) + n;
  out.exact_fft = std::bit_ceil(out.exact_entries);
  const std::uint64_t last = (n - 1) * count;
  std::uint64_t lo = 0, hi = last;
  const double c = static_cast<double>(count);
  for (int k = 0; k < 40; ++k) {
    if (k == 20) continue;
    const double lambda = static_cast<double>(k - 20) / static_cast<double>(n);
    const double log_mgf =
        zelko::log_sum_exp(zelko::tilted_log_probs(pmf.probabilities, 0, lambda));
    if (lambda > 0.0 && upper > 0.0) {
      const double b = std::ceil((c * log_mgf - std::log(upper)) / lambda);
      hi = std::min(hi, b > 0.0 ? static_cast<std::uint64_t>(b) : 0);
    } else if (lambda < 0.0 && lower > 0.0) {
      const double b = std::floor((c * log_mgf - std::log(lower)) / lambda);
      lo = std::max(lo, b > 0.0 ? static_cast<std::uint64_t>(b) : 0);
    }
  }
  lo = std::min(lo, last);
  hi = std::max(lo, hi);
  out.window = hi - lo + 1;
  out.chosen = out.exact_fft;
  const bool truncate = upper > 0.0 || lower > 0.0;
  const std::uint64_t windowed = std::bit_ceil(std::max(n, out.window));
  if (truncate && windowed <= zelko::max_self_composition_fft_length &&
      (out.exact_fft > zelko::max_self_composition_fft_length || windowed <= out.exact_fft / 4)) {
    out.chosen = windowed;
  }
  return out;
}

// One r2c and one c2r transform of `length` on the PMF zero-padded, with
// FFTW_ESTIMATE plans made once outside the timing, split into `jobs` jobs
// (1: on the calling thread; more: on the library's pool, as its own long
// transforms run, once the library has set FFTW's threads up).
struct BarePair {
  std::size_t length;
  double* real;
  fftw_complex* spectrum;
  fftw_plan forward;
  fftw_plan inverse;

  BarePair(std::size_t n, const std::vector<double>& p, int jobs = 1) : length(n) {
    real = fftw_alloc_real(n);
    spectrum = fftw_alloc_complex(n / 2 + 1);
    fftw_plan_with_nthreads(jobs);
    forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), real, spectrum, FFTW_ESTIMATE);
    inverse = fftw_plan_dft_c2r_1d(static_cast<int>(n), spectrum, real, FFTW_ESTIMATE);
    load(p);
  }
  ~BarePair() {
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    fftw_free(real);
    fftw_free(spectrum);
  }
  void load(const std::vector<double>& p) {
    std::fill(real, real + length, 0.0);
    std::copy_n(p.begin(), std::min(p.size(), length), real);
  }
  void run() {
    fftw_execute(forward);
    fftw_execute(inverse);
  }
};

// Every bin raised to `count` by repeated squaring, as self-composition
// does, on the calling thread alone.
void power_bins(fftw_complex* bins, std::size_t size, std::uint32_t count) {
  for (std::size_t k = 0; k < size; ++k) {
    double br = bins[k][0], bi = bins[k][1];
    double rr = 1.0, ri = 0.0;
    bool started = false;
    for (std::uint32_t e = count; e != 0;) {
      if (e & 1) {
        if (started) {
          const double t = rr * br - ri * bi;
          ri = rr * bi + ri * br;
          rr = t;
        } else {
          rr = br;
          ri = bi;
          started = true;
        }
      }
      e >>= 1;
      if (e != 0) {
        const double t = br * br - bi * bi;
        bi = br * bi + bi * br;
        br = t;
      }
    }
    bins[k][0] = rr;
    bins[k][1] = ri;
  }
}

void print_row(const char* name, const Measure& m) {
  std::printf("| %-47s | %9.1f | %9.1f | %9.1f | %9.1f |\n", name, m.first_ms, m.best_ms,
              m.median_ms, m.peak_mib);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  constexpr std::uint32_t count = 1000;
  const zelko::DiscretizationConfig config{};

  const auto start = Clock::now();
  auto built = zelko::build_gaussian_pld(config, 1.1);
  if (!built) {
    std::fprintf(stderr, "gaussian_pld failed\n");
    return 1;
  }
  const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const zelko::Pld pld = std::move(*built);
  const auto& p = pld.remove.probabilities;

  const Length length = transform_length(pld.remove, count);
  const double transform_mib = 4.0 * 8.0 * static_cast<double>(length.chosen) / (1024.0 * 1024.0);

  zelko::Pld composed_once;
  const Measure self = measure(repeats, [&] {
    auto r = zelko::self_compose(pld, count);
    if (!r) std::abort();
    composed_once = std::move(*r);
  });
  const std::size_t result_entries = composed_once.remove.probabilities.size();
  const bool width_agrees = result_entries == length.window;
  composed_once = {};

  Measure bare, bare_jobs, powering;
  {
    BarePair pair(length.chosen, p, 16);
    bare_jobs = measure(repeats, [&] { pair.run(); });
  }
  {
    BarePair pair(length.chosen, p);
    bare = measure(repeats, [&] { pair.run(); });
    fftw_execute(pair.forward);
    std::vector<std::array<double, 2>> saved(length.chosen / 2 + 1);
    std::copy_n(&pair.spectrum[0][0], 2 * saved.size(), &saved[0][0]);
    powering = measure(repeats, [&] {
      std::copy_n(&saved[0][0], 2 * saved.size(), &pair.spectrum[0][0]);
      power_bins(pair.spectrum, saved.size(), count);
    });
  }
  const Measure tilts = measure(repeats, [&] { (void)transform_length(pld.remove, count); });
  const Measure buffers = measure(repeats, [&] {
    double* real = fftw_alloc_real(length.chosen);
    fftw_complex* spectrum = fftw_alloc_complex(length.chosen / 2 + 1);
    std::fill(real, real + length.chosen, 0.0);
    std::fill(&spectrum[0][0], &spectrum[0][0] + 2 * (length.chosen / 2 + 1), 0.0);
    fftw_free(spectrum);
    fftw_free(real);
  });

  const std::size_t compose_length = std::bit_ceil(2 * p.size() - 1);
  const Measure comp = measure(repeats, [&] {
    auto r = zelko::compose(pld, pld);
    if (!r) std::abort();
  });
  Measure compose_bare;
  {
    // compose runs two forward transforms and one inverse: the pair plus one forward.
    BarePair pair(compose_length, p);
    compose_bare = measure(repeats, [&] {
      pair.run();
      fftw_execute(pair.forward);
    });
  }

  std::printf("threads: %zu; gaussian_pld(1.1) build %.1f ms, %zu entries\n",
              zelko::parallel::num_threads(), build_ms, p.size());
  std::printf(
      "self_compose(%u): exact length %llu (FFT %llu), Chernoff window %llu entries, "
      "T = %llu (recomputed; the result has %zu entries: %s)\n",
      count, static_cast<unsigned long long>(length.exact_entries),
      static_cast<unsigned long long>(length.exact_fft),
      static_cast<unsigned long long>(length.window),
      static_cast<unsigned long long>(length.chosen), result_entries,
      width_agrees ? "agrees with the window" : "DISAGREES with the window");
  std::printf("compose: linear length %zu, FFT length %zu\n\n", 2 * p.size() - 1, compose_length);
  std::printf("| %-47s | %9s | %9s | %9s | %9s |\n", "operation", "first ms", "best ms",
              "median ms", "peak MiB");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(49, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str());
  print_row("self_compose(1000)", self);
  print_row(("bare r2c + c2r, T = " + std::to_string(length.chosen)).c_str(), bare);
  print_row("  the same in 16 jobs on the pool", bare_jobs);
  print_row("  parts: power T/2+1 bins (one thread)", powering);
  print_row("  parts: Chernoff window, 39 tilts (one thread)", tilts);
  print_row("  parts: fresh T + T/2+1 buffers, first touch", buffers);
  print_row("compose(gaussian, gaussian)", comp);
  print_row(("bare 2 r2c + c2r, F = " + std::to_string(compose_length)).c_str(), compose_bare);
  std::printf(
      "\nself_compose / bare pair: %.2fx (target 1.5x); peak %.1f MiB against 4 x 8 x T = "
      "%.1f MiB\n",
      self.best_ms / bare.best_ms, self.peak_mib, transform_mib);
  std::printf("compose / its bare transforms: %.2fx\n", comp.best_ms / compose_bare.best_ms);
  return 0;
}
