// The adaptive-clipping sensitivity.
#include "matrix_factorization/adaclip.hpp"

#include <cmath>

namespace zelko {

double adaclip_sensitivity(double noise_multiplier, double quantile_noise_std,
                           std::uint32_t num_groups) {
  const double z = noise_multiplier;
  const double sigma = quantile_noise_std;
  // Computes √(1/z² + K/(4σ²)), with 4σ² formed as σ·(σ·4); for example, z = 1, σ = 1 and K = 4
  // give √2.
  return std::sqrt(1.0 / (z * z) + static_cast<double>(num_groups) / (sigma * (sigma * 4.0)));
}

}  // namespace zelko
