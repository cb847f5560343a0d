// The repair of a PLD direction into a realization: its atoms gathered, its
// mass brought to one, and E[e^-L] brought below one by moving mass to +inf.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "amplification/poisson.hpp"
#include "amplification/poisson_internal.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"

namespace zelko {
namespace {

// Keeps, in order, the atoms whose probability is > 0 (NaN is dropped).
void retain_positive_mass(std::vector<LossAtom>& pairs) {
  std::erase_if(pairs, [](const LossAtom& atom) { return !(atom.probability > 0.0); });
}

// Bin masses this far below zero are FFT round-off and are dropped; larger
// negative masses mean the PLD is broken.
constexpr double kNegativeMassTolerance = 1e-8;
// Total mass this far above one is round-off and is trimmed; more is refused.
constexpr double kExcessMassTolerance = 1e-8;
// What may be left of the excess after trimming every atom: rounding only.
constexpr double kExcessRemainderTolerance = 2.220446049250313e-24;
// ln(1 - 1e-12): the repair aims E[e^-L] slightly below 1 so that rounding
// in the later sums cannot push it back above.
constexpr double kLogRepairTarget = -1.0000000000005e-12;

// The running maximum of the terms taken in order, a later term replacing
// it only when strictly larger: the first of equal maxima stays, and a NaN
// term never replaces it.
struct FirstMaximum {
  double value = kNegInf;
  bool any = false;
  void add(double r) {
    if (!any || r > value) value = r;
    any = true;
  }
};

// ln E[e^-L] = ln sum p e^-l over the atoms with p > 0, formed around the
// largest term r = ln p - l. -inf when there is no such atom or every term
// is -inf; a +inf or NaN term gives NaN. The terms and their exponentials
// are element-wise, and so are the maxima of ranges of terms; the ranges'
// maxima are combined and the compensated sum formed in atom order.
// log_probabilities receives ln p of every atom with p > 0.
double log_expected_inverse_ratio(const std::vector<LossAtom>& pairs, std::size_t pool_threshold,
                                  std::vector<double>& log_probabilities) {
  const std::size_t n = pairs.size();
  std::vector<double> terms = interrupt::sized_vector<double>(n);
  interrupt::resize(log_probabilities, n);
  // Within a range NaN terms are skipped, so that a NaN at the start of a
  // later range cannot hide the larger terms after it; a NaN first term
  // overall is what the maximum starts from, and then it stays.
  std::vector<FirstMaximum> maxima(range_count(n, pool_threshold));
  for_elements(n, pool_threshold, [&](std::size_t range, std::size_t begin, std::size_t end) {
    FirstMaximum local;
    for (std::size_t i = begin; i < end; ++i) {
      const LossAtom& atom = pairs[i];
      if (!(atom.probability > 0.0)) continue;
      const double log_p = std::log(atom.probability);
      const double r = log_p - atom.loss;
      log_probabilities[i] = log_p;
      terms[i] = r;
      if (!std::isnan(r)) local.add(r);
    }
    maxima[range] = local;
  });
  FirstMaximum overall;
  interrupt::Meter meter(16);
  for (std::size_t i = 0; i < n; ++i) {
    meter.add();
    if (!(pairs[i].probability > 0.0)) continue;
    overall.add(terms[i]);  // the first term, NaN or not
    break;
  }
  for (const FirstMaximum& local : maxima) {
    if (local.any) overall.add(local.value);
  }
  if (!overall.any || overall.value == kNegInf) return kNegInf;
  const double r_max = overall.value;
  for_elements(n, pool_threshold, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) terms[i] = std::exp(terms[i] - r_max);
  });
  const KahanSum sum = interrupt::fold_in_blocks(
      0, n, KahanSum{}, [&](std::size_t begin, std::size_t end, KahanSum s) {
        for (std::size_t i = begin; i < end; ++i) {
          if (pairs[i].probability > 0.0) s.add(terms[i]);
        }
        return s;
      });
  return r_max + std::log(sum.sum);
}

// Takes up to `excess` from the atom, returning what is still to be taken.
double give_up(LossAtom& atom, double excess) {
  const double taken = std::min(excess, atom.probability);
  atom.probability -= taken;
  return excess - taken;
}

// Moves mass from the lowest losses to +inf until E[e^-L] is 1 - 1e-12.
// Removing the atoms with the smallest losses first lowers E[e^-L] fastest
// per unit of mass, so the least mass is made fully non-private.
void repair_round(Realization& realization, double log_e) {
  double x = log_e + std::log(-std::expm1(kLogRepairTarget - log_e));
  double moved = 0.0;
  interrupt::Meter meter(16);
  for (LossAtom& atom : realization.pairs) {
    meter.add();
    if (x == kNegInf) break;
    const double r = std::log(atom.probability) - atom.loss;
    if (r <= x) {
      moved += atom.probability;
      atom.probability = 0.0;
      x = x == r ? kNegInf : x + std::log(-std::expm1(r - x));
    } else {
      const double part = std::min(std::exp(x + atom.loss), atom.probability);
      atom.probability -= part;
      moved += part;
      break;
    }
  }
  retain_positive_mass(realization.pairs);
  realization.infinity_mass += moved;
}

}  // namespace

