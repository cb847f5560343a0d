// Balls-in-bins Gram matrix of λ-CGD strategies (see gram_matrix_bins.hpp for
// the layout) and the refusal of learning-rate-weighted requests.
#include <algorithm>
#include <cmath>
#include <vector>

#include "matrix_factorization/gram_matrix_bins.hpp"
#include "matrix_factorization/lambda_cgd.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/check_points.hpp"
#include "numerics/power.hpp"

namespace zelko {

namespace {

constexpr std::uint64_t kMaxRememberedGaps = std::uint64_t{1} << 22;

// A gap from which fl(fl(ρ^d)/s) < 1e-15 holds for every larger gap, s the
// rounded 1 − ρ², so that every pair at least that far apart is left out
// (UINT64_MAX when none is proven): past it the computed power is below
// 0.98·1e-15·s, which the one rounding of the division keeps below 1e-15.
std::uint64_t correlation_reach(double rho, double decay_scale) {
  return lambda_cgd_power_below_from(rho, 0.98e-15L * static_cast<long double>(decay_scale));
}

}  // namespace

Result<std::vector<double>> lambda_cgd_gram_matrix(double lambda, std::uint64_t n_steps,
                                                   std::uint64_t min_sep,
                                                   std::optional<std::uint64_t> cap,
                                                   bool normalized, double momentum) {
  const auto participations = lambda_cgd_participations(lambda, momentum, n_steps, min_sep, cap);
  if (!participations) return fail(participations.error());
  const std::uint64_t n = n_steps;
  const std::uint64_t b = min_sep;
  const std::uint64_t epochs = *participations;
  std::vector<double> g = zero_gram_matrix(b);
  if (epochs == 0) return g;

  const double rho = std::max(lambda, momentum);
  if (rho == 0.0) {
    // C is the identity: only p = q counts, with a product (and norm) of 1,
    // so G is diagonal with the number of steps of each bin. Counted directly
    // rather than by visiting all pairs, which for long runs would never end.
    for (std::uint64_t i = 0; i < b; ++i) {
      g[i * b + i] = static_cast<double>(bin_step_count(i, b, n, epochs));
    }
    return g;
  }

  // Norms of the columns that lie inside the matrix (c < n); columns at or
  // beyond n take part in nothing.
  std::vector<double> norms;
  if (normalized) {
    const unsigned __int128 columns = static_cast<unsigned __int128>(epochs) * b;
    norms = lambda_cgd_column_norms(
        n, static_cast<std::uint64_t>(std::min<unsigned __int128>(columns, n)), 1, lambda,
        momentum);
  }

  const double decay_scale = 1.0 - rho * rho;
  const auto left_out = [&](std::uint64_t d) {
    return power_by_squaring(rho, d) / decay_scale < 1e-15;
  };
  // Only pairs closer than the reach can be kept; the rule itself still
  // decides each of them, remembered per gap.
  const std::uint64_t reach = correlation_reach(rho, decay_scale);
  std::vector<unsigned char> kept(
      static_cast<std::size_t>(std::min({reach, n, kMaxRememberedGaps})));
  interrupt::Meter meter(4);
  for (std::size_t d = 0; d < kept.size(); ++d) {
    meter.add();
    kept[d] = left_out(d) ? 0 : 1;
  }
  LambdaCgdProducts products(lambda, momentum, 1);
  // A pair left out adds +0.0, which leaves the non-negative sum unchanged.
  fill_bin_gram_within(g, b, n, epochs, reach, [&](std::uint64_t p, std::uint64_t q) -> double {
    const std::uint64_t lo = std::min(p, q);
    const std::uint64_t hi = std::max(p, q);
    const std::uint64_t d = hi - lo;
    if (d < kept.size() ? kept[static_cast<std::size_t>(d)] == 0 : left_out(d)) return 0.0;
    double term = products(d, n - hi);
    if (normalized) term = term / (norms[p] * norms[q]);
    return term;
  });
  return g;
}

Result<std::vector<double>> lambda_cgd_gram_matrix_lr(double, double, std::uint64_t, std::uint64_t,
                                                      std::optional<std::uint64_t>, bool,
                                                      std::span<const double>) {
  return fail(lr_weighted_gram_unsupported("lambda-CGD"));
}

}  // namespace zelko
