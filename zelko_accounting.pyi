# Every parameter may be passed by position or by keyword. The parameter types say
# what a call converts: a float parameter takes anything with a float or an index
# conversion (numpy's scalars included), an integer parameter anything with an index
# conversion, a bool parameter True, False or numpy's bool, and a sequence of floats
# any sequence but a string (a one-dimensional numpy array included), converted item
# by item.
#
# A broken internal invariant inside a call raises an exception of a dedicated class
# derived directly from BaseException (so `except Exception` does not catch it). The
# class is created on the first such fault and is not a module attribute; catch it
# with `except BaseException`.

from collections.abc import Iterator
from typing import (
    Literal,
    Never,
    NoReturn,
    Protocol,
    Self,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    final,
    type_check_only,
)

# A float parameter: converted through __float__, or through __index__ for integers.
_FloatLike: TypeAlias = SupportsFloat | SupportsIndex
# An integer parameter: converted through __index__ only, so a float is refused.
_IntLike: TypeAlias = SupportsIndex

@type_check_only
class _NumpyBool(Protocol):
    """numpy's bool scalar, told apart without naming numpy: zero-dimensional, with a
    bool item. numpy's integer scalars (an int item) and its arrays (any ndim) do not
    match, and the runtime refuses them too."""

    @property
    def ndim(self) -> Literal[0]:
        """Zero: a scalar."""

    def item(self) -> bool:
        """The value as a Python bool."""

# A bool parameter: exactly True or False, or numpy's bool; an int is refused.
_BoolLike: TypeAlias = bool | _NumpyBool

@type_check_only
class _FloatSequence(Protocol):
    """What a call takes for a list of floats: a sequence of items with a float or an
    index conversion. Taking a slice keeps mappings out (a dict is no sequence at run
    time); a string's items have no float conversion. A one-dimensional numpy array
    matches."""

    def __iter__(self) -> Iterator[_FloatLike]:
        """The items, converted one by one."""

    def __getitem__(self, index: slice, /) -> object:
        """A slice: what a sequence has and a mapping lacks."""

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

    def epsilon_at(self, delta: _FloatLike) -> float: ...
    def delta_at(self, epsilon: _FloatLike) -> float: ...
    @property
    def infinity_mass(self) -> float: ...
    @property
    def mc_failure_probability(self) -> float: ...
    @property
    def mc_confidence(self) -> float: ...
    @property
    def mc_resolution(self) -> float: ...
    def advantage(self) -> float: ...
    def beta_at(self, alpha: _FloatLike) -> float: ...
    def risk_at(self, prior: _FloatLike) -> float: ...
    def compose(self, other: Pld) -> Pld: ...
    def self_compose(self, count: _IntLike) -> Pld: ...
    # pld * n and n * pld: n-fold self-composition.
    def __mul__(self, value: _IntLike, /) -> Pld: ...
    def __rmul__(self, value: _IntLike, /) -> Pld: ...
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
        discretization: _FloatLike = 1e-4,
        # -50.0: the runtime's signature line spells this default as '...'.
        log_mass_truncation_bound: _FloatLike = ...,
        max_grid_size: _IntLike = 10000000,
        tail_mass_truncation: _FloatLike = 1e-15,
        seed: _IntLike = 42,
        max_conv_grid: _IntLike = 32768,
        mc_resolution: _FloatLike = 1e-5,
        mc_failure_probability: _FloatLike = 1e-6,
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
def gaussian_pld(noise_multiplier: _FloatLike, config: DiscretizationConfig) -> Pld: ...
def eps_delta_pld(epsilon: _FloatLike, delta: _FloatLike, config: DiscretizationConfig) -> Pld: ...
def identity_pld(config: DiscretizationConfig) -> Pld: ...
def non_private_pld(config: DiscretizationConfig) -> Pld: ...

# Amplification by sampling.
def poisson_pld(base: Pld, rate: _FloatLike) -> Pld: ...
def truncated_poisson_gaussian_pld(
    noise_multiplier: _FloatLike,
    rate: _FloatLike,
    batch_size_max: _IntLike,
    dataset_size: _IntLike,
    config: DiscretizationConfig,
) -> Pld: ...
def parallel_poisson_gaussian_pld(
    noise_multiplier: _FloatLike,
    rate: _FloatLike,
    microbatches: _IntLike,
    config: DiscretizationConfig,
) -> Pld: ...
def random_allocation_gaussian_pld(
    noise_multiplier: _FloatLike, t: _IntLike, k: _IntLike, config: DiscretizationConfig
) -> Pld: ...

# Monte Carlo PLDs of matrix mechanisms, and their transcript corpora.
def bnb_mc_pld(
    gram: _FloatSequence, num_bins: _IntLike, sigma: _FloatLike, config: DiscretizationConfig
) -> Pld: ...
def register_bnb_transcript_corpus(
    gram: _FloatSequence, num_bins: _IntLike, num_samples: _IntLike, seed: _IntLike
) -> int:
    """Draws the noise-independent part of ``num_samples`` balls-in-bins samples
    for the row-major ``num_bins`` x ``num_bins`` Gram matrix once and keeps it.

    Returns the handle for ``bnb_pld_from_transcript_handle``; release it with
    ``drop_bnb_transcript_corpus``.
    """

def drop_bnb_transcript_corpus(handle: _IntLike) -> None:
    """Releases a balls-in-bins transcript corpus; an unknown handle is ignored."""

