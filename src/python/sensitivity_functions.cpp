// Python functions of the matrix-factorization sensitivities: participation
// counts, VecSens, banded, general, single-participation, fixed-epoch,
// Toeplitz and BISR.
#include "matrix_factorization/bisr.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "python/doc_text.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// Only x is required. min_sep defaults to 1 and max_participations to none, meaning no cap. By the
// docstring's definition, with min_sep 1 and no cap every round may be used, so the maximum is the
// sum of the positive entries of x.
constexpr Param kLinearFnParams[] = {"x", arg("min_sep") = 1, arg("max_participations") = none};
constexpr Signature kLinearFnSig{"max_participation_for_linear_fn", nullptr, kLinearFnParams};

// Here min_sep has no default, unlike in the other functions. The docstring's formula gives
// ceil(10/3) = 4 participations for n = 10 and min_sep = 3, and 2 if max_participations = 2.
constexpr Param kMaxParticipationsParams[] = {"n", "min_sep", arg("max_participations") = none};
constexpr Signature kMaxParticipationsSig{"minsep_true_max_participations", nullptr,
                                          kMaxParticipationsParams};

// A single required list, with no separation or cap arguments.
constexpr Param kSingleParams[] = {"column_norms"};
constexpr Signature kSingleSig{"single_participation_sensitivity", nullptr, kSingleParams};

// Same optional tail as max_participation_for_linear_fn, whose maximum over gram_diag the
// docstring says is square-rooted. For gram_diag [4, 1, 4] and min_sep 2, rounds 0 and 2 give 8,
// so the result is sqrt(8) ≈ 2.83.
constexpr Param kBandedParams[] = {"gram_diag", arg("min_sep") = 1,
                                   arg("max_participations") = none};
constexpr Signature kBandedSig{"banded_sensitivity", nullptr, kBandedParams};

// gram_matrix is flat and row-major, with n given separately, so its length must equal n*n. For n
// = 3 that is 9 floats, and entry (i, j) sits at i*3 + j.
constexpr Param kGeneralParams[] = {"gram_matrix", "n", arg("min_sep") = 1,
                                    arg("max_participations") = none};
constexpr Signature kGeneralSig{"general_sensitivity_upper_bound", nullptr, kGeneralParams};

// There is no min_sep or cap, because the epoch structure fixes the pattern. For n = 12 and epochs
// = 3 the docstring's step is s = 4, so residue r = 1 stands for rounds 1, 5 and 9.
constexpr Param kFixedEpochParams[] = {"gram_matrix", "n", "epochs"};
constexpr Signature kFixedEpochSig{"fixed_epoch_sensitivity", nullptr, kFixedEpochParams};

// For n = 10 and min_sep = 4, the docstring's worst pattern is rounds 0, 4 and 8.
constexpr Param kToeplitzParams[] = {"strategy_coef", "n", arg("min_sep") = 1,
                                     arg("max_participations") = none};
constexpr Signature kToeplitzSig{"toeplitz_minsep_sensitivity_squared", nullptr, kToeplitzParams};

// momentum defaults to 0.0. kBisrParams serves both BISR sensitivities, so their Python signatures
// match exactly.
constexpr Param kBisrParams[] = {"coefficients", "n_steps", arg("min_sep") = 1,
                                 arg("max_participations") = none, arg("momentum") = 0.0};
constexpr Signature kBisrSig{"bisr_sensitivity_squared", nullptr, kBisrParams};
// Same parameter list and defaults as kBisrSig; only the Python name differs.
constexpr Signature kBisrNormalizedSig{"bisr_normalized_sensitivity_squared", nullptr, kBisrParams};

// Unlike the BISR sensitivities, this takes n rather than n_steps and has no separation, cap or
// momentum arguments.
constexpr Param kBisrCoefficientsParams[] = {"coefficients", "n"};
constexpr Signature kBisrCoefficientsSig{"bisr_strategy_coefficients", nullptr,
                                         kBisrCoefficientsParams};

}  // namespace

