// BISR strategies: C is the inverse of a banded lower-triangular Toeplitz
// matrix with coefficients c̃₀ … c̃ₚ₋₁; with momentum β the effective first
// column is s_t = β·s_{t−1} + r_t, r being the first column of C.
//
// NaN rule, as for the other sensitivities: a NaN that takes part in the
// computation makes the result NaN (here every such case is refused: the
// coefficients and momentum must be finite, and non-finite intermediate
// values are reported as numerical errors).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "numerics/error.hpp"

namespace zelko {

// At least two coefficients, all finite, |c̃₀| >= 1e-30, n_steps >= 1,
// min_sep >= 1, momentum in [0, 1); the first failing check is reported.
Result<void> validate_bisr_coefficients(std::span<const double> coefficients, std::uint64_t n_steps,
                                        std::uint64_t min_sep, double momentum);

// validate_bisr_coefficients, then the participation count of the pattern
// 0, min_sep, 2·min_sep, … below n_steps (at most cap): what every BISR
// sensitivity and Gram matrix starts from.
Result<std::uint64_t> bisr_participations(std::span<const double> coefficients,
                                          std::uint64_t n_steps, std::uint64_t min_sep,
                                          std::optional<std::uint64_t> cap, double momentum);

// The n entries of s by forward substitution then the momentum recurrence;
// the first non-finite entry is a numerical error. O(n·p).
Result<std::vector<double>> bisr_forward_recurrence(std::span<const double> coefficients,
                                                    std::uint64_t n, double momentum);

// Squared sensitivity bound of the Toeplitz strategy with first column s
// (|s| = n) under k participations b apart: the Toeplitz closed form applied
// to the non-increasing envelope of |s|.
Result<double> bisr_sensitivity_bound(std::span<const double> s, std::uint64_t n,
                                      std::uint64_t min_sep, std::uint64_t k);

// Squared L2 sensitivity bound of the BISR strategy; exact when the entries
// of s are non-negative and non-increasing.
Result<double> bisr_sensitivity_squared(std::span<const double> coefficients, std::uint64_t n_steps,
                                        std::uint64_t min_sep,
                                        std::optional<std::uint64_t> max_participations,
                                        double momentum);

// Conservative upper bound of the squared sensitivity of the column-normalized
// strategy, never above k².
Result<double> bisr_normalized_sensitivity_squared(std::span<const double> coefficients,
                                                   std::uint64_t n_steps, std::uint64_t min_sep,
                                                   std::optional<std::uint64_t> max_participations,
                                                   double momentum);

// The first n entries of the first column of C (no momentum).
Result<std::vector<double>> bisr_strategy_coefficients(std::span<const double> coefficients,
                                                       std::uint64_t n);

}  // namespace zelko
