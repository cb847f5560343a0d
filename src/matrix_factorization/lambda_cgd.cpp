// λ-CGD: the squared sensitivities of the strategy and of its
// column-normalized form, in closed form where the pattern allows.
#include "matrix_factorization/lambda_cgd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "matrix_factorization/lambda_cgd_geometric_sums.hpp"
#include "numerics/check_points.hpp"
#include "numerics/power.hpp"

namespace zelko {

namespace {

// sum + 1.0 + 1.0 + … (count additions), each addition rounded as an
// ascending loop would round it, in a few steps per binade: below 2^53, adding
// 1.0 is exact while the sum stays inside its binade, so such a run is one
// exact addition.
double add_ones(double sum, std::uint64_t count) {
  while (count > 0) {
    if (sum >= 0x1p53) {
      // One at a time, each 1.0 would now round away and the sum would stall
      // below the total: the rest is added at once.
      return sum + static_cast<double>(count);
    }
    int exponent = 0;
    std::frexp(sum, &exponent);
    const double room = std::ldexp(1.0, exponent) - sum;
    const double exact_run = std::ceil(room) - 1.0;
    if (exact_run >= 1.0) {
      const std::uint64_t run = std::min(count, static_cast<std::uint64_t>(exact_run));
      sum = sum + static_cast<double>(run);
      count -= run;
    } else {
      sum = sum + 1.0;
      --count;
    }
  }
  return sum;
}

// Without momentum and with k·b >= n: the sensitivity of the k·b-row matrix,
// at least the n-row one.
//
// Near one (λ² or x = λ^b close to 1) the roundings of λ·λ, of x and of the
// numerators 1 − x^a are magnified; there every factor is formed from
// log x = b·log1p(λ − 1) instead: 1 − x^a = −expm1(a·log x), and
// (1 − x²)/(1 − λ²) = S_b(λ²) without cancellation.
double closed_form_kb_rows_near_one(double lambda, std::uint64_t b, std::uint64_t k) {
  const double log_x = static_cast<double>(b) * std::log1p(lambda - 1.0);
  const double one_minus_x = -std::expm1(log_x);
  const double ratio = geometric_sum_of_product(lambda, lambda, b);
  double sum = 0.0;
  interrupt::Meter meter(16);
  for (std::uint64_t a = 1; a <= k; ++a) {
    meter.add();
    const double numerator = -std::expm1(static_cast<double>(a) * log_x);
    const double term = numerator * numerator;
    if (term == 1.0) {
      sum = add_ones(sum, k - a + 1);
      break;
    }
    sum = sum + term;
  }
  return (ratio * sum) / (one_minus_x * one_minus_x);
}

double closed_form_kb_rows(double lambda, std::uint64_t b, std::uint64_t k) {
  const double x = power_by_squaring(lambda, b);
  // Units of rounding lost: λ·λ's half unit magnified by 1/(1 − λ²), and
  // x's roundings (of the power and of the running x^a) by 1/(1 − x).
  const double power_roundings = 2.0 * static_cast<double>(std::bit_width(b)) + 2.0;
  const double units = 0.5 / (1.0 - lambda * lambda) + power_roundings * (x / (1.0 - x));
  if (!(units <= kMaxErrorUnits)) {
    if (x < 1e-15) return static_cast<double>(k) / one_minus_product(lambda, lambda);
    return closed_form_kb_rows_near_one(lambda, b, k);
  }
  if (x < 1e-15) return static_cast<double>(k) / (1.0 - lambda * lambda);
  double sum = 0.0;
  double power = x;
  for (std::uint64_t a = 1; a <= k; ++a) {
    const double term = (1.0 - power) * (1.0 - power);
    if (term == 1.0) {
      // x^a only falls from here, so every remaining term is exactly 1.0.
      sum = add_ones(sum, k - a + 1);
      break;
    }
    sum = sum + term;
    power = x * power;
  }
  return (((1.0 - x * x) / (1.0 - lambda * lambda)) * sum) / ((1.0 - x) * (1.0 - x));
}

// Without momentum and with k·b < n (a cap below ⌈n / b⌉): the k·b-row closed
// form would leave out the rows below k·b and under-state the sensitivity, so
// the pairwise sum over the n rows is formed in O(k), column by column: the
// products of column c·b with itself and with the c earlier ones are
// N_c / (1 − λ²) times 1 and x, x², …, x^c (x = λ^b), each earlier one
// counted twice, N_c = 1 − λ^(2(n − c·b)).
double pairwise_sum_n_rows(double lambda, std::uint64_t n, std::uint64_t b, std::uint64_t k) {
  const double x = power_by_squaring(lambda, b);
  const double lambda_sq = lambda * lambda;
  // The shortest column, n − (k − 1)·b rows, has the numerator closest to
  // cancelling; where that (or 1 − λ²) loses too much, each column's
  // N_c / (1 − λ²) is formed as S_{n − c·b}(λ²) near one.
  if (geometric_sum_error_units(lambda_sq, n - (k - 1) * b) > kMaxErrorUnits) {
    double total = 0.0;
    double earlier = 0.0;
    double power = 1.0;
    interrupt::Meter meter(16);
    for (std::uint64_t c = 0; c < k; ++c) {
      meter.add();
      if (c > 0) {
        power = x * power;
        earlier = earlier + power;
      }
      total = total + (1.0 + 2.0 * earlier) * geometric_sum_of_product(lambda, lambda, n - c * b);
    }
    return total;
  }
  double total = 0.0;
  double earlier = 0.0;  // x + x² + … + x^c
  double power = 1.0;    // x^c
  interrupt::Meter meter(16);
  for (std::uint64_t c = 0; c < k; ++c) {
    meter.add();
    if (c > 0) {
      power = x * power;
      earlier = earlier + power;
    }
    const double p = power_by_squaring(lambda_sq, n - c * b);
    const double length = p < 1e-30 ? 1.0 : 1.0 - p;
    total = total + (1.0 + 2.0 * earlier) * length;
  }
  return total / (1.0 - lambda_sq);
}

}  // namespace

Result<double> lambda_cgd_sensitivity_squared_core(double lambda, std::uint64_t n, std::uint64_t b,
                                                   std::optional<std::uint64_t> cap,
                                                   double momentum) {
  const auto participations = lambda_cgd_participations(lambda, momentum, n, b, cap);
  if (!participations) return fail(participations.error());
  const std::uint64_t k = *participations;
  if (k == 0) return 0.0;
  if (lambda == 0.0 && momentum == 0.0) return static_cast<double>(k);
  if (momentum == 0.0 && k > 10) {
    if (static_cast<unsigned __int128>(k) * b >= n) return closed_form_kb_rows(lambda, b, k);
    return pairwise_sum_n_rows(lambda, n, b, k);
  }
  // Every ordered pair of participations 0, b, …, (k − 1)·b (all below n).
  return lambda_cgd_pairwise_sum(lambda, momentum, n, b, k, nullptr);
}

Result<double> lambda_cgd_max_column_norm(double lambda, std::uint64_t n_steps) {
  auto v = lambda_cgd_sensitivity_squared_core(lambda, n_steps, n_steps, std::uint64_t{1}, 0.0);
  if (!v) return v;
  return std::sqrt(*v);
}

Result<double> lambda_cgd_normalized_sensitivity_squared(double lambda, std::uint64_t n,
                                                         std::uint64_t b,
                                                         std::optional<std::uint64_t> cap,
                                                         double momentum) {
  const auto participations = lambda_cgd_participations(lambda, momentum, n, b, cap);
  if (!participations) return fail(participations.error());
  const std::uint64_t k = *participations;
  if (k == 1) return 1.0;
  if (k == 0) return 0.0;
  if (lambda == 0.0 && momentum == 0.0) return static_cast<double>(k);
  // Every participation a·b (a < k) lies below n, so every norm is a real
  // column's.
  const std::vector<double> norms = lambda_cgd_column_norms(n, k, b, lambda, momentum);
  const double total = lambda_cgd_pairwise_sum(lambda, momentum, n, b, k, &norms);
  // Without momentum (or without correlation) the pattern above is the worst
  // one; otherwise a later or wider-spaced pattern can be more correlated, and
  // the sensitivity is the maximum over all patterns (or a bound on it),
  // which is the sum above wherever that pattern is the worst.
  if (lambda == 0.0 || momentum == 0.0) return total;
  return lambda_cgd_normalized_worst_pattern(lambda, momentum, n, b, k, total);
}

}  // namespace zelko
