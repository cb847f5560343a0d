#include "amplification/poisson.hpp"
#include "numerics/nan_ignoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "discretization/connect_the_dots.hpp"
#include "discretization/grid_index.hpp"
#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/logspace.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"
#include "numerics/special.hpp"
#include "pld/gaussian.hpp"
#include "pld/realization.hpp"

namespace zelko {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMinNormal = 2.2250738585072014e-308;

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
// Relative slack added to every profile value: the profile sums are
// compensated, but their exponentials are not exact, and delta must never
// come out below the true profile.
constexpr double kProfileSlack = 1.7763568394002505e-15;  // 2^-49
// Elements per task when element-wise work goes to the pool.
constexpr std::size_t kElementsPerChunk = 4096;

// Compensated summation, added to in the caller's order.
struct KahanSum {
  double sum = 0.0;
  double compensation = 0.0;
  void add(double x) {
    const double y = x - compensation;
    const double t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
  }
};

// The number of ranges for_elements splits n elements into.
std::size_t range_count(std::size_t n, std::size_t pool_threshold) {
  if (n < pool_threshold || n == 0) return 1;
  return ceil_div(n, kElementsPerChunk);
}

// Calls body(range, begin, end) over [0, n): in one range on the calling
// thread below pool_threshold elements, else in ranges of kElementsPerChunk
// on the pool. Only for element-wise work, whose values cannot depend on
// the split, and for per-range results combined afterwards in range order.
template <typename Body>
void for_elements(std::size_t n, std::size_t pool_threshold, const Body& body) {
  if (n < pool_threshold || n == 0) {
    body(std::size_t{0}, std::size_t{0}, n);
    return;
  }
  parallel::for_chunks(
      n, kElementsPerChunk,
      [&](std::size_t range, std::size_t begin, std::size_t end) { body(range, begin, end); });
}

// The running maximum of the terms taken in order, a later term replacing
// it only when strictly larger: the first of equal maxima stays, and a NaN
// term never replaces it.
struct FirstMaximum {
  double value = -kInf;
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
  if (!overall.any || overall.value == -kInf) return -kInf;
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
    if (x == -kInf) break;
    const double r = std::log(atom.probability) - atom.loss;
    if (r <= x) {
      moved += atom.probability;
      atom.probability = 0.0;
      x = x == r ? -kInf : x + std::log(-std::expm1(r - x));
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

// ln p - l of an atom: its term of Q = sum p e^-l in the profile sweep.
double profile_term(const LossAtom& atom) { return std::log(atom.probability) - atom.loss; }

// The remove direction, the add direction and the result, from a PLD that
// takes the realization road.
// The mapped losses rise with the source losses, but at rates near the
// resolution of doubles their rounding can break that order by an ulp (the
// atom at loss 0 is mapped through ln(q + (1 - q)), its neighbours through
// a log-add). Raising such a loss to its predecessor's restores the order; it
// moves mass only up in loss, which never lowers delta(eps). The term
// ln p - l of a raised atom follows its loss.
void restore_ascending_losses(std::vector<LossAtom>& pairs, std::vector<double>& terms) {
  interrupt::in_blocks(1, pairs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (pairs[i].loss < pairs[i - 1].loss) {
        pairs[i].loss = pairs[i - 1].loss;
        terms[i] = profile_term(pairs[i]);
      }
    }
  });
}

Result<DensePmf> profile_pmf(const DensePmf& source, std::vector<LossAtom> pairs,
                             std::vector<double> terms, double infinity_mass,
                             std::size_t pool_threshold);

// The realization of a direction with its ln E[e^-L], which the repair has
// formed last on the very atoms it returns.
struct RepairedRealization {
  Realization realization;
  double log_expected_inverse_ratio = 0.0;
  std::vector<double> log_probabilities;  // ln p of each atom
};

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

// Mapped atoms with their sweep terms, filled range by range.
struct MappedSupport {
  std::vector<LossAtom> pairs;
  std::vector<double> terms;
};

// What both directions' mappings share: the base realization they read and
// the support they fill, handed over in ascending loss order.
class SupportMapping {
 public:
  MappedSupport finish() {
    restore_ascending_losses(out_.pairs, out_.terms);
    return std::move(out_);
  }

