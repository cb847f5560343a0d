// Where long loops look for a stop, by the cost of one iteration.
//
// - Iterations of a few nanoseconds (a sum, a scan, a copy): in_blocks, or
//   fold_in_blocks when a running value passes from block to block (the
//   block takes it and returns it), each with a _down form for loops that
//   run downwards. A check point is a call, and a call may change every
//   vector register: inside such a loop it would keep the running values in
//   memory and cost up to twice the loop. So each block of about kBlock
//   iterations runs out of line, in a frame of its own where no check point
//   is called, and the check points come between blocks. An iteration that
//   costs several cheap ones (a row of products) says so by `cost`, and the
//   blocks shrink to match. out_of_line runs a piece of a loop that has no
//   block shape in such a frame.
// - A range of one block or less runs inline and never checks: that is the
//   policy for short sums, such as the loss over a mixture's few components
//   evaluated millions of times, which keep the code they have without
//   check points. The loops around them carry the check points.
// - Iterations that cost more, or unequal amounts (a row, a sample, a
//   special function, the pairs of a row): a Meter, told the work done in
//   cheap iterations; it looks for a stop once a block of work is done.
// - Large vectors: sized_vector, resize and copy_of make them a block at a
//   time, as zeroing or copying tens of millions of elements takes a good
//   part of a second, in huge pages where the system gives them.
//
// None of them changes the order in which elements are visited, so results
// keep their bits whether a call can be stopped or not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "numerics/huge_pages.hpp"
#include "numerics/interrupt.hpp"

namespace zelko::parallel {
// The pool's first touch of fresh storage (parallel.hpp), declared here too:
// the pool's header builds on this one.
void fault_in(void* storage, std::size_t bytes);
}  // namespace zelko::parallel

namespace zelko::interrupt {

// Cheap iterations between two check points: a fraction of a millisecond of
// the cheapest loops (zeroing, copying, one multiply-add each), so that a
// stop comes soon and the checks cost nothing measurable.
inline constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;

// Iterations per block of a loop whose iterations cost `cost` cheap ones.
inline std::uint64_t iterations_per_block(std::uint64_t cost) {
  return cost <= 1 ? kBlock : std::max<std::uint64_t>(1, kBlock / cost);
}

// f(args...) in a frame of its own, where no check point is called. f is
// taken by value: what it captures by value is then the frame's own, and
// stays in registers across the calls the loop itself makes.
template <typename F, typename... Args>
[[gnu::noinline]] auto out_of_line(F f, Args... args) {
  return f(args...);
}

// block(start, end) over the blocks of [first, last) in ascending order,
// `cost` cheap iterations per iteration.
template <typename Block>
void in_blocks(std::uint64_t first, std::uint64_t last, const Block& block,
               std::uint64_t cost = 1) {
  const std::uint64_t size = iterations_per_block(cost);
  if (last <= first) return;
  if (last - first <= size) {
    block(first, last);
    return;
  }
  for (std::uint64_t start = first;;) {
    const std::uint64_t end = start + std::min(size, last - start);
    out_of_line(block, start, end);
    if (end == last) return;
    check();
    start = end;
  }
}

// The same in descending order, for loops that run down from last − 1 to
// first (each block runs down from end − 1 to start).
template <typename Block>
void in_blocks_down(std::uint64_t first, std::uint64_t last, const Block& block,
                    std::uint64_t cost = 1) {
  const std::uint64_t size = iterations_per_block(cost);
  if (last <= first) return;
  if (last - first <= size) {
    block(first, last);
    return;
  }
  for (std::uint64_t end = last;;) {
    const std::uint64_t start = end - std::min(size, end - first);
    out_of_line(block, start, end);
    if (start == first) return;
    check();
    end = start;
  }
}

// value = block(start, end, value) over the blocks of [first, last) in
// ascending order, for a running value carried from block to block (a sum
// in index order, or a record of several); returns the last value.
template <typename T, typename Block>
T fold_in_blocks(std::uint64_t first, std::uint64_t last, T value, const Block& block,
                 std::uint64_t cost = 1) {
  const std::uint64_t size = iterations_per_block(cost);
  if (last <= first) return value;
  if (last - first <= size) return block(first, last, value);
  for (std::uint64_t start = first;;) {
    const std::uint64_t end = start + std::min(size, last - start);
    value = out_of_line(block, start, end, value);
    if (end == last) return value;
    check();
    start = end;
  }
}

// The same in descending order.
template <typename T, typename Block>
T fold_in_blocks_down(std::uint64_t first, std::uint64_t last, T value, const Block& block,
                      std::uint64_t cost = 1) {
  const std::uint64_t size = iterations_per_block(cost);
  if (last <= first) return value;
  if (last - first <= size) return block(first, last, value);
  for (std::uint64_t end = last;;) {
    const std::uint64_t start = end - std::min(size, end - first);
    value = out_of_line(block, start, end, value);
    if (start == first) return value;
    check();
    end = start;
  }
}

// Work done since the last check point, in cheap iterations: a check point
// once a block of work is done, however the work was cut. A step of a block
// or more checks every time.
class Meter {
 public:
  // `cost`: cheap iterations per unit that add() counts (the work of one
  // row, for a loop that adds one per row).
  explicit Meter(std::uint64_t cost = 1) : cost_(std::clamp<std::uint64_t>(cost, 1, kBlock)) {}

