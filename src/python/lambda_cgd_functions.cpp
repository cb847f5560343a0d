// Python functions of the λ-CGD strategies: sensitivities, the largest column
// norm, the balls-in-bins Gram matrix and the refusal kept for the
// learning-rate-weighted name.
#include "matrix_factorization/lambda_cgd.hpp"
#include "python/doc_text.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// This array is shared by both sensitivity signatures below, so editing it changes the arguments
// of both Python functions at once.
constexpr Param kSensitivityParams[] = {"lambda_", "n_steps", arg("min_sep") = 1,
                                        arg("max_participations") = none, arg("momentum") = 0.0};
// The name is the one that opens kSensitivityDoc.
constexpr Signature kSensitivitySig{"lambda_cgd_sensitivity_squared", nullptr, kSensitivityParams};
// This reuses kSensitivityParams, which is why both docstrings can share kSensitivityArgs.
constexpr Signature kNormalizedSig{"lambda_cgd_normalized_sensitivity_squared", nullptr,
                                   kSensitivityParams};

// Both parameters are required and there is no momentum, matching the momentum-free closed form in
// the docstring.
constexpr Param kColumnNormParams[] = {"lambda_", "n_steps"};
// The name is the one that opens the docstring of lambda_cgd_max_column_norm.
constexpr Signature kColumnNormSig{"lambda_cgd_max_column_norm", nullptr, kColumnNormParams};

// Same defaults as bisr_gram_matrix, with lambda_ in place of the coefficient list.
constexpr Param kGramParams[] = {"lambda_",
                                 "n_steps",
                                 arg("min_sep") = 1,
                                 arg("max_participations") = none,
                                 arg("normalized") = true,
                                 arg("momentum") = 0.0};
// The name is the one that opens the docstring of lambda_cgd_gram_matrix.
constexpr Signature kGramSig{"lambda_cgd_gram_matrix", nullptr, kGramParams};

// As in the BISR stub, every parameter is required and momentum comes second.
constexpr Param kGramLrParams[] = {
    "lambda_", "momentum", "n_steps", "min_sep", "max_participations", "normalized", "lr_weights"};
// This signature belongs to the compatibility name whose body only refuses.
constexpr Signature kGramLrSig{"lambda_cgd_gram_matrix_lr", nullptr, kGramLrParams};

}  // namespace

// The two sensitivities document the same arguments after lambda_, the same
// result and the same refusals.
constexpr DocText kSensitivityArgs{
    "    n_steps: number of training steps, >= 1.\n"
    "    min_sep: minimum separation between participations, >= 1.\n"
    "    max_participations: cap on the number of participations, or None for none.\n"
    "    momentum: optimizer momentum beta in [0, 1).\n\n"
    "Returns:\n"
    "    float: the squared sensitivity (0.0 when k is 0).\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value. Here a NaN lambda_ or momentum\n"
    "is refused with ValueError.\n\n"
    "Raises:\n"
    "    ValueError: lambda_ or momentum outside [0, 1), n_steps or min_sep of 0.\n"};

// The lambda_ line differs between the two sensitivities, so only the tail from n_steps on is
// shared. As a worked case, n_steps 10 and min_sep 3 with no cap give the pattern 0, 3, 6, 9, so k
// is 4; that is not above 10, so the pairwise sum is used. With lambda_ 0.5 and momentum 0.5, c_1
// = 0.5 + 0.5 = 1.0 and c_2 = 0.25 + 0.25 + 0.25 = 0.75.
constexpr auto kSensitivityDoc =
    "lambda_cgd_sensitivity_squared(lambda_, n_steps, min_sep=1, max_participations=None, "
    "momentum=0.0)\n--\n\n"
    "Squared L2 sensitivity of the DP-lambda-CGD strategy C under min-separation\n"
    "participation. C is the n_steps x n_steps lower-triangular Toeplitz matrix with\n"
    "first column c_t = sum_{k=0..t} lambda_^k * momentum^(t-k); the worst pattern is\n"
    "steps 0, min_sep, 2*min_sep, ... (k of them, k = minsep_true_max_participations).\n"
    "Without momentum and for k > 10 the closed form of arXiv:2601.22334, Appendix C,\n"
    "equation (16) is used (for k*min_sep rows, or for the n_steps rows when a cap\n"
    "leaves k*min_sep below n_steps); otherwise the sum over all pairs of\n"
    "participations of the exact column inner products.\n\n"
    "Args:\n"
    "    lambda_: correlation coefficient in [0, 1) (0 is plain noisy SGD).\n" +
    kSensitivityArgs;

// The docstring pointer comes from a namespace-scope constexpr object, so it stays valid for as
// long as the method record that keeps it.
PyMethodDef lambda_cgd_sensitivity_squared_def =
    function_def<kSensitivitySig, lambda_cgd_sensitivity_squared_core>(kSensitivityDoc.c_str());

// The MemoryError line is appended after the shared text, so it lands under Raises only while
// kSensitivityArgs ends with its Raises block. Anything added after that block would push this
// line out of the Raises section.
constexpr auto kNormalizedDoc =
    "lambda_cgd_normalized_sensitivity_squared(lambda_, n_steps, min_sep=1, "
    "max_participations=None, momentum=0.0)\n--\n\n"
    "Squared L2 sensitivity of the column-normalized DP-lambda-CGD strategy C*D^-1, D\n"
    "the diagonal of the column norms of C (arXiv:2601.22334, Lemma 8, equation (12)):\n"
    "the largest value over every participation pattern. Without momentum (or with\n"
    "lambda_ = 0) the worst pattern is 0, min_sep, 2*min_sep, ..., and the result is\n"
    "the sum over all pairs of them of the normalized column inner products. With both\n"
    "non-zero a later or wider-spaced pattern can be worse: the result is then that sum\n"
    "where it is the largest to rounding, else an upper bound over all patterns. Up to\n"
    "4096 steps the bound met the maximum to rounding on every pattern checked by\n"
    "brute force; beyond 4096 steps it takes the largest correlation at each gap and\n"
    "can exceed the maximum by up to about 13% (exact for two participations).\n"
    "1.0 for a single participation.\n\n"
    "Args:\n"
    "    lambda_: correlation coefficient in [0, 1).\n" +
    kSensitivityArgs + "    MemoryError: too many participations to hold their column norms.\n";

