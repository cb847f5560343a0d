// Column products of one λ-CGD strategy: each product in closed form (with
// the recurrence where the closed form would cancel), the products formed
// once per gap, and the pairwise sums over participations that add only the
// terms which can change them.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "matrix_factorization/lambda_cgd.hpp"
#include "matrix_factorization/lambda_cgd_geometric_sums.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/memory.hpp"
#include "numerics/power.hpp"
#include "numerics/small_matrix.hpp"

namespace zelko {

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Gaps whose value is kept; beyond, each product is formed on its own. The
// sums only reach gaps inside the decay window, so this bounds the memory of
// strategies that decay too slowly to gain from it.
constexpr std::uint64_t kMaxKeptGaps = std::uint64_t{1} << 20;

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

// Veltkamp split: a = hi + lo exactly, each half with at most 26 bits.
void split(double a, double& hi, double& lo) {
  const double scaled = 134217729.0 * a;  // 2^27 + 1
  hi = scaled - (scaled - a);
  lo = a - hi;
}

}  // namespace

double geometric_sum_error_units(double x, std::uint64_t m) {
  return geometric_sum_error_units_with_power(x, m, power_by_squaring(x, m));
}

double one_minus_product(double u, double v) {
  const double product = u * v;
  double uh, ul, vh, vl;
  split(u, uh, ul);
  split(v, vh, vl);
  const double error = ((uh * vh - product) + uh * vl + ul * vh) + ul * vl;
  return (1.0 - product) - error;
}

double geometric_sum_of_product(double u, double v, std::uint64_t m) {
  if (m == 1) return 1.0;
  const double log_x = std::log1p(u - 1.0) + std::log1p(v - 1.0);
  const double numerator = -std::expm1(static_cast<double>(m) * log_x);
  return numerator / one_minus_product(u, v);
}

namespace {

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

LambdaCgdProducts::LambdaCgdProducts(double lambda, double momentum, std::uint64_t stride)
    : lambda_(lambda),
      momentum_(momentum),
      stride_(stride == 0 ? 1 : stride),
      stable_length_(lambda_cgd_stable_length(lambda, momentum)) {}

double LambdaCgdProducts::operator()(std::uint64_t d, std::uint64_t m) {
  if (stable_length_ == kNever || m < stable_length_) {
    return lambda_cgd_gap_product(d, m, lambda_, momentum_, nullptr);
  }
  const std::uint64_t index = d / stride_;
  if (index >= kMaxKeptGaps) return lambda_cgd_gap_product(d, m, lambda_, momentum_, nullptr);
  if (index >= formed_.size()) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
        kMaxKeptGaps, std::max<std::uint64_t>(index + 1, 2 * formed_.size())));
    formed_.resize(size, 0);
    values_.resize(size, 0.0);
  }
  const auto slot = static_cast<std::size_t>(index);
  if (formed_[slot] == 0) {
    bool by_recurrence = false;
    values_[slot] = lambda_cgd_gap_product(d, stable_length_, lambda_, momentum_, &by_recurrence);
    formed_[slot] = by_recurrence ? -1 : 1;
  }
  if (formed_[slot] > 0) return values_[slot];
  return lambda_cgd_gap_product(d, m, lambda_, momentum_, nullptr);
}

// For a gap d >= 1 the entries of C satisfy c_{u+d} = β^d·c_u + λ^(u+1)·c_{d−1}
// and, the roles swapped, λ^d·c_u + β^(u+1)·c_{d−1}; with λ^u, β^u <= c_u this
// gives c_{u+d} <= γ_d·c_u, γ_d <= ρ^d + ρ·c_{d−1} (ρ = max(λ, β),
// σ = min(λ, β)), and c_{d−1} is at most d·ρ^(d−1) and at most
// ρ^d/(ρ − σ). So every product at gap d is at most γ_d·‖c‖² with
// γ_d <= ρ^d·min(1 + d, 1 + ρ/(ρ − σ)), and by Cauchy–Schwarz at most ‖c‖²,
//   ‖c‖² = Σ_t c_t² = (1 + λβ) / ((1 − λβ)(1 − λ²)(1 − β²))
// (Parseval on the generating function 1/((1 − λz)(1 − βz))). The factor
// ρ^d·(1 + d) falls from d >= (2ρ − 1)/(1 − ρ) on; below that gap the bound
// is held at ‖c‖², so it never rises with d. The bound is four times that:
// the forms are accurate to far better than a factor of four (near one their
// error is a few units of 2^-53 over 1 − ρ², at most about 1e-9 for the
// roots that leave any term to drop), so it holds for the computed floats.
LambdaCgdProductBound::LambdaCgdProductBound(double lambda, double momentum) {
  using Real = long double;
  const Real l = lambda, m = momentum;
  rho_ = std::max(l, m);
  const Real sigma = std::min(l, m);
  log_rho_ = std::log(rho_);
  separation_ = rho_ > sigma ? 1.0L + rho_ / (rho_ - sigma) : std::numeric_limits<Real>::infinity();
  const Real one_minus_ll = (1.0L - l) * (1.0L + l);
  const Real one_minus_mm = (1.0L - m) * (1.0L + m);
  norm_squared_ = 4.0L * (1.0L + l * m) / ((1.0L - l * m) * one_minus_ll * one_minus_mm);
  rising_until_ = std::max(0.0L, (2.0L * rho_ - 1.0L) / (1.0L - rho_));
}