  void add(std::uint64_t units = 1) {
    // Both factors are at most 2^16: no wrap, and a product that would
    // reach kBlock still does.
    done_ += std::min(units, kBlock) * cost_;
    if (done_ >= kBlock) {
      done_ = 0;
      check();
    }
  }

 private:
  std::uint64_t cost_;
  std::uint64_t done_ = 0;
};

// Asks for huge pages for the reserved part of v that holds no element yet:
// before the first write, while the kernel can still give them.
template <typename T>
void advise_unwritten(std::vector<T>& v) {
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// Resizes v to n elements, those added value-initialised as by v.resize(n),
// a block at a time.
template <typename T>
void resize(std::vector<T>& v, std::size_t n) {
  if (n <= v.size()) {
    v.resize(n);
    return;
  }
  v.reserve(n);
  advise_unwritten(v);
  for (;;) {
    v.resize(v.size() + std::min<std::size_t>(kBlock, n - v.size()));
    if (v.size() == n) return;
    check();
  }
}

// A vector this large is faulted in on the pool before it is zeroed: the
// first touch of a fresh page costs several times its zeroing, and the
// pool's threads take those faults side by side. It goes span by span, each
// faulted in and then zeroed a block at a time, so that no stretch without a
// check point is longer than the faults of one span (milliseconds), and the
// check points are those of resize.
inline constexpr std::size_t kFaultInBytes = std::size_t{1} << 20;
inline constexpr std::size_t kFaultInSpanBytes = std::size_t{32} << 20;

// A vector of n value-initialised elements, as std::vector<T>(n) makes it.
template <typename T>
std::vector<T> sized_vector(std::size_t n) {
  std::vector<T> v;
  if constexpr (std::is_arithmetic_v<T>) {
    if (n >= kFaultInBytes / sizeof(T)) {
      v.reserve(n);
      advise_unwritten(v);
      constexpr std::size_t span = kFaultInSpanBytes / sizeof(T);
      for (;;) {
        const std::size_t start = v.size();
        const std::size_t stop = start + std::min(span, n - start);
        // Raw storage, written as bytes before any element lives there; the
        // zeroing writes them again.
        parallel::fault_in(v.data() + start, (stop - start) * sizeof(T));
        while (v.size() < stop) {
          v.resize(v.size() + std::min<std::size_t>(kBlock, stop - v.size()));
          if (v.size() == n) return v;
          check();
        }
      }
    }
  }
  resize(v, n);
  return v;
}

// A copy of values, as std::vector<T>(values.begin(), values.end()) makes it.
template <typename T>
std::vector<T> copy_of(std::span<const T> values) {
  std::vector<T> v;
  v.reserve(values.size());
  advise_unwritten(v);
  in_blocks(0, values.size(), [&](std::size_t begin, std::size_t end) {
    v.insert(v.end(), values.begin() + static_cast<std::ptrdiff_t>(begin),
             values.begin() + static_cast<std::ptrdiff_t>(end));
  });
  return v;
}

}  // namespace zelko::interrupt
