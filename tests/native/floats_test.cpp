// The two NaN policies of a maximum and the clamp to [0, 1]: which operand
// comes back, NaN and signed zeros included, since a NaN let through or
// dropped on the wrong side changes a reported privacy bound.
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/floats.hpp"

namespace zelko {
namespace {

// Same value, same sign of zero, or both NaN.
bool same(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return x == y && std::signbit(x) == std::signbit(y);
}

struct PairCase {
  double a;
  double b;
  double ignoring_max;
  double ignoring_min;
  double keeping_max;
};

TEST(Floats, MaximaAndMinimaUnderBothNanPolicies) {
  const PairCase cases[] = {
      {1.0, 2.0, 2.0, 1.0, 2.0},
      {2.0, 1.0, 2.0, 1.0, 2.0},
      {kNaN, 1.0, 1.0, 1.0, kNaN},
      {1.0, kNaN, 1.0, 1.0, kNaN},
      {kNaN, kNaN, kNaN, kNaN, kNaN},
      {kNaN, -kInf, -kInf, -kInf, kNaN},
      {kInf, kNaN, kInf, kInf, kNaN},
      // On a tie the first operand comes back, which tells the zeros apart.
      {-0.0, 0.0, -0.0, -0.0, -0.0},
      {0.0, -0.0, 0.0, 0.0, 0.0},
      {-kInf, kInf, kInf, -kInf, kInf},
  };
  for (const PairCase& c : cases) {
    EXPECT_TRUE(same(nan_ignoring_max(c.a, c.b), c.ignoring_max)) << c.a << ", " << c.b;
    EXPECT_TRUE(same(nan_ignoring_min(c.a, c.b), c.ignoring_min)) << c.a << ", " << c.b;
    EXPECT_TRUE(same(max_keeping_nan(c.a, c.b), c.keeping_max)) << c.a << ", " << c.b;
  }
}

TEST(Floats, ClampUnitKeepsNanAndTheInterval) {
  const double cases[][2] = {
      {-1e-300, 0.0}, {-kInf, 0.0}, {0.25, 0.25}, {1.0, 1.0}, {1.0000000000000002, 1.0},
      {kInf, 1.0},    {-0.0, -0.0}, {kNaN, kNaN},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(clamp_unit(c[0]), c[1])) << c[0];
}

}  // namespace
}  // namespace zelko
