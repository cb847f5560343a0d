// The module zelko_accounting: its definition, execution step and the
// registration of its classes and functions, in their fixed order.
#include "python/frame.hpp"

#include <new>

#include "numerics/parallel.hpp"

namespace zelko::py {

// Function records, each defined beside its body.

extern PyMethodDef gaussian_pld_def;
extern PyMethodDef eps_delta_pld_def;
extern PyMethodDef identity_pld_def;
extern PyMethodDef non_private_pld_def;
extern PyMethodDef poisson_pld_def;
extern PyMethodDef truncated_poisson_gaussian_pld_def;
extern PyMethodDef parallel_poisson_gaussian_pld_def;
extern PyMethodDef random_allocation_gaussian_pld_def;
extern PyMethodDef bnb_mc_pld_def;
extern PyMethodDef register_bnb_transcript_corpus_def;
extern PyMethodDef drop_bnb_transcript_corpus_def;
extern PyMethodDef bnb_pld_from_transcript_handle_def;
extern PyMethodDef bandmf_b_min_sep_warm_mc_pld_def;
extern PyMethodDef register_b_min_sep_transcript_corpus_def;
extern PyMethodDef drop_b_min_sep_transcript_corpus_def;
extern PyMethodDef bandmf_b_min_sep_pld_from_transcript_handle_def;
extern PyMethodDef mf_gaussian_pld_def;
extern PyMethodDef max_participation_for_linear_fn_def;
extern PyMethodDef minsep_true_max_participations_def;
extern PyMethodDef single_participation_sensitivity_def;
extern PyMethodDef banded_sensitivity_def;
extern PyMethodDef general_sensitivity_upper_bound_def;
extern PyMethodDef fixed_epoch_sensitivity_def;
extern PyMethodDef blt_sensitivity_squared_def;
extern PyMethodDef toeplitz_minsep_sensitivity_squared_def;
extern PyMethodDef lambda_cgd_sensitivity_squared_def;
extern PyMethodDef lambda_cgd_normalized_sensitivity_squared_def;
extern PyMethodDef lambda_cgd_max_column_norm_def;
extern PyMethodDef lambda_cgd_gram_matrix_def;
extern PyMethodDef lambda_cgd_gram_matrix_lr_def;
extern PyMethodDef bisr_sensitivity_squared_def;
extern PyMethodDef bisr_normalized_sensitivity_squared_def;
extern PyMethodDef bisr_gram_matrix_def;
extern PyMethodDef bisr_gram_matrix_lr_def;
extern PyMethodDef toeplitz_gram_matrix_def;
extern PyMethodDef bisr_strategy_coefficients_def;
extern PyMethodDef adaclip_sensitivity_def;

namespace {

// The registration order is also the order of __all__.
PyMethodDef* const kFunctions[] = {

    &gaussian_pld_def,
    &eps_delta_pld_def,
    &identity_pld_def,
    &non_private_pld_def,
    &poisson_pld_def,
    &truncated_poisson_gaussian_pld_def,
    &parallel_poisson_gaussian_pld_def,
    &random_allocation_gaussian_pld_def,
    &bnb_mc_pld_def,
    &register_bnb_transcript_corpus_def,
    &drop_bnb_transcript_corpus_def,
    &bnb_pld_from_transcript_handle_def,
    &bandmf_b_min_sep_warm_mc_pld_def,
    &register_b_min_sep_transcript_corpus_def,
    &drop_b_min_sep_transcript_corpus_def,
    &bandmf_b_min_sep_pld_from_transcript_handle_def,
    &mf_gaussian_pld_def,
    &max_participation_for_linear_fn_def,
    &minsep_true_max_participations_def,
    &single_participation_sensitivity_def,
    &banded_sensitivity_def,
    &general_sensitivity_upper_bound_def,
    &fixed_epoch_sensitivity_def,
    &blt_sensitivity_squared_def,
    &toeplitz_minsep_sensitivity_squared_def,
    &lambda_cgd_sensitivity_squared_def,
    &lambda_cgd_normalized_sensitivity_squared_def,
    &lambda_cgd_max_column_norm_def,
    &lambda_cgd_gram_matrix_def,
    &lambda_cgd_gram_matrix_lr_def,
    &bisr_sensitivity_squared_def,
    &bisr_normalized_sensitivity_squared_def,
    &bisr_gram_matrix_def,
    &bisr_gram_matrix_lr_def,
    &toeplitz_gram_matrix_def,
    &bisr_strategy_coefficients_def,
    &adaclip_sensitivity_def,
};

// Appends the name to __all__ (creating it when absent) and sets the attribute.
int add_object(PyObject* module, const char* name, PyObject* object) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, object);
}

int zelko_accounting_exec(PyObject* module) {
  return call_frame(
      [&]() -> int {
        // The importing thread is usually the one that calls: its thread-local
        // data is allocated now rather than at its first exception, where a
        // failed allocation would end the process.
        if (!parallel::prepare_calling_thread()) throw std::bad_alloc();
        // Each type is created (on its first use) just before it is added, so a
        // failure leaves its exception pending and nothing runs after it.
        PyTypeObject* (*const types[])() = {pld_type, config_type};
        const char* type_names[] = {"Pld", "DiscretizationConfig"};
        for (int i = 0; i < 2; ++i) {
          PyTypeObject* type = types[i]();
          if (type == nullptr) return -1;
          if (add_object(module, type_names[i], reinterpret_cast<PyObject*>(type)) < 0) return -1;
        }
        Ref module_name(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        for (PyMethodDef* def : kFunctions) {
          // The module owns the function; the static bit hides it from the body
          // and from __self__ (None). The module name gives __module__.
          Ref function(PyCFunction_NewEx(def, module, module_name.get()));
          if (!function) return -1;
          Ref name(PyObject_GetAttrString(function.get(), "__name__"));
          if (!name) return -1;
          const char* text =
              PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
          if (text == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__name__ must be a string");
            return -1;
          }
          if (add_object(module, text, function.get()) < 0) return -1;
        }
        return 0;
      },
      -1);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(zelko_accounting_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "zelko_accounting", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zelko::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zelko_accounting(void) {
  return PyModuleDef_Init(&zelko::py::kModule);
}