// Each *_def below sits outside the anonymous namespace, so it has external linkage and other
// translation units can refer to it.
PyMethodDef max_participation_for_linear_fn_def =
    function_def<kLinearFnSig, max_participation_for_linear_fn>(
        "max_participation_for_linear_fn(x, min_sep=1, max_participations=None)\n--\n\n"
        "Largest value of the linear function <x, u> over participation patterns u.\n\n"
        "A pattern is a 0/1 vector of length len(x) whose ones lie at least min_sep apart,\n"
        "with at most minsep_true_max_participations(len(x), min_sep, max_participations)\n"
        "ones; the empty pattern counts, so the result is >= 0 for finite x.\n\n"
        "Args:\n"
        "    x: list of floats (negative and infinite entries are used as they are).\n"
        "    min_sep: minimum separation between participations, >= 1 (an empty x\n"
        "        returns 0.0 whatever min_sep is).\n"
        "    max_participations: cap on the number of participations, or None for none.\n\n"
        "Returns:\n"
        "    float: the maximum.\n\n"
        "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
        "never skipped in favour of a smaller finite value.\n\n"
        "Raises:\n"
        "    ValueError: min_sep is 0 for a non-empty x.\n");

// The only function here that returns an int; the rest return floats or a list of floats.
PyMethodDef minsep_true_max_participations_def =
    function_def<kMaxParticipationsSig, minsep_true_max_participations>(
        "minsep_true_max_participations(n, min_sep, max_participations=None)\n--\n\n"
        "Largest number of participations in n rounds, any two at least min_sep apart.\n\n"
        "Args:\n"
        "    n: number of rounds.\n"
        "    min_sep: minimum separation, >= 1.\n"
        "    max_participations: cap, or None for none.\n\n"
        "Returns:\n"
        "    int: min(ceil(n / min_sep), max_participations).\n\n"
        "Raises:\n"
        "    ValueError: min_sep is 0.\n");

// Bound with only column_norms. The empty-list and non-finite refusals listed in the docstring are
// left to single_participation_sensitivity.
PyMethodDef single_participation_sensitivity_def =
    function_def<kSingleSig, single_participation_sensitivity>(
        "single_participation_sensitivity(column_norms)\n--\n\n"
        "L2 sensitivity when a user takes part in one round only: the largest column norm.\n\n"
        "Args:\n"
        "    column_norms: list of floats, the column norms of the strategy matrix.\n\n"
        "Returns:\n"
        "    float: the largest norm (-inf entries are passed over).\n\n"
        "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
        "never skipped in favour of a smaller finite value. Here a NaN maximum is refused\n"
        "with ValueError like an infinite one.\n\n"
        "Raises:\n"
        "    ValueError: an empty list, or a maximum that is not finite (an entry that is\n"
        "        +inf or NaN, or every entry -inf).\n");

// Only the diagonal is passed, with no n. Unlike general_sensitivity_upper_bound, the round count
// is the length of the list.
PyMethodDef banded_sensitivity_def = function_def<kBandedSig, banded_sensitivity>(
    "banded_sensitivity(gram_diag, min_sep=1, max_participations=None)\n--\n\n"
    "Exact L2 sensitivity of a banded strategy (fewer than min_sep bands) from the\n"
    "diagonal of its Gram matrix: sqrt(max_participation_for_linear_fn(gram_diag, ...)).\n\n"
    "Args:\n"
    "    gram_diag: list of floats, the diagonal of C^T C, non-empty.\n"
    "    min_sep: minimum separation between participations, >= 1.\n"
    "    max_participations: cap, or None for none.\n\n"
    "Returns:\n"
    "    float: the sensitivity.\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value.\n\n"
    "Raises:\n"
    "    ValueError: an empty gram_diag or a min_sep of 0.\n"
    "    RuntimeError: a negative squared sensitivity.\n");

