// Python functions of the closed-form BLT and adaptive-clipping
// sensitivities.
#include "matrix_factorization/adaclip.hpp"
#include "matrix_factorization/blt.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// No parameter has a default, so all three must be passed. By the docstring's formula, n = 1 gives
// m = 0, so every (1 - (t_i t_j)^0) term is zero and the value is 1 whatever the lists hold.
constexpr Param kBltParams[] = {"buf_decay", "output_scale", "n"};
constexpr Signature kBltSig{"blt_sensitivity_squared", nullptr, kBltParams};

// num_groups is the only parameter in this file with a default, 1, which matches num_groups=1 in
// the docstring's signature line.
constexpr Param kAdaclipParams[] = {"noise_multiplier", "quantile_noise_std",
                                    arg("num_groups") = 1};
constexpr Signature kAdaclipSig{"adaclip_sensitivity", nullptr, kAdaclipParams};

}  // namespace

// Two records of the one shape all functions share; only their data differ.
PyMethodDef blt_sensitivity_squared_def = function_def<kBltSig, blt_sensitivity_squared>(
    "blt_sensitivity_squared(buf_decay, output_scale, n)\n--\n\n"
    "Squared L2 sensitivity of a BLT strategy, the lower-triangular Toeplitz matrix\n"
    "with first column 1, c_1, c_2, ... where c_k = sum_i output_scale[i] *\n"
    "buf_decay[i]^(k-1), following Lemma 5.3 of arXiv:2404.16706:\n"
    "1 + sum_i sum_j w_i w_j (1 - (t_i t_j)^m) / (1 - t_i t_j) with m = n - 1\n"
    "(a second-order expansion replaces the quotient where t_i t_j is close to 1).\n\n"
    "Args:\n"
    "    buf_decay: list of floats, the buffer decays t.\n"
    "    output_scale: list of floats of the same length, the output scales w.\n"
    "    n: number of iterations, >= 1; float('inf') gives the asymptotic value.\n\n"
    "Returns:\n"
    "    float: the squared sensitivity; 1.0 for empty lists, inf when a decay lies\n"
    "    outside [-1, 1].\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value.\n\n"
    "Raises:\n"
    "    ValueError: lists of different lengths, or a finite n below 1.\n");

// Worked through the stated formula: z = 1, sigma_b = 0.5 and K = 1 give sqrt(1 + 1 / (4 * 0.25))
// = sqrt(2), about 1.414; K = 0 reduces it to 1 / |z|.
PyMethodDef adaclip_sensitivity_def = function_def<kAdaclipSig, adaclip_sensitivity>(
    "adaclip_sensitivity(noise_multiplier, quantile_noise_std, num_groups=1)\n--\n\n"
    "Combined L2 sensitivity of a training step with adaptive clipping, which releases\n"
    "the clipped gradient with noise multiplier z together with K independent noisy\n"
    "quantile estimates of noise standard deviation sigma_b:\n"
    "z_tilde = sqrt(1 / z^2 + K / (4 * sigma_b^2)).\n\n"
    "Args:\n"
    "    noise_multiplier: z.\n"
    "    quantile_noise_std: sigma_b.\n"
    "    num_groups: K, the number of quantile estimates (0 to 4294967295).\n\n"
    "Returns:\n"
    "    float: z_tilde. No value is checked: z = 0 gives inf, sigma_b = 0 gives inf\n"
    "    (NaN for K = 0).\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value.\n\n"
    "Raises:\n"
    "    OverflowError: num_groups negative or above 4294967295.\n");

}  // namespace zelko::py
