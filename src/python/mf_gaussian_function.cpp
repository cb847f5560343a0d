// mf_gaussian_pld: a matrix-factorization run as one Gaussian mechanism.
#include "pld/mf_gaussian.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// The order is the Python order; the builder below receives config first.
constexpr Param kMfGaussianParams[] = {"noise_multiplier", "sensitivity", "config"};
// The name is the one that opens the docstring of mf_gaussian_pld.
constexpr Signature kMfGaussianSig{"mf_gaussian_pld", nullptr, kMfGaussianParams};

// This only moves config to the front for build_mf_gaussian_pld and passes the Result back
// unchanged.
Result<Pld> mf_gaussian_pld_body(double noise_multiplier, double sensitivity,
                                 const DiscretizationConfig& config) {
  return build_mf_gaussian_pld(config, noise_multiplier, sensitivity);
}

}  // namespace

// The run is treated as one Gaussian with effective multiplier sigma / S, so for example sigma 2
// and S 4 account like gaussian_pld with noise multiplier 0.5.
PyMethodDef mf_gaussian_pld_def = function_def<kMfGaussianSig, mf_gaussian_pld_body>(
    "mf_gaussian_pld(noise_multiplier, sensitivity, config)\n--\n\n"
    "PLD of a matrix factorization Gaussian mechanism.\n\n"
    "The privacy guarantee of the entire training run, accounted as a single Gaussian\n"
    "mechanism with effective noise multiplier sigma / S. The sensitivity S is computed\n"
    "beforehand from the strategy (BandMF, BLT) and the participation pattern.\n\n"
    "Args:\n"
    "    noise_multiplier: The raw noise standard deviation sigma before the factorization;\n"
    "        must be positive.\n"
    "    sensitivity: The L2 sensitivity S of the encoder matrix; must be positive.\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: the PLD of the entire run.\n\n"
    "Raises:\n"
    "    ValueError: invalid parameters or configuration.\n"
    "    RuntimeError: a numerical failure.\n");

}  // namespace zelko::py
