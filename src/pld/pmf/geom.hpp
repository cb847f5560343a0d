// Distributions of a likelihood ratio X = e^loss on a geometric grid, for
// losses that are logarithms of sums of independent ratios: two independent
// ratios are added pair by pair, a t-fold sum by binary powering, and the
// result is brought back to a linear loss grid.
//
// Every placement of mass onto a grid is directed. Rounding up, a value goes
// to the first grid point above it (mass above the grid goes to +inf, mass
// below it joins bin 0); rounding down, to the last grid point below it (mass
// below the grid goes to 0, mass above it joins the last bin). A value that
// lands exactly on a grid point moves one bin in the rounding direction.
// Positions are bounded with an explicit error margin before they are
// rounded, so the direction holds whatever the rounding of exp and log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "numerics/error.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {

struct GeometricPmf {
  std::vector<double> probabilities;  // entry i sits at exp(log_start + log_step * i)
  double log_start = 0.0;             // log of the first grid value
  double log_step = 0.0;              // log of the ratio of neighbouring values
  double zero_mass = 0.0;             // mass at value 0 (loss -inf)
  double infinity_mass = 0.0;         // mass at value +inf (loss +inf)
};

// A geometric grid without its masses. Where a sum's masses land depends on
// the grids alone, so the grid (and with it the size) of a result is known
// before any pair is summed.
struct GeometricGrid {
  double log_start = 0.0;
  double log_step = 0.0;
  std::size_t length = 0;
};

// The loss grid of a PMF made from a geometric one, without its masses.
struct LinearGrid {
  std::int64_t offset = 0;
  std::size_t length = 0;
};

// The ratio e^L of a PMF's loss L, on the grid of its losses. A PMF without
// bins is refused ("empty PMF").
Result<GeometricPmf> geom_from_dense(const DensePmf& pmf);

// The ratio e^-L of a PMF's loss L: entries reversed, the masses at the two
// infinities exchanged. A PMF without bins is refused ("empty PMF").
Result<GeometricPmf> geom_from_dense_mirrored(const DensePmf& pmf);

// The grids geom_from_dense and geom_from_dense_mirrored give, with the same
// refusal of a PMF without bins.
Result<GeometricGrid> geom_from_dense_grid(const DensePmf& pmf);
Result<GeometricGrid> geom_from_dense_mirrored_grid(const DensePmf& pmf);

// The PMF of the loss ln(X / scale) on the linear grid of step
// `discretization`. The input is consumed. Errors: a scale that is not > 0, a
// discretization that is not finite and positive, an output grid of more than
// max_grid_size points.
Result<DensePmf> geom_to_dense(GeometricPmf g, std::uint64_t max_grid_size, bool round_down,
                               double scale, double discretization);

// The offset and length of geom_to_dense's result for a PMF on grid g, or its
// refusal, without placing any mass.
Result<LinearGrid> geom_to_dense_grid(const GeometricGrid& g, std::uint64_t max_grid_size,
                                      bool round_down, double scale, double discretization);

// The distribution of A + B for independent A ~ a and B ~ b, on a grid of
// max(len a, len b) values with the step of a, starting at the log-sum of
// the two starts. The pairs are summed on the thread pool in at most 64
// chunks of first-operand indices, combined in chunk order, so the result
// does not depend on the thread count. Grids whose ratios differ by more
// than a relative 1e-12 are refused.
Result<GeometricPmf> geom_convolve(const GeometricPmf& a, const GeometricPmf& b, bool round_down);

// The distribution of the sum of `count` independent copies (count >= 1), by
// binary powering from the least significant bit.
Result<GeometricPmf> geom_self_compose(const GeometricPmf& g, std::uint64_t count, bool round_down);

// The grids of geom_convolve's and geom_self_compose's results (the ratio
// check is the convolution's own), and the number of convolutions the
// powering takes.
GeometricGrid geom_convolve_grid(const GeometricGrid& a, const GeometricGrid& b, bool round_down);
GeometricGrid geom_self_compose_grid(const GeometricGrid& g, std::uint64_t count, bool round_down);
std::uint64_t geom_self_compose_convolutions(std::uint64_t count);

}  // namespace zelko
