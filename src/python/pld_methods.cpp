// Methods and number slots of the Pld class.
#include <cmath>
#include <limits>

#include "python/pld_class.hpp"

namespace zelko::py {

double pld_str_epsilon(const Pld&) { return std::numeric_limits<double>::quiet_NaN(); }
double pld_infinity_mass(const Pld& pld) { return pld.remove.infinity_mass; }

std::vector<PyType_Slot> pld_extra_slots() { return {}; }

}  // namespace zelko::py
