#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "numerics/floats.hpp"

#include "pld/metrics.hpp"

namespace zelko {
namespace {

DensePmf pmf_of(std::vector<double> masses, std::int64_t offset, double discretization,
                double infinity_mass = 0.0, double neg_infinity_mass = 0.0) {
  DensePmf pmf;
  pmf.probabilities = std::move(masses);
  pmf.offset = offset;
  pmf.discretization = discretization;
  pmf.infinity_mass = infinity_mass;
  pmf.neg_infinity_mass = neg_infinity_mass;
  pmf.max_grid_size = 1000;
  return pmf;
}

Pld symmetric(DensePmf pmf) {
  Pld pld;
  pld.remove = std::move(pmf);
  return pld;
}

// Randomized response with e^eps0 = 3: the output agrees with the private bit
// with probability 3/4. Its loss is +ln 3 with mass 3/4 and -ln 3 with 1/4.
Pld randomized_response() { return symmetric(pmf_of({0.25, 0.0, 0.75}, -1, std::log(3.0))); }

// delta(eps) = sum over outcomes of max(0, P - e^eps Q), for explicit
// distributions: the definition, independent of any grid.
double hockey_stick(const std::vector<double>& p, const std::vector<double>& q, double eps) {
  double delta = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) delta += std::max(0.0, p[i] - std::exp(eps) * q[i]);
  return delta;
}

TEST(Metrics, IdentityPld) {
  const Pld identity = symmetric(pmf_of({1.0}, 0, 1e-4));
  for (double delta : {0.0, 1e-10, 0.5, 0.999})
    EXPECT_EQ(epsilon_at(identity, delta), 0.0) << delta;
  EXPECT_EQ(delta_at(identity, 0.0), 0.0);
  EXPECT_EQ(advantage(identity), 0.0);
  EXPECT_EQ(infinity_mass(identity), 0.0);
  // Nothing distinguishes the two inputs: beta = 1 - alpha, risk = min(prior, 1 - prior).
  for (double alpha : {0.1, 0.5, 0.9}) EXPECT_NEAR(beta_at(identity, alpha), 1.0 - alpha, 1e-15);
  EXPECT_NEAR(risk_at(identity, 0.3), 0.3, 1e-9);
}

TEST(Metrics, NonPrivatePld) {
  const Pld none = symmetric(pmf_of({0.0}, 0, 1e-4, 1.0));
  for (double delta : {0.0, 0.5, 0.999999}) EXPECT_EQ(epsilon_at(none, delta), kInf) << delta;
  for (double eps : {-1.0, 0.0, 3.0, 1e6}) EXPECT_EQ(delta_at(none, eps), 1.0) << eps;
  EXPECT_EQ(advantage(none), 1.0);
  EXPECT_EQ(infinity_mass(none), 1.0);
  EXPECT_EQ(beta_at(none, 0.0), 0.0);
  EXPECT_EQ(beta_at(none, 0.3), 0.0);
  EXPECT_NEAR(risk_at(none, 0.4), 0.0, 1e-9);
}

TEST(Metrics, RandomizedResponseAgainstClosedForms) {
  const Pld rr = randomized_response();
  const double ln3 = std::log(3.0);
  // delta(eps) = 3/4 (1 - e^(eps - ln 3)) for 0 <= eps < ln 3; the
  // advantage is the total variation 1/2.
  for (double eps : {0.0, 0.3, 1.0}) {
    EXPECT_NEAR(delta_at(rr, eps), 0.75 * (1.0 - std::exp(eps) / 3.0), 1e-15) << eps;
    EXPECT_NEAR(epsilon_at(rr, 0.75 * (1.0 - std::exp(eps) / 3.0)), eps, 1e-12) << eps;
  }
  EXPECT_NEAR(advantage(rr), 0.5, 1e-15);
  EXPECT_NEAR(epsilon_at(rr, 0.0), ln3, 1e-15);
  EXPECT_EQ(delta_at(rr, 2.0), 0.0);
  // A negative eps is answered by the same formula: both atoms count.
  EXPECT_NEAR(delta_at(rr, -ln3), 0.75 * (1.0 - 1.0 / 9.0), 1e-15);

  // The (ln 3, 0)-DP trade-off max(0, 1 - 3 alpha, (1 - alpha) / 3).
  for (double alpha : {0.01, 0.1, 0.2, 0.25, 0.3, 0.5, 0.9, 0.99}) {
    const double truth = std::max({0.0, 1.0 - 3.0 * alpha, (1.0 - alpha) / 3.0});
    EXPECT_NEAR(beta_at(rr, alpha), truth, 1e-15) << alpha;
  }
  // The Bayes risk is the minimum over the kinks alpha = 0, 1/4, 1.
  for (double prior : {0.05, 0.2, 0.25, 0.5, 0.7, 0.9}) {
    const double truth = std::min({1.0 - prior, 0.25, prior});
    EXPECT_NEAR(risk_at(rr, prior), truth, 1e-9) << prior;
  }
}

// P = (0.4, 0.3, 0.2, 0.1, 0) against Q = (0.1, 0.3, 0.2, 0.2, 0.2): the
// likelihood ratios are powers of 2, so the losses sit on the grid ln 2 * k.
struct AsymmetricPair {
  std::vector<double> p{0.4, 0.3, 0.2, 0.1, 0.0};
  std::vector<double> q{0.1, 0.3, 0.2, 0.2, 0.2};
  Pld pld;
  AsymmetricPair() {
    const double d = std::numbers::ln2;
    pld.remove = pmf_of({0.1, 0.5, 0.0, 0.4}, -1, d);    // ln(P/Q) under P
    pld.add = pmf_of({0.1, 0.0, 0.5, 0.2}, -2, d, 0.2);  // ln(Q/P) under Q
  }
};

TEST(Metrics, AsymmetricDeltaAndEpsilonAgainstTheDefinition) {
  const AsymmetricPair pair;
  for (double eps : {-0.5, 0.0, 0.2, 0.69, 1.0, 1.5, 3.0}) {
    const double truth =
        std::max(hockey_stick(pair.p, pair.q, eps), hockey_stick(pair.q, pair.p, eps));
    EXPECT_NEAR(delta_at(pair.pld, eps), std::min(truth, 1.0), 1e-15) << eps;
  }
  EXPECT_NEAR(advantage(pair.pld), 0.3, 1e-15);  // total variation of P and Q
  EXPECT_EQ(infinity_mass(pair.pld), 0.2);
  // The add direction's infinity mass 0.2 bounds epsilon from below.
  EXPECT_EQ(epsilon_at(pair.pld, 0.1), kInf);
  for (double delta : {0.2, 0.25, 0.3, 0.35}) {
    // Bisection on the definition.
    double lo = 0.0;
    double hi = 10.0;
    for (int it = 0; it < 200; ++it) {
      const double mid = 0.5 * (lo + hi);
      const double d =
          std::max(hockey_stick(pair.p, pair.q, mid), hockey_stick(pair.q, pair.p, mid));
      (d > delta ? lo : hi) = mid;
    }
    EXPECT_NEAR(epsilon_at(pair.pld, delta), hi, 1e-12) << delta;
  }
}

TEST(Metrics, AsymmetricBetaStaysAValidTradeOff) {
  const AsymmetricPair pair;
  EXPECT_EQ(beta_at(pair.pld, 0.0), 1.0);  // 1 - infinity mass of remove
  EXPECT_EQ(beta_at(pair.pld, 1.0), 0.0);
  double previous = 1.0;
  for (double alpha = 0.0; alpha <= 1.0; alpha += 0.01) {
    const double beta = beta_at(pair.pld, alpha);
    EXPECT_GE(beta, 0.0);
    EXPECT_LE(beta, previous + 1e-15) << alpha;  // non-increasing
    // No test beats the Neyman-Pearson bound 1 - alpha - TV.
    EXPECT_GE(beta, 1.0 - alpha - 0.3 - 1e-15) << alpha;
    previous = beta;
  }
  const double risk = risk_at(pair.pld, 0.5);
  EXPECT_GE(risk, 0.0);
  EXPECT_LE(risk, 0.5);
}

TEST(Metrics, InfinityMassTieAndMonteCarloRules) {
  // Infinity mass exactly delta: the per-direction test is strict, so the
  // answer is finite, while a Monte Carlo PLD answers +inf (its test is >=).
  Pld analytic = symmetric(pmf_of({0.5, 0.3}, 0, 0.5, 0.2));
  EXPECT_NEAR(epsilon_at(analytic, 0.2), 0.5, 1e-15);
  Pld mc = analytic;
  mc.mc_failure_probability = 1e-6;
  mc.mc_resolution = 1e-5;
  EXPECT_EQ(epsilon_at(mc, 0.2), kInf);
  EXPECT_EQ(epsilon_at(mc, 0.25), epsilon_at(analytic, 0.25));
  // delta is answered by the same formula for both; beta and risk are 0.
  EXPECT_EQ(delta_at(mc, 0.1), delta_at(analytic, 0.1));
  EXPECT_EQ(beta_at(mc, 0.3), 0.0);
  EXPECT_EQ(risk_at(mc, 0.3), 0.0);
  EXPECT_GT(beta_at(analytic, 0.3), 0.0);

  // A Monte Carlo PLD whose add direction holds the larger infinity mass.
  Pld mc_asym = mc;
  mc_asym.add = pmf_of({0.6}, 0, 0.5, 0.4);
  EXPECT_EQ(epsilon_at(mc_asym, 0.3), kInf);
}

TEST(Metrics, StrictLossComparisonAndNaN) {
  const Pld pld = symmetric(pmf_of({0.5, 0.5}, 1, 1.0, 0.1));
  // eps equal to the loss of the top entry (2) excludes it.
  EXPECT_EQ(delta_at(pld, 2.0), 0.1);
  EXPECT_GT(delta_at(pld, 1.999), 0.1);
  EXPECT_TRUE(std::isnan(epsilon_at(pld, kNaN)));
  // A NaN question has no answer: not the bare infinity mass, which would
  // read as a strong guarantee.
  EXPECT_TRUE(std::isnan(delta_at(pld, kNaN)));
  EXPECT_EQ(epsilon_at(pld, -0.1), kInf);
  EXPECT_EQ(epsilon_at(pld, 1.0), 0.0);
  EXPECT_TRUE(std::isnan(beta_at(pld, kNaN)) ||
              (beta_at(pld, kNaN) >= 0.0 && beta_at(pld, kNaN) <= 1.0));
  for (double prior : {0.0, 1.0, -0.5, 1.5}) EXPECT_EQ(risk_at(pld, prior), 0.0) << prior;
  EXPECT_TRUE(std::isnan(risk_at(pld, kNaN)));
  // A NaN infinity mass is ignored by the maximum over directions.
  Pld nan_add = pld;
  nan_add.add = pmf_of({1.0}, 0, 1.0, kNaN);
  EXPECT_EQ(infinity_mass(nan_add), 0.1);
}

TEST(Metrics, BetaEdges) {
  const Pld rr = randomized_response();
  Pld with_inf = symmetric(pmf_of({0.25, 0.0, 0.65}, -1, std::log(3.0), 0.1));
  EXPECT_EQ(beta_at(with_inf, 0.0), 1.0 - 0.1);
  EXPECT_EQ(beta_at(with_inf, -3.0), 1.0 - 0.1);
  EXPECT_EQ(beta_at(rr, 1.0), 0.0);
  EXPECT_EQ(beta_at(rr, 7.0), 0.0);
  // An infinity mass above 1 (a large truncation charge) makes the clamp
  // bound 0, so every interpolated beta is 0.
  Pld heavy = symmetric(pmf_of({0.25, 0.0, 0.75}, -1, std::log(3.0), 1.2));
  for (double alpha : {0.1, 0.5, 0.9}) EXPECT_EQ(beta_at(heavy, alpha), 0.0) << alpha;
  // A PLD without entries: beta is 0 once alpha covers the infinity mass.
  Pld empty = symmetric(pmf_of({}, 0, 0.1, 0.3));
  EXPECT_EQ(beta_at(empty, 0.2), 1.0);
  EXPECT_EQ(beta_at(empty, 0.3), 0.0);
}

TEST(Metrics, NormalizedFiniteMasses) {
  const DensePmf pmf = pmf_of({0.2, -0.01, kNaN, 0.2}, 0, 1.0, 0.3, 0.1);
  const auto q = normalized_finite_masses(pmf);
  ASSERT_EQ(q.size(), 4u);
  EXPECT_NEAR(q[0], 0.3, 1e-16);  // rescaled to 1 - 0.3 - 0.1
  EXPECT_EQ(q[1], 0.0);
  EXPECT_EQ(q[2], 0.0);
  EXPECT_NEAR(q[3], 0.3, 1e-16);
  const auto none = normalized_finite_masses(pmf_of({0.5, 0.5}, 0, 1.0, 1.0));
  EXPECT_EQ(none, (std::vector<double>{0.0, 0.0}));
  const auto zeros = normalized_finite_masses(pmf_of({0.0, -1.0}, 0, 1.0, 0.5));
  EXPECT_EQ(zeros, (std::vector<double>{0.0, 0.0}));
}

// Far above a loss of 708, e^-loss underflows; epsilon must still follow the
// closed form instead of jumping to a bare loss.
TEST(Metrics, EpsilonAtLargeLosses) {
  // Atoms of 1/2 at losses 1000 and 1001: delta(eps) = 1 - e^(eps - 1000)
  // (1 + 1/e) / 2 below 1000, so delta = 1/2 at eps = 1000 - ln(1 + 1/e).
  const Pld high = symmetric(pmf_of({0.5, 0.5}, 1000, 1.0));
  EXPECT_NEAR(epsilon_at(high, 0.5), 1000.0 - std::log1p(std::exp(-1.0)), 1e-12);
  // Shifting every loss by a constant shifts epsilon by it (while positive).
  const std::vector<double> masses{0.1, 0.2, 0.3, 0.25, 0.15};
  const Pld base = symmetric(pmf_of(masses, 0, 0.5, 1e-9));
  for (std::int64_t shift : {600, 2000, 100000}) {
    const Pld moved = symmetric(pmf_of(masses, shift * 2, 0.5, 1e-9));
    for (double delta : {1e-8, 1e-3, 0.1, 0.4}) {
      const double eps = epsilon_at(base, delta);
      EXPECT_NEAR(epsilon_at(moved, delta), eps + static_cast<double>(shift),
                  1e-12 * static_cast<double>(shift))
          << shift << " " << delta;
      EXPECT_NEAR(delta_at(moved, eps + static_cast<double>(shift)), delta, 1e-10) << shift;
    }
  }
  // Far below -709 e^-loss overflows; the answer is 0 whenever delta(0) <= delta.
  const Pld low = symmetric(pmf_of({0.5, 0.5}, -2000, 1.0));
  EXPECT_EQ(epsilon_at(low, 0.0), 0.0);
  // Losses -1e6, 0 and 1e6: delta(eps) = (1 - e^(eps - 1e6)) / 2 on [0, 1e6).
  const Pld wide = symmetric(pmf_of({0.5, 0.0, 0.5}, -1, 1e6));
  EXPECT_NEAR(epsilon_at(wide, 0.25), 1e6 - std::log(2.0), 1e-6);
}

// Offsets at the ends of the index range (an infinite loss saturates to
// index 2^63 - 1) must not overflow any index sum.
TEST(Metrics, SaturatedOffsets) {
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  const std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  Pld high = symmetric(pmf_of({0.5, 0.5}, top - 1, 1e-4));
  EXPECT_GT(epsilon_at(high, 1e-5), 1e14);
  EXPECT_NEAR(delta_at(high, 0.0), 1.0, 1e-15);
  const double beta = beta_at(high, 0.5);
  EXPECT_GE(beta, 0.0);
  EXPECT_LE(beta, 1.0);
  Pld low = symmetric(pmf_of({0.5, 0.5}, bottom, 1e-4));
  EXPECT_EQ(epsilon_at(low, 1e-5), 0.0);
  EXPECT_EQ(delta_at(low, 0.0), 0.0);
  Pld mixed = high;
  mixed.add = low.remove;
  const double b = beta_at(mixed, 0.5);
  EXPECT_TRUE(b >= 0.0 && b <= 1.0);
  EXPECT_TRUE(std::isfinite(risk_at(mixed, 0.5)));
  EXPECT_GE(trade_off_beta(high.remove, low.remove, 0.5), 0.0);
  EXPECT_GE(trade_off_beta(low.remove, high.remove, 0.5), 0.0);
}

}  // namespace
}  // namespace zelko
