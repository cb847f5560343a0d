// Sensitivities of matrix-factorization strategies under min-separation and
// fixed-epoch participation, and the participation programme they rest on.
//
// NaN rule, the same for every function here: a NaN that takes part in the
// computation makes the result NaN. No maximum skips a NaN in favour of a
// smaller finite value, since a sensitivity smaller than the truth would
// under-noise the mechanism. (single_participation_sensitivity then refuses
// the NaN maximum as non-finite, as it refuses an infinite one.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "numerics/error.hpp"

namespace zelko {

// Largest number of participations in n rounds, any two at least min_sep
// apart, with an optional cap: min(⌈n / min_sep⌉, cap). min_sep must be >= 1.
std::uint64_t participation_count(std::uint64_t n, std::uint64_t min_sep,
                                  std::optional<std::uint64_t> cap);

// VecSens: the maximum of <x, u> over 0/1 patterns u of length n = |x| whose
// ones lie at least min_sep apart, at most participation_count of them, the
// empty pattern included (so the result is >= 0 for finite x). Returns 0.0 for
// an empty x or a zero count; otherwise min_sep must be >= 1.
// O(k·n) time and a work vector of n + min(min_sep, n) floats.
double vec_sens_max_linear_fn(std::span<const double> x, std::uint64_t min_sep,
                              std::optional<std::uint64_t> cap);

// The checked entry to vec_sens_max_linear_fn: an empty x gives 0.0 whatever
// min_sep is; a zero min_sep is refused otherwise.
Result<double> max_participation_for_linear_fn(std::span<const double> x, std::uint64_t min_sep,
                                               std::optional<std::uint64_t> cap);

Result<std::uint64_t> minsep_true_max_participations(std::uint64_t n, std::uint64_t min_sep,
                                                     std::optional<std::uint64_t> cap);

// Exact L2 sensitivity of a strategy whose columns min_sep apart never
// overlap, from the diagonal of its Gram matrix: sqrt(VecSens(diag)).
Result<double> banded_sensitivity(std::span<const double> gram_diag, std::uint64_t min_sep,
                                  std::optional<std::uint64_t> cap);

// Upper bound of the L2 sensitivity for any n×n Gram matrix (row-major): the
// VecSens of the per-row VecSens of |X|. O(n·k·n) time.
Result<double> general_sensitivity_upper_bound(std::span<const double> gram_matrix, std::uint64_t n,
                                               std::uint64_t min_sep,
                                               std::optional<std::uint64_t> cap);

// Largest column norm, for a user who takes part once.
Result<double> single_participation_sensitivity(std::span<const double> column_norms);

// Sensitivity when the n rounds are passed over in `epochs` equal epochs:
// max over residues r of sqrt(u_rᵀ |X| u_r).
Result<double> fixed_epoch_sensitivity(std::span<const double> gram_matrix, std::uint64_t n,
                                       std::uint64_t epochs);

// Closed-form squared sensitivity of a lower-triangular Toeplitz strategy of
// dimension n whose first column coef is non-negative and non-increasing: the
// pattern 0, b, 2b, … taking as many participations as allowed is the worst.
// Entries beyond n are checked but unused; missing ones count as 0.
Result<double> toeplitz_minsep_sensitivity_squared_core(std::span<const double> coef,
                                                        std::uint64_t n, std::uint64_t min_sep,
                                                        std::optional<std::uint64_t> cap);

}  // namespace zelko
