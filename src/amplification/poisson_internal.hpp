// What the files of the Poisson transform share. The repair of a direction
// into a realization (poisson_repair.cpp), the mapping of its support through
// the subsample mixture (poisson.cpp) and the profile sweep back to a PMF
// (poisson_profile.cpp) each have a file of their own.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "amplification/poisson.hpp"
#include "numerics/error.hpp"
#include "numerics/floats.hpp"
#include "numerics/integer.hpp"
#include "numerics/parallel.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {

// Elements per task when element-wise work goes to the pool.
inline constexpr std::size_t kElementsPerChunk = 4096;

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

// The number of ranges for_elements splits n elements into (one at least).
inline std::size_t range_count(std::size_t n, std::size_t pool_threshold) {
  return std::max<std::size_t>(1, parallel::chunk_count(n, kElementsPerChunk, pool_threshold));
}

// body(range, begin, end) over [0, n) in ranges of kElementsPerChunk, by the
// pool's floor (parallel::for_chunks), whose value here is pool_threshold;
// an empty input is one empty range.
template <typename Body>
void for_elements(std::size_t n, std::size_t pool_threshold, const Body& body) {
  if (n == 0) {
    body(std::size_t{0}, std::size_t{0}, std::size_t{0});
    return;
  }
  parallel::for_chunks(
      n, kElementsPerChunk, pool_threshold,
      [&](std::size_t range, std::size_t begin, std::size_t end) { body(range, begin, end); });
}

// ln p - l of an atom: its term of Q = sum p e^-l in the profile sweep.
inline double profile_term(const LossAtom& atom) { return std::log(atom.probability) - atom.loss; }

// The realization of a direction with its ln E[e^-L], which the repair has
// formed last on the very atoms it returns.
struct RepairedRealization {
  Realization realization;
  double log_expected_inverse_ratio = 0.0;
  std::vector<double> log_probabilities;  // ln p of each atom
};

// The atoms of a DensePmf direction, checked and repaired into a valid
// privacy-loss distribution: total mass 1 (a deficit goes to +inf, a tiny
// excess is trimmed next to loss 0) and E[e^-L] <= 1 - 1e-12 wherever it
// was above 1 (mass moved from the lowest losses to +inf). Keeps the
// ln E[e^-L] and the ln p of every atom that the repair formed last.
Result<RepairedRealization> repair(const DensePmf& side, std::size_t pool_threshold);

// The atoms `pairs` (ascending) with `infinity_mass` at +inf as a DensePmf
// on the grid of `source`, through their privacy profile and connect-the-dots,
// terms[i] = profile_term(pairs[i]) formed already. The result carries the
// source's max_grid_size and truncation budgets.
Result<DensePmf> profile_pmf(const DensePmf& source, std::vector<LossAtom> pairs,
                             std::vector<double> terms, double infinity_mass,
                             std::size_t pool_threshold);

}  // namespace zelko
