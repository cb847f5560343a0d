// The IEEE total order of doubles as an integer order, for sorting.
#pragma once

#include <bit>
#include <cstdint>

namespace zelko {

// An integer whose unsigned order is the IEEE total order of v
// (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN). The map is a bijection:
// from_total_order_key gives back v bit for bit, so sorting the keys sorts
// the doubles exactly, with integer comparisons.
constexpr std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

constexpr double from_total_order_key(std::uint64_t k) {
  return std::bit_cast<double>((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k);
}

}  // namespace zelko
