// The one wrapper around FFTW: aligned buffers, and the process-wide planner
// that caches one forward (real to complex) and one inverse (complex to real)
// plan per power-of-two length.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace zelko::fft {

// Raw storage with the alignment FFTW expects. Every buffer comes from here,
// so a plan made on one pair of buffers executes on any other pair of the same
// length. Throws std::bad_alloc when the memory is not there.
// Large buffers are placed on 2 MiB boundaries and offered transparent huge
// pages: a transform buffer is written once from start to end right after it
// is made, and 4 KiB page faults would otherwise cost a noticeable share of a
// self-composition. aligned_free must get the count the memory was made with.
void* aligned_allocate(std::size_t count, std::size_t element_size);
void aligned_free(void* memory, std::size_t count, std::size_t element_size) noexcept;

// An owned, uninitialised, FFTW-aligned array of trivially copyable values.
template <typename T>
class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::size_t size)
      : data_(static_cast<T*>(aligned_allocate(size, sizeof(T)))), size_(size) {}
  ~AlignedBuffer() { aligned_free(data_, size_, sizeof(T)); }
  AlignedBuffer(AlignedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
      aligned_free(data_, size_, sizeof(T));
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  std::span<T> span() { return {data_, size_}; }
  std::span<const T> span() const { return {data_, size_}; }

 private:
  T* data_;
  std::size_t size_;
};

// std::complex<double> has the layout of FFTW's complex type.
using RealBuffer = AlignedBuffer<double>;
using SpectrumBuffer = AlignedBuffer<std::complex<double>>;

// Number of complex bins of the transform of `length` reals.
inline std::size_t spectrum_length(std::size_t length) { return length / 2 + 1; }

// Chunk size of the element-wise loops around the transforms: large enough
// that a chunk outweighs handing it to a worker.
inline constexpr std::size_t kElementChunk = std::size_t{1} << 16;

// Copies values into the start of buffer and zeroes the rest, in parallel
// chunks (the values must fit).
void load_padded(std::span<const double> values, RealBuffer& buffer);

// The forward and inverse plans of one length. Plans are immutable once made
// and shared read-only between concurrent transforms.
struct RealFftPlan;

// The cached plans for real.size(), a power of two, made on first request.
// spectrum must hold spectrum_length(real.size()) bins. Planning uses
// FFTW_ESTIMATE, which neither measures (so identical calls give identical
// plans, and identical results) nor writes to the two buffers. The planner
// lock is held only while the cache is looked up or a plan is made. Throws
// std::bad_alloc, leaving the cache as it was, when the memory planning may
// take is not there.
std::shared_ptr<const RealFftPlan> real_fft_plan(RealBuffer& real, SpectrumBuffer& spectrum);

// Transform length of a plan.
std::size_t plan_length(const RealFftPlan& plan);

// Unnormalised forward transform: plan_length reals into their
// spectrum_length bins. The input is left intact. Long transforms run as a
// fixed number of jobs on the pool, with the same result as on one thread.
// Throws std::bad_alloc when the memory FFTW may take for it is not there.
void forward(const RealFftPlan& plan, RealBuffer& input, SpectrumBuffer& output);

// Unnormalised inverse transform (the caller divides by the length). The
// input spectrum is overwritten. Runs and fails as forward does.
void inverse(const RealFftPlan& plan, SpectrumBuffer& input, RealBuffer& output);

}  // namespace zelko::fft
