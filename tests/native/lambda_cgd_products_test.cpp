// The λ-CGD sums that skip work must return the floats of the sums that do
// all of it: each reference below is the stated loop, written out.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "matrix_factorization/gram_matrix_bins.hpp"
#include "matrix_factorization/lambda_cgd.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/power.hpp"

namespace zelko {
namespace {

// Signals a strategy with no stable length, so the first test skips it; it is also the top of the
// length range tried there.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Strategies whose products take every form: no momentum, no correlation,
// separated roots, nearly equal and equal roots (short and long repeated-root
// sums), roots near one, and values so small that their products underflow.
const std::pair<double, double> kStrategies[] = {
    {0.5, 0.0},         {0.9, 0.0},        {0.99999, 0.0},     {1.0 - 1e-9, 0.0}, {0.0, 0.5},
    {0.0, 0.9999},      {0.0, 1.0 - 1e-9}, {0.5, 0.4},         {0.5, 0.6},        {0.3, 0.9},
    {0.9, 0.9},         {0.5, 0.5},        {0.5, 0.5 + 1e-11}, {0.99, 0.99},      {0.999, 0.99},
    {0.9, 0.9 + 3e-11}, {1e-200, 0.5},     {0.5, 1e-200},      {1e-200, 1e-200},  {0.01, 0.02},
    {0.7, 0.25},        {1.0 - 1e-6, 0.5}, {0.95, 0.05},
};

// Compares bit patterns rather than values, so 0.0 and -0.0 differ and close floats fail. The
// tests demand the exact float, not a near one.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The listed strategies and random ones: uniform, near one, equal and nearly
// equal roots.
std::vector<std::pair<double, double>> strategies_with_random_ones() {
  // Starts from the 23 listed strategies, then appends six pairs in each of 60 rounds, giving 383
  // in all.
  std::vector<std::pair<double, double>> all(std::begin(kStrategies), std::end(kStrategies));
  // A fixed seed gives the same random strategies on every run, so a failure can be reproduced.
  std::mt19937_64 generator(20261216);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Returns 1 − 10^−e with e uniform in [1, 12). For example, a draw of 0.5 gives e = 6.5, about 1
  // − 3.2e-7.
  const auto near_one = [&] { return 1.0 - std::pow(10.0, -1.0 - 11.0 * unit(generator)); };
  for (int i = 0; i < 60; ++i) {
    const double u = unit(generator), v = unit(generator), w = near_one();
    all.push_back({u, v});
    all.push_back({w, u});
    all.push_back({u, u});
    all.push_back({w, w});
    // The second root lies up to 1e-11 above w. It is clamped to the largest double below 1, so
    // the momentum stays under 1.
    all.push_back({w, std::min(std::nextafter(1.0, 0.0), w + 1e-11 * unit(generator))});
    all.push_back({near_one(), near_one()});
  }
  return all;
}

// For each strategy with a stable length, the product at that length is the reference. Every
// longer length must give those same bits: 300 consecutive ones, a geometric climb, and the
// largest that fits with the gap.
TEST(LambdaCgdProducts, PastTheStableLengthEveryLengthGivesTheSameFloat) {
  for (const auto& [lambda, beta] : strategies_with_random_ones()) {
    const std::uint64_t stable = lambda_cgd_stable_length(lambda, beta);
    if (stable == kMaxU64) continue;
    const std::uint64_t gaps[] = {0, 1, 2, 3, 7, 16, 100, 1000, 123456, std::uint64_t{1} << 40};
    for (const std::uint64_t d : gaps) {
      bool by_recurrence = false;
      // The flag reports that the product took the recurrence. Gaps that do are not checked here.
      const double at_stable = lambda_cgd_gap_product(d, stable, lambda, beta, &by_recurrence);
      if (by_recurrence) continue;
      std::vector<std::uint64_t> lengths;
      for (std::uint64_t m = stable; m < stable + 300; ++m) lengths.push_back(m);
      // m grows as 3m + 1 (100, 301, 904, …). The loop stops before m reaches a third of 2^64, so
      // the multiplication cannot overflow.
      for (std::uint64_t m = stable; m < kMaxU64 / 3; m = m * 3 + 1) lengths.push_back(m);
      // The largest m for which d + m still fits in 64 bits.
      lengths.push_back(kMaxU64 - d);
      for (const std::uint64_t m : lengths) {
        // For large gaps that last length can fall below the stable length. Only lengths at or
        // past it are held to the reference.
        if (m < stable) continue;
        ASSERT_TRUE(same_bits(lambda_cgd_gap_product(d, m, lambda, beta, nullptr), at_stable))
            << "lambda " << lambda << " beta " << beta << " d " << d << " m " << m << " stable "
            << stable;
      }
    }
  }
}

// With stride s, the object must give the same bits as a fresh gap product for gaps that are
// multiples of s. Gaps come out of order, and 5 comes twice, so both first requests and repeats
// are checked.
TEST(LambdaCgdProducts, KeptValuesAreTheProductsThemselves) {
  for (const auto& [lambda, beta] : kStrategies) {
    for (const std::uint64_t stride : {std::uint64_t{1}, std::uint64_t{3}}) {
      LambdaCgdProducts products(lambda, beta, stride);
      // Lengths on both sides of the stable length, gaps asked for in any order.
      for (std::uint64_t m : {1ULL, 2ULL, 5ULL, 60ULL, 400ULL, 1100ULL, 5000ULL, 1ULL << 33}) {
        for (std::uint64_t j : {0ULL, 5ULL, 1ULL, 40ULL, 2ULL, 700ULL, 5ULL}) {
          const std::uint64_t d = j * stride;
          ASSERT_TRUE(
              same_bits(products(d, m), lambda_cgd_gap_product(d, m, lambda, beta, nullptr)))
              << lambda << " " << beta << " d " << d << " m " << m;
        }
      }
    }
  }
}

// Steps y by a factor of 1.37 from −40 until it passes −1e300. Every value must give exactly −1.
TEST(LambdaCgdProducts, SaturatedExpm1IsMinusOne) {
  // The stable length of the near-one forms relies on it.
  for (double y = -40.0; y > -1e300; y *= 1.37) ASSERT_EQ(std::expm1(y), -1.0) << y;
  EXPECT_EQ(std::expm1(-std::numeric_limits<double>::max()), -1.0);
}

// Gaps step by 1 up to 300, then by 37 up to 3000. The bound must never rise as the gap grows, and
// a quarter of it must cover every product for lengths 1 to 2^50.
TEST(LambdaCgdProductBound, BoundsEveryProductAndNeverRises) {
  for (const auto& [lambda, beta] : strategies_with_random_ones()) {
    const LambdaCgdProductBound bound(lambda, beta);
    long double previous = std::numeric_limits<long double>::infinity();
    for (std::uint64_t d = 0; d < 3000; d += (d < 300 ? 1 : 37)) {
      const long double at = bound(d);
      ASSERT_LE(at, previous) << lambda << " " << beta << " d " << d;
      previous = at;
      for (const std::uint64_t m : {1ULL, 2ULL, 10ULL, 100ULL, 1000ULL, 100000ULL, 1ULL << 50}) {
        const double product = lambda_cgd_gap_product(d, m, lambda, beta, nullptr);
        // A quarter of the bound holds up to the forms' rounding (which near
        // one reaches a few units of 2^-53 over 1 − ρ²): the rest is the
        // margin that the sums rely on.
        ASSERT_LE(static_cast<long double>(product), at / 4.0L * (1.0L + 1e-6L))
            << std::hexfloat << lambda << " " << beta << " d " << d << " m " << m << " " << product
            << " " << at;
      }
    }
  }
}

// The sums as stated: every ordered pair of 0, b, …, (k − 1)·b.
double pairwise_by_loop(double lambda, double beta, std::uint64_t n, std::uint64_t b,
                        std::uint64_t k, bool normalized) {
  // Each participation's norm is the square root of its diagonal inner product at step a·b.
  std::vector<double> norms;
  for (std::uint64_t a = 0; a < k; ++a)
    norms.push_back(std::sqrt(lambda_cgd_column_inner_product(n, a * b, a * b, lambda, beta)));
  double total = 0.0;
  // Both (a, c) and (c, a) are added, one rounding per addition, in row order. With k = 2 the
  // order is (0,0), (0,1), (1,0), (1,1). The library sum must reproduce that order bit for bit.
  for (std::uint64_t a = 0; a < k; ++a) {
    for (std::uint64_t c = 0; c < k; ++c) {
      // The inner product is called with the lower step first, hence the min and max.
      const double product =
          lambda_cgd_column_inner_product(n, std::min(a, c) * b, std::max(a, c) * b, lambda, beta);
      total = total + (normalized ? product / (norms[a] * norms[c]) : product);
    }
  }
  return total;
}

TEST(LambdaCgdPairwiseSum, SameFloatAsEveryPairAdded) {
  struct Size {
    std::uint64_t n, b;
  } sizes[] = {{1, 1},    {2, 1},    {10, 1},    {37, 3},      {300, 1}, {600, 1},
               {1000, 7}, {1500, 3}, {5000, 50}, {4099, 4098}, {7, 10}};
  for (const auto& [lambda, beta] : kStrategies) {
    for (const auto& [n, b] : sizes) {
      const std::uint64_t all = participation_count(n, b, std::nullopt);
      // Tries every participation, at most three, and about half. k = 0 is skipped.
      for (const std::uint64_t k : {all, std::min<std::uint64_t>(all, 3), (all + 1) / 2}) {
        if (k == 0) continue;
        // Passing these norms makes the sum divide each product by its two column norms, as the
        // normalized loop does.
        const std::vector<double> norms = lambda_cgd_column_norms(n, k, b, lambda, beta);
        const double plain = lambda_cgd_pairwise_sum(lambda, beta, n, b, k, nullptr);
        const double scaled = lambda_cgd_pairwise_sum(lambda, beta, n, b, k, &norms);
        ASSERT_TRUE(same_bits(plain, pairwise_by_loop(lambda, beta, n, b, k, false)))
            << lambda << " " << beta << " n " << n << " b " << b << " k " << k;
        ASSERT_TRUE(same_bits(scaled, pairwise_by_loop(lambda, beta, n, b, k, true)))
            << lambda << " " << beta << " n " << n << " b " << b << " k " << k;
      }
    }
  }
}

TEST(LambdaCgdPairwiseSum, SensitivitiesKeepTheirFloats) {
  // Through the public functions, with momentum (no closed form) and caps.
  const std::optional<std::uint64_t> caps[] = {std::nullopt, 1, 2, 5};
  for (const auto& [lambda, beta] : kStrategies) {
    if (beta == 0.0 && lambda != 0.0) continue;  // closed forms past ten rounds
    for (const auto& cap : caps) {
      const std::uint64_t n = 700, b = 3;
      // The cap limits k. The core sensitivity under that cap must equal the loop's first-pattern
      // sum exactly.
      const std::uint64_t k = participation_count(n, b, cap);
      EXPECT_TRUE(same_bits(lambda_cgd_sensitivity_squared_core(lambda, n, b, cap, beta).value(),
                            pairwise_by_loop(lambda, beta, n, b, k, false)));
    }
  }
}

// The Gram matrix as stated: every pair of steps of every pair of bins, the
// rule deciding each.
std::vector<double> gram_by_loop(double lambda, std::uint64_t n, std::uint64_t b,
                                 std::optional<std::uint64_t> cap, bool normalized, double beta) {
  const std::uint64_t epochs = participation_count(n, b, cap);
  std::vector<double> g(b * b, 0.0);
  // With no participations (for example cap 0), the b×b matrix stays all zero.
  if (epochs == 0) return g;
  // The larger root sets the decay. A pair is dropped when ρ^gap/(1 − ρ²) < 1e-15; when ρ is 0,
  // only p == q is kept. For ρ = 0.01, gap 7 gives about 1e-14 and is kept, while gap 8 gives
  // about 1e-16 and is dropped.
  const double rho = std::max(lambda, beta);
  std::vector<double> norms;
  // Norms are kept for the first min(epochs·b, n) steps, which the callback indexes by step.
  for (std::uint64_t c = 0; c < std::min(epochs * b, n); ++c)
    norms.push_back(std::sqrt(lambda_cgd_column_inner_product(n, c, c, lambda, beta)));
  // The callback returns the contribution of one step pair, either zero or its (optionally
  // normalized) inner product.
  fill_bin_gram(g, b, n, epochs, [&](std::uint64_t p, std::uint64_t q) {
    const std::uint64_t lo = std::min(p, q), hi = std::max(p, q);
    if (rho == 0.0 ? p != q : power_by_squaring(rho, hi - lo) / (1.0 - rho * rho) < 1e-15)
      return 0.0;
    double term = lambda_cgd_column_inner_product(n, lo, hi, lambda, beta);
    if (normalized) term = term / (norms[p] * norms[q]);
    return term;
  });
  return g;
}

// Sizes include cap 0, b larger than n, and b equal to 1. memcmp demands every entry byte for
// byte, signs of zero included.
TEST(LambdaCgdGram, SameFloatsAsEveryPairVisited) {
  struct Size {
    std::uint64_t n, b;
    std::optional<std::uint64_t> cap;
  } sizes[] = {{1, 1, {}},   {5, 2, {}},     {20, 2, {}},   {300, 1, {}},
               {301, 7, {}}, {1000, 42, {}}, {1000, 42, 3}, {999, 250, {}},
               {50, 64, {}}, {2000, 3, 100}, {640, 5, 0}};
  const std::pair<double, double> strategies[] = {
      {0.0, 0.0},  {0.01, 0.0},        {0.5, 0.4},   {0.9, 0.9},       {0.99, 0.0},
      {0.0, 0.95}, {0.5, 0.5 + 1e-11}, {0.999, 0.3}, {1e-200, 1e-200}, {0.3, 0.9}};
  for (const auto& [lambda, beta] : strategies) {
    for (const auto& [n, b, cap] : sizes) {
      for (const bool normalized : {false, true}) {
        const std::vector<double> got =
            lambda_cgd_gram_matrix(lambda, n, b, cap, normalized, beta).value();
        const std::vector<double> want = gram_by_loop(lambda, n, b, cap, normalized, beta);
        ASSERT_EQ(got.size(), want.size());
        // Sizes are checked first, so memcmp reads only within both vectors.
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
            << lambda << " " << beta << " n " << n << " b " << b << " normalized " << normalized;
      }
    }
  }
}

}  // namespace
}  // namespace zelko
