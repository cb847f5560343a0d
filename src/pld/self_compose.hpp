// Self-composition of a PLD: per direction the count-fold convolution of its
// PMF with itself, by raising the PMF's spectrum to the power count. PMFs with
// truncation budgets are computed only inside a Chernoff window of result
// indices, the tails outside it being charged to the infinite masses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "numerics/error.hpp"
#include "pld/pld.hpp"
#include "pld/pmf/dense.hpp"

namespace zelko {

// Largest count a self-composition accepts.
inline constexpr std::uint64_t max_self_composition_count = 4294967295u;

// Longest transform a self-composition may use.
inline constexpr std::uint64_t max_self_composition_fft_length = 33554432u;

// The admission checks of an exact count-fold self-composition of a PMF of
// n > 1 entries, in the order it makes them, for callers that plan one
// ahead of time: the exact result's length, (count - 1)(n - 1) + n
// (Numerical on overflow); the count (InvalidParameter above
// max_self_composition_count); the exact transform's length, the power of
// two at or above that (Numerical beyond 2^63); and that transform against
// max_self_composition_fft_length (FftLimitExceeded).
Result<std::uint64_t> self_composition_exact_length(std::uint64_t n, std::uint64_t count);
Result<void> check_self_composition_count(std::uint64_t count);
Result<std::uint64_t> self_composition_fft_length(std::uint64_t length);
Result<void> check_self_composition_fft_limit(std::uint64_t fft_length);

// Entry i: ln(p[i]) + lambda * (start + i) where p[i] > 0, and -inf where
// p[i] <= 0 or is NaN. Its log-sum-exp is the log moment generating function
// of the index at tilt lambda.
std::vector<double> tilted_log_probs(std::span<const double> p, std::int64_t start, double lambda);

// The count-fold self-composition of pmf (count >= 1). Errors: InvalidParameter
// (count 0 or above max_self_composition_count), Numerical (length or offset
// overflow), FftLimitExceeded (an exact transform longer than
// max_self_composition_fft_length).
Result<DensePmf> dense_pmf_self_compose(const DensePmf& pmf, std::uint64_t count);

// The PLD of running pld's mechanism count times; only the directions present
// are composed. The count is taken whole, so a count above
// max_self_composition_count is refused rather than cut to 32 bits.
Result<Pld> self_compose(const Pld& pld, std::uint64_t count);

}  // namespace zelko
