#include "amplification/parallel_poisson.hpp"
#include "numerics/floats.hpp"
#include "numerics/memory.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "amplification/poisson.hpp"
#include "numerics/check_points.hpp"
#include "numerics/logspace.hpp"
#include "numerics/special.hpp"
#include "pld/gaussian.hpp"
#include "pld/pmf/connect_the_dots.hpp"
#include "pld/tail.hpp"

namespace zelko {
namespace {

constexpr int kWideningRounds = 20;
constexpr int kBisectionRounds = 100;
constexpr int kNewtonSteps = 30;
constexpr int kSettlingTries = 4;
constexpr double kUnitRoundoff = 0x1p-53;
// Below this, 1 - S (S the binomial mass summed so far) has lost too many
// digits to compare with the tail bound.
constexpr double kTailFromSumLimit = 1e-3;

// Cheap iterations that one term of a sum over the components costs (an
// exponential or a normal CDF and a few products): a mixture of a huge
// number of microbatches has millions of components, and every loss
// evaluation sums over all of them.
constexpr std::uint64_t kTermCost = 4;

// A loss with its derivative in y.
struct LossAndSlope {
  double loss = 0.0;
  double slope = 0.0;
};

// The loss of a direction at y (Add when kAdd) with its derivative
// -sum_j p_j m_j / sigma^2, p_j the components' shares at y. The slope only
// steers the crossing search; the loss is the one mixture_privacy_loss gives.
template <bool kAdd>
LossAndSlope loss_and_slope(const GaussianMixture& mixture, double y) {
  const std::vector<double>& offsets = mixture.offsets;
  const std::vector<double>& means = mixture.means;
  const double sigma_sq = mixture.sigma_sq;
  const std::size_t n = std::min(offsets.size(), means.size());
  auto term = [&](std::size_t j) {
    if constexpr (kAdd) {
      return offsets[j] + means[j] * y / sigma_sq;
    } else {
      return offsets[j] - means[j] * y / sigma_sq;
    }
  };
  double moment = 0.0;
  double total = 0.0;
  const double lse = log_sum_exp_of(n, term, kTermCost, [&](std::size_t j, double e) {
    moment += e * means[j];
    total += e;
  });
  const double mean = n == 1 ? means[0] : moment / total;
  return {kAdd ? -lse : lse, -(mean / sigma_sq)};
}

// The crossing point of a direction's loss L with eps: the widening and the
// bisection of mixture_gaussian_delta, where a bisection step that earlier
// evaluations already decide takes the decision from them instead of
// evaluating L again. The steps, and so the final iterate, are those of a
// bisection that evaluates every midpoint:
//
// - L computed in floating point stays within E(y) of the loss in exact
//   arithmetic on the stored offsets, means and sigma^2, and that loss never
//   increases in y (the means are >= 0). So an evaluation at a >= y with
//   L(a) - eps - E(a) - E(y) > 0 proves L(y) > eps, and one at b <= y with
//   L(b) - eps + E(b) + E(y) < 0 proves L(y) <= eps.
// - E(y) = 32 u (Lambda(y) + K + 1), Lambda(y) = max |offset_j| +
//   max m_j |y| / sigma^2, u the unit roundoff. Each term carries at most
//   about 3 u Lambda (product, quotient, difference), the shifted term 2 u
//   Lambda more, exp and log a few ulps, the sum of K terms (K - 1) u, the
//   terms left out of it less than that, and the final addition u Lambda:
//   u (7 Lambda + K + 9 ln K + 8) in all. The excess covers the rounding of
//   the differences compared with E (relative to themselves). E is given up
//   (no decision is taken) where products or quotients of the terms could
//   overflow, or where the offsets, means or sigma^2 leave the loss
//   undefined.
// - Newton steps from the side where L is convex (Remove) or concave (Add)
//   towards the crossing, then one evaluation a little to each side of it,
//   give decisive evaluations, so that only the halvings inside the last
//   few multiples of E of the crossing evaluate L.
template <bool kAdd>
class CrossingSearch {
 public:
  CrossingSearch(const GaussianMixture& mixture, double eps) : mixture_(mixture), eps_(eps) {
    const std::vector<double>& offsets = mixture.offsets;
    const std::size_t n = std::min(offsets.size(), mixture.means.size());
    const double sigma_sq = mixture.sigma_sq;
    bool defined = sigma_sq > 0.0 && sigma_sq < kInf && std::isfinite(eps);
    double largest_offset = 0.0;
    double largest_mean = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double offset = offsets[j];
      const double mean = mixture.means[j];
      if (std::isnan(offset) || offset == kInf || !(mean >= 0.0 && mean < kInf)) defined = false;
      if (std::isfinite(offset)) largest_offset = std::max(largest_offset, std::fabs(offset));
      if (mean > largest_mean) largest_mean = mean;
    }
    bound_base_ = largest_offset + static_cast<double>(n) + 1.0;
    bounded_ = defined && std::isfinite(bound_base_);
    bound_slope_ = largest_mean / sigma_sq;
    // Up to here m_j |y| and m_j |y| / sigma^2 stay below 1e300.
    reach_ = std::numeric_limits<double>::max();
    if (largest_mean > 0.0) {
      reach_ = std::min({reach_, 1e299 / largest_mean, 1e299 * sigma_sq / largest_mean});
    }
  }

