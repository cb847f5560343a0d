// Closed-form min-separation sensitivity of a Toeplitz strategy with a
// non-negative, non-increasing first column.
#include <algorithm>
#include <vector>

#include "matrix_factorization/guards.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/memory.hpp"

namespace zelko {

Result<double> toeplitz_minsep_sensitivity_squared_core(std::span<const double> coef,
                                                        std::uint64_t n, std::uint64_t min_sep,
                                                        std::optional<std::uint64_t> cap) {
  if (n == 0) return invalid_parameter("n must be > 0");
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");
  // Ordered comparisons: NaN and −0.0 pass both checks.
  for (const double v : coef) {
    if (v < 0.0) return invalid_parameter("coef must be non-negative, found " + format_float(v));
  }
  for (std::size_t i = 1; i < coef.size(); ++i) {
    if (coef[i] > coef[i - 1]) {
      return invalid_parameter("coef must be non-increasing, found increase at index " +
                               format_int(std::uint64_t{i}));
    }
  }
  const std::uint64_t k = participation_count(n, min_sep, cap);

  // The worst pattern is 0, b, 2b, …: entry i of C·u is the sum of
  // w[i], w[i−b], … over at most k terms. Every min_sep >= n leaves one
  // term per entry, as min_sep = n does, so b is bounded by n.
  const std::uint64_t b = std::min(min_sep, n);
  std::vector<double> p = zero_filled<double>(n);
  std::copy_n(coef.begin(), std::min<std::uint64_t>(coef.size(), n), p.begin());
  // Running sums along each residue class modulo b. This pass and the next
  // two run in blocks, in the order of one loop, for the check points.
  interrupt::in_blocks(b, n, [&](std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t i = start; i < end; ++i) p[i] = p[i - b] + p[i];
  });
  // Cap: keep the last k terms of each running sum, the difference of two
  // running sums k·b apart. k·b < n  ⇔  k <= (n−1)/b, and the product is then
  // below n. Descending i reads p[i − kb] before it is overwritten, giving the
  // same values as subtracting from an untouched copy.
  if (k <= (n - 1) / b) {
    const std::uint64_t kb = k * b;
    interrupt::in_blocks_down(kb, n, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t i = end; i-- > start;) p[i] = p[i] - p[i - kb];
    });
  }
  return interrupt::fold_in_blocks(0, n, 0.0,
                                   [&](std::uint64_t start, std::uint64_t end, double sum) {
                                     for (std::uint64_t i = start; i < end; ++i)
                                       sum = sum + p[i] * p[i];
                                     return sum;
                                   });
}

}  // namespace zelko
