// Statistical special functions. Boost.Math and the C library are reached
// only through here.
#pragma once

#include <cstdint>

namespace zelko {

// Standard normal CDF, erfc(-x / sqrt 2) / 2; 0 at -inf, 1 at +inf, NaN at NaN.
double normal_cdf(double x);

// ln of the standard normal CDF, accurate also far in the lower tail where
// normal_cdf underflows (x below about -38).
double log_normal_cdf(double x);

// ln Phi(y) + y^2 / 2 (ln of sqrt(2 pi) times the Mills ratio), without the
// cancellation of two huge terms for very negative y.
double log_scaled_normal_cdf(double y);

// Standard normal quantile -sqrt 2 * erfc^-1(2q), for q in [0, 0.5] or NaN:
// -inf at 0, NaN for NaN.
double normal_quantile(double q);

// Inverse complementary error function; +inf at 0, -inf at 2, NaN outside [0, 2].
double erfc_inv(double y);

// Regularized incomplete beta I_x(a, b).
double incomplete_beta(double a, double b, double x);

// The binomial survival P[X > k] for X ~ Bin(n, p), p in (0, 1), computed
// directly (never as one minus the CDF), within a few units in the last
// place for every n up to 2^64 - 1 and every p down to the smallest
// subnormal, in time independent of n (at most about a millisecond). A NaN p
// gives NaN.
double binomial_sf(std::uint64_t k, std::uint64_t n, double p);

}  // namespace zelko