// The docstring's O(n^2 k) cost grows with k, the participation count that min_sep and the cap
// allow.
PyMethodDef general_sensitivity_upper_bound_def =
    function_def<kGeneralSig, general_sensitivity_upper_bound>(
        "general_sensitivity_upper_bound(gram_matrix, n, min_sep=1, max_participations=None)\n"
        "--\n\n"
        "Upper bound of the L2 sensitivity for any Gram matrix X = C^T C: the VecSens of the\n"
        "per-row VecSens of |X|. O(n^2 k) time, k being the participation count.\n\n"
        "Args:\n"
        "    gram_matrix: list of n*n floats, row-major.\n"
        "    n: matrix dimension, > 0.\n"
        "    min_sep: minimum separation between participations, >= 1.\n"
        "    max_participations: cap, or None for none.\n\n"
        "Returns:\n"
        "    float: the bound.\n\n"
        "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
        "never skipped in favour of a smaller finite value.\n\n"
        "Raises:\n"
        "    ValueError: n is 0, the length is not n*n, or min_sep is 0.\n"
        "    RuntimeError: a negative squared sensitivity.\n");

// epochs must divide n exactly, so n = 12 accepts 1, 2, 3, 4, 6 or 12 epochs and refuses 5.
PyMethodDef fixed_epoch_sensitivity_def = function_def<kFixedEpochSig, fixed_epoch_sensitivity>(
    "fixed_epoch_sensitivity(gram_matrix, n, epochs)\n--\n\n"
    "L2 sensitivity when the n rounds are passed over in `epochs` epochs of equal length\n"
    "s = n / epochs in a fixed order, so a user in round r is also in r + s, r + 2s, ...:\n"
    "the largest sqrt(u_r^T |X| u_r) over the residues r.\n\n"
    "Args:\n"
    "    gram_matrix: list of n*n floats, X = C^T C row-major.\n"
    "    n: matrix dimension, > 0.\n"
    "    epochs: number of epochs, > 0, dividing n.\n\n"
    "Returns:\n"
    "    float: the sensitivity (inf entries give inf).\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value.\n\n"
    "Raises:\n"
    "    ValueError: n or epochs is 0, epochs does not divide n, or the length is not n*n.\n");

// Python sees the name toeplitz_minsep_sensitivity_squared from kToeplitzSig, but the bound C++
// function is toeplitz_minsep_sensitivity_squared_core.
PyMethodDef toeplitz_minsep_sensitivity_squared_def =
    function_def<kToeplitzSig, toeplitz_minsep_sensitivity_squared_core>(
        "toeplitz_minsep_sensitivity_squared(strategy_coef, n, min_sep=1, "
        "max_participations=None)\n--\n\n"
        "Squared L2 sensitivity of a lower-triangular Toeplitz strategy under min-separation\n"
        "participation, in closed form (BSR Theorem 2): for a non-negative, non-increasing\n"
        "first column the worst pattern is rounds 0, min_sep, 2*min_sep, ... O(n) time.\n\n"
        "Args:\n"
        "    strategy_coef: list of floats, the first column from the top; non-negative and\n"
        "        non-increasing (all entries are checked, those beyond n are unused and\n"
        "        missing ones count as 0).\n"
        "    n: matrix dimension, > 0.\n"
        "    min_sep: minimum separation between participations, >= 1.\n"
        "    max_participations: cap, or None for none.\n\n"
        "Returns:\n"
        "    float: the squared sensitivity.\n\n"
        "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
        "never skipped in favour of a smaller finite value.\n\n"
        "Raises:\n"
        "    ValueError: n or min_sep is 0, or a coefficient is negative or larger than\n"
        "        the one before it.\n"
        "    MemoryError: n too large to allocate.\n");

