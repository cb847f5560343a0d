#include "amplification/mc_pld.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "amplification/sampling.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"
#include "numerics/total_order.hpp"

namespace zelko {
namespace {

// Slices of the element-wise passes: large enough to amortise a task, and at
// most kMaxSlices of them, so the per-slice bucket counters of the sort stay
// small.
constexpr std::size_t kMinSlice = std::size_t{1} << 14;
constexpr std::size_t kMaxSlices = 128;

std::size_t slice_size(std::size_t n, std::size_t chunk) {
  if (chunk != 0) return chunk;
  return std::max(kMinSlice, ceil_div(n, kMaxSlices));
}

std::size_t slice_count(std::size_t n, std::size_t slice) { return ceil_div(n, slice); }

// Sample sort: splitters taken from a regular sample of the keys cut the key
// range into buckets of roughly equal size, with one bucket of its own for
// each splitter's value (so runs of equal samples, common in Monte Carlo
// losses, need no sorting). The keys are counted and scattered into their
// buckets slice by slice, then every bucket is sorted on its own.
constexpr std::size_t kSplitters = 127;
constexpr std::size_t kOversampling = 16;
constexpr std::size_t kBuckets = 2 * kSplitters + 1;

// Bucket 2j holds the keys strictly between splitters j - 1 and j; bucket
// 2j + 1 the keys equal to splitter j. j, the number of splitters at or below
// the key, comes from a binary search without branches (kSplitters is
// 2^7 - 1, so seven halving steps cover it), as mispredicted branches would
// cost more than the rest of the pass.
std::uint8_t bucket_of(const std::uint64_t* splitters, std::uint64_t key) {
  std::size_t j = 0;
  for (std::size_t step = (kSplitters + 1) / 2; step > 0; step /= 2) {
    j += splitters[j + step - 1] <= key ? step : 0;
  }
  return static_cast<std::uint8_t>((j > 0 && splitters[j - 1] == key) ? 2 * j - 1 : 2 * j);
}
static_assert(kBuckets <= 256 && ((kSplitters + 1) & kSplitters) == 0);

}  // namespace

void sort_samples_total_order(std::span<double> samples, std::size_t chunk) {
  const std::size_t n = samples.size();
  // Below a few slices the counting passes cost more than they save.
  if (chunk == 0 && n < 4 * kMinSlice) {
    parallel::sort_total_order(samples);
    return;
  }
  if (n < 2) return;
  const std::size_t slice = slice_size(n, chunk);
  const std::size_t slices = slice_count(n, slice);

  const std::size_t picks = std::min(n, (kSplitters + 1) * kOversampling);
  std::vector<std::uint64_t> picked(picks);
  for (std::size_t j = 0; j < picks; ++j) {
    picked[j] = total_order_key(
        samples[static_cast<std::size_t>(static_cast<unsigned __int128>(j) * n / picks)]);
  }
  std::sort(picked.begin(), picked.end());
  std::vector<std::uint64_t> splitters(kSplitters);
  for (std::size_t i = 0; i < kSplitters; ++i) {
    splitters[i] = picked[(i + 1) * picks / (kSplitters + 1) - (picks > kSplitters ? 1 : 0)];
  }

  // The bucket of every sample, found once for the count and the scatter.
  auto bucket = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  std::vector<std::uint64_t> counts(slices * kBuckets, 0);
  parallel::for_chunks(n, slice, [&](std::size_t s, std::size_t begin, std::size_t end) {
    std::uint64_t* count = counts.data() + s * kBuckets;
    for (std::size_t i = begin; i < end; ++i) {
      bucket[i] = bucket_of(splitters.data(), total_order_key(samples[i]));
      ++count[bucket[i]];
    }
  });
  // Bucket-major offsets: slice s's keys of bucket v follow those of earlier
  // slices.
  std::vector<std::uint64_t> bucket_begin(kBuckets + 1, 0);
  std::uint64_t running = 0;
  for (std::size_t v = 0; v < kBuckets; ++v) {
    bucket_begin[v] = running;
    for (std::size_t s = 0; s < slices; ++s) {
      const std::uint64_t here = counts[s * kBuckets + v];
      counts[s * kBuckets + v] = running;
      running += here;
    }
  }
  bucket_begin[kBuckets] = running;

  auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(n);
  parallel::for_chunks(n, slice, [&](std::size_t s, std::size_t begin, std::size_t end) {
    std::uint64_t* next = counts.data() + s * kBuckets;
    for (std::size_t i = begin; i < end; ++i) {
      keys[next[bucket[i]]++] = total_order_key(samples[i]);
    }
  });
  // Equal-key buckets are sorted already.
  parallel::for_chunks(kBuckets, 1, [&](std::size_t v, std::size_t, std::size_t) {
    if (v % 2 == 1) return;
    std::sort(keys.get() + bucket_begin[v], keys.get() + bucket_begin[v + 1]);
  });
  parallel::for_chunks(n, slice, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) samples[i] = from_total_order_key(keys[i]);
  });
}

