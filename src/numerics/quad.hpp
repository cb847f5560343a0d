// The 113-bit floating-point type of the binomial tails (numerics/special),
// and the few functions of it they use, chosen once here for the platform:
//  - __float128 with GCC's libquadmath, where the build found both
//    (ZELKO_QUAD_FLOAT128; x86-64 with GCC);
//  - long double, where it is IEEE binary128 (ARM64 Linux, whose C library
//    has the l-suffixed functions in quadruple precision);
//  - otherwise, or when the build forces it (ZELKO_PORTABLE_QUAD), Boost's
//    header-only cpp_bin_float_quad, also 113 bits and IEEE rounding, slower.
// Each is correctly rounded in its arithmetic; the functions differ between
// the three in their last quadruple bits at most, far below the double
// results of the tails.
#pragma once

#include <cfloat>
#include <cmath>

#if defined(ZELKO_QUAD_FLOAT128)
#include <quadmath.h>
#elif !defined(ZELKO_PORTABLE_QUAD) && LDBL_MANT_DIG == 113
#define ZELKO_QUAD_LONG_DOUBLE 1
#else
// libc++ has dropped std::unary_function (gone since C++17), from which the
// hash of older Boost releases derives unless told it is absent.
#if defined(_LIBCPP_VERSION) && !defined(BOOST_NO_CXX98_FUNCTION_BASE)
#define BOOST_NO_CXX98_FUNCTION_BASE
#endif
#include <boost/math/constants/constants.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/log1p.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>
#endif

namespace zelko::quad {

#if defined(ZELKO_QUAD_FLOAT128)

using Quad = __float128;
inline Quad log(Quad x) { return logq(x); }
inline Quad log1p(Quad x) { return log1pq(x); }
inline Quad exp(Quad x) { return expq(x); }
inline Quad sqrt(Quad x) { return sqrtq(x); }
inline Quad erfc(Quad x) { return erfcq(x); }
inline Quad lgamma(Quad x) { return lgammaq(x); }
inline Quad fabs(Quad x) { return fabsq(x); }
inline Quad fmax(Quad x, Quad y) { return fmaxq(x, y); }
inline Quad fma(Quad x, Quad y, Quad z) { return fmaq(x, y, z); }
inline Quad pi() { return acosq(Quad(-1)); }

#elif defined(ZELKO_QUAD_LONG_DOUBLE)

using Quad = long double;
inline Quad log(Quad x) { return std::log(x); }
inline Quad log1p(Quad x) { return std::log1p(x); }
inline Quad exp(Quad x) { return std::exp(x); }
inline Quad sqrt(Quad x) { return std::sqrt(x); }
inline Quad erfc(Quad x) { return std::erfc(x); }
inline Quad lgamma(Quad x) { return std::lgamma(x); }
inline Quad fabs(Quad x) { return std::fabs(x); }
inline Quad fmax(Quad x, Quad y) { return std::fmax(x, y); }
inline Quad fma(Quad x, Quad y, Quad z) { return std::fma(x, y, z); }
inline Quad pi() { return std::acos(Quad(-1)); }

#else

using Quad = boost::multiprecision::cpp_bin_float_quad;
inline Quad log(const Quad& x) { return boost::multiprecision::log(x); }
inline Quad log1p(const Quad& x) { return boost::math::log1p(x); }
inline Quad exp(const Quad& x) { return boost::multiprecision::exp(x); }
inline Quad sqrt(const Quad& x) { return boost::multiprecision::sqrt(x); }
inline Quad erfc(const Quad& x) { return boost::math::erfc(x); }
inline Quad lgamma(const Quad& x) { return boost::math::lgamma(x); }
inline Quad fabs(const Quad& x) { return boost::multiprecision::fabs(x); }
inline Quad fmax(const Quad& x, const Quad& y) { return x < y ? y : x; }
// The product of a double and a 64-bit integer, the one use, has at most 117
// bits: exact in 256, then one rounding to 113 bits, as a fused operation
// gives (but for a tie created by the first rounding, one unit of the last
// quadruple place at most).
inline Quad fma(const Quad& x, const Quad& y, const Quad& z) {
  using Wide = boost::multiprecision::number<
      boost::multiprecision::cpp_bin_float<256, boost::multiprecision::digit_base_2>,
      boost::multiprecision::et_off>;
  return static_cast<Quad>(Wide(x) * Wide(y) + Wide(z));
}
inline Quad pi() { return boost::math::constants::pi<Quad>(); }

#endif

}  // namespace zelko::quad