// The two BISR sensitivities document the same arguments, result and
// refusals; their last failure differs.
constexpr DocText kBisrSensitivityArgs{
    "Args:\n"
    "    coefficients: list of at least 2 finite floats, |coefficients[0]| >= 1e-30.\n"
    "    n_steps: number of training steps, >= 1.\n"
    "    min_sep: minimum separation between participations, >= 1.\n"
    "    max_participations: cap, or None for none.\n"
    "    momentum: momentum beta in [0, 1).\n\n"
    "Returns:\n"
    "    float: the squared sensitivity bound.\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value. Here NaN coefficients or\n"
    "momentum are refused with ValueError and non-finite results with RuntimeError.\n\n"
    "Raises:\n"
    "    ValueError: invalid coefficients, n_steps, min_sep or momentum.\n"};

// The text is built in three parts: this summary, then the shared kBisrSensitivityArgs ending
// inside Raises after its ValueError line, then this function's RuntimeError line. That order
// makes the RuntimeError line the last item under Raises.
constexpr auto kBisrSensitivityDoc =
    "bisr_sensitivity_squared(coefficients, n_steps, min_sep=1, max_participations=None, "
    "momentum=0.0)\n--\n\n"
    "Squared L2 sensitivity bound of the BISR strategy C, the inverse of the banded\n"
    "lower-triangular Toeplitz matrix with the given coefficients, with momentum. The\n"
    "bound is exact when the effective forward coefficients (the first column s of the\n"
    "effective strategy, s_t = momentum * s_(t-1) + r_t) are non-negative and\n"
    "non-increasing, and for a single participation.\n\n" +
    kBisrSensitivityArgs + "    RuntimeError: a non-finite recurrence value or sensitivity.\n";

// The PyMethodDef keeps only the pointer from c_str(). kBisrSensitivityDoc is a namespace-scope
// constexpr object with static storage, so that text outlives every call.
PyMethodDef bisr_sensitivity_squared_def =
    function_def<kBisrSig, bisr_sensitivity_squared>(kBisrSensitivityDoc.c_str());

// Alike in shape to the record above: the shared passage, its own summary and last failure.
constexpr auto kBisrNormalizedSensitivityDoc =
    "bisr_normalized_sensitivity_squared(coefficients, n_steps, min_sep=1, "
    "max_participations=None, momentum=0.0)\n--\n\n"
    "Conservative upper bound of the squared L2 sensitivity of the column-normalized\n"
    "BISR strategy (every column scaled to unit norm), never above k^2 for k\n"
    "participations: 0.0 for k = 0 and 1.0 for k = 1.\n\n" +
    kBisrSensitivityArgs +
    "    RuntimeError: a non-finite recurrence value, prefix norm or sensitivity.\n";

// Follows the same static-storage reasoning and kBisrParams as bisr_sensitivity_squared_def, and
// differs only in the bound function and docstring.
PyMethodDef bisr_normalized_sensitivity_squared_def =
    function_def<kBisrNormalizedSig, bisr_normalized_sensitivity_squared>(
        kBisrNormalizedSensitivityDoc.c_str());

// The docstring is written out in full rather than built from kBisrSensitivityArgs, because the
// arguments are only coefficients and n: no n_steps, min_sep, cap or momentum.
PyMethodDef bisr_strategy_coefficients_def =
    function_def<kBisrCoefficientsSig, bisr_strategy_coefficients>(
        "bisr_strategy_coefficients(coefficients, n)\n--\n\n"
        "First column of the BISR strategy C, the inverse of the banded lower-triangular\n"
        "Toeplitz matrix with the given coefficients (no momentum).\n\n"
        "Args:\n"
        "    coefficients: list of at least 2 finite floats, |coefficients[0]| >= 1e-30.\n"
        "    n: number of entries, >= 1.\n\n"
        "Returns:\n"
        "    list of n floats.\n\n"
        "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
        "never skipped in favour of a smaller finite value. Here NaN coefficients are\n"
        "refused with ValueError and non-finite entries with RuntimeError.\n\n"
        "Raises:\n"
        "    ValueError: invalid coefficients or an n of 0.\n"
        "    RuntimeError: a non-finite entry.\n");

}  // namespace zelko::py