unsigned __int128 mc_pld_sort_scratch_values(std::uint64_t n) {
  return static_cast<unsigned __int128>(n) + n / 8 + 1;
}

std::vector<McGroup> group_sorted_samples(std::span<const double> sorted, double step,
                                          std::size_t chunk) {
  const std::size_t n = sorted.size();
  const std::size_t slice = slice_size(n, chunk);
  auto pieces = parallel::map_ordered<std::vector<McGroup>>(
      slice_count(n, slice),
      [&](std::size_t s) {
        std::vector<McGroup> piece;
        const std::size_t end = std::min(n, (s + 1) * slice);
        for (std::size_t i = s * slice; i < end; ++i) {
          const auto k = static_cast<std::int64_t>(std::ceil(sorted[i] / step));
          if (piece.empty() || piece.back().bin != k) {
            piece.push_back({k, i + 1});
          } else {
            piece.back().cumulative = i + 1;
          }
        }
        return piece;
      },
      1);
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  std::vector<McGroup> groups;
  groups.reserve(total);
  for (const auto& piece : pieces) {
    auto first = piece.begin();
    // A run that crosses the slice boundary continues the previous record.
    if (!groups.empty() && first != piece.end() && groups.back().bin == first->bin) {
      groups.back().cumulative = first->cumulative;
      ++first;
    }
    groups.insert(groups.end(), first, piece.end());
  }
  return groups;
}

std::size_t first_non_finite(std::span<const double> samples, std::size_t chunk) {
  const std::size_t n = samples.size();
  const std::size_t slice = slice_size(n, chunk);
  const auto firsts = parallel::map_ordered<std::size_t>(
      slice_count(n, slice),
      [&](std::size_t s) {
        const std::size_t end = std::min(n, (s + 1) * slice);
        for (std::size_t i = s * slice; i < end; ++i) {
          if (!std::isfinite(samples[i])) return i;
        }
        return n;
      },
      1);
  std::size_t first = n;
  for (std::size_t f : firsts) first = std::min(first, f);
  return first;
}

