#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "amplification/poisson.hpp"
#include "amplification/poisson_internal.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "numerics/logspace.hpp"
#include "pld/config.hpp"
#include "pld/gaussian.hpp"
#include "pld/metrics.hpp"
#include "pld/realization.hpp"
#include "pld/self_compose.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

// delta(eps) of one direction, straight from its definition:
// infinity_mass + sum over l > eps of p (1 - e^(eps - l)).
double pmf_delta(const DensePmf& pmf, double eps) {
  long double delta = pmf.infinity_mass;
  for (std::size_t i = 0; i < pmf.probabilities.size(); ++i) {
    const double loss = loss_at(pmf, i);
    if (loss > eps)
      delta += pmf.probabilities[i] * -std::expm1(static_cast<long double>(eps) - loss);
  }
  return static_cast<double>(delta);
}

// The realization the transform works on, as its repair leaves it.
Result<Realization> realization_of(const DensePmf& side,
                                   std::size_t pool_threshold = parallel::kPoolThreshold) {
  auto repaired = repair(side, pool_threshold);
  if (!repaired) return fail(std::move(repaired.error()));
  return std::move(repaired->realization);
}

// The profile sweep of mapped atoms back to a PMF, each atom with its term.
Result<DensePmf> sweep_support(const DensePmf& source, std::vector<LossAtom> pairs,
                               double infinity_mass) {
  std::vector<double> terms;
  for (const LossAtom& atom : pairs) terms.push_back(profile_term(atom));
  return profile_pmf(source, std::move(pairs), std::move(terms), infinity_mass,
                     parallel::kPoolThreshold);
}

double finite_mass(const DensePmf& pmf) {
  long double sum = 0.0L;
  for (double p : pmf.probabilities) sum += p;
  return static_cast<double>(sum);
}

DensePmf make_pmf(std::vector<double> probabilities, double discretization, std::int64_t offset,
                  double infinity_mass) {
  DensePmf pmf;
  pmf.probabilities = std::move(probabilities);
  pmf.discretization = discretization;
  pmf.offset = offset;
  pmf.infinity_mass = infinity_mass;
  pmf.max_grid_size = 10000000;
  return pmf;
}

Pld symmetric_pld(DensePmf remove) {
  Pld pld;
  pld.remove = std::move(remove);
  return pld;
}

// A Gaussian-mechanism PLD as the Gaussian builder leaves it; the transform
// reads only its spec and the remove direction's grid settings and budgets.
Pld gaussian_spec_pld(double sigma) {
  Pld pld;
  pld.gaussian = GaussianSpec{sigma, std::exp(-50.0) / 2.0};
  pld.remove.discretization = 1e-4;
  pld.remove.max_grid_size = 10000000;
  pld.remove.upper_truncation_budget = 5e-16;
  pld.remove.lower_truncation_budget = 5e-16;
  return pld;
}

// One-step Poisson-subsampled Gaussian, P = N(0, 1), Q = N(mu, 1),
// M = (1 - q) P + q Q: the remove profile is sup over events of M - e^eps P
// and the add profile of P - e^eps M. The likelihood ratio Q/P is monotone
// in the outcome, so each integral runs over a half-line bounded by the
// point t where the integrand changes sign.
long double upper_tail(long double x) { return std::erfc(x / std::sqrt(2.0L)) / 2.0L; }
long double lower_tail(long double x) { return std::erfc(-x / std::sqrt(2.0L)) / 2.0L; }
long double log_ratio_inverse(long double ratio, long double mu) {
  return (std::log(ratio) + mu * mu / 2.0L) / mu;
}

long double subsampled_remove_delta(long double mu, long double q, long double eps) {
  const long double c = std::exp(eps) - (1.0L - q);
  if (c <= 0.0L) return -std::expm1(eps);
  const long double t = log_ratio_inverse(c / q, mu);
  return q * upper_tail(t - mu) - c * upper_tail(t);
}

long double subsampled_add_delta(long double mu, long double q, long double eps) {
  const long double a = 1.0L - std::exp(eps) * (1.0L - q);
  if (a <= 0.0L) return 0.0L;
  const long double t = log_ratio_inverse(a / (std::exp(eps) * q), mu);
  return a * lower_tail(t) - std::exp(eps) * q * lower_tail(t - mu);
}

// Composite Simpson integration of (f)_+ over [lo, hi] split at `kink`.
template <typename F>
long double integrate_positive_part(F f, long double lo, long double hi, long double kink) {
  auto simpson = [&](long double a, long double b) {
    const int n = 60000;
    const long double h = (b - a) / n;
    long double sum = std::max(f(a), 0.0L) + std::max(f(b), 0.0L);
    for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0L : 2.0L) * std::max(f(a + i * h), 0.0L);
    return sum * h / 3.0L;
  };
  kink = std::clamp(kink, lo, hi);
  return simpson(lo, kink) + simpson(kink, hi);
}

