// Methods and number slots of the Pld class: the privacy queries, composition
// and self-composition, and the operators * and |.
#include "pld/compose.hpp"
#include "pld/metrics.hpp"
#include "pld/self_compose.hpp"
#include "python/pld_class.hpp"

namespace zelko::py {

// These give pld_class.cpp the str() epsilon, fixed at delta 1e-5, and the infinity_mass getter.
double pld_str_epsilon(const Pld& pld) { return epsilon_at(pld, 1e-5); }
double pld_infinity_mass(const Pld& pld) { return infinity_mass(pld); }

namespace {

// 4294967295 is 2**32 - 1, the largest std::uint32_t, so once this bound holds the cast in
// self_compose_checked cannot truncate.
constexpr std::int64_t kMaxCount = 4294967295;

// The count checks that precede every self-composition, then the composition.
PyObject* self_compose_checked(const Pld& pld, std::int64_t count) {
  // The lower bound is checked first: 0 or -3 raise ValueError. Only counts of 1 or more reach the
  // upper check, where 4294967296 raises OverflowError.
  if (count < 1) {
    PyErr_SetString(PyExc_ValueError, "count must be greater than zero");
    return nullptr;
  }
  if (count > kMaxCount) {
    PyErr_Format(PyExc_OverflowError, "count must not exceed %lld",
                 static_cast<long long>(kMaxCount));
    return nullptr;
  }
  return to_python(self_compose(pld, static_cast<std::uint32_t>(count)));
}

// ---- one-parameter queries

constexpr Param kDeltaParam[] = {"delta"};
constexpr Param kEpsilonParam[] = {"epsilon"};
constexpr Param kAlphaParam[] = {"alpha"};
constexpr Param kPriorParam[] = {"prior"};
constexpr Param kOtherParam[] = {"other"};
constexpr Param kCountParam[] = {"count"};
// Each Signature names the method, its class and its single parameter list. method_def pairs it
// with the C++ function that does the work.
constexpr Signature kEpsilonAtSig{"epsilon_at", "Pld", kDeltaParam};
constexpr Signature kDeltaAtSig{"delta_at", "Pld", kEpsilonParam};
constexpr Signature kBetaAtSig{"beta_at", "Pld", kAlphaParam};
constexpr Signature kRiskAtSig{"risk_at", "Pld", kPriorParam};
constexpr Signature kComposeSig{"compose", "Pld", kOtherParam};
constexpr Signature kSelfComposeSig{"self_compose", "Pld", kCountParam};

// Sends the self_compose method through the same count checks as the * operator.
PyObject* self_compose_body(const Pld& self, std::int64_t count) {
  return self_compose_checked(self, count);
}

// advantage takes no argument, so it is wired by hand with METH_NOARGS. The all-null entry ends
// the table.
PyMethodDef kMethods[] = {
    method_def<kEpsilonAtSig, epsilon_at>(
        "epsilon_at(self, delta)\n--\n\n"
        "The smallest epsilon achieving (epsilon, delta)-DP.\n\n"
        "Args:\n"
        "    delta: Failure probability, typically 1e-5 to 1e-7.\n\n"
        "Returns:\n"
        "    float: epsilon; Monte Carlo PLDs return infinity when delta is at or below their\n"
        "    reported unresolved mass.\n"),
    method_def<kDeltaAtSig, delta_at>(
        "delta_at(self, epsilon)\n--\n\n"
        "The smallest delta achieving (epsilon, delta)-DP.\n\n"
        "Args:\n"
        "    epsilon: Privacy loss, >= 0.\n\n"
        "Returns:\n"
        "    float: delta. It is never below infinity_mass; equality means the tail-truncation\n"
        "    budget is exhausted, so the true delta may be smaller.\n"),
    {"advantage", as_pycfunction(&noargs_entry<Pld, advantage>), METH_NOARGS,
     "advantage($self)\n--\n\n"
     "The total-variation advantage, a float in [0, 1]; lower is more private.\n"},
    method_def<kBetaAtSig, beta_at>("beta_at(self, alpha)\n--\n\n"
                                    "The type-II error beta at a type-I error alpha.\n\n"
                                    "Args:\n"
                                    "    alpha: Type-I error in [0, 1].\n\n"
                                    "Returns:\n"
                                    "    float: beta in [0, 1].\n"),
    method_def<kRiskAtSig, risk_at>(
        "risk_at(self, prior)\n--\n\n"
        "The Bayes risk of an optimal adversary.\n\n"
        "Args:\n"
        "    prior: Prior probability of the first hypothesis, typically 0.5.\n\n"
        "Returns:\n"
        "    float: the risk, in [0, 0.5].\n"),
    method_def<kComposeSig, compose>(
        "compose($self, other)\n--\n\n"
        "Composition with another PLD (running both mechanisms in sequence).\n\n"
        "Returns:\n"
        "    Pld: a new PLD.\n\n"
        "Raises:\n"
        "    ValueError: incompatible discretizations or types.\n"
        "    RuntimeError: an invalid internal state.\n"),
    method_def<kSelfComposeSig, self_compose_body>(
        "self_compose(self, count)\n--\n\n"
        "Composition with itself count times (repetition of the same mechanism).\n\n"
        "Returns:\n"
        "    Pld: a new PLD.\n\n"
        "Raises:\n"
        "    ValueError: a count that is not positive.\n"
        "    OverflowError: a count above 2**32 - 1.\n"
        "    RuntimeError: exact composition exceeds the bounded FFT size.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// One side of a * b: yields NotImplemented (nullptr, no exception) when this
// side is not a Pld or the other operand is not a signed 64-bit count.
bool try_multiply(PyObject* pld_obj, PyObject* count_obj, PyObject** result) {
  // The type check comes first so the call can be retried with the operands swapped. For 3 * pld,
  // try_multiply(3, pld) fails here and try_multiply(pld, 3) then succeeds.
  if (!PyObject_TypeCheck(pld_obj, pld_type())) return false;
  Borrow<Pld> pld(pld_obj);
  std::int64_t count = 0;
  // If the count cannot be converted, its error is cleared and the operator falls back to
  // NotImplemented. A count that converts but is out of range still returns true, with a null
  // result and a ValueError or OverflowError set.
  if (!convert_i64(count_obj, count)) {
    PyErr_Clear();
    return false;
  }
  *result = self_compose_checked(*pld, count);
  return true;
}

PyObject* pld_multiply(PyObject* a, PyObject* b) {
  return call_frame(
      [&]() -> PyObject* {
        PyObject* result = nullptr;
        // Both orders are tried because one slot serves both pld * 3 and 3 * pld. When neither
        // fits, NotImplemented lets Python raise its usual TypeError.
        if (try_multiply(a, b, &result) || try_multiply(b, a, &result)) return result;
        Py_RETURN_NOTIMPLEMENTED;
      },
      nullptr);
}

PyObject* pld_or(PyObject* a, PyObject* b) {
  return call_frame(
      [&]() -> PyObject* {
        // Only a Pld on the left composes. For x | pld with a non-Pld x, this slot is called with
        // a = x and returns NotImplemented.
        if (!PyObject_TypeCheck(a, pld_type())) Py_RETURN_NOTIMPLEMENTED;
        Borrow<Pld> left(a);
        auto right = extract_pld_arg(b, "other");
        // If extract_pld_arg refuses the right operand, its error is cleared so | returns
        // NotImplemented instead of raising. A failure of compose itself is still handed to
        // to_python.
        if (!right) {
          PyErr_Clear();
          Py_RETURN_NOTIMPLEMENTED;
        }
        return to_python(compose(*left, **right));
      },
      nullptr);
}

}  // namespace

// build_slots appends these after the fixed slots and before the terminator.
std::vector<PyType_Slot> pld_extra_slots() {
  return {
      {Py_tp_methods, kMethods},
      {Py_nb_multiply, reinterpret_cast<void*>(pld_multiply)},
      {Py_nb_or, reinterpret_cast<void*>(pld_or)},
  };
}

}  // namespace zelko::py
