// The balls-in-bins Gram matrix of a BISR strategy.
#include "matrix_factorization/gram_matrix_bisr.hpp"

#include <algorithm>
#include <cmath>

#include "matrix_factorization/bisr.hpp"
#include "matrix_factorization/gram_matrix_bins.hpp"
#include "matrix_factorization/guards.hpp"
#include "matrix_factorization/lag_products.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/memory.hpp"

namespace zelko {

namespace {

// Norms of the columns c < min(E·b, n), the only ones a step of some bin
// reaches (columns at or beyond n would have the norm 1.0 and are never
// used). Column c holds s[0 .. n−1−c], so its squared norm is a prefix sum
// of squares: one running sum in index order from 0.0 gives each of them
// with the same value as summing each column on its own. The sums are kept
// only for the columns needed, so nothing beyond s grows with n (a second
// vector of n prefix sums could exhaust memory for a long run that s alone
// fits in).
Result<std::vector<double>> bisr_column_norms(const std::vector<double>& s, std::uint64_t b,
                                              std::uint64_t epochs) {
  const std::uint64_t n = s.size();
  const std::uint64_t columns = reached_column_count(b, n, epochs);
  std::vector<double> norms = zero_filled<double>(columns);
  // Column c's sum is complete after s[n − 1 − c], that is for t >= n − columns.
  // In blocks, in the order of one loop, for the check points.
  interrupt::fold_in_blocks(0, n, 0.0, [&](std::uint64_t start, std::uint64_t end, double sum) {
    for (std::uint64_t t = start; t < end; ++t) {
      sum = sum + s[t] * s[t];
      if (t >= n - columns) norms[n - 1 - t] = sum;
    }
    return sum;
  });
  interrupt::Meter meter;
  for (std::uint64_t c = 0; c < columns; ++c) {
    meter.add();
    const double q = norms[c];
    // Zero (underflow), infinite (overflow) or NaN: the column cannot be
    // scaled to unit norm.
    if (!(q > 0.0 && std::isfinite(q))) {
      return numerical_error("BISR column norm is invalid at column " + format_int(c));
    }
    norms[c] = std::sqrt(q);
  }
  return norms;
}

}  // namespace

Result<std::vector<double>> bisr_gram_matrix(std::span<const double> coefficients,
                                             std::uint64_t n_steps, std::uint64_t min_sep,
                                             std::optional<std::uint64_t> max_participations,
                                             bool normalized, double momentum) {
  return bisr_gram_matrix_with_spacing(coefficients, n_steps, min_sep, max_participations,
                                       normalized, momentum, 0);
}

Result<std::vector<double>> bisr_gram_matrix_with_spacing(
    std::span<const double> coefficients, std::uint64_t n_steps, std::uint64_t min_sep,
    std::optional<std::uint64_t> max_participations, bool normalized, double momentum,
    std::uint64_t checkpoint_spacing) {
  const auto participations =
      bisr_participations(coefficients, n_steps, min_sep, max_participations, momentum);
  if (!participations) return fail(participations.error());
  const std::uint64_t b = min_sep;
  const std::uint64_t epochs = *participations;
  std::vector<double> g = zero_gram_matrix(b);
  if (epochs == 0) return g;
  Result<std::vector<double>> column = bisr_forward_recurrence(coefficients, n_steps, momentum);
  if (!column) return fail(column.error());
  const std::vector<double>& s = *column;
  const std::uint64_t n = n_steps;
  std::vector<double> norms;
  if (normalized) {
    Result<std::vector<double>> found = bisr_column_norms(s, b, epochs);
    if (!found) return fail(found.error());
    norms = std::move(*found);
  }
  // Columns p and q share the rows max(p, q) … n − 1, where column p holds
  // s[row − p]: with d = |p − q| the inner product is P_d(n − max(p, q)) of
  // the lag table, the sum of |s[u + d]·s[u]| over those rows in ascending u
  // from 0.0. Both columns lie below C = min(E·b, n), so d < C and at least
  // n − C + 1 rows are shared.
  const std::uint64_t columns = reached_column_count(b, n, epochs);
  const LagProducts table = lag_products(s, columns, n - columns + 1, checkpoint_spacing);
  fill_bin_gram(g, b, n, epochs, [&](std::uint64_t p, std::uint64_t q) {
    const std::uint64_t d = p > q ? p - q : q - p;
    const double ip = lag_product(table, d, n - std::max(p, q));
    if (!normalized) return ip;
    return ip / (norms[p] * norms[q]);
  });
  interrupt::Meter scan;
  for (const double entry : g) {
    scan.add();
    if (!std::isfinite(entry)) return numerical_error("BISR Gram matrix is non-finite");
  }
  return g;
}

Result<std::vector<double>> bisr_gram_matrix_lr(std::span<const double>, double, std::uint64_t,
                                                std::uint64_t, std::optional<std::uint64_t>, bool,
                                                std::span<const double>) {
  return fail(lr_weighted_gram_unsupported("BISR"));
}

}  // namespace zelko
