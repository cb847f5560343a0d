// Privacy-profile PLDs: a profile delta(eps) of each direction, evaluated on
// one linear epsilon grid and turned into a DensePmf by connect-the-dots.
// Shared by the mixture-type amplification builders, which differ only in
// the profile they evaluate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "numerics/error.hpp"
#include "numerics/parallel.hpp"
#include "pld/pld.hpp"

namespace zelko {

// The neighbouring relation of a privacy profile. Remove is direction 1 of a
// Pld (the mechanism with the record against the mechanism without it), Add
// direction 2 (the reverse pair), Replace one record swapped for another.
enum class Adjacency : std::uint8_t { Remove = 0, Add = 1, Replace = 2 };

// delta(eps) of one direction at one grid point. It must be safe to call
// from several pool workers at once.
using ProfileDelta = std::function<double(Adjacency, double)>;

// The privacy-loss range [lo, hi] of a direction.
struct LossRange {
  double lo = 0.0;
  double hi = 0.0;
};

// A direction's profile on the grid D * k, k = floor(lo / D) ..= ceil(hi / D),
// with the range it covers.
struct ProfileDeltas {
  std::vector<double> deltas;
  double lo = 0.0;
  double hi = 0.0;
};

// Evaluates the profile at every grid point over [lo, hi]: on the calling
// thread below `threshold` points, else as an ordered parallel map; the
// values are the same either way. A range that is not finite is refused with
// the InfiniteBounds error of connect_the_dots before any grid is built. A
// grid too large for memory throws std::bad_alloc.
Result<ProfileDeltas> profile_deltas_on_grid(const ProfileDelta& delta, Adjacency adjacency,
                                             double lo, double hi, double interval,
                                             std::size_t threshold);

// The two-direction PLD of a profile: one grid interval for both directions
// (the discretization, coarsened over the union of the two ranges), the
// remove direction over [lo_remove, hi_remove] and the add direction over
// [lo_add, hi_add], each by connect-the-dots. No GaussianSpec, Monte Carlo
// fields 0, truncation budgets 0 (the caller sets them). When
// `same_profile` holds the profile does not depend on the direction and the
// two ranges are equal, so the add direction is a copy of the remove one.
//
// Errors: InfiniteBounds for a range that is not finite (remove first),
// InvalidParameter "max_grid_size must be positive, got 0" when a limit of 0
// leaves no usable interval, and those of connect_the_dots.
Result<Pld> profile_pld(double discretization, std::uint64_t max_grid_size,
                        const ProfileDelta& delta, double lo_remove, double hi_remove,
                        double lo_add, double hi_add, bool same_profile = false);

}  // namespace zelko