 protected:
  explicit SupportMapping(const Realization& base) : base_(base) {}
  const Realization& base_;
  MappedSupport out_;
};

// The remove direction's atoms under the subsample mixture q*P + (1-q)*Q
// against Q: an atom of loss l moves to ln(q e^l + 1 - q) and its mass
// becomes p (q + (1-q) e^-l). Where P has no mass but Q has 1 - E[e^-L],
// the mixture has ratio 1 - q: that atom comes first.
class RemoveMapping : public SupportMapping {
 public:
  RemoveMapping(const Realization& base, double log_e, double q)
      : SupportMapping(base), loss_(q, 1.0 - q), ratio_(1.0 - q, q) {
    const double unseen = -std::expm1(log_e);
    lead_ = unseen > 0.0 ? 1 : 0;
    interrupt::resize(out_.pairs, base.pairs.size() + lead_);
    interrupt::resize(out_.terms, out_.pairs.size());
    if (lead_ != 0) {
      out_.pairs[0] = {std::log(1.0 - q), (1.0 - q) * unseen};
      out_.terms[0] = profile_term(out_.pairs[0]);
    }
  }
  // Atom i of the base, whose ln p is log_p.
  void map(std::size_t i, double log_p) {
    const LossAtom& atom = base_.pairs[i];
    LossAtom& image = out_.pairs[lead_ + i];
    image = {loss_(atom.loss), std::exp(log_p + ratio_(-atom.loss))};
    out_.terms[lead_ + i] = profile_term(image);
  }

 private:
  LogAffineExp loss_;
  LogAffineExp ratio_;
  std::size_t lead_ = 0;
};

// The add direction's atoms: under Q against the mixture q*P + (1-q)*Q, the
// loss l of an atom of the base direction becomes -ln(q e^-l + 1 - q) with
// its mass unchanged; the base's +inf mass lands at the largest loss,
// -ln(1 - q), as the last atom.
class AddMapping : public SupportMapping {
 public:
  AddMapping(const Realization& base, double q) : SupportMapping(base), inverse_ratio_(q, 1.0 - q) {
    const std::size_t n = base.pairs.size();
    interrupt::resize(out_.pairs, n + 1);
    interrupt::resize(out_.terms, n + 1);
    out_.pairs[n] = {-std::log(1.0 - q), base.infinity_mass};
    out_.terms[n] = profile_term(out_.pairs[n]);
  }
  // Atom i of the base, whose ln p is log_p: the mass is unchanged, so its
  // term is log_p less the new loss.
  void map(std::size_t i, double log_p) {
    const LossAtom& atom = base_.pairs[i];
    const double loss = -inverse_ratio_(-atom.loss);
    out_.pairs[i] = {loss, atom.probability};
    out_.terms[i] = log_p - loss;
  }

 private:
  LogAffineExp inverse_ratio_;
};

template <typename Mapping>
MappedSupport map_support(Mapping& mapping, const Realization& base, std::size_t pool_threshold) {
  for_elements(base.pairs.size(), pool_threshold,
               [&](std::size_t, std::size_t begin, std::size_t end) {
                 for (std::size_t i = begin; i < end; ++i) {
                   mapping.map(i, std::log(base.pairs[i].probability));
                 }
               });
  return mapping.finish();
}

Result<Pld> transform_realization(const Pld& pld, double q, std::size_t pool_threshold) {
  auto repaired = repair(pld.remove, pool_threshold);
  if (!repaired) return fail(std::move(repaired.error()));
  const Realization& r1 = repaired->realization;
  const double log_e = repaired->log_expected_inverse_ratio;
  const std::size_t n = r1.pairs.size();

  // Both directions of a symmetric input map the same atoms: one pass over
  // them fills both.
  RemoveMapping remove_mapping(r1, log_e, q);
  std::optional<AddMapping> add_mapping;
  if (!pld.add) add_mapping.emplace(r1, q);
  for_elements(n, pool_threshold, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double log_p = repaired->log_probabilities[i];
      remove_mapping.map(i, log_p);
      if (add_mapping) add_mapping->map(i, log_p);
    }
  });

  const auto remove_side = [&]() -> Result<DensePmf> {
    MappedSupport mapped = remove_mapping.finish();
    return profile_pmf(pld.remove, std::move(mapped.pairs), std::move(mapped.terms),
                       q * r1.infinity_mass, pool_threshold);
  };
  const auto add_side = [&]() -> Result<DensePmf> {
    if (add_mapping) {
      MappedSupport mapped = add_mapping->finish();
      return profile_pmf(pld.remove, std::move(mapped.pairs), std::move(mapped.terms), 0.0,
                         pool_threshold);
    }
    auto r2 = repair(*pld.add, pool_threshold);
    if (!r2) return fail(std::move(r2.error()));
    return poisson_transform_add_side(*pld.add, r2->realization, q, pool_threshold);
  };

  // The two directions share nothing but the read-only realization: each
  // keeps its own sweep in order, so they may run side by side. An error of
  // the remove direction is still the one reported.
  std::optional<Result<DensePmf>> remove;
  std::optional<Result<DensePmf>> add;
  if (r1.pairs.size() < pool_threshold) {
    remove.emplace(remove_side());
    if (!*remove) return fail(std::move(remove->error()));
    add.emplace(add_side());
  } else {
    parallel::join([&] { remove.emplace(remove_side()); }, [&] { add.emplace(add_side()); });
    if (!*remove) return fail(std::move(remove->error()));
  }
  if (!*add) return fail(std::move(add->error()));

  Pld result;
  result.remove = std::move(**remove);
  result.add = std::move(**add);
  result.mc_failure_probability = pld.mc_failure_probability;
  result.mc_resolution = pld.mc_resolution;
  return result;
}

}  // namespace

