// BISR coefficients: validation, the forward recurrence and the sensitivity
// bounds built on the Toeplitz closed form.
#include "matrix_factorization/bisr.hpp"

#include <algorithm>
#include <cmath>

#include "matrix_factorization/guards.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "numerics/memory.hpp"

namespace zelko {

Result<void> validate_bisr_coefficients(std::span<const double> coefficients, std::uint64_t n_steps,
                                        std::uint64_t min_sep, double momentum) {
  if (coefficients.size() < 2) {
    return invalid_parameter("BISR bandwidth must be >= 2 (coefficients length), got " +
                             format_int(std::uint64_t{coefficients.size()}));
  }
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    if (!std::isfinite(coefficients[i])) {
      return invalid_parameter("BISR coefficients must be finite, found " +
                               format_float(coefficients[i]) + " at index " +
                               format_int(std::uint64_t{i}));
    }
  }
  if (std::fabs(coefficients[0]) < 1e-30) {
    return invalid_parameter("c\u0303_0 (first coefficient) must have magnitude >= 1e-30");
  }
  if (n_steps == 0) return invalid_parameter("n_steps must be >= 1");
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");
  // −0.0 is not below 0.0, so it is accepted.
  if (!std::isfinite(momentum) || momentum < 0.0 || momentum >= 1.0) {
    return invalid_parameter("momentum must be in [0, 1), got " + format_float(momentum));
  }
  return {};
}

Result<std::uint64_t> bisr_participations(std::span<const double> coefficients,
                                          std::uint64_t n_steps, std::uint64_t min_sep,
                                          std::optional<std::uint64_t> cap, double momentum) {
  if (auto ok = validate_bisr_coefficients(coefficients, n_steps, min_sep, momentum); !ok) {
    return fail(ok.error());
  }
  return participation_count(n_steps, min_sep, cap);
}

Result<std::vector<double>> bisr_forward_recurrence(std::span<const double> coefficients,
                                                    std::uint64_t n, double momentum) {
  if (n == 0) return std::vector<double>{};
  const std::size_t p = coefficients.size();
  const double c0 = coefficients[0];
  // r, the first column of the inverse, is built in place and then turned
  // into s entry by entry: s_t needs only r_t and s_{t−1}.
  std::vector<double> s = zero_filled<double>(n);
  s[0] = 1.0 / c0;
  // Both passes run in blocks, in the order of one loop, for the check
  // points. A row costs up to p − 1 products.
  interrupt::in_blocks(
      1, n,
      [&](std::uint64_t start, std::uint64_t end) {
        for (std::uint64_t i = start; i < end; ++i) {
          double acc = 0.0;
          const std::uint64_t band = std::min<std::uint64_t>(i, p - 1);
          for (std::uint64_t j = 1; j <= band; ++j) acc = acc + coefficients[j] * s[i - j];
          s[i] = (-acc) / c0;
        }
      },
      p);
  // The first index whose value is not finite, n if none; the pass stops there.
  std::uint64_t bad = n;
  interrupt::fold_in_blocks(0, n, 0.0, [&](std::uint64_t start, std::uint64_t end, double prev) {
    if (bad < n) return prev;
    for (std::uint64_t t = start; t < end; ++t) {
      prev = momentum * prev + s[t];
      if (!std::isfinite(prev)) {
        bad = t;
        break;
      }
      s[t] = prev;
    }
    return prev;
  });
  if (bad < n) {
    return numerical_error("BISR forward recurrence produced a non-finite value at index " +
                           format_int(bad));
  }
  return s;
}

Result<double> bisr_sensitivity_bound(std::span<const double> s, std::uint64_t n,
                                      std::uint64_t min_sep, std::uint64_t k) {
  invariant(s.size() == n, "bisr_sensitivity_bound needs one entry of s per step");
  // Non-increasing envelope of |s|: dominating the strategy entrywise by a
  // Toeplitz column for which the earliest pattern is the worst.
  std::vector<double> envelope = zero_filled<double>(n);
  double m = 0.0;
  // In blocks, in the order of one loop, for the check points.
  interrupt::fold_in_blocks_down(0, n, m,
                                 [&](std::uint64_t start, std::uint64_t end, double running) {
                                   for (std::uint64_t i = end; i-- > start;) {
                                     running = max_keeping_nan(running, std::fabs(s[i]));
                                     envelope[i] = running;
                                   }
                                   return running;
                                 });
  Result<double> v = toeplitz_minsep_sensitivity_squared_core(envelope, n, min_sep, k);
  if (!v) return v;
  if (!std::isfinite(*v)) return numerical_error("BISR sensitivity bound is non-finite");
  return v;
}