double kl_lower_bound(double p, double t) {
  double lo = 0.0;
  double hi = p;
  for (int iteration = 0; iteration < 64; ++iteration) {
    const double mid = (lo + hi) * 0.5;
    if (mid == lo || mid == hi) break;
    double d;
    if (mid <= 0.0) {
      d = kInf;
    } else if (p >= 1.0) {
      d = -std::log(mid);
    } else {
      const double first = p * std::log(p / mid);
      const double second = (1.0 - p) * std::log((1.0 - p) / (1.0 - mid));
      d = first + second;
    }
    // A NaN divergence moves the bound up, like one that reaches t.
    if (d < t) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return std::clamp(lo, 0.0, 1.0);
}

std::vector<double> kl_lower_confidence_bounds(std::span<const McGroup> groups, std::uint64_t n,
                                               double log_term) {
  const double count = static_cast<double>(n);
  const double t = log_term / count;
  const std::size_t threads = std::max<std::size_t>(1, parallel::num_threads());
  // Eight pieces per thread: the bisections differ in length, and on a shared
  // machine a piece per thread leaves the pool waiting for the slowest one.
  const std::size_t pieces = 8 * threads;
  const std::size_t grain = std::max<std::size_t>(64, ceil_div(groups.size(), pieces));
  return parallel::map_ordered<double>(
      groups.size(),
      [&](std::size_t g) {
        // A bisection costs some microseconds, far more than a check point.
        interrupt::check();
        return kl_lower_bound(static_cast<double>(groups[g].cumulative) / count, t);
      },
      grain);
}

Result<McPmf> mc_pld_from_samples(std::span<double> samples, const DiscretizationConfig& config) {
  const std::uint64_t n = samples.size();
  if (n == 0) return invalid_parameter("Monte Carlo samples must be non-empty");
  if (const std::uint64_t i = first_non_finite(samples); i < n) {
    return numerical_error("non-finite privacy loss sample " + format_float(samples[i]) +
                           " at index " + format_int(i) + " of " + format_int(n) +
                           "; the sampler is ill-conditioned (check the Cholesky factor and "
                           "the Gram matrix)");
  }
  const auto required = resolve_num_mc_samples(config);
  if (!required) return fail(required.error());
  if (n < *required) {
    return invalid_parameter(
        format_int(n) + " samples are insufficient; " + format_int(*required) +
        " are required for mc_resolution=" + format_float(config.mc_resolution) +
        " and mc_failure_probability=" + format_float(config.mc_failure_probability));
  }
  // The configuration accepts a NaN or infinite step; its losses would all
  // read NaN (D * index), so no PMF can be built on it.
  if (auto step = check_grid_step(config.discretization); !step) return fail(step.error());

  sort_samples_total_order(samples);
  const double x_min = samples.front();
  const double x_max = samples.back();

  // Grid interval: widened by a power of two when the sample range holds
  // more than max_grid_size points. The point count is exact (128 bits) and
  // saturates at 2^64 - 1 instead of wrapping onto a small count.
  double step = config.discretization;
  const std::uint64_t max_grid = config.max_grid_size;
  {
    const __int128 hi = saturating_int64(std::ceil(x_max / step));
    const __int128 lo = saturating_int64(std::floor(x_min / step));
    const __int128 exact = hi - lo + 3;
    const std::uint64_t points =
        exact > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(exact);
    if (points > max_grid) {
      if (max_grid < 3)
        return invalid_parameter("max_grid_size must be at least 3 for Monte Carlo PLDs");
      const auto f = static_cast<std::uint64_t>(
          std::ceil(static_cast<double>(points) / static_cast<double>(max_grid)));
      if (f >= 2) step = step * static_cast<double>(std::bit_ceil(f));
    }
  }
  // Bin indices that saturate would put samples below their true loss (an
  // optimistic PMF); refuse them rather than bend the grid.
  if (!std::isfinite(step) || !fits_int64(std::ceil(x_max / step)) ||
      !fits_int64(std::ceil(x_min / step))) {
    return numerical_error(
        "privacy loss samples from " + format_float(x_min) + " to " + format_float(x_max) +
        " leave the signed 64-bit grid index range at interval " + format_float(step));
  }

  const std::vector<McGroup> groups = group_sorted_samples(samples, step);

  const double count = static_cast<double>(n);
  const double log_term = std::log((count + count) / config.mc_failure_probability);
  const std::vector<double> bounds = kl_lower_confidence_bounds(groups, n, log_term);

  std::map<std::int64_t, double> masses;
  double m = 0.0;
  interrupt::Meter meter(16);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    meter.add();
    const double next = std::fmax(m, bounds[g]);
    if (next - m > 0.0) masses[groups[g].bin] = next - m;
    m = next;
  }

  const double r = std::clamp(1.0 - m, 0.0, 1.0);
  if (r > config.mc_resolution * 1.0000000001) {
    return numerical_error("Monte Carlo confidence construction achieved resolution " +
                           format_float(r) + ", exceeding requested " +
                           format_float(config.mc_resolution));
  }

  // The span between the outer bins is bounded by max_grid_size + 1 only when
  // the grid was widened; a large max_grid_size with a fine step can still
  // ask for more entries than memory holds.
  if (!masses.empty()) {
    const auto span = static_cast<std::uint64_t>(masses.rbegin()->first) -
                      static_cast<std::uint64_t>(masses.begin()->first);
    ensure_allocatable(static_cast<unsigned __int128>(span) + 1, sizeof(double));
  }
  DensePmf pmf = dense_pmf_from_sparse(std::move(masses), step, r, max_grid);
  double total = 0.0;
  for (double p : pmf.probabilities) total += p;
  total += pmf.infinity_mass;
  if (std::fabs(total - 1.0) > 1e-9) {
    return numerical_error("confidence PLD lost mass: total=" + format_float(total));
  }
  return McPmf{std::move(pmf), r};
}

McLossBuffers mc_loss_buffers(std::uint64_t n, unsigned __int128 sampling_values) {
  ensure_allocatable(static_cast<unsigned __int128>(n) * 2 +
                         std::max(sampling_values, mc_pld_sort_scratch_values(n)),
                     sizeof(double));
  McLossBuffers buffers;
  buffers.remove = zero_filled<double>(n);
  buffers.add = zero_filled<double>(n);
  return buffers;
}

Result<Pld> mc_pld_from_losses(std::span<double> remove, std::span<double> add,
                               const DiscretizationConfig& config) {
  auto removed = mc_pld_from_samples(remove, config);
  if (!removed) return fail(std::move(removed.error()));
  auto added = mc_pld_from_samples(add, config);
  if (!added) return fail(std::move(added.error()));
  Pld pld;
  pld.remove = std::move(removed->pmf);
  pld.add = std::move(added->pmf);
  pld.mc_failure_probability = config.mc_failure_probability;
  pld.mc_resolution = nan_ignoring_max(removed->resolution, added->resolution);
  return pld;
}

}  // namespace zelko