TEST(PoissonReference, ClosedFormsAgreeWithNumericalIntegration) {
  const long double pi = 3.14159265358979323846264338327950288L;
  auto density = [&](long double x, long double m) {
    return std::exp(-(x - m) * (x - m) / 2.0L) / std::sqrt(2.0L * pi);
  };
  for (long double mu : {0.5L, 1.0L, 2.0L}) {
    for (long double q : {0.01L, 0.3L, 0.9L}) {
      for (long double eps : {-0.05L, 0.0L, 0.1L, 0.7L, 2.0L}) {
        auto mixture = [&](long double x) { return (1 - q) * density(x, 0) + q * density(x, mu); };
        const long double c = std::exp(eps) - (1 - q);
        const long double a = 1 - std::exp(eps) * (1 - q);
        // Beyond +-12 the densities are below e^-72.
        const long double remove_kink = c > 0 ? log_ratio_inverse(c / q, mu) : -12.0L;
        const long double add_kink =
            a > 0 ? log_ratio_inverse(a / (std::exp(eps) * q), mu) : -12.0L;
        const long double remove = integrate_positive_part(
            [&](long double x) { return mixture(x) - std::exp(eps) * density(x, 0); }, -12.0L,
            12.0L + mu, remove_kink);
        const long double add = integrate_positive_part(
            [&](long double x) { return density(x, 0) - std::exp(eps) * mixture(x); }, -12.0L,
            12.0L + mu, add_kink);
        EXPECT_NEAR(subsampled_remove_delta(mu, q, eps), remove, 1e-13L) << mu << " " << q;
        EXPECT_NEAR(subsampled_add_delta(mu, q, eps), add, 1e-13L) << mu << " " << q;
      }
    }
  }
}

TEST(Poisson, SubsampledGaussianIsPessimisticAndTight) {
  struct Case {
    double sigma, q;
  };
  const Case cases[] = {{1.0, 0.1}, {2.0, 0.01}, {0.5, 0.5}, {0.8, 0.9}};
  for (const Case& c : cases) {
    auto result = poisson_transform(gaussian_spec_pld(c.sigma), c.q);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_TRUE(result->add.has_value());
    EXPECT_FALSE(result->gaussian.has_value());
    const long double mu = 1.0L / c.sigma;
    const double d = result->remove.discretization;
    EXPECT_EQ(d, 1e-4);
    EXPECT_EQ(result->add->discretization, 1e-4);
    int checked = 0;
    for (double eps = -1.0; eps <= 8.0; eps += 0.0731) {
      const struct {
        const DensePmf& pmf;
        long double (*reference)(long double, long double, long double);
      } directions[] = {{result->remove, subsampled_remove_delta},
                        {*result->add, subsampled_add_delta}};
      for (const auto& dir : directions) {
        const long double truth = dir.reference(mu, c.q, eps);
        if (truth < 1e-11L) continue;
        const double got = pmf_delta(dir.pmf, eps);
        // Never below the truth; above it by at most what moving every loss
        // up by two grid steps costs.
        EXPECT_GE(got, truth * (1.0L - 1e-12L)) << c.sigma << " " << c.q << " " << eps;
        const long double slack = dir.reference(mu, c.q, eps - 2.0 * d) - truth;
        EXPECT_LE(got, truth + slack + 1e-13L) << c.sigma << " " << c.q << " " << eps;
        ++checked;
      }
    }
    EXPECT_GT(checked, 25) << c.sigma << " " << c.q;
    for (const DensePmf* pmf : {&result->remove, &*result->add}) {
      EXPECT_NEAR(finite_mass(*pmf) + pmf->infinity_mass, 1.0, 1e-12);
      EXPECT_EQ(pmf->neg_infinity_mass, 0.0);
      EXPECT_EQ(pmf->upper_truncation_budget, 5e-16);
      EXPECT_EQ(pmf->lower_truncation_budget, 5e-16);
      EXPECT_EQ(pmf->max_grid_size, 10000000u);
    }
  }
}

