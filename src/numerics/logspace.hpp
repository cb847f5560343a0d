// Logarithms of sums and differences of exponentials, without overflow.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"

namespace zelko {

// Terms up to this count are held on the stack between the two passes of
// log_sum_exp_of; more are formed again in the second pass.
inline constexpr std::size_t kHeldTerms = 64;

// ln sum exp(term(j)) over j < n. One term is returned as it is; otherwise
// the shift is the largest finite term, the first of equal ones (0 when none
// is finite, so that all -inf gives -inf, a +inf gives +inf and a NaN gives
// NaN, as they do beside finite terms), and the shifted exponentials are
// summed in index order from 0.0. term(j) is a pure function of j: up to
// kHeldTerms terms are held on the stack, more are formed again in the
// second pass, so nothing is allocated (a loss evaluated millions of times
// on pool threads then needs no storage of its own). visit(j, e) sees each
// shifted exponential as it is summed (but those too small to change the
// sum). Long sums have check points between blocks; `cost` is that of one
// term in cheap iterations.
struct NoVisit {
  void operator()(std::size_t, double) const {}
};
template <typename Term, typename Visit = NoVisit>
double log_sum_exp_of(std::size_t n, Term term, std::uint64_t cost = 1, Visit visit = {}) {
  if (n == 1) return term(0);
  double held[kHeldTerms];
  const bool hold = n <= kHeldTerms;
  // The largest finite term so far, -inf while there is none: a finite
  // term is then always larger, and strict comparison keeps the first of
  // equal ones.
  const double largest = interrupt::fold_in_blocks(
      0, n, kNegInf,
      [&](std::uint64_t begin, std::uint64_t end, double best) {
        for (std::size_t j = begin; j < end; ++j) {
          const double v = term(j);
          if (hold) held[j] = v;
          if (std::isfinite(v) && v > best) best = v;
        }
        return best;
      },
      cost);
  const double m = largest == kNegInf ? 0.0 : largest;
  const double sum = interrupt::fold_in_blocks(
      0, n, 0.0,
      [&](std::uint64_t begin, std::uint64_t end, double s) {
        for (std::size_t j = begin; j < end; ++j) {
          const double d = (hold ? held[j] : term(j)) - m;
          // Once the sum is at least 1, exp(d) < 2^-54 is below half its ulp
          // and leaves it unchanged, so its exp is not worth computing.
          if (s >= 1.0 && d < -38.0) continue;
          const double e = std::exp(d);
          visit(j, e);
          s += e;
        }
        return s;
      },
      cost);
  return m + std::log(sum);
}

// ln sum exp(x[i]), with check points between blocks of a long x.
double log_sum_exp(std::span<const double> x);

// ln(e^x + e^y).
double log_add(double x, double y);

inline constexpr const char* log_sub_failure_text =
    "log_sub requires log_x >= log_y (cannot take log of negative number)";

// ln(e^x - e^y), or the fixed failure text when x < y.
std::expected<double, const char*> log_sub(double x, double y);

// ln(a e^b + c) for fixed a > 0 and c > 0 over many b, the logarithms of a
// and c formed once. At b = 0 the sum a + c is taken directly, so that the
// atom at loss 0 of a subsampled PLD maps to ln(q + (1 - q)) exactly.
struct LogAffineExp {
  double a;
  double c;
  double log_a;
  double log_c;
  LogAffineExp(double a_, double c_) : a(a_), c(c_), log_a(std::log(a_)), log_c(std::log(c_)) {}
  double operator()(double b) const {
    if (b == 0.0) return std::log(a + c);
    return log_add(b + log_a, log_c);
  }
};

}  // namespace zelko
