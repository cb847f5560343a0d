// Powers by square-and-multiply, in one fixed order of operations.
//
// Callers whose results are fixed to the bit rely on the exact sequence:
// the powers base^(2^j) come from repeated squaring, and a square is formed
// only while a higher bit of the exponent remains, so no square goes unused;
// the set bits are taken from the lowest up.
#pragma once

#include <cstdint>

namespace zelko {

// Calls visit(base^(2^j)) for every set bit j of exponent, from the lowest
// up; square(x) forms x·x.
template <typename T, typename Square, typename Visit>
void for_each_binary_power(T base, std::uint64_t exponent, Square&& square, Visit&& visit) {
  while (exponent != 0) {
    if ((exponent & 1) != 0) visit(base);
    exponent >>= 1;
    if (exponent != 0) base = square(base);
  }
}

// base^exponent: the power of the lowest set bit as it is, and each higher
// one multiplied in as multiply(result, power); one when exponent is 0. No
// multiplication by one is formed, so values for which it is not exact
// (a complex infinity, a signed zero part) pass through unchanged.
template <typename T, typename Multiply>
T power_by_squaring(T base, std::uint64_t exponent, T one, Multiply&& multiply) {
  T result = one;
  bool started = false;
  for_each_binary_power(
      base, exponent, [&](const T& x) { return multiply(x, x); },
      [&](const T& power) {
        result = started ? multiply(result, power) : power;
        started = true;
      });
  return result;
}

inline double power_by_squaring(double base, std::uint64_t exponent) {
  return power_by_squaring(base, exponent, 1.0, [](double a, double b) { return a * b; });
}

}  // namespace zelko
