// Privacy amplification by Poisson subsampling of any PLD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "numerics/error.hpp"
#include "numerics/parallel.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// One atom of a finite privacy-loss support.
struct LossAtom {
  double loss = 0.0;
  double probability = 0.0;
};

// One direction of a PLD as a finite support: atoms in ascending loss order,
// every probability positive, plus the mass at loss +inf. After the repair
// of a direction the masses sum to 1 and E[e^-L] over the atoms is at most 1.
struct Realization {
  std::vector<LossAtom> pairs;
  double infinity_mass = 0.0;
};

// The PLD of the mechanism of `pld` run on a Poisson subsample with rate q in
// (0, 1). A PLD that carries its GaussianSpec is re-discretized from its
// exact normal loss first. The result always has both directions.
//
// From pool_threshold atoms or grid points on, the element-wise steps (the
// normal discretization, the gathering of the atoms, the terms of E[e^-L],
// the mapping of the atoms and the profile values) run on the thread pool,
// and the two directions are built side by side. Every ordered compensated
// sum and profile sweep still runs whole, in its order, on one thread, so
// the result is the same bit for bit either way.
Result<Pld> poisson_transform(const Pld& pld, double rate,
                              std::size_t pool_threshold = parallel::kPoolThreshold);

// Refuses a sampling rate outside (0, 1), NaN included; every
// Poisson-subsampled builder makes this check.
Result<void> check_sampling_rate(double rate);

// The Poisson-subsampled Gaussian PLD, poisson_transform of build_gaussian_pld:
// what the builders of several samples give when one sample stands alone.
Result<Pld> poisson_gaussian_pld(const DiscretizationConfig& config, double sigma, double rate);

// The profile-grid rule: the interval D over [lo, hi], doubled k times with
// k = max(1, ceil(log2(ceil(n / M)))) when the span holds n > M steps of D.
double profile_grid_interval(double lo, double hi, double interval, std::uint64_t max_grid_size);

}  // namespace zelko
