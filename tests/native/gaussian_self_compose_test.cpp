// Self-composition of the discretized Gaussian PLD against the exact
// k-fold Gaussian mechanism, itself a Gaussian mechanism with mu = sqrt(k) / sigma.
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/special.hpp"
#include "pld/config.hpp"
#include "pld/gaussian.hpp"
#include "pld/metrics.hpp"
#include "pld/self_compose.hpp"

namespace zelko {
namespace {

// delta(eps) of the Gaussian mechanism with privacy parameter mu.
double exact_gaussian_delta(double eps, double mu) {
  return normal_cdf(-eps / mu + mu / 2.0) - std::exp(eps) * normal_cdf(-eps / mu - mu / 2.0);
}

// The smallest eps with delta(eps) <= delta, by bisection (delta falls with eps).
double exact_gaussian_epsilon(double delta, double mu) {
  double lo = 0.0;
  double hi = 1.0;
  while (exact_gaussian_delta(hi, mu) > delta) hi *= 2.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (exact_gaussian_delta(mid, mu) > delta ? lo : hi) = mid;
  }
  return hi;
}

TEST(GaussianSelfCompose, EpsilonIsPessimisticAndTight) {
  const double sigma = 1.1;
  auto single = build_gaussian_pld(DiscretizationConfig{}, sigma);
  ASSERT_TRUE(single.has_value());
  for (std::uint32_t count : {10u, 100u}) {
    auto composed = self_compose(*single, count);
    ASSERT_TRUE(composed.has_value()) << count;
    const double mu = std::sqrt(static_cast<double>(count)) / sigma;
    for (double delta : {1e-5, 1e-10}) {
      const double exact = exact_gaussian_epsilon(delta, mu);
      const double eps = epsilon_at(*composed, delta);
      EXPECT_GE(eps, exact) << "count " << count << ", delta " << delta;
      EXPECT_LE(eps, exact * 1.001) << "count " << count << ", delta " << delta;
    }
  }
}

}  // namespace
}  // namespace zelko
