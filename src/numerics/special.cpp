#include "numerics/special.hpp"

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <limits>
#include <numbers>

#include "numerics/floats.hpp"
#include "numerics/quad.hpp"

namespace zelko {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Errors are reported as values (NaN / inf), never thrown.
using NoThrowPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

}  // namespace

double normal_cdf(double x) { return std::erfc(-x / std::numbers::sqrt2) / 2.0; }

double log_normal_cdf(double x) {
  if (std::isnan(x)) return kNaN;
  if (x >= -35.0) {
    // Above the median the CDF is close to 1: log1p of the small survival
    // keeps the digits.
    if (x > 0.0) return std::log1p(-std::erfc(x / std::numbers::sqrt2) / 2.0);
    return std::log(std::erfc(-x / std::numbers::sqrt2) / 2.0);
  }
  if (x == -kInf) return -kInf;
  return log_scaled_normal_cdf(x) - 0.5 * x * x;
}

double log_scaled_normal_cdf(double y) {
  if (!(y < -35.0)) return log_normal_cdf(y) + 0.5 * y * y;
  // Asymptotic expansion of the Mills ratio:
  // Phi(y) = phi(y)/|y| * (1 - 1/y^2 + 3/y^4 - 15/y^6 + ...), accurate to
  // rounding for y < -35 with these terms. Neither huge term is formed.
  const double inv2 = 1.0 / (y * y);
  double term = 1.0;
  double series = 1.0;
  for (int k = 1; k <= 10; ++k) {
    term *= -(2.0 * k - 1.0) * inv2;
    series += term;
  }
  return -std::log(-y) - 0.5 * std::log(2.0 * std::numbers::pi) + std::log(series);
}

double erfc_inv(double y) {
  if (std::isnan(y) || y < 0.0 || y > 2.0) return kNaN;
  if (y == 0.0) return kInf;
  if (y == 2.0) return -kInf;
  return boost::math::erfc_inv(y, NoThrowPolicy());
}

double normal_quantile(double q) {
  if (std::isnan(q)) return kNaN;
  if (q == 0.0) return -kInf;
  return -std::numbers::sqrt2 * erfc_inv(2.0 * q);
}

double log_gamma(double x) { return boost::math::lgamma(x, NoThrowPolicy()); }

double incomplete_beta(double a, double b, double x) {
  return boost::math::ibeta(a, b, x, NoThrowPolicy());
}

