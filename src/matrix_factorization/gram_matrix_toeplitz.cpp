// The balls-in-bins Gram matrix of a banded Toeplitz strategy.
#include "matrix_factorization/gram_matrix_toeplitz.hpp"

#include <algorithm>
#include <cmath>

#include "matrix_factorization/gram_matrix_bins.hpp"
#include "matrix_factorization/guards.hpp"
#include "matrix_factorization/lag_products.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/check_points.hpp"
#include "numerics/memory.hpp"

namespace zelko {

Result<std::vector<double>> toeplitz_gram_matrix(std::span<const double> strategy_coef,
                                                 std::uint64_t n_steps, std::uint64_t min_sep,
                                                 std::optional<std::uint64_t> max_participations,
                                                 bool normalized) {
  return toeplitz_gram_matrix_with_spacing(strategy_coef, n_steps, min_sep, max_participations,
                                           normalized, 0);
}

Result<std::vector<double>> toeplitz_gram_matrix_with_spacing(
    std::span<const double> strategy_coef, std::uint64_t n_steps, std::uint64_t min_sep,
    std::optional<std::uint64_t> max_participations, bool normalized,
    std::uint64_t checkpoint_spacing) {
  if (strategy_coef.empty()) return invalid_parameter("strategy_coef must be non-empty");
  for (const double v : strategy_coef) {
    if (!std::isfinite(v))
      return invalid_parameter("strategy_coef must contain only finite values");
  }
  if (strategy_coef[0] == 0.0) return invalid_parameter("strategy_coef[0] must be non-zero");
  if (n_steps == 0) return invalid_parameter("n_steps must be >= 1");
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");

  const std::uint64_t length = strategy_coef.size();
  std::vector<double> w(strategy_coef.begin(), strategy_coef.end());
  for (double& v : w) v = std::fabs(v);
  const std::uint64_t n = n_steps;
  const std::uint64_t b = min_sep;
  const std::uint64_t epochs = participation_count(n, b, max_participations);
  std::vector<double> g = zero_gram_matrix(b);
  if (epochs == 0) return g;

  // Column c holds w[0 .. min(L, n − c) − 1], so its norm depends only on
  // that count: norm_of_first[k] is the hypot chain over the first k
  // coefficients, the same value as the chain run for each column, with one
  // entry per coefficient instead of one per step. Every norm is >= w[0] > 0.
  std::vector<double> norm_of_first;
  if (normalized) {
    norm_of_first = zero_filled<double>(length + 1);
    // std::hypot is a call already: a check point costs nothing more here.
    interrupt::Meter meter(4);
    for (std::uint64_t t = 0; t < length; ++t) {
      meter.add();
      norm_of_first[t + 1] = std::hypot(norm_of_first[t], w[t]);
    }
  }
  const auto column_norm = [&](std::uint64_t c) { return norm_of_first[std::min(length, n - c)]; };
  // Columns p and q share rows from max(p, q) on, where they hold w[u + d]
  // and w[u] (d = |p − q|); the band ends the products at u + d = L, and the
  // rows at n. Only the first `band` = min(L, n) coefficients can meet a row,
  // so the inner product is P_d(min(n − max(p, q), band − d)) of the lag
  // table over them (zeros past the band would only add +0.0 to a sum of
  // non-negative products), and a pair d >= band apart shares no product:
  // its term is 0.0 and the fill leaves it out. Normalized, that term would
  // be 0.0 / (ν_p·ν_q), +0.0 unless the product of norms underflows to 0;
  // but then the smaller norm's square underflows too, so does every square
  // of a coefficient in that column, and the pair of that column with itself,
  // which the fill always visits, is 0 / 0 = NaN: the matrix is refused as
  // non-finite either way.
  const std::uint64_t band = std::min(length, n);
  const std::uint64_t columns = reached_column_count(b, n, epochs);
  const LagProducts table =
      lag_products(std::span<const double>(w).first(band), std::min(columns, band), n - columns + 1,
                   checkpoint_spacing);
  fill_bin_gram_within(g, b, n, epochs, band, [&](std::uint64_t p, std::uint64_t q) {
    const std::uint64_t d = p > q ? p - q : q - p;
    const double ip = lag_product(table, d, std::min(n - std::max(p, q), band - d));
    if (!normalized) return ip;
    return ip / (column_norm(p) * column_norm(q));
  });
  interrupt::Meter scan;
  for (const double entry : g) {
    scan.add();
    if (!std::isfinite(entry)) return numerical_error("Toeplitz Gram matrix is non-finite");
  }
  return g;
}

}  // namespace zelko
