// The fixed orders of operations of the power and small-matrix kernels,
// which the λ-CGD and self-composition results depend on to the bit.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "numerics/floats.hpp"
#include "numerics/power.hpp"
#include "numerics/small_matrix.hpp"

namespace zelko {
namespace {

TEST(PowerBySquaring, ExactValuesAndTheRoundingOrder) {
  EXPECT_EQ(power_by_squaring(0.5, 0), 1.0);
  EXPECT_EQ(power_by_squaring(0.0, 0), 1.0);
  EXPECT_EQ(power_by_squaring(0.5, 10), std::ldexp(1.0, -10));
  EXPECT_EQ(power_by_squaring(0.9, std::numeric_limits<std::uint64_t>::max()), 0.0);
  // 0.9^5: x at bit 0, x squared twice, then x·x^4 at bit 2.
  const double x = 0.9, x2 = x * x, x4 = x2 * x2;
  EXPECT_EQ(power_by_squaring(x, 5), x * x4);
}

TEST(PowerBySquaring, NeverMultipliesByOne) {
  // (1, 0)·z is not z for a complex infinity or a negative zero part.
  const auto times = [](std::complex<double> a, std::complex<double> b) {
    return std::complex<double>(a.real() * b.real() - a.imag() * b.imag(),
                                a.real() * b.imag() + a.imag() * b.real());
  };
  const std::complex<double> one(1.0, 0.0);
  for (const std::complex<double> z :
       {std::complex<double>(kInf, 0.0), std::complex<double>(-0.0, -0.0),
        std::complex<double>(0.0, kInf)}) {
    const std::complex<double> p = power_by_squaring(z, 1, one, times);
    EXPECT_EQ(std::signbit(p.real()), std::signbit(z.real()));
    EXPECT_EQ(std::signbit(p.imag()), std::signbit(z.imag()));
    EXPECT_EQ(p.real() == z.real() || (std::isnan(p.real()) && std::isnan(z.real())), true);
    EXPECT_EQ(p.imag() == z.imag() || (std::isnan(p.imag()) && std::isnan(z.imag())), true);
  }
}

TEST(ForEachBinaryPower, VisitsTheSetBitsFromTheLowestAndSquaresNoMoreThanNeeded) {
  for (const auto& [exponent, visits] :
       std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
           {0, {}}, {1, {2}}, {0b1011, {2, 4, 256}}, {0b10000, {65536}}}) {
    std::vector<std::uint64_t> seen;
    int squares = 0;
    for_each_binary_power(
        std::uint64_t{2}, exponent,
        [&](std::uint64_t v) {
          ++squares;
          return v * v;
        },
        [&](std::uint64_t v) { seen.push_back(v); });
    EXPECT_EQ(seen, visits) << exponent;
    EXPECT_EQ(squares, exponent == 0 ? 0 : std::bit_width(exponent) - 1) << exponent;
  }
}

TEST(SmallMatrix, SumsInAscendingInnerIndexFromZero) {
  // 1 + 2^53 rounds to 2^53 (ties to even), so ascending order gives 0;
  // any order that adds the two large terms first gives 1.
  const double big = 0x1p53;
  const SquareMatrix<double, 3> x = {{{1.0, big, -big}, {0.0, 1.0, 0.0}, {2.0, 0.0, 3.0}}};
  const std::array<double, 3> v = {1.0, 1.0, 1.0};
  const std::array<double, 3> w = matrix_vector_product(x, v);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[1], 1.0);
  EXPECT_EQ(w[2], 5.0);
  SquareMatrix<double, 3> ones{};
  for (auto& row : ones) row = {1.0, 1.0, 1.0};
  const SquareMatrix<double, 3> z = matrix_product(x, ones);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(z[0][j], 0.0);
    EXPECT_EQ(z[2][j], 5.0);
  }
  // A product with a small integer matrix, exact in any order.
  const SquareMatrix<long double, 2> a = {{{1.0L, 2.0L}, {3.0L, 4.0L}}};
  const SquareMatrix<long double, 2> a2 = matrix_product(a, a);
  EXPECT_EQ(a2[0][0], 7.0L);
  EXPECT_EQ(a2[0][1], 10.0L);
  EXPECT_EQ(a2[1][0], 15.0L);
  EXPECT_EQ(a2[1][1], 22.0L);
}

}  // namespace
}  // namespace zelko
