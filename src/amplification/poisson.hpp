// Privacy amplification by Poisson subsampling of any PLD.
#pragma once

#include <cstdint>
#include <vector>

#include "pld/error.hpp"
#include "pld/pld.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {

// One atom of a finite privacy-loss support.
struct LossAtom {
  double loss = 0.0;
  double probability = 0.0;
};

// One direction of a PLD as a finite support: atoms in ascending loss order,
// every probability positive, plus the mass at loss +inf. After
// repair_realization the masses sum to 1 and E[e^-L] over the atoms is at
// most 1.
struct Realization {
  std::vector<LossAtom> pairs;
  double infinity_mass = 0.0;
};

// The PLD of the mechanism of `pld` run on a Poisson subsample with rate q in
// (0, 1). A PLD that carries its GaussianSpec is re-discretized from its
// exact normal loss first. The result always has both directions.
Result<Pld> poisson_transform(const Pld& pld, double rate);

// The body of the Python poisson_pld(base, rate).
inline Result<Pld> poisson_pld(const Pld& base, double rate) {
  return poisson_transform(base, rate);
}

// The profile-grid rule: the interval D over [lo, hi], doubled k times with
// k = max(1, ceil(log2(ceil(n / M)))) when the span holds n > M steps of D.
double profile_grid_interval(double lo, double hi, double interval, std::uint64_t max_grid_size);

// The atoms of a DensePmf direction, checked and repaired into a valid
// privacy-loss distribution: total mass 1 (a deficit goes to +inf, a tiny
// excess is trimmed next to loss 0) and E[e^-L] <= 1 - 1e-12 wherever it
// was above 1 (mass moved from the lowest losses to +inf).
Result<Realization> repair_realization(const DensePmf& side);

// The atoms `pairs` (ascending) with `infinity_mass` at +inf as a DensePmf
// on the grid of `source`, through their privacy profile and connect-the-dots.
// The result carries the source's max_grid_size and truncation budgets.
Result<DensePmf> discretize_support(const DensePmf& source, std::vector<LossAtom> pairs,
                                    double infinity_mass);

// The add direction of the subsampled PLD from a realization of the base
// direction it derives from.
Result<DensePmf> poisson_transform_add_side(const DensePmf& source, const Realization& realization,
                                            double rate);

// Keeps, in order, the atoms whose probability is > 0 (NaN is dropped).
void retain_positive_mass(std::vector<LossAtom>& pairs);

}  // namespace zelko
