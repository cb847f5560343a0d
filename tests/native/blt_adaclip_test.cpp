#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "matrix_factorization/adaclip.hpp"
#include "matrix_factorization/blt.hpp"
#include "numerics/floats.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using zelko::testing::error_text;

using Vec = std::vector<double>;

// The BLT strategy built densely: its first column is 1, c_1, …, c_{n−1} with
// c_k = Σ_i w_i·t_i^(k−1), and as a lower-triangular Toeplitz matrix its
// largest column norm is that of the first column. Long double throughout.
long double dense_blt_squared(const Vec& t, const Vec& w, std::uint64_t n) {
  long double total = 1.0L;
  std::vector<long double> power(t.size(), 1.0L);
  for (std::uint64_t k = 1; k < n; ++k) {
    long double c = 0.0L;
    for (std::size_t i = 0; i < t.size(); ++i) {
      c += static_cast<long double>(w[i]) * power[i];
      power[i] *= t[i];
    }
    total += c * c;
  }
  return total;
}

TEST(BltSensitivity, KnownValues) {
  const struct {
    Vec t, w;
    double n, expected;
  } cases[] = {
      {{}, {}, 5.0, 1.0},
      {{}, {}, kNaN, 1.0},
      {{}, {}, 0.0, 1.0},
      {{0.5}, {1.0}, 2.0, 2.0},
      {{0.5}, {1.0}, 3.0, 2.25},
      // x = 1 takes the expansion with d = 0: term = m.
      {{1.0}, {1.0}, 5.0, 5.0},
      {{-1.0}, {1.0}, 5.0, 5.0},
      // c = 2, 0, 2, 0.
      {{1.0, -1.0}, {1.0, 1.0}, 5.0, 9.0},
      // m = 0: every term vanishes.
      {{0.5, 1.0}, {3.0, -2.0}, 1.0, 1.0},
      // A decay above 1 (or below −1) gives +∞ whatever n is.
      {{1.5}, {1.0}, kNaN, kInf},
      {{0.2, 1.0000001}, {1.0, 1.0}, 10.0, kInf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blt_sensitivity_squared(c.t, c.w, c.n).value(), c.expected) << c.n;
  }
  EXPECT_DOUBLE_EQ(blt_sensitivity_squared(Vec{0.5}, Vec{1.0}, kInf).value(), 1.0 + 1.0 / 0.75);
  EXPECT_DOUBLE_EQ(blt_sensitivity_squared(Vec{0.5}, Vec{1.0}, -kInf).value(), 1.0 + 1.0 / 0.75);
}

TEST(BltSensitivity, LimitWithUnitDecays) {
  // Buffers of decay ±1 whose weights cancel leave every coefficient as the
  // other buffers make it; the long dense sum converges to the limit.
  const struct {
    Vec t, w;
  } converging[] = {
      {{1.0}, {0.0}},
      {{1.0, 1.0}, {1.0, -1.0}},
      {{1.0, 0.5}, {0.0, 1.0}},
      {{-1.0, 0.5, -1.0}, {0.25, 1.0, -0.25}},
      {{1.0, 0.9, 1.0, -1.0, -1.0}, {3.0, 0.5, -3.0, 1.0, -1.0}},
  };
  for (const auto& c : converging) {
    const double expected = static_cast<double>(dense_blt_squared(c.t, c.w, 2000));
    EXPECT_NEAR(blt_sensitivity_squared(c.t, c.w, kInf).value(), expected, 1e-14 * expected);
  }
  EXPECT_EQ(blt_sensitivity_squared(Vec{1.0}, Vec{0.0}, kInf).value(), 1.0);
  // Any other weight on them diverges.
  const struct {
    Vec t, w;
  } diverging[] = {
      {{1.0}, {1.0}},
      {{1.0, 0.5}, {1.0, -1.0}},
      {{-1.0, 0.5}, {1e-300, 1.0}},
      {{1.0, 1.0, 1.0}, {0.1, 0.2, -0.3}},
      {{1.0, 1.0}, {kInf, -kInf}},
  };
  for (const auto& c : diverging) {
    EXPECT_EQ(blt_sensitivity_squared(c.t, c.w, kInf).value(), kInf);
  }
  EXPECT_TRUE(std::isnan(blt_sensitivity_squared(Vec{1.0, 1.0}, Vec{kNaN, 1.0}, kInf).value()));
}

TEST(BltSensitivity, AgreesWithTheDenseStrategy) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> decay(-0.99, 0.99);
  std::uniform_real_distribution<double> scale(-1.0, 1.0);
  for (std::size_t length = 1; length <= 6; ++length) {
    for (int trial = 0; trial < 8; ++trial) {
      Vec t(length), w(length);
      for (auto& v : t) v = decay(rng);
      for (auto& v : w) v = scale(rng);
      for (const std::uint64_t n : {1, 2, 3, 10, 57, 400}) {
        const long double truth = dense_blt_squared(t, w, n);
        const double got = blt_sensitivity_squared(t, w, static_cast<double>(n)).value();
        EXPECT_NEAR(got, static_cast<double>(truth), 1e-12 * static_cast<double>(truth))
            << "L=" << length << " n=" << n;
      }
      // The limit: |t_i·t_j| <= 0.9801, so 20000 terms leave nothing.
      const long double limit = dense_blt_squared(t, w, 20000);
      EXPECT_NEAR(blt_sensitivity_squared(t, w, kInf).value(), static_cast<double>(limit),
                  1e-12 * static_cast<double>(limit));
    }
  }
}

