"""Privacy loss distribution accounting (native module).

Every parameter may be passed by position or by keyword. Parameters typed
``float`` accept anything with a float or index conversion; ``Sequence[float]``
parameters accept any sequence except a string, converted item by item.

A broken internal invariant inside a call raises an exception of a dedicated
class derived directly from ``BaseException`` (so ``except Exception`` does not
catch it). The class is created on the first such fault and is not a module
attribute; catch it with ``except BaseException``.
"""

from collections.abc import Sequence
from typing import Never, NoReturn, Self, final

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

@final
class Pld:
    """An opaque privacy loss distribution.

    Made by the mechanism and amplification functions; not instantiable from
    Python. Values never change: composition returns a new object.
    """

    # Not instantiable: calling the class raises TypeError at runtime, so no
    # argument list type-checks here.
    def __new__(cls, _: Never, /) -> Self: ...

    def epsilon_at(self, delta: float) -> float: ...
    def delta_at(self, epsilon: float) -> float: ...
    @property
    def infinity_mass(self) -> float: ...
    @property
    def mc_failure_probability(self) -> float: ...
    @property
    def mc_confidence(self) -> float: ...
    @property
    def mc_resolution(self) -> float: ...
    def advantage(self) -> float: ...
    def beta_at(self, alpha: float) -> float: ...
    def risk_at(self, prior: float) -> float: ...
    def compose(self, other: Pld) -> Pld: ...
    def self_compose(self, count: int) -> Pld: ...
    # pld * n and n * pld: n-fold self-composition.
    def __mul__(self, value: int, /) -> Pld: ...
    def __rmul__(self, value: int, /) -> Pld: ...
    # pld | other: composition; both operands must be Pld.
    def __or__(self, value: Pld, /) -> Pld: ...
    def __ror__(self, value: Pld, /) -> Pld: ...
    # "Pld(symmetric, 1 bins)": the shape of the distribution.
    def __repr__(self) -> str: ...
    # "Pld(eps(1e-5)=0.000000)": epsilon at delta = 1e-5.
    def __str__(self) -> str: ...

@final
class DiscretizationConfig:
    """Discretization and Monte Carlo settings of the PLD builders (immutable).

    All eight settings are optional; log_mass_truncation_bound defaults to -50.0.
    """

    def __new__(
        cls,
        discretization: float = 1e-4,
        # -50.0: the runtime's signature line spells this default as '...'.
        log_mass_truncation_bound: float = ...,
        max_grid_size: int = 10000000,
        tail_mass_truncation: float = 1e-15,
        seed: int = 42,
        max_conv_grid: int = 32768,
        mc_resolution: float = 1e-5,
        mc_failure_probability: float = 1e-6,
    ) -> Self: ...
    @property
    def discretization(self) -> float: ...
    @property
    def log_mass_truncation_bound(self) -> float: ...
    @property
    def max_grid_size(self) -> int: ...
    @property
    def max_conv_grid(self) -> int: ...
    @property
    def tail_mass_truncation(self) -> float: ...
    @property
    def seed(self) -> int: ...
    @property
    def mc_resolution(self) -> float: ...
    @property
    def mc_failure_probability(self) -> float: ...
    @property
    def resolved_num_mc_samples(self) -> int: ...
    def __repr__(self) -> str: ...
    # Equal when all eight settings are equal; comparing with another type is
    # False. There is no ordering.
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

# Mechanisms.
def gaussian_pld(noise_multiplier: float, config: DiscretizationConfig) -> Pld: ...
def eps_delta_pld(epsilon: float, delta: float, config: DiscretizationConfig) -> Pld: ...
def identity_pld(config: DiscretizationConfig) -> Pld: ...
def non_private_pld(config: DiscretizationConfig) -> Pld: ...

# Amplification by sampling.
def poisson_pld(base: Pld, rate: float) -> Pld: ...
def truncated_poisson_gaussian_pld(
    noise_multiplier: float,
    rate: float,
    batch_size_max: int,
    dataset_size: int,
    config: DiscretizationConfig,
) -> Pld: ...
def parallel_poisson_gaussian_pld(
    noise_multiplier: float, rate: float, microbatches: int, config: DiscretizationConfig
) -> Pld: ...
def random_allocation_gaussian_pld(
    noise_multiplier: float, t: int, k: int, config: DiscretizationConfig
) -> Pld: ...

# Monte Carlo PLDs of matrix mechanisms, and their transcript corpora.
def bnb_mc_pld(
    gram: Sequence[float], num_bins: int, sigma: float, config: DiscretizationConfig
) -> Pld: ...
def register_bnb_transcript_corpus(
    gram: Sequence[float], num_bins: int, num_samples: int, seed: int
) -> int:
    """Draws the noise-independent part of ``num_samples`` balls-in-bins samples
    for the row-major ``num_bins`` x ``num_bins`` Gram matrix once and keeps it.

    Returns the handle for ``bnb_pld_from_transcript_handle``; release it with
    ``drop_bnb_transcript_corpus``.
    """

def drop_bnb_transcript_corpus(handle: int) -> None:
    """Releases a balls-in-bins transcript corpus; an unknown handle is ignored."""

