// Check points for the loops of this subsystem whose iterations cost a few
// nanoseconds each.
//
// A check point is a call, and a call may change every vector register: a
// running sum or maximum that lives across one is kept in memory for the
// whole loop around it, and each iteration then waits on a store and a load.
// So these loops are cut into blocks, the same iterations in the same order,
// each block is run out of line (its running values stay in registers, as
// in the loop without checks), and the check points come between blocks.
#pragma once

#include <cstdint>

#include "numerics/interrupt.hpp"

namespace zelko::mf {

// Iterations of a cheap loop between two check points: a fraction of a
// millisecond of work, so that a stop comes soon and the checks cost nothing
// measurable.
inline constexpr std::uint64_t kCheckedBlock = std::uint64_t{1} << 16;

// The iterations of the next block when `remaining` are left.
inline std::uint64_t block_size(std::uint64_t remaining, std::uint64_t size = kCheckedBlock) {
  return remaining < size ? remaining : size;
}

// f(args...) in a frame of its own, where no check point is called. f is
// taken by value: what it captures by value is then the frame's own, and
// stays in registers across the calls the loop itself makes.
template <typename F, typename... Args>
[[gnu::noinline]] auto out_of_line(F f, Args... args) {
  return f(args...);
}

// block(start, end) over the blocks [start, end) of `size` iterations of
// [first, last) in ascending order, each out of line, with a check point
// after each.
template <typename Block>
void in_blocks(std::uint64_t first, std::uint64_t last, const Block& block,
               std::uint64_t size = kCheckedBlock) {
  for (std::uint64_t start = first; start < last;) {
    const std::uint64_t end = start + block_size(last - start, size);
    out_of_line(block, start, end);
    interrupt::check();
    start = end;
  }
}

// The same in descending order, for loops that run down from last − 1 to
// first (each block runs down from end − 1 to start).
template <typename Block>
void in_blocks_down(std::uint64_t first, std::uint64_t last, const Block& block) {
  for (std::uint64_t end = last; end > first;) {
    const std::uint64_t start = end - block_size(end - first);
    out_of_line(block, start, end);
    interrupt::check();
    end = start;
  }
}

// value = block(start, end, value) over the blocks of [first, last) in
// ascending order, for a running value carried from block to block (a sum
// in index order); returns the last value.
template <typename T, typename Block>
T fold_in_blocks(std::uint64_t first, std::uint64_t last, T value, const Block& block,
                 std::uint64_t size = kCheckedBlock) {
  for (std::uint64_t start = first; start < last;) {
    const std::uint64_t end = start + block_size(last - start, size);
    value = out_of_line(block, start, end, value);
    interrupt::check();
    start = end;
  }
  return value;
}

// The same in descending order.
template <typename T, typename Block>
T fold_in_blocks_down(std::uint64_t first, std::uint64_t last, T value, const Block& block) {
  for (std::uint64_t end = last; end > first;) {
    const std::uint64_t start = end - block_size(end - first);
    value = out_of_line(block, start, end, value);
    interrupt::check();
    end = start;
  }
  return value;
}

// Work done since the last check point: a check point once `period` units
// (by default iterations of a cheap loop) have been done, however the work
// was cut.
class CheckedWork {
 public:
  explicit CheckedWork(std::uint64_t period = kCheckedBlock) : period_(period) {}

  void add(std::uint64_t units) {
    done_ += units;
    if (done_ >= period_) {
      done_ = 0;
      interrupt::check();
    }
  }

 private:
  std::uint64_t period_;
  std::uint64_t done_ = 0;
};

}  // namespace zelko::mf
