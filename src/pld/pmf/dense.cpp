#include "pld/pmf/dense.hpp"

#include <cmath>
#include <new>

#include "numerics/check_points.hpp"
#include "numerics/error.hpp"
#include "numerics/integer.hpp"
#include "numerics/memory.hpp"

namespace zelko {

DensePmf dense_pmf_from_sparse(std::map<std::int64_t, double> masses, double discretization,
                               double infinity_mass, std::uint64_t max_grid_size) {
  DensePmf pmf;
  pmf.discretization = discretization;
  pmf.infinity_mass = infinity_mass;
  pmf.max_grid_size = max_grid_size;
  if (masses.empty()) return pmf;
  const std::int64_t first = masses.begin()->first;
  const std::int64_t last = masses.rbegin()->first;
  // The span is computed in unsigned arithmetic: keys at opposite ends of the
  // signed range would overflow a signed difference.
  const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
  // A span the vector cannot hold is an allocation failure like any other
  // (not the length error the vector would raise).
  ensure_allocatable(static_cast<unsigned __int128>(span) + 1, sizeof(double));
  pmf.offset = first;
  interrupt::resize(pmf.probabilities, span + 1);
  for (const auto& [key, mass] : masses) {
    pmf.probabilities[static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(first)] = mass;
  }
  return pmf;
}

namespace {

// The fields that a copy and a coarsening carry over unchanged: the masses
// off the grid, the grid limit and the truncation budgets.
void copy_masses_and_budgets(const DensePmf& from, DensePmf& to) {
  to.infinity_mass = from.infinity_mass;
  to.neg_infinity_mass = from.neg_infinity_mass;
  to.max_grid_size = from.max_grid_size;
  to.upper_truncation_budget = from.upper_truncation_budget;
  to.lower_truncation_budget = from.lower_truncation_budget;
}

}  // namespace

DensePmf dense_pmf_copy(const DensePmf& pmf) {
  static_assert(sizeof(DensePmf) == sizeof(std::vector<double>) + 7 * 8,
                "every field of DensePmf must be copied here");
  DensePmf out;
  out.probabilities = interrupt::copy_of<double>(pmf.probabilities);
  out.discretization = pmf.discretization;
  out.offset = pmf.offset;
  copy_masses_and_budgets(pmf, out);
  return out;
}

DensePmf dense_pmf_coarsen(const DensePmf& pmf, std::uint64_t k) {
  if (k < 2) return dense_pmf_copy(pmf);
  // The index arithmetic is done in 128 bits: k may exceed the signed 64-bit
  // range (the coarsening rule saturates at 2^63), g0 * k can lie below it,
  // and r + n can exceed 64 bits.
  const auto wide_k = static_cast<__int128>(k);
  const auto offset = static_cast<__int128>(pmf.offset);
  // Floor division, so negative offsets round towards -inf.
  __int128 g0 = offset / wide_k;
  if (offset % wide_k != 0 && offset < 0) --g0;
  const auto r = static_cast<unsigned __int128>(offset - g0 * wide_k);  // in [0, k)
  const std::uint64_t n = pmf.probabilities.size();
  const auto groups = static_cast<std::uint64_t>(ceil_div<unsigned __int128>(r + n, k));

  DensePmf out;
  interrupt::resize(out.probabilities, groups);
  // Fine entry i sits at buffer position r + i, in coarse entry (r + i) / k.
  // Each coarse entry sums its fine entries in index order; the zeros that pad
  // the buffer before r and after the last entry leave a sum started at +0
  // unchanged, so they are skipped (with a large k there are a great many).
  std::uint64_t i = 0;
  interrupt::Meter meter(16);
  for (std::uint64_t j = 0; j < groups; ++j) {
    meter.add();
    const unsigned __int128 group_end = static_cast<unsigned __int128>(j + 1) * k;
    double sum = 0.0;
    for (; i < n && r + i < group_end; ++i) sum += pmf.probabilities[i];
    out.probabilities[j] = sum;
  }
  // g0 <= INT64_MAX / 2 for k >= 2, so g0 + 1 fits.
  out.offset = static_cast<std::int64_t>(g0 + 1);
  out.discretization = pmf.discretization * static_cast<double>(k);
  copy_masses_and_budgets(pmf, out);
  return out;
}

std::uint64_t composition_coarsening_factor(std::uint64_t n, std::uint64_t m) {
  if (n <= m) return 1;
  // With m = 0 the quotient is infinite; the exponent then saturates at 63,
  // the largest factor that still fits.
  const double quotient = std::ceil(static_cast<double>(n) / static_cast<double>(m));
  const double exponent = std::ceil(std::log2(quotient));
  std::uint32_t e = saturating_uint32(exponent);
  if (e < 1) e = 1;
  if (e > 63) e = 63;
  return std::uint64_t{1} << e;
}

DensePmf apply_composition_coarsening(DensePmf pmf) {
  const std::uint64_t k =
      composition_coarsening_factor(pmf.probabilities.size(), pmf.max_grid_size);
  if (k < 2) return pmf;
  return dense_pmf_coarsen(pmf, k);
}

}  // namespace zelko
