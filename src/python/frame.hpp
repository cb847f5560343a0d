// The binding layer's one call frame: argument matching, typed conversions,
// result conversions, and the translation of library errors, allocation
// failures and faults into Python exceptions.
//
// A module function is a parameter table, a signature and a body with typed
// parameters; an optional parameter declares its default in the table:
//
//   constexpr Param banded_params[] = {"gram_diag", arg("min_sep") = 1,
//                                      arg("max_participations") = none};
//   constexpr Signature banded_sig{"banded_sensitivity", nullptr, banded_params};
//   Result<double> banded_sensitivity(std::span<const double> gram_diag, std::uint64_t min_sep,
//                                     std::optional<std::uint64_t> max_participations);
//   PyMethodDef banded_def = function_def<banded_sig, banded_sensitivity>(doc);
//
// The parameter types of the body pick the conversions (see Convert below);
// its return type picks the result conversion (see to_python). A parameter
// without a value takes its table default, so the body always receives a
// plain value; std::optional is the one optional kind, None and absence both
// giving an empty optional.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "numerics/error.hpp"
#include "numerics/interrupt.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko::py {

// ---------------------------------------------------------------------------
// Owned references

class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors

// Raises the Python exception of a library error (ValueError or RuntimeError
// with the error's display text) and returns nullptr.
PyObject* error_to_pyerr(const AccountingError& error);

// Adds the note "while processing '<name>'" to the pending exception.
void add_processing_note(const char* name);

// The qualified name of an object's type, for messages.
std::string type_name_of(PyObject* obj);

// Raises TypeError "'<type>' object is not an instance of '<expected>'".
// Class-instance parameters word None as "'None' is not an instance of
// '<expected>'" (none_form); the bool and sequence kinds name its type.
void raise_not_instance(PyObject* obj, const char* expected, bool none_form = true);

// Raises the dedicated fault exception (derived from BaseException) and writes
// the text and location to standard error.
void raise_fault(const char* text, const char* file, unsigned line, const char* function);

// The probe of every call: runs the Python signal handlers of signals that
// arrived since the last check (on the main thread; elsewhere it does
// nothing) and says stop when one of them raised. The raised exception stays
// pending, and is what the call raises.
bool python_signals_raised();

// Runs a body, turning every C++ exception into a Python exception: faults
// and stray exceptions into the fault class, allocation failures into
// MemoryError; a stop asked for by a signal handler leaves the handler's
// exception pending. Nothing unwinds into the interpreter.
template <typename F>
auto call_frame(F&& body, decltype(body()) failure) noexcept -> decltype(body()) {
  try {
    interrupt::Scope scope(&python_signals_raised);
    return body();
  } catch (const interrupt::Stopped&) {
    // Only the probe asks for a stop, and it does so with an exception set.
    if (!PyErr_Occurred()) raise_fault("a call stopped with no exception pending", "", 0, "");
  } catch (const Fault& f) {
    raise_fault(f.what(), f.location().file_name(), f.location().line(),
                f.location().function_name());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A size that no vector can hold is an allocation failure, not a fault.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_fault(e.what(), "", 0, "");
  } catch (...) {
    raise_fault(nullptr, "", 0, "");
  }
  return failure;
}

// ---------------------------------------------------------------------------
// Signatures and argument matching

// Python's None as a parameter's default.
struct NoneDefault {};
inline constexpr NoneDefault none{};

// One parameter of a signature: its name and, for an optional one, its
// default. A table lists a required parameter by its name alone and an
// optional one as arg("min_sep") = 1.
struct Param {
  // monostate: required. The kind of the default follows its literal.
  using Default = std::variant<std::monostate, NoneDefault, double, std::int64_t, bool>;

  const char* name = nullptr;
  Default value{};

  constexpr Param(const char* name_) : name(name_) {}  // implicit: a table lists bare names
  constexpr Param(const char* name_, Default value_) : name(name_), value(value_) {}
  constexpr bool required() const { return std::holds_alternative<std::monostate>(value); }
};

// The left side of arg("name") = default. Its operators and the signature's
// constructor run at compile time, where a throw makes a bad table an error.
struct Arg {
  const char* name;
  consteval Param operator=(NoneDefault) const { return {name, NoneDefault{}}; }
  consteval Param operator=(bool v) const { return {name, v}; }
  consteval Param operator=(double v) const { return {name, v}; }
  template <std::integral T>
  consteval Param operator=(T v) const {
    if (!std::in_range<std::int64_t>(v)) throw "an integer default must fit in 64 signed bits";
    return {name, static_cast<std::int64_t>(v)};
  }
};

