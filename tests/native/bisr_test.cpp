/*
 * Checks the BISR coefficient routines against hand-worked columns and against dense strategies
 * and brute-force sensitivities from the brute helpers. Random coefficient vectors drawn from
 * seeded generators drive the property tests, so each run sees the same cases. The validation test
 * fixes the order in which refusals are reported. It also shows that the validator and both
 * sensitivity functions report each refusal with the same text. Further tests cover overflow
 * reporting and allocation failure for sizes beyond memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "matrix_factorization/bisr.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "mf_brute_force.hpp"
#include "numerics/floats.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using brute::brute_squared_sensitivity;
using brute::Matrix;
using brute::relative_tolerance;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Passed as the participation cap where no cap is wanted; the literal 0 elsewhere is a real cap
// that allows no participation.
const std::optional<std::uint64_t> kNoCap = std::nullopt;

using zelko::testing::error_text;

using brute::dense_bisr_strategy;

// The same strategy with every column scaled to unit norm.
Matrix normalize_columns(Matrix c) {
  // Expects a non-empty matrix with no all-zero column, since a zero norm would divide to infinity
  // or NaN.
  for (std::size_t j = 0; j < c[0].size(); ++j) {
    // A one-element index set makes the column-sum norm the squared norm of column j alone.
    const double norm = std::sqrt(brute::squared_norm_of_columns_sum(c, {j}));
    for (auto& row : c) row[j] /= norm;
  }
  return c;
}

// Random coefficients with c̃₀ = 1 and the rest small enough to keep the
// inverse tame; `monotone` gives s non-negative and non-increasing.
std::vector<double> random_coefficients(std::mt19937_64& rng, std::size_t p, bool monotone) {
  // Expects p >= 2, since the monotone branch writes c[1].
  std::uniform_real_distribution<double> u(-0.6, 0.6);
  std::vector<double> c(p);
  c[0] = 1.0;
  for (std::size_t j = 1; j < p; ++j) c[j] = u(rng);
  // −a with 0 < a < 1 as the only other coefficient gives s_t = a^t.
  if (monotone) {
    std::fill(c.begin() + 1, c.end(), 0.0);
    // This puts c[1] in (-0.8, -0.2], so a lies in [0.2, 0.8) and s decays geometrically; for
    // example, -0.5 gives s = 1, 0.5, 0.25, and so on.
    c[1] = -std::fabs(c[1]) - 0.2;
  }
  return c;
}

TEST(BisrStrategyCoefficients, KnownColumnsAndDenseInverse) {
  const struct {
    std::vector<double> c;
    std::uint64_t n;
    std::vector<double> expected;
  } cases[] = {
      {{1.0, -0.5}, 4, {1.0, 0.5, 0.25, 0.125}},
      {{2.0, 1.0}, 3, {0.5, -0.25, 0.125}},
      {{1.0, -1.0, 0.25}, 4, {1.0, 1.0, 0.75, 0.5}},
  };
  // These expected columns follow s_0 = 1/c̃₀ and s_t = -(Σ_{j≥1} c̃_j·s_{t−j})/c̃₀. For {1, -1,
  // 0.25}, s_2 = 1 − 0.25 = 0.75 and s_3 = 0.75 − 0.25 = 0.5. All values are dyadic, so exact
  // equality holds.
  for (const auto& c : cases) EXPECT_EQ(bisr_strategy_coefficients(c.c, c.n).value(), c.expected);

  std::mt19937_64 rng(17);
  for (std::size_t p = 2; p <= 5; ++p) {
    for (const double momentum : {0.0, 0.3, 0.9}) {
      const std::vector<double> c = random_coefficients(rng, p, false);
      const std::size_t n = 9;
      const Matrix strategy = dense_bisr_strategy(c, n, momentum);
      const std::vector<double> s = bisr_forward_recurrence(c, n, momentum).value();
      ASSERT_EQ(s.size(), n);
      // The effective strategy is Toeplitz with first column s.
      for (std::size_t i = 0; i < n; ++i) {
        // Only the lower triangle is compared; the upper part of the dense strategy is not checked
        // here.
        for (std::size_t j = 0; j <= i; ++j) {
          EXPECT_NEAR(strategy[i][j], s[i - j], relative_tolerance(s[i - j], 1e-11));
        }
      }
    }
  }
  // The forward recurrence accepts zero steps and returns an empty column, whereas
  // bisr_strategy_coefficients refuses n = 0 (see the end of the validation test).
  EXPECT_TRUE(bisr_forward_recurrence(std::vector<double>{1.0, 0.5}, 0, 0.0).value().empty());
}

TEST(BisrValidation, ChecksInOrder) {
  const struct {
    std::vector<double> c;
    std::uint64_t n, b;
    double momentum;
    const char* text;
  } failures[] = {
      {{1.0},
       0,
       0,
       kNaN,
       "Invalid parameter: BISR bandwidth must be >= 2 (coefficients length), got 1"},
      {{},
       4,
       1,
       0.0,
       "Invalid parameter: BISR bandwidth must be >= 2 (coefficients length), got 0"},
      {{1.0, kNaN, kInf},
       0,
       0,
       0.0,
       "Invalid parameter: BISR coefficients must be finite, found NaN at index 1"},
      {{-kInf, 1.0},
       4,
       1,
       0.0,
       "Invalid parameter: BISR coefficients must be finite, found -inf at index 0"},
      {{1.0, kInf},
       4,
       1,
       0.0,
       "Invalid parameter: BISR coefficients must be finite, found inf at index 1"},
      {{0.0, 1.0},
       0,
       0,
       0.0,
       "Invalid parameter: c\u0303_0 (first coefficient) must have magnitude >= 1e-30"},
      {{-1e-31, 1.0},
       4,
       1,
       0.0,
       "Invalid parameter: c\u0303_0 (first coefficient) must have magnitude >= 1e-30"},
      {{1.0, 0.5}, 0, 0, 0.0, "Invalid parameter: n_steps must be >= 1"},
      {{1.0, 0.5}, 4, 0, 2.0, "Invalid parameter: min_sep must be >= 1"},
      {{1.0, 0.5}, 4, 1, 1.0, "Invalid parameter: momentum must be in [0, 1), got 1"},
      {{1.0, 0.5}, 4, 1, -0.25, "Invalid parameter: momentum must be in [0, 1), got -0.25"},
      {{1.0, 0.5}, 4, 1, kNaN, "Invalid parameter: momentum must be in [0, 1), got NaN"},
      {{1.0, 0.5}, 4, 1, kInf, "Invalid parameter: momentum must be in [0, 1), got inf"},
  };
  for (const auto& f : failures) {
    const auto got = validate_bisr_coefficients(f.c, f.n, f.b, f.momentum);
    ASSERT_FALSE(got.has_value()) << f.text;
    EXPECT_EQ(got.error().display(), f.text);
    // The same text from all three entry points shows that the sensitivity functions validate
    // before computing.
    EXPECT_EQ(error_text(bisr_sensitivity_squared(f.c, f.n, f.b, kNoCap, f.momentum)), f.text);
    EXPECT_EQ(error_text(bisr_normalized_sensitivity_squared(f.c, f.n, f.b, kNoCap, f.momentum)),
              f.text);
  }
  // These are the boundaries that are accepted: magnitude exactly 1e-30, n and min_sep of 1, and
  // -0.0, which compares equal to 0.
  EXPECT_TRUE(validate_bisr_coefficients(std::vector<double>{1e-30, 1.0}, 1, 1, -0.0).has_value());
  EXPECT_EQ(error_text(bisr_strategy_coefficients(std::vector<double>{1.0, 0.5}, 0)),
            "Invalid parameter: n_steps must be >= 1");
}

TEST(BisrSensitivity, KnownValues) {
  const struct {
    std::vector<double> c;
    std::uint64_t n, b;
    std::optional<std::uint64_t> cap;
    double momentum, expected;
  } cases[] = {
      {{1.0, -0.5}, 4, 1, kNoCap, 0.0, 9.828125}, {{1.0, -0.5}, 4, 2, kNoCap, 0.0, 3.203125},
      {{1.0, -0.5}, 4, 4, kNoCap, 0.0, 1.328125}, {{1.0, -0.5}, 4, kMaxU64, kNoCap, 0.0, 1.328125},
      {{1.0, -0.5}, 4, 1, 0, 0.0, 0.0},           {{1.0, 1.0}, 4, 2, kNoCap, 0.0, 10.0},
      {{1.0, 0.0}, 3, 3, kNoCap, 0.5, 1.3125},    {{1.0, 0.0}, 3, 3, kNoCap, -0.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bisr_sensitivity_squared(c.c, c.n, c.b, c.cap, c.momentum).value(), c.expected);
  }
  const struct {
    std::vector<double> c;
    std::uint64_t n, b;
    std::optional<std::uint64_t> cap;
    double expected;
  } normalized[] = {
      {{1.0, -0.5}, 4, 1, 0, 0.0},
      {{1.0, -0.5}, 4, 4, kNoCap, 1.0},
      {{1.0, 0.0}, 4, 2, kNoCap, 2.0},
      {{1.0, -1.0}, 4, 1, kNoCap, 16.0},  // the bound, about 16.886, is capped at k²
  };
  for (const auto& c : normalized) {
    EXPECT_EQ(bisr_normalized_sensitivity_squared(c.c, c.n, c.b, c.cap, 0.0).value(), c.expected);
  }
}

TEST(BisrSensitivity, OverflowInTheRecurrenceIsReported) {
  // Here s_t has magnitude 1e20^(t+1), which first exceeds the double range at 1e320, that is at t
  // = 15.
  const std::vector<double> c = {1e-20, 1.0};
  const char* text =
      "Numerical error: BISR forward recurrence produced a non-finite value at index 15";
  EXPECT_EQ(error_text(bisr_sensitivity_squared(c, 20, 20, kNoCap, 0.0)), text);
  EXPECT_EQ(error_text(bisr_normalized_sensitivity_squared(c, 20, 20, kNoCap, 0.0)), text);
  EXPECT_EQ(error_text(bisr_strategy_coefficients(c, 20)), text);
  // With no participation the recurrence is not run.
  EXPECT_EQ(bisr_sensitivity_squared(c, 20, 20, 0, 0.0).value(), 0.0);
  // Finite entries (1, 1e100, 1e200) whose squares overflow.
  EXPECT_EQ(
      error_text(bisr_sensitivity_squared(std::vector<double>{1.0, -1e100}, 3, 3, kNoCap, 0.0)),
      "Numerical error: BISR single-participation sensitivity is non-finite");
  // The squares of 1, 1e100 and 1e200 overflow. With min_sep 3 there is one participation, and
  // with min_sep 1 there are three, which selects which message is reported.
  EXPECT_EQ(
      error_text(bisr_sensitivity_squared(std::vector<double>{1.0, -1e100}, 3, 1, kNoCap, 0.0)),
      "Numerical error: BISR sensitivity bound is non-finite");
}

TEST(BisrSensitivity, ExactForMonotoneColumnsAndAnUpperBoundOtherwise) {
  std::mt19937_64 rng(23);
  int exact_cases = 0;
  for (std::size_t n = 1; n <= 10; ++n) {
    for (const bool monotone : {true, false}) {
      for (const double momentum : {0.0, 0.4}) {
        const std::vector<double> c = random_coefficients(rng, 2 + n % 3, monotone);
        const Matrix strategy = dense_bisr_strategy(c, n, momentum);
        const std::vector<double> s = bisr_forward_recurrence(c, n, momentum).value();
        bool non_negative_non_increasing = s[0] >= 0.0;
        for (std::size_t t = 1; t < n; ++t) {
          if (s[t] < 0.0 || s[t] > s[t - 1]) non_negative_non_increasing = false;
        }
        for (std::uint64_t b = 1; b <= n + 1; ++b) {
          for (const std::optional<std::uint64_t> cap :
               {kNoCap, std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(2)}) {
            const double truth = brute_squared_sensitivity(strategy, b, cap);
            const double got = bisr_sensitivity_squared(c, n, b, cap, momentum).value();
            const std::uint64_t k = participation_count(n, b, cap);
            // One participation is always exact (the first column is the
            // longest); several are exact when s is non-negative and
            // non-increasing.
            if (non_negative_non_increasing || k <= 1) {
              ++exact_cases;
              EXPECT_NEAR(got, truth, relative_tolerance(truth)) << n << " " << b;
            } else {
              // The factor 1 − 1e-12 leaves room for rounding in the brute-force truth.
              EXPECT_GE(got, truth * (1 - 1e-12)) << n << " " << b;
            }
          }
        }
      }
    }
  }
  // This ensures the exact branch is exercised, not just the upper-bound one.
  EXPECT_GT(exact_cases, 100);
}

TEST(BisrNormalizedSensitivity, BoundsTheNormalizedStrategy) {
  std::mt19937_64 rng(29);
  for (std::size_t n = 1; n <= 10; ++n) {
    for (const bool monotone : {true, false}) {
      const std::vector<double> c = random_coefficients(rng, 2 + n % 3, monotone);
      const Matrix normalized = normalize_columns(dense_bisr_strategy(c, n, 0.2));
      for (std::uint64_t b = 1; b <= n + 1; ++b) {
        for (const std::optional<std::uint64_t> cap : {kNoCap, std::optional<std::uint64_t>(2)}) {
          const double truth = brute_squared_sensitivity(normalized, b, cap);
          const double got = bisr_normalized_sensitivity_squared(c, n, b, cap, 0.2).value();
          // The count of participations bounds the result from above at k², since each normalized
          // column has unit norm.
          const double k = static_cast<double>(participation_count(n, b, cap));
          EXPECT_GE(got, truth * (1 - 1e-12)) << n << " " << b;
          EXPECT_LE(got, k * k);
          if (k == 1) {
            // A single participating column is unit after normalization, so the truth must be 1.
            EXPECT_NEAR(truth, 1.0, 1e-12);
          }
        }
      }
    }
  }
}

TEST(BisrSensitivity, SizeBeyondMemoryIsAnAllocationFailure) {
  const std::vector<double> c = {1.0, -0.5};
  // 2^61 doubles would need 2^64 bytes, and the maximal step count needs even more; both must
  // throw rather than return an error.
  EXPECT_THROW((void)bisr_strategy_coefficients(c, std::uint64_t{1} << 61), std::bad_alloc);
  EXPECT_THROW((void)bisr_sensitivity_squared(c, kMaxU64, 1, kNoCap, 0.0), std::bad_alloc);
}

}  // namespace
}  // namespace zelko
