#include "python/frame.hpp"

#include <algorithm>
#include <cstdio>

#if __has_include(<dlfcn.h>)
#include <dlfcn.h>
#endif

#include "numerics/check_points.hpp"

namespace zelko::py {

// ---------------------------------------------------------------------------
// Owned references

namespace {

using FinalizingQuery = int (*)();

// The interpreter's own query is in the limited API only from 3.13
// (Py_IsFinalizing); 3.11 and 3.12 export it as _Py_IsFinalizing. It is
// looked up by name, so that one binary serves every version. Where neither
// name is found (no dlsym, or an embedding that keeps the interpreter's
// symbols to itself) the interpreter never seems to end and references are
// released as before: a thread that CPython ends inside a call may then still
// bring the ending process down.
FinalizingQuery finalizing_query() {
#if __has_include(<dlfcn.h>)
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* symbol = dlsym(RTLD_DEFAULT, name)) {
      return reinterpret_cast<FinalizingQuery>(symbol);
    }
  }
#endif
  return nullptr;
}

}  // namespace

bool interpreter_ending() noexcept {
  static const FinalizingQuery query = finalizing_query();
  return query != nullptr && query() != 0;
}

// ---------------------------------------------------------------------------
// Errors

PyObject* error_to_pyerr(const AccountingError& error) {
  PyObject* cls =
      error.error_class() == ErrorClass::ValueError ? PyExc_ValueError : PyExc_RuntimeError;
  const std::string text = error.display();
  PyErr_SetString(cls, text.c_str());
  return nullptr;
}

void add_processing_note(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const std::string note = std::string("while processing '") + name + "'";
    Ref text(PyUnicode_FromString(note.c_str()));
    Ref result(text ? PyObject_CallMethod(value, "add_note", "O", text.get()) : nullptr);
    // Without the note the exception is still raised as it is.
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

std::string type_name_of(PyObject* obj) {
  Ref name(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

void raise_not_instance(PyObject* obj, const char* expected, bool none_form) {
  if (none_form && obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  const std::string name = type_name_of(obj);
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), expected);
}

namespace {

PyObject* fault_class() {
  // Created on the first fault and kept for the process; it derives directly
  // from BaseException so that `except Exception` does not swallow it.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(
        "zelko_accounting.InternalFault",
        "A broken internal invariant of zelko_accounting. The interpreter and the module stay "
        "usable; please report it.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

}  // namespace

bool python_signals_raised() {
  // From 3.12 on, PyErr_CheckSignals first runs a collection that is due, and
  // with it the finalizers of Python code. A signal that comes while one runs
  // is handled inside it, where its exception is reported as ignored and the
  // call never sees it. So the collector waits, here only, until the call has
  // returned to Python code.
  const int collecting = PyGC_Disable();
  const bool raised = PyErr_CheckSignals() != 0;
  if (collecting) PyGC_Enable();
  return raised;
}

void raise_fault(const char* text, const char* file, unsigned line, const char* function) {
  // The fault replaces whatever exception was pending when it happened.
  PyErr_Clear();
  const char* message = (text != nullptr && *text != '\0') ? text : "internal fault";
  std::fprintf(stderr, "zelko_accounting: internal fault: %s (at %s:%u in %s)\n", message,
               (file != nullptr && *file) ? file : "unknown", line,
               (function != nullptr && *function) ? function : "unknown");
  std::fflush(stderr);
  PyObject* cls = fault_class();
  if (cls == nullptr) return;  // creating the class failed: its exception is pending
  PyErr_SetString(cls, message);
}

// ---------------------------------------------------------------------------
// Argument matching

std::string Signature::display() const {
  std::string out;
  if (owner != nullptr) {
    out += owner;
    out += '.';
  }
  out += name;
  out += "()";
  return out;
}

namespace {

bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  const std::string name = sig.display();
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required == sig.params.size()) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 name.c_str(), sig.params.size(), given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 name.c_str(), sig.required, sig.params.size(), given, verb);
  }
  return false;
}

// Places one keyword argument; `key` is a str.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** slots) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
      if (slots[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                     sig.display().c_str(), sig.params[i].name);
        return false;
      }
      slots[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display().c_str(),
               key);
  return false;
}