consteval Arg arg(const char* name) { return Arg{name}; }

struct Signature {
  const char* name;   // "gaussian_pld", "epsilon_at", "__new__"
  const char* owner;  // class name for methods and the constructor, else nullptr
  std::span<const Param> params;
  std::size_t required;  // leading parameters without a default

  consteval Signature(const char* name_, const char* owner_, std::span<const Param> params_)
      : name(name_), owner(owner_), params(params_), required(leading_required(params_)) {}

  std::string display() const;  // "gaussian_pld()", "Pld.epsilon_at()"

 private:
  static consteval std::size_t leading_required(std::span<const Param> params) {
    std::size_t count = 0;
    while (count < params.size() && params[count].required()) ++count;
    for (std::size_t i = count; i < params.size(); ++i) {
      if (params[i].required()) throw "a required parameter follows an optional one";
    }
    return count;
  }
};

// Matches a fast call's arguments to the parameters. On success slots[i] holds
// a borrowed reference to parameter i's argument, or nullptr when absent.
bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);

// The same rules for an argument tuple and a keyword dictionary.
bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// ---------------------------------------------------------------------------
// Class instances

// The memory layout of an instance of one of the two classes.
template <typename T>
struct Instance {
  PyObject_HEAD T value;
};

// The value of an instance for the duration of a call. Both classes are
// immutable once made, and the call's reference to the object keeps it alive,
// so a borrow needs no bookkeeping of its own.
template <typename T>
class Borrow {
 public:
  Borrow() = default;
  explicit Borrow(PyObject* obj) : instance_(reinterpret_cast<Instance<T>*>(obj)) {}
  const T& operator*() const { return instance_->value; }
  const T* operator->() const { return &instance_->value; }

 private:
  Instance<T>* instance_ = nullptr;
};

// Allocates an instance of a heap type and moves the value in; nullptr with
// the interpreter's exception when the allocation fails.
template <typename T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* instance = reinterpret_cast<Instance<std::remove_cvref_t<T>>*>(obj);
  new (&instance->value) std::remove_cvref_t<T>(std::forward<T>(value));
  return obj;
}

