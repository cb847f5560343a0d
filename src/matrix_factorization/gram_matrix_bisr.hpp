// Balls-in-bins Gram matrices of BISR strategies (see gram_matrix_bins.hpp
// for the layout): b×b, row-major, symmetric, b = min_sep.
//
// NaN rule, as for the other sensitivities: a NaN that takes part in the
// computation makes the result NaN. Here every such case is refused: the
// coefficients and momentum must be finite, and a non-finite column norm or
// matrix entry is reported as a numerical error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "numerics/error.hpp"

namespace zelko {

// G[i][j] = Σ over steps p of bin i and q of bin j of Σ_rows |C[r][p]·C[r][q]|
// for the effective BISR strategy C (momentum included); with `normalized`
// every column of C is first scaled to unit norm. E = participation_count
// epochs; E = 0 gives zeros once the coefficients are valid. The inner
// products come from the lag table of lag_products.hpp over the C = min(E·b, n)
// columns some bin reaches: at most n·C products to build it, then a lookup
// per pair of steps.
Result<std::vector<double>> bisr_gram_matrix(std::span<const double> coefficients,
                                             std::uint64_t n_steps, std::uint64_t min_sep,
                                             std::optional<std::uint64_t> max_participations,
                                             bool normalized, double momentum);

// bisr_gram_matrix with the lag table's checkpoint spacing given (0: the
// spacing that fits the table's memory budget, which bisr_gram_matrix takes).
// The result does not depend on it; tests give one to reach the resumed sums
// on small inputs.
Result<std::vector<double>> bisr_gram_matrix_with_spacing(
    std::span<const double> coefficients, std::uint64_t n_steps, std::uint64_t min_sep,
    std::optional<std::uint64_t> max_participations, bool normalized, double momentum,
    std::uint64_t checkpoint_spacing);

// Kept so that callers of the learning-rate-weighted variant get a migration
// error: it always fails, whatever the arguments.
Result<std::vector<double>> bisr_gram_matrix_lr(std::span<const double> coefficients,
                                                double momentum, std::uint64_t n_steps,
                                                std::uint64_t min_sep,
                                                std::optional<std::uint64_t> max_participations,
                                                bool normalized,
                                                std::span<const double> lr_weights);

}  // namespace zelko