double profile_grid_interval(double lo, double hi, double interval, std::uint64_t max_grid_size) {
  const std::uint64_t n = saturating_uint64(std::ceil((hi - lo) / interval));
  if (n <= max_grid_size) return interval;
  const double quotient = std::ceil(static_cast<double>(n) / static_cast<double>(max_grid_size));
  std::uint32_t k = saturating_uint32(std::ceil(std::log2(quotient)));
  if (k < 1) k = 1;
  return interval * std::pow(2.0, static_cast<double>(k));
}

LogAffineExp::LogAffineExp(double a_, double c_)
    : a(a_), c(c_), log_a(std::log(a_)), log_c(std::log(c_)) {}

void retain_positive_mass(std::vector<LossAtom>& pairs) {
  std::erase_if(pairs, [](const LossAtom& atom) { return !(atom.probability > 0.0); });
}

Result<Realization> repair_realization(const DensePmf& side, std::size_t pool_threshold) {
  auto repaired = repair(side, pool_threshold);
  if (!repaired) return fail(std::move(repaired.error()));
  return std::move(repaired->realization);
}

Result<DensePmf> discretize_support(const DensePmf& source, std::vector<LossAtom> pairs,
                                    double infinity_mass, std::size_t pool_threshold) {
  std::vector<double> terms(pairs.size());
  for_elements(pairs.size(), pool_threshold, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) terms[i] = profile_term(pairs[i]);
  });
  return profile_pmf(source, std::move(pairs), std::move(terms), infinity_mass, pool_threshold);
}

namespace {

// discretize_support with terms[i] = profile_term(pairs[i]) formed already.
Result<DensePmf> profile_pmf(const DensePmf& source, std::vector<LossAtom> pairs,
                             std::vector<double> terms, double infinity_mass,
                             std::size_t pool_threshold) {
  // One pass checks every atom and, while no atom is empty, their order; the
  // order of what is left is checked again only after empty atoms go.
  bool all_positive = true;
  bool ascending = true;
  bool invalid = false;
  interrupt::in_blocks(0, pairs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !invalid; ++i) {
      const LossAtom& atom = pairs[i];
      if (!std::isfinite(atom.loss) || !std::isfinite(atom.probability) || atom.probability < 0.0) {
        invalid = true;
        break;
      }
      if (!(atom.probability > 0.0)) all_positive = false;
      if (i > 0 && atom.loss < pairs[i - 1].loss) ascending = false;
    }
  });
  if (invalid) return numerical_error("Poisson transform produced invalid finite support");
  if (!all_positive) {
    const std::size_t kept = interrupt::fold_in_blocks(
        0, pairs.size(), std::size_t{0}, [&](std::size_t begin, std::size_t end, std::size_t at) {
          for (std::size_t i = begin; i < end; ++i) {
            if (!(pairs[i].probability > 0.0)) continue;
            pairs[at] = pairs[i];
            terms[at] = terms[i];
            ++at;
          }
          return at;
        });
    pairs.resize(kept);
    terms.resize(kept);
    ascending = true;
    interrupt::in_blocks(1, pairs.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (pairs[i].loss < pairs[i - 1].loss) ascending = false;
      }
    });
  }
  if (pairs.empty()) return numerical_error("Poisson transform produced no finite support");
  if (!ascending) return numerical_error("Poisson transform produced unordered finite support");

  const double lo = pairs.front().loss;
  const double hi = pairs.back().loss;
  const double step = profile_grid_interval(lo, hi, source.discretization, source.max_grid_size);
  const std::int64_t k_lo = saturating_int64(std::floor(lo / step));
  const std::int64_t k_hi = saturating_int64(std::ceil(hi / step));
  // The rule keeps the grid near max_grid_size points; a limit set beyond
  // what memory holds ends here as an allocation failure. A step that is not
  // positive leaves no grid, and connect_the_dots refuses it.
  const __int128 count = grid_point_count(k_lo, k_hi);
  ensure_allocatable(count > 0 ? static_cast<unsigned __int128>(count) : 0, sizeof(double));
  std::vector<double> deltas =
      interrupt::sized_vector<double>(count > 0 ? static_cast<std::size_t>(count) : 0);

  // delta(eps) = m_inf + sum over l > eps of p (1 - e^(eps - l)) = m_inf +
  // P - e^eps Q, swept from the top so that each atom joins P and
  // Q = sum p e^-l once, with Q kept as its logarithm. Only the two running
  // sums need the sweep's order: the terms ln p - l before it and the profile
  // values from the sums after it are element-wise.
  std::vector<double> log_qs = interrupt::sized_vector<double>(deltas.size());
  struct Sweep {
    KahanSum mass_above;
    double log_q = -kInf;
    std::size_t unabsorbed = 0;  // atoms not yet in the sums: those at index < unabsorbed
  };
  Sweep start;
  start.unabsorbed = pairs.size();
  interrupt::fold_in_blocks_down(
      0, deltas.size(), start, [&](std::size_t begin, std::size_t end, Sweep s) {
        for (std::size_t idx = end; idx-- > begin;) {
          const double eps = step * static_cast<double>(k_lo + static_cast<std::int64_t>(idx));
          while (s.unabsorbed > 0 && pairs[s.unabsorbed - 1].loss > eps) {
            --s.unabsorbed;
            s.mass_above.add(pairs[s.unabsorbed].probability);
            s.log_q = log_add(s.log_q, terms[s.unabsorbed]);
          }
          deltas[idx] = s.mass_above.sum;
          log_qs[idx] = s.log_q;
        }
        return s;
      });
  pairs = {};
  terms = {};
  for_elements(deltas.size(), pool_threshold, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t idx = begin; idx < end; ++idx) {
      const double eps = step * static_cast<double>(k_lo + static_cast<std::int64_t>(idx));
      const double p = deltas[idx];
      double d = 0.0;
      if (p != 0.0) {
        const double a = std::log(p);
        const double b = eps + log_qs[idx];
        d = b >= a ? 0.0 : std::exp(a + std::log1p(-std::exp(b - a)));
      }
      double delta = infinity_mass + nan_ignoring_min(d + kProfileSlack * p, p);
      if (delta < infinity_mass) delta = infinity_mass;
      if (delta > 1.0) delta = 1.0;
      deltas[idx] = delta;
    }
  });
  log_qs = {};

  auto pmf = connect_the_dots(deltas, source.max_grid_size, lo, hi, step);
  if (!pmf) return fail(std::move(pmf.error()));
  pmf->upper_truncation_budget = source.upper_truncation_budget;
  pmf->lower_truncation_budget = source.lower_truncation_budget;
  return std::move(*pmf);
}

}  // namespace

