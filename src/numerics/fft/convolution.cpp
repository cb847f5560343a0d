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
                         for (std::size_t k = begin; k < end; ++k) {
                           spectrum[k] = spectrum_power(spectrum[k], count);
                         }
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
