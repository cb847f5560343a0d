// Column products of one λ-CGD strategy formed once per gap, and the pairwise
// sums over participations that add only the terms which can change them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "matrix_factorization/lambda_cgd.hpp"
#include "numerics/check_points.hpp"

namespace zelko::mf {

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Gaps whose value is kept; beyond, each product is formed on its own. The
// sums only reach gaps inside the decay window, so this bounds the memory of
// strategies that decay too slowly to gain from it.
constexpr std::uint64_t kMaxKeptGaps = std::uint64_t{1} << 20;

}  // namespace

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
  const double next = std::nextafter(total, std::numeric_limits<double>::infinity());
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
  const auto term = [&](std::uint64_t a, std::uint64_t c) {
    const std::uint64_t lo = std::min(a, c), hi = std::max(a, c);
    const double product = products((hi - lo) * b, n - hi * b);
    if (norms == nullptr) return product;
    return product / ((*norms)[a] * (*norms)[c]);
  };
  double total = 0.0;
  // A term costs a product lookup and a division, some cheap iterations. A
  // run is as long as the products take to become negligible: a long one is
  // taken in blocks, and the runs are counted, so that short ones are
  // checked too.
  constexpr std::uint64_t kTermCost = 16;
  interrupt::Meter meter(kTermCost);
  const auto add_terms = [&](std::uint64_t a, std::uint64_t from, std::uint64_t to) {
    total = interrupt::fold_in_blocks(
        from, to, total,
        [&](std::uint64_t start, std::uint64_t end, double sum) {
          for (std::uint64_t c = start; c < end; ++c) sum = sum + term(a, c);
          return sum;
        },
        kTermCost);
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

}  // namespace zelko::mf