  double find(double lo, double hi) {
    double steer_from = 0.0;
    LossAndSlope steer_at;
    for (int round = 0; round < kWideningRounds; ++round) {
      const LossAndSlope at_lo = evaluate(lo);
      const LossAndSlope at_hi = evaluate(hi);
      // The tangents of a convex L (Remove) meet eps left of the crossing,
      // those of a concave L (Add) right of it: start where they do not
      // overshoot.
      steer_from = kAdd ? hi : lo;
      steer_at = kAdd ? at_hi : at_lo;
      if (at_lo.loss >= eps_ && at_hi.loss <= eps_) break;
      if (at_lo.loss < eps_) lo = lo - nan_ignoring_max(std::fabs(hi - lo), 1.0);
      if (at_hi.loss > eps_) hi = hi + nan_ignoring_max(std::fabs(hi - lo), 1.0);
    }
    if (bounded_) steer(steer_from, steer_at, lo, hi);
    for (int round = 0; round < kBisectionRounds; ++round) {
      const double mid = (lo + hi) * 0.5;
      if (std::fabs(hi - lo) < nan_ignoring_max(std::fabs(hi), 1.0) * 1e-15) return mid;
      if (exceeds(mid)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return (hi + lo) * 0.5;
  }

 private:
  // An evaluation kept for later decisions, with its margin: L - eps - E for
  // one above eps (it decides the points left of it), eps - L - E for one
  // below. Each side is kept in increasing y, without the evaluations that
  // another decides more points than: on the left the margins then fall as y
  // grows, on the right they rise.
  struct Settled {
    double y;
    double margin;
  };
  static constexpr std::size_t kSettledCapacity = 16;
  struct SettledSide {
    std::array<Settled, kSettledCapacity> kept;
    std::size_t count = 0;
  };

  // E(y), or +inf where it is given up.
  double bound(double y) const {
    const double distance = std::fabs(y);
    if (!(distance <= reach_)) return kInf;
    return 32.0 * kUnitRoundoff * (bound_base_ + bound_slope_ * distance);
  }

  // Keeps s on one side unless a kept one decides every point it does; drops
  // those it decides every point of. Left: s decides the points y <= s.y
  // whose bound is below s.margin.
  static void keep(SettledSide& side, Settled s, bool left) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < side.count; ++i) {
      const Settled& k = side.kept[i];
      const bool k_covers =
          left ? k.y >= s.y && k.margin >= s.margin : k.y <= s.y && k.margin >= s.margin;
      if (k_covers) return;
    }
    for (std::size_t i = 0; i < side.count; ++i) {
      const Settled k = side.kept[i];
      const bool s_covers =
          left ? s.y >= k.y && s.margin >= k.margin : s.y <= k.y && s.margin >= k.margin;
      if (!s_covers) side.kept[out++] = k;
    }
    side.count = out;
    if (side.count == kSettledCapacity) return;
    std::size_t at = side.count;
    while (at > 0 && side.kept[at - 1].y > s.y) {
      side.kept[at] = side.kept[at - 1];
      --at;
    }
    side.kept[at] = s;
    ++side.count;
  }

  LossAndSlope evaluate(double y) {
    const LossAndSlope at = loss_and_slope<kAdd>(mixture_, y);
    if (bounded_ && std::isfinite(at.loss)) {
      const double e = bound(y);
      if (e < kInf) {
        const double gap = at.loss - eps_;
        if (gap - e > 0.0) keep(left_, {y, gap - e}, true);
        if (-gap - e > 0.0) keep(right_, {y, -gap - e}, false);
      }
    }
    return at;
  }

