#include "amplification/random_allocation.hpp"
#include "numerics/nan_ignoring.hpp"
#include "numerics/memory.hpp"


#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "numerics/fft/compose.hpp"
#include "numerics/fft/self_compose.hpp"
#include "numerics/format.hpp"
#include "numerics/special.hpp"
#include "pld/pmf/geom.hpp"
#include "pld/realization.hpp"

namespace zelko {
namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;

double clamp_tail(double x) {
  // NaN stays NaN: the discretization refuses it with its own message.
  if (x < 1e-300) return 1e-300;
  if (x > 0.49) return 0.49;
  return x;
}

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
  if (round_down && static_cast<long double>(x) < exact) x = std::nextafter(x, HUGE_VAL);
  if (!round_down && static_cast<long double>(x) > exact) x = std::nextafter(x, 0.0);
  return x;
}

// The loss -X of a PMF of X: entries reversed, infinite masses exchanged.
DensePmf negated(const DensePmf& x, std::uint64_t max_grid_size, double discretization) {
  DensePmf out;
  out.probabilities.assign(x.probabilities.rbegin(), x.probabilities.rend());
  // Entry i of x sits at index offset + i, so the reversed entry j sits at
  // -(offset + length - 1) + j. Saturated like every loss index.
  const __int128 offset =
      1 - (static_cast<__int128>(x.probabilities.size()) + static_cast<__int128>(x.offset));
  out.offset = static_cast<std::int64_t>(
      std::clamp<__int128>(offset, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()));
  out.discretization = discretization;
  out.infinity_mass = x.neg_infinity_mass;
  out.neg_infinity_mass = x.infinity_mass;
  out.max_grid_size = max_grid_size;
  return out;
}

// The remove loss ln((1/m) sum e^l_i) of one block of m steps, the step
// holding the record drawn from `upper` and the others from N(-mu, s^2).
// Every placement rounds up.
Result<DensePmf> block_remove(const DensePmf& upper, double mu, double s, std::uint64_t m,
                              double interval, double beta, const DiscretizationConfig& config) {
  const double d = config.discretization;
  auto with_record = geom_from_dense(upper);
  if (!with_record) return fail(std::move(with_record.error()));
  if (m == 1) return geom_to_dense(std::move(*with_record), config.max_grid_size, false, 1.0, d);

  auto lower = discretize_normal_loss({-mu, s}, config.max_grid_size, interval, beta);
  if (!lower) return fail(std::move(lower.error()));
  auto without_record = geom_from_dense(*lower);
  if (!without_record) return fail(std::move(without_record.error()));
  *lower = {};
  auto others = geom_self_compose(*without_record, m - 1, false);
  if (!others) return fail(std::move(others.error()));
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

// The PLD of `count` blocks of `size` steps.
Result<Pld> kind_pld(AllocationBlock kind, double mu, double s, double tail,
                     const DiscretizationConfig& config) {
  const std::uint64_t m = kind.size;
  const double beta = clamp_tail(tail / static_cast<double>(m));
  double p = std::exp(std::log(beta));
  if (p < kMinNormal) p = kMinNormal;
  if (p > 0.5) p = 0.5;
  const double z = normal_quantile(p);
  const double hi = mu - s * z;
  const double lo = mu + s * z;
  // The normal grids hold at most about max_conv_grid + 3 points, which
  // bounds the quadratic cost of every geometric convolution.
  const double interval = nan_ignoring_max(
      config.discretization, (hi - lo) / static_cast<double>(config.max_conv_grid));
  ensure_normal_grid_fits(lo, hi, interval, config.max_grid_size);

  auto upper = discretize_normal_loss({mu, s}, config.max_grid_size, interval, beta);
  if (!upper) return fail(std::move(upper.error()));
  auto remove = block_remove(*upper, mu, s, m, interval, beta, config);
  if (!remove) return fail(std::move(remove.error()));
  auto add = block_add(*upper, m, config);
  if (!add) return fail(std::move(add.error()));

  Pld pld;
  pld.remove = std::move(*remove);
  pld.add = std::move(*add);
  if (kind.count > 1) return self_compose(pld, kind.count);
  return pld;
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
  const double tail = clamp_tail(std::exp(config.log_mass_truncation_bound) * 0.5);

  std::optional<Pld> acc;
  for (const AllocationBlock& kind : allocation_decomposition(t, k)) {
    if (kind.count == 0 || kind.size == 0) continue;
    auto pld = kind_pld(kind, mu, s, tail, config);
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

  const double budget = config.tail_mass_truncation * 0.5;
  for (DensePmf* side : {&acc->remove, acc->add ? &*acc->add : nullptr}) {
    if (side == nullptr) continue;
    side->upper_truncation_budget = budget;
    side->lower_truncation_budget = budget;
  }
  return std::move(*acc);
}

}  // namespace zelko
