#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "matrix_factorization/lambda_cgd.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "mf_brute_force.hpp"
#include "numerics/floats.hpp"
#include "numerics/power.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using brute::brute_squared_sensitivity;
using brute::Matrix;
using brute::relative_tolerance;
using zelko::testing::error_text;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
const std::optional<std::uint64_t> kNoCap = std::nullopt;

// First column c_t = Σ_k λ^k β^(t−k) by the non-negative recurrence
// c_t = β·c_{t−1} + λ^t, which stays accurate when λ and β nearly coincide.
std::vector<double> first_column(double lambda, double beta, std::size_t n) {
  std::vector<double> c(n);
  double lambda_power = 1.0;
  for (std::size_t t = 0; t < n; ++t) {
    c[t] = (t == 0 ? 0.0 : beta * c[t - 1]) + lambda_power;
    lambda_power *= lambda;
  }
  return c;
}

Matrix dense_strategy(double lambda, double beta, std::size_t n) {
  return brute::lower_toeplitz(first_column(lambda, beta, n), n);
}

double column_dot(const Matrix& c, std::size_t p, std::size_t q) {
  double s = 0.0;
  for (const auto& row : c) s += row[p] * row[q];
  return s;
}

Matrix normalize_columns(Matrix c) {
  const std::size_t n = c.size();
  for (std::size_t j = 0; j < n; ++j) {
    const double norm = std::sqrt(column_dot(c, j, j));
    for (auto& row : c) row[j] /= norm;
  }
  return c;
}

// ‖C·u‖² for u = the indicator of 0, b, …, (k − 1)·b.
double dense_pattern_sum(const Matrix& c, std::uint64_t b, std::uint64_t k) {
  std::vector<std::uint64_t> rounds;
  for (std::uint64_t a = 0; a < k; ++a) rounds.push_back(a * b);
  return brute::squared_norm_of_columns_sum(c, rounds);
}

const double kLambdas[] = {0.0, 0.3, 0.5, 0.9, 0.99};
const double kMomenta[] = {0.0, 0.3, 0.5, 0.9};

TEST(LambdaCgdParams, ChecksInOrderWithTheirMessages) {
  struct Case {
    double lambda, beta;
    std::uint64_t n, b;
    const char* expected;
  } cases[] = {
      {1.0, 0.0, 5, 1, "Invalid parameter: lambda must be in [0, 1), got 1"},
      {kNaN, 0.0, 5, 1, "Invalid parameter: lambda must be in [0, 1), got NaN"},
      {-0.5, 0.0, 5, 1, "Invalid parameter: lambda must be in [0, 1), got -0.5"},
      {1.0, kNaN, 0, 0, "Invalid parameter: lambda must be in [0, 1), got 1"},
      {0.5, 2.0, 0, 0, "Invalid parameter: n_steps must be >= 1"},
      {0.5, 2.0, 3, 0, "Invalid parameter: min_sep must be >= 1"},
      {0.5, -0.1, 3, 1, "Invalid parameter: momentum must be in [0, 1), got -0.1"},
      {0.5, kNaN, 3, 1, "Invalid parameter: momentum must be in [0, 1), got NaN"},
      {0.5, 1.0, 3, 1, "Invalid parameter: momentum must be in [0, 1), got 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(validate_lambda_cgd_params(c.lambda, c.beta, c.n, c.b)), c.expected);
    EXPECT_EQ(error_text(lambda_cgd_sensitivity_squared_core(c.lambda, c.n, c.b, kNoCap, c.beta)),
              c.expected);
    EXPECT_EQ(
        error_text(lambda_cgd_normalized_sensitivity_squared(c.lambda, c.n, c.b, kNoCap, c.beta)),
        c.expected);
    EXPECT_EQ(error_text(lambda_cgd_gram_matrix(c.lambda, c.n, c.b, kNoCap, true, c.beta)),
              c.expected);
  }
  EXPECT_TRUE(validate_lambda_cgd_params(-0.0, -0.0, 1, 1).has_value());
  EXPECT_TRUE(validate_lambda_cgd_params(std::nextafter(1.0, 0.0), 0.0, 1, 1).has_value());
  EXPECT_EQ(error_text(lambda_cgd_max_column_norm(0.5, 0)),
            "Invalid parameter: n_steps must be >= 1");
  EXPECT_EQ(error_text(lambda_cgd_max_column_norm(1.0, 0)),
            "Invalid parameter: lambda must be in [0, 1), got 1");
}

TEST(LambdaCgdInnerProduct, MatchesDenseColumns) {
  // Far apart, equal, and nearly equal roots: the last ones are where a
  // partial-fraction form divides a cancelled difference by (λ − β)².
  const double pairs[][2] = {
      {0.0, 0.0},        {0.5, 0.0},        {0.0, 0.5},         {0.5, 0.3},
      {0.3, 0.5},        {0.9, 0.9},        {0.9, 0.9 + 1e-12}, {0.5, 0.5 + 2e-10},
      {0.5, 0.5 + 1e-8}, {0.9, 0.9 - 1e-6}, {0.5, 0.499},       {0.5, 0.49},
      {0.99, 0.98},      {0.99, 0.5},       {0.2, 0.97},        {0.999, 0.998},
  };
  for (const auto& pair : pairs) {
    const double lambda = pair[0], beta = pair[1];
    for (const std::size_t n : {1u, 2u, 7u, 40u}) {
      const Matrix c = dense_strategy(lambda, beta, n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) {
          const double expected = column_dot(c, i, j);
          EXPECT_NEAR(lambda_cgd_column_inner_product(n, i, j, lambda, beta), expected,
                      relative_tolerance(expected))
              << lambda << " " << beta << " n=" << n << " i=" << i << " j=" << j;
        }
      }
    }
  }
}

