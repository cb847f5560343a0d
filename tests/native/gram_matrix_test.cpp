#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "matrix_factorization/bisr.hpp"
#include "matrix_factorization/gram_matrix_bins.hpp"
#include "matrix_factorization/gram_matrix_bisr.hpp"
#include "matrix_factorization/gram_matrix_toeplitz.hpp"
#include "matrix_factorization/lag_products.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "mf_brute_force.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using brute::Matrix;
using zelko::testing::error_text;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
const std::optional<std::uint64_t> kNoCap = std::nullopt;
using Cap = std::optional<std::uint64_t>;

using brute::dense_bisr_strategy;

// The balls-in-bins Gram matrix straight from its definition: bin i holds
// the steps i, i + b, … below n, at most E = min(⌈n/b⌉, cap) of them, and
// entry (i, j) sums Σ_rows |C[r][p]|·|C[r][q]| / (‖C_p‖·‖C_q‖) over the steps p
// of bin i and q of bin j.
std::vector<double> dense_bin_gram(const Matrix& c, std::size_t b, Cap cap, bool normalized) {
  const std::size_t n = c.size();
  std::size_t epochs = (n + b - 1) / b;
  if (cap && *cap < epochs) epochs = static_cast<std::size_t>(*cap);
  std::vector<double> norms(n, 1.0);
  if (normalized) {
    for (std::size_t p = 0; p < n; ++p) {
      long double sum = 0.0L;
      for (std::size_t r = 0; r < n; ++r) sum += static_cast<long double>(c[r][p]) * c[r][p];
      norms[p] = static_cast<double>(std::sqrt(sum));
    }
  }
  std::vector<double> g(b * b, 0.0);
  for (std::size_t i = 0; i < b; ++i) {
    for (std::size_t j = 0; j < b; ++j) {
      long double total = 0.0L;
      for (std::size_t e1 = 0; e1 < epochs; ++e1) {
        for (std::size_t e2 = 0; e2 < epochs; ++e2) {
          const std::size_t p = i + e1 * b, q = j + e2 * b;
          if (p >= n || q >= n) continue;
          long double ip = 0.0L;
          for (std::size_t r = 0; r < n; ++r) {
            ip += std::fabs(static_cast<long double>(c[r][p])) * std::fabs(c[r][q]);
          }
          total += ip / (static_cast<long double>(norms[p]) * norms[q]);
        }
      }
      g[i * b + j] = static_cast<double>(total);
    }
  }
  return g;
}

// Entries are sums of non-negative terms, so a relative bound is meaningful.
void expect_entries_near(const std::vector<double>& got, const std::vector<double>& truth,
                         double rel, const std::string& where) {
  ASSERT_EQ(got.size(), truth.size()) << where;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k], truth[k], brute::relative_tolerance(truth[k], rel))
        << where << " entry " << k;
  }
}

std::vector<double> zeros(std::size_t count) { return std::vector<double>(count, 0.0); }