  // L(y) > eps, decided by the kept evaluations where they can: of those on
  // the left at or beyond y the nearest has the largest margin, and so on the
  // right.
  bool exceeds(double y) {
    if (bounded_) {
      const double e = bound(y);
      for (std::size_t i = 0; i < left_.count; ++i) {
        if (left_.kept[i].y >= y) {
          if (left_.kept[i].margin - e > 0.0) return true;
          break;
        }
      }
      for (std::size_t i = right_.count; i > 0; --i) {
        if (right_.kept[i - 1].y <= y) {
          if (right_.kept[i - 1].margin - e > 0.0) return false;
          break;
        }
      }
    }
    return evaluate(y).loss > eps_;
  }

  void steer(double y, LossAndSlope at, double lo, double hi) {
    for (int step = 0; step < kNewtonSteps; ++step) {
      const double gap = at.loss - eps_;
      if (!(std::fabs(gap) > 2.0 * bound(y)) || !(at.slope < 0.0)) break;
      const double next = y - gap / at.slope;
      if (!(next > lo && next < hi) || next == y) break;
      y = next;
      at = evaluate(y);
    }
    if (!(at.slope < 0.0) || !std::isfinite(at.loss)) return;
    const double reach = (std::fabs(at.loss - eps_) + 3.0 * bound(y)) / -at.slope;
    settle_beside(y, -reach, lo, hi);
    settle_beside(y, reach, lo, hi);
  }

  // Evaluates at y + reach, farther each time, until the evaluation decides
  // the points beyond it.
  void settle_beside(double y, double reach, double lo, double hi) {
    for (int attempt = 0; attempt < kSettlingTries; ++attempt, reach *= 4.0) {
      const double at = y + reach;
      if (!(at > lo && at < hi)) return;
      const double gap = evaluate(at).loss - eps_;
      const double e = bound(at);
      if (reach < 0.0 ? gap - 2.0 * e > 0.0 : gap + 2.0 * e < 0.0) return;
    }
  }

  const GaussianMixture& mixture_;
  double eps_;
  double bound_base_ = 0.0;
  double bound_slope_ = 0.0;
  double reach_ = 0.0;
  bool bounded_ = false;
  SettledSide left_;
  SettledSide right_;
};

// Components that fit in memory: five vectors of doubles hold each one
// (the raw log-weights and the four of the mixture), with room to spare. A
// cap rather than ensure_allocatable, as the log-weights grow one at a time
// until the tail is cut, so their count is not known up front.
std::size_t component_limit() {
  const unsigned __int128 limit = physical_memory_bytes() / (8 * sizeof(double));
  const std::size_t largest = std::vector<double>().max_size() / 8;
  return limit < largest ? static_cast<std::size_t>(limit) : largest;
}

// sigma z, z the normal quantile of the tail probability exp(log_bound) / 2:
// the loss ranges are taken at the observations +-sigma z and sigma z - M.
double tail_observation(double sigma, double log_bound) {
  return sigma * unclamped_tail_quantile(log_bound);
}

}  // namespace