TEST(Poisson, BuiltGaussianOnBothRoadsBoundsTheExactProfile) {
  // The builder's PLD takes the Gaussian road; without its spec the same
  // PLD takes the realization road on its connect-the-dots grid, which
  // dominates the exact Gaussian and so must stay pessimistic after
  // subsampling too, only looser.
  const DiscretizationConfig config;
  for (auto [sigma, q] : {std::pair{1.0, 0.1}, std::pair{0.7, 0.3}}) {
    auto base = build_gaussian_pld(config, sigma);
    ASSERT_TRUE(base.has_value()) << base.error().display();
    Pld grid_only = *base;
    grid_only.gaussian.reset();
    auto via_spec = poisson_transform(*base, q);
    auto via_grid = poisson_transform(grid_only, q);
    ASSERT_TRUE(via_spec.has_value()) << via_spec.error().display();
    ASSERT_TRUE(via_grid.has_value()) << via_grid.error().display();
    EXPECT_EQ(via_spec->remove.upper_truncation_budget, config.tail_mass_truncation / 2);
    const long double mu = 1.0L / sigma;
    const double d = config.discretization;
    auto truth = [&](double eps) {
      return std::max(subsampled_remove_delta(mu, q, eps), subsampled_add_delta(mu, q, eps));
    };
    for (double eps = 0.0; eps <= 4.0; eps += 0.0917) {
      const long double exact = truth(eps);
      if (exact < 1e-11L) continue;
      EXPECT_GE(delta_at(*via_spec, eps), exact * (1.0L - 1e-12L)) << sigma << " " << eps;
      EXPECT_LE(delta_at(*via_spec, eps), truth(eps - 2 * d) + 1e-13L) << sigma << " " << eps;
      EXPECT_GE(delta_at(*via_grid, eps), exact * (1.0L - 1e-12L)) << sigma << " " << eps;
      EXPECT_LE(delta_at(*via_grid, eps), truth(eps - 4 * d) + 1e-12L) << sigma << " " << eps;
    }
  }
}

TEST(Poisson, GaussianRoadIsTheRealizationOfTheExactNormalLoss) {
  const double sigma = 1.3;
  const Pld gaussian = gaussian_spec_pld(sigma);
  auto via_spec = poisson_transform(gaussian, 0.2);
  ASSERT_TRUE(via_spec.has_value());

  auto normal = discretize_normal_loss({0.5 / (sigma * sigma), 1.0 / sigma}, 10000000, 1e-4,
                                       gaussian.gaussian->tail_probability);
  ASSERT_TRUE(normal.has_value());
  normal->upper_truncation_budget = 5e-16;
  normal->lower_truncation_budget = 5e-16;
  auto via_pmf = poisson_transform(symmetric_pld(*normal), 0.2);
  ASSERT_TRUE(via_pmf.has_value());

  EXPECT_EQ(via_spec->remove.probabilities, via_pmf->remove.probabilities);
  EXPECT_EQ(via_spec->remove.offset, via_pmf->remove.offset);
  EXPECT_EQ(via_spec->remove.infinity_mass, via_pmf->remove.infinity_mass);
  EXPECT_EQ(via_spec->add->probabilities, via_pmf->add->probabilities);
  EXPECT_EQ(via_spec->add->offset, via_pmf->add->offset);
}

TEST(Poisson, GaussianRoadCoarsensToTheGridLimit) {
  Pld gaussian = gaussian_spec_pld(1.0);
  gaussian.remove.max_grid_size = 50000;  // the span holds about 200000 steps of 1e-4
  auto result = poisson_transform(gaussian, 0.1);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->remove.discretization, 4e-4);
  EXPECT_EQ(result->remove.max_grid_size, 50000u);
  EXPECT_LE(result->remove.probabilities.size(), 50002u);
}

// A finite mechanism: outcomes with P-mass p and Q-mass p e^-l, one outcome
// only P reaches (the infinity mass) and one only Q reaches (1 - E[e^-L]).
struct FiniteMechanism {
  std::vector<long double> p, q;
};

FiniteMechanism mechanism_of(const DensePmf& pmf) {
  FiniteMechanism m;
  long double q_total = 0.0L;
  for (std::size_t i = 0; i < pmf.probabilities.size(); ++i) {
    if (pmf.probabilities[i] <= 0.0) continue;
    m.p.push_back(pmf.probabilities[i]);
    m.q.push_back(pmf.probabilities[i] * std::exp(-static_cast<long double>(loss_at(pmf, i))));
    q_total += m.q.back();
  }
  m.p.push_back(pmf.infinity_mass);
  m.q.push_back(0.0L);
  m.p.push_back(0.0L);
  m.q.push_back(1.0L - q_total);
  return m;
}

// sup over events of X - e^eps Y, by brute force over the outcomes.
long double hockey_stick(const std::vector<long double>& x, const std::vector<long double>& y,
                         long double eps) {
  long double delta = 0.0L;
  for (std::size_t i = 0; i < x.size(); ++i) delta += std::max(x[i] - std::exp(eps) * y[i], 0.0L);
  return delta;
}