// Releases the value, frees the object through its type's free slot, and
// drops the instance's reference to its heap type.
template <typename T>
void dealloc_instance(PyObject* obj) {
  auto* instance = reinterpret_cast<Instance<T>*>(obj);
  instance->value.~T();
  PyTypeObject* type = Py_TYPE(obj);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(obj);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// The two type objects, created on first use and kept for the process.
PyTypeObject* pld_type();
PyTypeObject* config_type();

// A new Pld object owning the value, or nullptr with the exception set.
PyObject* new_pld_object(Pld&& value);

// Shared borrows of class-typed arguments; on failure the TypeError carries
// the note naming the parameter and the result is empty.
std::optional<Borrow<Pld>> extract_pld_arg(PyObject* obj, const char* name);
std::optional<Borrow<DiscretizationConfig>> extract_config_arg(PyObject* obj, const char* name);

// ---------------------------------------------------------------------------
// Conversion kinds, picked by the body's parameter types.

bool convert_double(PyObject* obj, double& out);
bool convert_u64(PyObject* obj, std::uint64_t& out);
bool convert_i64(PyObject* obj, std::int64_t& out);
bool convert_u32(PyObject* obj, std::uint32_t& out);
bool convert_bool(PyObject* obj, bool& out);
bool convert_float_list(PyObject* obj, std::vector<double>& out);

template <typename T>
struct Convert;

// A kind converted by one of the functions above into a holder that the body
// reads as it is.
template <typename H, bool (*From)(PyObject*, H&)>
struct ConvertWith {
  using Holder = H;
  static bool from(PyObject* obj, const char*, Holder& out) { return From(obj, out); }
  static const Holder& get(const Holder& h) { return h; }
};

template <>
struct Convert<double> : ConvertWith<double, convert_double> {};
template <>
struct Convert<std::uint64_t> : ConvertWith<std::uint64_t, convert_u64> {};
template <>
struct Convert<std::int64_t> : ConvertWith<std::int64_t, convert_i64> {};
// Unsigned 32-bit parameter, with its own range messages.
template <>
struct Convert<std::uint32_t> : ConvertWith<std::uint32_t, convert_u32> {};
// Bool parameter: exactly True / False, or a numpy bool scalar.
template <>
struct Convert<bool> : ConvertWith<bool, convert_bool> {};
// A list of floats, held as a vector; a span parameter views it.
template <>
struct Convert<std::span<const double>> : ConvertWith<std::vector<double>, convert_float_list> {};
template <>
struct Convert<std::vector<double>> : ConvertWith<std::vector<double>, convert_float_list> {};

// A class-instance parameter, borrowed for the call.
template <typename T, std::optional<Borrow<T>> (*Extract)(PyObject*, const char*)>
struct ConvertInstance {
  using Holder = std::optional<Borrow<T>>;
  static bool from(PyObject* obj, const char* name, Holder& out) {
    out = Extract(obj, name);
    return out.has_value();
  }
  static const T& get(const Holder& h) { return **h; }
};

template <>
struct Convert<const Pld&> : ConvertInstance<Pld, extract_pld_arg> {};
template <>
struct Convert<const DiscretizationConfig&>
    : ConvertInstance<DiscretizationConfig, extract_config_arg> {};

// An optional parameter: None gives an empty optional (as absence does,
// through its table default), anything else the inner kind.
template <typename T>
struct Convert<std::optional<T>> {
  using Holder = std::optional<T>;
  static bool from(PyObject* obj, const char* name, Holder& out) {
    if (obj == Py_None) {
      out.reset();
      return true;
    }
    typename Convert<T>::Holder inner{};
    if (!Convert<T>::from(obj, name, inner)) return false;
    out = Convert<T>::get(inner);
    return true;
  }
  static const Holder& get(const Holder& h) { return h; }
};

template <typename T>
using ConvertOf = Convert<std::conditional_t<std::is_reference_v<T>, T, std::remove_cvref_t<T>>>;

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// Whether a table default suits a body parameter of type T: None an
// optional, a float a double, a bool a bool, an integer an integer type
// that holds it.
template <typename T>
constexpr bool default_suits(const Param::Default& d) {
  if constexpr (is_optional_v<T>) {
    return std::holds_alternative<NoneDefault>(d);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::holds_alternative<bool>(d);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::holds_alternative<double>(d);
  } else if constexpr (std::is_integral_v<T>) {
    return std::holds_alternative<std::int64_t>(d) && std::in_range<T>(std::get<std::int64_t>(d));
  } else {
    return false;
  }
}

template <typename T>
constexpr T default_value(const Param::Default& d) {
  if constexpr (is_optional_v<T>) {
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return static_cast<T>(std::get<std::int64_t>(d));
  } else {
    return std::get<T>(d);
  }
}

// Converts one argument; a failure keeps the interpreter's exception and gains
// the note naming the parameter (the class-instance extractions add it
// themselves). An absent argument takes the parameter's default.
template <typename A, const Signature& S, std::size_t I>
bool convert_arg(PyObject* obj, typename ConvertOf<A>::Holder& out) {
  using C = ConvertOf<A>;
  constexpr const Param& P = S.params[I];
  if (obj == nullptr) {
    if constexpr (P.required()) {
      fault("required argument missing after matching");
    } else {
      using Value = std::remove_cvref_t<A>;
      static_assert(std::is_same_v<typename C::Holder, Value> && default_suits<Value>(P.value),
                    "the table default does not suit the body's parameter type");
      out = default_value<Value>(P.value);
      return true;
    }
  }
  if (C::from(obj, P.name, out)) return true;
  if constexpr (!std::is_reference_v<A>) add_processing_note(P.name);
  return false;
}

// ---------------------------------------------------------------------------
// Result conversions

PyObject* to_python(double value);
PyObject* to_python(std::uint64_t value);
PyObject* to_python(const std::vector<double>& values);
PyObject* to_python(Pld&& value);
PyObject* to_python(const std::string& text);
inline PyObject* to_python(PyObject* obj) { return obj; }

template <typename T>
PyObject* to_python(Result<T>&& result) {
  if (!result) return error_to_pyerr(result.error());
  if constexpr (std::is_void_v<T>) {
    Py_RETURN_NONE;
  } else {
    return to_python(std::move(*result));
  }
}

// ---------------------------------------------------------------------------
// Invoking a typed body

template <typename F>
struct BodyTraits;
template <typename R, typename... A>
struct BodyTraits<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct BodyTraits<R (*)(A...) noexcept> : BodyTraits<R (*)(A...)> {};

// Converts the arguments in parameter order (the first failure ends the call)
// and runs the body. With Self, the body's first parameter is the borrowed
// instance and the remaining ones are the signature's parameters.
template <const Signature& S, bool Self, typename Body, typename... A, std::size_t... I>
PyObject* invoke_with(PyObject* self, PyObject** slots, Body body, std::tuple<A...>*,
                      std::index_sequence<I...>) {
  static_assert(sizeof...(A) == S.params.size() + (Self ? 1 : 0),
                "the body's parameters do not match the signature's");
  std::tuple<typename ConvertOf<A>::Holder...> holders{};
  auto convert_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) -> bool {
    using Arg = std::tuple_element_t<J, std::tuple<A...>>;
    // Self is tested on its own, outside J: a condition that still depends on
    // J keeps the instance branch alive for bodies without an instance, and
    // some compilers then check it against a holder that has no emplace(self).
    if constexpr (Self) {
      if constexpr (J == 0) {
        static_assert(std::is_same_v<Arg, const Pld&>);
        std::get<0>(holders).emplace(self);
        return true;
      } else {
        return convert_arg<Arg, S, J - 1>(slots[J - 1], std::get<J>(holders));
      }
    } else {
      return convert_arg<Arg, S, J>(slots[J], std::get<J>(holders));
    }
  };
  (void)convert_one;  // unused for bodies without parameters
  if (!(convert_one(std::integral_constant<std::size_t, I>{}) && ...)) return nullptr;
  using R = typename BodyTraits<Body>::Return;
  if constexpr (std::is_void_v<R>) {
    body(ConvertOf<A>::get(std::get<I>(holders))...);
    Py_RETURN_NONE;
  } else {
    return to_python(body(ConvertOf<A>::get(std::get<I>(holders))...));
  }
}

