// The Python class DiscretizationConfig.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "numerics/format.hpp"
#include "python/frame.hpp"
#include "python/siphash.hpp"

namespace zelko::py {
namespace {

using ConfigInstance = Instance<DiscretizationConfig>;

// Reinterprets self as the instance layout of this type, so it may only be given objects of this
// class, as config_hash is.
const DiscretizationConfig& value_of(PyObject* self) {
  return reinterpret_cast<ConfigInstance*>(self)->value;
}

// The constructor's defaults are those of the core record.
constexpr DiscretizationConfig kDefaults{};
// Every Python default is read from kDefaults, so changing the core record's defaults changes the
// constructor's and the class docstring's together. The names follow construct's parameter order,
// by which the matched slots are passed.
constexpr Param kConstructorParams[] = {
    arg("discretization") = kDefaults.discretization,
    arg("log_mass_truncation_bound") = kDefaults.log_mass_truncation_bound,
    arg("max_grid_size") = kDefaults.max_grid_size,
    arg("tail_mass_truncation") = kDefaults.tail_mass_truncation,
    arg("seed") = kDefaults.seed,
    arg("max_conv_grid") = kDefaults.max_conv_grid,
    arg("mc_resolution") = kDefaults.mc_resolution,
    arg("mc_failure_probability") = kDefaults.mc_failure_probability};
// The only Signature here with a class name; config_new matches arguments against it.
constexpr Signature kConstructor{"__new__", "DiscretizationConfig", kConstructorParams};

// The designated initializers below list max_conv_grid before seed, unlike the parameters, because
// C++ requires them in the record's member declaration order.
PyObject* construct(double discretization, double log_mass_truncation_bound,
                    std::uint64_t max_grid_size, double tail_mass_truncation, std::uint64_t seed,
                    std::uint64_t max_conv_grid, double mc_resolution,
                    double mc_failure_probability) {
  // A zero max_conv_grid is refused here with ValueError before the record goes to
  // validate_discretization_config.
  if (max_conv_grid == 0) {
    PyErr_SetString(PyExc_ValueError, "max_conv_grid must be > 0");
    return nullptr;
  }
  auto valid =
      validate_discretization_config({.discretization = discretization,
                                      .log_mass_truncation_bound = log_mass_truncation_bound,
                                      .max_grid_size = max_grid_size,
                                      .tail_mass_truncation = tail_mass_truncation,
                                      .max_conv_grid = max_conv_grid,
                                      .seed = seed,
                                      .mc_resolution = mc_resolution,
                                      .mc_failure_probability = mc_failure_probability});
  // On a failed validation the error becomes a Python exception and no instance is made; on
  // success the validated record is moved into the new instance.
  if (!valid) return error_to_pyerr(valid.error());
  // The class cannot be subclassed, so the type being constructed is always this one.
  return new_instance(config_type(), std::move(*valid));
}

// The type argument is ignored; call_frame supplies nullptr as the failure result.
PyObject* config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call_frame(
      [&]() -> PyObject* {
        // Zero-filled, so positions that match_tuple_dict does not fill stay null.
        PyObject* slots[kMaxParams] = {};
        if (!match_tuple_dict(kConstructor, args, kwargs, slots)) return nullptr;
        return invoke_body<kConstructor, construct>(nullptr, slots);
      },
      nullptr);
}

void config_dealloc(PyObject* self) { dealloc_instance<DiscretizationConfig>(self); }

// Written as a keyword call, so the field order here need not follow the constructor's.
std::string repr_text(const DiscretizationConfig& c) {
  return "DiscretizationConfig(discretization=" + format_float(c.discretization) +
         ", log_mass_truncation_bound=" + format_float(c.log_mass_truncation_bound) +
         ", max_grid_size=" + format_int(c.max_grid_size) +
         ", tail_mass_truncation=" + format_float(c.tail_mass_truncation) +
         ", max_conv_grid=" + format_int(c.max_conv_grid) + ", seed=" + format_int(c.seed) +
         ", mc_resolution=" + format_float(c.mc_resolution) +
         ", mc_failure_probability=" + format_float(c.mc_failure_probability) + ")";
}

// Plain == on every field: -0.0 equals 0.0, and a NaN field makes the comparison false even
// against an identical record.
bool fields_equal(const DiscretizationConfig& a, const DiscretizationConfig& b) {
  return a.discretization == b.discretization &&
         a.log_mass_truncation_bound == b.log_mass_truncation_bound &&
         a.max_grid_size == b.max_grid_size && a.tail_mass_truncation == b.tail_mass_truncation &&
         a.max_conv_grid == b.max_conv_grid && a.seed == b.seed &&
         a.mc_resolution == b.mc_resolution && a.mc_failure_probability == b.mc_failure_probability;
}

// Only == and != are handled; the ordering operators return NotImplemented, which Python turns
// into TypeError when the other operand also declines.
PyObject* config_richcompare(PyObject* self, PyObject* other, int op) {
  return call_frame(
      [&]() -> PyObject* {
        if (op == Py_EQ) {
          auto theirs = extract_config_arg(other, "other");
          // Clearing the extraction error and returning NotImplemented lets Python try the other
          // operand's reflected comparison instead of raising.
          if (!theirs) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
          }
          Borrow<DiscretizationConfig> mine(self);
          return PyBool_FromLong(fields_equal(*mine, **theirs));
        }
        if (op == Py_NE) {
          // The interpreter's full equality protocol, with its reflected
          // operation and identity fallback, then negated.
          Ref equal(PyObject_RichCompare(self, other, Py_EQ));
          if (!equal) return nullptr;
          // PyObject_IsTrue gives -1 on error, which propagates as a null result with the
          // exception already set.
          const int truth = PyObject_IsTrue(equal.get());
          if (truth < 0) return nullptr;
          return PyBool_FromLong(!truth);
        }
        Py_RETURN_NOTIMPLEMENTED;
      },
      nullptr);
}

