// λ-CGD: the parameter check, the closed-form column products and the
// sensitivities built on them.
#include "matrix_factorization/lambda_cgd.hpp"
#include "numerics/memory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "matrix_factorization/guards.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/power.hpp"
#include "numerics/small_matrix.hpp"

namespace zelko::mf {

std::uint64_t lambda_cgd_power_below_from(double x, long double threshold) {
  // Square-and-multiply over non-negative x < 1 forms x^e with at most e
  // roundings in all (the k-th square carries 2^k − 1 of them, each
  // multiplication into the result one more), so the computed power is at
  // most x^e·(1 + u)^e, u = 2^-53, plus an underflow slop below 1e-260;
  // x^e·(1 + u)^e falls with e once x·(1 + u) < 1. The callers' thresholds
  // keep a margin that covers the logarithms in long double.
  using Real = long double;
  const Real per_step = std::log(static_cast<Real>(x)) + std::log1p(static_cast<Real>(0x1p-53));
  if (!(per_step < -1e-30L)) return std::numeric_limits<std::uint64_t>::max();
  const Real steps = std::log(threshold) / per_step;
  if (!(steps < 1e19L)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::ceil(std::max(steps, 0.0L))) + 2;
}

Result<void> validate_lambda_cgd_params(double lambda, double momentum, std::uint64_t n_steps,
                                        std::uint64_t min_sep) {
  // Written as "not inside" so that a NaN fails.
  if (!(lambda >= 0.0 && lambda < 1.0)) {
    return invalid_parameter("lambda must be in [0, 1), got " + format_float(lambda));
  }
  if (n_steps == 0) return invalid_parameter("n_steps must be >= 1");
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");
  if (!(momentum >= 0.0 && momentum < 1.0)) {
    return invalid_parameter("momentum must be in [0, 1), got " + format_float(momentum));
  }
  return {};
}

Result<std::uint64_t> lambda_cgd_participations(double lambda, double momentum,
                                                std::uint64_t n_steps, std::uint64_t min_sep,
                                                std::optional<std::uint64_t> cap) {
  if (auto valid = validate_lambda_cgd_params(lambda, momentum, n_steps, min_sep); !valid) {
    return fail(valid.error());
  }
  return participation_count(n_steps, min_sep, cap);
}

namespace {

// 1 + x + … + x^(m−1), m >= 1, given p = x^m.
double geometric_sum_with_power(double x, std::uint64_t m, double p) {
  if (std::fabs(x - 1.0) < 1e-15) return static_cast<double>(m);
  const double numerator = std::fabs(p) < 1e-30 ? 1.0 : 1.0 - p;
  return numerator / (1.0 - x);
}

// Error of geometric_sum(fl(u·v), m), in units of rounding: the rounding of
// the product moves x by half a unit, which 1/(1 − x) magnifies, and 1 − x^m
// magnifies the roundings of the power (two per bit of m) by x^m/(1 − x^m). Where it is
// small the plain form is accurate and is kept.
double geometric_sum_error_units_with_power(double x, std::uint64_t m, double p) {
  const double power_roundings = 2.0 * static_cast<double>(std::bit_width(m)) + 1.0;
  return 0.5 / (1.0 - x) + power_roundings * (p / (1.0 - p));
}

double geometric_sum_error_units(double x, std::uint64_t m) {
  return geometric_sum_error_units_with_power(x, m, power_by_squaring(x, m));
}

// Above this many units of 2^-53 (about 1e-12 relative) the forms near one
// take over; below it the plain forms are accurate and kept.
constexpr double kMaxErrorUnits = 8192.0;

// Veltkamp split: a = hi + lo exactly, each half with at most 26 bits.
void split(double a, double& hi, double& lo) {
  const double scaled = 134217729.0 * a;  // 2^27 + 1
  hi = scaled - (scaled - a);
  lo = a - hi;
}

// 1 − u·v for u, v in [0, 1) with the product taken exactly (Dekker), so
// that no rounding of u·v is magnified when u·v is close to 1.
double one_minus_product(double u, double v) {
  const double product = u * v;
  double uh, ul, vh, vl;
  split(u, uh, ul);
  split(v, vh, vl);
  const double error = ((uh * vh - product) + uh * vl + ul * vh) + ul * vl;
  return (1.0 - product) - error;
}

// S_m(u·v) = (1 − (u·v)^m) / (1 − u·v) without cancellation for u·v near 1:
// log(u·v) as log1p(u − 1) + log1p(v − 1) (u − 1 exact for u >= 1/2), the
// numerator as −expm1(m·log(u·v)) and the denominator from the exact product.
double geometric_sum_of_product(double u, double v, std::uint64_t m) {
  if (m == 1) return 1.0;
  const double log_x = std::log1p(u - 1.0) + std::log1p(v - 1.0);
  const double numerator = -std::expm1(static_cast<double>(m) * log_x);
  return numerator / one_minus_product(u, v);
}

// geometric_sum(fl(u·v), m), unless its error could exceed kMaxErrorUnits.
double accurate_geometric_sum(double u, double v, std::uint64_t m) {
  const double x = u * v;
  const double p = power_by_squaring(x, m);
  if (geometric_sum_error_units_with_power(x, m, p) <= kMaxErrorUnits) {
    return geometric_sum_with_power(x, m, p);
  }
  return geometric_sum_of_product(u, v, m);
}

using Matrix4 = SquareMatrix<double, 4>;
using Vector4 = std::array<double, 4>;

// The upper-triangular [[t00, t01], [0, t11]].
struct Triangle {
  double t00, t01, t11;
};

Triangle triangle_product(const Triangle& x, const Triangle& y) {
  return {x.t00 * y.t00, x.t00 * y.t01 + x.t01 * y.t11, x.t11 * y.t11};
}

// Σ_{u<m} c_{u+d}·c_u without cancellation, for a and β so close that the
// partial-fraction closed form loses its digits (it divides a difference of
// nearly equal terms by (a − β)²).
//
// The pair x_u = (c_u, a^(u+1)) follows x_{u+1} = M·x_u with the non-negative
// M = [[β, 1], [0, a]] (c_{u+1} = β·c_u + a^(u+1)), and x_u ⊗ x_{u+d} follows
// K = M ⊗ M. The sum is the first entry of Σ_{u<m} K^u·(x_0 ⊗ x_d), formed by
// doubling; every operation adds and multiplies non-negative numbers, so each
// result is accurate to a few units of rounding per doubling step.
double product_by_recurrence(std::uint64_t d, std::uint64_t m, double a, double beta) {
  // M^d by square-and-multiply, multiplied into the identity.
  Triangle t{1.0, 0.0, 1.0};
  for_each_binary_power(
      Triangle{beta, 1.0, a}, d, [](const Triangle& s) { return triangle_product(s, s); },
      [&](const Triangle& s) { t = triangle_product(t, s); });
  const Vector4 x0 = {1.0, a, 0.0, 0.0};
  const double xd0 = t.t00 * x0[0] + t.t01 * x0[1];
  const double xd1 = t.t11 * x0[1];
  const Vector4 z = {x0[0] * xd0, x0[0] * xd1, x0[1] * xd0, x0[1] * xd1};

  const double mm[2][2] = {{beta, 1.0}, {0.0, a}};
  Matrix4 power{};  // K^(2^j)
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) power[r][c] = mm[r / 2][c / 2] * mm[r % 2][c % 2];
  Matrix4 partial{};  // Σ_{u<2^j} K^u
  for (int r = 0; r < 4; ++r) partial[r][r] = 1.0;
  Vector4 total{};
  for (std::uint64_t bits = m; bits != 0;) {
    if ((bits & 1) != 0) {
      const Vector4 head = matrix_vector_product(partial, z);
      const Vector4 tail = matrix_vector_product(power, total);
      for (int r = 0; r < 4; ++r) total[r] = head[r] + tail[r];
    }
    bits >>= 1;
    if (bits == 0) break;
    const Matrix4 shifted = matrix_product(power, partial);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) partial[r][c] = partial[r][c] + shifted[r][c];
    power = matrix_product(power, power);
  }
  return total[0];
}

