// Python functions of the balls-in-bins Gram matrices of BISR and Toeplitz
// strategies, and the refusal kept for the learning-rate-weighted BISR name.
#include "matrix_factorization/gram_matrix_bisr.hpp"
#include "matrix_factorization/gram_matrix_toeplitz.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// Positional names first, then the defaulted ones. The defaults are min_sep 1, max_participations
// None, normalized True and momentum 0.0, and they must agree with the signature line that opens
// the docstring below, so change both together.
constexpr Param kBisrGramParams[] = {"coefficients",           "n_steps",
                                     arg("min_sep") = 1,       arg("max_participations") = none,
                                     arg("normalized") = true, arg("momentum") = 0.0};
// The name here is the one repeated at the start of the docstring's signature line.
constexpr Signature kBisrGramSig{"bisr_gram_matrix", nullptr, kBisrGramParams};

// Every parameter is required and momentum sits second, unlike bisr_gram_matrix where it is last
// with a default, so a caller moving to that function must reorder its arguments, not just drop
// lr_weights.
constexpr Param kBisrGramLrParams[] = {"coefficients",       "momentum",   "n_steps",   "min_sep",
                                       "max_participations", "normalized", "lr_weights"};
// This signature belongs to the compatibility name whose body only refuses.
constexpr Signature kBisrGramLrSig{"bisr_gram_matrix_lr", nullptr, kBisrGramLrParams};

// There is no momentum parameter, since strategy_coef is taken as the first column of C directly
// rather than built from a recurrence.
constexpr Param kToeplitzGramParams[] = {"strategy_coef", "n_steps", arg("min_sep") = 1,
                                         arg("max_participations") = none,
                                         arg("normalized") = true};
constexpr Signature kToeplitzGramSig{"toeplitz_gram_matrix", nullptr, kToeplitzGramParams};

}  // namespace

// This binds the C++ bisr_gram_matrix to Python; module.cpp takes the record's address in its
// function list. For example, n_steps 5 and min_sep 2 put steps 0, 2 and 4 in bin 0 and steps 1
// and 3 in bin 1, infer max_participations as ceil(5/2) = 3, and return 2*2 = 4 floats.
// MemoryError can come from n_steps as well as from the matrix size, unlike the Toeplitz form.
PyMethodDef bisr_gram_matrix_def = function_def<kBisrGramSig, bisr_gram_matrix>(
    "bisr_gram_matrix(coefficients, n_steps, min_sep=1, max_participations=None, "
    "normalized=True, momentum=0.0)\n--\n\n"
    "Balls-in-bins Gram matrix of the BISR strategy C (the inverse of the banded\n"
    "lower-triangular Toeplitz matrix with the given coefficients, with momentum).\n"
    "The n_steps steps fall into min_sep bins; a user in bin i takes part in steps\n"
    "i, i + min_sep, i + 2*min_sep, ... (one per epoch). Entry (i, j) sums, over the\n"
    "steps p of bin i and q of bin j, the absolute products of the entries of columns\n"
    "p and q of C that share a row.\n\n"
    "Args:\n"
    "    coefficients: list of at least 2 finite floats, |coefficients[0]| >= 1e-30.\n"
    "    n_steps: number of training steps, >= 1.\n"
    "    min_sep: number of bins per epoch (the minimum separation), >= 1.\n"
    "    max_participations: number of epochs, or None to infer it as\n"
    "        ceil(n_steps / min_sep).\n"
    "    normalized: use the column-normalized strategy (every column of C scaled to\n"
    "        unit norm) if True.\n"
    "    momentum: momentum beta in [0, 1).\n\n"
    "Returns:\n"
    "    list of min_sep * min_sep floats: the symmetric min_sep x min_sep matrix,\n"
    "    flattened row-major (the form the balls-in-bins functions take as gram).\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value. Here NaN coefficients or\n"
    "momentum are refused with ValueError and non-finite results with RuntimeError.\n\n"
    "Raises:\n"
    "    ValueError: invalid coefficients, n_steps, min_sep or momentum.\n"
    "    RuntimeError: a non-finite recurrence value, an invalid column norm or a\n"
    "        non-finite entry.\n"
    "    MemoryError: min_sep * min_sep entries or n_steps too large to allocate.\n");

// The arguments are still converted first, so a badly typed argument is reported by its conversion
// error before the migration ValueError.
PyMethodDef bisr_gram_matrix_lr_def = function_def<kBisrGramLrSig, bisr_gram_matrix_lr>(
    "bisr_gram_matrix_lr(coefficients, momentum, n_steps, min_sep, max_participations, "
    "normalized, lr_weights)\n--\n\n"
    "Compatibility function for the learning-rate-weighted BISR Gram matrix, kept so\n"
    "that old callers get a migration error: a learning-rate schedule does not alter\n"
    "the deployed BISR encoder or noise, so recalibrate with bisr_gram_matrix, or use\n"
    "BandMF/BLT for a schedule-shaped workload.\n\n"
    "Args:\n"
    "    coefficients: list of floats, the BISR coefficients.\n"
    "    momentum: momentum beta.\n"
    "    n_steps: number of training steps.\n"
    "    min_sep: number of bins per epoch.\n"
    "    max_participations: number of epochs, or None.\n"
    "    normalized: bool, column normalization.\n"
    "    lr_weights: list of floats, per-step learning-rate weights of length n_steps.\n\n"
    "Returns:\n"
    "    never returns normally.\n\n"
    "Raises:\n"
    "    ValueError: always, once the arguments have been converted.\n");

// Only strategy_coef[0..n_steps-1] are read, so with n_steps 3 a list of five coefficients uses
// the first three. The absolute value is taken, so the signs of the coefficients do not change the
// result.
PyMethodDef toeplitz_gram_matrix_def = function_def<kToeplitzGramSig, toeplitz_gram_matrix>(
    "toeplitz_gram_matrix(strategy_coef, n_steps, min_sep=1, max_participations=None, "
    "normalized=True)\n--\n\n"
    "Balls-in-bins Gram matrix of a banded lower-triangular Toeplitz strategy whose\n"
    "optimized forward coefficients are known directly, as for BandMF and BLT\n"
    "strategies. C has the first column |strategy_coef| (entries beyond n_steps - 1\n"
    "unused). The n_steps steps fall into min_sep bins; a user in bin i takes part in\n"
    "steps i, i + min_sep, ... (one per epoch). Entry (i, j) sums the inner products\n"
    "of columns p and q of C over the steps p of bin i and q of bin j.\n\n"
    "Args:\n"
    "    strategy_coef: non-empty list of finite floats, strategy_coef[0] != 0.\n"
    "    n_steps: number of training steps, >= 1.\n"
    "    min_sep: number of bins per epoch (the minimum separation), >= 1.\n"
    "    max_participations: number of epochs, or None to infer it as\n"
    "        ceil(n_steps / min_sep).\n"
    "    normalized: scale every column of C to unit norm first (column\n"
    "        normalization) if True.\n\n"
    "Returns:\n"
    "    list of min_sep * min_sep floats: the symmetric min_sep x min_sep matrix,\n"
    "    flattened row-major (the form the balls-in-bins functions take as gram).\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value. Here NaN coefficients are\n"
    "refused with ValueError and non-finite entries with RuntimeError.\n\n"
    "Raises:\n"
    "    ValueError: invalid strategy_coef, n_steps or min_sep.\n"
    "    RuntimeError: a non-finite entry.\n"
    "    MemoryError: min_sep * min_sep entries too large to allocate.\n");

}  // namespace zelko::py
