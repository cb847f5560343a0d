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
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "matrix_factorization/lambda_cgd.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/power.hpp"
#include "numerics/small_matrix.hpp"

namespace zelko {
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
  // Each row costs O(n) with n <= kExactRows: a check point every 32.
  interrupt::Meter meter(2048);
  for (std::uint64_t p = n; p-- > 0;) {
    meter.add();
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

// Up to this min_sep the table reads one run of entries from c_0 (a few MiB
// at most); beyond, two runs of at most the windows' size, so that neither
// memory nor time grows with b.
constexpr std::uint64_t kDirectReach = 2 * (kMaxGapWindow + kMaxLengthWindow);

// c_t and N(t) for t in [start, start + c.size()): squares[j] = N(start + j),
// one entry more than c.
struct ColumnBlock {
  std::uint64_t start;
  std::vector<Real> c;
  std::vector<Real> squares;
};

// The state (c_t, λ^(t+1), c_t², c_t·λ^(t+1), λ^(2t+2), N(t)) advances by one
// matrix with non-negative entries (c_{t+1} = β·c_t + λ^(t+1) squared out),
// so its power by square-and-multiply reaches any t in O(log t) additions and
// multiplications of non-negative numbers: accurate to a few hundred units of
// 2^-64, against the t units of walking from 0.
using State = std::array<Real, 6>;
using Step = SquareMatrix<Real, 6>;

State state_at(double lambda, double beta, std::uint64_t t) {
  const Real lam = lambda, bet = beta;
  State v{1.0L, lam, 1.0L, lam, lam * lam, 0.0L};
  Step step{};
  step[0] = {bet, 1.0L, 0.0L, 0.0L, 0.0L, 0.0L};
  step[1] = {0.0L, lam, 0.0L, 0.0L, 0.0L, 0.0L};
  step[2] = {0.0L, 0.0L, bet * bet, 2.0L * bet, 1.0L, 0.0L};
  step[3] = {0.0L, 0.0L, 0.0L, lam * bet, lam, 0.0L};
  step[4] = {0.0L, 0.0L, 0.0L, 0.0L, lam * lam, 0.0L};
  step[5] = {0.0L, 0.0L, 1.0L, 0.0L, 0.0L, 1.0L};
  for_each_binary_power(
      step, t, [](const Step& s) { return matrix_product(s, s); },
      [&](const Step& s) { v = matrix_vector_product(s, v); });
  return v;
}

// From 0 this is column_entries and prefix_squares, the same floats; from a
// later start the first entries come from state_at and the rest by the same
// recurrence.
ColumnBlock column_block(double lambda, double beta, std::uint64_t start, std::uint64_t length) {
  ColumnBlock block{start, std::vector<Real>(static_cast<std::size_t>(length)),
                    std::vector<Real>(static_cast<std::size_t>(length) + 1)};
  Real entry = 1.0L, lambda_power = static_cast<Real>(lambda), squares = 0.0L;
  if (start > 0) {
    const State s = state_at(lambda, beta, start);
    entry = s[0];
    lambda_power = s[1];
    squares = s[5];
  }
  block.squares[0] = squares;
  for (std::size_t j = 0; j < block.c.size(); ++j) {
    block.c[j] = entry;
    block.squares[j + 1] = block.squares[j] + entry * entry;
    entry = static_cast<Real>(beta) * entry + lambda_power;
    lambda_power = lambda_power * static_cast<Real>(lambda);
  }
  return block;
}

// The correlations read by the bound below at gaps b … D − 1 (D > b), each
// the largest at its gap over every shorter length m, then as suffix maxima:
// entry i bounds every correlation at a gap of at least b + i. beyond_end
// bounds those at gaps of D and more.
//
// They read c_u and N(u) only for u < M (the shorter column) and for u in
// [b − 1, D + M] (the longer one, and γ). Up to kDirectReach both come from
// one block from c_0; beyond, from two, the second started by state_at. Every
// quantity is then the one the walk from c_0 gives, to rounding, and none is
// replaced by a bound of it: the bound is the one argued below, never below
// the maximum, in memory and time set by the windows whatever b and n.
std::vector<Real> largest_by_gap(double lambda, double beta, std::uint64_t n, std::uint64_t b,
                                 std::uint64_t gap_end, Real beyond_end) {
  const Real rho = static_cast<Real>(std::max(lambda, beta));
  const Real lam = lambda, bet = beta;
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
  const bool direct = b <= kDirectReach;
  const ColumnBlock longer = direct
                                 ? column_block(lambda, beta, 0, gap_end + length_end + 1)
                                 : column_block(lambda, beta, b - 1, gap_end + length_end + 2 - b);
  const ColumnBlock shorter_block =
      direct ? ColumnBlock{} : column_block(lambda, beta, 0, length_end);
  const ColumnBlock& shorter = direct ? longer : shorter_block;
  const std::uint64_t s = longer.start;
  const std::size_t gaps = static_cast<std::size_t>(gap_end - b);
  std::vector<Real> a(gaps, 0.0L);
  std::vector<Real> largest(gaps, 0.0L);
  // Each length costs up to kMaxGapWindow correlations: a check point every 16.
  interrupt::Meter meter(4096);
  for (std::uint64_t m = 1; m <= length_end; ++m) {
    meter.add();
    for (std::size_t i = 0; i < gaps; ++i) {
      const std::uint64_t d = b + i;
      if (d + m > n) break;
      a[i] = a[i] + longer.c[m - 1 + d - s] * shorter.c[m - 1];
      if (m < length_end) {
        largest[i] =
            std::max(largest[i], a[i] / std::sqrt(longer.squares[m + d - s] * shorter.squares[m]));
      }
    }
  }
  const Real tail = tail_bound(length_end);
  for (std::size_t i = 0; i < gaps; ++i) {
    const std::uint64_t d = b + i;
    if (d + length_end > n) continue;  // no pair with m >= M at this gap
    const Real lam_d = std::pow(lam, static_cast<Real>(d));
    const Real bet_d = std::pow(bet, static_cast<Real>(d));
    const Real before = longer.c[d - 1 - s];
    const Real gamma = std::min(bet_d + lam * before, lam_d + bet * before);
    const Real beyond = (a[i] + gamma * tail) /
                        std::sqrt(longer.squares[length_end + d - s] * shorter.squares[length_end]);
    largest[i] = std::max(largest[i], std::min(1.0L, beyond));
  }
  Real running = beyond_end;
  for (std::size_t i = gaps; i-- > 0;) {
    running = std::max(running, largest[i]);
    largest[i] = running;
  }
  return largest;
}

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
//
// Where the envelope is already negligible at b (or b >= n) the window is
// empty: E is the envelope alone and no entry of the column is needed.
Real windowed_bound(double lambda, double beta, std::uint64_t n, std::uint64_t b, std::uint64_t k) {
  const Real rho = static_cast<Real>(std::max(lambda, beta));
  // Below this gap (1 + d)·ρ^d may still rise.
  const Real falling_from = std::ceil(1.0L / (1.0L - rho));
  const auto gap_envelope = [&](Real d) -> Real {
    if (d < falling_from) return 1.0L;
    return std::min(1.0L, (1.0L + d) * std::pow(rho, d));
  };
  // A non-empty window needs b < 1/(1 − ρ) + 1 or (1 + b)·ρ^b >= 1e-18, and
  // ρ <= 1 − 2^-53: b < 2^60 there, so D + M + 2 cannot wrap.
  std::uint64_t gap_end = b;  // D
  while (gap_end < n && gap_end - b < kMaxGapWindow &&
         !(static_cast<Real>(gap_end) >= falling_from &&
           gap_envelope(static_cast<Real>(gap_end)) < kNegligible)) {
    ++gap_end;
  }
  const std::vector<Real> largest =
      gap_end == b ? std::vector<Real>{}
                   : largest_by_gap(lambda, beta, n, b, gap_end,
                                    gap_end < n ? gap_envelope(static_cast<Real>(gap_end)) : 0.0L);
  Real total = static_cast<Real>(k);
  interrupt::Meter meter(16);
  for (std::uint64_t j = 1; j < k; ++j) {
    meter.add();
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
  return static_cast<Real>(rounded) < value ? std::nextafter(rounded, kInf) : rounded;
}

}  // namespace

double lambda_cgd_windowed_pattern_bound(double lambda, double momentum, std::uint64_t n,
                                         std::uint64_t b, std::uint64_t k) {
  return round_up(windowed_bound(lambda, momentum, n, b, k));
}

double lambda_cgd_normalized_worst_pattern(double lambda, double momentum, std::uint64_t n,
                                           std::uint64_t b, std::uint64_t k, double first_pattern) {
  if (n > kExactRows) {
    const double bound = lambda_cgd_windowed_pattern_bound(lambda, momentum, n, b, k);
    return bound <= first_pattern * (1.0 + kAgreement) ? first_pattern : bound;
  }
  const ExactBound exact = exact_pattern_bound(lambda, momentum, n, b, k);
  if (exact.bound <= exact.first_pattern * (1.0L + kAgreement)) return first_pattern;
  return std::max(first_pattern, round_up(exact.bound));
}

}  // namespace zelko
