// Geometric sums S_m(x) = 1 + x + … + x^(m−1) of a product x = u·v, formed
// without cancellation where x is close to one: the closed-form column
// products and the closed-form sensitivities of λ-CGD both rest on them.
#pragma once

#include <cstdint>

namespace zelko {

// Above this many units of 2^-53 (about 1e-12 relative) the forms near one
// take over; below it the plain forms are accurate and kept.
inline constexpr double kMaxErrorUnits = 8192.0;

// The error estimate of the plain geometric sum of x over m terms, in units
// of rounding, with x^m formed by squaring.
double geometric_sum_error_units(double x, std::uint64_t m);

// 1 − u·v for u, v in [0, 1) with the product taken exactly (Dekker), so
// that no rounding of u·v is magnified when u·v is close to 1.
double one_minus_product(double u, double v);

// S_m(u·v) = (1 − (u·v)^m) / (1 − u·v) without cancellation for u·v near 1:
// log(u·v) as log1p(u − 1) + log1p(v − 1) (u − 1 exact for u >= 1/2), the
// numerator as −expm1(m·log(u·v)) and the denominator from the exact product.
double geometric_sum_of_product(double u, double v, std::uint64_t m);

}  // namespace zelko
