// The worst participation pattern of the column-normalized λ-CGD strategy.
//
// For a pattern π the normalized objective is Σ_{p,q∈π} R(p, q), R(p, q) the
// correlation of columns p and q of C (R(p, p) = 1). C is Toeplitz, so for
// p < q the correlation depends only on the gap d = q − p and on the length
// m = n − q of the shorter column:
//   R = A(d, m) / √(N(m + d)·N(m)),  A(d, m) = Σ_{u<m} c_{u+d}·c_u,
//   N(L) = Σ_{u<L} c_u².
// Every entry of C is non-negative, so every R is in [0, 1].
//
// With λ = 0 or β = 0 the column is geometric and R = ρ^d·√(N(m)/N(m + d))
// falls with d and rises with m: every pair of any pattern is then at most
// the matching pair of 0, b, 2b, …, which is therefore the worst pattern.
// With both non-zero neither holds (a pair late in the run can be more
// correlated than the first one), so the maximum is bounded from above here.
//
// Bound. Order a pattern p_1 < … < p_r and give each pair to its earlier
// member: the j-th member after p_a lies at least j·b beyond it, so
//   Σ_{c>a} R(p_a, p_c) ≤ Σ_{j=1}^{r−a} F(p_a, j·b),
//   F(p, g) = max_{d ≥ g} R(p, p + d),
// and the maximum over patterns of Σ_a Σ_{j≤r−a} F(p_a, j·b) is a dynamic
// programme over positions (descending) and the number of later members.
// Only the assignment of each pair's gap to its nearest admissible value
// loosens it; on every pattern of up to 14 rounds it agreed with the maximum
// over all patterns to rounding.
//
// Sums of non-negative terms in extended precision keep the bound accurate
// to about n units of 2^-64, well inside the 1e-12 that the caller allows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "matrix_factorization/lambda_cgd.hpp"