// The partial-fraction form may lose at most this factor in relative accuracy
// (about 1e-13); beyond it the recurrence above takes over.
constexpr double kMaxCancellation = 1024.0;

// The repeated-root sum is kept up to this many terms (its error grows with
// their number and with the square of the gap between the roots times it).
constexpr double kMaxRepeatedRootTerms = 1000.0;

}  // namespace

double lambda_cgd_gap_product(std::uint64_t d, std::uint64_t m, double lambda, double momentum,
                              bool* by_recurrence) {
  const double a = lambda;
  const double beta = momentum;
  const bool same = d == 0;
  if (by_recurrence != nullptr) *by_recurrence = false;
  const auto recurrence = [&] {
    if (by_recurrence != nullptr) *by_recurrence = true;
    return product_by_recurrence(d, m, a, beta);
  };
  if (beta == 0.0) {
    if (a == 0.0) return same ? 1.0 : 0.0;
    const double scale = same ? 1.0 : power_by_squaring(a, d);
    const double p = power_by_squaring(a * a, m);
    if (geometric_sum_error_units_with_power(a * a, m, p) > kMaxErrorUnits) {
      return scale * geometric_sum_of_product(a, a, m);
    }
    const double numerator = p < 1e-30 ? 1.0 : 1.0 - p;
    return scale * (numerator / (1.0 - a * a));
  }
  if (a == 0.0) {
    if (m == 0) return 0.0;
    const double scale = same ? 1.0 : power_by_squaring(beta, d);
    return scale * accurate_geometric_sum(beta, beta, m);
  }
  if (m == 0) return 0.0;
  if (std::fabs(a - beta) < 1e-10) {
    // c_t = (t + 1)·r^t stands in for the two nearly equal roots, and the
    // terms are summed one by one: both are accurate only while few terms
    // count; for r near 1 the recurrence, exact for any gap, takes over.
    const double r_sq = ((a + beta) * 0.5) * ((a + beta) * 0.5);
    const double counted = std::min(static_cast<double>(m), 69.1 / -std::log(r_sq));
    if (!(counted <= kMaxRepeatedRootTerms)) return recurrence();
    // Repeated root: c_t = (t + 1)·r^t.
    const double r = (a + beta) * 0.5;
    const double scale = same ? 1.0 : power_by_squaring(r, d);
    const double ratio = r * r;
    double sum = 0.0;
    double w = 1.0;
    for (std::uint64_t q = 1; q <= m; ++q) {
      sum = sum + w * (static_cast<double>(d + q) * static_cast<double>(q));
      w = ratio * w;
      if (w < 1e-30) break;
    }
    return scale * sum;
  }
  const double pa = same ? 1.0 : power_by_squaring(a, d);
  const double pb = same ? 1.0 : power_by_squaring(beta, d);
  const double x1 = a * a, x2 = a * beta, x3 = beta * beta;
  const double p1 = power_by_squaring(x1, m), p2 = power_by_squaring(x2, m),
               p3 = power_by_squaring(x3, m);
  const double t1 = x1 * pa * geometric_sum_with_power(x1, m, p1);
  const double t2 = x2 * (pa + pb) * geometric_sum_with_power(x2, m, p2);
  const double t3 = x3 * pb * geometric_sum_with_power(x3, m, p3);
  const double difference = (t1 - t2) + t3;
  // The three terms are non-negative and their alternating sum is the true
  // product times (a − β)²: when it is much smaller than they are, rounding
  // in them dominates the result, so it is formed without cancellation. So
  // too when the geometric sums themselves (near x = 1) carry more rounding
  // than the cancellation leaves room for.
  if (!(t1 + t2 + t3 <= kMaxCancellation * difference)) return recurrence();
  // The estimate grows with x and with x^m, so the largest of each bounds
  // all three sums.
  const double units =
      geometric_sum_error_units_with_power(std::max({x1, x2, x3}), m, std::max({p1, p2, p3}));
  if (!((t1 + t2 + t3) * units <= kMaxErrorUnits * difference)) return recurrence();
  return (1.0 / ((a - beta) * (a - beta))) * difference;
}