Result<DensePmf> poisson_transform_add_side(const DensePmf& source, const Realization& realization,
                                            double rate, std::size_t pool_threshold) {
  AddMapping mapping(realization, rate);
  MappedSupport mapped = map_support(mapping, realization, pool_threshold);
  return profile_pmf(source, std::move(mapped.pairs), std::move(mapped.terms), 0.0, pool_threshold);
}

Result<void> check_sampling_rate(double rate) {
  if (!(rate > 0.0 && rate < 1.0)) {
    return invalid_parameter("sampling rate must be in (0, 1), got " + format_float(rate));
  }
  return {};
}

Result<Pld> poisson_gaussian_pld(const DiscretizationConfig& config, double sigma, double rate) {
  auto gaussian = build_gaussian_pld(config, sigma);
  if (!gaussian) return fail(std::move(gaussian.error()));
  return poisson_transform(*gaussian, rate);
}

Result<Pld> poisson_transform(const Pld& pld, double rate, std::size_t pool_threshold) {
  const double q = rate;
  if (auto checked = check_sampling_rate(q); !checked) return fail(checked.error());
  if (!pld.gaussian) return transform_realization(pld, q, pool_threshold);

  // The stored grid of a Gaussian PLD is a connect-the-dots approximation;
  // its exact normal loss is discretized afresh instead.
  const double sigma = pld.gaussian->noise_multiplier;
  const double tail = pld.gaussian->tail_probability;
  const double mean = (1.0 / (sigma * sigma)) * 0.5;
  const double std = 1.0 / sigma;
  double clamped = std::exp(std::log(tail));
  if (clamped < kMinNormal) clamped = kMinNormal;
  if (clamped > 0.5) clamped = 0.5;
  const double z = normal_quantile(clamped);
  const double lo = mean + std * z;
  const double hi = mean - std * z;
  const double step =
      profile_grid_interval(lo, hi, pld.remove.discretization, pld.remove.max_grid_size);
  auto pmf =
      discretize_normal_loss({mean, std}, pld.remove.max_grid_size, step, tail, pool_threshold);
  if (!pmf) return fail(std::move(pmf.error()));
  pmf->upper_truncation_budget = pld.remove.upper_truncation_budget;
  pmf->lower_truncation_budget = pld.remove.lower_truncation_budget;

  Pld realized;
  realized.remove = std::move(*pmf);
  return transform_realization(realized, q, pool_threshold);
}

}  // namespace zelko