TEST(Poisson, FiniteMechanismMatchesBruteForce) {
  // Remove direction: P against Q; the subsampled pair is q P + (1 - q) Q
  // against Q. Add direction: P' against Q'; the subsampled pair is P'
  // against q Q' + (1 - q) P'. The input add direction differs from the
  // remove direction, so each result direction must come from its own.
  const double d = 1e-3;
  DensePmf remove = make_pmf({}, d, -700, 0.05);
  remove.probabilities.assign(1901, 0.0);
  remove.probabilities[0] = 0.1;      // loss -0.7
  remove.probabilities[600] = 0.25;   // loss -0.1
  remove.probabilities[1000] = 0.35;  // loss 0.3
  remove.probabilities[1900] = 0.25;  // loss 1.2
  DensePmf add = make_pmf({0.3, 0.0, 0.0, 0.0, 0.0, 0.7}, d, 200, 0.0);
  add.upper_truncation_budget = 1e-9;
  Pld pld;
  pld.remove = remove;
  pld.add = add;
  pld.mc_failure_probability = 1e-6;
  pld.mc_resolution = 1e-5;

  for (double rate : {0.05, 0.5, 0.95}) {
    auto result = poisson_transform(pld, rate);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->mc_failure_probability, 1e-6);
    EXPECT_EQ(result->mc_resolution, 1e-5);
    EXPECT_EQ(result->add->upper_truncation_budget, 1e-9);
    EXPECT_EQ(result->remove.upper_truncation_budget, 0.0);

    const long double q = rate;
    const FiniteMechanism r = mechanism_of(remove);
    const FiniteMechanism a = mechanism_of(add);
    std::vector<long double> remove_mix, add_mix;
    for (std::size_t i = 0; i < r.p.size(); ++i)
      remove_mix.push_back(q * r.p[i] + (1 - q) * r.q[i]);
    for (std::size_t i = 0; i < a.p.size(); ++i) add_mix.push_back(q * a.q[i] + (1 - q) * a.p[i]);

    for (double eps = -2.0; eps <= 3.5; eps += 0.01) {
      const long double remove_truth = hockey_stick(remove_mix, r.q, eps);
      const long double add_truth = hockey_stick(a.p, add_mix, eps);
      const double got_remove = pmf_delta(result->remove, eps);
      const double got_add = pmf_delta(*result->add, eps);
      // Never below the exact profile, up to rounding.
      EXPECT_GE(got_remove, remove_truth * (1.0L - 1e-12L) - 1e-15L) << rate << " " << eps;
      EXPECT_GE(got_add, add_truth * (1.0L - 1e-12L) - 1e-15L) << rate << " " << eps;
      // Connect-the-dots interpolates within one step of the exact profile.
      EXPECT_LE(got_remove, hockey_stick(remove_mix, r.q, eps - d) + 1e-13L) << rate << " " << eps;
      EXPECT_LE(got_add, hockey_stick(a.p, add_mix, eps - d) + 1e-13L) << rate << " " << eps;
    }
  }
}

TEST(Poisson, NonPrivateAndIdentityInputs) {
  // Non-private: no finite atoms, so Q's whole mass is unseen by P.
  const double q = 0.3;
  auto non_private = poisson_transform(symmetric_pld(make_pmf({0.0}, 1e-4, 0, 1.0)), q);
  ASSERT_TRUE(non_private.has_value()) << non_private.error().display();
  EXPECT_DOUBLE_EQ(non_private->remove.infinity_mass, q);
  EXPECT_NEAR(finite_mass(non_private->remove), 1.0 - q, 1e-15);
  EXPECT_EQ(non_private->add->infinity_mass, 0.0);
  EXPECT_NEAR(finite_mass(*non_private->add), 1.0, 1e-15);
  for (double eps : {-1.0, -0.5, std::log(1.0 - q), 0.0, 0.3, 1.0}) {
    // Remove: atom ln(1 - q) of mass 1 - q, plus q at +inf; add: atom
    // -ln(1 - q) of mass 1.
    const double remove_truth = q + std::max(0.0, (1.0 - q) - std::exp(eps));
    const double add_truth = std::max(0.0, 1.0 - std::exp(eps) * (1.0 - q));
    EXPECT_GE(pmf_delta(non_private->remove, eps), remove_truth - 1e-15);
    EXPECT_LE(pmf_delta(non_private->remove, eps), remove_truth + 2e-4);
    EXPECT_GE(pmf_delta(*non_private->add, eps), add_truth - 1e-15);
    EXPECT_LE(pmf_delta(*non_private->add, eps), add_truth + 2e-4);
  }

  // Identity: all mass at loss 0 maps to loss 0 in both directions.
  auto identity = poisson_transform(symmetric_pld(make_pmf({1.0}, 1e-4, 0, 0.0)), 0.5);
  ASSERT_TRUE(identity.has_value()) << identity.error().display();
  for (const DensePmf* pmf : {&identity->remove, &*identity->add}) {
    EXPECT_EQ(pmf->probabilities, std::vector<double>{1.0});
    EXPECT_EQ(pmf->offset, 0);
    EXPECT_EQ(pmf->infinity_mass, 0.0);
  }
}

