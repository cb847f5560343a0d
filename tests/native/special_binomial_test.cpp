#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "numerics/special.hpp"

namespace zelko {
namespace {

struct TailCase {
  std::uint64_t k;
  std::uint64_t n;
  double p;
  double sf;  // P[X > k]
};

// The survival of Bin(n, p) at 50 digits with mpmath, rounded to the nearest
// double: a sum of the probabilities from k outward where it settles within
// 30000 terms, otherwise the integral of the Beta(k + 1, n - k) density over
// (0, p) or (p, 1) on Gauss-Legendre panels, the other tail as 1 minus it at
// a precision raised until that subtraction keeps 40 digits.
// test_subsampled_gaussian.py recomputes every row and checks these literals.
constexpr TailCase kMpmathTails[] = {
    // BINOMIAL TAILS BEGIN
    {17u, 50u, 0x1.3333333333333p-2, 0.21780693838956222},
    {2u, 50u, 0x1.47ae147ae147bp-7, 0.013817270830600395},
    // The batch bound next to n q for huge populations, where t is about 1/2.
    {999999999999999u, 9999999999999999u, 0x1.999999999999ap-4, 0.5000000042843451},
    {1000000000000000u, 10000000000000000u, 0x1.999999999999ap-4, 0.4999999923160767},
    {99999999999999u, 9999999999999999u, 0x1.47ae147ae147bp-7, 0.5000000131812328},
    {100000000000000u, 10000000000000000u, 0x1.47ae147ae147bp-7, 0.49999997348697706},
    {1844674407370955161u, 18446744073709551614u, 0x1.999999999999ap-4, 0.5000000316328392},
    {1844674411234955161u, 18446744073709551615u, 0x1.999999999999ap-4, 0.0013549651685772668},
    {9223372036854775807u, 18446744073709551615u, 0x1p-1, 0.5},
    {9223372036854775807u, 18446744073709551614u, 0x1p-1, 0.499999999907114},
    {9223372037124000000u, 18446744073709551615u, 0x1p-1, 0.45011639354793026},
    {5534023224184324096u, 18446744073709551615u, 0x1.3333333333333p-2, 0.14629361213275496},
    // Thirty standard deviations out.
    {500015000000u, 1000000000000u, 0x1p-1, 4.906566233553091e-198},
    // Poisson-like: n p about 1.8, and rates down to the smallest subnormal.
    {53u, 18446744073709551615u, 0x1.d83c94fb6d2acp-64, 1.6218910121018565e-58},
    {10u, 18446744073709551615u, 0x1.d83c94fb6d2acp-64, 3.928916448036639e-06},
    {0u, 18446744073709551615u, 0x0.0000000000001p-1022, 9.113902524445497e-305},
    {0u, 18446744073709551615u, 0x1.56e1fc2f8f359p-997, 1.8446744073709552e-281},
    // Both sides of the switch between the continued fraction and the series.
    {12000u, 1000000u, 0x1.47ae147ae147bp-7, 6.200696395206368e-85},
    {20000u, 40000u, 0x1p-1, 0.49800530106490015},
    {19999u, 2000000u, 0x1.47ae147ae147bp-7, 0.5009545038427046},
    // Rates next to 1.
    {999999999961u, 1000000000000u, 0x1.fffffffffdcd1p-1, 1.0},
    {18446744073709551610u, 18446744073709551615u, 0x1.fffffffffffffp-1, 0.0},
    // BINOMIAL TAILS END
};

void expect_close(double got, double exact, const TailCase& c) {
  if (exact == 0.0 || exact == 1.0) {
    EXPECT_EQ(got, exact) << c.k << " " << c.n << " " << c.p;
  } else {
    EXPECT_NEAR(got, exact, 1e-13 * exact) << c.k << " " << c.n << " " << c.p;
  }
}

TEST(BinomialTails, AgreeWithMpmath) {
  for (const TailCase& c : kMpmathTails) {
    expect_close(binomial_sf(c.k, c.n, c.p), c.sf, c);
  }
}

// P[X > 0] = 1 - (1 - p)^n in closed form, where the survival is tiny and
// 1 - CDF would be 0.
TEST(BinomialTails, NoSuccessClosedForm) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t n :
       {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{1000000}, std::uint64_t{1} << 53, kMax}) {
    for (double p : {1e-300, 1e-20, 1e-12, 3e-7}) {
      const double exact = -std::expm1(static_cast<double>(n) * std::log1p(-p));
      if (!(exact < 0.5)) continue;
      EXPECT_NEAR(binomial_sf(0, n, p), exact, 4e-16 * exact) << n << " " << p;
    }
  }
}

// The survival never rises as k grows, across the switch between the methods
// and out to where it underflows.
TEST(BinomialTails, Monotone) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t n : {std::uint64_t{40}, std::uint64_t{39999}, std::uint64_t{40001},
                          std::uint64_t{1000000000000}, kMax}) {
    for (double p : {1e-3, 0.3, 0.5, 0.9}) {
      const double mean = static_cast<double>(n) * p;
      const double sd = std::sqrt(mean * (1.0 - p));
      double previous = 2.0;
      for (double c = -40.0; c <= 40.0; c += 0.5) {
        const double at = std::floor(mean + c * sd);
        if (at < 0.0 || at >= static_cast<double>(n)) continue;
        const auto k = static_cast<std::uint64_t>(at);
        const double sf = binomial_sf(k, n, p);
        EXPECT_LE(sf, previous) << k << " " << n << " " << p;
        previous = sf;
      }
    }
  }
}

TEST(BinomialTails, Edges) {
  EXPECT_EQ(binomial_sf(5, 5, 0.3), 0.0);
  EXPECT_EQ(binomial_sf(9, 3, 0.3), 0.0);
  EXPECT_TRUE(std::isnan(binomial_sf(1, 5, std::numeric_limits<double>::quiet_NaN())));
  // n = 1: the survival is p exactly.
  EXPECT_EQ(binomial_sf(0, 1, 0.1), 0.1);
  EXPECT_EQ(binomial_sf(0, 1, 0x1p-1074), 0x1p-1074);
}

}  // namespace
}  // namespace zelko