TEST(LambdaCgdInnerProduct, NearOneAgreesWithExtendedPrecision) {
  // λ, β and their products within 10^-k of 1: the products against the
  // columns summed in extended precision (c_t = β·c_{t−1} + λ^t, all terms
  // non-negative, so the reference loses only a few units of 2^-64).
  std::vector<double> near_one;
  for (int e = 1; e <= 15; ++e) near_one.push_back(1.0 - std::pow(10.0, -e));
  std::vector<std::pair<double, double>> pairs;
  for (const double v : near_one) {
    pairs.push_back({v, 0.0});
    pairs.push_back({0.0, v});
    pairs.push_back({v, v});
    pairs.push_back({v, 0.5});
    for (const double u : near_one)
      if (u != v) pairs.push_back({u, v});
  }
  for (const auto& [lambda, beta] : pairs) {
    for (const std::size_t n : {1u, 2u, 12u, 60u}) {
      std::vector<long double> c(n);
      long double lambda_power = 1.0L;
      for (std::size_t t = 0; t < n; ++t) {
        c[t] = (t == 0 ? 0.0L : static_cast<long double>(beta) * c[t - 1]) + lambda_power;
        lambda_power *= lambda;
      }
      for (const std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
        for (const std::size_t j : {i, n - 1}) {
          long double expected = 0.0L;
          for (std::size_t r = j; r < n; ++r) expected += c[r - i] * c[r - j];
          const double got = lambda_cgd_column_inner_product(n, i, j, lambda, beta);
          EXPECT_NEAR(got, static_cast<double>(expected), 1e-12 * static_cast<double>(expected))
              << lambda << " " << beta << " n=" << n << " i=" << i << " j=" << j;
        }
      }
    }
  }
}

TEST(LambdaCgdInnerProduct, LongColumnsAndHugeDimensions) {
  // For m far beyond the decay length the product is the infinite sum.
  for (const double beta : {0.0, 0.5, 0.5 + 1e-9, 0.7}) {
    const double lambda = 0.5;
    const Matrix c = dense_strategy(lambda, beta, 400);
    const double expected = column_dot(c, 0, 3);
    EXPECT_NEAR(lambda_cgd_column_inner_product(kMaxU64, 10, 13, lambda, beta), expected,
                relative_tolerance(expected));
    // Near the last row of a huge matrix only the top of the columns counts.
    const double tail = column_dot(c, 0, 399);
    EXPECT_NEAR(lambda_cgd_column_inner_product(kMaxU64, kMaxU64 - 400, kMaxU64 - 1, lambda, beta),
                tail, relative_tolerance(tail));
  }
}

