// Pieces of the Pld class defined beside the computations they call.
#pragma once

#include <vector>

#include "python/frame.hpp"

namespace zelko::py {

// epsilon_at(1e-5), for the str form.
double pld_str_epsilon(const Pld& pld);

// The infinity_mass property.
double pld_infinity_mass(const Pld& pld);

// Methods (in their registration order) and the number slots.
std::vector<PyType_Slot> pld_extra_slots();

}  // namespace zelko::py