BinomialMixture binomial_gaussian_mixture(double sigma, double rate, std::uint64_t microbatches,
                                          double log_bound) {
  const double q = rate;
  const std::uint64_t m = microbatches;
  // ln(1 - q) through log1p: for a rate below 1e-16, 1 - q rounds to 1 and
  // the weights would no longer sum to 1 (with m = 1e19 and q = 1e-19 they
  // would sum to e^1.84).
  const double log_complement = std::log1p(-q);
  const double log_odds = std::log(q) - log_complement;
  double tail = tail_probability(log_bound);
  if (tail > 1.0) tail = 1.0;

  // ln Binomial(m, q) of j, by the ratio of neighbouring terms. Only as many
  // are formed as are kept, so a huge m with a tiny rate costs little.
  const std::size_t limit = component_limit();
  std::vector<double> w{log_complement * static_cast<double>(m)};
  auto push_next = [&]() {
    if (w.size() >= limit) throw std::bad_alloc();
    const std::uint64_t j = w.size();
    w.push_back(log_odds +
                (std::log(static_cast<double>(m - j + 1) / static_cast<double>(j)) + w.back()));
  };
  // The mass above shift j. Once 1 - S falls to the order of its rounding
  // it says nothing about a tail of 1e-22: rounded below 1 it would keep
  // every shift (and stretch the loss range to m), rounded up to 1 it would
  // cut shifts whose mass is far above the bound without charging it. There
  // the tail is taken from the incomplete beta function, accurate however
  // small it is.
  auto upper_tail = [&](std::uint64_t j) {
    if (j >= m) return 0.0;
    return incomplete_beta(static_cast<double>(j + 1), static_cast<double>(m - j), q);
  };
  bool cut = false;
  double dropped_tail = 0.0;
  if (tail > 0.0) {
    double total = 0.0;
    // Past the bulk each step evaluates the incomplete beta function.
    interrupt::Meter meter(256);
    for (;;) {
      meter.add();
      total += std::exp(w.back());
      double remaining = nan_ignoring_max(1.0 - total, 0.0);
      if (remaining < kTailFromSumLimit) remaining = upper_tail(w.size() - 1);
      if (remaining <= tail) {
        cut = true;
        dropped_tail = remaining;
        break;
      }
      if (w.size() - 1 == m) break;
      push_next();
    }
  }
  if (!cut) {
    interrupt::Meter meter(16);
    while (w.size() - 1 < m) {
      meter.add();
      push_next();
    }
  }

  // log_sum_exp's operations, with check points in the sum of its millions
  // of terms.
  const double lse = log_sum_exp_of(
      w.size(), [&](std::size_t j) { return w[j]; }, kTermCost);
  BinomialMixture out;
  out.kept_mass = std::exp(lse);
  // Never less than the mass of the dropped shifts, which delta is charged.
  out.dropped_mass = clamp_unit(nan_ignoring_max(1.0 - out.kept_mass, dropped_tail));
  GaussianMixture& mixture = out.mixture;
  const std::size_t k = w.size();
  mixture.sigma = sigma;
  mixture.sigma_sq = sigma * sigma;
  mixture.log_weights.resize(k);
  mixture.means.resize(k);
  mixture.offsets.resize(k);
  double shifted = -0.0;
  interrupt::Meter meter(16);
  for (std::size_t j = 0; j < k; ++j) {
    meter.add();
    const double log_weight = w[j] - lse;
    const double mean = static_cast<double>(j);
    mixture.log_weights[j] = log_weight;
    mixture.means[j] = mean;
    mixture.offsets[j] = log_weight - (mean * mean * 0.5) / mixture.sigma_sq;
    if (mean > 0.0) shifted += std::exp(log_weight);
  }
  mixture.shifted_mass = nan_ignoring_min(shifted, 1.0);
  return out;
}

double mixture_privacy_loss(Adjacency adjacency, const GaussianMixture& mixture, double y) {
  if (adjacency == Adjacency::Add) return loss_and_slope<true>(mixture, y).loss;
  return loss_and_slope<false>(mixture, y).loss;
}

LossRange mixture_loss_range(Adjacency adjacency, const GaussianMixture& mixture,
                             double log_bound) {
  double top = 0.0;
  for (double mean : mixture.means) top = nan_ignoring_max(top, mean);
  const double v = tail_observation(mixture.sigma, log_bound);
  if (adjacency == Adjacency::Add) {
    return {mixture_privacy_loss(adjacency, mixture, top - v),
            mixture_privacy_loss(adjacency, mixture, v)};
  }
  return {mixture_privacy_loss(adjacency, mixture, -v),
          mixture_privacy_loss(adjacency, mixture, v - top)};
}

