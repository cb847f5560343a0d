#include "pld/pmf/connect_the_dots.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"

namespace zelko {

AccountingError infinite_epsilon_bounds(double eps_lo, double eps_hi) {
  return AccountingError::infinite_bounds("Infinite epsilon bounds: [" + format_float(eps_lo) +
                                          ", " + format_float(eps_hi) + "]");
}

Result<DensePmf> connect_the_dots(std::span<const double> deltas, std::uint64_t max_grid_size,
                                  double eps_lo, double eps_hi, double step) {
  if (!std::isfinite(eps_lo) || !std::isfinite(eps_hi)) {
    return fail(infinite_epsilon_bounds(eps_lo, eps_hi));
  }
  // A zero, negative, infinite or NaN step gives no grid at all; letting it
  // through would place every atom at a NaN loss, which reads as no privacy
  // loss whatsoever.
  if (!(step > 0.0) || !std::isfinite(step)) {
    return invalid_parameter("grid step must be finite and positive, got " + format_float(step));
  }
  const std::int64_t k0 = saturating_int64(std::floor(eps_lo / step));
  const std::int64_t k1 = saturating_int64(std::ceil(eps_hi / step));
  const __int128 expected = grid_point_count(k0, k1);
  const std::size_t m = deltas.size();
  if (static_cast<__int128>(m) != expected) {
    return numerical_error("Delta array size mismatch: got " + format_int(std::uint64_t{m}) +
                           ", expected " + format_int128(expected));
  }
  if (m == 0) return numerical_error("Delta array is empty");

  // Every pass below visits the grid in blocks with a check point before
  // each, in the order of one plain loop: a grid of 10^8 points takes seconds.
  std::vector<double> delta = interrupt::copy_of(deltas);
  if (m == 1) {
    DensePmf pmf;
    pmf.discretization = step;
    pmf.infinity_mass = delta[0];
    pmf.max_grid_size = max_grid_size;
    const double mass = 1.0 - delta[0];
    if (mass > 0.0) {
      pmf.probabilities.assign(1, mass);
      pmf.offset = k0;
    }
    return pmf;
  }

  // A profile never increases; a NaN sample fails the comparison and stays.
  interrupt::in_blocks(1, m, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (delta[i] > delta[i - 1]) delta[i] = delta[i - 1];
    }
  });

  const double e = std::exp(step);
  const double e_up = std::expm1(step);
  const double e_down = std::expm1(-step);
  auto drop = [&](std::size_t i) { return delta[i + 1] - delta[i]; };  // <= 0

  std::vector<double> p = interrupt::sized_vector<double>(m);
  p[0] = (1.0 - delta[0]) + drop(0) / e_up;
  // The inner points [1, m - 1).
  interrupt::in_blocks(1, m - 1, [&](std::size_t begin, std::size_t end) {
    if (std::isfinite(e)) {
      for (std::size_t i = begin; i < end; ++i) p[i] = (drop(i) - e * drop(i - 1)) / e_up;
    } else {
      // Above a step of about 709.78, e^step overflows and the form above
      // turns into inf/inf. Since e / expm1(step) = -1 / expm1(-step), the
      // same mass is D[i] / expm1(step) + D[i-1] / expm1(-step), which stays
      // finite and tends to the plain drop delta[i-1] - delta[i].
      for (std::size_t i = begin; i < end; ++i) p[i] = drop(i) / e_up + drop(i - 1) / e_down;
    }
  });
  p[m - 1] = drop(m - 2) / e_down;

  // Where the profile is close to 1 its samples carry absolute round-off of
  // about 1e-16, which the division by expm1(step) turns into masses of
  // either sign around 1e-16 / step. Zeroing the negative ones would add
  // mass (about 4e-8 in all on the default Gaussian grid), and scaling every
  // atom down to remove that surplus would lower delta at the high losses
  // too, below the profile. Instead a negative mass is carried down into the
  // next lower atom: that moves mass only upwards in loss, which never lowers
  // delta(eps) at any eps, and keeps the total.
  double carry = 0.0;
  carry = interrupt::fold_in_blocks_down(0, m, carry,
                                         [&](std::size_t begin, std::size_t end, double c) {
                                           for (std::size_t i = end; i-- > begin;) {
                                             const double mass = p[i] + c;
                                             if (mass < 0.0) {
                                               p[i] = 0.0;
                                               c = mass;
                                             } else {
                                               p[i] = mass;  // a NaN stays
                                               c = 0.0;
                                             }
                                           }
                                           return c;
                                         });

  // The finite masses must add up to 1 - delta[m - 1]. A shortfall (from
  // rounding) is made up by scaling every atom up. A surplus (the deficit
  // the carry left below the lowest atom, or rounding) is taken from the
  // lowest atoms first: delta at and above their losses stays as it is.
  double sum = 0.0;
  sum = interrupt::fold_in_blocks(0, m, sum, [&](std::size_t begin, std::size_t end, double s) {
    for (std::size_t i = begin; i < end; ++i) s += p[i];
    return s;
  });
  const double finite_total = 1.0 - delta[m - 1];
  if (sum > 0.0 && sum != finite_total) {
    if (sum < finite_total) {
      const double scale = finite_total / sum;
      interrupt::in_blocks(0, m, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) p[i] *= scale;
      });
    } else {
      double surplus = sum - finite_total;
      interrupt::Meter meter(16);
      for (std::size_t i = 0; i < m && surplus > 0.0; ++i) {
        meter.add();
        if (!(p[i] > 0.0)) continue;
        const double take = p[i] < surplus ? p[i] : surplus;
        p[i] -= take;
        surplus -= take;
      }
    }
  }

  DensePmf pmf;
  pmf.discretization = step;
  pmf.infinity_mass = delta[m - 1];
  pmf.max_grid_size = max_grid_size;
  // Only the span from the first to the last positive atom is stored; zero,
  // negative and NaN masses inside it become zero entries.
  interrupt::Meter meter(16);
  std::size_t first = 0;
  while (first < m && !(p[first] > 0.0)) {
    ++first;
    meter.add();
  }
  if (first == m) return pmf;
  std::size_t last = m - 1;
  while (!(p[last] > 0.0)) {
    --last;
    meter.add();
  }
  pmf.offset = k0 + static_cast<std::int64_t>(first);  // at most k1: no overflow
  const std::size_t kept = last - first + 1;
  pmf.probabilities.reserve(kept);
  interrupt::in_blocks(0, kept, [&](std::size_t begin, std::size_t end) {
    pmf.probabilities.resize(end);
    for (std::size_t i = begin; i < end; ++i) {
      pmf.probabilities[i] = p[first + i] > 0.0 ? p[first + i] : 0.0;
    }
  });
  return pmf;
}

}  // namespace zelko
