// Cholesky factor of a cyclically banded Gram matrix, for sampling N(0, G).
//
// G[i][j] is significant only when the cyclic distance min(|i - j|,
// b - |i - j|) is at most the bandwidth w. The first b - w rows of L then
// need only the w + 1 entries ending at the diagonal (stored as a band); the
// last w rows pick up the wrap-around and are stored densely. The factor is
// never regularised: a Gram matrix that is not positive semi-definite, or a
// factor that does not reproduce it, is refused, because the samples would
// then come from some other covariance.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "numerics/error.hpp"

namespace zelko {

struct CyclicCholesky {
  // Rows i < band_rows: L[i][start(i)] .. L[i][i] at i * (bandwidth + 1) + 0 ..,
  // left-aligned, start(i) = max(0, i - bandwidth).
  std::vector<double> band;
  // Rows i >= band_rows: L[i][0] .. L[i][i] at (i - band_rows) * num_bins + j.
  std::vector<double> tail;
  std::uint64_t num_bins = 0;
  std::uint64_t bandwidth = 0;
  std::uint64_t band_rows = 0;
};

// "Gram matrix size {} doesn't match num_bins²={}" unless gram holds exactly
// b * b values (the square formed exactly, so no b wraps onto a match).
Result<void> check_gram_size(std::size_t gram_size, std::uint64_t num_bins);

// Factors the row-major b x b `gram`. `sigma`, when given, is only checked
// (> 0; NaN passes) so that callers report it in its place among the checks.
Result<CyclicCholesky> cyclic_cholesky_new(std::span<const double> gram, std::uint64_t num_bins,
                                           std::optional<double> sigma);

// out = L z, each row summed in increasing column order from +0.0. z and out
// hold num_bins values; nothing is allocated.
void cyclic_cholesky_mul_vec(const CyclicCholesky& factor, std::span<const double> z,
                             std::span<double> out);

// About the work of one sample drawn with the factor, in multiply-adds: the
// product L z and a few operations per bin. Only the spacing of check points
// depends on it.
std::uint64_t bnb_sample_work(const CyclicCholesky& factor);

}  // namespace zelko