// The docstring text is the kNormalizedDoc built just above.
PyMethodDef lambda_cgd_normalized_sensitivity_squared_def =
    function_def<kNormalizedSig, lambda_cgd_normalized_sensitivity_squared>(kNormalizedDoc.c_str());

// For lambda_ 0.5 and n_steps 2, the formula gives sqrt((1 - 0.0625) / 0.75) = sqrt(1.25), about
// 1.118. That equals the direct norm sqrt(1 + 0.25) of the first column 1, 0.5.
PyMethodDef lambda_cgd_max_column_norm_def =
    function_def<kColumnNormSig, lambda_cgd_max_column_norm>(
        "lambda_cgd_max_column_norm(lambda_, n_steps)\n--\n\n"
        "Largest column norm of the DP-lambda-CGD strategy without momentum: the norm of\n"
        "its first column, sqrt((1 - lambda_^(2*n_steps)) / (1 - lambda_^2)).\n\n"
        "Args:\n"
        "    lambda_: correlation coefficient in [0, 1).\n"
        "    n_steps: number of training steps, >= 1.\n\n"
        "Returns:\n"
        "    float: the norm (1.0 for lambda_ = 0).\n\n"
        "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
        "never skipped in favour of a smaller finite value. Here a NaN lambda_ is refused\n"
        "with ValueError.\n\n"
        "Raises:\n"
        "    ValueError: lambda_ outside [0, 1) or n_steps of 0.\n");

// As an example of the cutoff, with rho 0.5 a pair is dropped once 0.5^g / 0.75 < 1e-15. 0.5^50 is
// about 8.9e-16, which is still above 7.5e-16, while 0.5^51 is about 4.4e-16, so columns 51 or
// more steps apart add nothing.
PyMethodDef lambda_cgd_gram_matrix_def = function_def<kGramSig, lambda_cgd_gram_matrix>(
    "lambda_cgd_gram_matrix(lambda_, n_steps, min_sep=1, max_participations=None, "
    "normalized=True, momentum=0.0)\n--\n\n"
    "Balls-in-bins Gram matrix of the DP-lambda-CGD strategy C, in the form the gram\n"
    "argument of bnb_mc_pld takes. The n_steps steps fall into min_sep bins; a user in\n"
    "bin i takes part in steps i, i + min_sep, i + 2*min_sep, ... (one per epoch, at\n"
    "most max_participations epochs). Entry (i, j) sums the inner products of columns\n"
    "p and q of C over the steps p of bin i and q of bin j (of the column-normalized\n"
    "strategy when normalized is true). Pairs of columns whose correlation\n"
    "rho^|p-q| / (1 - rho^2), rho = max(lambda_, momentum), is below 1e-15 are left out.\n\n"
    "Args:\n"
    "    lambda_: correlation coefficient in [0, 1).\n"
    "    n_steps: number of training steps, >= 1.\n"
    "    min_sep: number of bins per epoch (the minimum separation), >= 1.\n"
    "    max_participations: cap on the number of epochs, or None for none.\n"
    "    normalized: scale every column of C to unit norm first.\n"
    "    momentum: optimizer momentum beta in [0, 1).\n\n"
    "Returns:\n"
    "    list of min_sep*min_sep floats, row-major and symmetric (zeros when there are\n"
    "    no epochs).\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value. Here a NaN lambda_ or momentum\n"
    "is refused with ValueError.\n\n"
    "Raises:\n"
    "    ValueError: lambda_ or momentum outside [0, 1), n_steps or min_sep of 0.\n"
    "    MemoryError: a min_sep*min_sep matrix (or its column norms) too large to hold.\n");

// Range checks are skipped because nothing is computed; only type conversion runs before the
// ValueError.
PyMethodDef lambda_cgd_gram_matrix_lr_def = function_def<kGramLrSig, lambda_cgd_gram_matrix_lr>(
    "lambda_cgd_gram_matrix_lr(lambda_, momentum, n_steps, min_sep, max_participations, "
    "normalized, lr_weights)\n--\n\n"
    "Compatibility stub kept to give old callers of the learning-rate-weighted\n"
    "lambda-CGD Gram matrix a migration error: a learning-rate schedule does not\n"
    "change the deployed lambda-CGD encoder or noise. Use lambda_cgd_gram_matrix.\n\n"
    "Args:\n"
    "    lambda_, momentum: floats (not range-checked).\n"
    "    n_steps, min_sep: non-negative ints (not range-checked).\n"
    "    max_participations: non-negative int or None.\n"
    "    normalized: bool.\n"
    "    lr_weights: list of floats.\n\n"
    "Returns:\n"
    "    never returns.\n\n"
    "NaN rule: a NaN that takes part in the computation makes the result NaN; it is\n"
    "never skipped in favour of a smaller finite value. Here nothing is computed.\n\n"
    "Raises:\n"
    "    ValueError: always, once the arguments are converted.\n");

}  // namespace zelko::py