def bnb_pld_from_transcript_handle(
    handle: _IntLike,
    gram: _FloatSequence,
    num_bins: _IntLike,
    sigma: _FloatLike,
    config: DiscretizationConfig,
) -> Pld:
    """The balls-in-bins Monte Carlo PLD for noise ``sigma`` from a registered
    corpus (same ``gram`` and ``num_bins`` as at registration); equal to
    ``bnb_mc_pld`` when the corpus was drawn with the config's resolved sample
    count and seed.
    """

def bandmf_b_min_sep_warm_mc_pld(
    strategy_coef: _FloatSequence,
    n_steps: _IntLike,
    p: _FloatLike,
    sigma: _FloatLike,
    config: DiscretizationConfig,
) -> Pld: ...
def register_b_min_sep_transcript_corpus(
    strategy_coef: _FloatSequence,
    n_steps: _IntLike,
    p: _FloatLike,
    num_samples: _IntLike,
    seed: _IntLike,
) -> int:
    """Draws the noise-independent part of ``num_samples`` b-min-sep samples
    (participation rows and standard normals) once and keeps it.

    Returns the handle for ``bandmf_b_min_sep_pld_from_transcript_handle``;
    release it with ``drop_b_min_sep_transcript_corpus``.
    """

def drop_b_min_sep_transcript_corpus(handle: _IntLike) -> None:
    """Releases a b-min-sep transcript corpus; an unknown handle is ignored."""

def bandmf_b_min_sep_pld_from_transcript_handle(
    handle: _IntLike,
    strategy_coef: _FloatSequence,
    p: _FloatLike,
    sigma: _FloatLike,
    config: DiscretizationConfig,
) -> Pld:
    """The b-min-sep Monte Carlo PLD for noise ``sigma`` from a registered
    corpus; equal to ``bandmf_b_min_sep_warm_mc_pld`` when the corpus was drawn
    with the config's resolved sample count and seed.
    """

def mf_gaussian_pld(
    noise_multiplier: _FloatLike, sensitivity: _FloatLike, config: DiscretizationConfig
) -> Pld: ...

# Sensitivities of matrix-factorization strategies.
def max_participation_for_linear_fn(
    x: _FloatSequence, min_sep: _IntLike = 1, max_participations: _IntLike | None = None
) -> float: ...
def minsep_true_max_participations(
    n: _IntLike, min_sep: _IntLike, max_participations: _IntLike | None = None
) -> int: ...
def single_participation_sensitivity(column_norms: _FloatSequence) -> float: ...
def banded_sensitivity(
    gram_diag: _FloatSequence, min_sep: _IntLike = 1, max_participations: _IntLike | None = None
) -> float: ...
def general_sensitivity_upper_bound(
    gram_matrix: _FloatSequence,
    n: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
) -> float: ...
def fixed_epoch_sensitivity(
    gram_matrix: _FloatSequence, n: _IntLike, epochs: _IntLike
) -> float: ...
def blt_sensitivity_squared(
    buf_decay: _FloatSequence, output_scale: _FloatSequence, n: _FloatLike
) -> float: ...
def toeplitz_minsep_sensitivity_squared(
    strategy_coef: _FloatSequence,
    n: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
) -> float: ...
def lambda_cgd_sensitivity_squared(
    lambda_: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    momentum: _FloatLike = 0.0,
) -> float: ...
def lambda_cgd_normalized_sensitivity_squared(
    lambda_: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    momentum: _FloatLike = 0.0,
) -> float: ...
def lambda_cgd_max_column_norm(lambda_: _FloatLike, n_steps: _IntLike) -> float: ...
def lambda_cgd_gram_matrix(
    lambda_: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    normalized: _BoolLike = True,
    momentum: _FloatLike = 0.0,
) -> list[float]: ...
def lambda_cgd_gram_matrix_lr(
    lambda_: _FloatLike,
    momentum: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike,
    max_participations: _IntLike | None,
    normalized: _BoolLike,
    lr_weights: _FloatSequence,
) -> NoReturn:
    """Always raises ValueError: learning-rate weighted lambda-CGD accounting is
    unsupported. Kept so that old callers get a message on what to use instead.
    """
def bisr_sensitivity_squared(
    coefficients: _FloatSequence,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    momentum: _FloatLike = 0.0,
) -> float: ...
def bisr_normalized_sensitivity_squared(
    coefficients: _FloatSequence,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    momentum: _FloatLike = 0.0,
) -> float: ...
def bisr_gram_matrix(
    coefficients: _FloatSequence,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    normalized: _BoolLike = True,
    momentum: _FloatLike = 0.0,
) -> list[float]: ...
def bisr_gram_matrix_lr(
    coefficients: _FloatSequence,
    momentum: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike,
    max_participations: _IntLike | None,
    normalized: _BoolLike,
    lr_weights: _FloatSequence,
) -> NoReturn:
    """Always raises ValueError: learning-rate weighted BISR accounting is
    unsupported. Kept so that old callers get a message on what to use instead.
    """
def toeplitz_gram_matrix(
    strategy_coef: _FloatSequence,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    normalized: _BoolLike = True,
) -> list[float]: ...
def bisr_strategy_coefficients(coefficients: _FloatSequence, n: _IntLike) -> list[float]: ...
def adaclip_sensitivity(
    noise_multiplier: _FloatLike, quantile_noise_std: _FloatLike, num_groups: _IntLike = 1
) -> float: ...