namespace zelko::mf {
namespace {

using Real = long double;
constexpr Real kMinusInf = -std::numeric_limits<Real>::infinity();

// Dimensions up to which the programme runs on the exact correlations of all
// pairs: O(n²) extended-precision operations.
constexpr std::uint64_t kExactRows = 4096;

// c_0 … c_{length−1} by c_t = β·c_{t−1} + λ^t: non-negative terms only, so
// accurate even where λ and β nearly coincide.
std::vector<Real> column_entries(double lambda, double beta, std::uint64_t length) {
  std::vector<Real> c(static_cast<std::size_t>(length));
  Real lambda_power = 1.0L;
  for (std::size_t t = 0; t < c.size(); ++t) {
    c[t] = (t == 0 ? 0.0L : static_cast<Real>(beta) * c[t - 1]) + lambda_power;
    lambda_power = lambda_power * static_cast<Real>(lambda);
  }
  return c;
}

// N(0) … N(c.size()).
std::vector<Real> prefix_squares(const std::vector<Real>& c) {
  std::vector<Real> squares(c.size() + 1, 0.0L);
  for (std::size_t t = 0; t < c.size(); ++t) squares[t + 1] = squares[t] + c[t] * c[t];
  return squares;
}

// The programme over the exact correlations of every pair (n <= kExactRows).
// Rows are visited from the last column to the first; for column p (length
// L = n − p) a[d] holds A(d, L − d), which grows by c_{L−1}·c_{L−1−d} from the
// previous row.
//
// The same pass also sums the pattern 0, b, 2b, … on these correlations, so
// that the two are compared at one precision.
struct ExactBound {
  Real bound;
  Real first_pattern;
};

ExactBound exact_pattern_bound(double lambda, double beta, std::uint64_t n, std::uint64_t b,
                               std::uint64_t k) {
  const std::vector<Real> c = column_entries(lambda, beta, n);
  const std::vector<Real> squares = prefix_squares(c);
  std::vector<Real> inverse_norm(squares.size(), 0.0L);  // 1/√N(L)
  for (std::size_t l = 1; l < squares.size(); ++l) inverse_norm[l] = 1.0L / std::sqrt(squares[l]);
  std::vector<Real> a(static_cast<std::size_t>(n), 0.0L);
  std::vector<Real> farthest(static_cast<std::size_t>(n), 0.0L);  // F(p, d)
  // later[s]: the best value with s later members among the positions at
  // least b beyond the current one; pending holds the last b positions' values
  // (b·k < n + b entries) until they come into reach.
  std::vector<Real> later(static_cast<std::size_t>(k), kMinusInf);
  std::vector<Real> pending(static_cast<std::size_t>(b * k), kMinusInf);
  Real best = 1.0L;  // a single participation
  Real first_pairs = 0.0L;
  const std::uint64_t first_last = (k - 1) * b;  // the last round of 0, b, …
  for (std::uint64_t p = n; p-- > 0;) {
    const std::uint64_t length = n - p;
    const std::size_t slot = static_cast<std::size_t>((p % b) * k);
    if (p + b < n) {
      for (std::uint64_t s = 0; s < k; ++s) later[s] = std::max(later[s], pending[slot + s]);
    }
    const Real top = c[length - 1];
    for (std::uint64_t d = b; d < length; ++d) a[d] = a[d] + top * c[length - 1 - d];
    if (length > b) {
      Real running = 0.0L;
      for (std::uint64_t d = length - 1; d >= b; --d) {
        const Real r = (a[d] * inverse_norm[length]) * inverse_norm[length - d];
        running = std::max(running, r);
        if (p % b == 0 && p + d <= first_last && d % b == 0) first_pairs = first_pairs + r;
        farthest[d] = running;
        if (d == b) break;
      }
    }
    pending[slot] = 0.0L;
    Real pairs = 0.0L;
    for (std::uint64_t s = 1; s < k; ++s) {
      Real value = kMinusInf;
      if (s * b < length && later[s - 1] != kMinusInf) {
        pairs = pairs + farthest[s * b];
        value = pairs + later[s - 1];
        best = std::max(best, static_cast<Real>(s + 1) + 2.0L * value);
      }
      pending[slot + s] = value;
    }
  }
  return {best, static_cast<Real>(k) + 2.0L * first_pairs};
}

// Past these sizes the work of the table below would grow without bound; the
// bound stays sound with smaller windows, only looser.
constexpr std::uint64_t kMaxGapWindow = 8192;
constexpr std::uint64_t kMaxLengthWindow = 16384;
constexpr Real kNegligible = 1e-18L;

// For long runs: R(p, q) <= E(q − p), E(g) the largest correlation of any two
// columns at least g apart, and the j-th later member of a pattern lies at
// least j·b away, so the objective of r members is at most
// r + 2·Σ_{j<r} (r − j)·E(j·b), largest at r = k.
//
// E comes from three sound pieces:
// - gaps d below D and shorter lengths m below M: exact, from the column;
// - d below D, m >= M: A(d, m) <= A(d, M) + γ_d·T(M) and N grows, with
//   c_{u+d} <= γ_d·c_u, γ_d = min(β^d + λ·c_{d−1}, λ^d + β·c_{d−1})
//   (c_{t+d} = β^d·c_t + λ^(t+1)·c_{d−1} and λ^t <= c_t, and with the roles
//   swapped), and T(M) >= Σ_{u>=M} c_u² from c_u <= (u + 1)·ρ^u;
// - d >= D: R <= γ_d <= (1 + d)·ρ^d, which falls for d >= 1/(1 − ρ).
// Measured against all patterns of up to 12 rounds this is up to 13% above the
// maximum for k >= 3 (exact for k = 2).
Real windowed_bound(double lambda, double beta, std::uint64_t n, std::uint64_t b,
                    std::uint64_t k) {
  const Real rho = static_cast<Real>(std::max(lambda, beta));
  const Real lam = lambda, bet = beta;
  // Below this gap (1 + d)·ρ^d may still rise.
  const Real falling_from = std::ceil(1.0L / (1.0L - rho));
  const auto gap_envelope = [&](Real d) -> Real {
    if (d < falling_from) return 1.0L;
    return std::min(1.0L, (1.0L + d) * std::pow(rho, d));
  };
  std::uint64_t gap_end = b;  // D
  while (gap_end < n && gap_end - b < kMaxGapWindow &&
         !(static_cast<Real>(gap_end) >= falling_from &&
           gap_envelope(static_cast<Real>(gap_end)) < kNegligible)) {
    ++gap_end;
  }
  const auto tail_bound = [&](std::uint64_t m) -> Real {
    const Real mm = static_cast<Real>(m);
    const Real ratio = ((mm + 2.0L) / (mm + 1.0L)) * rho;
    if (!(ratio < 1.0L)) return std::numeric_limits<Real>::infinity();
    return (mm + 1.0L) * (mm + 1.0L) * std::pow(rho, 2.0L * mm) / (1.0L - ratio * ratio);
  };
  std::uint64_t length_end = 1;  // M
  while (length_end < n && length_end < kMaxLengthWindow &&
         !(tail_bound(length_end) < kNegligible)) {
    ++length_end;
  }
  const std::vector<Real> c = column_entries(lambda, beta, gap_end + length_end + 1);
  const std::vector<Real> squares = prefix_squares(c);
  const std::size_t gaps = static_cast<std::size_t>(gap_end - b);
  std::vector<Real> a(gaps, 0.0L);
  std::vector<Real> largest(gaps, 0.0L);
  for (std::uint64_t m = 1; m <= length_end; ++m) {
    for (std::size_t i = 0; i < gaps; ++i) {
      const std::uint64_t d = b + i;
      if (d + m > n) break;
      a[i] = a[i] + c[m - 1 + d] * c[m - 1];
      if (m < length_end) {
        largest[i] = std::max(largest[i], a[i] / std::sqrt(squares[m + d] * squares[m]));
      }
    }
  }
  const Real tail = tail_bound(length_end);
  for (std::size_t i = 0; i < gaps; ++i) {
    const std::uint64_t d = b + i;
    if (d + length_end > n) continue;  // no pair with m >= M at this gap
    const Real lam_d = std::pow(lam, static_cast<Real>(d));
    const Real bet_d = std::pow(bet, static_cast<Real>(d));
    const Real gamma = std::min(bet_d + lam * c[d - 1], lam_d + bet * c[d - 1]);
    const Real beyond = (a[i] + gamma * tail) / std::sqrt(squares[length_end + d] * squares[length_end]);
    largest[i] = std::max(largest[i], std::min(1.0L, beyond));
  }
  // Suffix maxima: the largest correlation at a gap of at least b + i.
  Real running = gap_end < n ? gap_envelope(static_cast<Real>(gap_end)) : 0.0L;
  for (std::size_t i = gaps; i-- > 0;) {
    running = std::max(running, largest[i]);
    largest[i] = running;
  }
  Real total = static_cast<Real>(k);
  for (std::uint64_t j = 1; j < k; ++j) {
    const unsigned __int128 gap = static_cast<unsigned __int128>(j) * b;
    const Real e = gap < gap_end ? largest[static_cast<std::size_t>(gap - b)]
                                 : gap_envelope(static_cast<Real>(gap));
    total = total + 2.0L * static_cast<Real>(k - j) * e;
  }
  return total;
}

// Relative gap within which the bound and the pattern 0, b, 2b, … are one
// value, the difference being rounding: a few units of 2^-53, against the
// n·2^-64 to which the extended sums are accurate.
constexpr double kAgreement = 1e-15;

// Rounded up, so that the double is never below the extended value.
double round_up(Real value) {
  const double rounded = static_cast<double>(value);
  return static_cast<Real>(rounded) < value
             ? std::nextafter(rounded, std::numeric_limits<double>::infinity())
             : rounded;
}

}  // namespace

double lambda_cgd_windowed_pattern_bound(double lambda, double momentum, std::uint64_t n,
                                         std::uint64_t b, std::uint64_t k) {
  return round_up(windowed_bound(lambda, momentum, n, b, k));
}

double lambda_cgd_normalized_worst_pattern(double lambda, double momentum, std::uint64_t n,
                                           std::uint64_t b, std::uint64_t k,
                                           double first_pattern) {
  if (n > kExactRows) {
    const double bound = lambda_cgd_windowed_pattern_bound(lambda, momentum, n, b, k);
    return bound <= first_pattern * (1.0 + kAgreement) ? first_pattern : bound;
  }
  const ExactBound exact = exact_pattern_bound(lambda, momentum, n, b, k);
  if (exact.bound <= exact.first_pattern * (1.0L + kAgreement)) return first_pattern;
  return std::max(first_pattern, round_up(exact.bound));
}

}  // namespace zelko::mf