double mixture_gaussian_delta(Adjacency adjacency, const GaussianMixture& mixture, double eps) {
  const bool add = adjacency == Adjacency::Add;
  // The unshifted component bounds the loss: L_R >= ln(1 - s), L_A <= -ln(1 - s).
  const double s = mixture.shifted_mass;
  if (s < 1.0) {
    const double log_unshifted = std::log1p(-s);
    if (add && eps >= -1e-10 - log_unshifted) return 0.0;
    if (!add && eps <= log_unshifted) return nan_ignoring_max(-std::expm1(eps), 0.0);
  }

  // A starting bracket from the crossings of the smallest and the largest
  // shift taken alone.
  double m_min = kInf;
  double m_max = 0.0;
  for (double mean : mixture.means) {
    if (mean > 0.0 && mean < m_min) m_min = mean;
    m_max = nan_ignoring_max(m_max, mean);
  }
  const double sigma = mixture.sigma;
  const double e = eps * (sigma * sigma);
  const double a = m_min * 0.5 - e / m_min;
  const double b = m_max * 0.5 - e / m_max;
  double lo0 = kInf;
  double hi0 = kNegInf;
  if (std::isfinite(a) && std::isfinite(b)) {
    lo0 = std::min(a, b);
    hi0 = std::max(a, b);
  } else if (std::isfinite(a)) {
    lo0 = hi0 = a;
  } else if (std::isfinite(b)) {
    lo0 = hi0 = b;
  }
  const double half = nan_ignoring_max(std::fabs(hi0 - lo0), 1.0) * 0.5;
  double lo = lo0 - half;
  double hi = hi0 + half;

  // The loss decreases in y: widen until L(lo) >= eps >= L(hi), then bisect.
  const double x = add ? CrossingSearch<true>(mixture, eps).find(lo, hi)
                       : CrossingSearch<false>(mixture, eps).find(lo, hi);

  // delta = P(L > eps) - e^eps Q(L > eps) of the pair, the region L > eps
  // being y < x for Add and, the observation mirrored, t > -x for Remove.
  const std::vector<double>& log_weights = mixture.log_weights;
  const std::vector<double>& means = mixture.means;
  const std::size_t n = std::min(log_weights.size(), means.size());
  double delta;
  if (add) {
    const double log_p = log_sum_exp_of(
        n, [&](std::size_t j) { return log_weights[j] + log_normal_cdf((x - means[j]) / sigma); },
        kTermCost);
    delta = normal_cdf(x / sigma) - std::exp(eps + log_p);
  } else {
    const double p = interrupt::fold_in_blocks(
        0, n, -0.0,
        [&](std::uint64_t begin, std::uint64_t end, double sum) {
          for (std::size_t j = begin; j < end; ++j) {
            sum += std::exp(log_weights[j]) * normal_cdf((x + means[j]) / sigma);
          }
          return sum;
        },
        kTermCost);
    delta = p - std::exp(eps + log_normal_cdf(x / sigma));
  }
  return clamp_unit(delta);
}

double mixture_delta_step(const MixtureProfile& profile, Adjacency adjacency, double eps) {
  const double product =
      mixture_gaussian_delta(adjacency, *profile.mixture, eps) * profile.kept_mass;
  const double delta = product + profile.dropped_mass;
  // A profile that cannot be evaluated (the noise variance overflowing, for
  // one) is taken as no privacy at that point rather than as none lost.
  if (std::isnan(delta)) return 1.0;
  return clamp_unit(delta);
}

Result<Pld> mixture_profile_pld(double discretization, std::uint64_t max_grid_size,
                                const MixtureProfile& profile, double lo_remove, double hi_remove,
                                double lo_add, double hi_add) {
  return profile_pld(
      discretization, max_grid_size,
      [&profile](Adjacency a, double eps) { return mixture_delta_step(profile, a, eps); },
      lo_remove, hi_remove, lo_add, hi_add);
}

Result<Pld> parallel_poisson_gaussian_pld(const DiscretizationConfig& config, double sigma,
                                          double rate, std::uint64_t microbatches) {
  if (auto checked = check_noise_multiplier(sigma); !checked) return fail(checked.error());
  if (auto checked = check_sampling_rate(rate); !checked) return fail(checked.error());
  if (microbatches == 0) return invalid_parameter("microbatches must be > 0");
  if (auto checked = check_grid_step(config.discretization); !checked) {
    return fail(std::move(checked.error()));
  }
  if (microbatches == 1) return poisson_gaussian_pld(config, sigma, rate);
  // At an observation that is not finite the loss is NaN whatever the weights
  // (the unshifted component's term 0 * y is NaN), and the observations of both
  // ranges are finite exactly when sigma z is (M <= m is far below the largest
  // double). Such ranges are refused here, before any weight is formed: the
  // bounds that make z infinite or NaN (-inf, one low enough for exp to
  // underflow, NaN) also cut no shift, and m + 1 weights of a huge m would
  // exhaust memory long before the refusal was reached.
  if (!std::isfinite(tail_observation(sigma, config.log_mass_truncation_bound))) {
    return fail(infinite_epsilon_bounds(kNaN, kNaN));
  }

  const BinomialMixture binomial =
      binomial_gaussian_mixture(sigma, rate, microbatches, config.log_mass_truncation_bound);
  const MixtureProfile profile{&binomial.mixture, binomial.kept_mass, binomial.dropped_mass};
  const LossRange remove =
      mixture_loss_range(Adjacency::Remove, binomial.mixture, config.log_mass_truncation_bound);
  const LossRange add =
      mixture_loss_range(Adjacency::Add, binomial.mixture, config.log_mass_truncation_bound);
  auto pld = mixture_profile_pld(config.discretization, config.max_grid_size, profile, remove.lo,
                                 remove.hi, add.lo, add.hi);
  if (!pld) return fail(std::move(pld.error()));
  set_truncation_budgets(*pld, config);
  return pld;
}

}  // namespace zelko
