// Connect-the-dots: a privacy profile sampled on a uniform epsilon grid,
// turned into one direction of a PLD with atoms at the grid points.
#pragma once

#include <cstdint>
#include <span>

#include "numerics/error.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {

// deltas[i] is the profile delta(eps) at eps = (k0 + i) * step with
// k0 = floor(eps_lo / step); the grid runs up to k1 = ceil(eps_hi / step).
//
// The result's own profile equals the samples (made non-increasing) at every
// grid point and interpolates them by a - b e^eps in between, which lies
// above any profile that is convex in e^eps: the PMF is pessimistic. Masses
// that come out negative from round-off are carried into the atom below
// (mass moves only up in loss), and the finite masses add up to 1 minus the
// last sample: a shortfall is made up by scaling, a surplus taken from the
// lowest atoms. Its infinity mass is the last sample; neg_infinity_mass and
// both truncation budgets are 0. Steps of any size, beyond the overflow of
// e^step included, give finite masses.
//
// Errors: InfiniteBounds for a non-finite bound, InvalidParameter for a step
// that is not finite and positive, Numerical when deltas does not hold one
// value per grid point (an empty sequence included).
Result<DensePmf> connect_the_dots(std::span<const double> deltas, std::uint64_t max_grid_size,
                                  double eps_lo, double eps_hi, double step);

// The InfiniteBounds error of an epsilon range that is not finite, with both
// bounds printed. connect_the_dots refuses such a range with it, and so do
// the builders that find their range infinite before they form any grid.
AccountingError infinite_epsilon_bounds(double eps_lo, double eps_hi);

}  // namespace zelko