double lambda_cgd_column_inner_product(std::uint64_t n, std::uint64_t i, std::uint64_t j,
                                       double lambda, double momentum) {
  invariant(i <= j && j < n, "lambda_cgd_column_inner_product needs i <= j < n");
  return lambda_cgd_gap_product(j - i, n - j, lambda, momentum, nullptr);
}

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// x^m < 1e-30 from here on: with the margin below the closed forms' 1e-30.
std::uint64_t power_below_tiny_from(double x) {
  if (x == 0.0) return 1;
  return lambda_cgd_power_below_from(x, 0.99e-30L);
}

// The smallest m >= 2 from which fl(m·log_x) < −40 for every larger m (the
// rounded product is monotone in m), where expm1 gives exactly −1: its
// value is −1 + e^y with e^y below a tenth of a unit of −1, and the math
// library returns −1 itself for every y below −56·ln 2.
std::uint64_t expm1_saturated_from(double log_x) {
  if (!(log_x < 0.0)) return kNever;
  const double guess = std::ceil(40.0 / -log_x) + 1.0;
  if (!(guess < 1e19)) return kNever;
  std::uint64_t m = std::max<std::uint64_t>(2, static_cast<std::uint64_t>(guess));
  while (!(static_cast<double>(m) * log_x < -40.0)) {
    if (m > kNever / 2) return kNever;
    m *= 2;
  }
  return m;
}

