// The table of running lag products.
#include "matrix_factorization/lag_products.hpp"

#include <algorithm>
#include <limits>

#include "numerics/check_points.hpp"
#include "numerics/memory.hpp"

namespace zelko {

namespace {

// Terms of lag d between its fewest and its most: hi − lo.
std::uint64_t lag_span(std::uint64_t length, std::uint64_t d, std::uint64_t shortest) {
  const std::uint64_t last = length - d;
  return last - std::min(shortest, last);
}

}  // namespace

unsigned __int128 lag_prefix_count(std::uint64_t length, std::uint64_t lags, std::uint64_t shortest,
                                   std::uint64_t spacing) {
  unsigned __int128 count = 0;
  // The division dominates each step: a check point costs nothing more.
  interrupt::Meter meter;
  for (std::uint64_t d = 0; d < lags; ++d) {
    meter.add();
    count += lag_span(length, d, shortest) / spacing + 1;
  }
  return count;
}

std::uint64_t lag_prefix_spacing(std::uint64_t length, std::uint64_t lags, std::uint64_t shortest,
                                 std::uint64_t budget) {
  if (lags == 0) return 1;
  // The spans shrink as the lag grows, so lag 0 has the longest; a spacing
  // past it keeps one prefix per lag, the fewest any spacing can.
  const std::uint64_t longest = lag_span(length, 0, shortest);
  const std::uint64_t beyond =
      longest == std::numeric_limits<std::uint64_t>::max() ? longest : longest + 1;
  if (lag_prefix_count(length, lags, shortest, 1) <= budget) return 1;
  if (lag_prefix_count(length, lags, shortest, beyond) > budget) return beyond;
  // The count never grows with the spacing: bisect for the first that fits.
  std::uint64_t too_dense = 1, fits = beyond;
  while (fits - too_dense > 1) {
    const std::uint64_t mid = too_dense + (fits - too_dense) / 2;
    if (lag_prefix_count(length, lags, shortest, mid) <= budget) {
      fits = mid;
    } else {
      too_dense = mid;
    }
  }
  return fits;
}

LagProducts lag_products(std::span<const double> x, std::uint64_t lags, std::uint64_t shortest,
                         std::uint64_t spacing) {
  invariant(lags <= x.size(), "more lags than the sequence has entries");
  const std::uint64_t length = x.size();
  if (spacing == 0) spacing = lag_prefix_spacing(length, lags, shortest, kLagPrefixBudget);
  const unsigned __int128 count = lag_prefix_count(length, lags, shortest, spacing);
  ensure_allocatable(static_cast<unsigned __int128>(lags) + 1, sizeof(std::uint64_t));
  ensure_allocatable(count, sizeof(double));

  LagProducts table;
  table.x = x;
  table.lags = lags;
  table.shortest = shortest;
  table.spacing = spacing;
  table.first.assign(static_cast<std::size_t>(lags) + 1, 0);
  table.prefixes.assign(static_cast<std::size_t>(count), 0.0);
  std::uint64_t k = 0;
  // Each lag's run is counted after it, so that short lags are checked too.
  interrupt::Meter meter;
  for (std::uint64_t d = 0; d < lags; ++d) {
    table.first[d] = k;
    const std::uint64_t last = length - d;
    const std::uint64_t lo = std::min(shortest, last);
    // The run stops at the last kept prefix: terms past it are added again
    // by the lookups that need them.
    const std::uint64_t stop = lo + (last - lo) / spacing * spacing;
    // The first run, which may hold nearly all of x, in blocks.
    const double first_run = interrupt::fold_in_blocks(
        0, lo, 0.0, [&](std::uint64_t start, std::uint64_t end, double run) {
          for (std::uint64_t v = start; v < end; ++v) run = run + std::fabs(x[v + d] * x[v]);
          return run;
        });
    table.prefixes[k++] = first_run;
    // The rest of the lag out of line too, so that its running sum stays in
    // a register.
    k = interrupt::out_of_line(
        [&](std::uint64_t u, double sum, std::uint64_t slot) {
          while (u < stop) {
            for (const std::uint64_t end = u + spacing; u < end; ++u) {
              sum = sum + std::fabs(x[u + d] * x[u]);
            }
            table.prefixes[slot++] = sum;
          }
          return slot;
        },
        lo, first_run, k);
    meter.add(stop);
  }
  table.first[lags] = k;
  return table;
}

}  // namespace zelko
