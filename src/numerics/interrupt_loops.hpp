// Check points for long element-wise loops and large vectors.
//
// A pass over tens of millions of elements takes a good part of a second,
// and so does the zeroing of a vector of that size, where its pages are
// first touched. These helpers do such work in blocks with a check point
// before each block. The elements are visited in the order one loop over
// them would take, so every result keeps its bits; only the check points are
// added, at a cost far below the block's work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "numerics/interrupt.hpp"

namespace zelko::interrupt {

// Elements per block: a few hundred microseconds of the cheapest loops
// (zeroing, copying, one multiply-add per element).
inline constexpr std::size_t kBlock = std::size_t{1} << 16;

// body(begin, end) for the blocks of [0, n) in increasing order, a check
// point before each.
template <typename Body>
void for_blocks(std::size_t n, Body&& body) {
  for (std::size_t begin = 0; begin < n;) {
    const std::size_t end = begin + std::min(kBlock, n - begin);
    check();
    body(begin, end);
    begin = end;
  }
}

// body(begin, end) for the blocks of [0, n) from the top block down, a check
// point before each: for loops that run downwards, which visit each block's
// elements from end - 1 to begin.
template <typename Body>
void for_blocks_down(std::size_t n, Body&& body) {
  for (std::size_t end = n; end > 0;) {
    check();
    const std::size_t begin = end - std::min(kBlock, end);
    body(begin, end);
    end = begin;
  }
}

// Resizes v to n elements, those added value-initialised as by v.resize(n),
// in blocks.
template <typename T>
void resize(std::vector<T>& v, std::size_t n) {
  if (n <= v.size()) {
    v.resize(n);
    return;
  }
  v.reserve(n);
  while (v.size() < n) {
    check();
    v.resize(v.size() + std::min(kBlock, n - v.size()));
  }
}

// A vector of n value-initialised elements, as std::vector<T>(n) makes it.
template <typename T>
std::vector<T> sized_vector(std::size_t n) {
  std::vector<T> v;
  resize(v, n);
  return v;
}

// A copy of values, as std::vector<T>(values.begin(), values.end()) makes it.
template <typename T>
std::vector<T> copy_of(std::span<const T> values) {
  std::vector<T> v;
  v.reserve(values.size());
  for_blocks(values.size(), [&](std::size_t begin, std::size_t end) {
    v.insert(v.end(), values.begin() + static_cast<std::ptrdiff_t>(begin),
             values.begin() + static_cast<std::ptrdiff_t>(end));
  });
  return v;
}

}  // namespace zelko::interrupt
