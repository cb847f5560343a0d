// One direction of a PLD on a linear loss grid, and its grid operations.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace zelko {

struct DensePmf {
  std::vector<double> probabilities;  // entry i sits at loss index offset + i
  double discretization = 0.0;        // grid step
  std::int64_t offset = 0;            // loss index of entry 0
  double infinity_mass = 0.0;         // mass at loss +inf
  double neg_infinity_mass = 0.0;     // mass at loss -inf
  std::uint64_t max_grid_size = 0;    // longer composition results are coarsened
  double upper_truncation_budget = 0.0;
  double lower_truncation_budget = 0.0;
};

// The loss index offset + i of entry i, in signed 64-bit arithmetic that
// saturates instead of wrapping, so PMFs at the saturated index stay well
// defined; every reader of an entry's index uses it.
inline std::int64_t loss_index(const DensePmf& pmf, std::uint64_t i) {
  std::int64_t index;
  if (__builtin_add_overflow(pmf.offset, static_cast<std::int64_t>(i), &index)) {
    index = pmf.offset > 0 ? INT64_MAX : INT64_MIN;
  }
  return index;
}

// Loss of entry i: its loss index converted and multiplied, the one form
// every reader uses.
inline double loss_at(const DensePmf& pmf, std::uint64_t i) {
  return pmf.discretization * static_cast<double>(loss_index(pmf, i));
}

// A PMF holding the given masses at their loss indices; never coarsened.
DensePmf dense_pmf_from_sparse(std::map<std::int64_t, double> masses, double discretization,
                               double infinity_mass, std::uint64_t max_grid_size);

// A copy of pmf, made with check points between blocks of its masses.
DensePmf dense_pmf_copy(const DensePmf& pmf);

// The same PMF on the grid k times coarser; every group moves to its upper end.
DensePmf dense_pmf_coarsen(const DensePmf& pmf, std::uint64_t k);

// The factor by which a composition result of n entries is coarsened when it
// exceeds max_grid_size m: 2^max(1, ceil(log2(ceil(n / m)))); 1 when n <= m.
std::uint64_t composition_coarsening_factor(std::uint64_t n, std::uint64_t m);

// Applies the composition coarsening rule to a result.
DensePmf apply_composition_coarsening(DensePmf pmf);

}  // namespace zelko