TEST(LambdaCgdSensitivity, MatchesEveryPatternByBruteForce) {
  for (std::uint64_t n = 1; n <= 12; ++n) {
    for (const double lambda : kLambdas) {
      for (const double beta : kMomenta) {
        const Matrix c = dense_strategy(lambda, beta, n);
        for (std::uint64_t b = 1; b <= n + 1; ++b) {
          // Brute force over 12 rounds at min_sep 1 visits 4096 patterns.
          for (const auto cap :
               {kNoCap, std::optional<std::uint64_t>{0}, std::optional<std::uint64_t>{2}}) {
            const double expected = brute_squared_sensitivity(c, b, cap);
            const double got = lambda_cgd_sensitivity_squared_core(lambda, n, b, cap, beta).value();
            EXPECT_NEAR(got, expected, relative_tolerance(expected))
                << lambda << " " << beta << " n=" << n << " b=" << b;
          }
        }
      }
    }
  }
}

TEST(LambdaCgdSensitivity, ClosedFormForManyParticipations) {
  // Without momentum and with k > 10: k·b = n is exact, k·b > n is the
  // (larger) value of k·b rows, k·b < n is the n-row pattern sum.
  for (const double lambda : {0.3, 0.5, 0.9, 0.99}) {
    for (const std::uint64_t b : {1u, 2u, 3u, 7u}) {
      for (const std::uint64_t k : {11u, 12u, 25u}) {
        const std::uint64_t n = k * b;
        const double exact = dense_pattern_sum(dense_strategy(lambda, 0.0, n), b, k);
        EXPECT_NEAR(lambda_cgd_sensitivity_squared_core(lambda, n, b, kNoCap, 0.0).value(), exact,
                    relative_tolerance(exact))
            << lambda << " b=" << b << " k=" << k;
        if (b > 1) {
          // n one short of k·b: still k participations, reported for k·b rows.
          EXPECT_NEAR(lambda_cgd_sensitivity_squared_core(lambda, n - 1, b, kNoCap, 0.0).value(),
                      exact, relative_tolerance(exact));
        }
        // A cap leaving k·b below n: the n rows count.
        const std::uint64_t longer = n + 5 * b + 1;
        const double capped = dense_pattern_sum(dense_strategy(lambda, 0.0, longer), b, k);
        const double got = lambda_cgd_sensitivity_squared_core(lambda, longer, b, k, 0.0).value();
        EXPECT_NEAR(got, capped, relative_tolerance(capped)) << lambda << " b=" << b;
        EXPECT_GT(capped, exact);
      }
    }
  }
}

TEST(LambdaCgdSensitivity, CappedPatternIsNeverUnderstated) {
  // With the cap, brute force over every pattern of at most 11 rounds in 13.
  const Matrix c = dense_strategy(0.9, 0.0, 13);
  const double expected = brute_squared_sensitivity(c, 1, 11);
  const double got = lambda_cgd_sensitivity_squared_core(0.9, 13, 1, 11, 0.0).value();
  EXPECT_NEAR(got, expected, relative_tolerance(expected));
}

TEST(LambdaCgdSensitivity, KnownValues) {
  EXPECT_EQ(lambda_cgd_sensitivity_squared_core(0.0, 100, 1, kNoCap, 0.0).value(), 100.0);
  EXPECT_EQ(lambda_cgd_sensitivity_squared_core(0.5, 10, 1, kNoCap, 0.0).value(),
            33.34114456176758);
  EXPECT_EQ(lambda_cgd_sensitivity_squared_core(0.5, 11, 1, kNoCap, 0.0).value(),
            37.337239265441895);
  EXPECT_EQ(lambda_cgd_sensitivity_squared_core(0.5, 4, 2, kNoCap, 0.0).value(), 3.203125);
  EXPECT_NEAR(lambda_cgd_sensitivity_squared_core(0.5, 4, 2, kNoCap, 0.3).value(), 5.009284, 1e-6);
  EXPECT_NEAR(lambda_cgd_sensitivity_squared_core(0.9, 120, 10, kNoCap, 0.0).value(), 120.61957,
              1e-5);
  EXPECT_NEAR(lambda_cgd_sensitivity_squared_core(0.9, 115, 10, kNoCap, 0.0).value(), 120.61957,
              1e-5);
  EXPECT_EQ(lambda_cgd_sensitivity_squared_core(0.5, 10, 1, 0, 0.3).value(), 0.0);
  EXPECT_EQ(lambda_cgd_normalized_sensitivity_squared(0.5, 10, 1, 0, 0.3).value(), 0.0);
}

