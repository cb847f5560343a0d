#include "amplification/discrete_mixture.hpp"
#include "numerics/floats.hpp"
#include "numerics/memory.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "amplification/poisson.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/parallel.hpp"
#include "pld/pmf/connect_the_dots.hpp"

namespace zelko {
namespace {

// The profile, its copy inside connect-the-dots and the two working arrays
// there hold about four doubles per grid point. Pages are committed only as
// they are written, so a grid beyond physical memory would not fail cleanly
// (the process would be killed): it is refused as an allocation failure.
void ensure_grid_fits(__int128 points) {
  if (points <= 0) return;
  ensure_allocatable(static_cast<unsigned __int128>(points), sizeof(double), 4);
}

__int128 grid_points(double lo, double hi, double interval) {
  const __int128 count = grid_point_count(saturating_int64(std::floor(lo / interval)),
                                          saturating_int64(std::ceil(hi / interval)));
  return count > 0 ? count : 0;
}

// The error connect_the_dots would give for these bounds, when they are not
// finite: refused before the profile is evaluated on a grid that cannot exist.
std::optional<AccountingError> bounds_error(double lo, double hi) {
  if (std::isfinite(lo) && std::isfinite(hi)) return std::nullopt;
  return infinite_epsilon_bounds(lo, hi);
}

}  // namespace

Result<ProfileDeltas> profile_deltas_on_grid(const ProfileDelta& delta, Adjacency adjacency,
                                             double lo, double hi, double interval,
                                             std::size_t threshold) {
  if (auto error = bounds_error(lo, hi)) return fail(std::move(*error));
  const std::int64_t k_lo = saturating_int64(std::floor(lo / interval));
  const __int128 count = grid_points(lo, hi, interval);
  ensure_grid_fits(count);
  const auto n = static_cast<std::size_t>(count);
  // k_lo + i never passes ceil(hi / interval), so the index sum cannot overflow.
  auto at = [&](std::size_t i) {
    return delta(adjacency, interval * static_cast<double>(k_lo + static_cast<std::int64_t>(i)));
  };
  ProfileDeltas out;
  out.lo = lo;
  out.hi = hi;
  if (n < threshold) {
    out.deltas.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.deltas[i] = at(i);
  } else {
    out.deltas = parallel::map_ordered<double>(n, at);
  }
  return out;
}

Result<Pld> profile_pld(double discretization, std::uint64_t max_grid_size,
                        const ProfileDelta& delta, double lo_remove, double hi_remove,
                        double lo_add, double hi_add, bool same_profile) {
  const double lo = nan_ignoring_min(lo_remove, lo_add);
  const double hi = nan_ignoring_max(hi_remove, hi_add);
  const double interval = profile_grid_interval(lo, hi, discretization, max_grid_size);
  // Both ranges are looked at before either profile is evaluated: a profile
  // computed only to be thrown away by the second range's error helps no one.
  if (auto error = bounds_error(lo_remove, hi_remove)) return fail(std::move(*error));
  if (auto error = bounds_error(lo_add, hi_add)) return fail(std::move(*error));
  // A limit of 0 makes every span too long for any power-of-two interval.
  if (max_grid_size == 0 && !std::isfinite(interval)) {
    return invalid_parameter("max_grid_size must be positive, got 0");
  }
  const bool copy_add = same_profile && lo_remove == lo_add && hi_remove == hi_add;
  ensure_grid_fits(grid_points(lo_remove, hi_remove, interval) +
                   (copy_add ? 0 : grid_points(lo_add, hi_add, interval)));

  auto remove = profile_deltas_on_grid(delta, Adjacency::Remove, lo_remove, hi_remove, interval,
                                       parallel::kPoolThreshold);
  if (!remove) return fail(std::move(remove.error()));
  std::optional<ProfileDeltas> add;
  if (!copy_add) {
    auto evaluated = profile_deltas_on_grid(delta, Adjacency::Add, lo_add, hi_add, interval,
                                            parallel::kPoolThreshold);
    if (!evaluated) return fail(std::move(evaluated.error()));
    add = std::move(*evaluated);
  }

  auto remove_pmf = connect_the_dots(remove->deltas, max_grid_size, lo_remove, hi_remove, interval);
  if (!remove_pmf) return fail(std::move(remove_pmf.error()));
  remove->deltas = {};
  Pld pld;
  if (copy_add) {
    pld.add = *remove_pmf;
  } else {
    auto add_pmf = connect_the_dots(add->deltas, max_grid_size, lo_add, hi_add, interval);
    if (!add_pmf) return fail(std::move(add_pmf.error()));
    pld.add = std::move(*add_pmf);
  }
  pld.remove = std::move(*remove_pmf);
  return pld;
}

}  // namespace zelko
