// The balls-in-bins layout shared by the Gram matrices of strategies: the n
// steps fall into b = min_sep bins, bin i holding steps i, i + b, i + 2b, …
// below n, at most E of them (one per epoch). G[i·b + j] sums a column term
// over every step p of bin i and every step q of bin j.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "numerics/check_points.hpp"
#include "numerics/error.hpp"
#include "numerics/integer.hpp"

namespace zelko {

// A zero-filled b×b matrix. A b·b beyond 64 bits, beyond what a vector can
// hold, or too large to fit in physical memory together with the list of
// Python floats it is returned as, is refused as std::bad_alloc (MemoryError
// in Python): pages are committed only as they are written, so a matrix
// beyond memory would otherwise end the process instead of failing.
std::vector<double> zero_gram_matrix(std::uint64_t b);

// The refusal of a learning-rate-weighted Gram matrix of the strategy
// `strategy`, kept for old callers: a schedule alters neither the deployed
// encoder nor the noise.
AccountingError lr_weighted_gram_unsupported(std::string_view strategy);

// Number of steps of bin i: those of i, i + b, … below n, at most E.
inline std::uint64_t bin_step_count(std::uint64_t i, std::uint64_t b, std::uint64_t n,
                                    std::uint64_t epochs) {
  if (i >= n) return 0;
  // (n − 1 − i) / b + 1 steps lie below n; no i + e·b is formed past n − 1,
  // so nothing wraps for any n and b.
  return std::min(epochs, (n - 1 - i) / b + 1);
}

// Columns that some step of some bin reaches, min(E·b, n): steps E·b and
// beyond are past every bin's last epoch. The product is formed in 128 bits.
inline std::uint64_t reached_column_count(std::uint64_t b, std::uint64_t n, std::uint64_t epochs) {
  const unsigned __int128 reached = static_cast<unsigned __int128>(epochs) * b;
  return reached < n ? static_cast<std::uint64_t>(reached) : n;
}

// A term of a fill costs from a few nanoseconds to about a microsecond, some
// cheap iterations; kTermsPerCheck terms are a block of them.
inline constexpr std::uint64_t kTermCost = 16;
inline constexpr std::uint64_t kTermsPerCheck = interrupt::kBlock / kTermCost;

// The fills below add the terms of a pair of bins in pieces of about
// kTermsPerCheck terms (whole steps of bin i, or parts of one step's terms
// when it has more), in the order of one loop, with a check point between
// pieces. Between pieces the running sum is kept in its entry of g: no
// running value then lives across a check point (see check_points.hpp).

// Fills the upper triangle row by row and mirrors it: for each pair i <= j,
// g = Σ over steps p of bin i (ascending) of Σ over steps q of bin j
// (ascending) of term(p, q), one rounded addition at a time from 0.0.
template <typename Term>
void fill_bin_gram(std::vector<double>& g, std::uint64_t b, std::uint64_t n, std::uint64_t epochs,
                   Term&& term) {
  // Terms since the last check point; a pair of bins counts as one.
  interrupt::Meter checked(kTermCost);
  for (std::uint64_t i = 0; i < b; ++i) {
    const std::uint64_t steps_i = bin_step_count(i, b, n, epochs);
    for (std::uint64_t j = i; j < b; ++j) {
      checked.add(1);
      const std::uint64_t steps_j = bin_step_count(j, b, n, epochs);
      double& entry = g[i * b + j];
      entry = 0.0;
      if (steps_j <= kTermsPerCheck) {
        const std::uint64_t rows = kTermsPerCheck / std::max<std::uint64_t>(steps_j, 1);
        for (std::uint64_t start = 0; start < steps_i;) {
          const std::uint64_t end = start + std::min(rows, steps_i - start);
          double sum = entry;
          for (std::uint64_t e1 = start; e1 < end; ++e1) {
            const std::uint64_t p = i + e1 * b;
            for (std::uint64_t e2 = 0; e2 < steps_j; ++e2) sum = sum + term(p, j + e2 * b);
          }
          entry = sum;
          checked.add((end - start) * steps_j);
          start = end;
        }
      } else {
        for (std::uint64_t e1 = 0; e1 < steps_i; ++e1) {
          const std::uint64_t p = i + e1 * b;
          for (std::uint64_t from = 0; from < steps_j;) {
            const std::uint64_t to = from + std::min(kTermsPerCheck, steps_j - from);
            double sum = entry;
            for (std::uint64_t e2 = from; e2 < to; ++e2) sum = sum + term(p, j + e2 * b);
            entry = sum;
            checked.add(to - from);
            from = to;
          }
        }
      }
      if (i != j) g[j * b + i] = entry;
    }
  }
}

// The same sums in the same order, visiting only the pairs with
// |p − q| < reach. Every pair left out must add +0.0 to its sum (a term
// that is zero, or a pair that the term's own rule leaves out): the sums are
// non-negative, so adding +0.0 leaves them bit for bit as they are, and a
// fill that grows with the pairs inside the reach gives the full fill's
// matrix.
//
// For bins i <= j and d = j − i, the pair of epochs (e1, e2) lies
// d + (e2 − e1)·b apart, so the offsets t = e2 − e1 inside the reach form
// one interval [t_lo, t_hi]; bins with an empty interval cost O(1).
template <typename Term>
void fill_bin_gram_within(std::vector<double>& g, std::uint64_t b, std::uint64_t n,
                          std::uint64_t epochs, std::uint64_t reach, Term&& term) {
  using Wide = __int128;
  if (reach == 0) return;
  // Terms since the last check point; a pair of bins counts as one.
  interrupt::Meter checked(kTermCost);
  const Wide wide_b = b;
  // ⌊x / b⌋ for any sign of x.
  const auto floor_div = [&](Wide x) { return x >= 0 ? x / wide_b : -ceil_div(-x, wide_b); };
  for (std::uint64_t i = 0; i < b; ++i) {
    const std::uint64_t steps_i = bin_step_count(i, b, n, epochs);
    for (std::uint64_t j = i; j < b; ++j) {
      checked.add(1);
      const std::uint64_t steps_j = bin_step_count(j, b, n, epochs);
      const Wide d = j - i;
      // −reach < d + t·b < reach.
      const Wide t_lo = -floor_div(static_cast<Wide>(reach) + d - 1);
      const Wide t_hi = floor_div(static_cast<Wide>(reach) - 1 - d);
      double& entry = g[i * b + j];
      entry = 0.0;
      if (t_lo <= t_hi && steps_i > 0 && steps_j > 0) {
        // Terms of one step of bin i, at most.
        const Wide width = std::min<Wide>(t_hi - t_lo + 1, steps_j);
        if (width <= static_cast<Wide>(kTermsPerCheck)) {
          const std::uint64_t rows = kTermsPerCheck / static_cast<std::uint64_t>(width);
          for (std::uint64_t start = 0; start < steps_i;) {
            const std::uint64_t end = start + std::min(rows, steps_i - start);
            double sum = entry;
            for (std::uint64_t e1 = start; e1 < end; ++e1) {
              const Wide first = std::max<Wide>(0, static_cast<Wide>(e1) + t_lo);
              const Wide last =
                  std::min<Wide>(static_cast<Wide>(steps_j) - 1, static_cast<Wide>(e1) + t_hi);
              const std::uint64_t p = i + e1 * b;
              for (Wide e2 = first; e2 <= last; ++e2) {
                sum = sum + term(p, j + static_cast<std::uint64_t>(e2) * b);
              }
            }
            entry = sum;
            checked.add((end - start) * static_cast<std::uint64_t>(width));
            start = end;
          }
        } else {
          for (std::uint64_t e1 = 0; e1 < steps_i; ++e1) {
            const Wide first = std::max<Wide>(0, static_cast<Wide>(e1) + t_lo);
            const Wide last =
                std::min<Wide>(static_cast<Wide>(steps_j) - 1, static_cast<Wide>(e1) + t_hi);
            const std::uint64_t p = i + e1 * b;
            for (Wide from = first; from <= last;) {
              const Wide to = std::min<Wide>(last, from + static_cast<Wide>(kTermsPerCheck) - 1);
              double sum = entry;
              for (Wide e2 = from; e2 <= to; ++e2) {
                sum = sum + term(p, j + static_cast<std::uint64_t>(e2) * b);
              }
              entry = sum;
              checked.add(static_cast<std::uint64_t>(to - from + 1));
              from = to + 1;
            }
          }
        }
      }
      if (i != j) g[j * b + i] = entry;
    }
  }
}

}  // namespace zelko