long double LambdaCgdProductBound::operator()(std::uint64_t d) const {
  using Real = long double;
  const Real gap = static_cast<Real>(d);
  if (d == 0 || gap < rising_until_) return norm_squared_;
  const Real decay = std::exp(gap * log_rho_);
  // Products that underflow carry absolute rather than relative errors: a
  // floor far above those keeps them bounded too, and far below any half
  // unit of a total that holds a diagonal product (at least 1).
  return norm_squared_ * std::min(1.0L, decay * std::min(1.0L + gap, separation_)) + 1e-300L;
}

namespace {

// Half the spacing above a non-negative total: a non-negative term below it
// leaves the rounded sum as it is.
long double half_unit_above(double total) {
  const double next = std::nextafter(total, kInf);
  return (static_cast<long double>(next) - static_cast<long double>(total)) / 2.0L;
}

// The smallest number of steps j >= 1 of b rounds at which the bound falls
// below a threshold that only grows between calls, so the answer only falls:
// each call checks the step below the last answer and searches only when
// it moved. `none` stands for "no such step below it".
class NegligibleFrom {
 public:
  NegligibleFrom(const LambdaCgdProductBound& bound, std::uint64_t b, std::uint64_t none)
      : bound_(bound), b_(b), current_(none) {}

  std::uint64_t operator()(long double threshold) {
    if (current_ <= 1 || !negligible(current_ - 1, threshold)) return current_;
    // The answer is at most current_ − 1: the first negligible step in
    // [1, current_ − 1], by bisection over the monotone bound.
    std::uint64_t lo = 1, hi = current_ - 1;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (negligible(mid, threshold)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    current_ = lo;
    return current_;
  }

 private:
  bool negligible(std::uint64_t steps, long double threshold) const {
    return bound_(steps * b_) < threshold;
  }
  const LambdaCgdProductBound& bound_;
  std::uint64_t b_;
  std::uint64_t current_;
};

}  // namespace

// A term that is at most the bound and below half a unit of the running
// total leaves it unchanged, and the total only grows, so once the bound at
// some gap is below half a unit it stays below for every later term at that
// gap or a larger one. In each row a the terms of the columns before a come
// with falling gaps and the terms after it with rising gaps: the first are
// left out up to the first gap the bound cannot rule out, the second from
// the first gap it can. Normalized terms are products over two norms of at
// least one (c_0 = 1), so the same bound serves.
double lambda_cgd_pairwise_sum(double lambda, double momentum, std::uint64_t n, std::uint64_t b,
                               std::uint64_t k, const std::vector<double>* norms) {
  LambdaCgdProducts products(lambda, momentum, b);
  const LambdaCgdProductBound bound(lambda, momentum);
  // Gaps of k steps or more never occur.
  NegligibleFrom negligible_from(bound, b, k);
  // The terms and the blocks below take what they read by value: a local
  // whose address reaches the blocks run out of line is read again from
  // memory after every product call. The plain and the normalized term are
  // apart, so that a plain run keeps its loop's values in registers.
  const auto product_term = [&products, b, n](std::uint64_t a, std::uint64_t c) {
    const std::uint64_t lo = std::min(a, c), hi = std::max(a, c);
    return products((hi - lo) * b, n - hi * b);
  };
  const auto normalized_term = [product_term, norms](std::uint64_t a, std::uint64_t c) {
    return product_term(a, c) / ((*norms)[a] * (*norms)[c]);
  };
  const auto term = [&](std::uint64_t a, std::uint64_t c) {
    return norms == nullptr ? product_term(a, c) : normalized_term(a, c);
  };
  double total = 0.0;
  // A term costs a product lookup and a division, some cheap iterations. A
  // run is as long as the products take to become negligible: a long one is
  // taken in blocks, and the runs are counted, so that short ones are
  // checked too.
  constexpr std::uint64_t kTermCost = 16;
  interrupt::Meter meter(kTermCost);
  const auto sum_run = [&](auto run_term, std::uint64_t a, std::uint64_t from, std::uint64_t to) {
    total = interrupt::fold_in_blocks(
        from, to, total,
        [run_term, a](std::uint64_t start, std::uint64_t end, double sum) {
          for (std::uint64_t c = start; c < end; ++c) sum = sum + run_term(a, c);
          return sum;
        },
        kTermCost);
  };
  const auto add_terms = [&](std::uint64_t a, std::uint64_t from, std::uint64_t to) {
    if (norms == nullptr) {
      sum_run(product_term, a, from, to);
    } else {
      sum_run(normalized_term, a, from, to);
    }
    meter.add(to - from);
  };
  for (std::uint64_t a = 0; a < k; ++a) {
    const std::uint64_t left_from = negligible_from(half_unit_above(total));
    const std::uint64_t first = left_from > a ? 0 : a - left_from + 1;
    add_terms(a, first, a);
    total = total + term(a, a);
    const std::uint64_t right_from = negligible_from(half_unit_above(total));
    const std::uint64_t end = a + std::min(right_from, k - a);
    add_terms(a, a + 1, end);
  }
  return total;
}

}  // namespace zelko
