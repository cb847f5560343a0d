// The balls-in-bins layout shared by the Gram matrices of strategies: the n
// steps fall into b = min_sep bins, bin i holding steps i, i + b, i + 2b, …
// below n, at most E of them (one per epoch). G[i·b + j] sums a column term
// over every step p of bin i and every step q of bin j.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zelko::mf {

// A zero-filled b×b matrix. A b·b beyond 64 bits, beyond what a vector can
// hold, or too large to fit in physical memory together with the list of
// Python floats it is returned as, is refused as std::bad_alloc (MemoryError
// in Python): pages are committed only as they are written, so a matrix
// beyond memory would otherwise end the process instead of failing.
std::vector<double> zero_gram_matrix(std::uint64_t b);

// Number of steps of bin i: those of i, i + b, … below n, at most E.
inline std::uint64_t bin_step_count(std::uint64_t i, std::uint64_t b, std::uint64_t n,
                                    std::uint64_t epochs) {
  if (i >= n) return 0;
  // (n − 1 − i) / b + 1 steps lie below n; no i + e·b is formed past n − 1,
  // so nothing wraps for any n and b.
  return std::min(epochs, (n - 1 - i) / b + 1);
}

// Fills the upper triangle row by row and mirrors it: for each pair i <= j,
// g = Σ over steps p of bin i (ascending) of Σ over steps q of bin j
// (ascending) of term(p, q), one rounded addition at a time from 0.0.
template <typename Term>
void fill_bin_gram(std::vector<double>& g, std::uint64_t b, std::uint64_t n,
                   std::uint64_t epochs, Term&& term) {
  for (std::uint64_t i = 0; i < b; ++i) {
    const std::uint64_t steps_i = bin_step_count(i, b, n, epochs);
    for (std::uint64_t j = i; j < b; ++j) {
      const std::uint64_t steps_j = bin_step_count(j, b, n, epochs);
      double sum = 0.0;
      for (std::uint64_t e1 = 0; e1 < steps_i; ++e1) {
        const std::uint64_t p = i + e1 * b;
        for (std::uint64_t e2 = 0; e2 < steps_j; ++e2) sum = sum + term(p, j + e2 * b);
      }
      g[i * b + j] = sum;
      if (i != j) g[j * b + i] = sum;
    }
  }
}

}  // namespace zelko::mf
