// Balls-in-bins Monte Carlo PLD of a matrix mechanism.
//
// The dominating pair is P = (1/b) sum_i N(m_i, sigma^2 I) against
// Q = N(0, sigma^2 I), the means known only through their Gram matrix
// G[i][j] = <m_i, m_j>. The privacy loss of an observation o needs only
// x_i = <o, m_i>: under Q, x ~ N(0, sigma^2 G); under P with component u
// (uniform over the bins), x ~ G[u] + N(0, sigma^2 G). Both sides are sampled
// with the cyclic Cholesky factor of G, shard by shard from per-shard seeds,
// and each side's losses become a confidence-bounded PMF.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// The sigma-dependent constants of the loss: c = 1 / (sigma*sigma +
// sigma*sigma), w_i = -(G[i][i] * c), and ln b.
struct BnbLossConstants {
  double c = 0.0;
  std::vector<double> w;
  double log_b = 0.0;
};

BnbLossConstants bnb_loss_constants(std::span<const double> gram, std::uint64_t num_bins,
                                    double sigma);

// ln sum_i exp(v_i) with v_i = w_i + (c x_i + c x_i): the maximum ignores NaN,
// the sum runs in increasing i from +0.0. v is scratch of b values. Not
// log_sum_exp_of: its shift is the plain maximum, +inf and -inf included
// (a +inf term, or all -inf, gives NaN, where log_sum_exp_of gives +inf and
// -inf), and the losses keep the values that order gives.
double bnb_log_sum_exp(const BnbLossConstants& k, std::span<const double> x, std::span<double> v);

// The one-shot Monte Carlo PLD: config.resolved_num_mc_samples samples per
// side drawn from config.seed.
Result<Pld> bnb_mc_pld(std::span<const double> gram, std::uint64_t num_bins, double sigma,
                       const DiscretizationConfig& config);

}  // namespace zelko
