/*
 * Checks the log of the normal CDF against high-precision references on both sides of a switch
 * near -35, and the normal quantile at its edges and deep in the lower tail.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/special.hpp"

namespace zelko {
namespace {

TEST(Special, LogNormalCdfAcrossTheSwitch) {
  // References from an independent high-precision evaluation.
  EXPECT_NEAR(log_normal_cdf(-35.0), -616.9751012619225, 1e-12 * 617);
  // Each tolerance is 1e-12 times the reference's magnitude, rounded up.
  EXPECT_NEAR(log_normal_cdf(-36.0), -652.5032275937986, 1e-12 * 653);
  EXPECT_NEAR(log_normal_cdf(-100.0), -5005.524208694205, 1e-12 * 5006);
  EXPECT_NEAR(log_normal_cdf(0.0), std::log(0.5), 1e-16);
  EXPECT_EQ(log_normal_cdf(-INFINITY), -INFINITY);
  EXPECT_TRUE(std::isnan(log_normal_cdf(NAN)));
}

TEST(Special, QuantileEdges) {
  EXPECT_EQ(normal_quantile(0.0), -INFINITY);
  EXPECT_TRUE(std::isnan(normal_quantile(NAN)));
  EXPECT_EQ(normal_quantile(0.5), 0.0);
  EXPECT_NEAR(normal_quantile(0.025), -1.959963984540054, 1e-14);
  // The round trip at 1e-300 must land within 1e-312, a relative error of 1e-12.
  EXPECT_NEAR(normal_cdf(normal_quantile(1e-300)), 1e-300, 1e-312);
}

}  // namespace
}  // namespace zelko
