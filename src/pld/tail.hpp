// The tail probability a builder may leave outside its privacy-loss range,
// and the normal quantiles that turn it into the range's ends. The builders
// state the quantile in three ways, each with its own function here, so that
// one rule is written once and the rules that differ stand side by side.
#pragma once

#include <cmath>

#include "numerics/floats.hpp"
#include "numerics/special.hpp"

namespace zelko {

// exp(log_mass_truncation_bound) / 2: the mass each side of a range may hold
// outside it. NaN for a NaN bound (the configuration accepts one), 0 where
// the exponential underflows (a bound near -745 or below).
inline double tail_probability(double log_mass_truncation_bound) {
  return std::exp(log_mass_truncation_bound) * 0.5;
}

// Phi^-1(p) with p raised to the smallest normal double and lowered to 0.5:
// a subnormal p would lose the quantile's accuracy (and 0 gives -inf); the
// smallest normal double is as far into the tail as a grid needs to reach.
// NaN passes both comparisons and gives NaN. The Gaussian grid rule (the
// Gaussian and matrix-factorization Gaussian PLDs) calls it directly.
inline double clamped_tail_quantile(double p) {
  if (p < kSmallestNormal) p = kSmallestNormal;
  if (p > 0.5) p = 0.5;
  return normal_quantile(p);
}

// clamped_tail_quantile of exp(ln beta). The normal discretization, the
// Gaussian road of Poisson subsampling and random allocation take the tail
// through its logarithm; the round trip can move beta by an ulp, and their
// grids are fixed by the value it gives, so it stays.
inline double log_round_trip_tail_quantile(double beta) {
  return clamped_tail_quantile(std::exp(std::log(beta)));
}

// Phi^-1 of the tail probability of a bound, without a clamp: the loss ranges
// of the parallel and truncated Poisson Gaussians. A tail probability of 0
// (a bound of -inf, or one low enough to underflow) gives an infinite
// quantile there, and those builders refuse the infinite range rather than
// cut more tail than the bound allows.
inline double unclamped_tail_quantile(double log_mass_truncation_bound) {
  return normal_quantile(tail_probability(log_mass_truncation_bound));
}

// The tail of random allocation, before it is shared among a kind's steps:
// raised to 1e-300 and lowered to 0.49, as is each kind's share of it, so
// that beta lies inside the open interval (0, 0.5) that the normal
// discretization accepts. NaN stays NaN: the discretization refuses it with
// its own message.
inline double allocation_tail_clamp(double x) {
  if (x < 1e-300) return 1e-300;
  if (x > 0.49) return 0.49;
  return x;
}

}  // namespace zelko