// The stated loop of the closed form, one rounded addition at a time.
double closed_form_by_loop(double lambda, std::uint64_t b, std::uint64_t k) {
  const double x = power_by_squaring(lambda, b);
  double sum = 0.0, power = x;
  for (std::uint64_t a = 1; a <= k; ++a) {
    sum = sum + (1.0 - power) * (1.0 - power);
    power = x * power;
  }
  return (((1.0 - x * x) / (1.0 - lambda * lambda)) * sum) / ((1.0 - x) * (1.0 - x));
}

TEST(LambdaCgdSensitivity, ClosedFormKeepsTheOrderOfItsSumBitForBit) {
  // Long runs of terms equal to 1.0 are added binade by binade, with the same
  // bits as the loop.
  for (const double lambda : {0.5, 0.1, 0.9, 0.999}) {
    for (const std::uint64_t k : {11u, 60u, 1000u, 12345u, 1000003u}) {
      const double got = lambda_cgd_sensitivity_squared_core(lambda, k, 1, kNoCap, 0.0).value();
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got),
                std::bit_cast<std::uint64_t>(closed_form_by_loop(lambda, 1, k)))
          << lambda << " " << k;
    }
  }
}

TEST(LambdaCgdSensitivity, HugeStepCountsFinishAndDoNotStall) {
  // k = 2^64 − 1: one by one the sum would stall at 2^53; here it grows with k.
  const double lambda = 0.5;
  const double v = lambda_cgd_sensitivity_squared_core(lambda, kMaxU64, 1, kNoCap, 0.0).value();
  const double per_step = (1.0 + lambda) / (1.0 - lambda) / (1.0 - lambda * lambda);
  EXPECT_NEAR(v, 0x1p64 * per_step, 1e-9 * 0x1p64 * per_step);
  // Three participations a third of 2^64 apart: their cross products vanish.
  EXPECT_NEAR(
      lambda_cgd_sensitivity_squared_core(lambda, kMaxU64, kMaxU64 / 3, kNoCap, 0.3).value(),
      3.0 * lambda_cgd_column_inner_product(kMaxU64, 0, 0, lambda, 0.3), 1e-12);
  EXPECT_EQ(lambda_cgd_sensitivity_squared_core(0.0, kMaxU64, 1, kNoCap, 0.0).value(), 0x1p64);
  EXPECT_EQ(lambda_cgd_normalized_sensitivity_squared(0.5, kMaxU64, kMaxU64, kNoCap, 0.5).value(),
            1.0);
  EXPECT_TRUE(std::isfinite(
      lambda_cgd_sensitivity_squared_core(lambda, kMaxU64, kMaxU64 / 20, kNoCap, 0.0).value()));
  // Norms of 2^62 participations cannot be held: refused before any is formed.
  EXPECT_THROW((void)lambda_cgd_normalized_sensitivity_squared(lambda, std::uint64_t{1} << 62, 1,
                                                               kNoCap, 0.0),
               std::bad_alloc);
}

// The sum over 0, b, 2b, … as the normalized sensitivity forms it: every
// ordered pair, ascending, each product over the two column norms.
double first_pattern_by_loop(double lambda, double beta, std::uint64_t n, std::uint64_t b,
                             std::uint64_t k) {
  std::vector<double> norms;
  for (std::uint64_t a = 0; a < k; ++a)
    norms.push_back(std::sqrt(lambda_cgd_column_inner_product(n, a * b, a * b, lambda, beta)));
  double total = 0.0;
  for (std::uint64_t a = 0; a < k; ++a)
    for (std::uint64_t c = 0; c < k; ++c)
      total = total + lambda_cgd_column_inner_product(n, std::min(a, c) * b, std::max(a, c) * b,
                                                      lambda, beta) /
                          (norms[a] * norms[c]);
  return total;
}

