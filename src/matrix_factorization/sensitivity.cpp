// The participation count, the VecSens programme and the sensitivities built
// directly on it.
#include "matrix_factorization/sensitivity.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "matrix_factorization/guards.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/memory.hpp"

namespace zelko {

std::uint64_t participation_count(std::uint64_t n, std::uint64_t min_sep,
                                  std::optional<std::uint64_t> cap) {
  invariant(min_sep >= 1, "participation_count needs min_sep >= 1");
  std::uint64_t k = ceil_div(n, min_sep);
  if (cap.has_value() && *cap < k) k = *cap;
  return k;
}

namespace {

// VecSens with a caller-owned work vector, so that callers running it once
// per row allocate only once, and the caller's count of work between check
// points, so that short rows are checked too.
double vec_sens_with_work(std::span<const double> x, std::uint64_t min_sep,
                          std::optional<std::uint64_t> cap, std::vector<double>& f,
                          interrupt::Meter& checked) {
  const std::uint64_t n = x.size();
  if (n == 0) return 0.0;
  const std::uint64_t k = participation_count(n, min_sep, cap);
  if (k == 0) return 0.0;
  // Every min_sep >= n reads only the zero tail, exactly as min_sep = n does,
  // so the work vector never grows with min_sep (and n + b cannot wrap).
  const std::uint64_t b = std::min(min_sep, n);
  // f[i] after pass r: the best sum of at most r entries of x at or after i,
  // pairwise b apart. f[n .. n+b-1] is never written and stays 0.
  ensure_allocatable(n + b, sizeof(double));
  f.assign(n + b, 0.0);
  for (std::uint64_t pass = 0; pass < k; ++pass) {
    // Ascending i reads f[i+b] before this pass writes it: the value of the
    // previous pass, as the recurrence needs. Both loops run in blocks, in
    // the order of one loop, for the check points; the caller's meter counts
    // their work too, so that short rows are checked.
    interrupt::in_blocks(0, n, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t i = start; i < end; ++i) f[i] = x[i] + f[i + b];
    });
    checked.add(n);
    // Suffix maximum, from j = n + b − 1 down to 1. A NaN is carried down
    // rather than skipped: skipping it could lose a larger value beyond it
    // and under-state the maximum.
    interrupt::in_blocks_down(1, n + b, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t j = end; j-- > start;) f[j - 1] = max_keeping_nan(f[j - 1], f[j]);
    });
    checked.add(n + b - 1);
  }
  return f[0];
}

}  // namespace

double vec_sens_max_linear_fn(std::span<const double> x, std::uint64_t min_sep,
                              std::optional<std::uint64_t> cap) {
  std::vector<double> work;
  interrupt::Meter checked;
  return vec_sens_with_work(x, min_sep, cap, work, checked);
}

Result<double> max_participation_for_linear_fn(std::span<const double> x, std::uint64_t min_sep,
                                               std::optional<std::uint64_t> cap) {
  if (x.empty()) return 0.0;
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");
  return vec_sens_max_linear_fn(x, min_sep, cap);
}

Result<std::uint64_t> minsep_true_max_participations(std::uint64_t n, std::uint64_t min_sep,
                                                     std::optional<std::uint64_t> cap) {
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");
  return participation_count(n, min_sep, cap);
}

Result<double> banded_sensitivity(std::span<const double> gram_diag, std::uint64_t min_sep,
                                  std::optional<std::uint64_t> cap) {
  if (gram_diag.empty()) return invalid_parameter("gram_diag must be non-empty");
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");
  const double v = vec_sens_max_linear_fn(gram_diag, min_sep, cap);
  // NaN is not negative: it goes on to the result as NaN.
  if (v < 0.0) return numerical_error("Negative squared sensitivity encountered");
  return std::sqrt(v);
}

Result<double> general_sensitivity_upper_bound(std::span<const double> gram_matrix, std::uint64_t n,
                                               std::uint64_t min_sep,
                                               std::optional<std::uint64_t> cap) {
  if (n == 0) return invalid_parameter("matrix dimension n must be > 0");
  if (!is_square_length(gram_matrix.size(), n)) {
    return invalid_parameter("gram_matrix length " + format_int(std::uint64_t{gram_matrix.size()}) +
                             " doesn't match n*n = " + format_square(n));
  }
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");
  // n×n entries are held, so n and every r·n + c below fit in memory sizes.
  std::vector<double> row_bound = zero_filled<double>(n);
  std::vector<double> row = zero_filled<double>(n);
  std::vector<double> work;
  interrupt::Meter checked;
  for (std::uint64_t r = 0; r < n; ++r) {
    const double* entries = gram_matrix.data() + r * n;
    for (std::uint64_t c = 0; c < n; ++c) row[c] = std::fabs(entries[c]);
    row_bound[r] = vec_sens_with_work(row, min_sep, cap, work, checked);
  }
  const double v = vec_sens_with_work(row_bound, min_sep, cap, work, checked);
  if (v < 0.0) return numerical_error("Negative squared sensitivity encountered");
  return std::sqrt(v);
}

}  // namespace zelko
