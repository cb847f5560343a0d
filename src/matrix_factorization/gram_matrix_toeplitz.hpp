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

#include "numerics/error.hpp"

namespace zelko {

// C is the n×n lower-triangular Toeplitz matrix whose first column is
// |strategy_coef| (entries beyond n − 1 unused); G[i][j] sums the column
// inner products of C over the steps of bins i and j, each column scaled to
// unit norm when `normalized`. Allocates nothing that grows with n: the lag
// table of lag_products.hpp holds at most about L²/2 values, and no more than
// its budget plus one per lag; only pairs of steps less than L apart are summed.
Result<std::vector<double>> toeplitz_gram_matrix(std::span<const double> strategy_coef,
                                                 std::uint64_t n_steps, std::uint64_t min_sep,
                                                 std::optional<std::uint64_t> max_participations,
                                                 bool normalized);

// toeplitz_gram_matrix with the lag table's checkpoint spacing given (0: the
// spacing that fits the table's memory budget, which toeplitz_gram_matrix
// takes). The result does not depend on it; tests give one to reach the
// resumed sums on small inputs.
Result<std::vector<double>> toeplitz_gram_matrix_with_spacing(
    std::span<const double> strategy_coef, std::uint64_t n_steps, std::uint64_t min_sep,
    std::optional<std::uint64_t> max_participations, bool normalized,
    std::uint64_t checkpoint_spacing);

}  // namespace zelko
