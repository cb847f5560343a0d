// Sensitivity of a training step with adaptive clipping: the clipped
// gradient released with noise multiplier z together with K noisy quantile
// estimates of noise standard deviation σ_b act as one Gaussian mechanism of
// L2 sensitivity √(1/z² + K/(4·σ_b²)) at unit noise.
#pragma once

#include <cstdint>

namespace zelko {

// No value is checked: z = 0 gives +∞, σ_b = 0 gives +∞ (NaN for K = 0), and
// a NaN input gives NaN.
double adaclip_sensitivity(double noise_multiplier, double quantile_noise_std,
                           std::uint32_t num_groups);

}  // namespace zelko
