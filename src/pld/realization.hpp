// Discretization of a normally distributed privacy loss onto a linear grid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "numerics/error.hpp"
#include "numerics/parallel.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {

// A privacy loss L ~ N(mean, std^2).
struct NormalLoss {
  double mean = 0.0;
  double std = 0.0;
};

// The PMF of `loss` on the grid alpha * k, pessimistic: the mass of
// (alpha (k - 1), alpha k] sits at alpha k, the lower tail joins the first
// point and the upper tail beyond the last point goes to infinity_mass. The
// grid spans the beta- and (1 - beta)-quantiles rounded outwards to whole
// steps; a grid of more than max_grid_size points is refused.
//
// Grids of pool_threshold points or more are filled on the thread pool,
// smaller ones on the calling thread; the masses are the same either way.
Result<DensePmf> discretize_normal_loss(NormalLoss loss, std::uint64_t max_grid_size, double alpha,
                                        double beta,
                                        std::size_t pool_threshold = parallel::kPoolThreshold);

}  // namespace zelko
