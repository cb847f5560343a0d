// Mechanism PLD functions: Gaussian, (epsilon, delta), identity, non-private.
#include "pld/basic_mechanisms.hpp"
#include "pld/gaussian.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// ---- gaussian_pld

constexpr Param kGaussianParams[] = {"noise_multiplier", "config"};
// The name is the one that opens the docstring of gaussian_pld.
constexpr Signature kGaussianSig{"gaussian_pld", nullptr, kGaussianParams};

// The Python order puts config last, while build_gaussian_pld takes it first, so this body only
// reorders the arguments and passes the Result back unchanged.
Result<Pld> gaussian_pld_body(double noise_multiplier, const DiscretizationConfig& config) {
  return build_gaussian_pld(config, noise_multiplier);
}

// ---- eps_delta_pld

constexpr Param kEpsDeltaParams[] = {"epsilon", "delta", "config"};
// The name is the one that opens the docstring of eps_delta_pld.
constexpr Signature kEpsDeltaSig{"eps_delta_pld", nullptr, kEpsDeltaParams};

// This swaps config to the front for build_eps_delta_pld, in the same way as gaussian_pld_body.
Result<Pld> eps_delta_pld_body(double epsilon, double delta, const DiscretizationConfig& config) {
  return build_eps_delta_pld(config, epsilon, delta);
}

// ---- identity_pld and non_private_pld

constexpr Param kConfigOnlyParams[] = {"config"};
// One config-only parameter list serves both signatures. Their builders already take just the
// config, so they are bound directly below without a wrapper body.
constexpr Signature kIdentitySig{"identity_pld", nullptr, kConfigOnlyParams};
// This reuses kConfigOnlyParams, so non_private_pld takes exactly the arguments of identity_pld.
constexpr Signature kNonPrivateSig{"non_private_pld", nullptr, kConfigOnlyParams};

}  // namespace

// The 0.000001 floor means a positive but smaller noise multiplier is still refused.
PyMethodDef gaussian_pld_def = function_def<kGaussianSig, gaussian_pld_body>(
    "gaussian_pld(noise_multiplier, config)\n--\n\n"
    "PLD of a Gaussian mechanism.\n\n"
    "Args:\n"
    "    noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise; must be > 0\n"
    "        (at least 0.000001).\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: a symmetric PLD that remembers its noise multiplier.\n\n"
    "Raises:\n"
    "    ValueError: invalid parameters or configuration.\n"
    "    RuntimeError: a numerical failure.\n");

// Epsilon is rounded up to the grid rather than to the nearest point, so the loss is never placed
// below the requested epsilon.
PyMethodDef eps_delta_pld_def = function_def<kEpsDeltaSig, eps_delta_pld_body>(
    "eps_delta_pld(epsilon, delta, config)\n--\n\n"
    "PLD of an (epsilon, delta)-mechanism.\n\n"
    "Args:\n"
    "    epsilon: Privacy loss, >= 0 (NaN is refused).\n"
    "    delta: Failure probability in [0, 1].\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: all mass 1 - delta at loss epsilon (rounded up to the grid), delta at infinity.\n\n"
    "Raises:\n"
    "    ValueError: invalid parameters or configuration.\n"
    "    RuntimeError: a numerical failure.\n");

// This binds build_identity_pld directly, since its single parameter already matches the Python
// signature.
PyMethodDef identity_pld_def = function_def<kIdentitySig, build_identity_pld>(
    "identity_pld(config)\n--\n\n"
    "PLD of the identity (zero-privacy-loss) mechanism, the neutral element for composition.\n\n"
    "Args:\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: all mass at loss 0.\n\n"
    "Raises:\n"
    "    ValueError: an invalid configuration.\n"
    "    RuntimeError: a failed construction.\n");

// Unlike the other three functions, this docstring lists no Raises section.
PyMethodDef non_private_pld_def = function_def<kNonPrivateSig, build_non_private_pld>(
    "non_private_pld(config)\n--\n\n"
    "PLD of a non-private mechanism (epsilon = inf, delta = 1), the annihilator of composition.\n\n"
    "Args:\n"
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: all mass at +inf.\n");

}  // namespace zelko::py
