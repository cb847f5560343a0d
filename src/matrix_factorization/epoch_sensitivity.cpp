// Sensitivities under the two simplest participation schemes: one round only,
// and one round per epoch of a fixed order.
#include <cmath>

#include "matrix_factorization/guards.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"

namespace zelko {

Result<double> single_participation_sensitivity(std::span<const double> column_norms) {
  if (column_norms.empty()) return invalid_parameter("column_norms must be non-empty");
  // −∞ entries lose to any other value; a NaN entry makes the maximum NaN
  // (it could hide the largest norm), and the check below refuses it.
  double m = kNegInf;
  for (const double v : column_norms) m = max_keeping_nan(m, v);
  if (!std::isfinite(m)) return invalid_parameter("column_norms contains non-finite values");
  return m;
}

Result<double> fixed_epoch_sensitivity(std::span<const double> gram_matrix, std::uint64_t n,
                                       std::uint64_t epochs) {
  if (n == 0) return invalid_parameter("matrix dimension n must be > 0");
  if (epochs == 0) return invalid_parameter("epochs must be > 0");
  if (n % epochs != 0) {
    return invalid_parameter("epochs " + format_int(epochs) + " must divide n " + format_int(n));
  }
  if (!is_square_length(gram_matrix.size(), n)) {
    return invalid_parameter("gram_matrix length " + format_int(std::uint64_t{gram_matrix.size()}) +
                             " doesn't match n*n = " + format_square(n));
  }
  const std::uint64_t epoch_length = n / epochs;
  // Rounds of residue r: r, r + s, …, r + (epochs−1)·s, all below n, and
  // every index a·n + c below n·n, the length just checked.
  double best = 0.0;
  // Entries read, each a strided load: a check point every few thousand,
  // between rows, so that none sits inside the loop of a running total.
  interrupt::Meter meter(4);
  for (std::uint64_t r = 0; r < epoch_length; ++r) {
    double total = 0.0;
    for (std::uint64_t ea = 0; ea < epochs; ++ea) {
      const double* row = gram_matrix.data() + (r + ea * epoch_length) * n;
      for (std::uint64_t ec = 0; ec < epochs; ++ec) {
        total = total + std::fabs(row[r + ec * epoch_length]);
      }
      meter.add(epochs);
    }
    // A NaN total takes over rather than losing the comparison.
    best = max_keeping_nan(best, total);
  }
  return std::sqrt(best);
}

}  // namespace zelko
