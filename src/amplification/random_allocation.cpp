#include "amplification/random_allocation.hpp"
#include "numerics/floats.hpp"
#include "numerics/memory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/logspace.hpp"
#include "numerics/special.hpp"
#include "pld/compose.hpp"
#include "pld/pmf/geom.hpp"
#include "pld/realization.hpp"
#include "pld/self_compose.hpp"
#include "pld/tail.hpp"

namespace zelko {
namespace {

// The normal discretization fills its grid as soon as the grid passes its
// size limit; a limit set beyond what memory holds must end in an allocation
// failure, not in the process being killed while the pages are written. The
// grid and the geometric copies made from it hold a few doubles per point.
void ensure_normal_grid_fits(double lo, double hi, double interval, std::uint64_t max_grid_size) {
  const double points = std::ceil(hi / interval) - std::floor(lo / interval) + 1.0;
  if (!(points <= static_cast<double>(max_grid_size))) return;  // refused by the discretization
  if (!(points > 0.0)) return;
  ensure_allocatable(static_cast<unsigned __int128>(points), sizeof(double), 4);
}

// The block size as a scale of the loss ln(S / m), rounded so that the loss
// moves in the rounding direction: a scale no larger than m raises
// ln(S / m), one no smaller lowers it. Exact below 2^53.
double block_scale(std::uint64_t m, bool round_down) {
  double x = static_cast<double>(m);
  const auto exact = static_cast<long double>(m);
  if (round_down && static_cast<long double>(x) < exact) x = std::nextafter(x, kInf);
  if (!round_down && static_cast<long double>(x) > exact) x = std::nextafter(x, 0.0);
  return x;
}

// Entry i of a PMF of X sits at index offset + i, so entry j of the PMF of
// -X sits at -(offset + length - 1) + j. Saturated like every loss index.
std::int64_t negated_offset(std::size_t length, std::int64_t offset) {
  const __int128 negated = 1 - (static_cast<__int128>(length) + static_cast<__int128>(offset));
  return static_cast<std::int64_t>(std::clamp<__int128>(
      negated, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
}

// The loss -X of a PMF of X: entries reversed, infinite masses exchanged.
DensePmf negated(const DensePmf& x, std::uint64_t max_grid_size, double discretization) {
  DensePmf out;
  out.probabilities.assign(x.probabilities.rbegin(), x.probabilities.rend());
  out.offset = negated_offset(x.probabilities.size(), x.offset);
  out.discretization = discretization;
  out.infinity_mass = x.neg_infinity_mass;
  out.neg_infinity_mass = x.infinity_mass;
  out.max_grid_size = max_grid_size;
  return out;
}

// The remove loss ln((1/m) sum e^l_i) of one block of m steps, the step
// holding the record drawn from `upper` and the others from `lower` (unused
// for m = 1). Every placement rounds up.
Result<DensePmf> block_remove(const DensePmf& upper, const DensePmf& lower, std::uint64_t m,
                              const DiscretizationConfig& config) {
  const double d = config.discretization;
  auto with_record = geom_from_dense(upper);
  if (!with_record) return fail(std::move(with_record.error()));
  if (m == 1) return geom_to_dense(std::move(*with_record), config.max_grid_size, false, 1.0, d);

  auto without_record = geom_from_dense(lower);
  if (!without_record) return fail(std::move(without_record.error()));
  auto others = geom_self_compose(*without_record, m - 1, false);
  if (!others) return fail(std::move(others.error()));
  *without_record = {};
  auto sum = geom_convolve(*others, *with_record, false);
  if (!sum) return fail(std::move(sum.error()));
  return geom_to_dense(std::move(*sum), config.max_grid_size, false, block_scale(m, false), d);
}

// The add loss -ln((1/m) sum e^l_i) of one block, all l_i ~ N(-mu, s^2),
// taken as e^-L for L from `upper`. Every placement rounds down before the
// negation, so the loss rounds up.
Result<DensePmf> block_add(const DensePmf& upper, std::uint64_t m,
                           const DiscretizationConfig& config) {
  const double d = config.discretization;
  auto ratio = geom_from_dense_mirrored(upper);
  if (!ratio) return fail(std::move(ratio.error()));
  Result<DensePmf> x = [&]() -> Result<DensePmf> {
    if (m == 1) return geom_to_dense(std::move(*ratio), config.max_grid_size, true, 1.0, d);
    auto sum = geom_self_compose(*ratio, m, true);
    if (!sum) return fail(std::move(sum.error()));
    *ratio = {};
    return geom_to_dense(std::move(*sum), config.max_grid_size, true, block_scale(m, true), d);
  }();
  if (!x) return fail(std::move(x.error()));
  return negated(*x, config.max_grid_size, d);
}

// An upper bound on ln E[e^(theta L)] for the loss L of one block's PMF, over
// the masses on its grid (those at +-inf left out), in closed form from the
// normal laws of the per-step log-likelihood ratios l_i, so that the tails
// of a self-composition can be bounded before any sum is formed. The grid
// placements only move losses up, each by at most a few grid steps:
//  - the normal grids put a loss at the top of its interval (one normal
//    step) and the lower tail on the first point x0, which is why l_i enters
//    as max(l_i, x0) where the moment grows with it;
//  - each geometric sum moves its values up by at most about one step of
//    their grid, the conversion to the loss grid by at most two of its own.
struct BlockMomentBound {
  bool remove = true;
  double mu = 0.0;                 // mean of the record's l_i; the others' is -mu
  double s = 0.0;                  // standard deviation of every l_i
  double m = 1.0;                  // steps of the block
  double shift = 0.0;              // largest upward move of a loss by the grids
  double log_p0_record = kNegInf;  // lower-tail mass at the first point ...
  double x0_record = 0.0;          // ... and that point, of the record's l_i
  double log_p0_other = kNegInf;   // the same for the other steps (remove)
  double x0_other = 0.0;
  double log_dropped = kNegInf;  // add: ln(m * mass of one l_i sent to 0)

  // ln E[e^(theta l)] for l ~ N(mean, s^2).
  double gaussian(double theta, double mean) const {
    return theta * mean + 0.5 * theta * theta * s * s;
  }
  // ln E[e^(theta max(l, x0))] bounded for theta > 0.
  double clamped(double theta, double mean, double log_p0, double x0) const {
    return log_add(gaussian(theta, mean), log_p0 + theta * x0);
  }
  // ln E[e^(theta max(l_i, x0))] averaged over the steps: the mean of the
  // ratios raised to theta, which bounds E[R^theta] for theta >= 1.
  double power_mean(double theta) const {
    const double rest = m > 1.0 ? std::log(m - 1.0) : kNegInf;
    return log_add(clamped(theta, mu, log_p0_record, x0_record),
                   rest + clamped(theta, -mu, log_p0_other, x0_other)) -
           std::log(m);
  }

  // The loss of the grid's masses at tilt theta, except the masses whose
  // sum lost a term to value 0 (see index_bound).
  double loss_bound(double theta) const {
    if (remove) {
      if (theta > 0.0) {
        // R = (1/m) sum e^(l_i): Jensen below theta = 1, the power mean above.
        double bound = theta <= 1.0 ? theta * power_mean(1.0) : power_mean(theta);
        if (m == 1.0) bound = std::min(bound, clamped(theta, mu, log_p0_record, x0_record));
        return bound + theta * shift;
      }
      // ln R is at least the mean of the l_i, and at least l_record - ln m.
      return std::min(theta * mu * (2.0 - m) / m + 0.5 * theta * theta * s * s / m,
                      gaussian(theta, mu) - theta * std::log(m));
    }
    if (theta < 0.0) {
      // L >= -ln R, and E[R^a] for a = -theta by Jensen or the power mean.
      const double a = -theta;
      const double bound = a <= 1.0 ? a * gaussian(1.0, -mu) : gaussian(a, -mu);
      return m == 1.0 ? std::min(bound, gaussian(a, -mu)) : bound;  // R = e^l for one step
    }
    // L <= shift - mean of min(l_i, -x0) while no term is lost.
    const double per_step =
        log_add(gaussian(theta / m, mu), log_p0_record + (theta / m) * x0_record);
    return theta * shift + m * per_step;
  }

  // ln sum_i p_i e^(lambda i) bounded for a PMF of n entries at loss indices
  // offset .. offset + n - 1 on a grid of step d.
  double index_bound(double lambda, double d, std::int64_t offset, std::uint64_t n) const {
    double bound = loss_bound(lambda / d) - lambda * static_cast<double>(offset);
    if (!remove && lambda > 0.0) {
      // A sum that lost a term lies anywhere on the grid, at most at its top.
      bound = log_add(bound, log_dropped + lambda * static_cast<double>(n - 1));
    }
    return bound;
  }
};

// A window of result positions no narrower than the one the self-composition
// of a PMF of n entries with budgets `budget` keeps: its tilts and bounds,
// with the log moment generating function replaced by an upper bound (a
// larger one gives a later upper end and an earlier lower one).
std::uint64_t window_width_bound(const BlockMomentBound& moments, double d, std::int64_t offset,
                                 std::uint64_t n, std::uint64_t count, double budget) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last = 0;
  if (__builtin_mul_overflow(n - 1, count, &last)) last = u64_max;
  std::uint64_t lo = 0;
  std::uint64_t hi = last;
  const double c = static_cast<double>(count);
  const double log_budget = std::log(budget);
  for (int k = 0; k < 40; ++k) {
    if (k == 20) continue;
    const double lambda = static_cast<double>(k - 20) / static_cast<double>(n);
    double bound = moments.index_bound(lambda, d, offset, n);
    if (std::isnan(bound)) continue;
    // Room for the rounding of the moment the self-composition computes.
    bound += 1e-9 * (std::fabs(bound) + 1.0);
    if (lambda > 0.0) {
      hi = std::min(hi, saturating_uint64(std::ceil((c * bound - log_budget) / lambda)));
    } else {
      lo = std::max(lo, saturating_uint64(std::floor((c * bound - log_budget) / lambda)));
    }
  }
  lo = std::min(lo, last);
  hi = std::max(lo, hi);
  const std::uint64_t width = hi - lo + 1;
  return width > u64_max - 64 ? u64_max : width + 64;
}

// Whether the self-composition of a kind's PMF (n entries at `offset`) must
// be truncated to fit the transform limit, or the refusal it would end in.
// The checks of an exact self-composition come first, in its order; beyond
// the limit the truncated one is taken when the bound on its window shows
// that it fits, so that no input is refused after its sums have been formed.
Result<bool> truncation_needed(const BlockMomentBound& moments, double d, std::int64_t offset,
                               std::uint64_t n, std::uint64_t count, double budget) {
  auto length = self_composition_exact_length(n, count);
  if (!length) return fail(std::move(length.error()));
  if (n == 1) return false;
  if (auto admitted = check_self_composition_count(count); !admitted) return fail(admitted.error());
  auto exact_fft = self_composition_fft_length(*length);
  if (!exact_fft) return fail(std::move(exact_fft.error()));
  auto fits = check_self_composition_fft_limit(*exact_fft);
  if (fits) return false;
  // Inputs that cannot be answered keep the refusal of the exact transform.
  const auto refusal = fail(std::move(fits.error()));
  if (!(budget > 0.0)) return refusal;
  const std::uint64_t width = window_width_bound(moments, d, offset, n, count, budget);
  if (std::max(n, width) > max_self_composition_fft_length) return refusal;
  return true;
}

// What one kind of block needs before its sums are formed: the normal PMFs
// of its steps, and for each direction whether its self-composition is
// truncated.
struct KindPlan {
  AllocationBlock kind;
  DensePmf upper;  // N(mu, s^2)
  DensePmf lower;  // N(-mu, s^2), for blocks of several steps
  bool truncate_remove = false;
  bool truncate_add = false;
};

// Everything about a kind that can fail, in the order the computation meets
// it, from the grids alone; only the geometric sums are left.
Result<KindPlan> plan_kind(AllocationBlock kind, double mu, double s, double tail,
                           const DiscretizationConfig& config) {
  const std::uint64_t m = kind.size;
  const double d = config.discretization;
  const double beta = allocation_tail_clamp(tail / static_cast<double>(m));
  const double z = log_round_trip_tail_quantile(beta);
  const double hi = mu - s * z;
  const double lo = mu + s * z;
  // The normal grids hold at most about max_conv_grid + 3 points, which
  // bounds the quadratic cost of every geometric convolution.
  const double interval = nan_ignoring_max(config.discretization,
                                           (hi - lo) / static_cast<double>(config.max_conv_grid));
  ensure_normal_grid_fits(lo, hi, interval, config.max_grid_size);

  KindPlan plan;
  plan.kind = kind;
  auto upper = discretize_normal_loss({mu, s}, config.max_grid_size, interval, beta);
  if (!upper) return fail(std::move(upper.error()));
  plan.upper = std::move(*upper);

  auto with_record = geom_from_dense_grid(plan.upper);
  if (!with_record) return fail(std::move(with_record.error()));
  Result<LinearGrid> remove = LinearGrid{};
  std::uint64_t remove_sums = 0;
  if (m == 1) {
    remove = geom_to_dense_grid(*with_record, config.max_grid_size, false, 1.0, d);
  } else {
    auto lower = discretize_normal_loss({-mu, s}, config.max_grid_size, interval, beta);
    if (!lower) return fail(std::move(lower.error()));
    plan.lower = std::move(*lower);
    auto without_record = geom_from_dense_grid(plan.lower);
    if (!without_record) return fail(std::move(without_record.error()));
    const GeometricGrid others = geom_self_compose_grid(*without_record, m - 1, false);
    const GeometricGrid sum = geom_convolve_grid(others, *with_record, false);
    remove = geom_to_dense_grid(sum, config.max_grid_size, false, block_scale(m, false), d);
    remove_sums = geom_self_compose_convolutions(m - 1) + 1;
  }
  if (!remove) return fail(std::move(remove.error()));

  auto ratio = geom_from_dense_mirrored_grid(plan.upper);
  if (!ratio) return fail(std::move(ratio.error()));
  Result<LinearGrid> add =
      m == 1 ? geom_to_dense_grid(*ratio, config.max_grid_size, true, 1.0, d)
             : geom_to_dense_grid(geom_self_compose_grid(*ratio, m, true), config.max_grid_size,
                                  true, block_scale(m, true), d);
  if (!add) return fail(std::move(add.error()));
  const std::uint64_t add_sums = geom_self_compose_convolutions(m);

  if (kind.count <= 1) return plan;
  const double budget = config.tail_mass_truncation * 0.5;
  const auto moments = [&](bool remove_side, std::uint64_t sums) {
    BlockMomentBound b;
    b.remove = remove_side;
    b.mu = mu;
    b.s = s;
    b.m = static_cast<double>(m);
    b.shift = interval * (1.0 + 3.0 * static_cast<double>(sums)) + 3.0 * d;
    b.log_p0_record = std::log(plan.upper.probabilities[0]);
    b.x0_record = loss_at(plan.upper, 0);
    if (remove_side && m > 1) {
      b.log_p0_other = std::log(plan.lower.probabilities[0]);
      b.x0_other = loss_at(plan.lower, 0);
    }
    if (!remove_side) b.log_dropped = std::log(b.m * plan.upper.infinity_mass);
    return b;
  };
  auto truncate_remove = truncation_needed(moments(true, remove_sums), d, remove->offset,
                                           remove->length, kind.count, budget);
  if (!truncate_remove) return fail(std::move(truncate_remove.error()));
  plan.truncate_remove = *truncate_remove;
  // The add PMF is the conversion's result negated.
  const std::int64_t add_offset = negated_offset(add->length, add->offset);
  auto truncate_add =
      truncation_needed(moments(false, add_sums), d, add_offset, add->length, kind.count, budget);
  if (!truncate_add) return fail(std::move(truncate_add.error()));
  plan.truncate_add = *truncate_add;
  return plan;
}

// The PLD of `count` blocks of `size` steps. A direction whose exact
// self-composition exceeds the transform limit is self-composed within the
// configured tail budget, the tails it cuts charged to the infinite masses.
Result<Pld> kind_pld(KindPlan plan, const DiscretizationConfig& config) {
  const AllocationBlock kind = plan.kind;
  auto remove = block_remove(plan.upper, plan.lower, kind.size, config);
  if (!remove) return fail(std::move(remove.error()));
  plan.lower = {};
  auto add = block_add(plan.upper, kind.size, config);
  if (!add) return fail(std::move(add.error()));

  Pld pld;
  pld.remove = std::move(*remove);
  pld.add = std::move(*add);
  if (kind.count <= 1) return pld;
  // Only the directions whose exact self-composition would exceed the limit
  // get budgets; the others are composed exactly.
  for (auto [side, truncate] :
       {std::pair{&pld.remove, plan.truncate_remove}, std::pair{&*pld.add, plan.truncate_add}}) {
    if (truncate) set_truncation_budgets(*side, config);
  }
  return self_compose(pld, kind.count);
}

}  // namespace

std::array<AllocationBlock, 2> allocation_decomposition(std::uint64_t t, std::uint64_t k) {
  const std::uint64_t q = t / k;
  const std::uint64_t r = t % k;
  return {AllocationBlock{k - r, q}, AllocationBlock{r, r > 0 ? q + 1 : q}};
}

Result<Pld> random_allocation_gaussian_pld(double noise_multiplier, std::uint64_t t,
                                           std::uint64_t k, const DiscretizationConfig& config) {
  const double sigma = noise_multiplier;
  if (!(sigma > 0.0)) {
    return invalid_parameter("noise_multiplier must be > 0, got " + format_float(sigma));
  }
  if (t == 0) return invalid_parameter("t must be >= 1");
  if (k == 0 || k > t) {
    return invalid_parameter("k must be in [1, t=" + format_int(t) + "], got " + format_int(k));
  }
  if (config.max_conv_grid == 0) return invalid_parameter("max_conv_grid must be > 0");
  if (auto step = check_grid_step(config.discretization); !step) return fail(step.error());

  const double mu = (1.0 / (sigma * sigma)) * 0.5;
  const double s = 1.0 / sigma;
  const double tail = allocation_tail_clamp(tail_probability(config.log_mass_truncation_bound));

  // Every refusal comes before the first geometric sum.
  std::vector<KindPlan> plans;
  for (const AllocationBlock& kind : allocation_decomposition(t, k)) {
    if (kind.count == 0 || kind.size == 0) continue;
    auto plan = plan_kind(kind, mu, s, tail, config);
    if (!plan) return fail(std::move(plan.error()));
    plans.push_back(std::move(*plan));
  }

  std::optional<Pld> acc;
  for (KindPlan& plan : plans) {
    auto pld = kind_pld(std::move(plan), config);
    if (!pld) return fail(std::move(pld.error()));
    if (!acc) {
      acc = std::move(*pld);
      continue;
    }
    auto composed = compose(*acc, *pld);
    if (!composed) return fail(std::move(composed.error()));
    acc = std::move(*composed);
  }
  if (!acc) return invalid_parameter("empty allocation decomposition");

  set_truncation_budgets(*acc, config);
  return std::move(*acc);
}

}  // namespace zelko