TEST(BisrGramMatrix, KnownMatrices) {
  const struct {
    std::vector<double> c;
    std::uint64_t n, b;
    Cap cap;
    bool normalized;
    std::vector<double> expected;
  } cases[] = {
      // C is the identity: only p = q pairs count.
      {{1.0, 0.0}, 4, 2, kNoCap, false, {2.0, 0.0, 0.0, 2.0}},
      {{1.0, 0.0}, 4, 2, kNoCap, true, {2.0, 0.0, 0.0, 2.0}},
      // s = 1, 0.5 with one epoch.
      {{1.0, -0.5}, 2, 2, kNoCap, false, {1.25, 0.5, 0.5, 1.0}},
      {{1.0, -0.5}, 4, 2, 0, false, zeros(4)},
      // Bins 1 and 2 hold no step below n.
      {{1.0, 0.5}, 1, 3, kNoCap, false, {1.0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{1.0, 0.5}, 1, 3, kNoCap, true, {1.0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // s[0]² underflows, which only the normalization needs.
      {{1e200, 1.0}, 2, 1, kNoCap, false, {0.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bisr_gram_matrix(c.c, c.n, c.b, c.cap, c.normalized, 0.0).value(), c.expected);
  }
}

TEST(BisrGramMatrix, AgreesWithTheDenseStrategy) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-0.7, 0.7);
  int checked = 0;
  for (std::size_t n = 1; n <= 11; ++n) {
    for (std::size_t p = 2; p <= 4; ++p) {
      std::vector<double> c(p);
      c[0] = 1.0 + 0.5 * u(rng);
      for (std::size_t k = 1; k < p; ++k) c[k] = u(rng);
      for (const double momentum : {0.0, 0.35, 0.9}) {
        const Matrix strategy = dense_bisr_strategy(c, n, momentum);
        for (std::uint64_t b = 1; b <= 5; ++b) {
          for (const Cap cap : {kNoCap, Cap(0), Cap(1), Cap(2), Cap(50)}) {
            for (const bool normalized : {false, true}) {
              const std::string where =
                  "n=" + std::to_string(n) + " p=" + std::to_string(p) + " b=" + std::to_string(b);
              const auto got = bisr_gram_matrix(c, n, b, cap, normalized, momentum);
              ASSERT_TRUE(got.has_value()) << where << " " << error_text(got);
              expect_entries_near(*got, dense_bin_gram(strategy, b, cap, normalized), 1e-12, where);
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 11 * 3 * 3 * 5 * 5 * 2);
}

TEST(BisrGramMatrix, UnnormalizedEqualsTheToeplitzMatrixOfItsColumn) {
  // Both fills take the same products of |s| in the same order, so the two
  // functions agree bit for bit once the strategy column is known; with
  // normalization only the norms (square root of a sum against a hypot
  // chain) may differ in the last bits.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-0.8, 0.8);
  for (std::size_t n = 1; n <= 24; n += 3) {
    const std::vector<double> c = {1.0, u(rng), u(rng)};
    for (const double momentum : {0.0, 0.5}) {
      const std::vector<double> s = bisr_forward_recurrence(c, n, momentum).value();
      for (std::uint64_t b = 1; b <= 6; ++b) {
        for (const Cap cap : {kNoCap, Cap(1), Cap(3)}) {
          EXPECT_EQ(bisr_gram_matrix(c, n, b, cap, false, momentum).value(),
                    toeplitz_gram_matrix(s, n, b, cap, false).value());
          expect_entries_near(bisr_gram_matrix(c, n, b, cap, true, momentum).value(),
                              toeplitz_gram_matrix(s, n, b, cap, true).value(), 1e-14,
                              "normalized");
        }
      }
    }
  }
}

// The column norms are square roots of sums of squares taken in index order
// from 0.0, and each entry divides the summed absolute products by the
// product of two norms: the literal computation over s, reproduced bit for
// bit, including caps that leave later columns unnormalized.
TEST(BisrGramMatrix, NormalizedEntriesInTheirOrderOfOperations) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-0.9, 0.9);
  for (std::size_t n = 1; n <= 23; n += 2) {
    const std::vector<double> c = {1.0 + 0.3 * u(rng), u(rng), u(rng), u(rng)};
    const std::vector<double> s = bisr_forward_recurrence(c, n, 0.4).value();
    for (std::uint64_t b = 1; b <= 4; ++b) {
      for (const Cap cap : {kNoCap, Cap(1), Cap(2)}) {
        std::uint64_t epochs = (n + b - 1) / b;
        if (cap && *cap < epochs) epochs = *cap;
        const auto norm = [&](std::uint64_t col) {
          double q = 0.0;
          for (std::uint64_t t = 0; t + col < n; ++t) q = q + s[t] * s[t];
          return std::sqrt(q);
        };
        std::vector<double> expected(b * b, 0.0);
        for (std::uint64_t i = 0; i < b; ++i) {
          for (std::uint64_t j = i; j < b; ++j) {
            double g = 0.0;
            for (std::uint64_t e1 = 0; e1 < epochs && e1 * b + i < n; ++e1) {
              for (std::uint64_t e2 = 0; e2 < epochs && e2 * b + j < n; ++e2) {
                const std::uint64_t p = e1 * b + i, q = e2 * b + j;
                const std::uint64_t d = p > q ? p - q : q - p;
                double ip = 0.0;
                for (std::uint64_t t = 0; t + std::max(p, q) < n; ++t) {
                  ip = ip + std::fabs(s[t + d] * s[t]);
                }
                g = g + ip / (norm(p) * norm(q));
              }
            }
            expected[i * b + j] = expected[j * b + i] = g;
          }
        }
        EXPECT_EQ(bisr_gram_matrix(c, n, b, cap, true, 0.4).value(), expected)
            << "n=" << n << " b=" << b;
      }
    }
  }
}

TEST(BisrGramMatrix, FailuresInOrder) {
  const struct {
    std::vector<double> c;
    std::uint64_t n, b;
    Cap cap;
    bool normalized;
    double momentum;
    const char* text;
  } failures[] = {
      {{1.0},
       0,
       0,
       0,
       true,
       kNaN,
       "Invalid parameter: BISR bandwidth must be >= 2 (coefficients length), got 1"},
      {{1.0, kNaN},
       4,
       1,
       kNoCap,
       true,
       0.0,
       "Invalid parameter: BISR coefficients must be finite, found NaN at index 1"},
      {{1e-31, 1.0},
       4,
       1,
       0,
       true,
       0.0,
       "Invalid parameter: c\u0303_0 (first coefficient) must have magnitude >= 1e-30"},
      {{1.0, 0.5}, 0, 1, 0, true, 0.0, "Invalid parameter: n_steps must be >= 1"},
      {{1.0, 0.5}, 4, 0, 0, true, 0.0, "Invalid parameter: min_sep must be >= 1"},
      {{1.0, 0.5}, 4, 1, 0, true, 1.0, "Invalid parameter: momentum must be in [0, 1), got 1"},
      // The recurrence runs only with at least one epoch.
      {{1e-20, 1.0},
       20,
       20,
       kNoCap,
       false,
       0.0,
       "Numerical error: BISR forward recurrence produced a non-finite value at index 15"},
      {{1e200, 1.0},
       2,
       1,
       kNoCap,
       true,
       0.0,
       "Numerical error: BISR column norm is invalid at column 0"},
      // s = 1, 1e200, 1e400 would overflow; 1, 1e154, 1e308: squares overflow
      // in every column but the last.
      {{1.0, -1e154},
       3,
       1,
       kNoCap,
       true,
       0.0,
       "Numerical error: BISR column norm is invalid at column 0"},
      // Finite entries whose products overflow in the sum.
      {{1.0, -1e154}, 3, 1, kNoCap, false, 0.0, "Numerical error: BISR Gram matrix is non-finite"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_text(bisr_gram_matrix(f.c, f.n, f.b, f.cap, f.normalized, f.momentum)), f.text);
  }
  EXPECT_EQ(bisr_gram_matrix(std::vector<double>{1e-20, 1.0}, 20, 20, 0, false, 0.0).value(),
            zeros(400));
  // s = 1e-170, 1e-160: the last column holds s[0] alone, whose square
  // underflows. Only the columns that some bin reaches are normalized: with
  // one step of one bin that is column 0 alone.
  const std::vector<double> tiny = {1e170, -1e180};
  EXPECT_EQ(error_text(bisr_gram_matrix(tiny, 2, 1, kNoCap, true, 0.0)),
            "Numerical error: BISR column norm is invalid at column 1");
  EXPECT_EQ(error_text(bisr_gram_matrix(tiny, 2, 2, kNoCap, true, 0.0)),
            "Numerical error: BISR column norm is invalid at column 1");
  const auto one_column = bisr_gram_matrix(tiny, 2, 1, 1, true, 0.0);
  ASSERT_TRUE(one_column.has_value()) << error_text(one_column);
  EXPECT_NEAR(one_column->at(0), 1.0, 1e-3);  // a subnormal norm keeps few digits
}

TEST(BisrGramMatrix, LearningRateVariantAlwaysRefuses) {
  const std::string text =
      "Invalid parameter: LR-weighted BISR accounting is unsupported: the schedule does not "
      "alter the deployed BISR encoder or noise. Omit lr_schedule and recalibrate with the "
      "unweighted mechanism, or use BandMF/BLT for a schedule-shaped workload.";
  EXPECT_EQ(error_text(bisr_gram_matrix_lr(std::vector<double>{1.0, -0.5}, 0.0, 4, 2, kNoCap, true,
                                           std::vector<double>{1, 1, 1, 1})),
            text);
  // Nothing is checked first.
  EXPECT_EQ(error_text(bisr_gram_matrix_lr({}, kNaN, 0, 0, 0, false, {})), text);
}

TEST(ToeplitzGramMatrix, KnownMatrices) {
  const struct {
    std::vector<double> w;
    std::uint64_t n, b;
    Cap cap;
    bool normalized;
    std::vector<double> expected;
  } cases[] = {
      {{3.0, 4.0}, 2, 2, kNoCap, false, {25.0, 12.0, 12.0, 9.0}},
      {{3.0, 4.0}, 2, 2, kNoCap, true, {1.0, 0.8, 0.8, 1.0}},
      {{3.0, -4.0}, 2, 2, kNoCap, false, {25.0, 12.0, 12.0, 9.0}},
      {{3.0, -4.0}, 2, 2, kNoCap, true, {1.0, 0.8, 0.8, 1.0}},
      {{3.0, 4.0}, 2, 1, kNoCap, false, {58.0}},
      {{3.0, 4.0}, 4, 2, kNoCap, false, {50.0, 36.0, 36.0, 34.0}},
      {{3.0, 4.0}, 4, 2, 1, false, {25.0, 12.0, 12.0, 25.0}},
      // Steps further apart than the band contribute nothing.
      {{1.0}, 3, 2, kNoCap, false, {2.0, 0.0, 0.0, 1.0}},
      {{1.0}, 3, 2, kNoCap, true, {2.0, 0.0, 0.0, 1.0}},
      {{3.0, 4.0}, 4, 2, 0, true, zeros(4)},
      {{5e-324}, 1, 1, kNoCap, false, {0.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toeplitz_gram_matrix(c.w, c.n, c.b, c.cap, c.normalized).value(), c.expected);
  }
  // 1 + 0.8 + 0.8 + 1, each 0.8 a rounded quotient.
  EXPECT_DOUBLE_EQ(
      toeplitz_gram_matrix(std::vector<double>{3.0, 4.0}, 2, 1, kNoCap, true).value()[0], 3.6);
}

TEST(ToeplitzGramMatrix, AgreesWithTheDenseStrategy) {
  std::mt19937_64 rng(47);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (std::size_t n = 1; n <= 12; ++n) {
    for (std::size_t length = 1; length <= 15; length += 2) {
      std::vector<double> w(length);
      for (auto& v : w) v = u(rng);
      if (w[0] == 0.0) w[0] = 1.0;
      std::vector<double> magnitudes(w);
      for (auto& v : magnitudes) v = std::fabs(v);
      const Matrix strategy = brute::lower_toeplitz(magnitudes, n);
      for (std::uint64_t b = 1; b <= 6; ++b) {
        for (const Cap cap : {kNoCap, Cap(0), Cap(1), Cap(2), Cap(40)}) {
          for (const bool normalized : {false, true}) {
            const std::string where = "n=" + std::to_string(n) + " L=" + std::to_string(length) +
                                      " b=" + std::to_string(b);
            const auto got = toeplitz_gram_matrix(w, n, b, cap, normalized);
            ASSERT_TRUE(got.has_value()) << where << " " << error_text(got);
            expect_entries_near(*got, dense_bin_gram(strategy, b, cap, normalized), 1e-12, where);
          }
        }
      }
    }
  }
}

TEST(ToeplitzGramMatrix, FailuresInOrder) {
  const struct {
    std::vector<double> w;
    std::uint64_t n, b;
    bool normalized;
    const char* text;
  } failures[] = {
      {{}, 0, 0, true, "Invalid parameter: strategy_coef must be non-empty"},
      {{1.0, kInf}, 0, 0, true, "Invalid parameter: strategy_coef must contain only finite values"},
      {{0.0, kNaN}, 4, 1, true, "Invalid parameter: strategy_coef must contain only finite values"},
      {{-0.0, 1.0}, 4, 1, true, "Invalid parameter: strategy_coef[0] must be non-zero"},
      {{0.0}, 0, 0, true, "Invalid parameter: strategy_coef[0] must be non-zero"},
      {{1.0}, 0, 0, true, "Invalid parameter: n_steps must be >= 1"},
      {{1.0}, 4, 0, true, "Invalid parameter: min_sep must be >= 1"},
      // 0 / 0 where the square of the only norm underflows.
      {{5e-324}, 1, 1, true, "Numerical error: Toeplitz Gram matrix is non-finite"},
      {{1e200, 1e200}, 2, 1, false, "Numerical error: Toeplitz Gram matrix is non-finite"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_text(toeplitz_gram_matrix(f.w, f.n, f.b, kNoCap, f.normalized)), f.text);
  }
}

TEST(GramMatrix, SizesWithoutUpperBound) {
  const std::vector<double> c = {1.0, -0.5};
  // b·b at and beyond 2^64 (where a 64-bit product would wrap to 0 or to a
  // small size), and b·b far beyond memory, are refused as allocations,
  // also when the result would be all zeros.
  for (const std::uint64_t b :
       {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 20, kMaxU64}) {
    EXPECT_THROW((void)bisr_gram_matrix(c, 4, b, kNoCap, true, 0.0), std::bad_alloc) << b;
    EXPECT_THROW((void)bisr_gram_matrix(c, 4, b, 0, true, 0.0), std::bad_alloc) << b;
    EXPECT_THROW((void)toeplitz_gram_matrix(c, 4, b, kNoCap, true), std::bad_alloc) << b;
  }
  // A strategy column of 2^64 − 1 steps cannot be held; with no epoch it is
  // never built.
  EXPECT_THROW((void)bisr_gram_matrix(c, kMaxU64, 2, 1, false, 0.0), std::bad_alloc);
  EXPECT_EQ(bisr_gram_matrix(c, kMaxU64, 2, 0, false, 0.0).value(), zeros(4));
  // The Toeplitz fill needs nothing that grows with n: bins 0 and 1 take
  // steps 0, 2 and 1, 3, all far from the end, so every column holds the
  // whole band (norm 5).
  const std::vector<double> w = {3.0, 4.0};
  EXPECT_EQ(toeplitz_gram_matrix(w, kMaxU64, 2, 2, false).value(),
            (std::vector<double>{50.0, 36.0, 36.0, 50.0}));
  EXPECT_EQ(toeplitz_gram_matrix(w, kMaxU64, 2, 2, true).value(),
            (std::vector<double>{2.0, 36.0 / 25.0, 36.0 / 25.0, 2.0}));
}

// ---------------------------------------------------------------------------
// Lag table and bit identity with the pair-by-pair sums

// P_d(K) summed from scratch: |x[u + d]·x[u]| for u < K in ascending order
// from 0.0.
double lag_product_from_scratch(const std::vector<double>& x, std::uint64_t d, std::uint64_t k) {
  double sum = 0.0;
  for (std::uint64_t u = 0; u < k; ++u) sum = sum + std::fabs(x[u + d] * x[u]);
  return sum;
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::vector<double> uniform_sequence(std::size_t count, double lo, double hi, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> x(count);
  for (auto& v : x) v = u(rng);
  return x;
}

TEST(LagProducts, ResumedSumsEqualTheSumsFromScratch) {
  // Magnitudes whose products round, overflow and underflow (also to
  // subnormals), and signs that only the absolute value removes.
  std::vector<double> extreme = uniform_sequence(29, -1.0, 1.0, 3);
  for (std::size_t k = 0; k < extreme.size(); ++k) {
    extreme[k] *= std::ldexp(1.0, static_cast<int>(k % 7) * 170 - 520);
  }
  const std::vector<std::vector<double>> sequences = {
      {2.5},
      {1.0, -0.5},
      uniform_sequence(13, -2.0, 2.0, 1),
      uniform_sequence(40, -1.0, 3.0, 2),
      extreme,
      {1e200, -1e200, 1e108, 1e-300, 5e-324, -3.0, 1e154, 1e154},
  };
  for (const auto& x : sequences) {
    const std::uint64_t m = x.size();
    for (const std::uint64_t lags : {std::uint64_t{1}, (m + 1) / 2, m}) {
      for (const std::uint64_t shortest :
           {std::uint64_t{0}, std::uint64_t{1}, m / 3, m - 1, m, m + 5}) {
        for (const std::uint64_t spacing :
             {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{5}, m + 1}) {
          const LagProducts table = lag_products(x, lags, shortest, spacing);
          const std::string where = "m=" + std::to_string(m) + " lags=" + std::to_string(lags) +
                                    " shortest=" + std::to_string(shortest) +
                                    " spacing=" + std::to_string(spacing);
          EXPECT_EQ(table.prefixes.size(), lag_prefix_count(m, lags, shortest, spacing)) << where;
          for (std::uint64_t d = 0; d < lags; ++d) {
            for (std::uint64_t k = std::min(shortest, m - d); k <= m - d; ++k) {
              const double got = lag_product(table, d, k);
              const double want = lag_product_from_scratch(x, d, k);
              EXPECT_TRUE(same_bits(got, want))
                  << where << " d=" << d << " K=" << k << ": " << got << " vs " << want;
            }
          }
        }
      }
    }
  }
}

TEST(LagProducts, LookupsOutsideTheTableAreFaults) {
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0, 5.0};
  const LagProducts table = lag_products(x, 3, 2, 2);
  EXPECT_THROW((void)lag_product(table, 3, 2), Fault);  // lag not kept
  EXPECT_THROW((void)lag_product(table, 0, 1), Fault);  // fewer terms than the shortest
  EXPECT_THROW((void)lag_product(table, 2, 4), Fault);  // past the end of x
  EXPECT_THROW((void)lag_products(x, 6, 0, 1), Fault);
  EXPECT_EQ(lag_product(table, 2, 3), 3.0 + 8.0 + 15.0);
}

// The smallest spacing that fits the budget, found by trying them in order;
// one prefix per lag when none fits.
TEST(LagProducts, SpacingIsTheSmallestThatFitsTheBudget) {
  const struct {
    std::uint64_t length, lags, shortest, budget;
  } cases[] = {
      {1, 1, 1, 1},        {10, 10, 1, 1000},  {10, 10, 1, 55},
      {10, 10, 1, 54},     {10, 10, 1, 10},    {10, 10, 1, 9},
      {10, 3, 0, 7},       {100, 100, 1, 300}, {100, 40, 61, 100},
      {100, 40, 61, 39},   {37, 37, 5, 50},    {1000, 1000, 1, 4096},
      {1000, 10, 990, 15}, {5, 0, 0, 0},       {10000, 10000, 1, kLagPrefixBudget},
  };
  for (const auto& c : cases) {
    const std::uint64_t spacing = lag_prefix_spacing(c.length, c.lags, c.shortest, c.budget);
    const std::string where = std::to_string(c.length) + " " + std::to_string(c.lags) + " " +
                              std::to_string(c.shortest) + " " + std::to_string(c.budget);
    const std::uint64_t longest = c.length - std::min(c.shortest, c.length);
    std::uint64_t smallest = 1;
    while (smallest <= longest &&
           lag_prefix_count(c.length, c.lags, c.shortest, smallest) > c.budget) {
      ++smallest;
    }
    EXPECT_EQ(spacing, smallest) << where;
    // Past the longest run every lag keeps its first prefix alone.
    EXPECT_EQ(lag_prefix_count(c.length, c.lags, c.shortest, longest + 1), c.lags) << where;
  }
  // Every column of 10^4 steps: all C²/2 prefixes would take 381 MiB; every
  // sixth fits in 64 MiB.
  EXPECT_EQ(lag_prefix_spacing(10000, 10000, 1, kLagPrefixBudget), 6u);
  EXPECT_GT(lag_prefix_count(10000, 10000, 1, 1), 49'000'000u);
  EXPECT_LE(lag_prefix_count(10000, 10000, 1, 6) * sizeof(double), 64u << 20);
}

// A copy of the earlier implementation of both Gram matrices, from before
// their inner products came from one running sum per lag (lag_products.hpp),
// kept here on purpose as the regression oracle. It is the loop exactly as the
// entries are defined: pair by pair, each inner product summed from scratch
// over the shared rows in ascending order. The fast paths must reproduce its
// bits in every entry, or fail with the same text; it changes only with a
// deliberate change of that order of operations.
namespace pair_by_pair {

Result<std::vector<double>> bisr_column_norms(const std::vector<double>& s, std::uint64_t b,
                                              std::uint64_t epochs) {
  const std::uint64_t n = s.size();
  const unsigned __int128 reached = static_cast<unsigned __int128>(epochs) * b;
  const std::uint64_t columns = reached < n ? static_cast<std::uint64_t>(reached) : n;
  std::vector<double> norms(columns, 0.0);
  double sum = 0.0;
  for (std::uint64_t t = 0; t < n; ++t) {
    sum = sum + s[t] * s[t];
    if (t >= n - columns) norms[n - 1 - t] = sum;
  }
  for (std::uint64_t c = 0; c < columns; ++c) {
    const double q = norms[c];
    if (!(q > 0.0 && std::isfinite(q))) {
      return numerical_error("BISR column norm is invalid at column " + format_int(c));
    }
    norms[c] = std::sqrt(q);
  }
  return norms;
}

Result<std::vector<double>> bisr_gram_matrix(std::span<const double> coefficients,
                                             std::uint64_t n_steps, std::uint64_t min_sep,
                                             Cap max_participations, bool normalized,
                                             double momentum) {
  if (auto ok = validate_bisr_coefficients(coefficients, n_steps, min_sep, momentum); !ok) {
    return fail(ok.error());
  }
  const std::uint64_t b = min_sep;
  const std::uint64_t epochs = participation_count(n_steps, b, max_participations);
  std::vector<double> g = zero_gram_matrix(b);
  if (epochs == 0) return g;
  Result<std::vector<double>> column = bisr_forward_recurrence(coefficients, n_steps, momentum);
  if (!column) return fail(column.error());
  const std::vector<double>& s = *column;
  const std::uint64_t n = n_steps;
  std::vector<double> norms;
  if (normalized) {
    Result<std::vector<double>> found = bisr_column_norms(s, b, epochs);
    if (!found) return fail(found.error());
    norms = std::move(*found);
  }
  fill_bin_gram(g, b, n, epochs, [&](std::uint64_t p, std::uint64_t q) {
    const std::uint64_t d = p > q ? p - q : q - p;
    const std::uint64_t shared_rows = n - std::max(p, q);
    double ip = 0.0;
    for (std::uint64_t u = 0; u < shared_rows; ++u) ip = ip + std::fabs(s[u + d] * s[u]);
    if (!normalized) return ip;
    return ip / (norms[p] * norms[q]);
  });
  for (const double entry : g) {
    if (!std::isfinite(entry)) return numerical_error("BISR Gram matrix is non-finite");
  }
  return g;
}

Result<std::vector<double>> toeplitz_gram_matrix(std::span<const double> strategy_coef,
                                                 std::uint64_t n_steps, std::uint64_t min_sep,
                                                 Cap max_participations, bool normalized) {
  if (strategy_coef.empty()) return invalid_parameter("strategy_coef must be non-empty");
  for (const double v : strategy_coef) {
    if (!std::isfinite(v)) {
      return invalid_parameter("strategy_coef must contain only finite values");
    }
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
  std::vector<double> norm_of_first;
  if (normalized) {
    norm_of_first.assign(length + 1, 0.0);
    for (std::uint64_t t = 0; t < length; ++t) {
      norm_of_first[t + 1] = std::hypot(norm_of_first[t], w[t]);
    }
  }
  const auto column_norm = [&](std::uint64_t c) { return norm_of_first[std::min(length, n - c)]; };
  fill_bin_gram(g, b, n, epochs, [&](std::uint64_t p, std::uint64_t q) {
    const std::uint64_t d = p > q ? p - q : q - p;
    double ip = 0.0;
    if (d < length) {
      const std::uint64_t terms = std::min(length - d, n - std::max(p, q));
      for (std::uint64_t u = 0; u < terms; ++u) ip = ip + w[u + d] * w[u];
    }
    if (!normalized) return ip;
    return ip / (column_norm(p) * column_norm(q));
  });
  for (const double entry : g) {
    if (!std::isfinite(entry)) return numerical_error("Toeplitz Gram matrix is non-finite");
  }
  return g;
}

}  // namespace pair_by_pair

// Both succeed with the same bits in every entry, or both fail with the same
// text.
void expect_same_outcome(const Result<std::vector<double>>& got,
                         const Result<std::vector<double>>& want, const std::string& where) {
  ASSERT_EQ(error_text(got), error_text(want)) << where;
  if (!want) return;
  ASSERT_EQ(got->size(), want->size()) << where;
  for (std::size_t k = 0; k < want->size(); ++k) {
    ASSERT_TRUE(same_bits((*got)[k], (*want)[k]))
        << where << " entry " << k << ": " << (*got)[k] << " vs " << (*want)[k];
  }
}

// Steps and bins: n up to 300, min_sep from 1 to beyond n (also not
// dividing n), caps from none to one below the epoch count.
struct Layout {
  std::uint64_t n, b;
  Cap cap;
};

std::vector<Layout> layouts() {
  std::vector<Layout> all;
  for (const std::uint64_t n : {1, 2, 3, 7, 16, 45}) {
    for (const std::uint64_t b : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                  std::uint64_t{5}, std::uint64_t{8}, n + 2}) {
      const std::uint64_t epochs = (n + b - 1) / b;
      for (const Cap cap : {kNoCap, Cap(0), Cap(1), Cap(2), Cap(epochs - 1)}) {
        all.push_back({n, b, cap});
      }
    }
  }
  for (const std::uint64_t n : {101, 300}) {
    for (const std::uint64_t b : {1, 7, 64}) {
      for (const Cap cap : {kNoCap, Cap(2), Cap((n + b - 1) / b - 1)}) all.push_back({n, b, cap});
    }
  }
  all.push_back({300, 301, kNoCap});
  return all;
}

// 0 takes the spacing of the memory budget (every prefix at these sizes);
// the others resume sums, up to one prefix per lag.
constexpr std::uint64_t kSpacings[] = {0, 2, 3, 7, 1000};

std::string layout_text(const Layout& l, bool normalized, std::uint64_t spacing) {
  return "n=" + std::to_string(l.n) + " b=" + std::to_string(l.b) +
         " cap=" + (l.cap ? std::to_string(*l.cap) : std::string("none")) +
         (normalized ? " normalized" : "") + " spacing=" + std::to_string(spacing);
}

TEST(BisrGramMatrix, SameBitsAsThePairByPairSums) {
  const struct {
    const char* name;
    std::vector<double> c;
    double momentum;
  } strategies[] = {
      {"two taps", {1.0, -0.5}, 0.0},
      {"three taps", {1.0, -0.5, 0.1}, 0.0},
      {"momentum", {1.0, -0.9, 0.2}, 0.9},
      {"mixed signs", {1.3, -0.4, 0.25, -0.1, 0.05, 0.3}, 0.35},
      {"slow decay", {1.0, -0.99}, 0.5},
      // s grows by 1e10 per step: rounded products far from 1, and norms
      // that fail where the last columns' squares underflow.
      {"huge and tiny", {1e170, -1e180}, 0.0},
      // s near 1e-160: products and squares underflow to subnormals and 0.
      {"subnormal products", {1e160, 0.5}, 0.2},
      // Products overflow in the sum; the recurrence itself overflows later.
      {"overflowing products", {1.0, -1e154}, 0.0},
      {"overflowing recurrence", {3e-150, 1.0}, 0.0},
  };
  for (const auto& strategy : strategies) {
    for (const Layout& l : layouts()) {
      for (const bool normalized : {false, true}) {
        const auto want = pair_by_pair::bisr_gram_matrix(strategy.c, l.n, l.b, l.cap, normalized,
                                                         strategy.momentum);
        for (const std::uint64_t spacing : kSpacings) {
          expect_same_outcome(
              bisr_gram_matrix_with_spacing(strategy.c, l.n, l.b, l.cap, normalized,
                                            strategy.momentum, spacing),
              want, std::string(strategy.name) + " " + layout_text(l, normalized, spacing));
        }
        expect_same_outcome(
            bisr_gram_matrix(strategy.c, l.n, l.b, l.cap, normalized, strategy.momentum), want,
            strategy.name);
      }
    }
  }
}

TEST(ToeplitzGramMatrix, SameBitsAsThePairByPairSums) {
  const struct {
    const char* name;
    std::vector<double> w;
  } strategies[] = {
      {"one tap", {1.0}},
      {"two taps", {3.0, -4.0}},
      {"geometric", {1.0, 0.5, 0.25}},
      {"four taps", {1.0, -0.6, 0.3, 0.1}},
      {"nine random", uniform_sequence(9, -2.0, 2.0, 11)},
      {"forty random", uniform_sequence(40, -1.0, 1.0, 12)},
      // Longer than every n: the band is cut by the steps.
      {"longer than the run", uniform_sequence(310, -1.0, 1.0, 13)},
      {"mixed magnitudes", {1e-300, 1e150, -1e-10, 1e155, 5e-324, -7.0}},
      // Norms whose product, or square, underflows: refused as non-finite.
      {"subnormal", {5e-324}},
      {"tiny first", {1e-170, 1e-155}},
      {"overflowing products", {1e200, 1e200}},
  };
  for (const auto& strategy : strategies) {
    for (const Layout& l : layouts()) {
      for (const bool normalized : {false, true}) {
        const auto want =
            pair_by_pair::toeplitz_gram_matrix(strategy.w, l.n, l.b, l.cap, normalized);
        for (const std::uint64_t spacing : kSpacings) {
          expect_same_outcome(
              toeplitz_gram_matrix_with_spacing(strategy.w, l.n, l.b, l.cap, normalized, spacing),
              want, std::string(strategy.name) + " " + layout_text(l, normalized, spacing));
        }
        expect_same_outcome(toeplitz_gram_matrix(strategy.w, l.n, l.b, l.cap, normalized), want,
                            strategy.name);
      }
    }
  }
}

// Pairs further apart than the band are left out of the fill; normalized,
// one of them would be 0 / (ν_p·ν_q), NaN when that product underflows. The
// column with the smaller norm then meets itself as 0 / 0, so the matrix is
// refused as before, whichever pairs are visited.
TEST(ToeplitzGramMatrix, LeftOutPairsCannotHideANaN) {
  const struct {
    std::vector<double> w;
    std::uint64_t n, b;
  } cases[] = {
      {{5e-324}, 6, 2},
      {{5e-324}, 9, 4},
      // Columns near the end hold 1e-170 alone; the others have norm ~1e-155:
      // their product, 1e-325, underflows, and so does 1e-170².
      {{1e-170, 1e-155}, 6, 1},
      {{1e-170, 1e-155}, 7, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(pair_by_pair::toeplitz_gram_matrix(c.w, c.n, c.b, kNoCap, true)),
              "Numerical error: Toeplitz Gram matrix is non-finite");
    EXPECT_EQ(error_text(toeplitz_gram_matrix(c.w, c.n, c.b, kNoCap, true)),
              "Numerical error: Toeplitz Gram matrix is non-finite");
    EXPECT_TRUE(toeplitz_gram_matrix(c.w, c.n, c.b, kNoCap, false).has_value());
  }
}

}  // namespace
}  // namespace zelko
