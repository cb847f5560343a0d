// The tail rules of the privacy-loss ranges: where they clamp, and where they
// differ.
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/floats.hpp"
#include "numerics/special.hpp"
#include "pld/tail.hpp"

namespace zelko {
namespace {

TEST(TailRules, TheClampedQuantilesReachNoFurtherThanTheSmallestNormalDouble) {
  const double deepest = normal_quantile(kSmallestNormal);
  // Phi^-1(2.2e-308) lies between Phi^-1(1e-300) = -37.05 and -38.
  EXPECT_LT(deepest, -37.0);
  EXPECT_GT(deepest, -38.0);
  const struct {
    double p;
    double expected;
  } cases[] = {
      {0.0, deepest}, {5e-324, deepest}, {1e-310, deepest}, {kSmallestNormal, deepest},
      {0.5, 0.0},     {0.7, 0.0},        {1.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamped_tail_quantile(c.p), c.expected) << c.p;
    EXPECT_EQ(log_round_trip_tail_quantile(c.p), c.expected) << c.p;
  }
  // Inside the clamp both are the quantile, within the ulp the round trip
  // through the logarithm may move the probability.
  for (double p : {1e-300, 1e-22, 1e-5, 0.1, 0.49}) {
    EXPECT_EQ(clamped_tail_quantile(p), normal_quantile(p)) << p;
    EXPECT_NEAR(log_round_trip_tail_quantile(p), normal_quantile(p),
                1e-13 * std::fabs(normal_quantile(p)))
        << p;
  }
  EXPECT_TRUE(std::isnan(clamped_tail_quantile(kNaN)));
  EXPECT_TRUE(std::isnan(log_round_trip_tail_quantile(kNaN)));
}

TEST(TailRules, TheUnclampedQuantileIsInfiniteWhereTheTailUnderflows) {
  EXPECT_EQ(tail_probability(-1000.0), 0.0);
  EXPECT_EQ(tail_probability(kNegInf), 0.0);
  EXPECT_EQ(unclamped_tail_quantile(-1000.0), kNegInf);
  EXPECT_EQ(unclamped_tail_quantile(kNegInf), kNegInf);
  EXPECT_TRUE(std::isnan(unclamped_tail_quantile(kNaN)));
  EXPECT_EQ(unclamped_tail_quantile(-50.0), normal_quantile(std::exp(-50.0) / 2));
  EXPECT_EQ(unclamped_tail_quantile(std::log(1.0)), 0.0);  // a tail of 1/2
}

TEST(TailRules, RandomAllocationKeepsItsTailInsideTheOpenInterval) {
  const struct {
    double x;
    double expected;
  } cases[] = {{0.0, 1e-300}, {1e-320, 1e-300}, {1e-300, 1e-300}, {1e-5, 1e-5},
               {0.49, 0.49},  {0.5, 0.49},      {kInf, 0.49},     {kNegInf, 1e-300}};
  for (const auto& c : cases) EXPECT_EQ(allocation_tail_clamp(c.x), c.expected) << c.x;
  EXPECT_TRUE(std::isnan(allocation_tail_clamp(kNaN)));
}

}  // namespace
}  // namespace zelko