// From where the geometric sum of u·u over m terms no longer depends on m:
// accurate_geometric_sum(u, u, m), or with `plain_returns_m` false the
// closed form without momentum, whose plain form divides by 1 − u² itself
// and has no test of x against 1.
std::uint64_t geometric_sum_stable_from(double u, bool plain_returns_m) {
  const double x = u * u;
  const std::uint64_t tiny_from = power_below_tiny_from(x);
  if (tiny_from == kNever) return kNever;
  // Once x^m < 1e-30 the error estimate is 0.5/(1 − x) to the last bit: the
  // term of the power adds at most 129·1e-30, below half a unit of 0.5.
  if (0.5 / (1.0 - x) > kMaxErrorUnits) {
    return std::max(tiny_from, expm1_saturated_from(std::log1p(u - 1.0) + std::log1p(u - 1.0)));
  }
  // The plain form returns m itself this close to 1.
  if (plain_returns_m && std::fabs(x - 1.0) < 1e-15) return kNever;
  return tiny_from;
}

}  // namespace

std::uint64_t lambda_cgd_stable_length(double lambda, double momentum) {
  const double a = lambda;
  const double beta = momentum;
  if (beta == 0.0) return a == 0.0 ? 1 : geometric_sum_stable_from(a, false);
  if (a == 0.0) return geometric_sum_stable_from(beta, true);
  if (std::fabs(a - beta) < 1e-10) {
    const double r_sq = ((a + beta) * 0.5) * ((a + beta) * 0.5);
    // Beyond this many terms the recurrence, which depends on m, is used for
    // every longer column.
    if (!(69.1 / -std::log(r_sq) <= kMaxRepeatedRootTerms)) return kNever;
    // The loop stops after the term whose successor's weight falls below
    // 1e-30, whatever m is beyond it.
    const double r = (a + beta) * 0.5;
    const double ratio = r * r;
    double w = 1.0;
    std::uint64_t q = 1;
    for (;; ++q) {
      w = ratio * w;
      if (w < 1e-30) break;
    }
    return q;
  }
  const double xs[] = {a * a, a * beta, beta * beta};
  std::uint64_t from = 1;
  for (const double x : xs) {
    if (std::fabs(x - 1.0) < 1e-15) return kNever;
    from = std::max(from, power_below_tiny_from(x));
  }
  // With every power below 1e-30 each geometric sum is 1/(1 − x) and the
  // error estimate 0.5/(1 − x) exactly, so both tests and the result are
  // fixed; only a choice of the recurrence (for some gaps) depends on m.
  return from;
}

std::vector<double> lambda_cgd_column_norms(std::uint64_t n, std::uint64_t count,
                                            std::uint64_t stride, double lambda, double momentum) {
  std::vector<double> norms = zero_filled<double>(count);
  LambdaCgdProducts products(lambda, momentum, 1);
  interrupt::Meter meter(16);
  for (std::uint64_t a = 0; a < count; ++a) {
    meter.add();
    const std::uint64_t p = a * stride;
    norms[a] = std::sqrt(products(0, n - p));
  }
  return norms;
}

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

}  // namespace zelko::mf
