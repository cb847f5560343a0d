// The balls-in-bins Gram matrix of a banded Toeplitz strategy whose forward
// coefficients are known directly (BandMF, BLT), in the layout of
// gram_matrix_bins.hpp: b×b, row-major, symmetric, b = min_sep.
//
// NaN rule, as for the other sensitivities: a NaN that takes part in the
// computation makes the result NaN. Here every such case is refused: the
// coefficients must be finite, and a non-finite entry is a numerical error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pld/error.hpp"

namespace zelko::mf {

// C is the n×n lower-triangular Toeplitz matrix whose first column is
// |strategy_coef| (entries beyond n − 1 unused); G[i][j] sums the column
// inner products of C over the steps of bins i and j, each column scaled to
// unit norm when `normalized`. Allocates nothing that grows with n.
Result<std::vector<double>> toeplitz_gram_matrix(std::span<const double> strategy_coef,
                                                 std::uint64_t n_steps, std::uint64_t min_sep,
                                                 std::optional<std::uint64_t> max_participations,
                                                 bool normalized);

}  // namespace zelko::mf