TEST(Poisson, SymmetricInputGivesBothDirectionsWithItsSettings) {
  DensePmf remove = make_pmf({0.2, 0.5, 0.3}, 0.01, -1, 0.0);
  remove.max_grid_size = 777;
  remove.upper_truncation_budget = 3e-16;
  remove.lower_truncation_budget = 7e-16;
  auto result = poisson_transform(symmetric_pld(remove), 0.4);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_TRUE(result->add.has_value());
  for (const DensePmf* pmf : {&result->remove, &*result->add}) {
    EXPECT_EQ(pmf->max_grid_size, 777u);
    EXPECT_EQ(pmf->upper_truncation_budget, 3e-16);
    EXPECT_EQ(pmf->lower_truncation_budget, 7e-16);
    EXPECT_EQ(pmf->neg_infinity_mass, 0.0);
    EXPECT_EQ(pmf->discretization, 0.01);
  }
  EXPECT_EQ(result->mc_failure_probability, 0.0);
  EXPECT_EQ(result->mc_resolution, 0.0);
}

TEST(Poisson, RefusesBadRatesAndBrokenPmfs) {
  const Pld good = symmetric_pld(make_pmf({0.5, 0.5}, 0.1, 0, 0.0));
  struct Case {
    Pld pld;
    double rate;
    std::string display;
  };
  auto with_remove = [](DensePmf pmf) { return symmetric_pld(std::move(pmf)); };
  Pld broken_add = good;
  broken_add.add = make_pmf({0.5, -2e-8}, 0.1, 0, 0.5);
  Pld underflowed = gaussian_spec_pld(1.0);
  underflowed.gaussian->tail_probability = 0.0;
  Pld nan_tail = gaussian_spec_pld(1.0);
  nan_tail.gaussian->tail_probability = kNaN;
  const std::string rate_prefix = "Invalid parameter: sampling rate must be in (0, 1), got ";
  const Case cases[] = {
      {good, 0.0, rate_prefix + "0"},
      {good, 1.0, rate_prefix + "1"},
      {good, -0.25, rate_prefix + "-0.25"},
      {good, kNaN, rate_prefix + "NaN"},
      {good, kInf, rate_prefix + "inf"},
      {good, -kInf, rate_prefix + "-inf"},
      // The rate is checked before anything else.
      {with_remove(make_pmf({kNaN}, 0.1, 0, 0.0)), 1.5, rate_prefix + "1.5"},
      {with_remove(make_pmf({0.5, 0.5}, 0.1, 0, 2e-8)), 0.5,
       "Numerical error: input PLD mass is 1.00000002, exceeding one by more than 0.00000001"},
      {with_remove(make_pmf({0.5, 0.5, 0.5}, 0.1, 0, 0.0)), 0.5,
       "Numerical error: input PLD mass is 1.5, exceeding one by more than 0.00000001"},
      {with_remove(make_pmf({0.5, -2e-8, 0.5}, 0.1, 0, 0.0)), 0.5,
       "Numerical error: cannot transform a PLD with invalid finite mass -0.00000002"},
      {with_remove(make_pmf({0.5, kNaN}, 0.1, 0, 0.0)), 0.5,
       "Numerical error: cannot transform a PLD with invalid finite mass NaN"},
      {with_remove(make_pmf({kInf, 0.5}, 0.1, 0, 0.0)), 0.5,
       "Numerical error: cannot transform a PLD with invalid finite mass inf"},
      {with_remove(make_pmf({0.5}, 0.1, 0, kNaN)), 0.5,
       "Numerical error: cannot transform a PLD with invalid infinity mass NaN"},
      {with_remove(make_pmf({0.5}, 0.1, 0, 1.5)), 0.5,
       "Numerical error: cannot transform a PLD with invalid infinity mass 1.5"},
      {with_remove(make_pmf({0.5}, 0.1, 0, -0.1)), 0.5,
       "Numerical error: cannot transform a PLD with invalid infinity mass -0.1"},
      {with_remove(make_pmf({0.5}, 0.1, 0, kInf)), 0.5,
       "Numerical error: cannot transform a PLD with invalid infinity mass inf"},
      // A broken add direction is found after the remove direction is built.
      {broken_add, 0.5,
       "Numerical error: cannot transform a PLD with invalid finite mass -0.00000002"},
      // A tail probability that underflowed to 0 is refused on the Gaussian road.
      {underflowed, 0.5, "Invalid parameter: beta must be in (0, 0.5), got 0"},
      {nan_tail, 0.5, "Invalid parameter: beta must be in (0, 0.5), got NaN"},
  };
  for (const Case& c : cases) {
    auto result = poisson_transform(c.pld, c.rate);
    ASSERT_FALSE(result.has_value()) << c.display;
    EXPECT_EQ(result.error().display(), c.display);
    const bool invalid = c.display.starts_with("Invalid parameter");
    EXPECT_EQ(result.error().error_class(),
              invalid ? ErrorClass::ValueError : ErrorClass::RuntimeError)
        << c.display;
  }
  // The Python-facing name runs the same transform.
  EXPECT_EQ(poisson_transform(good, 0.0).error().display(), rate_prefix + "0");
}