namespace {

// The participation count k and, for k > 0, the forward recurrence s.
struct BisrColumn {
  std::uint64_t k = 0;
  std::vector<double> s;
};

// bisr_participations, then the recurrence where anything participates: what
// both sensitivities start from. It runs for k = 1 too, so that a recurrence
// that overflows is reported.
Result<BisrColumn> bisr_column(std::span<const double> coefficients, std::uint64_t n_steps,
                               std::uint64_t min_sep, std::optional<std::uint64_t> cap,
                               double momentum) {
  const auto k = bisr_participations(coefficients, n_steps, min_sep, cap, momentum);
  if (!k) return fail(k.error());
  if (*k == 0) return BisrColumn{};
  Result<std::vector<double>> s = bisr_forward_recurrence(coefficients, n_steps, momentum);
  if (!s) return fail(s.error());
  return BisrColumn{*k, std::move(*s)};
}

}  // namespace

Result<double> bisr_sensitivity_squared(std::span<const double> coefficients, std::uint64_t n_steps,
                                        std::uint64_t min_sep,
                                        std::optional<std::uint64_t> max_participations,
                                        double momentum) {
  auto column = bisr_column(coefficients, n_steps, min_sep, max_participations, momentum);
  if (!column) return fail(column.error());
  const auto& [k, s] = *column;
  if (k == 0) return 0.0;
  if (k == 1) {
    // One participation: the largest column norm, that of the first column.
    const std::vector<double>& values = s;
    // In blocks, in the order of one loop, for the check points.
    const double v = interrupt::fold_in_blocks(
        0, n_steps, 0.0, [&](std::uint64_t start, std::uint64_t end, double sum) {
          for (std::uint64_t t = start; t < end; ++t) sum = sum + values[t] * values[t];
          return sum;
        });
    if (!std::isfinite(v))
      return numerical_error("BISR single-participation sensitivity is non-finite");
    return v;
  }
  return bisr_sensitivity_bound(s, n_steps, min_sep, k);
}

Result<double> bisr_normalized_sensitivity_squared(std::span<const double> coefficients,
                                                   std::uint64_t n_steps, std::uint64_t min_sep,
                                                   std::optional<std::uint64_t> max_participations,
                                                   double momentum) {
  auto column = bisr_column(coefficients, n_steps, min_sep, max_participations, momentum);
  if (!column) return fail(column.error());
  auto& [k, u] = *column;
  if (k == 0) return 0.0;
  if (k == 1) return 1.0;
  // Column j of the normalized strategy holds s_t / h_{n−1−j} at row j + t,
  // and h_t <= h_{n−1−j} for every such t, so |s_t| / h_t dominates it.
  double h = 0.0;
  // In blocks, in the order of one loop, for the check points; the pass
  // stops at the first invalid prefix norm (n_steps if none).
  std::uint64_t bad = n_steps;
  interrupt::fold_in_blocks(0, n_steps, h,
                            [&](std::uint64_t start, std::uint64_t end, double norm) {
                              if (bad < n_steps) return norm;
                              for (std::uint64_t t = start; t < end; ++t) {
                                norm = std::hypot(norm, u[t]);
                                if (norm == 0.0 || !std::isfinite(norm)) {
                                  bad = t;
                                  break;
                                }
                                u[t] = std::fabs(u[t]) / norm;
                              }
                              return norm;
                            });
  if (bad < n_steps) {
    return numerical_error("BISR normalized prefix norm is invalid at index " + format_int(bad));
  }
  Result<double> v = bisr_sensitivity_bound(u, n_steps, min_sep, k);
  if (!v) return v;
  // k unit columns cannot sum to a norm above k.
  const double k_squared = static_cast<double>(k) * static_cast<double>(k);
  return std::min(*v, k_squared);
}

Result<std::vector<double>> bisr_strategy_coefficients(std::span<const double> coefficients,
                                                       std::uint64_t n) {
  if (auto ok = validate_bisr_coefficients(coefficients, n, 1, 0.0); !ok) return fail(ok.error());
  return bisr_forward_recurrence(coefficients, n, 0.0);
}

}  // namespace zelko
