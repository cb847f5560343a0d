// The cyclic Cholesky factor: bandwidth detection, storage layout, the
// refusals, and L L^T = G against dense references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "amplification/balls_in_bins/cyclic_cholesky.hpp"
#include "numerics/floats.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::error_text;

// The dense lower-triangular L of a factor.
std::vector<double> dense(const CyclicCholesky& f) {
  const std::uint64_t b = f.num_bins;
  std::vector<double> L(b * b, 0.0);
  // Column k of L is L e_k.
  for (std::uint64_t k = 0; k < b; ++k) {
    std::vector<double> e(b, 0.0);
    std::vector<double> out(b, 0.0);
    e[k] = 1.0;
    cyclic_cholesky_mul_vec(f, e, out);
    for (std::uint64_t i = 0; i < b; ++i) L[i * b + k] = out[i];
  }
  return L;
}

// A symmetric circulant-like matrix G = A A^T with A cyclically banded, so G
// is positive semi-definite with cyclic bandwidth half.
std::vector<double> cyclic_gram(std::uint64_t b, std::uint64_t half, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> A(b * b, 0.0);
  for (std::uint64_t i = 0; i < b; ++i) {
    A[i * b + i] = 2.0 + u(gen);
    for (std::uint64_t d = 1; d <= half; ++d) A[i * b + (i + d) % b] += 0.3 * u(gen);
  }
  std::vector<double> G(b * b, 0.0);
  for (std::uint64_t i = 0; i < b; ++i) {
    for (std::uint64_t j = 0; j < b; ++j) {
      double s = 0.0;
      for (std::uint64_t k = 0; k < b; ++k) s += A[i * b + k] * A[j * b + k];
      G[i * b + j] = s;
    }
  }
  return G;
}

TEST(CyclicCholesky, SmallCasesAndLayout) {
  auto one = cyclic_cholesky_new(std::vector<double>{4.0}, 1, std::nullopt);
  ASSERT_TRUE(one) << error_text(one);
  EXPECT_EQ(one->bandwidth, 0u);
  EXPECT_EQ(one->band_rows, 1u);
  EXPECT_TRUE(one->tail.empty());
  EXPECT_EQ(one->band, std::vector<double>{2.0});

  auto zero = cyclic_cholesky_new(std::vector<double>{0.0}, 1, 1.0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->band, std::vector<double>{0.0});

  auto diag = cyclic_cholesky_new(std::vector<double>{4, 0, 0, 0, 9, 0, 0, 0, 2}, 3, 1.0);
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->bandwidth, 0u);
  EXPECT_EQ(diag->band, (std::vector<double>{2.0, 3.0, std::sqrt(2.0)}));

  for (std::uint64_t b : {1u, 2u, 5u}) {
    auto zeros = cyclic_cholesky_new(std::vector<double>(b * b, 0.0), b, 1.0);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->bandwidth, 0u);
    for (double v : zeros->band) EXPECT_EQ(v, 0.0);
  }

  // Circulant tridiagonal: w = 1, b - 1 band rows (row 0 holds one value),
  // one dense tail row.
  const std::uint64_t b = 6;
  std::vector<double> G(b * b, 0.0);
  for (std::uint64_t i = 0; i < b; ++i) {
    G[i * b + i] = 3.0;
    G[i * b + (i + 1) % b] = -1.0;
    G[((i + 1) % b) * b + i] = -1.0;
  }
  auto tri = cyclic_cholesky_new(G, b, 1.0);
  ASSERT_TRUE(tri) << error_text(tri);
  EXPECT_EQ(tri->bandwidth, 1u);
  EXPECT_EQ(tri->band_rows, 5u);
  EXPECT_EQ(tri->band.size(), 10u);
  EXPECT_EQ(tri->tail.size(), 6u);
  EXPECT_EQ(tri->band[0], std::sqrt(3.0));
  EXPECT_EQ(tri->band[1], 0.0);  // row 0 has no entry left of the diagonal
  EXPECT_NE(tri->tail[0], 0.0);  // the wrap-around G[5][0] fills the tail row

  // b = 2 with a significant off-diagonal: w = 1, one band row, one tail row.
  auto two = cyclic_cholesky_new(std::vector<double>{2, 1, 1, 2}, 2, 1.0);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->bandwidth, 1u);
  EXPECT_EQ(two->band_rows, 1u);
}

TEST(CyclicCholesky, ThresholdAndUpperTriangleDecideTheBandwidth) {
  // max_diag 2, threshold 2e-6: an entry equal to it is not significant.
  const double threshold = 2.0 * 1e-6;
  auto at =
      cyclic_cholesky_new(std::vector<double>{2, 0, threshold, 0, 2, 0, threshold, 0, 2}, 3, 1.0);
  ASSERT_TRUE(at) << error_text(at);
  EXPECT_EQ(at->bandwidth, 0u);
  const double above = std::nextafter(threshold, 1.0);
  auto over = cyclic_cholesky_new(std::vector<double>{2, 0, above, 0, 2, 0, above, 0, 2}, 3, 1.0);
  ASSERT_TRUE(over) << error_text(over);
  EXPECT_EQ(over->bandwidth, 1u);  // cyclic distance of (0, 2) in b = 3 is 1

  // Significant entries below the diagonal only: w = 0, diagonal factored.
  auto lower = cyclic_cholesky_new(std::vector<double>{4, 0, 5, 9}, 2, 1.0);
  ASSERT_TRUE(lower) << error_text(lower);
  EXPECT_EQ(lower->bandwidth, 0u);
  EXPECT_EQ(lower->band, (std::vector<double>{2.0, 3.0}));
}

