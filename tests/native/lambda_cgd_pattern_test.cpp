// The windowed bound on the worst participation pattern of the normalized
// λ-CGD strategy, at runs long enough that the bound (not the exact
// programme) answers, and at min_sep far beyond what a column walked from c_0
// could hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "numerics/floats.hpp"

#include "matrix_factorization/lambda_cgd.hpp"

namespace zelko {
namespace {

using Real = long double;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// The bound with the column walked from c_0 into one vector, so that its
// memory grows with min_sep. Where that is affordable the bound must give
// these very floats (up to a min_sep of a few tens of thousands) or these
// values to rounding (beyond).

std::vector<Real> walked_column(double lambda, double beta, std::uint64_t length) {
  std::vector<Real> c(static_cast<std::size_t>(length));
  Real lambda_power = 1.0L;
  for (std::size_t t = 0; t < c.size(); ++t) {
    c[t] = (t == 0 ? 0.0L : static_cast<Real>(beta) * c[t - 1]) + lambda_power;
    lambda_power = lambda_power * static_cast<Real>(lambda);
  }
  return c;
}

std::vector<Real> walked_squares(const std::vector<Real>& c) {
  std::vector<Real> squares(c.size() + 1, 0.0L);
  for (std::size_t t = 0; t < c.size(); ++t) squares[t + 1] = squares[t] + c[t] * c[t];
  return squares;
}

Real walked_bound(double lambda, double beta, std::uint64_t n, std::uint64_t b, std::uint64_t k) {
  constexpr std::uint64_t kMaxGapWindow = 8192;
  constexpr std::uint64_t kMaxLengthWindow = 16384;
  constexpr Real kNegligible = 1e-18L;
  const Real rho = static_cast<Real>(std::max(lambda, beta));
  const Real lam = lambda, bet = beta;
  const Real falling_from = std::ceil(1.0L / (1.0L - rho));
  const auto gap_envelope = [&](Real d) -> Real {
    if (d < falling_from) return 1.0L;
    return std::min(1.0L, (1.0L + d) * std::pow(rho, d));
  };
  std::uint64_t gap_end = b;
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
  std::uint64_t length_end = 1;
  while (length_end < n && length_end < kMaxLengthWindow &&
         !(tail_bound(length_end) < kNegligible)) {
    ++length_end;
  }
  const std::vector<Real> c = walked_column(lambda, beta, gap_end + length_end + 1);
  const std::vector<Real> squares = walked_squares(c);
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
    if (d + length_end > n) continue;
    const Real lam_d = std::pow(lam, static_cast<Real>(d));
    const Real bet_d = std::pow(bet, static_cast<Real>(d));
    const Real gamma = std::min(bet_d + lam * c[d - 1], lam_d + bet * c[d - 1]);
    const Real beyond =
        (a[i] + gamma * tail) / std::sqrt(squares[length_end + d] * squares[length_end]);
    largest[i] = std::max(largest[i], std::min(1.0L, beyond));
  }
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

// The double at or above the extended value, as the bound reports it.
double walked_bound_rounded_up(double lambda, double beta, std::uint64_t n, std::uint64_t b,
                               std::uint64_t k) {
  const Real value = walked_bound(lambda, beta, n, b, k);
  const double rounded = static_cast<double>(value);
  return static_cast<Real>(rounded) < value ? std::nextafter(rounded, kInf) : rounded;
}

// ---------------------------------------------------------------------------
// Correlations of explicit columns, from the definition: column p of an
// n-step run holds c_0 … c_{n−p−1}, so R(p, q) for p < q depends only on
// d = q − p and m = n − q, and is formed here from c_0 … c_{m+d−1}.

struct Column {
  std::vector<Real> c;
  std::vector<Real> squares;  // squares[L] = Σ_{u<L} c_u²
};

Column column_of(double lambda, double beta, std::uint64_t length) {
  Column column{walked_column(lambda, beta, length), {}};
  column.squares = walked_squares(column.c);
  return column;
}

Real correlation(const Column& column, std::uint64_t d, std::uint64_t m) {
  Real inner = 0.0L;
  for (std::uint64_t u = 0; u < m; ++u) inner += column.c[u + d] * column.c[u];
  return inner / std::sqrt(column.squares[m + d] * column.squares[m]);
}

// ‖Σ_{p∈π} c_p/‖c_p‖‖² for the rounds given by their distance from the end of
// the run (rounds n − 1 − x), so that any n can be meant: r + 2·Σ_{p<q} R.
Real objective_from_end(const Column& column, std::vector<std::uint64_t> from_end) {
  std::sort(from_end.begin(), from_end.end());
  Real total = static_cast<Real>(from_end.size());
  for (std::size_t i = 0; i < from_end.size(); ++i) {
    for (std::size_t j = i + 1; j < from_end.size(); ++j) {
      // The later round is the one nearer the end: its column has x_i + 1 rows.
      total += 2.0L * correlation(column, from_end[j] - from_end[i], from_end[i] + 1);
    }
  }
  return total;
}

struct Case {
  double lambda, beta;
  std::uint64_t n, b, k;
};

// ---------------------------------------------------------------------------

TEST(LambdaCgdPatternBound, KeepsTheFloatsOfTheWalkedColumn) {
  // Past the exact programme's 4096 rounds; gap windows empty, short, cut by
  // the end of the run and full; up to the largest min_sep read from c_0.
  const Case cases[] = {
      {0.5, 0.5, 5000, 1, 2},
      {0.9, 0.3, 5000, 1, 40},
      {0.3, 0.9, 10000, 7, 100},
      {0.9, 0.9, 4097, 50, 10},
      {0.99, 0.5, 100000, 100, 30},
      {0.5, 0.99, 20000, 1000, 3},
      {0.99, 0.99, 100000, 2000, 50},
      {0.999, 0.9, 7000, 3000, 2},
      {0.9, 0.999, 12200, 4000, 3},
      {0.999, 0.999, 9000, 4096, 3},
      {1e-300, 0.99, 50000, 30, 5},
      {0.99, 1e-300, 50000, 30, 5},
      {0.9, 0.3, 1000000000, 4000, 12},
      {0.9999, 0.5, 25000, 20000, 2},
      {0.9999, 0.9999, 52152, 49152, 2},
      {0.999, 0.999, 10000000, 49152, 4},
      {0.999, 0.999, 10000000, 60000, 4},
      {0.9, 0.3, kMaxU64, 45000, 20},
  };
  for (const auto& e : cases) {
    const double got = lambda_cgd_windowed_pattern_bound(e.lambda, e.beta, e.n, e.b, e.k);
    const double walked = walked_bound_rounded_up(e.lambda, e.beta, e.n, e.b, e.k);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(walked))
        << e.lambda << " " << e.beta << " n=" << e.n << " b=" << e.b << " k=" << e.k << ": " << got
        << " against " << walked;
  }
}

TEST(LambdaCgdPatternBound, FarApartEqualsTheWalkedColumnToRounding) {
  // min_sep beyond what is read from c_0, with correlations that matter at
  // such gaps (ρ within 3e-4 of 1), where the walked column still fits.
  const Case cases[] = {
      {0.9999, 0.9999, 63000, 60000, 2},
      {0.9999, 0.5, 63000, 60000, 2},
      {0.3, 0.99999, 102000, 100000, 2},
      {0.99999, 0.99998, 104000, 100000, 2},
      {0.999999, 0.9, 1000500, 1000000, 2},
      {0.99995, 0.99995, 55000, 49153, 2},
      // b − 1 a power of two, and with its leading bits 10: other walks of
      // the square-and-multiply.
      {0.99999, 0.5, 67537, 65537, 2},
      {0.9999, 0.9999, 73000, 70000, 2},
      // The whole gap and length windows, the tail past M included.
      {0.99975, 0.9997, 10000000, 60000, 4},
  };
  for (const auto& e : cases) {
    const double got = lambda_cgd_windowed_pattern_bound(e.lambda, e.beta, e.n, e.b, e.k);
    const double walked = walked_bound_rounded_up(e.lambda, e.beta, e.n, e.b, e.k);
    EXPECT_NEAR(got, walked, 1e-13 * walked)
        << e.lambda << " " << e.beta << " n=" << e.n << " b=" << e.b << " k=" << e.k;
    EXPECT_GT(got, static_cast<double>(e.k)) << "the correlations should matter here";
  }
}

TEST(LambdaCgdPatternBound, FarApartIsNeverBelowAnyPattern) {
  // Every pattern of at most k rounds, at a min_sep far beyond what is read
  // from c_0. With two rounds in b + w steps (w inside both windows) the bound
  // is the largest pair itself; with three in 2b + w steps every triple is
  // visited (the later two of each within w of b and 2b).
  struct BruteCase {
    double lambda, beta;
    std::uint64_t b, w, k;
  } cases[] = {
      {0.9999, 0.9999, 60000, 3000, 2},
      {0.3, 0.99999, 100000, 2000, 2},
      {0.99999, 0.6, 200000, 500, 2},
      {0.9997, 0.9997, 50000, 100, 3},
  };
  for (const auto& e : cases) {
    const std::uint64_t n = (e.k - 1) * e.b + e.w;
    const Column column = column_of(e.lambda, e.beta, n);
    Real worst = 1.0L;
    if (e.k == 2) {
      for (std::uint64_t d = e.b; d < n; ++d) {
        Real inner = 0.0L;
        for (std::uint64_t m = 1; m + d <= n; ++m) {
          inner += column.c[m - 1 + d] * column.c[m - 1];
          const Real r = inner / std::sqrt(column.squares[m + d] * column.squares[m]);
          worst = std::max(worst, 2.0L + 2.0L * r);
        }
      }
    } else {
      // R(d, m) at m <= w (the pairs ending within w of n) and, for d < b + w,
      // at m in (b, b + w] (the first two rounds).
      const std::uint64_t w = e.w, b = e.b;
      std::vector<std::vector<Real>> near_end(3 * w), middle(w);
      const auto gap_index = [&](std::uint64_t d) { return d < 2 * b ? d - b : d - 2 * b + w; };
      for (std::uint64_t d = b; d < 2 * b + w; d = (d + 1 == b + w ? 2 * b : d + 1)) {
        auto& low = near_end[gap_index(d)];
        Real inner = 0.0L;
        for (std::uint64_t m = 1; m + d <= n; ++m) {
          inner += column.c[m - 1 + d] * column.c[m - 1];
          const Real r = inner / std::sqrt(column.squares[m + d] * column.squares[m]);
          if (m <= w) low.push_back(r);
          if (d < b + w && m > b && m <= b + w) middle[d - b].push_back(r);
          if (m > b + w || (d >= 2 * b && m > w)) break;
        }
      }
      const auto r = [&](std::uint64_t p, std::uint64_t q) {
        const std::uint64_t d = q - p, m = n - q;
        return m <= w ? near_end[gap_index(d)][m - 1] : middle[d - b][m - b - 1];
      };
      for (std::uint64_t p1 = 0; p1 < w; ++p1)
        for (std::uint64_t p2 = p1 + b; p2 < b + w; ++p2)
          for (std::uint64_t p3 = p2 + b; p3 < n; ++p3)
            worst = std::max(worst, 3.0L + 2.0L * (r(p1, p2) + r(p2, p3) + r(p1, p3)));
    }
    const double bound = lambda_cgd_windowed_pattern_bound(e.lambda, e.beta, n, e.b, e.k);
    const double expected = static_cast<double>(worst);
    EXPECT_GE(bound, expected * (1.0 - 1e-14)) << e.lambda << " " << e.beta << " b=" << e.b;
    if (e.k == 2) {
      EXPECT_LE(bound, expected * (1.0 + 1e-12)) << e.lambda << " " << e.beta << " b=" << e.b;
    }
    EXPECT_GT(expected, static_cast<double>(e.k) + 1e-6) << "the correlations should matter here";
  }
}

TEST(LambdaCgdPatternBound, EndlessRunsAreNeverBelowTheirLastPatterns) {
  // At any n the last rounds of the run form patterns whose columns are
  // c_0 … c_{x} for x small: their objectives are exact here whatever n is.
  const Case cases[] = {
      {0.9997, 0.9997, 1000000000000000, 50000, 3},
      {0.3, 0.9997, kMaxU64, 50000, 2},
  };
  for (const auto& e : cases) {
    const double bound = lambda_cgd_windowed_pattern_bound(e.lambda, e.beta, e.n, e.b, e.k);
    EXPECT_TRUE(std::isfinite(bound));
    const std::uint64_t b = e.b;
    const Column column = column_of(e.lambda, e.beta, (e.k - 1) * (b + 100) + 200000);
    std::vector<std::vector<std::uint64_t>> patterns;
    for (const std::uint64_t x : {0u, 1u, 10u, 300u, 3000u, 20000u, 190000u}) {
      for (const std::uint64_t y : {0u, 1u, 50u}) {
        std::vector<std::uint64_t> rounds;
        for (std::uint64_t j = 0; j < e.k; ++j) rounds.push_back(x + j * (b + y));
        patterns.push_back(rounds);
      }
    }
    Real worst = 1.0L;
    for (const auto& rounds : patterns) worst = std::max(worst, objective_from_end(column, rounds));
    EXPECT_GE(bound, static_cast<double>(worst) * (1.0 - 1e-14)) << e.lambda << " " << e.beta;
    EXPECT_GT(static_cast<double>(worst), static_cast<double>(e.k) + 1e-7);
  }
}

TEST(LambdaCgdPatternBound, NegligibleCorrelationsLeaveTheCount) {
  // Gaps at which (1 + d)·ρ^d, the largest correlation there, is below 2^-64
  // of k: the bound is k, whatever min_sep (no table is needed to see it).
  struct CountCase {
    double lambda, beta;
    std::uint64_t n, b;
    std::optional<std::uint64_t> cap;
    std::uint64_t k;
  } cases[] = {
      {0.9, 0.3, 1000000000000, 100000000000, std::nullopt, 10},
      {0.999, 0.99, 1000000000, 1000000, std::nullopt, 1000},
      {0.9, 0.5, kMaxU64, std::uint64_t{1} << 62, std::nullopt, 4},
      {0.5, 0.9, kMaxU64, kMaxU64 / 3, 3, 3},
      {0.99, 0.99, kMaxU64, 100000, 2, 2},
  };
  for (const auto& e : cases) {
    const double k = static_cast<double>(e.k);
    EXPECT_EQ(lambda_cgd_windowed_pattern_bound(e.lambda, e.beta, e.n, e.b, e.k), k) << e.b;
    // Through the sensitivity: the sum over 0, b, 2b, …, which is k to the
    // rounding of its k unit terms, and which every pattern's sum is below.
    const auto got = lambda_cgd_normalized_sensitivity_squared(e.lambda, e.n, e.b, e.cap, e.beta);
    ASSERT_TRUE(got.has_value()) << e.b;
    EXPECT_GE(*got, 1.0);
    EXPECT_NEAR(*got, k, 1e-14 * k) << e.b;
  }
  EXPECT_EQ(
      lambda_cgd_normalized_sensitivity_squared(0.9, 1000000000000, 100000000000, std::nullopt, 0.3)
          .value(),
      10.0);
}

}  // namespace
}  // namespace zelko