namespace {

// The binomial tails are computed in quadruple precision: with n up to
// 2^64 - 1 the exponent of a tail, about n times a relative entropy, is a
// difference of terms near 1e22, and the offset of the rate from the
// centre k / n is a difference of products with 117 significant bits.
// 113 bits keep every such step far below the 1e-16 of the double result.
using quad::Quad;

struct BetaTails {
  Quad lower;  // I_x(a, b)
  Quad upper;  // 1 - I_x(a, b), never formed by that subtraction when small
};

// -(ln(1 + u) + ln(1 - rho u) / rho) for |u| < 1/1024, rho in (0, 1]: the
// relative entropy per unit of the smaller parameter near the centre,
// where the two logarithms are close to +-u and their sum would lose
// digits, summed as sum_{m>=2} ((-1)^m + rho^(m-1)) u^m / m.
Quad central_entropy(Quad u, Quad rho) {
  Quad sum = 0;
  Quad power = u;      // u^(m-1)
  Quad rho_power = 1;  // rho^(m-2)
  for (int m = 2; m <= 16; ++m) {
    power *= u;
    if (m > 2) rho_power *= rho;
    const Quad sign = (m % 2 == 0) ? Quad(1) : Quad(-1);
    sum += (sign + rho_power * rho) * power / m;
  }
  return sum;
}

// omega(x) = ln Gamma(x) - ((x - 1/2) ln x - x + ln(2 pi) / 2), x >= 1.
Quad stirling_remainder(Quad x) {
  if (x < 30)
    return quad::lgamma(x) - ((x - Quad(0.5)) * quad::log(x) - x + quad::log(2 * quad::pi()) / 2);
  // B_2k / (2k (2k - 1) x^(2k - 1)); the first omitted term is below 1e-26.
  static constexpr double kNumerator[] = {1.0, -1.0, 1.0, -1.0, 1.0, -691.0, 1.0, -3617.0};
  static constexpr double kDenominator[] = {12.0,   360.0,    1260.0, 1680.0,
                                            1188.0, 360360.0, 156.0,  122400.0};
  const Quad inv2 = 1 / (x * x);
  Quad term = 1 / x;
  Quad sum = 0;
  for (int i = 0; i < 8; ++i) {
    sum += Quad(kNumerator[i]) / Quad(kDenominator[i]) * term;
    term *= inv2;
  }
  return sum;
}

// The modified Lentz evaluation of the continued fraction of I_x(a, b)
// (x^a (1 - x)^b / (a B(a, b)) times it is I_x(a, b)); it converges fast
// for x < (a + 1) / (a + b + 2).
Quad beta_fraction(Quad a, Quad b, Quad x) {
  const Quad tiny = Quad(1e-300) * Quad(1e-300);
  const Quad tolerance = Quad(1e-32);
  const Quad r = a + b;
  auto guard = [tiny](Quad v) { return quad::fabs(v) < tiny ? tiny : v; };
  Quad c = 1;
  Quad d = 1 / guard(1 - r * x / (a + 1));
  Quad h = d;
  for (long m = 1; m <= 10'000'000; ++m) {
    const Quad mq = m;
    const Quad even = mq * (b - mq) * x / ((a + 2 * mq - 1) * (a + 2 * mq));
    d = 1 / guard(1 + even * d);
    c = guard(1 + even / c);
    h *= d * c;
    const Quad odd = -(a + mq) * (r + mq) * x / ((a + 2 * mq) * (a + 2 * mq + 1));
    d = 1 / guard(1 + odd * d);
    c = guard(1 + odd / c);
    const Quad step = d * c;
    h *= step;
    if (quad::fabs(step - 1) < tolerance) break;
  }
  return h;
}

// Both parameters large (min(a, b) = s): with the substitution of the
// relative entropy, -eta^2 / 2 = x0 ln(t / x0) + y0 ln((1 - t) / y0),
// the integrand of I_x becomes e^(-z^2/2) h(eps z) in z = eta sqrt(a + b),
// with h analytic in a disc of radius at least sqrt(2 pi) and
// eps = sqrt(y0 / s) <= 1 / sqrt(s). Integrating the Taylor series of h
// term by term against the Gaussian gives the tail beyond z as a series in
// eps z whose terms fall by a factor of at least 50 where the tail is not
// below the smallest double, and the full integral as the normaliser, so
// no Beta function is formed.
constexpr double kSeriesMinParameter = 20000.0;
constexpr int kSeriesTerms = 30;

// Taylor coefficients of h for the ratio rho = s / (a + b - s) of the two
// parameters. With t = x0 (1 + u) the new variable v = eta sqrt(y0 / x0)
// obeys v^2 = -2 y0 G(u), G(u) = ln(1 + u) + ln(1 - rho u) / rho, so
// u(v) = v + ... solves u u' = v (1 + u)(1 - rho u) and h(v) = v / u(v).
// In u = sum b_k v^k and u^2 = sum c_m v^m that equation reads
// (n + 1) c_(n+1) / 2 = [n = 1] + (1 - rho) b_(n-1) - rho c_(n-1), which
// fixes b_n (c_(n+1) = 2 b_n + terms in b_2 .. b_(n-1)).
void gaussian_tail_coefficients(Quad rho, Quad (&h)[kSeriesTerms]) {
  constexpr int kTerms = kSeriesTerms + 1;
  Quad b[kTerms + 1] = {};
  Quad c[kTerms + 2] = {};
  b[1] = 1;
  c[2] = 1;
  for (int n = 2; n <= kTerms; ++n) {
    const Quad target = 2 * ((1 - rho) * b[n - 1] - rho * c[n - 1]) / (n + 1);
    Quad rest = 0;
    for (int i = 2; i <= n - 1; ++i) rest += b[i] * b[n + 1 - i];
    b[n] = (target - rest) / 2;
    c[n + 1] = target;
  }
  // h = 1 / (u / v), u / v = sum b_(k+1) v^k with b_1 = 1.
  h[0] = 1;
  for (int n = 1; n < kSeriesTerms; ++n) {
    Quad sum = 0;
    for (int i = 1; i <= n; ++i) sum -= b[i + 1] * h[n - i];
    h[n] = sum;
  }
}

// The mass beyond |z| on the side of z, over the whole, of the density
// e^(-w^2/2) h(eps w).
Quad gaussian_series_tail(Quad z, Quad eps, Quad rho) {
  Quad h[kSeriesTerms];
  gaussian_tail_coefficients(rho, h);
  const Quad w = quad::fabs(z);
  const Quad signed_eps = z < 0 ? -eps : eps;
  // N_j = integral_w^inf s^j phi(s) ds: N_0 = Phi(-w), N_1 = phi(w),
  // N_j = w^(j-1) phi(w) + (j - 1) N_(j-2), all positive: no cancellation.
  const Quad density = quad::exp(-w * w / 2) / quad::sqrt(2 * quad::pi());
  Quad previous = quad::erfc(w / quad::sqrt(Quad(2))) / 2;
  Quad current = density;
  Quad w_power = 1;  // w^(j-1)
  Quad tail = h[0] * previous;
  Quad eps_power = signed_eps;
  tail += h[1] * eps_power * current;
  Quad whole = h[0];
  Quad double_factorial = 1;
  Quad eps_square_power = 1;
  for (int j = 2; j < kSeriesTerms; ++j) {
    w_power *= w;
    const Quad next = w_power * density + (j - 1) * previous;
    previous = current;
    current = next;
    eps_power *= signed_eps;
    tail += h[j] * eps_power * current;
    if (j % 2 == 0) {
      double_factorial *= j - 1;
      eps_square_power *= eps * eps;
      whole += h[j] * eps_square_power * double_factorial;
    }
  }
  return tail / whole;
}

// I_x(a, b) and its complement for a, b >= 1, x in (0, 1), both accurate
// to well below double rounding, without summing over a or b terms.
BetaTails beta_tails(Quad a, Quad b, double x) {
  const Quad r = a + b;
  const Quad xq = x;
  const Quad y = 1 - xq;
  // The offset of x from the centre x0 = a / r, relative to the smaller
  // parameter s; its ratio to the larger one is rho.
  const Quad offset = quad::fma(xq, r, -a);  // x r - a
  const bool a_smaller = a <= b;
  const Quad s = a_smaller ? a : b;
  const Quad rho = s / (r - s);
  const Quad u = a_smaller ? offset / a : -offset / b;
  // -(a ln(x / x0) + b ln(y / y0)) >= 0, r times the relative entropy.
  // Each ratio goes through log1p of its offset from 1 unless it is far
  // below 1, where the offset would round to -1 (a rate of 2^-500 next to
  // 1 / r) and the ratio itself is exact enough.
  Quad deficit;
  if (quad::fabs(u) < Quad(1) / 1024) {
    deficit = s * central_entropy(u, rho);
  } else {
    const Quad above_a = offset / a;   // x / x0 - 1
    const Quad above_b = -offset / b;  // y / y0 - 1
    const Quad log_a = above_a > Quad(-0.5) ? quad::log1p(above_a) : quad::log(xq * r / a);
    const Quad log_b = above_b > Quad(-0.5) ? quad::log1p(above_b) : quad::log(y * r / b);
    deficit = -(a * log_a + b * log_b);
  }
  deficit = quad::fmax(deficit, Quad(0));
  if (s >= kSeriesMinParameter) {
    // Beyond 800 the smaller tail lies below e^-800 times a factor near 1.
    Quad small = 0;
    if (deficit < 800) {
      const Quad z = u < 0 ? -quad::sqrt(2 * deficit) : quad::sqrt(2 * deficit);
      small = gaussian_series_tail(z, quad::sqrt((r - s) / (r * s)), rho);
    }
    // In the orientation with the smaller parameter first, u < 0 puts x
    // below the centre, where the small tail is the lower one.
    const bool small_is_lower = (u < 0) == a_smaller;
    return small_is_lower ? BetaTails{small, 1 - small} : BetaTails{1 - small, small};
  }
  // x^a y^b / B(a, b) = sqrt(a b / (2 pi r)) e^(-deficit + omega(r) - omega(a) - omega(b)).
  const Quad log_prefix = -deficit + quad::log(a * b / (2 * quad::pi() * r)) / 2 +
                          stirling_remainder(r) - stirling_remainder(a) - stirling_remainder(b);
  const Quad prefix = quad::exp(log_prefix);
  if (xq * (r + 2) < a + 1) {
    const Quad lower = prefix * beta_fraction(a, b, xq) / a;
    return {lower, 1 - lower};
  }
  const Quad upper = prefix * beta_fraction(b, a, y) / b;
  return {1 - upper, upper};
}

}  // namespace

double binomial_cdf(std::uint64_t k, std::uint64_t n, double p) {
  if (std::isnan(p)) return kNaN;
  if (k >= n || p <= 0.0) return 1.0;
  if (p >= 1.0) return 0.0;
  // P[X <= k] = 1 - I_p(k + 1, n - k).
  return static_cast<double>(beta_tails(Quad(k) + 1, Quad(n - k), p).upper);
}

double binomial_sf(std::uint64_t k, std::uint64_t n, double p) {
  if (std::isnan(p)) return kNaN;
  if (k >= n || p <= 0.0) return 0.0;
  if (p >= 1.0) return 1.0;
  // P[X > k] = I_p(k + 1, n - k).
  return static_cast<double>(beta_tails(Quad(k) + 1, Quad(n - k), p).lower);
}

}  // namespace zelko