TEST(LambdaCgdNormalized, IsTheWorstOfEveryPattern) {
  // Brute force over every pattern of up to 12 rounds (14 without momentum or
  // without correlation, where 0, b, 2b, … is the worst and its sum is kept
  // bit for bit).
  const double lambdas[] = {0.0, 0.1, 0.5, 0.9, 0.99};
  const double momenta[] = {0.0, 0.1, 0.5, 0.9, 0.99};
  for (std::uint64_t n = 1; n <= 14; ++n) {
    for (const double lambda : lambdas) {
      for (const double beta : momenta) {
        const bool geometric = lambda == 0.0 || beta == 0.0;
        if (n > 12 && !geometric) continue;
        const Matrix c = normalize_columns(dense_strategy(lambda, beta, n));
        for (std::uint64_t b = 1; b <= n + 1; ++b) {
          for (const auto cap :
               {kNoCap, std::optional<std::uint64_t>{2}, std::optional<std::uint64_t>{3}}) {
            const std::uint64_t k = participation_count(n, b, cap);
            const double got =
                lambda_cgd_normalized_sensitivity_squared(lambda, n, b, cap, beta).value();
            const double worst = brute_squared_sensitivity(c, b, cap);
            EXPECT_GE(got, worst * (1.0 - 1e-13))
                << lambda << " " << beta << " n=" << n << " b=" << b;
            EXPECT_LE(got, worst * (1.0 + 1e-12))
                << lambda << " " << beta << " n=" << n << " b=" << b;
            const double first =
                k < 2 ? static_cast<double>(k) : first_pattern_by_loop(lambda, beta, n, b, k);
            if (geometric || k < 2) {
              EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(first));
            } else if (worst <= first * (1.0 + 1e-14)) {
              // Where the first pattern is the worst its sum is what is returned.
              EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(first))
                  << lambda << " " << beta << " n=" << n << " b=" << b;
            }
          }
        }
      }
    }
  }
  EXPECT_NEAR(lambda_cgd_normalized_sensitivity_squared(0.5, 4, 2, kNoCap, 0.0).value(), 2.4850713,
              1e-7);
  EXPECT_EQ(lambda_cgd_normalized_sensitivity_squared(0.0, 6, 2, kNoCap, 0.0).value(), 3.0);
  EXPECT_EQ(lambda_cgd_normalized_sensitivity_squared(0.9, 6, 6, kNoCap, 0.9).value(), 1.0);
}

TEST(LambdaCgdNormalized, LaterPatternsWithMomentumAreFound) {
  // Two participations: the worst pair is found among all pairs at least b
  // apart, here by direct search over the dense matrix.
  struct Case {
    double lambda, beta;
    std::uint64_t n, b;
  } cases[] = {{0.5, 0.5, 12, 4}, {0.8, 0.8, 200, 20}, {0.5, 0.5, 12, 6}, {0.1, 0.1, 12, 9}};
  for (const auto& e : cases) {
    const Matrix c = normalize_columns(dense_strategy(e.lambda, e.beta, e.n));
    double worst = 0.0;
    for (std::uint64_t p = 0; p < e.n; ++p)
      for (std::uint64_t q = p + e.b; q < e.n; ++q)
        worst = std::max(worst, 2.0 + 2.0 * column_dot(c, p, q));
    const double got =
        lambda_cgd_normalized_sensitivity_squared(e.lambda, e.n, e.b, 2, e.beta).value();
    EXPECT_GE(got, worst * (1.0 - 1e-13)) << e.n;
    EXPECT_LE(got, worst * (1.0 + 1e-12)) << e.n;
    EXPECT_GT(worst, first_pattern_by_loop(e.lambda, e.beta, e.n, e.b, 2) * (1.0 + 1e-13));
  }
}