TEST(PoissonRepair, SmallNegativeMassesDropAndDeficitGoesToInfinity) {
  // -5e-9 is round-off and disappears; mass at -inf is not read, so its
  // share ends at +inf with the rest of the deficit.
  DensePmf side = make_pmf({0.5, -5e-9, 0.3}, 0.1, 0, 0.05);
  side.neg_infinity_mass = 0.15;
  auto r = realization_of(side);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->pairs.size(), 2u);
  EXPECT_EQ(r->pairs[0].loss, 0.0);
  EXPECT_EQ(r->pairs[0].probability, 0.5);
  EXPECT_DOUBLE_EQ(r->pairs[1].loss, 0.2);
  EXPECT_EQ(r->pairs[1].probability, 0.3);
  EXPECT_NEAR(r->infinity_mass, 0.2, 3e-16);
}

TEST(PoissonRepair, ExcessIsTrimmedNextToLossZero) {
  // Losses -0.5, 0, 0.5 (E[e^-L] below 1): the excess 5e-9 takes all of the atom at 0 first,
  // then the rest from -0.5; the positive loss keeps its mass.
  auto r = realization_of(make_pmf({0.2 + 2e-9, 3e-9, 0.8}, 0.5, -1, 0.0));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->pairs.size(), 2u);
  EXPECT_EQ(r->pairs[0].loss, -0.5);
  EXPECT_NEAR(r->pairs[0].probability, 0.2, 1e-16);
  EXPECT_EQ(r->pairs[1].loss, 0.5);
  EXPECT_EQ(r->pairs[1].probability, 0.8);
  EXPECT_EQ(r->infinity_mass, 0.0);

  // When the non-positive losses hold less than the excess, the lowest
  // positive losses give up the rest.
  r = realization_of(make_pmf({1e-9, 1e-9, 0.5, 0.5 + 3e-9}, 0.5, -1, 0.0));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->pairs.size(), 2u);
  EXPECT_NEAR(r->pairs[0].probability, 0.5 - 3e-9, 1e-16);
  EXPECT_EQ(r->pairs[1].probability, 0.5 + 3e-9);
}

