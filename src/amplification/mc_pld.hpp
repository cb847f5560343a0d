// A confidence-bounded PMF from Monte Carlo privacy-loss samples.
//
// At every loss level the mass the PMF puts at or below it is a lower
// confidence bound (Kullback-Leibler / Chernoff, failure probability beta =
// mc_failure_probability) on the true CDF there; mass sits at the upper end
// of its grid interval, and whatever the bound cannot vouch for goes to loss
// +inf. That leftover is the achieved resolution.
//
// Every Monte Carlo builder draws its two directions' losses into
// mc_loss_buffers and turns them into its Pld with mc_pld_from_losses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {

// A run of sorted samples sharing bin index k; count is the number of
// samples in this group and all groups with smaller k.
struct McGroup {
  std::int64_t bin = 0;
  std::uint64_t cumulative = 0;
};

// Sorts ascending by IEEE total order (as parallel::sort_total_order) with a
// parallel sample sort over the order-preserving integer keys, which scales
// with the pool where a comparison sort's partitioning does not: 127
// splitters taken from a regular sample of the keys cut them into buckets of
// similar size, each splitter's value with a bucket of its own; the keys are
// counted and scattered into their buckets slice by slice on the pool, and
// then every bucket between two splitters is sorted on its own (a bucket of
// equal keys is sorted already). Without a chunk, fewer than 65536 samples go
// to parallel::sort_total_order itself. The total order is a strict weak
// order whose equal elements are bit-identical, so the result is one array
// whatever the chunking or the thread count. `chunk` is the slice size of
// the counting and scattering passes (tests pass small ones to cross many
// slice boundaries).
void sort_samples_total_order(std::span<double> samples, std::size_t chunk = 0);

// The groups of ascending samples on the grid of interval step: bin
// k = ceil(x / step) per sample, one record per maximal run of equal k with
// the index one past its end. Computed slice by slice on the pool and joined
// in order, so runs that cross a slice boundary become one record.
std::vector<McGroup> group_sorted_samples(std::span<const double> sorted, double step,
                                          std::size_t chunk = 0);

// The index of the first sample that is not finite (NaN or +-inf), or
// samples.size() when all are; slices are scanned on the pool and the lowest
// index wins.
std::size_t first_non_finite(std::span<const double> samples, std::size_t chunk = 0);

// The lower confidence bound q of the CDF at each group, in group order,
// for n samples and log_term = ln(2n / beta). Runs on the pool.
std::vector<double> kl_lower_confidence_bounds(std::span<const McGroup> groups, std::uint64_t n,
                                               double log_term);

// The KL lower bound of one empirical probability p at threshold t: the
// largest bisection point at or below p whose divergence from p reaches t.
double kl_lower_bound(double p, double t);

struct McPmf {
  DensePmf pmf;
  double resolution = 0.0;
};

// The scratch, in 64-bit values, that mc_pld_from_samples allocates beside n
// samples while it sorts them (a key and a bucket byte per sample), for the
// builders' up-front memory estimates.
unsigned __int128 mc_pld_sort_scratch_values(std::uint64_t n);

// Samples of one direction to (PMF, achieved resolution). The samples are
// sorted in place (ascending) once they pass the checks; the caller owns and
// discards them. Reads discretization, max_grid_size, mc_resolution and
// mc_failure_probability of config.
Result<McPmf> mc_pld_from_samples(std::span<double> samples, const DiscretizationConfig& config);

// The zero-filled loss buffers of n samples per direction.
struct McLossBuffers {
  std::vector<double> remove;
  std::vector<double> add;
};

// Allocates the two buffers once the memory for both is known to be there,
// with beside them the larger of what the sampling holds at its peak
// (`sampling_values`) and the sort's scratch, so that a request beyond
// physical memory fails as an allocation before anything is touched rather
// than as a process killed halfway through sampling.
McLossBuffers mc_loss_buffers(std::uint64_t n, unsigned __int128 sampling_values = 0);

// The asymmetric Monte Carlo PLD of the two directions' loss samples:
// mc_pld_from_samples of remove first (its error is returned before the add
// side is built), then of add, both reordered; the Pld stores
// mc_failure_probability and the NaN-ignoring maximum of the two
// resolutions.
Result<Pld> mc_pld_from_losses(std::span<double> remove, std::span<double> add,
                               const DiscretizationConfig& config);

}  // namespace zelko