TEST(LambdaCgdNormalized, WindowedBoundIsNeverBelowTheWorstPattern) {
  // The bound for long runs, on runs short enough for brute force.
  for (std::uint64_t n = 2; n <= 11; ++n) {
    for (const double lambda : {0.1, 0.5, 0.9, 0.99}) {
      for (const double beta : {0.1, 0.5, 0.9}) {
        const Matrix c = normalize_columns(dense_strategy(lambda, beta, n));
        for (std::uint64_t b = 1; b < n; ++b) {
          for (const auto cap : {kNoCap, std::optional<std::uint64_t>{2}}) {
            const std::uint64_t k = participation_count(n, b, cap);
            const double worst = brute_squared_sensitivity(c, b, cap);
            const double bound = lambda_cgd_windowed_pattern_bound(lambda, beta, n, b, k);
            EXPECT_GE(bound, worst * (1.0 - 1e-13)) << lambda << " " << beta << " n=" << n;
            if (k == 2) {
              EXPECT_LE(bound, worst * (1.0 + 1e-12));
            }
          }
        }
      }
    }
  }
  // Past the exact range: no lower than the first pattern, and close to it
  // where the participations are far apart.
  const double first = first_pattern_by_loop(0.9, 0.5, 5000, 50, 100);
  const double got = lambda_cgd_normalized_sensitivity_squared(0.9, 5000, 50, kNoCap, 0.5).value();
  EXPECT_GE(got, first);
  EXPECT_LE(got, first * 1.01);
}

TEST(LambdaCgdMaxColumnNorm, IsTheFirstColumnNorm) {
  for (const double lambda : kLambdas) {
    for (const std::size_t n : {1u, 3u, 50u}) {
      const Matrix c = dense_strategy(lambda, 0.0, n);
      const double expected = std::sqrt(column_dot(c, 0, 0));
      EXPECT_NEAR(lambda_cgd_max_column_norm(lambda, n).value(), expected,
                  relative_tolerance(expected));
    }
  }
  EXPECT_EQ(lambda_cgd_max_column_norm(0.0, 7).value(), 1.0);
  EXPECT_NEAR(lambda_cgd_max_column_norm(0.5, 3).value(), std::sqrt(1.3125), 1e-15);
  EXPECT_EQ(lambda_cgd_max_column_norm(0.9, 1000).value(), std::sqrt(1.0 / (1.0 - 0.9 * 0.9)));
}

// G[i][j] = ⟨m_i, m_j⟩ with m_i the sum of the columns of bin i, pairs whose
// correlation falls below 1e-15 left out.
std::vector<double> dense_gram(double lambda, double beta, std::uint64_t n, std::uint64_t b,
                               std::optional<std::uint64_t> cap, bool normalized) {
  Matrix c = dense_strategy(lambda, beta, n);
  if (normalized) c = normalize_columns(c);
  const std::uint64_t epochs = participation_count(n, b, cap);
  const double rho = std::max(lambda, beta);
  std::vector<double> g(b * b, 0.0);
  for (std::uint64_t i = 0; i < b; ++i)
    for (std::uint64_t j = 0; j < b; ++j)
      for (std::uint64_t e1 = 0; e1 < epochs && e1 * b + i < n; ++e1)
        for (std::uint64_t e2 = 0; e2 < epochs && e2 * b + j < n; ++e2) {
          const std::uint64_t p = e1 * b + i, q = e2 * b + j;
          const std::uint64_t gap = p > q ? p - q : q - p;
          if (rho == 0.0 ? p != q
                         : std::pow(rho, static_cast<double>(gap)) / (1 - rho * rho) < 1e-15)
            continue;
          g[i * b + j] += column_dot(c, p, q);
        }
  return g;
}

TEST(LambdaCgdGram, MatchesDenseBinSums) {
  for (const std::uint64_t n : {1u, 5u, 9u, 24u}) {
    for (const double lambda : {0.0, 0.01, 0.5, 0.9}) {
      for (const double beta : {0.0, 0.3, 0.9}) {
        for (std::uint64_t b = 1; b <= 6; ++b) {
          for (const auto cap : {kNoCap, std::optional<std::uint64_t>{2}}) {
            for (const bool normalized : {false, true}) {
              const auto g = lambda_cgd_gram_matrix(lambda, n, b, cap, normalized, beta).value();
              const auto expected = dense_gram(lambda, beta, n, b, cap, normalized);
              ASSERT_EQ(g.size(), b * b);
              for (std::size_t e = 0; e < g.size(); ++e) {
                EXPECT_NEAR(g[e], expected[e], relative_tolerance(expected[e]))
                    << lambda << " " << beta << " n=" << n << " b=" << b << " entry " << e;
              }
              for (std::uint64_t i = 0; i < b; ++i)
                for (std::uint64_t j = 0; j < b; ++j)
                  EXPECT_EQ(std::bit_cast<std::uint64_t>(g[i * b + j]),
                            std::bit_cast<std::uint64_t>(g[j * b + i]));
            }
          }
        }
      }
    }
  }
}

