// Privacy queries on a PLD: epsilon at delta, delta at epsilon, the advantage,
// the infinity mass, beta at alpha and the Bayes risk. None can fail: every
// float argument has an answer (possibly NaN or +inf).
//
// A symmetric PLD (no add direction) is answered from remove alone. Monte
// Carlo PLDs follow their own rules: epsilon is +inf as soon as an infinity
// mass reaches delta, and beta and the risk are 0.
#pragma once

#include <vector>

#include "pld/pld.hpp"

namespace zelko {

// --- one direction ---

// The smallest eps >= 0 with delta(eps) <= delta for one direction; +inf
// when its infinity mass exceeds delta. Scans down from the top entry only
// as far as the closed form needs.
double pmf_epsilon_at(const DensePmf& pmf, double delta);

// I - sum of p[i] expm1(eps - l_i) over the entries with loss l_i > eps,
// unclamped. neg_infinity_mass is ignored.
double pmf_delta_at(const DensePmf& pmf, double epsilon);

// The finite masses with negatives and NaN dropped to 0, rescaled to add up
// to 1 - infinity_mass - neg_infinity_mass (floored at 0).
std::vector<double> normalized_finite_masses(const DensePmf& pmf);

// The type-II error at type-I error alpha of the test between directions a
// and b, on their normalized finite masses, clamped to [0, 1 - I_a].
double trade_off_beta(const DensePmf& a, const DensePmf& b, double alpha);

// --- a PLD ---

// The smallest eps >= 0 at which the PLD is (eps, delta)-DP; +inf possible,
// NaN for a NaN delta.
double epsilon_at(const Pld& pld, double delta);

// delta(eps), the NaN-ignoring maximum over the directions, clamped to [0, 1]
// (NaN passes).
double delta_at(const Pld& pld, double epsilon);

// The total-variation advantage: delta at eps = 0, clamped to [0, 1].
double advantage(const Pld& pld);

// The largest infinity mass of the present directions, unclamped.
double infinity_mass(const Pld& pld);

// beta(alpha) before any Monte Carlo rule or clamp; what the risk minimises.
double raw_beta_at(const Pld& pld, double alpha);

// beta(alpha): 0 for a Monte Carlo PLD, else raw_beta_at clamped to [0, 1]
// (NaN passes).
double beta_at(const Pld& pld, double alpha);

// The Bayes risk min over alpha of prior * alpha + (1 - prior) * beta(alpha)
// by golden-section search: 0 for a Monte Carlo PLD and for a prior outside
// (0, 1), NaN for a NaN prior, else in [0, min(prior, 1 - prior)].
double risk_at(const Pld& pld, double prior);

}  // namespace zelko
