/*
 * Factors a Gram matrix whose significant entries lie within a cyclic bandwidth, so that N(0, G)
 * can be sampled as L z. cyclic_cholesky_new scans the upper triangle for the bandwidth w and
 * fills L row by row in the band-plus-tail layout through FactorView. It then recomputes L Lᵀ on
 * the stored entries and refuses the factor if any entry strays from G beyond a tolerance.
 * cyclic_cholesky_mul_vec reads the same layout directly.
 */
#include "amplification/balls_in_bins/cyclic_cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "numerics/format.hpp"
#include "numerics/interrupt.hpp"

namespace zelko {
namespace {

// Read and write access to the stored entries of L. Entries outside
// start(i) .. i are zero and never addressed.
struct FactorView {
  CyclicCholesky& f;

  std::uint64_t start(std::uint64_t i) const {
    // Tail rows are stored densely from column 0, so their start is 0 whatever the bandwidth.
    if (i >= f.band_rows) return 0;
    return i > f.bandwidth ? i - f.bandwidth : 0;
  }
  double& at(std::uint64_t i, std::uint64_t k) const {
    if (i < f.band_rows) return f.band[i * (f.bandwidth + 1) + (k - start(i))];
    return f.tail[(i - f.band_rows) * f.num_bins + k];
  }
  // Sum of L[i][k] L[j][k] over k = max(start(i), start(j)) .. last, in
  // increasing k from +0.0.
  double dot(std::uint64_t i, std::uint64_t j, std::uint64_t end) const {
    double s = 0.0;
    for (std::uint64_t k = std::max(start(i), start(j)); k < end; ++k) {
      const double term = at(i, k) * at(j, k);
      s += term;
    }
    return s;
  }
};

}  // namespace

Result<void> check_gram_size(std::size_t gram_size, std::uint64_t num_bins) {
  // The square is formed in 128 bits: with b = 2^32 a 64-bit product would wrap to 0 and match an
  // empty gram.
  if (static_cast<unsigned __int128>(num_bins) * num_bins != gram_size) {
    return invalid_parameter("Gram matrix size " + format_int(std::uint64_t{gram_size}) +
                             " doesn't match num_bins²=" +
                             format_uint128(static_cast<unsigned __int128>(num_bins) * num_bins));
  }
  return {};
}

Result<CyclicCholesky> cyclic_cholesky_new(std::span<const double> gram, std::uint64_t num_bins,
                                           std::optional<double> sigma) {
  const std::uint64_t b = num_bins;
  if (auto sized = check_gram_size(gram.size(), b); !sized) return fail(std::move(sized.error()));
  if (sigma && *sigma <= 0.0) {
    return invalid_parameter("sigma must be > 0, got " + format_float(*sigma));
  }
  if (b == 0) return invalid_parameter("b must be >= 1");

  // NaN diagonal entries are skipped by fmax.
  double max_diag = 0.0;
  for (std::uint64_t i = 0; i < b; ++i) max_diag = std::fmax(max_diag, gram[i * b + i]);
  // Off-diagonal entries no larger than a millionth of the largest diagonal count as zero for the
  // bandwidth; with max_diag 0, every nonzero entry counts.
  const double threshold = max_diag * 1e-6;

  // Only the upper triangle decides the bandwidth; a NaN is not significant.
  // The scan, the factor and its verification look for a stop once a row:
  // a row of the factor costs up to b^2 / 2 multiply-adds, milliseconds at a
  // few thousand bins.
  std::uint64_t w = 0;
  for (std::uint64_t i = 0; i < b; ++i) {
    interrupt::check();
    for (std::uint64_t j = i + 1; j < b; ++j) {
      // An entry d = j - i apart is at cyclic distance min(d, b - d). For example, with b = 10 an
      // entry G[0][9] gives distance 1, so w = 1 and only row 9 is stored densely, to hold its
      // wrap-around entry L[9][0].
      if (std::fabs(gram[i * b + j]) > threshold) w = std::max(w, std::min(j - i, b - (j - i)));
    }
  }
  w = std::min(w, b - 1);

  CyclicCholesky factor;
  factor.num_bins = b;
  factor.bandwidth = w;
  factor.band_rows = b - w;
  factor.band.assign((b - w) * (w + 1), 0.0);
  factor.tail.assign(w * b, 0.0);
  FactorView L{factor};

  // Small negative pivots from rounding, down to -1e-12 times max(max_diag, 1), are accepted and
  // become a zero diagonal.
  const double pivot_floor = -1e-12 * std::fmax(max_diag, 1.0);
  for (std::uint64_t i = 0; i < b; ++i) {
    interrupt::check();
    for (std::uint64_t j = L.start(i); j <= i; ++j) {
      // s sums L[i][k] L[j][k] over earlier columns k < j, the part of G[i][j] already accounted
      // for by previous columns.
      const double s = L.dot(i, j, j);
      if (j == i) {
        const double d = gram[i * b + i] - s;
        if (d < pivot_floor) {
          return numerical_error(
              "Gram matrix is not positive semi-definite: pivot " + format_float(d) + " at row " +
              format_int(i) + " (b=" + format_int(b) + ", cyclic bandwidth=" + format_int(w) +
              ", max_diag=" + format_float(max_diag) +
              "). Refusing to regularise — the sampled covariance would not be the Gram matrix.");
        }
        // A NaN pivot leaves a zero diagonal, like a zero one.
        L.at(i, i) = d > 0.0 ? std::sqrt(d) : 0.0;
      } else {
        const double pivot = L.at(j, j);
        // Under a zero pivot, L[i][j] keeps the zero written by assign, so a degenerate direction
        // contributes nothing to later columns.
        if (pivot > 0.0) L.at(i, j) = (gram[i * b + j] - s) / pivot;
      }
    }
  }

  double err = 0.0;
  for (std::uint64_t i = 0; i < b; ++i) {
    interrupt::check();
    for (std::uint64_t j = L.start(i); j <= i; ++j) {
      // With end j + 1 the dot includes column j and gives (L Lᵀ)[i][j]; only entries inside each
      // row's stored range are compared.
      err = std::fmax(err, std::fabs(L.dot(i, j, j + 1) - gram[i * b + j]));
    }
  }
  const double tolerance = 1e-8 * std::fmax(max_diag, 1.0);
  if (err > tolerance) {
    return numerical_error("Cholesky does not reproduce the Gram matrix: max|G - LLᵀ| = " +
                           format_float(err) + " (tolerance " + format_float(tolerance) +
                           ", b=" + format_int(b) + "). The sampled covariance would not be G.");
  }
  return factor;
}

void cyclic_cholesky_mul_vec(const CyclicCholesky& factor, std::span<const double> z,
                             std::span<double> out) {
  const std::uint64_t b = factor.num_bins;
  const std::uint64_t w = factor.bandwidth;
  const double* band = factor.band.data();
  for (std::uint64_t i = 0; i < factor.band_rows; ++i) {
    const std::uint64_t start = i > w ? i - w : 0;
    const double* row = band + i * (w + 1);
    double s = 0.0;
    for (std::uint64_t k = start; k <= i; ++k) {
      const double term = row[k - start] * z[k];
      s += term;
    }
    out[i] = s;
  }
  for (std::uint64_t i = factor.band_rows; i < b; ++i) {
    const double* row = factor.tail.data() + (i - factor.band_rows) * b;
    double s = 0.0;
    // Tail rows run over every column up to the diagonal, because the wrap-around couples them to
    // the first rows.
    for (std::uint64_t k = 0; k <= i; ++k) {
      const double term = row[k] * z[k];
      s += term;
    }
    out[i] = s;
  }
}

std::uint64_t bnb_sample_work(const CyclicCholesky& factor) {
  // For example, b = 1000 and w = 10 give 18000, about w + 1 multiply-adds per row for L z plus a
  // handful per bin for the loss.
  return factor.num_bins * (factor.bandwidth + 8);
}

}  // namespace zelko
