/*
 * Checks a sensitivity module for matrix-factorization mechanisms. It covers participation counts
 * under a minimum separation and an optional cap, and the largest sum of a linear function over
 * valid participation patterns. It also covers banded, general-bound, single-participation,
 * fixed-epoch and Toeplitz sensitivities. Small sizes are compared with brute-force enumeration
 * from the brute namespace, using seeded generators so every run sees the same inputs. Hand-worked
 * cases pin down edge behaviour: values at the 64-bit limit, zero caps, infinities and NaN.
 * Failures are checked by their exact message through error_text.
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

#include "matrix_factorization/sensitivity.hpp"
#include "mf_brute_force.hpp"
#include "numerics/floats.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using brute::brute_linear_max;
using brute::brute_squared_sensitivity;
using brute::Matrix;
using brute::relative_tolerance;

// Largest 64-bit count, used to probe arithmetic such as rounding up or squaring n where a naive
// formula would wrap.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// An empty optional means the number of participations is not capped.
const std::optional<std::uint64_t> kNoCap = std::nullopt;

using zelko::testing::error_text;

// Caps worth trying for n rounds: none, 0, 1, 2 and one past the count.
std::vector<std::optional<std::uint64_t>> caps_for(std::uint64_t n) {
  // Rounds are 0..n-1, so at most n participations exist, and a cap of n + 1 can never bind.
  return {kNoCap, 0, 1, 2, n + 1};
}

// Draws n values uniformly from [lo, hi) with the caller's generator, so a fixed seed gives the
// same vector each run.
std::vector<double> random_vector(std::mt19937_64& rng, std::size_t n, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Participation count is the ceiling of n / b, limited by the cap. For example, n = 10 and b = 3
// allow rounds 0, 3, 6 and 9, which is 4, and a cap of 2 gives 2. The kMaxU64 rows need a
// rounding-up that does not overflow: kMaxU64 / 2 rounded up is (kMaxU64 / 2) + 1.
TEST(MfParticipationCount, CeilingCappedAndAtTheLimits) {
  struct Case {
    std::uint64_t n, b;
    std::optional<std::uint64_t> cap;
    std::uint64_t expected;
  } cases[] = {
      {10, 3, kNoCap, 4},
      {10, 3, 2, 2},
      {9, 3, kNoCap, 3},
      {0, 5, kNoCap, 0},
      {1, 100, kNoCap, 1},
      {7, 1, 0, 0},
      {kMaxU64, 1, kNoCap, kMaxU64},
      {kMaxU64, 2, kNoCap, (kMaxU64 / 2) + 1},
      {kMaxU64, kMaxU64, kNoCap, 1},
      {kMaxU64 - 1, kMaxU64, kNoCap, 1},
  };
  // Both entry points must agree. The second returns a result object, so its value is unwrapped.
  for (const auto& c : cases) {
    EXPECT_EQ(participation_count(c.n, c.b, c.cap), c.expected) << c.n << " " << c.b;
    EXPECT_EQ(minsep_true_max_participations(c.n, c.b, c.cap).value(), c.expected);
  }
  // A zero separation is refused even when n is 0, so that check does not depend on the round
  // count.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{10}}) {
    EXPECT_EQ(error_text(minsep_true_max_participations(n, 0, kNoCap)),
              "Invalid parameter: min_sep must be >= 1");
  }
}

TEST(MfParticipationCount, IsTheLargestPatternSize) {
  // Separations up to n + 2 include ones larger than n, which leave at most one participation.
  for (std::uint64_t n = 0; n <= 12; ++n) {
    for (std::uint64_t b = 1; b <= n + 2; ++b) {
      for (const auto cap : caps_for(n)) {
        std::uint64_t largest = 0;
        brute::for_each_pattern(n, b, brute::cap_or_unbounded(cap), [&](const auto& rounds) {
          largest = std::max<std::uint64_t>(largest, rounds.size());
        });
        // The count must equal the size of the largest pattern the brute-force enumerator produces
        // under the same cap.
        EXPECT_EQ(participation_count(n, b, cap), largest) << n << " " << b;
      }
    }
  }
}

TEST(MfVecSens, MatchesEveryPatternByBruteForce) {
  // Fixed seed so a failing case can be reproduced.
  std::mt19937_64 rng(20240601);
  for (std::size_t n = 1; n <= 12; ++n) {
    for (int trial = 0; trial < 3; ++trial) {
      // Mostly positive, some negative entries: the empty pattern and the
      // choice between overlapping candidates both matter.
      const std::vector<double> x = random_vector(rng, n, -0.5, 1.0);
      for (std::uint64_t b = 1; b <= n + 1; ++b) {
        for (const auto cap : caps_for(n)) {
          const double expected = brute_linear_max(x, b, cap);
          // Compared within a tolerance scaled to the expected magnitude, since the summation
          // order may differ from brute force.
          const double got = max_participation_for_linear_fn(x, b, cap).value();
          EXPECT_NEAR(got, expected, relative_tolerance(expected)) << n << " " << b;
        }
      }
    }
  }
}

// Worked cases: for {1, 2, 3} with b = 2, rounds 0 and 2 give 4, and b = 1 takes all three for 6.
// For {5, 1, 1, 5}, b = 3 allows rounds 0 and 3 for 10, while b = 4 allows only one round, so 5.
// All-negative input picks the empty pattern, 0. A −∞ entry is simply skipped, and +∞ is returned.
// An empty vector gives 0 even with separation 0.
TEST(MfVecSens, KnownValues) {
  struct Case {
    std::vector<double> x;
    std::uint64_t b;
    std::optional<std::uint64_t> cap;
    double expected;
  } cases[] = {
      {{1.0, 2.0, 3.0}, 2, kNoCap, 4.0},
      {{1.0, 2.0, 3.0}, 1, kNoCap, 6.0},
      {{1.0, 2.0, 3.0}, 1, 0, 0.0},
      {{5.0, 1.0, 1.0, 5.0}, 3, kNoCap, 10.0},
      {{5.0, 1.0, 1.0, 5.0}, 4, kNoCap, 5.0},
      {{-1.0, -2.0}, 1, kNoCap, 0.0},
      {{}, 0, kNoCap, 0.0},
      // A min_sep far beyond n acts as min_sep = n: one participation, and
      // no work vector that grows with min_sep.
      {{5.0, 1.0, 7.0}, kMaxU64, kNoCap, 7.0},
      {{5.0, 1.0, 7.0}, kMaxU64 - 1, 3, 7.0},
      {{kInf, 1.0}, 1, kNoCap, kInf},
      {{-kInf, 1.0}, 1, kNoCap, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(max_participation_for_linear_fn(c.x, c.b, c.cap).value(), c.expected);
  }
  // Unlike the empty vector above, a non-empty vector with separation 0 is refused.
  EXPECT_EQ(error_text(max_participation_for_linear_fn(std::vector<double>{1.0}, 0, kNoCap)),
            "Invalid parameter: min_sep must be >= 1");
}

TEST(MfVecSens, NaNReachesTheResult) {
  // A NaN must never leave a smaller finite maximum behind it: here 3.0
  // (or 1.0 alone) would under-state the unknown entry.
  EXPECT_TRUE(std::isnan(
      max_participation_for_linear_fn(std::vector<double>{1.0, kNaN, 3.0, 0.0}, 3, kNoCap)
          .value()));
  EXPECT_TRUE(std::isnan(
      max_participation_for_linear_fn(std::vector<double>{-1.0, kNaN}, 2, kNoCap).value()));
  EXPECT_TRUE(
      std::isnan(max_participation_for_linear_fn(std::vector<double>{kNaN}, 1, kNoCap).value()));
  EXPECT_TRUE(
      std::isnan(banded_sensitivity(std::vector<double>{1.0, kNaN, 3.0, 0.0}, 3, kNoCap).value()));
  EXPECT_TRUE(std::isnan(banded_sensitivity(std::vector<double>{-1.0, kNaN}, 2, kNoCap).value()));
  // Wherever the NaN sits and whatever the separation.
  for (std::size_t at = 0; at < 6; ++at) {
    // The cap of 1 and no cap are both tried, so NaN must win even when only one entry can be
    // chosen.
    for (std::uint64_t b = 1; b <= 7; ++b) {
      std::vector<double> x = {4.0, -1.0, 2.0, 0.5, 3.0, -2.0};
      x[at] = kNaN;
      EXPECT_TRUE(std::isnan(max_participation_for_linear_fn(x, b, 1).value())) << at << " " << b;
      EXPECT_TRUE(std::isnan(max_participation_for_linear_fn(x, b, kNoCap).value()));
    }
  }
  // With no participation at all no value is used, NaN included.
  EXPECT_EQ(max_participation_for_linear_fn(std::vector<double>{kNaN}, 1, 0).value(), 0.0);
}

TEST(MfBandedSensitivity, ExactForBandedStrategiesByBruteForce) {
  // A lower-triangular C with fewer than b bands: columns b apart have
  // disjoint supports, so ‖C·u‖² is the sum of the diagonal Gram entries.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n = 1; n <= 10; ++n) {
    for (std::uint64_t b = 1; b <= n; ++b) {
      // Only entries with i − j < b are filled, so each column's support spans at most b rows.
      Matrix c(n, std::vector<double>(n, 0.0));
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j)
          if (i - j < b) c[i][j] = u(rng);
      const Matrix gram = brute::multiply(brute::transpose(c), c);
      std::vector<double> diag(n);
      // The diagonal of CᵀC holds the squared column norms, which is all banded_sensitivity
      // receives.
      for (std::size_t i = 0; i < n; ++i) diag[i] = gram[i][i];
      for (const auto cap : caps_for(n)) {
        // Brute force returns a squared value, while banded_sensitivity returns the norm itself,
        // hence the square root.
        const double expected = std::sqrt(brute_squared_sensitivity(c, b, cap));
        const double got = banded_sensitivity(diag, b, cap).value();
        EXPECT_NEAR(got, expected, relative_tolerance(expected)) << n << " " << b;
      }
    }
  }
}

TEST(MfBandedSensitivity, KnownValuesAndChecks) {
  EXPECT_DOUBLE_EQ(banded_sensitivity(std::vector<double>{1.0, 1.0, 1.0, 1.0}, 2, kNoCap).value(),
                   std::sqrt(2.0));
  EXPECT_EQ(error_text(banded_sensitivity(std::vector<double>{}, 0, kNoCap)),
            "Invalid parameter: gram_diag must be non-empty");
  EXPECT_EQ(error_text(banded_sensitivity(std::vector<double>{1.0}, 0, kNoCap)),
            "Invalid parameter: min_sep must be >= 1");
}

TEST(MfGeneralSensitivityBound, NeverBelowTheTrueSensitivity) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n = 1; n <= 9; ++n) {
    Matrix c(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) c[i][j] = u(rng);
    const Matrix gram = brute::multiply(brute::transpose(c), c);
    const std::vector<double> flat = brute::flatten(gram);
    for (std::uint64_t b = 1; b <= n + 1; ++b) {
      for (const auto cap : caps_for(n)) {
        // Takes the Gram matrix flattened row by row, with n as its side length.
        const double bound = general_sensitivity_upper_bound(flat, n, b, cap).value();
        // Stronger than ‖C·u‖: the bound also covers uᵀ|X|u.
        double worst_abs = 0.0;
        brute::for_each_pattern(n, b, brute::cap_or_unbounded(cap), [&](const auto& rounds) {
          double total = 0.0;
          for (const auto i : rounds)
            for (const auto j : rounds) total += std::fabs(gram[i][j]);
          worst_abs = std::max(worst_abs, total);
        });
        const double truth = brute_squared_sensitivity(c, b, cap);
        // Sanity check that the absolute-value total bounds the true squared sensitivity, with
        // slack for rounding.
        EXPECT_LE(truth, worst_abs * (1 + 1e-12) + 1e-15);
        // The bound may be loose but must not fall below the square root of the worst absolute
        // total.
        EXPECT_GE(bound, std::sqrt(worst_abs) * (1 - 1e-12)) << n << " " << b;
      }
    }
  }
}

TEST(MfGeneralSensitivityBound, ExactForDiagonalGram) {
  // Orthogonal columns: each row bound is |X_rr| and the bound is exact.
  std::mt19937_64 rng(12);
  for (std::size_t n = 1; n <= 10; ++n) {
    const std::vector<double> diag = random_vector(rng, n, 0.1, 2.0);
    std::vector<double> flat(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) flat[i * n + i] = diag[i];
    for (std::uint64_t b = 1; b <= n; ++b) {
      for (const auto cap : caps_for(n)) {
        // With a diagonal Gram, the bound reduces to the best pattern sum over the diagonal.
        const double expected = std::sqrt(brute_linear_max(diag, b, cap));
        EXPECT_NEAR(general_sensitivity_upper_bound(flat, n, b, cap).value(), expected,
                    relative_tolerance(expected));
      }
    }
  }
}

TEST(MfGeneralSensitivityBound, KnownValuesChecksAndNaN) {
  const std::vector<double> x = {1.0, 0.5, 0.5, 1.0};
  // For X = [[1, .5], [.5, 1]] with b = 1, both rounds participate and the sum of all |X| entries
  // is 3, giving √3. With b = 2, only one round participates, giving 1. The 1×1 entry −4 is taken
  // in absolute value, giving 2.
  EXPECT_DOUBLE_EQ(general_sensitivity_upper_bound(x, 2, 1, kNoCap).value(), std::sqrt(3.0));
  EXPECT_EQ(general_sensitivity_upper_bound(x, 2, 2, kNoCap).value(), 1.0);
  EXPECT_EQ(general_sensitivity_upper_bound(std::vector<double>{-4.0}, 1, 1, kNoCap).value(), 2.0);
  EXPECT_TRUE(std::isnan(
      general_sensitivity_upper_bound(std::vector<double>{1.0, kNaN, 0.5, 1.0}, 2, 1, kNoCap)
          .value()));
  // The failure rows show the check order: n = 0 is reported before the length mismatch and the
  // separation, and the separation is checked after the length. The message shows the full square
  // of n, not the wrapped 64-bit product.
  const struct {
    std::vector<double> gram;
    std::uint64_t n, b;
    const char* text;
  } failures[] = {
      {{1.0, 2.0, 3.0}, 2, 1, "Invalid parameter: gram_matrix length 3 doesn't match n*n = 4"},
      {{1.0, 2.0, 3.0}, 0, 0, "Invalid parameter: matrix dimension n must be > 0"},
      {{1.0}, 1, 0, "Invalid parameter: min_sep must be >= 1"},
      // 2^32 squared wraps to 0 in 64 bits; the empty list must still not match.
      {{},
       std::uint64_t{1} << 32,
       1,
       "Invalid parameter: gram_matrix length 0 doesn't match n*n = 18446744073709551616"},
      {{},
       kMaxU64,
       1,
       "Invalid parameter: gram_matrix length 0 doesn't match n*n = "
       "340282366920938463426481119284349108225"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_text(general_sensitivity_upper_bound(f.gram, f.n, f.b, kNoCap)), f.text);
  }
}

// The result is the largest norm as given, so a negative maximum such as −1 is returned. The
// finiteness check applies to that maximum: {−∞, 2} passes, while {−∞} alone is refused.
TEST(MfSingleParticipation, LargestNormAndNonFiniteRefusals) {
  const struct {
    std::vector<double> norms;
    double expected;
  } values[] = {
      {{3.0, 5.0, 4.0}, 5.0},
      {{-3.0, -1.0}, -1.0},
      {{-kInf, 2.0}, 2.0},
      {{0.0}, 0.0},
  };
  for (const auto& v : values)
    EXPECT_EQ(single_participation_sensitivity(v.norms).value(), v.expected);
  // A NaN norm could be the largest: the NaN maximum is refused like an
  // infinite one, never replaced by the largest of the others.
  const std::vector<double> refused[] = {{2.0, kNaN}, {kNaN, 2.0}, {kNaN}, {-kInf}, {1.0, kInf}};
  for (const auto& norms : refused) {
    EXPECT_EQ(error_text(single_participation_sensitivity(norms)),
              "Invalid parameter: column_norms contains non-finite values");
  }
  EXPECT_EQ(error_text(single_participation_sensitivity(std::vector<double>{})),
            "Invalid parameter: column_norms must be non-empty");
}

TEST(MfSingleParticipation, LargestDenseColumnNorm) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n = 1; n <= 8; ++n) {
    Matrix c(n, std::vector<double>(n, 0.0));
    for (auto& row : c)
      for (auto& e : row) e = u(rng);
    std::vector<double> norms(n);
    for (std::size_t j = 0; j < n; ++j)
      norms[j] = std::sqrt(brute::squared_norm_of_columns_sum(c, {j}));
    // A separation of n with a cap of 1 allows a single participation, so the brute-force value is
    // the largest single column norm.
    const double expected = std::sqrt(brute_squared_sensitivity(c, n, 1));
    EXPECT_NEAR(single_participation_sensitivity(norms).value(), expected,
                relative_tolerance(expected));
  }
}

TEST(MfFixedEpoch, MatchesDenseStrategyWithNonNegativeGram) {
  // With non-negative C, |X| = X and the result is max over residues of
  // ‖C·u_r‖, the sensitivity of the fixed-order epoch scheme.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t n = 1; n <= 12; ++n) {
    Matrix c(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) c[i][j] = u(rng);
    const std::vector<double> flat = brute::flatten(brute::multiply(brute::transpose(c), c));
    for (std::uint64_t epochs = 1; epochs <= n; ++epochs) {
      if (n % epochs != 0) continue;
      // Each epoch has s rounds, and residue r participates in rounds r, r + s, r + 2s and so on.
      const std::uint64_t s = n / epochs;
      double worst = 0.0;
      for (std::uint64_t r = 0; r < s; ++r) {
        std::vector<std::uint64_t> rounds;
        for (std::uint64_t e = 0; e < epochs; ++e) rounds.push_back(r + e * s);
        worst = std::max(worst, brute::squared_norm_of_columns_sum(c, rounds));
      }
      const double expected = std::sqrt(worst);
      EXPECT_NEAR(fixed_epoch_sensitivity(flat, n, epochs).value(), expected,
                  relative_tolerance(expected))
          << n << " " << epochs;
    }
  }
}

TEST(MfFixedEpoch, KnownValuesChecksAndNaN) {
  // For Gram {4, 1, 1, 9} with one epoch, each round stands alone and max(4, 9) gives 3. With two
  // epochs, both rounds join, and 4 + 1 + 1 + 9 = 15. Negative off-diagonals give the same 15
  // because absolute values are summed.
  EXPECT_EQ(fixed_epoch_sensitivity(std::vector<double>{4.0, 1.0, 1.0, 9.0}, 2, 1).value(), 3.0);
  EXPECT_EQ(fixed_epoch_sensitivity(std::vector<double>{4.0, 1.0, 1.0, 9.0}, 2, 2).value(),
            std::sqrt(15.0));
  EXPECT_EQ(fixed_epoch_sensitivity(std::vector<double>{4.0, -1.0, -1.0, 9.0}, 2, 2).value(),
            std::sqrt(15.0));
  EXPECT_EQ(fixed_epoch_sensitivity(std::vector<double>{kInf}, 1, 1).value(), kInf);
  // A NaN total is carried to the result rather than losing to 0.0 or to a
  // smaller finite total.
  EXPECT_TRUE(std::isnan(fixed_epoch_sensitivity(std::vector<double>{kNaN}, 1, 1).value()));
  EXPECT_TRUE(
      std::isnan(fixed_epoch_sensitivity(std::vector<double>{4.0, 0.0, 0.0, kNaN}, 2, 1).value()));
  EXPECT_TRUE(
      std::isnan(fixed_epoch_sensitivity(std::vector<double>{kNaN, 0.0, 0.0, 9.0}, 2, 1).value()));
  // Check order shown by the rows: n = 0 before epochs, epochs = 0 before the length mismatch, and
  // divisibility before length. At kMaxU64, epochs divides n, so the length mismatch is what gets
  // reported.
  const struct {
    std::vector<double> gram;
    std::uint64_t n, epochs;
    const char* text;
  } failures[] = {
      {{1.0, 2.0, 3.0, 4.0}, 2, 3, "Invalid parameter: epochs 3 must divide n 2"},
      {{1.0, 2.0, 3.0, 4.0}, 3, 2, "Invalid parameter: epochs 2 must divide n 3"},
      {{1.0, 2.0, 3.0}, 2, 1, "Invalid parameter: gram_matrix length 3 doesn't match n*n = 4"},
      {{1.0}, 0, 0, "Invalid parameter: matrix dimension n must be > 0"},
      {{1.0}, 4, 0, "Invalid parameter: epochs must be > 0"},
      {{},
       std::uint64_t{1} << 32,
       1,
       "Invalid parameter: gram_matrix length 0 doesn't match n*n = 18446744073709551616"},
      {{},
       kMaxU64,
       kMaxU64,
       "Invalid parameter: gram_matrix length 0 doesn't match n*n = "
       "340282366920938463426481119284349108225"},
  };
  for (const auto& f : failures)
    EXPECT_EQ(error_text(fixed_epoch_sensitivity(f.gram, f.n, f.epochs)), f.text);
}

// Non-negative, non-increasing coefficients of random length (possibly
// shorter or longer than n).
std::vector<double> random_decreasing(std::mt19937_64& rng, std::size_t length) {
  std::uniform_real_distribution<double> u(0.3, 1.0);
  std::vector<double> w(length);
  // Starting from 1.5 and multiplying by a factor in [0.3, 1) each step keeps every value positive
  // and below the one before.
  double value = 1.5;
  for (auto& x : w) {
    value *= u(rng);
    x = value;
  }
  return w;
}

TEST(MfToeplitzSensitivity, ClosedFormEqualsBruteForce) {
  std::mt19937_64 rng(13);
  for (std::size_t n = 1; n <= 11; ++n) {
    // Lengths shorter than, equal to and longer than n check that coefficients beyond n are
    // ignored and missing ones count as zero.
    for (const std::size_t length : {std::size_t{1}, n / 2 + 1, n, n + 3}) {
      const std::vector<double> w = random_decreasing(rng, length);
      // Builds the dense lower-triangular Toeplitz matrix whose k-th subdiagonal is w[k], for
      // brute-force comparison.
      const Matrix c = brute::lower_toeplitz(w, n);
      for (std::uint64_t b = 1; b <= n + 1; ++b) {
        for (const auto cap : caps_for(n)) {
          const double expected = brute_squared_sensitivity(c, b, cap);
          const double got = toeplitz_minsep_sensitivity_squared_core(w, n, b, cap).value();
          EXPECT_NEAR(got, expected, relative_tolerance(expected)) << n << " " << b;
        }
      }
    }
  }
}

// Worked cases: w = {1, .5}, n = 4, b = 2 uses rounds 0 and 2. Their column sum is [1, .5, 1, .5],
// whose squared norm is 2.5. With a cap of 1, a single column [1, .5] gives 1.25. Likewise w =
// {1}, n = 5, b = 2 covers rounds 0, 2 and 4 for 3. A huge b leaves one participation, 1.25.
TEST(MfToeplitzSensitivity, KnownValues) {
  const struct {
    std::vector<double> w;
    std::uint64_t n, b;
    std::optional<std::uint64_t> cap;
    double expected;
  } cases[] = {
      {{1.0}, 3, 1, kNoCap, 3.0},
      {{1.0, 0.5}, 4, 2, kNoCap, 2.5},
      {{1.0, 0.5}, 4, 2, 1, 1.25},
      {{1.0}, 5, 2, kNoCap, 3.0},
      {{1.0, 0.5}, 2, 1000000000000, kNoCap, 1.25},
      {{1.0, 0.5}, 2, kMaxU64, kNoCap, 1.25},
      {{1.0, 0.5}, 2, kMaxU64, 0, 0.0},
      {{}, 4, 1, kNoCap, 0.0},
      {{1.0, 0.5}, 4, 1, 0, 0.0},
      {{kInf}, 3, 1, kNoCap, kInf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toeplitz_minsep_sensitivity_squared_core(c.w, c.n, c.b, c.cap).value(), c.expected);
  }
  // Capped at zero participations, an infinite entry gives ∞ − ∞.
  EXPECT_TRUE(std::isnan(
      toeplitz_minsep_sensitivity_squared_core(std::vector<double>{kInf}, 3, 1, 0).value()));
  // NaN passes the checks (hiding the increase) and reaches the result.
  EXPECT_TRUE(std::isnan(
      toeplitz_minsep_sensitivity_squared_core(std::vector<double>{1.0, kNaN, 2.0}, 3, 1, kNoCap)
          .value()));
  EXPECT_TRUE(std::isnan(
      toeplitz_minsep_sensitivity_squared_core(std::vector<double>{kNaN}, 1, 1, kNoCap).value()));
}

// The rows show the validation order: n first, then the separation, then non-negativity over all
// coefficients, then monotonicity. That is why {2, 3, −1} reports the negative value rather than
// the increase at index 1.
TEST(MfToeplitzSensitivity, ChecksInOrder) {
  const struct {
    std::vector<double> w;
    std::uint64_t n, b;
    const char* text;
  } failures[] = {
      {{1.0, 2.0},
       2,
       1,
       "Invalid parameter: coef must be non-increasing, found increase at index 1"},
      {{2.0, 3.0, -1.0}, 3, 1, "Invalid parameter: coef must be non-negative, found -1"},
      // Coefficients beyond n are still checked.
      {{1.0, 0.5, 0.7},
       1,
       1,
       "Invalid parameter: coef must be non-increasing, found increase at index 2"},
      {{-1.0}, 0, 0, "Invalid parameter: n must be > 0"},
      {{-1.0}, 1, 0, "Invalid parameter: min_sep must be >= 1"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_text(toeplitz_minsep_sensitivity_squared_core(f.w, f.n, f.b, kNoCap)), f.text);
  }
  // −0.0 counts as non-negative and not as an increase. With n = 2 and b = 1, both columns sum to
  // [1, 1], giving 2.
  EXPECT_EQ(toeplitz_minsep_sensitivity_squared_core(std::vector<double>{1.0, -0.0}, 2, 1, kNoCap)
                .value(),
            2.0);
}

// The Toeplitz computation allocates storage that grows with n, so a size that cannot fit in
// memory throws std::bad_alloc instead of returning an error result.
TEST(MfToeplitzSensitivity, SizeBeyondMemoryIsAnAllocationFailure) {
  const std::vector<double> w = {1.0, 0.5};
  EXPECT_THROW((void)toeplitz_minsep_sensitivity_squared_core(w, std::uint64_t{1} << 61, 1, kNoCap),
               std::bad_alloc);
  EXPECT_THROW((void)toeplitz_minsep_sensitivity_squared_core(w, kMaxU64, kMaxU64, kNoCap),
               std::bad_alloc);
}

}  // namespace
}  // namespace zelko
