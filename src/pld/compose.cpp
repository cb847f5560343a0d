#include "pld/compose.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "numerics/check_points.hpp"
#include "numerics/fft/convolution.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"

namespace zelko {
namespace {

// Brings a and b to one grid step: equal steps (to a relative 1e-10) stay as
// they are; a power-of-two ratio points the finer operand at its coarsened
// copy, kept in `coarsened`; anything else, NaN included, cannot be aligned.
Result<void> align_grids(const DensePmf*& a, const DensePmf*& b,
                         std::optional<DensePmf>& coarsened) {
  const double d_a = a->discretization;
  const double d_b = b->discretization;
  const double lo = d_a < d_b ? d_a : d_b;
  const double hi = d_a < d_b ? d_b : d_a;
  if (std::fabs(hi - lo) <= lo * 1e-10) return {};
  const double ratio = hi / lo;
  const double rounded = std::round(ratio);
  const std::uint64_t factor = saturating_uint64(rounded);
  if (std::fabs(ratio - rounded) > ratio * 1e-9 || !std::has_single_bit(factor)) {
    return fail(AccountingError::discretization_mismatch(d_a, d_b));
  }
  if (d_a >= d_b) {
    b = &coarsened.emplace(dense_pmf_coarsen(*b, factor));
  } else {
    a = &coarsened.emplace(dense_pmf_coarsen(*a, factor));
  }
  return {};
}

// A zero budget means "none given": the other operand's budget holds. Of two
// given budgets the tighter one holds, and a NaN is ignored.
double combine_budgets(double a, double b) {
  if (b == 0.0) return a;
  if (a == 0.0) return b;
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

}  // namespace

Result<DensePmf> dense_pmf_compose(const DensePmf& a_in, const DensePmf& b_in) {
  // The operands are read in place; only a coarsened one is a new PMF.
  const DensePmf* a_at = &a_in;
  const DensePmf* b_at = &b_in;
  std::optional<DensePmf> coarsened;
  if (auto aligned = align_grids(a_at, b_at, coarsened); !aligned) {
    return fail(std::move(aligned.error()));
  }
  const DensePmf& a = *a_at;
  const DensePmf& b = *b_at;

  // PMFs built at saturated indices can sit at the ends of the index range,
  // where the sum would wrap.
  std::int64_t offset = 0;
  if (__builtin_add_overflow(a.offset, b.offset, &offset)) {
    return numerical_error("composed offset " + format_int(a.offset) + " + " +
                           format_int(b.offset) + " leaves the signed 64-bit index range");
  }

  DensePmf out;
  out.probabilities = fft_linear_convolution(a.probabilities, b.probabilities);
  out.discretization = a.discretization;
  out.offset = offset;
  // Mass at +inf (or -inf) of the sum of two independent losses.
  out.infinity_mass = a.infinity_mass + b.infinity_mass - a.infinity_mass * b.infinity_mass;
  out.neg_infinity_mass =
      a.neg_infinity_mass + b.neg_infinity_mass - a.neg_infinity_mass * b.neg_infinity_mass;
  out.max_grid_size = std::max(a.max_grid_size, b.max_grid_size);
  out.upper_truncation_budget =
      combine_budgets(a.upper_truncation_budget, b.upper_truncation_budget);
  out.lower_truncation_budget =
      combine_budgets(a.lower_truncation_budget, b.lower_truncation_budget);
  return apply_composition_coarsening(std::move(out));
}

Result<Pld> compose(const Pld& x, const Pld& y) {
  auto remove = dense_pmf_compose(x.remove, y.remove);
  if (!remove) return fail(std::move(remove.error()));

  std::optional<DensePmf> add;
  if (x.add || y.add) {
    auto composed = dense_pmf_compose(x.add_or_remove(), y.add_or_remove());
    if (!composed) return fail(std::move(composed.error()));
    add = std::move(*composed);
  }

  Pld out;
  out.remove = std::move(*remove);
  out.add = std::move(add);
  const double failure = x.mc_failure_probability + y.mc_failure_probability;
  out.mc_failure_probability = failure <= 1.0 ? failure : 1.0;  // a NaN sum gives 1
  out.mc_resolution = x.mc_resolution + y.mc_resolution - x.mc_resolution * y.mc_resolution;
  return out;
}

}  // namespace zelko
