// λ-CGD: the parameter check and the participation count that every λ-CGD
// sensitivity and Gram matrix starts from.
#include "matrix_factorization/lambda_cgd.hpp"

#include <cstdint>
#include <optional>

#include "matrix_factorization/sensitivity.hpp"
#include "numerics/format.hpp"

namespace zelko {

Result<void> validate_lambda_cgd_params(double lambda, double momentum, std::uint64_t n_steps,
                                        std::uint64_t min_sep) {
  // Written as "not inside" so that a NaN fails.
  if (!(lambda >= 0.0 && lambda < 1.0)) {
    return invalid_parameter("lambda must be in [0, 1), got " + format_float(lambda));
  }
  if (n_steps == 0) return invalid_parameter("n_steps must be >= 1");
  if (min_sep == 0) return invalid_parameter("min_sep must be >= 1");
  if (!(momentum >= 0.0 && momentum < 1.0)) {
    return invalid_parameter("momentum must be in [0, 1), got " + format_float(momentum));
  }
  return {};
}

Result<std::uint64_t> lambda_cgd_participations(double lambda, double momentum,
                                                std::uint64_t n_steps, std::uint64_t min_sep,
                                                std::optional<std::uint64_t> cap) {
  if (auto valid = validate_lambda_cgd_params(lambda, momentum, n_steps, min_sep); !valid) {
    return fail(valid.error());
  }
  return participation_count(n_steps, min_sep, cap);
}

}  // namespace zelko
