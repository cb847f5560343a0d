// The PLD of a matrix-factorization Gaussian mechanism: the whole training
// run accounted as one Gaussian mechanism whose effective noise multiplier is
// the raw noise standard deviation over the L2 sensitivity of the encoder.
#pragma once

#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// The symmetric PLD of the Gaussian mechanism with noise multiplier
// r = noise_multiplier / sensitivity, on the grid and profile of the Gaussian
// builder. It records no GaussianSpec, so the Poisson transform reads its
// grid like that of any other PLD.
//
// Errors, first failing first: InvalidParameter for a noise multiplier or a
// sensitivity that is not a positive finite number, for r outside
// [0.01, 1000], for a discretization that is not finite or not positive and
// for max_grid_size 0; InfiniteBounds when the loss range is not finite (a
// NaN log_mass_truncation_bound). A grid too large for memory throws
// std::bad_alloc.
Result<Pld> build_mf_gaussian_pld(const DiscretizationConfig& config, double noise_multiplier,
                                  double sensitivity);

}  // namespace zelko