// Least significant byte first, so the hashed bytes do not depend on the host's byte order: v =
// 0x0102 writes 02 01 and six zero bytes.
void put_le(unsigned char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t float_bits(double v) {
  // Equal configurations must hash equal, and -0.0 == +0.0.
  return v == 0.0 ? 0 : std::bit_cast<std::uint64_t>(v);
}

// Packs the eight fields into a 64-byte message and hashes it with siphash13 under the constant
// key (0, 0), so equal configurations hash the same in every process.
Py_hash_t config_hash(PyObject* self) {
  return call_frame(
      [&]() -> Py_hash_t {
        const DiscretizationConfig& c = value_of(self);
        unsigned char message[64];
        const std::uint64_t words[8] = {float_bits(c.discretization),
                                        float_bits(c.log_mass_truncation_bound),
                                        c.max_grid_size,
                                        float_bits(c.tail_mass_truncation),
                                        c.max_conv_grid,
                                        c.seed,
                                        float_bits(c.mc_resolution),
                                        float_bits(c.mc_failure_probability)};
        for (int i = 0; i < 8; ++i) put_le(message + 8 * i, words[i]);
        const auto h = static_cast<Py_hash_t>(siphash13(0, 0, message, sizeof message));
        // Python reserves -1 from tp_hash as the error signal, so a real hash of -1 is moved to
        // -2; call_frame's own fallback is -1 for that reason.
        return h == -1 ? -2 : h;
      },
      -1);
}

// The read-only property of one field.
template <auto Field>
auto field(const DiscretizationConfig& c) {
  // Returns the field's value through the pointer-to-member given as the template argument.
  return c.*Field;
}

template <auto Field>
PyGetSetDef field_property(const char* name) {
  // The setter is null, so each property is read-only; since no property has a setter, a hash
  // taken from these fields stays the same for the instance's lifetime.
  return {name, getter_entry<DiscretizationConfig, field<Field>>, nullptr, nullptr, nullptr};
}

// resolved_num_mc_samples is not stored but computed by resolve_num_mc_samples on each read; the
// all-null entry ends the array, as CPython requires.
PyGetSetDef kGetSet[] = {
    field_property<&DiscretizationConfig::discretization>("discretization"),
    field_property<&DiscretizationConfig::log_mass_truncation_bound>("log_mass_truncation_bound"),
    field_property<&DiscretizationConfig::max_grid_size>("max_grid_size"),
    field_property<&DiscretizationConfig::max_conv_grid>("max_conv_grid"),
    field_property<&DiscretizationConfig::tail_mass_truncation>("tail_mass_truncation"),
    field_property<&DiscretizationConfig::seed>("seed"),
    field_property<&DiscretizationConfig::mc_resolution>("mc_resolution"),
    field_property<&DiscretizationConfig::mc_failure_probability>("mc_failure_probability"),
    {"resolved_num_mc_samples", getter_entry<DiscretizationConfig, resolve_num_mc_samples>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A default as the class docstring writes it, as one would type it: a value
// below 1 in exponent form (1e-4), a whole one with its point (-50.0).
std::string default_text(double value) {
  std::array<char, 64> buffer;
  // Values below 1 in magnitude, zero included, take exponent form: 0.0 ends up as 0e0.
  const bool fraction = std::fabs(value) < 1.0;
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                    fraction ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::string text(buffer.data(), end);
  if (fraction) {
    // to_chars writes 1e-04; the exponent loses its padding zero.
    const std::size_t e = text.find('e');
    // For 1e-4, to_chars gives "1e-04"; atoi("-04") is -4, so the result is "1e-4".
    return text.substr(0, e) + "e" + std::to_string(std::atoi(text.c_str() + e + 1));
  }
  // Fixed form of -50.0 is "-50", which has no point, so ".0" is appended to give "-50.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The class docstring, its defaults written from the record that declares them.
std::string class_doc() {
  const auto& d = kDefaults;
  // The signature line writes log_mass_truncation_bound as "...", while its default is still given
  // in the Args text further down.
  return "DiscretizationConfig(discretization=" + default_text(d.discretization) +
         ", log_mass_truncation_bound=..., max_grid_size=" + format_int(d.max_grid_size) +
         ", tail_mass_truncation=" + default_text(d.tail_mass_truncation) +
         ", seed=" + format_int(d.seed) + ", max_conv_grid=" + format_int(d.max_conv_grid) +
         ", mc_resolution=" + default_text(d.mc_resolution) +
         ", mc_failure_probability=" + default_text(d.mc_failure_probability) +
         ")\n"
         "--\n"
         "\n"
         "Discretization configuration for PLD computation.\n"
         "\n"
         "Args:\n"
         "    discretization: Grid spacing of the privacy-loss grid; smaller is tighter but "
         "slower\n"
         "        (default " +
         default_text(d.discretization) +
         ").\n"
         "    log_mass_truncation_bound: Natural log of the total tail mass that may be cut when "
         "the\n"
         "        privacy-loss range is chosen (default " +
         default_text(d.log_mass_truncation_bound) +
         ").\n"
         "    mc_resolution: Largest unresolved Monte Carlo mass, in delta units (default " +
         default_text(d.mc_resolution) +
         ").\n"
         "    mc_failure_probability: Failure probability of the simultaneous Monte Carlo "
         "confidence\n"
         "        band (default " +
         default_text(d.mc_failure_probability) +
         ").\n"
         "\n"
         "Example:\n"
         "    >>> from zelko.accounting import DiscretizationConfig, gaussian_pld\n"
         "    >>> config = DiscretizationConfig(discretization=0.001)\n"
         "    >>> pld = gaussian_pld(1.1, config=config)\n";
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, nullptr},  // class_doc(), set when the type is made
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(instance_entry<DiscretizationConfig, repr_text>)},
    {Py_tp_hash, reinterpret_cast<void*>(config_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(config_richcompare)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "builtins.DiscretizationConfig",
    static_cast<int>(sizeof(ConfigInstance)),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

// Creates the type on the first call and caches it in a static afterwards; if PyType_FromSpec
// fails, type stays null, null is returned and the next call tries again.
PyTypeObject* config_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    // PyType_FromSpec copies the docstring, so it need not outlive the call.
    const std::string doc = class_doc();
    // Patches the doc slot in place with the freshly built string before the spec is used.
    for (PyType_Slot& slot : kSlots) {
      if (slot.slot == Py_tp_doc) slot.pfunc = const_cast<char*>(doc.c_str());
    }
    type = PyType_FromSpec(&kSpec);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace zelko::py