TEST(CyclicCholesky, Refusals) {
  struct Case {
    std::vector<double> gram;
    std::uint64_t b;
    std::optional<double> sigma;
    const char* text;
  };
  const double nan = kNaN;
  const std::vector<Case> cases = {
      {{1, 2, 3}, 2, 1.0, "Invalid parameter: Gram matrix size 3 doesn't match num_bins²=4"},
      {{}, 0, 1.0, "Invalid parameter: b must be >= 1"},
      {{1}, 1, 0.0, "Invalid parameter: sigma must be > 0, got 0"},
      {{1}, 1, -0.0, "Invalid parameter: sigma must be > 0, got -0"},
      {{1}, 1, -2.5, "Invalid parameter: sigma must be > 0, got -2.5"},
      // The size check comes before sigma, sigma before b.
      {{1, 2}, 1, -1.0, "Invalid parameter: Gram matrix size 2 doesn't match num_bins²=1"},
      {{}, 0, 0.0, "Invalid parameter: sigma must be > 0, got 0"},
      {{},
       std::uint64_t{1} << 32,
       1.0,
       "Invalid parameter: Gram matrix size 0 doesn't match num_bins²=18446744073709551616"},
      {{-1},
       1,
       std::nullopt,
       "Numerical error: Gram matrix is not positive semi-definite: pivot -1 at row 0 (b=1, "
       "cyclic bandwidth=0, max_diag=0). Refusing to regularise — the sampled covariance would "
       "not be the Gram matrix."},
      {{1, 2, 2, 1},
       2,
       1.0,
       "Numerical error: Gram matrix is not positive semi-definite: pivot -3 at row 1 (b=2, "
       "cyclic bandwidth=1, max_diag=1). Refusing to regularise — the sampled covariance would "
       "not be the Gram matrix."},
  };
  for (const Case& c : cases) {
    auto r = cyclic_cholesky_new(c.gram, c.b, c.sigma);
    EXPECT_EQ(error_text(r), c.text);
  }
  // NaN and +inf sigma pass the check.
  EXPECT_TRUE(cyclic_cholesky_new(std::vector<double>{1}, 1, nan));
  EXPECT_TRUE(cyclic_cholesky_new(std::vector<double>{1}, 1, kInf));
  // A zero pivot leaves its column zero, so G[1][0] = 1 is not reproduced.
  auto unreproduced = cyclic_cholesky_new(std::vector<double>{0, 1, 1, 5}, 2, 1.0);
  EXPECT_EQ(error_text(unreproduced),
            "Numerical error: Cholesky does not reproduce the Gram matrix: max|G - LLᵀ| = 1 "
            "(tolerance 0.00000005, b=2). The sampled covariance would not be G.");
}

TEST(CyclicCholesky, ReproducesRandomCyclicGramMatrices) {
  for (std::uint64_t b : {3u, 7u, 16u, 40u}) {
    for (std::uint64_t half : {0u, 1u, 3u}) {
      if (2 * half >= b) continue;
      const auto G = cyclic_gram(b, half, static_cast<std::uint32_t>(b * 10 + half));
      auto f = cyclic_cholesky_new(G, b, 1.0);
      ASSERT_TRUE(f) << error_text(f);
      EXPECT_EQ(f->bandwidth, half);
      const auto L = dense(*f);
      for (std::uint64_t i = 0; i < b; ++i) {
        for (std::uint64_t j = 0; j < b; ++j) {
          if (j > i) {
            EXPECT_EQ(L[i * b + j], 0.0);
            continue;
          }
          double s = 0.0;
          for (std::uint64_t k = 0; k < b; ++k) s += L[i * b + k] * L[j * b + k];
          EXPECT_NEAR(s, G[i * b + j], 1e-10) << "b " << b << " (" << i << "," << j << ")";
        }
      }
    }
  }
}

TEST(CyclicCholesky, MulVecSumsInColumnOrder) {
  const std::uint64_t b = 9;
  const auto G = cyclic_gram(b, 1, 5);
  auto f = cyclic_cholesky_new(G, b, std::nullopt);
  ASSERT_TRUE(f);
  const auto L = dense(*f);
  std::vector<double> z(b), out(b);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> n01;
  for (auto& v : z) v = n01(gen);
  cyclic_cholesky_mul_vec(*f, z, out);
  for (std::uint64_t i = 0; i < b; ++i) {
    double s = 0.0;
    for (std::uint64_t k = 0; k <= i; ++k) {
      const double t = L[i * b + k] * z[k];
      s += t;
    }
    EXPECT_EQ(out[i], s);
  }
  // Zero rows give +0.0 whatever the signs of z.
  auto zeros = cyclic_cholesky_new(std::vector<double>(4, 0.0), 2, 1.0);
  std::vector<double> neg = {-1.0, -2.0}, res(2);
  cyclic_cholesky_mul_vec(*zeros, neg, res);
  EXPECT_FALSE(std::signbit(res[0]));
  EXPECT_FALSE(std::signbit(res[1]));
}

}  // namespace
}  // namespace zelko