TEST(PoissonRepair, ExcessBeyondTheFiniteMassIsRefused) {
  // All mass at +inf and a few atoms: the excess after rounding 1 + p can
  // exceed the atoms' own mass p, which nothing finite can give up.
  double p = 0.0;
  for (double candidate = 1e-9; candidate < 5e-9; candidate += 1.37e-12) {
    if ((1.0 + candidate) - 1.0 > candidate * (1.0 + 1e-12)) {
      p = candidate;
      break;
    }
  }
  ASSERT_GT(p, 0.0);
  auto r = realization_of(make_pmf({p}, 0.1, 0, 1.0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Numerical error: cannot remove numerical mass excess from the finite PLD");
}

TEST(PoissonRepair, ExpectedInverseRatioIsBroughtBelowOne) {
  // A single atom at -0.1 has E[e^-L] = e^0.1: only the part
  // (1 - 1e-12) e^-0.1 may stay.
  auto single = realization_of(make_pmf({1.0}, 0.1, -1, 0.0));
  ASSERT_TRUE(single.has_value()) << single.error().display();
  ASSERT_EQ(single->pairs.size(), 1u);
  const double kept = (1.0 - 1e-12) * std::exp(-0.1);
  EXPECT_NEAR(single->pairs[0].probability, kept, 1e-15);
  EXPECT_NEAR(single->infinity_mass, 1.0 - kept, 1e-15);

  // Losses -2, -0.5, 0.5: the lowest atom goes whole, the next in part.
  auto two = realization_of(make_pmf({0.05, 0, 0, 0.45, 0, 0.5}, 0.5, -4, 0.0));
  ASSERT_TRUE(two.has_value()) << two.error().display();
  ASSERT_EQ(two->pairs.size(), 2u);
  EXPECT_EQ(two->pairs[0].loss, -0.5);
  const double middle = (1.0 - 1e-12 - 0.5 * std::exp(-0.5)) * std::exp(-0.5);
  EXPECT_NEAR(two->pairs[0].probability, middle, 1e-15);
  EXPECT_EQ(two->pairs[1].probability, 0.5);
  EXPECT_NEAR(two->infinity_mass, 0.05 + (0.45 - middle), 1e-15);
  long double e = 0.0L;
  for (const LossAtom& atom : two->pairs) e += atom.probability * std::exp(-atom.loss);
  EXPECT_LE(e, 1.0L);
  EXPECT_NEAR(static_cast<double>(e), 1.0 - 1e-12, 1e-15);

  // The repaired realization feeds the transform like any other.
  auto result = poisson_transform(symmetric_pld(make_pmf({1.0}, 0.1, -1, 0.0)), 0.5);
  ASSERT_TRUE(result.has_value()) << result.error().display();
}

TEST(PoissonSupport, RefusesInvalidSupports) {
  const DensePmf source = make_pmf({}, 0.1, 0, 0.0);
  struct Case {
    std::vector<LossAtom> pairs;
    const char* display;
  };
  const Case cases[] = {
      {{{kNaN, 0.5}}, "Numerical error: Poisson transform produced invalid finite support"},
      {{{0.0, 0.5}, {kInf, 0.5}},
       "Numerical error: Poisson transform produced invalid finite support"},
      {{{0.0, kInf}}, "Numerical error: Poisson transform produced invalid finite support"},
      {{{0.0, kNaN}}, "Numerical error: Poisson transform produced invalid finite support"},
      {{{0.0, 0.5}, {0.1, -1e-300}},
       "Numerical error: Poisson transform produced invalid finite support"},
      {{}, "Numerical error: Poisson transform produced no finite support"},
      {{{0.0, 0.0}, {0.1, -0.0}}, "Numerical error: Poisson transform produced no finite support"},
      {{{0.2, 0.5}, {0.1, 0.5}},
       "Numerical error: Poisson transform produced unordered finite support"},
  };
  for (const Case& c : cases) {
    auto result = sweep_support(source, c.pairs, 0.0);
    ASSERT_FALSE(result.has_value()) << c.display;
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_EQ(result.error().error_class(), ErrorClass::RuntimeError);
  }
  // -0.0 is not negative; the zero atom is dropped and the rest is kept.
  auto kept = sweep_support(source, {{0.0, -0.0}, {0.2, 1.0}}, 0.0);
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_NEAR(finite_mass(*kept), 1.0, 1e-15);
}

TEST(PoissonSupport, ProfileStaysWithinInfinityMassAndOne) {
  const DensePmf source = make_pmf({}, 0.1, 0, 0.0);
  // An infinity mass above 1 can only come from rounding; delta is then 1
  // at every grid point and no finite mass survives.
  auto over = sweep_support(source, {{0.0, 0.5}, {0.3, 0.5}}, 1.0000000000000002);
  ASSERT_TRUE(over.has_value()) << over.error().display();
  EXPECT_EQ(over->infinity_mass, 1.0);
  EXPECT_EQ(finite_mass(*over), 0.0);

  // Off-grid atoms: the profile at every grid point is the exact one plus at
  // most the 2^-49 relative slack, never below it.
  const std::vector<LossAtom> atoms = {{-0.234, 0.3}, {0.05, 0.2}, {0.61, 0.4}};
  auto pmf = sweep_support(source, atoms, 0.1);
  ASSERT_TRUE(pmf.has_value()) << pmf.error().display();
  // The lowest grid point lies below every atom and takes the mass below it.
  EXPECT_EQ(pmf->offset, -3);
  for (int k = -3; k <= 8; ++k) {
    const double eps = 0.1 * k;
    long double truth = 0.1L;
    for (const LossAtom& atom : atoms) {
      if (atom.loss > eps)
        truth += atom.probability * -std::expm1(static_cast<long double>(eps) - atom.loss);
    }
    EXPECT_GE(pmf_delta(*pmf, eps), truth - 1e-16L) << k;
    EXPECT_LE(pmf_delta(*pmf, eps), truth + 1e-14L) << k;
  }
}

TEST(PoissonGrid, ProfileGridRule) {
  // 25000 steps over a limit of 10000: ceil(2.5) = 3, ceil(log2 3) = 2.
  EXPECT_EQ(profile_grid_interval(0.0, 2.5, 1e-4, 10000), 4e-4);
  EXPECT_EQ(profile_grid_interval(0.0, 1.0001, 1e-4, 10000), 2e-4);
  EXPECT_EQ(profile_grid_interval(-0.5, 0.5, 1e-4, 10000), 1e-4);
  EXPECT_EQ(profile_grid_interval(0.0, kNaN, 1e-4, 0), 1e-4);
  EXPECT_EQ(profile_grid_interval(1.0, 0.0, 1e-4, 0), 1e-4);
  // A limit of 0 widens any span to an infinite step, which the profile
  // builder then refuses rather than faulting.
  EXPECT_EQ(profile_grid_interval(0.0, 1.0, 1e-4, 0), kInf);
  DensePmf source = make_pmf({}, 0.1, 0, 0.0);
  source.max_grid_size = 0;
  auto refused = sweep_support(source, {{0.0, 0.5}, {0.3, 0.5}}, 0.0);
  EXPECT_FALSE(refused.has_value());
}

TEST(PoissonPool, ElementWiseStepsOnThePoolGiveTheSameBits) {
  constexpr std::size_t kCallingThread = std::numeric_limits<std::size_t>::max();
  DiscretizationConfig coarse;
  coarse.discretization = 1e-3;
  auto built = build_gaussian_pld(coarse, 1.5);
  ASSERT_TRUE(built.has_value());
  Pld composed = *built;
  composed.gaussian.reset();
  auto composed4 = self_compose(composed, 4);
  ASSERT_TRUE(composed4.has_value());
  auto subsampled = poisson_transform(gaussian_spec_pld(1.0), 0.2, kCallingThread);
  ASSERT_TRUE(subsampled.has_value());

  // 20001 atoms of equal mass on [-1, 1]: E[e^-L] is about sinh(1), so the
  // repair rounds run, and the masses sum to 1 + 5e-9, so the trim runs.
  const std::size_t n = 20001;
  DensePmf heavy =
      make_pmf(std::vector<double>(n, (1.0 + 5e-9) / static_cast<double>(n)), 1e-4, -10000, 0.0);

  struct Case {
    const char* name;
    Pld pld;
    double rate;
  };
  const Case cases[] = {
      {"gaussian road, sigma 1", gaussian_spec_pld(1.0), 0.01},
      {"composed, no spec", *composed4, 0.05},
      {"asymmetric input", *subsampled, 0.5},
      {"repaired input", symmetric_pld(heavy), 0.3},
  };
  for (const Case& c : cases) {
    auto serial = poisson_transform(c.pld, c.rate, kCallingThread);
    ASSERT_TRUE(serial.has_value()) << c.name << ": " << serial.error().display();
    // Large enough for several ranges of element-wise work on the pool.
    ASSERT_TRUE(c.pld.gaussian || c.pld.remove.probabilities.size() > 20000) << c.name;
    for (std::size_t threshold : {std::size_t{0}, std::size_t{1}, parallel::kPoolThreshold}) {
      auto pooled = poisson_transform(c.pld, c.rate, threshold);
      ASSERT_TRUE(pooled.has_value()) << c.name;
      EXPECT_TRUE(testing::bit_identical(serial->remove, pooled->remove)) << c.name << threshold;
      ASSERT_TRUE(pooled->add.has_value());
      EXPECT_TRUE(testing::bit_identical(*serial->add, *pooled->add)) << c.name << threshold;
    }
  }

  // The first invalid mass in bin order is the one reported, wherever the
  // ranges split the bins.
  DensePmf broken = heavy;
  broken.probabilities[15000] = -1e-7;
  broken.probabilities[9000] = kNaN;
  broken.probabilities[20000] = kInf;
  for (std::size_t threshold : {kCallingThread, std::size_t{0}}) {
    auto refused = poisson_transform(symmetric_pld(broken), 0.3, threshold);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Numerical error: cannot transform a PLD with invalid finite mass NaN");
  }

  // The repair on its own, with the same atoms and the same +inf mass.
  auto serial = realization_of(heavy, kCallingThread);
  auto pooled = realization_of(heavy, 0);
  ASSERT_TRUE(serial.has_value() && pooled.has_value());
  EXPECT_GT(serial->infinity_mass, 0.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(serial->infinity_mass),
            std::bit_cast<std::uint64_t>(pooled->infinity_mass));
  ASSERT_EQ(serial->pairs.size(), pooled->pairs.size());
  for (std::size_t i = 0; i < serial->pairs.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(serial->pairs[i].probability),
              std::bit_cast<std::uint64_t>(pooled->pairs[i].probability))
        << i;
  }
}

}  // namespace
}  // namespace zelko