TEST(LambdaCgdGram, KnownValuesAndTheSensitivityCorner) {
  const auto g = lambda_cgd_gram_matrix(0.5, 4, 2, kNoCap, true, 0.0).value();
  const double normalized[] = {2.4850713, 1.5406790, 1.5406790, 2.4364358};
  for (int e = 0; e < 4; ++e) EXPECT_NEAR(g[e], normalized[e], 1e-7);
  EXPECT_EQ(lambda_cgd_gram_matrix(0.5, 4, 2, kNoCap, false, 0.0).value(),
            (std::vector<double>{3.203125, 1.90625, 1.90625, 2.8125}));
  EXPECT_EQ(lambda_cgd_gram_matrix(0.0, 5, 2, kNoCap, true, 0.0).value(),
            (std::vector<double>{3.0, 0.0, 0.0, 2.0}));
  EXPECT_EQ(lambda_cgd_gram_matrix(0.5, 5, 2, 0, true, 0.3).value(),
            (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
  // λ = 0.01: gaps of 8 steps and more are left out, gaps of 7 still count.
  const auto decay = lambda_cgd_gram_matrix(0.01, 20, 2, kNoCap, false, 0.0).value();
  EXPECT_NEAR(decay[0], 10.00280043, 1e-8);
  EXPECT_NEAR(decay[1], 0.19003500, 1e-8);
  // Unnormalized with nothing left out, G[0][0] is the pairwise sensitivity
  // sum: the same additions in the same order.
  for (const double beta : {0.3, 0.9}) {
    const double sens = lambda_cgd_sensitivity_squared_core(0.5, 30, 3, kNoCap, beta).value();
    EXPECT_EQ(lambda_cgd_gram_matrix(0.5, 30, 3, kNoCap, false, beta).value()[0], sens);
  }
}

TEST(LambdaCgdGram, HugeSizesFailOrFinish) {
  // b·b beyond memory (and beyond 64 bits) is an allocation failure.
  EXPECT_THROW((void)lambda_cgd_gram_matrix(0.5, 10, std::uint64_t{1} << 32, kNoCap, true, 0.0),
               std::bad_alloc);
  EXPECT_THROW((void)lambda_cgd_gram_matrix(0.5, 10, kMaxU64, kNoCap, true, 0.0), std::bad_alloc);
  EXPECT_THROW((void)lambda_cgd_gram_matrix(0.5, 10, 3000000, kNoCap, true, 0.0), std::bad_alloc);
  // Column norms of 10^13 steps are refused before the pairs are visited.
  EXPECT_THROW((void)lambda_cgd_gram_matrix(0.5, 10'000'000'000'000, 2, kNoCap, true, 0.0),
               std::bad_alloc);
  // The identity strategy over 2^64 − 1 steps: counted, not visited.
  const auto g = lambda_cgd_gram_matrix(0.0, kMaxU64, 2, kNoCap, true, 0.0).value();
  EXPECT_EQ(g, (std::vector<double>{0x1p63, 0.0, 0.0, 0x1p63}));
  const auto capped = lambda_cgd_gram_matrix(0.5, kMaxU64, 2, 3, false, 0.0).value();
  const auto reference = lambda_cgd_gram_matrix(0.5, 1000, 2, 3, false, 0.0).value();
  for (int e = 0; e < 4; ++e) EXPECT_NEAR(capped[e], reference[e], 1e-12);
}

TEST(LambdaCgdGramLr, AlwaysRefused) {
  const std::string expected =
      "Invalid parameter: LR-weighted lambda-CGD accounting is unsupported: the schedule does "
      "not alter the deployed lambda-CGD encoder or noise. Omit lr_schedule and recalibrate "
      "with the unweighted mechanism, or use BandMF/BLT for a schedule-shaped workload.";
  const std::vector<double> weights = {1.0, 0.5};
  EXPECT_EQ(error_text(lambda_cgd_gram_matrix_lr(5.0, kNaN, 0, 0, kNoCap, true, weights)),
            expected);
  EXPECT_EQ(expected.size() - std::string("Invalid parameter: ").size(), 233u);
}

}  // namespace
}  // namespace zelko