def bnb_pld_from_transcript_handle(
    handle: int, gram: Sequence[float], num_bins: int, sigma: float, config: DiscretizationConfig
) -> Pld:
    """The balls-in-bins Monte Carlo PLD for noise ``sigma`` from a registered
    corpus (same ``gram`` and ``num_bins`` as at registration); equal to
    ``bnb_mc_pld`` when the corpus was drawn with the config's resolved sample
    count and seed.
    """

def bandmf_b_min_sep_warm_mc_pld(
    strategy_coef: Sequence[float], n_steps: int, p: float, sigma: float, config: DiscretizationConfig
) -> Pld: ...
def register_b_min_sep_transcript_corpus(
    strategy_coef: Sequence[float], n_steps: int, p: float, num_samples: int, seed: int
) -> int:
    """Draws the noise-independent part of ``num_samples`` b-min-sep samples
    (participation rows and standard normals) once and keeps it.

    Returns the handle for ``bandmf_b_min_sep_pld_from_transcript_handle``;
    release it with ``drop_b_min_sep_transcript_corpus``.
    """

def drop_b_min_sep_transcript_corpus(handle: int) -> None:
    """Releases a b-min-sep transcript corpus; an unknown handle is ignored."""

def bandmf_b_min_sep_pld_from_transcript_handle(
    handle: int, strategy_coef: Sequence[float], p: float, sigma: float, config: DiscretizationConfig
) -> Pld:
    """The b-min-sep Monte Carlo PLD for noise ``sigma`` from a registered
    corpus; equal to ``bandmf_b_min_sep_warm_mc_pld`` when the corpus was drawn
    with the config's resolved sample count and seed.
    """

def mf_gaussian_pld(
    noise_multiplier: float, sensitivity: float, config: DiscretizationConfig
) -> Pld: ...

# Sensitivities of matrix-factorization strategies.
def max_participation_for_linear_fn(
    x: Sequence[float], min_sep: int = 1, max_participations: int | None = None
) -> float: ...
def minsep_true_max_participations(
    n: int, min_sep: int, max_participations: int | None = None
) -> int: ...
def single_participation_sensitivity(column_norms: Sequence[float]) -> float: ...
def banded_sensitivity(
    gram_diag: Sequence[float], min_sep: int = 1, max_participations: int | None = None
) -> float: ...
def general_sensitivity_upper_bound(
    gram_matrix: Sequence[float], n: int, min_sep: int = 1, max_participations: int | None = None
) -> float: ...
def fixed_epoch_sensitivity(gram_matrix: Sequence[float], n: int, epochs: int) -> float: ...
def blt_sensitivity_squared(
    buf_decay: Sequence[float], output_scale: Sequence[float], n: float
) -> float: ...
def toeplitz_minsep_sensitivity_squared(
    strategy_coef: Sequence[float],
    n: int,
    min_sep: int = 1,
    max_participations: int | None = None,
) -> float: ...
def lambda_cgd_sensitivity_squared(
    lambda_: float,
    n_steps: int,
    min_sep: int = 1,
    max_participations: int | None = None,
    momentum: float = 0.0,
) -> float: ...
def lambda_cgd_normalized_sensitivity_squared(
    lambda_: float,
    n_steps: int,
    min_sep: int = 1,
    max_participations: int | None = None,
    momentum: float = 0.0,
) -> float: ...
def lambda_cgd_max_column_norm(lambda_: float, n_steps: int) -> float: ...
def lambda_cgd_gram_matrix(
    lambda_: float,
    n_steps: int,
    min_sep: int = 1,
    max_participations: int | None = None,
    normalized: bool = True,
    momentum: float = 0.0,
) -> list[float]: ...
def lambda_cgd_gram_matrix_lr(
    lambda_: float,
    momentum: float,
    n_steps: int,
    min_sep: int,
    max_participations: int | None,
    normalized: bool,
    lr_weights: Sequence[float],
) -> NoReturn:
    """Always raises ValueError: learning-rate weighted lambda-CGD accounting is
    unsupported. Kept so that old callers get a message on what to use instead.
    """
def bisr_sensitivity_squared(
    coefficients: Sequence[float],
    n_steps: int,
    min_sep: int = 1,
    max_participations: int | None = None,
    momentum: float = 0.0,
) -> float: ...
def bisr_normalized_sensitivity_squared(
    coefficients: Sequence[float],
    n_steps: int,
    min_sep: int = 1,
    max_participations: int | None = None,
    momentum: float = 0.0,
) -> float: ...
def bisr_gram_matrix(
    coefficients: Sequence[float],
    n_steps: int,
    min_sep: int = 1,
    max_participations: int | None = None,
    normalized: bool = True,
    momentum: float = 0.0,
) -> list[float]: ...
def bisr_gram_matrix_lr(
    coefficients: Sequence[float],
    momentum: float,
    n_steps: int,
    min_sep: int,
    max_participations: int | None,
    normalized: bool,
    lr_weights: Sequence[float],
) -> NoReturn:
    """Always raises ValueError: learning-rate weighted BISR accounting is
    unsupported. Kept so that old callers get a message on what to use instead.
    """
def toeplitz_gram_matrix(
    strategy_coef: Sequence[float],
    n_steps: int,
    min_sep: int = 1,
    max_participations: int | None = None,
    normalized: bool = True,
) -> list[float]: ...
def bisr_strategy_coefficients(coefficients: Sequence[float], n: int) -> list[float]: ...
def adaclip_sensitivity(
    noise_multiplier: float, quantile_noise_std: float, num_groups: int = 1
) -> float: ...
