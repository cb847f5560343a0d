// The Python class Pld: an immutable privacy loss distribution.
#include "python/pld_class.hpp"

#include "numerics/format.hpp"

namespace zelko::py {
namespace {

using PldInstance = Instance<Pld>;

// Installed as the Py_tp_dealloc slot in build_slots. All teardown of the embedded Pld is left to
// dealloc_instance<Pld>.
void pld_dealloc(PyObject* self) { dealloc_instance<Pld>(self); }

// The label depends on whether pld.add is set. The bin count comes from the remove direction only,
// so a PLD without add whose remove grid has 512 probabilities prints as Pld(symmetric, 512 bins).
std::string repr_text(const Pld& pld) {
  return std::string("Pld(") + (pld.add ? "asymmetric" : "symmetric") + ", " +
         format_int(std::uint64_t{pld.remove.probabilities.size()}) + " bins)";
}

// pld_str_epsilon runs epsilon_at at delta 1e-5, so str() performs a full privacy query while
// repr() only reads sizes.
std::string str_text(const Pld& pld) {
  return "Pld(eps(1e-5)=" + format_fixed6(pld_str_epsilon(pld)) + ")";
}

double mc_failure_probability_of(const Pld& p) { return p.mc_failure_probability; }
// The confidence is derived, not stored: a failure probability of 0.05 gives 0.95.
double mc_confidence_of(const Pld& p) { return 1.0 - p.mc_failure_probability; }
double mc_resolution_of(const Pld& p) { return p.mc_resolution; }

// Every entry has a null setter, so these attributes are read-only from Python. The all-null entry
// ends the table and must stay last.
PyGetSetDef kGetSet[] = {
    {"infinity_mass", getter_entry<Pld, pld_infinity_mass>, nullptr,
     "The worst-case infinity mass over both adjacency types.\n\n"
     "delta_at(epsilon) is never below it; equality means the tail-truncation budget is\n"
     "exhausted, so the true delta may be smaller.",
     nullptr},
    {"mc_failure_probability", getter_entry<Pld, mc_failure_probability_of>, nullptr,
     "Failure probability of the Monte Carlo confidence event; zero for analytic PLDs.\n\n"
     "A statistical quantity, distinct from the mechanism's delta.",
     nullptr},
    {"mc_confidence", getter_entry<Pld, mc_confidence_of>, nullptr,
     "Confidence level of the Monte Carlo PLD bound (1 - mc_failure_probability).", nullptr},
    {"mc_resolution", getter_entry<Pld, mc_resolution_of>, nullptr,
     "Unresolved Monte Carlo mass in delta units; zero for analytic PLDs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kDoc[] =
    "An opaque privacy loss distribution (PLD).\n"
    "\n"
    "Created by the mechanism and amplification functions; supports privacy-metric\n"
    "queries, composition and self-composition (repetition).\n"
    "\n"
    "Example:\n"
    "    >>> import zelko.accounting as za\n"
    "    >>> pld = za.gaussian_pld(1.1, za.DiscretizationConfig())\n"
    "    >>> print(pld.epsilon_at(1e-5))\n"
    "    >>> composed = pld.self_compose(1000)\n"
    "    >>> print(composed.epsilon_at(1e-5))\n";

// The order matters. The fixed slots come first, then the methods and number slots from
// pld_extra_slots, and the {0, nullptr} terminator that PyType_FromSpec uses to find the end is
// pushed last.
std::vector<PyType_Slot> build_slots() {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(pld_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(instance_entry<Pld, repr_text>)},
      {Py_tp_str, reinterpret_cast<void*>(instance_entry<Pld, str_text>)},
      {Py_tp_getset, kGetSet},
  };
  for (const PyType_Slot& extra : pld_extra_slots()) slots.push_back(extra);
  slots.push_back({0, nullptr});
  return slots;
}

}  // namespace

PyTypeObject* pld_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    // slots and spec are static because the spec keeps a pointer into slots.data(). If
    // PyType_FromSpec fails, type stays null and the next call tries again with the same slots.
    static std::vector<PyType_Slot> slots = build_slots();
    // Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python code from calling Pld(), so instances come
    // only from new_pld_object.
    static PyType_Spec spec = {
        "builtins.Pld",
        static_cast<int>(sizeof(PldInstance)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots.data(),
    };
    type = PyType_FromSpec(&spec);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Returns nullptr, with the Python error left set, when the type could not be created. Otherwise
// value is moved into a fresh instance.
PyObject* new_pld_object(Pld&& value) {
  PyTypeObject* type = pld_type();
  if (type == nullptr) return nullptr;
  return new_instance(type, std::move(value));
}

}  // namespace zelko::py