template <const Signature& S, auto Body, bool Self = false>
PyObject* invoke_body(PyObject* self, PyObject** slots) {
  using Args = typename BodyTraits<decltype(Body)>::Args;
  return invoke_with<S, Self>(self, slots, Body, static_cast<Args*>(nullptr),
                              std::make_index_sequence<std::tuple_size_v<Args>>{});
}

constexpr std::size_t kMaxParams = 16;

// The fast-call-with-keywords entry. With Self (a Pld method) the body's
// first parameter is the instance itself.
template <const Signature& S, auto Body, bool Self = false>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static_assert(S.params.size() <= kMaxParams);
  return call_frame(
      [&]() -> PyObject* {
        PyObject* slots[kMaxParams] = {};
        if (!match_fastcall(S, args, nargs, kwnames, slots)) return nullptr;
        return invoke_body<S, Body, Self>(self, slots);
      },
      nullptr);
}

// An entry as the method table holds it.
template <typename F>
PyCFunction as_pycfunction(F* entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// The method-table record of a module function (fast call with keywords and
// the static bit, so its __self__ is None) or, with Self, of a Pld method.
template <const Signature& S, auto Body, bool Self = false>
PyMethodDef function_def(const char* doc) {
  return PyMethodDef{S.name, as_pycfunction(&fastcall_entry<S, Body, Self>),
                     METH_FASTCALL | METH_KEYWORDS | (Self ? 0 : METH_STATIC), doc};
}

template <const Signature& S, auto Body>
PyMethodDef method_def(const char* doc) {
  return function_def<S, Body, true>(doc);
}

// ---------------------------------------------------------------------------
// Entries that only read the instance

// Runs Get on a shared borrow of the instance and converts its result: the
// repr and str slots, the property getters and the methods without arguments.
template <typename T, auto Get>
PyObject* instance_entry(PyObject* self) {
  return call_frame(
      [&]() -> PyObject* {
        Borrow<T> value(self);
        return to_python(Get(*value));
      },
      nullptr);
}

template <typename T, auto Get>
PyObject* getter_entry(PyObject* self, void*) {
  return instance_entry<T, Get>(self);
}

template <typename T, auto Get>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return instance_entry<T, Get>(self);
}

}  // namespace zelko::py
