// The PLDs of the mechanisms with a single privacy-loss atom: an
// (epsilon, delta)-mechanism, the identity and the non-private mechanism.
// Each is symmetric, carries no GaussianSpec, and holds one entry on the
// configuration's grid with the rest of the mass at +inf.
#pragma once

#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// Mass 1 - delta at ceil(epsilon / discretization) steps (saturating, so that
// the loss is never rounded below epsilon), delta at +inf. Refuses a negative
// or NaN epsilon (a NaN would land at index 0 and read as (0, delta)-DP), a
// delta outside [0, 1] or NaN, and a grid step that is not finite and
// positive, in that order.
Result<Pld> build_eps_delta_pld(const DiscretizationConfig& config, double epsilon, double delta);

// All mass at loss 0: the neutral element of composition.
Pld build_identity_pld(const DiscretizationConfig& config);

// All mass at +inf (epsilon = inf, delta = 1): the annihilator of
// composition. Its one entry, of mass 0, sits at index 0.
Pld build_non_private_pld(const DiscretizationConfig& config);

}  // namespace zelko