Result<RepairedRealization> repair(const DensePmf& side, std::size_t pool_threshold) {
  // The bins are gathered range by range: each range finds its first
  // invalid mass and counts its positive ones, and the ranges' atoms land
  // after those of the ranges before them, in bin order.
  const std::vector<double>& masses = side.probabilities;
  const std::size_t n = masses.size();
  const std::size_t ranges = range_count(n, pool_threshold);
  std::vector<std::size_t> first_invalid(ranges, n);
  std::vector<std::size_t> positive(ranges + 1, 0);
  for_elements(n, pool_threshold, [&](std::size_t range, std::size_t begin, std::size_t end) {
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double p = masses[i];
      if (p < -kNegativeMassTolerance || !std::isfinite(p)) {
        first_invalid[range] = i;
        return;
      }
      if (p > 0.0) ++count;
    }
    positive[range + 1] = count;
  });
  for (std::size_t range = 0; range < ranges; ++range) {
    if (first_invalid[range] < n) {
      return numerical_error("cannot transform a PLD with invalid finite mass " +
                             format_float(masses[first_invalid[range]]));
    }
    positive[range + 1] += positive[range];
  }
  Realization realization;
  interrupt::resize(realization.pairs, positive[ranges]);
  for_elements(n, pool_threshold, [&](std::size_t range, std::size_t begin, std::size_t end) {
    std::size_t at = positive[range];
    for (std::size_t i = begin; i < end; ++i) {
      if (masses[i] > 0.0) realization.pairs[at++] = {loss_at(side, i), masses[i]};
    }
  });
  const KahanSum finite = interrupt::fold_in_blocks(
      0, realization.pairs.size(), KahanSum{}, [&](std::size_t begin, std::size_t end, KahanSum s) {
        for (std::size_t i = begin; i < end; ++i) s.add(realization.pairs[i].probability);
        return s;
      });
  realization.infinity_mass = side.infinity_mass;
  if (!std::isfinite(side.infinity_mass) || side.infinity_mass < 0.0 || side.infinity_mass > 1.0) {
    return numerical_error("cannot transform a PLD with invalid infinity mass " +
                           format_float(side.infinity_mass));
  }

  const double total = realization.infinity_mass + finite.sum;
  if (total < 1.0) {
    // Missing mass, including any at -inf, is taken as fully non-private.
    realization.infinity_mass += 1.0 - total;
  } else if (total > 1.0) {
    const double excess = total - 1.0;
    if (excess > kExcessMassTolerance) {
      return numerical_error("input PLD mass is " + format_float(total) +
                             ", exceeding one by more than " + format_float(kExcessMassTolerance));
    }
    // Round-off excess is trimmed where the loss is smallest in magnitude,
    // where removing mass changes the privacy profile least: down from loss
    // 0 through the non-positive losses, then up through the positive ones.
    std::vector<LossAtom>& atoms = realization.pairs;
    double left = interrupt::fold_in_blocks_down(
        0, atoms.size(), excess, [&](std::size_t begin, std::size_t end, double rest) {
          for (std::size_t i = end; i-- > begin && rest > 0.0;) {
            if (atoms[i].loss <= 0.0) rest = give_up(atoms[i], rest);
          }
          return rest;
        });
    left = interrupt::fold_in_blocks(0, atoms.size(), left,
                                     [&](std::size_t begin, std::size_t end, double rest) {
                                       for (std::size_t i = begin; i < end && rest > 0.0; ++i) {
                                         if (!(atoms[i].loss <= 0.0))
                                           rest = give_up(atoms[i], rest);
                                       }
                                       return rest;
                                     });
    if (left > kExcessRemainderTolerance) {
      return numerical_error("cannot remove numerical mass excess from the finite PLD");
    }
    retain_positive_mass(realization.pairs);
  }

  // E[e^-L] above 1 is impossible for a true privacy loss; the rounds move
  // the offending mass to +inf, which only makes the PLD more pessimistic.
  // ln E[e^-L] is formed again only after a round has moved mass.
  std::vector<double> log_probabilities;
  double log_e = log_expected_inverse_ratio(realization.pairs, pool_threshold, log_probabilities);
  for (int round = 0; round < 3; ++round) {
    if (log_e <= 0.0) break;
    repair_round(realization, log_e);
    log_e = log_expected_inverse_ratio(realization.pairs, pool_threshold, log_probabilities);
  }
  if (log_e > 0.0) {
    return numerical_error("failed to repair PLD realization: E[exp(-L)] = " +
                           format_float(std::exp(log_e)));
  }
  return RepairedRealization{std::move(realization), log_e, std::move(log_probabilities)};
}

}  // namespace zelko
