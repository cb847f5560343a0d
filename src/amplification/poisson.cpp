// The Poisson transform: each direction's support mapped through the
// subsample mixture and swept back to a PMF, and the Gaussian road that
// discretizes the exact normal loss first.
#include "amplification/poisson.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "amplification/poisson_internal.hpp"
#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/logspace.hpp"
#include "numerics/parallel.hpp"
#include "numerics/special.hpp"
#include "pld/gaussian.hpp"
#include "pld/realization.hpp"
#include "pld/tail.hpp"

namespace zelko {
namespace {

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

// The remove direction, the add direction and the result, from a PLD that
// takes the realization road.
// The add direction of the subsampled PLD from a realization of the base
// direction it derives from.
Result<DensePmf> poisson_transform_add_side(const DensePmf& source, const Realization& realization,
                                            double rate, std::size_t pool_threshold) {
  AddMapping mapping(realization, rate);
  MappedSupport mapped = map_support(mapping, realization, pool_threshold);
  return profile_pmf(source, std::move(mapped.pairs), std::move(mapped.terms), 0.0, pool_threshold);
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
  const double z = log_round_trip_tail_quantile(tail);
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
