// Composition of two PLDs: direction by direction, the convolution of their
// loss PMFs, computed exactly with a real FFT on a common grid.
#pragma once

#include "numerics/error.hpp"
#include "pld/pld.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {

// The PMF of the sum of two independent losses. The finer grid is coarsened
// to the other when the steps differ by a power of two; other ratios give
// DiscretizationMismatch. An offset sum outside the signed 64-bit range gives
// a Numerical error. Results longer than max_grid_size are coarsened.
Result<DensePmf> dense_pmf_compose(const DensePmf& a, const DensePmf& b);

// The PLD of running x and then y. A symmetric operand's remove direction
// stands in for its add direction.
Result<Pld> compose(const Pld& x, const Pld& y);

}  // namespace zelko
