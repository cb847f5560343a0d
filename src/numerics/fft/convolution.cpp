#include "numerics/fft/convolution.hpp"

#include <bit>
#include <complex>

#include "numerics/check_points.hpp"
#include "numerics/fft/fftw.hpp"
#include "numerics/parallel.hpp"

namespace zelko {
namespace {

// (xu − yv, xv + yu), each product and each sum rounded once. Not
// std::complex's operator*: that tests every result for NaN parts and then
// calls the C99 Annex G routine (__muldc3) that recovers infinities, a branch
// and a library call that the finite spectra here never need.
std::complex<double> multiply(std::complex<double> a, std::complex<double> b) {
  const double x = a.real(), y = a.imag(), u = b.real(), v = b.imag();
  return {x * u - y * v, x * v + y * u};
}

// The operation order of power_by_squaring, written out: this runs once per
// spectrum bin, and through the shared template's closures the running
// values live in memory, which measured twice as slow.
std::complex<double> spectrum_power(std::complex<double> base, std::uint32_t exponent) {
  std::complex<double> result = 1.0;
  bool started = false;
  while (exponent != 0) {
    if (exponent & 1) {
      result = started ? multiply(result, base) : base;
      started = true;
    }
    exponent >>= 1;
    if (exponent != 0) base = multiply(base, base);
  }
  return result;
}

// Bins powered side by side: every bin takes the same steps (they depend on
// the exponent alone), so a group of them runs each step for every bin before
// the next, with several independent chains in flight instead of one. Each
// bin sees the same operations in the same order as spectrum_power, lane by
// lane, so the bits are the same. The lanes are the vector extension that
// GCC and Clang share; each compiles it to the registers its target has.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
constexpr std::size_t kLaneWidth = 4;
constexpr std::size_t kPowerLanes = 2 * kLaneWidth;

struct LanePair {
  Lanes x, y;  // real and imaginary parts of kLaneWidth bins
};

[[gnu::always_inline]] inline LanePair multiply(const LanePair& a, const LanePair& b) {
  return {a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x};
}

// The bins as the pairs of doubles that a std::complex<double> is laid out as
// (the standard guarantees it).
[[gnu::always_inline]] inline void power_lanes(double* z, std::uint32_t exponent) {
  LanePair base0, base1;
  for (std::size_t l = 0; l < kLaneWidth; ++l) {
    base0.x[l] = z[2 * l];
    base0.y[l] = z[2 * l + 1];
    base1.x[l] = z[2 * (kLaneWidth + l)];
    base1.y[l] = z[2 * (kLaneWidth + l) + 1];
  }
  const Lanes one = {1.0, 1.0, 1.0, 1.0};
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  LanePair result0{one, zero}, result1{one, zero};
  bool started = false;
  while (exponent != 0) {
    if (exponent & 1) {
      if (started) {
        result0 = multiply(result0, base0);
        result1 = multiply(result1, base1);
      } else {
        result0 = base0;
        result1 = base1;
      }
      started = true;
    }
    exponent >>= 1;
    if (exponent != 0) {
      base0 = multiply(base0, base0);
      base1 = multiply(base1, base1);
    }
  }
  for (std::size_t l = 0; l < kLaneWidth; ++l) {
    z[2 * l] = result0.x[l];
    z[2 * l + 1] = result0.y[l];
    z[2 * (kLaneWidth + l)] = result1.x[l];
    z[2 * (kLaneWidth + l) + 1] = result1.y[l];
  }
}

// Powers groups of kPowerLanes bins in place, z holding their doubles. The
// shipped build runs on every x86-64; there the wider form, four lanes to a
// register, is chosen when the processor has it. Elsewhere (another
// processor, a compiler without the attribute) the one baseline form, with
// the same bits. No std::complex member is called here: libc++'s inline ones
// are not emitted for a function with target clones.
#if defined(__x86_64__) && defined(__ELF__)
__attribute__((target_clones("avx2", "default")))
#endif
void power_lane_groups(double* z, std::size_t groups, std::uint32_t exponent) {
  for (std::size_t g = 0; g < groups; ++g) power_lanes(z + 2 * kPowerLanes * g, exponent);
}

// Powers z[0, n) in place.
void power_bins(std::complex<double>* z, std::size_t n, std::uint32_t exponent) {
  const std::size_t groups = n / kPowerLanes;
  power_lane_groups(reinterpret_cast<double*>(z), groups, exponent);
  for (std::size_t k = groups * kPowerLanes; k < n; ++k) z[k] = spectrum_power(z[k], exponent);
}

}  // namespace

std::vector<double> fft_linear_convolution(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty()) return {};
  if (a.size() == 1 && b.size() == 1) return {a[0] * b[0]};
  const std::size_t length = a.size() + b.size() - 1;
  const std::size_t fft_length = std::bit_ceil(length);

  fft::RealBuffer real_a(fft_length);
  fft::RealBuffer real_b(fft_length);
  fft::SpectrumBuffer spectrum_a(fft::spectrum_length(fft_length));
  fft::SpectrumBuffer spectrum_b(fft::spectrum_length(fft_length));
  const auto plan = fft::real_fft_plan(real_a, spectrum_a);
  // One transform at a time: a long one runs on the pool by itself, and the
  // memory FFTW is checked to have is that of one transform. The loops work
  // entry by entry, so their chunking cannot change a bit.
  fft::load_padded(a, real_a);
  fft::forward(*plan, real_a, spectrum_a);
  fft::load_padded(b, real_b);
  fft::forward(*plan, real_b, spectrum_b);
  parallel::for_chunks(spectrum_a.size(), fft::kElementChunk,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         for (std::size_t k = begin; k < end; ++k) {
                           const double x = spectrum_a[k].real();
                           const double y = spectrum_a[k].imag();
                           const double u = spectrum_b[k].real();
                           const double v = spectrum_b[k].imag();
                           spectrum_a[k] = {x * u - y * v, x * v + y * u};
                         }
                       });
  fft::inverse(*plan, spectrum_a, real_a);

  const double scale = static_cast<double>(fft_length);
  std::vector<double> out = interrupt::sized_vector<double>(length);
  parallel::for_chunks(length, fft::kElementChunk,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i < end; ++i) out[i] = real_a[i] / scale;
                       });
  return out;
}

std::vector<double> powered_window(std::span<const double> p, std::uint32_t count,
                                   std::uint64_t length, std::uint64_t lo, std::uint64_t width) {
  fft::RealBuffer real(length);
  fft::SpectrumBuffer spectrum(fft::spectrum_length(length));
  const auto plan = fft::real_fft_plan(real, spectrum);
  // Every loop below works entry by entry, so its chunking cannot change a
  // bit; spreading the loading and the copy-out also spreads the first
  // touch of the fresh pages.
  fft::load_padded(p, real);
  fft::forward(*plan, real, spectrum);
  parallel::for_chunks(spectrum.size(), 16384,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         power_bins(spectrum.data() + begin, end - begin, count);
                       });
  fft::inverse(*plan, spectrum, real);

  const double scale = static_cast<double>(length);
  std::vector<double> out = interrupt::sized_vector<double>(width);
  parallel::for_chunks(width, fft::kElementChunk,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         // Position (lo + i) mod length, stepped instead of divided.
                         std::size_t j = static_cast<std::size_t>((lo + begin) % length);
                         for (std::size_t i = begin; i < end; ++i) {
                           out[i] = real[j] / scale;
                           if (++j == length) j = 0;
                         }
                       });
  return out;
}

}  // namespace zelko
