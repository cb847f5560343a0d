// A test-only extension (never installed) whose functions fault in every way
// the call frame must survive.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "numerics/interrupt.hpp"
#include "numerics/parallel.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

constexpr Signature kNoArgs{"hook", nullptr, {}};
constexpr Param kSizeParams[] = {"size"};
constexpr Signature kSize{"allocate", nullptr, kSizeParams};

double invariant_fault() { fault("test invariant broken"); }
double empty_fault() { fault(""); }
double stray_exception() { throw std::runtime_error("stray exception"); }
double unknown_exception() { throw 42; }
double bad_alloc() { throw std::bad_alloc(); }
double fault_in_pool() {
  parallel::for_chunks(100000, 1000, [](std::size_t c, std::size_t, std::size_t) {
    if (c == 57) fault("fault in a pool worker");
  });
  return 0.0;
}
// Echoes every conversion kind back, so each can be checked from Python; the
// defaults show each kind taking its table default.
constexpr Param kEchoParams[] = {"real",
                                 "count",
                                 arg("shift") = -3,
                                 arg("limit") = none,
                                 arg("groups") = 4294967295,
                                 arg("flag") = true,
                                 arg("values") = none};
constexpr Signature kEcho{"echo", nullptr, kEchoParams};
PyObject* echo(double real, std::uint64_t count, std::int64_t shift,
               std::optional<std::uint64_t> limit, std::uint32_t groups, bool flag,
               std::optional<std::vector<double>> values) {
  Ref list(to_python(values.value_or(std::vector<double>{})));
  if (!list) return nullptr;
  PyObject* limit_obj = limit ? PyLong_FromUnsignedLongLong(*limit) : Py_NewRef(Py_None);
  return Py_BuildValue("(dKLNkNN)", real, static_cast<unsigned long long>(count),
                       static_cast<long long>(shift), limit_obj, static_cast<unsigned long>(groups),
                       PyBool_FromLong(flag), list.release());
}

double allocate(std::uint64_t size) {
  std::vector<double> v(size);
  // The address escapes through a volatile store: a compiler may otherwise
  // drop an allocation whose memory is never read (Clang does), and the
  // failure under test with it.
  double* volatile escaped = v.data();
  (void)escaped;
  return static_cast<double>(v.size());
}

// The list conversions of the frame, each way under a call of its own whose
// probe counts its runs and asks for a stop at the chosen run (0: never):
// conversion_checks(values, stop_in, stop_out) gives (runs in, stopped in,
// items converted in, runs out, stopped out, the list made out, or None).
std::uint64_t probe_runs = 0;
std::uint64_t stop_at_run = 0;

bool counting_probe() { return ++probe_runs == stop_at_run; }

PyObject* conversion_checks(PyObject*, PyObject* args) {
  return call_frame(
      [&]() -> PyObject* {
        PyObject* values = nullptr;
        unsigned long long stop_in = 0;
        unsigned long long stop_out = 0;
        if (!PyArg_ParseTuple(args, "OKK", &values, &stop_in, &stop_out)) return nullptr;
        std::vector<double> converted;
        bool stopped_in = false;
        probe_runs = 0;
        stop_at_run = stop_in;
        {
          interrupt::Scope scope(&counting_probe);
          try {
            if (!convert_float_list(values, converted)) return nullptr;
          } catch (const interrupt::Stopped&) {
            stopped_in = true;
          }
        }
        const std::uint64_t runs_in = probe_runs;
        Ref back;
        bool stopped_out = false;
        probe_runs = 0;
        stop_at_run = stop_out;
        {
          interrupt::Scope scope(&counting_probe);
          try {
            back = Ref(to_python(converted));
            if (!back) return nullptr;
          } catch (const interrupt::Stopped&) {
            stopped_out = true;
          }
        }
        return Py_BuildValue("(KNnKNO)", static_cast<unsigned long long>(runs_in),
                             PyBool_FromLong(stopped_in), static_cast<Py_ssize_t>(converted.size()),
                             static_cast<unsigned long long>(probe_runs),
                             PyBool_FromLong(stopped_out), back ? back.get() : Py_None);
      },
      nullptr);
}

// A record of the module's own table, which refuses the static bit.
template <const Signature& S, auto Body>
PyMethodDef hook(const char* name) {
  return {name, as_pycfunction(&fastcall_entry<S, Body>), METH_FASTCALL | METH_KEYWORDS, nullptr};
}

PyMethodDef kMethods[] = {
    hook<kNoArgs, invariant_fault>("invariant_fault"),
    hook<kNoArgs, empty_fault>("empty_fault"),
    hook<kNoArgs, stray_exception>("stray_exception"),
    hook<kNoArgs, unknown_exception>("unknown_exception"),
    hook<kNoArgs, bad_alloc>("bad_alloc"),
    hook<kNoArgs, fault_in_pool>("fault_in_pool"),
    hook<kEcho, echo>("echo"),
    hook<kSize, allocate>("allocate"),
    {"conversion_checks", conversion_checks, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "zelko_testhooks", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zelko::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zelko_testhooks(void) {
  return PyModuleDef_Init(&zelko::py::kModule);
}
