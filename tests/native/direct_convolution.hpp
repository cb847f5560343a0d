// Brute-force reference convolutions for the FFT composition tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelko::reference {

// c[i + j] += a[i] b[j], summed in the obvious O(n m) way.
inline std::vector<double> direct_convolution(const std::vector<double>& a,
                                              const std::vector<double>& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<double> out(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) out[i + j] += a[i] * b[j];
  }
  return out;
}

// The count-fold convolution of a with itself, one factor at a time.
inline std::vector<double> direct_power(const std::vector<double>& a, std::uint64_t count) {
  std::vector<double> out = a;
  for (std::uint64_t k = 1; k < count; ++k) out = direct_convolution(out, a);
  return out;
}

// Mass at +inf of the sum of count independent losses with mass x there.
inline double direct_union_mass(double x, std::uint64_t count) {
  double out = 0.0;
  for (std::uint64_t k = 0; k < count; ++k) out = out + x - out * x;
  return out;
}

// The Binomial(count, q) masses of 0 .. count successes, from the closed form
// through log-gamma: a count-fold convolution of {1 - q, q} that costs no
// convolution, accurate to a relative 1e-10 or so for counts up to 10^5.
inline std::vector<double> binomial_masses(std::uint64_t count, double q) {
  std::vector<double> out(count + 1);
  const double c = static_cast<double>(count);
  for (std::uint64_t k = 0; k <= count; ++k) {
    const double x = static_cast<double>(k);
    out[k] = std::exp(std::lgamma(c + 1.0) - std::lgamma(x + 1.0) - std::lgamma(c - x + 1.0) +
                      x * std::log(q) + (c - x) * std::log1p(-q));
  }
  return out;
}

}  // namespace zelko::reference
