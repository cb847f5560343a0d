// Conversions between a PMF of a loss on a linear grid and the PMF of its
// likelihood ratio on a geometric grid, with directed placement of the mass.
#include "pld/pmf/geom.hpp"
#include "numerics/memory.hpp"
#include "pld/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "pld/pmf/geom_rounding.hpp"

namespace zelko {
namespace {

// Loss positions of a geometric grid on a linear grid: entry i at
// (log_start + log_step i - ln scale) / d, in grid steps. One margin serves
// every entry, so the directed bins never decrease with i.
struct LinearPositions {
  double start = 0.0;
  double step = 0.0;
  double log_scale = 0.0;
  long double log_scale_extended = 0.0L;
  double d = 0.0;
  long double margin = 0.0L;
  bool round_down = false;

  double from_double(std::size_t i) const {
    return (start + step * static_cast<double>(i) - log_scale) / d;
  }
  long double extended(std::size_t i) const {
    return (static_cast<long double>(start) +
            static_cast<long double>(step) * static_cast<long double>(i) - log_scale_extended) /
           d;
  }
  std::int64_t bin(std::size_t i) const {
    return directed_bin(rounded_bin(from_double(i), round_down),
                        bounded_bin(extended(i), margin, round_down), round_down);
  }
};

struct DensePlacement {
  LinearPositions pos;
  std::int64_t lo = 0;  // loss index of the first point
  __int128 count = 0;   // points of the grid
};

}  // namespace

Result<GeometricGrid> geom_from_dense_grid(const DensePmf& pmf) {
  if (pmf.probabilities.empty()) return invalid_parameter("empty PMF");
  return GeometricGrid{pmf.discretization * static_cast<double>(pmf.offset), pmf.discretization,
                       pmf.probabilities.size()};
}

Result<GeometricGrid> geom_from_dense_mirrored_grid(const DensePmf& pmf) {
  if (pmf.probabilities.empty()) return invalid_parameter("empty PMF");
  // The index of the last entry, negated as a float, where -INT64_MIN cannot
  // overflow.
  const std::int64_t last = loss_index(pmf, pmf.probabilities.size() - 1);
  return GeometricGrid{-static_cast<double>(last) * pmf.discretization, pmf.discretization,
                       pmf.probabilities.size()};
}

Result<GeometricPmf> geom_from_dense(const DensePmf& pmf) {
  auto grid = geom_from_dense_grid(pmf);
  if (!grid) return fail(std::move(grid.error()));
  GeometricPmf g;
  g.probabilities = pmf.probabilities;
  g.log_start = grid->log_start;
  g.log_step = grid->log_step;
  g.zero_mass = pmf.neg_infinity_mass;
  g.infinity_mass = pmf.infinity_mass;
  return g;
}

Result<GeometricPmf> geom_from_dense_mirrored(const DensePmf& pmf) {
  auto grid = geom_from_dense_mirrored_grid(pmf);
  if (!grid) return fail(std::move(grid.error()));
  GeometricPmf g;
  g.probabilities.assign(pmf.probabilities.rbegin(), pmf.probabilities.rend());
  g.log_start = grid->log_start;
  g.log_step = grid->log_step;
  g.zero_mass = pmf.infinity_mass;
  g.infinity_mass = pmf.neg_infinity_mass;
  return g;
}

namespace {

Result<DensePlacement> dense_placement(const GeometricGrid& g, std::uint64_t max_grid_size,
                                       bool round_down, double scale, double discretization) {
  const double d = discretization;
  if (!(scale > 0.0)) return invalid_parameter("scale must be > 0");
  if (auto step = check_grid_step(d); !step) return fail(step.error());

  DensePlacement out;
  LinearPositions& pos = out.pos;
  const std::size_t n = g.length;
  pos.start = g.log_start;
  pos.step = g.log_step;
  pos.log_scale = std::log(scale);
  pos.log_scale_extended = std::log(static_cast<long double>(scale));
  pos.d = d;
  pos.round_down = round_down;
  if (n == 0) {
    out.lo = saturating_int64(std::floor(pos.from_double(0)));
    return out;
  }
  pos.margin = kExtendedError *
               ((finite_abs(pos.start) + finite_abs(pos.step) * static_cast<long double>(n - 1) +
                 finite_abs(pos.log_scale_extended) + 1.0L) /
                    d +
                std::max(finite_abs(pos.extended(0)), finite_abs(pos.extended(n - 1))) + 1.0L);

  // The grid reaches from the floor of the first position to the ceiling of
  // the last, and that span is what max_grid_size limits. It is then widened
  // to the directed bins of both ends (a point more at either end where an
  // end lands on the grid), so that no mass is clamped against the rounding
  // direction.
  const std::int64_t span_lo = saturating_int64(std::floor(pos.from_double(0)));
  const std::int64_t span_hi = saturating_int64(std::ceil(pos.from_double(n - 1)));
  const __int128 span = grid_point_count(span_lo, span_hi);
  const std::int64_t first = pos.bin(0);
  const std::int64_t last = pos.bin(n - 1);
  out.lo = std::min({span_lo, first, last});
  const std::int64_t hi = std::max({span_hi, first, last});
  out.count = grid_point_count(out.lo, hi);
  const auto limit = static_cast<__int128>(max_grid_size);
  if (span > limit || out.count - 2 > limit) {
    return invalid_parameter("output grid of " + format_int128(span > limit ? span : out.count) +
                             " points exceeds max_grid_size " + format_int(max_grid_size));
  }
  return out;
}

}  // namespace

Result<LinearGrid> geom_to_dense_grid(const GeometricGrid& g, std::uint64_t max_grid_size,
                                      bool round_down, double scale, double discretization) {
  auto placement = dense_placement(g, max_grid_size, round_down, scale, discretization);
  if (!placement) return fail(std::move(placement.error()));
  return LinearGrid{placement->lo, static_cast<std::size_t>(placement->count)};
}

Result<DensePmf> geom_to_dense(GeometricPmf g, std::uint64_t max_grid_size, bool round_down,
                               double scale, double discretization) {
  const GeometricPmf input = std::move(g);
  const GeometricGrid grid{input.log_start, input.log_step, input.probabilities.size()};
  auto placement = dense_placement(grid, max_grid_size, round_down, scale, discretization);
  if (!placement) return fail(std::move(placement.error()));

  DensePmf out;
  out.discretization = discretization;
  out.infinity_mass = input.infinity_mass;
  out.neg_infinity_mass = input.zero_mass;
  out.max_grid_size = max_grid_size;
  out.offset = placement->lo;
  const std::size_t n = grid.length;
  if (n == 0) return out;
  const __int128 count = placement->count;
  ensure_allocatable(static_cast<unsigned __int128>(count), sizeof(double));

  interrupt::resize(out.probabilities, static_cast<std::size_t>(count));
  const std::int64_t lo = placement->lo;
  interrupt::Meter meter(16);
  for (std::size_t i = 0; i < n; ++i) {
    meter.add();
    const double p = input.probabilities[i];
    if (p == 0.0) continue;
    __int128 k = static_cast<__int128>(placement->pos.bin(i)) - lo;
    k = std::clamp<__int128>(k, 0, count - 1);
    out.probabilities[static_cast<std::size_t>(k)] += p;
  }
  return out;
}

}  // namespace zelko