TEST(BltSensitivity, ProductsOfDecaysNearOne) {
  // Where t_i·t_j >= 1 − tol the expansion replaces the cancelling quotient;
  // just outside the window the quotient is used. Both stay close to the
  // dense sum to 1e-12.
  const struct {
    Vec t, w;
    std::uint64_t n;
  } cases[] = {
      {{0.99999999}, {1.0}, 1001},
      {{0.9999999}, {1.0}, 1001},
      {{0.999999}, {1.0}, 1001},
      {{0.9999}, {1.0}, 2},
      {{0.9998}, {1.0}, 2},
      {{0.99999999, 0.9999}, {0.6, -0.4}, 5000},
      {{-0.99999999, 0.99999999}, {1.0, 1.0}, 300},
      {{0.99995}, {1.0}, 100000},
      {{0.9999}, {1.0}, 10000},
  };
  for (const auto& c : cases) {
    const long double truth = dense_blt_squared(c.t, c.w, c.n);
    EXPECT_NEAR(blt_sensitivity_squared(c.t, c.w, static_cast<double>(c.n)).value(),
                static_cast<double>(truth), 1e-12 * static_cast<double>(truth))
        << c.t[0] << " n=" << c.n;
  }
  EXPECT_NEAR(blt_sensitivity_squared(Vec{0.99999999}, Vec{1.0}, 1001.0).value(), 1000.99001, 1e-5);
  EXPECT_NEAR(blt_sensitivity_squared(Vec{0.9, 0.5}, Vec{0.3, 0.2}, 100.0).value(), 1.7451994,
              1e-7);
  EXPECT_NEAR(blt_sensitivity_squared(Vec{0.9, 0.5}, Vec{0.3, 0.2}, kInf).value(), 1.7451994, 1e-7);
}

TEST(BltSensitivity, DecaysBelowMinusOneAreUnbounded) {
  // t < −1 makes t·t > 1: the coefficients grow geometrically, which the
  // expansion around 1 would under-state (a cubic in m instead of 2.25^m).
  for (const double n : {3.0, 10.0, 100.0, kInf}) {
    EXPECT_EQ(blt_sensitivity_squared(Vec{-1.5}, Vec{1.0}, n).value(), kInf) << n;
    EXPECT_EQ(blt_sensitivity_squared(Vec{0.5, -1.01}, Vec{1.0, 0.1}, n).value(), kInf) << n;
  }
  EXPECT_GT(dense_blt_squared({-1.5}, {1.0}, 100), 1e30L);
}

TEST(BltSensitivity, RefusalsAndNaN) {
  EXPECT_EQ(error_text(blt_sensitivity_squared(Vec{0.5}, Vec{1.0, 2.0}, 3.0)),
            "Invalid parameter: buf_decay and output_scale must have the same length");
  EXPECT_EQ(error_text(blt_sensitivity_squared(Vec{}, Vec{1.0}, kNaN)),
            "Invalid parameter: buf_decay and output_scale must have the same length");
  // Fewer than one round would give a negative squared sensitivity.
  for (const double n : {0.0, 0.5, -3.0, -0.0}) {
    EXPECT_EQ(error_text(blt_sensitivity_squared(Vec{0.5}, Vec{1.0}, n)),
              "Invalid parameter: n must be >= 1")
        << n;
  }
  // A NaN that takes part makes the result NaN.
  EXPECT_TRUE(std::isnan(blt_sensitivity_squared(Vec{kNaN}, Vec{1.0}, 10.0).value()));
  EXPECT_TRUE(std::isnan(blt_sensitivity_squared(Vec{0.5, kNaN}, Vec{1.0, 1.0}, kInf).value()));
  EXPECT_TRUE(std::isnan(blt_sensitivity_squared(Vec{0.5}, Vec{kNaN}, 10.0).value()));
  EXPECT_TRUE(std::isnan(blt_sensitivity_squared(Vec{0.5}, Vec{1.0}, kNaN).value()));
  // An unbounded decay decides the result before the NaN is used.
  EXPECT_EQ(blt_sensitivity_squared(Vec{kNaN, 2.0}, Vec{1.0, 1.0}, 10.0).value(), kInf);
}

TEST(AdaclipSensitivity, ClosedForm) {
  const struct {
    double z, sigma;
    std::uint32_t k;
  } cases[] = {{1.0, 10.0, 1}, {1.0, 10.0, 4},          {2.0, 1.0, 0},  {0.7, 0.05, 3},
               {1e-3, 1e3, 1}, {5.0, 2.0, 4294967295u}, {-1.5, -0.5, 2}};
  for (const auto& c : cases) {
    const long double z = c.z, s = c.sigma;
    const long double truth = std::sqrt(1.0L / (z * z) + c.k / (4.0L * s * s));
    EXPECT_NEAR(adaclip_sensitivity(c.z, c.sigma, c.k), static_cast<double>(truth),
                2e-16 * static_cast<double>(truth))
        << c.z << " " << c.sigma << " " << c.k;
  }
  EXPECT_EQ(adaclip_sensitivity(2.0, 1.0, 0), 0.5);
  EXPECT_EQ(adaclip_sensitivity(0.0, 1.0, 1), kInf);
  EXPECT_EQ(adaclip_sensitivity(1.0, 0.0, 1), kInf);
  EXPECT_TRUE(std::isnan(adaclip_sensitivity(1.0, 0.0, 0)));
  EXPECT_TRUE(std::isnan(adaclip_sensitivity(kNaN, 1.0, 1)));
  EXPECT_TRUE(std::isnan(adaclip_sensitivity(1.0, kNaN, 1)));
}

}  // namespace
}  // namespace zelko
