// The profile sweep: atoms of a finite support with the mass at +inf turned
// into delta(eps) on a grid and from there, by connect-the-dots, into a PMF.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "amplification/poisson.hpp"
#include "amplification/poisson_internal.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/integer.hpp"
#include "numerics/logspace.hpp"
#include "numerics/memory.hpp"
#include "pld/pmf/connect_the_dots.hpp"

namespace zelko {
namespace {

// Relative slack added to every profile value: the profile sums are
// compensated, but their exponentials are not exact, and delta must never
// come out below the true profile.
constexpr double kProfileSlack = 1.7763568394002505e-15;  // 2^-49

}  // namespace

double profile_grid_interval(double lo, double hi, double interval, std::uint64_t max_grid_size) {
  const std::uint64_t n = saturating_uint64(std::ceil((hi - lo) / interval));
  if (n <= max_grid_size) return interval;
  const double quotient = std::ceil(static_cast<double>(n) / static_cast<double>(max_grid_size));
  std::uint32_t k = saturating_uint32(std::ceil(std::log2(quotient)));
  if (k < 1) k = 1;
  return interval * std::pow(2.0, static_cast<double>(k));
}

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
    double log_q = kNegInf;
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

}  // namespace zelko