bool check_required(const Signature& sig, PyObject** slots) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(sig.params[i].name);
  }
  if (missing.empty()) return true;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        names += " and ";
      } else if (i + 1 == missing.size()) {
        names += ", and ";
      } else {
        names += ", ";
      }
    }
    names += "'";
    names += missing[i];
    names += "'";
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display().c_str(),
               missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

}  // namespace

bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  if (static_cast<std::size_t>(nargs) > sig.params.size()) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!place_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_required(sig, slots);
}

bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(nargs) > sig.params.size()) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", sig.display().c_str());
        return false;
      }
      if (!place_keyword(sig, key, value, slots)) return false;
    }
  }
  return check_required(sig, slots);
}

// ---------------------------------------------------------------------------
// Conversions

// A list crossing between Python and the core, in either direction, looks
// for a stop once a block of items is converted (an item costs about as much
// as a block's cheap iteration, so a list of millions stops within about a
// millisecond of the signal, and a short list never reaches a check point).

bool convert_double(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

bool convert_u64(PyObject* obj, std::uint64_t& out) {
  // The unsigned conversion ignores __index__, so take the index first.
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  out = PyLong_AsUnsignedLongLong(index.get());
  return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

bool convert_i64(PyObject* obj, std::int64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  out = PyLong_AsLongLong(index.get());
  return !(out == -1 && PyErr_Occurred());
}

bool convert_u32(PyObject* obj, std::uint32_t& out) {
  std::int64_t wide = 0;
  if (!convert_i64(obj, wide)) return false;
  if (wide < 0) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  if (wide > 4294967295LL) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

namespace {

// A numpy boolean scalar: its type's __module__ is "numpy" and its name is
// "bool_" or "bool". Checked by name so numpy need not be imported.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  Ref name(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

bool convert_bool(PyObject* obj, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (!is_numpy_bool(obj)) {
    raise_not_instance(obj, "bool", false);
    return false;
  }
  if (PyType_GetSlot(Py_TYPE(obj), Py_nb_bool) == nullptr) {
    const std::string name = type_name_of(obj);
    PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                 name.c_str());
    return false;
  }
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool convert_float_list(PyObject* obj, std::vector<double>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a string is not accepted as a sequence of floats");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_not_instance(obj, "Sequence", false);
    return false;
  }
  // The reported length is only a hint (a sequence may claim more than it
  // yields), so the reservation is bounded.
  const Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(hint), std::size_t{1} << 24));
  }
  Ref iterator(PyObject_GetIter(obj));
  if (!iterator) return false;
  interrupt::Meter meter;
  for (;;) {
    Ref item(PyIter_Next(iterator.get()));
    if (!item) return !PyErr_Occurred();
    double value = 0.0;
    const bool converted = convert_double(item.get(), value);
    item.reset();
    if (!converted) return false;
    out.push_back(value);
    meter.add();
  }
}

namespace {

// Whether obj is an instance of the class (nullptr: the type could not be
// created, its exception pending); otherwise the TypeError with the note
// naming the parameter.
bool is_instance_arg(PyObject* obj, PyTypeObject* type, const char* expected, const char* name) {
  if (type == nullptr) return false;
  if (PyObject_TypeCheck(obj, type)) return true;
  raise_not_instance(obj, expected);
  add_processing_note(name);
  return false;
}

}  // namespace

std::optional<Borrow<Pld>> extract_pld_arg(PyObject* obj, const char* name) {
  if (!is_instance_arg(obj, pld_type(), "Pld", name)) return std::nullopt;
  return std::optional<Borrow<Pld>>(std::in_place, obj);
}

std::optional<Borrow<DiscretizationConfig>> extract_config_arg(PyObject* obj, const char* name) {
  if (!is_instance_arg(obj, config_type(), "DiscretizationConfig", name)) return std::nullopt;
  return std::optional<Borrow<DiscretizationConfig>>(std::in_place, obj);
}

// ---------------------------------------------------------------------------
// Result conversions

PyObject* to_python(double value) { return PyFloat_FromDouble(value); }

PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* to_python(const std::vector<double>& values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  // A stop drops the list with the items made so far (a new list's empty
  // slots are released as empty).
  interrupt::Meter meter;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    meter.add();
  }
  return list.release();
}

PyObject* to_python(Pld&& value) { return new_pld_object(std::move(value)); }

PyObject* to_python(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace zelko::py
