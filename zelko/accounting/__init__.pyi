"""Privacy accounting for differentially private training.

Re-exports every public name of the native module ``zelko_accounting``.
"""

from zelko_accounting import *

# The native module's names, in its order.
__all__ = [
    "Pld",
    "DiscretizationConfig",
    "gaussian_pld",
    "eps_delta_pld",
    "identity_pld",
    "non_private_pld",
    "poisson_pld",
    "truncated_poisson_gaussian_pld",
    "parallel_poisson_gaussian_pld",
    "random_allocation_gaussian_pld",
    "bnb_mc_pld",
    "register_bnb_transcript_corpus",
    "drop_bnb_transcript_corpus",
    "bnb_pld_from_transcript_handle",
    "bandmf_b_min_sep_warm_mc_pld",
    "register_b_min_sep_transcript_corpus",
    "drop_b_min_sep_transcript_corpus",
    "bandmf_b_min_sep_pld_from_transcript_handle",
    "mf_gaussian_pld",
    "max_participation_for_linear_fn",
    "minsep_true_max_participations",
    "single_participation_sensitivity",
    "banded_sensitivity",
    "general_sensitivity_upper_bound",
    "fixed_epoch_sensitivity",
    "blt_sensitivity_squared",
    "toeplitz_minsep_sensitivity_squared",
    "lambda_cgd_sensitivity_squared",
    "lambda_cgd_normalized_sensitivity_squared",
    "lambda_cgd_max_column_norm",
    "lambda_cgd_gram_matrix",
    "lambda_cgd_gram_matrix_lr",
    "bisr_sensitivity_squared",
    "bisr_normalized_sensitivity_squared",
    "bisr_gram_matrix",
    "bisr_gram_matrix_lr",
    "toeplitz_gram_matrix",
    "bisr_strategy_coefficients",
    "adaclip_sensitivity",
]
