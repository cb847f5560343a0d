# Type stubs of the native module zelko_accounting. The docstrings are the runtime's
# __doc__, written in by tools/stub_docstrings.py from the built module: edit them in
# the C++ sources and run the script again (the stub tests fail when the two differ).
#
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

from collections.abc import Iterator, Sequence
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
class _SliceableFloats(Protocol):
    """A sequence by its shape, for what is not registered as one (numpy's arrays): items
    with a float or an index conversion, and slicing, which keeps mappings out (a dict is
    no sequence at run time). A string's items have no float conversion."""

    def __iter__(self) -> Iterator[_FloatLike]:
        """The items, converted one by one."""

    def __getitem__(self, index: slice, /) -> object:
        """A slice: what a sequence has and a mapping lacks."""

# A list of floats: any sequence (a deque or a one-dimensional numpy array as well as a
# list or a tuple) whose items have a float or an index conversion.
_FloatSequence: TypeAlias = Sequence[_FloatLike] | _SliceableFloats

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
    """An opaque privacy loss distribution (PLD).

    Created by the mechanism and amplification functions; supports privacy-metric
    queries, composition and self-composition (repetition).

    Example:
        >>> import zelko.accounting as za
        >>> pld = za.gaussian_pld(1.1, za.DiscretizationConfig())
        >>> print(pld.epsilon_at(1e-5))
        >>> composed = pld.self_compose(1000)
        >>> print(composed.epsilon_at(1e-5))
    """

    # Not instantiable: calling the class raises TypeError at runtime, so no
    # argument list type-checks here. A value never changes: composition returns a
    # new object.
    def __new__(cls, _: Never, /) -> Self: ...

    def epsilon_at(self, delta: _FloatLike) -> float:
        """The smallest epsilon achieving (epsilon, delta)-DP.

        Args:
            delta: Failure probability, typically 1e-5 to 1e-7.

        Returns:
            float: epsilon; Monte Carlo PLDs return infinity when delta is at or below their
            reported unresolved mass.
        """

    def delta_at(self, epsilon: _FloatLike) -> float:
        """The smallest delta achieving (epsilon, delta)-DP.

        Args:
            epsilon: Privacy loss, >= 0.

        Returns:
            float: delta. It is never below infinity_mass; equality means the tail-truncation
            budget is exhausted, so the true delta may be smaller.
        """

    @property
    def infinity_mass(self) -> float:
        """The worst-case infinity mass over both adjacency types.

        delta_at(epsilon) is never below it; equality means the tail-truncation budget is
        exhausted, so the true delta may be smaller."""

    @property
    def mc_failure_probability(self) -> float:
        """Failure probability of the Monte Carlo confidence event; zero for analytic PLDs.

        A statistical quantity, distinct from the mechanism's delta."""

    @property
    def mc_confidence(self) -> float:
        """Confidence level of the Monte Carlo PLD bound (1 - mc_failure_probability)."""

    @property
    def mc_resolution(self) -> float:
        """Unresolved Monte Carlo mass in delta units; zero for analytic PLDs."""

    def advantage(self) -> float:
        """The total-variation advantage, a float in [0, 1]; lower is more private.
        """

    def beta_at(self, alpha: _FloatLike) -> float:
        """The type-II error beta at a type-I error alpha.

        Args:
            alpha: Type-I error in [0, 1].

        Returns:
            float: beta in [0, 1].
        """

    def risk_at(self, prior: _FloatLike) -> float:
        """The Bayes risk of an optimal adversary.

        Args:
            prior: Prior probability of the first hypothesis, typically 0.5.

        Returns:
            float: the risk, in [0, 0.5].
        """

    def compose(self, other: Pld) -> Pld:
        """Composition with another PLD (running both mechanisms in sequence).

        Returns:
            Pld: a new PLD.

        Raises:
            ValueError: incompatible discretizations or types.
            RuntimeError: an invalid internal state.
        """

    def self_compose(self, count: _IntLike) -> Pld:
        """Composition with itself count times (repetition of the same mechanism).

        Returns:
            Pld: a new PLD.

        Raises:
            ValueError: a count that is not positive.
            OverflowError: a count above 2**32 - 1.
            RuntimeError: exact composition exceeds the bounded FFT size.
        """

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
    """Discretization configuration for PLD computation.

    Args:
        discretization: Grid spacing of the privacy-loss grid; smaller is tighter but slower
            (default 1e-4).
        log_mass_truncation_bound: Natural log of the total tail mass that may be cut when the
            privacy-loss range is chosen (default -50.0).
        mc_resolution: Largest unresolved Monte Carlo mass, in delta units (default 1e-5).
        mc_failure_probability: Failure probability of the simultaneous Monte Carlo confidence
            band (default 1e-6).

    Example:
        >>> from zelko.accounting import DiscretizationConfig, gaussian_pld
        >>> config = DiscretizationConfig(discretization=0.001)
        >>> pld = gaussian_pld(1.1, config=config)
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
def gaussian_pld(noise_multiplier: _FloatLike, config: DiscretizationConfig) -> Pld:
    """PLD of a Gaussian mechanism.

    Args:
        noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise; must be > 0
            (at least 0.000001).
        config: DiscretizationConfig.

    Returns:
        Pld: a symmetric PLD that remembers its noise multiplier.

    Raises:
        ValueError: invalid parameters or configuration.
        RuntimeError: a numerical failure.
    """

def eps_delta_pld(epsilon: _FloatLike, delta: _FloatLike, config: DiscretizationConfig) -> Pld:
    """PLD of an (epsilon, delta)-mechanism.

    Args:
        epsilon: Privacy loss, >= 0 (NaN is refused).
        delta: Failure probability in [0, 1].
        config: DiscretizationConfig.

    Returns:
        Pld: all mass 1 - delta at loss epsilon (rounded up to the grid), delta at infinity.

    Raises:
        ValueError: invalid parameters or configuration.
        RuntimeError: a numerical failure.
    """

def identity_pld(config: DiscretizationConfig) -> Pld:
    """PLD of the identity (zero-privacy-loss) mechanism, the neutral element for composition.

    Args:
        config: DiscretizationConfig.

    Returns:
        Pld: all mass at loss 0.

    Raises:
        ValueError: an invalid configuration.
        RuntimeError: a failed construction.
    """

def non_private_pld(config: DiscretizationConfig) -> Pld:
    """PLD of a non-private mechanism (epsilon = inf, delta = 1), the annihilator of composition.

    Args:
        config: DiscretizationConfig.

    Returns:
        Pld: all mass at +inf.
    """

# Amplification by sampling.
def poisson_pld(base: Pld, rate: _FloatLike) -> Pld:
    """Apply plain Poisson subsampling to an existing PLD.

    The result is the PLD of the base mechanism run on a Poisson subsample, in which
    every record takes part independently with probability rate.

    Args:
        base: Pld of the mechanism on the full data.
        rate: Poisson sampling probability, in (0, 1).

    Returns:
        Pld: the amplified PLD, with both a remove and an add direction.

    Raises:
        TypeError: base is not a Pld.
        ValueError: a rate outside (0, 1), or a base whose grid cannot be rebuilt.
        RuntimeError: a base that is not a valid privacy loss distribution, or a
            numerical failure.
    """

def truncated_poisson_gaussian_pld(
    noise_multiplier: _FloatLike,
    rate: _FloatLike,
    batch_size_max: _IntLike,
    dataset_size: _IntLike,
    config: DiscretizationConfig,
) -> Pld:
    """PLD of a Gaussian mechanism on truncated Poisson batches, as used in DP-SGD.

    Every record is sampled independently with probability rate, and a batch that would
    hold more than batch_size_max records is cut down to batch_size_max. Unlike plain
    Poisson sampling with its variable batch size, the cap gives predictable memory use.

    Args:
        noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise, at least
            0.000001.
        rate: Poisson sampling probability of each record, in (0, 1).
        batch_size_max: The largest batch, at least 1.
        dataset_size: The number of records, at least 1. With batch_size_max >= dataset_size
            no batch is cut and the result is
            poisson_pld(gaussian_pld(noise_multiplier, config), rate).
        config: DiscretizationConfig.

    Returns:
        Pld: the amplified PLD, with both a remove and an add direction.

    Raises:
        ValueError: invalid parameters or configuration.
        RuntimeError: a numerical failure.
    """

def parallel_poisson_gaussian_pld(
    noise_multiplier: _FloatLike,
    rate: _FloatLike,
    microbatches: _IntLike,
    config: DiscretizationConfig,
) -> Pld:
    """PLD of a Gaussian mechanism on the sum of several independent Poisson samples.

    Each of the microbatches takes every record independently with probability rate, and
    the noise is added once to their sum, as in gradient accumulation over microbatches
    or with parallel workers. A record then takes part Binomial(microbatches, rate)
    times, so the mechanism compares a Gaussian mixture against a single Gaussian.

    Args:
        noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise, at least
            0.000001.
        rate: Poisson sampling probability of each microbatch, in (0, 1).
        microbatches: Number of Poisson samples summed before the noise, at least 1;
            with 1 the result is poisson_pld(gaussian_pld(noise_multiplier, config), rate).
        config: DiscretizationConfig.

    Returns:
        Pld: the amplified PLD, with both a remove and an add direction.

    Raises:
        ValueError: invalid parameters or configuration.
        RuntimeError: a numerical failure.
    """

def random_allocation_gaussian_pld(
    noise_multiplier: _FloatLike, t: _IntLike, k: _IntLike, config: DiscretizationConfig
) -> Pld:
    """PLD of the Gaussian mechanism under k-out-of-t random allocation.

    Every record takes part in k of the t steps, chosen uniformly at random. The steps
    are split into k blocks of nearly equal size and the record is placed once in each
    block, at a uniformly random step of it. For k = 1 the result is exact. For k > 1
    it is an upper bound: the k-out-of-t allocation is a mixture of such block
    placements, and by joint convexity of the hockey-stick divergence the mixture is
    no less private than the composition of the blocks. The computation is
    deterministic and does not depend on the number of threads.

    Args:
        noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise; must be > 0.
        t: Number of steps, >= 1.
        k: Number of steps each record takes part in, in [1, t].
        config: DiscretizationConfig. Besides the grid settings, max_conv_grid bounds the
            grids of the per-block sums of likelihood ratios, and so their cost.

    Returns:
        Pld: a PLD with both a remove and an add direction, no more private than the
            mechanism.

    Raises:
        ValueError: a parameter out of range, or a grid too large for max_grid_size.
        RuntimeError: an exact self-composition of the blocks beyond the FFT size limit,
            or a numerical failure.
        MemoryError: grids that do not fit in memory.
    """

# Monte Carlo PLDs of matrix mechanisms, and their transcript corpora. The corpus
# functions have no docstring at run time, so what is said of them here are comments.
def bnb_mc_pld(
    gram: _FloatSequence, num_bins: _IntLike, sigma: _FloatLike, config: DiscretizationConfig
) -> Pld:
    """Monte Carlo PLD of a matrix mechanism under balls-in-bins participation.

    Samples the dominating pair of Algorithm 2 of
    "Near Exact Privacy Amplification for Matrix Mechanisms" (arXiv:2410.06266):
    P = (1/b) sum_i N(m_i, sigma^2 I) against Q = N(0, sigma^2 I), where m_i is the mean
    contributed by participating in bin i and G[i][j] = <m_i, m_j> is their Gram matrix.
    Privacy-loss samples of both directions are drawn from config.seed through a cyclic
    Cholesky factor of G and bounded with confidence 1 - config.mc_failure_probability.

    Args:
        gram: The b x b Gram matrix G, flattened row-major (b * b floats).
        num_bins: The number of bins b, >= 1.
        sigma: The noise multiplier sigma, > 0.
        config: DiscretizationConfig with the discretization and the Monte Carlo
            confidence settings (seed, mc_resolution, mc_failure_probability).

    Returns:
        Pld: an asymmetric Monte Carlo PLD (remove: ln(P/Q) under P; add: ln(Q/P)
            under Q), its unresolved mass at infinity.

    Raises:
        ValueError: invalid parameters or configuration.
        RuntimeError: a numerical failure of sampling or construction (a Gram matrix
            that is not positive semi-definite, a non-finite privacy-loss sample).
        MemoryError: a sample count whose buffers exceed memory.
    """

# Draws the noise-independent part of ``num_samples`` balls-in-bins samples
# for the row-major ``num_bins`` x ``num_bins`` Gram matrix once and keeps it.
#
# Returns the handle for ``bnb_pld_from_transcript_handle``; release it with
# ``drop_bnb_transcript_corpus``.
def register_bnb_transcript_corpus(
    gram: _FloatSequence, num_bins: _IntLike, num_samples: _IntLike, seed: _IntLike
) -> int: ...

# Releases a balls-in-bins transcript corpus; an unknown handle is ignored.
def drop_bnb_transcript_corpus(handle: _IntLike) -> None: ...

# The balls-in-bins Monte Carlo PLD for noise ``sigma`` from a registered
# corpus (same ``gram`` and ``num_bins`` as at registration); equal to
# ``bnb_mc_pld`` when the corpus was drawn with the config's resolved sample
# count and seed.
def bnb_pld_from_transcript_handle(
    handle: _IntLike,
    gram: _FloatSequence,
    num_bins: _IntLike,
    sigma: _FloatLike,
    config: DiscretizationConfig,
) -> Pld: ...

def bandmf_b_min_sep_warm_mc_pld(
    strategy_coef: _FloatSequence,
    n_steps: _IntLike,
    p: _FloatLike,
    sigma: _FloatLike,
    config: DiscretizationConfig,
) -> Pld:
    """Monte Carlo PLD for BandMF with warm-start b-min-sep subsampling (arXiv:2602.09338).

    One distinguished example takes part in iteration t with a per-iteration Poisson
    inclusion probability p, except that two participations are always at least b
    iterations apart (the cooldown chain of Algorithm 2, started from its stationary
    law). The mechanism releases C x + sigma z, with C the n_steps x n_steps banded
    Toeplitz strategy matrix. Privacy-loss samples of both directions are drawn from
    config.seed and bounded with confidence 1 - config.mc_failure_probability.

    Args:
        strategy_coef: First column of the BandMF strategy matrix C; its length is the
            bandwidth b, which is also the minimum separation.
        n_steps: Total number of training iterations n, > 0.
        p: Per-iteration Poisson inclusion probability of Algorithm 2, in (0, 1]. This is
            not the per-example rate p_0; no conversion between the two is offered.
        sigma: Raw noise multiplier, > 0.
        config: DiscretizationConfig with the discretization and the Monte Carlo
            confidence settings (seed, mc_resolution, mc_failure_probability).

    Returns:
        Pld: an asymmetric Monte Carlo PLD, its unresolved mass at infinity.

    Raises:
        ValueError: invalid parameters or configuration.
        RuntimeError: a non-finite privacy-loss sample (for example a NaN sigma) or a
            failed confidence construction.
        MemoryError: a horizon or sample count whose buffers exceed memory.
    """

# Draws the noise-independent part of ``num_samples`` b-min-sep samples
# (participation rows and standard normals) once and keeps it.
#
# Returns the handle for ``bandmf_b_min_sep_pld_from_transcript_handle``;
# release it with ``drop_b_min_sep_transcript_corpus``.
def register_b_min_sep_transcript_corpus(
    strategy_coef: _FloatSequence,
    n_steps: _IntLike,
    p: _FloatLike,
    num_samples: _IntLike,
    seed: _IntLike,
) -> int: ...

# Releases a b-min-sep transcript corpus; an unknown handle is ignored.
def drop_b_min_sep_transcript_corpus(handle: _IntLike) -> None: ...

# The b-min-sep Monte Carlo PLD for noise ``sigma`` from a registered
# corpus; equal to ``bandmf_b_min_sep_warm_mc_pld`` when the corpus was drawn
# with the config's resolved sample count and seed.
def bandmf_b_min_sep_pld_from_transcript_handle(
    handle: _IntLike,
    strategy_coef: _FloatSequence,
    p: _FloatLike,
    sigma: _FloatLike,
    config: DiscretizationConfig,
) -> Pld: ...

def mf_gaussian_pld(
    noise_multiplier: _FloatLike, sensitivity: _FloatLike, config: DiscretizationConfig
) -> Pld:
    """PLD of a matrix factorization Gaussian mechanism.

    The privacy guarantee of the entire training run, accounted as a single Gaussian
    mechanism with effective noise multiplier sigma / S. The sensitivity S is computed
    beforehand from the strategy (BandMF, BLT) and the participation pattern.

    Args:
        noise_multiplier: The raw noise standard deviation sigma before the factorization;
            must be positive.
        sensitivity: The L2 sensitivity S of the encoder matrix; must be positive.
        config: DiscretizationConfig.

    Returns:
        Pld: the PLD of the entire run.

    Raises:
        ValueError: invalid parameters or configuration.
        RuntimeError: a numerical failure.
    """

# Sensitivities of matrix-factorization strategies.
def max_participation_for_linear_fn(
    x: _FloatSequence, min_sep: _IntLike = 1, max_participations: _IntLike | None = None
) -> float:
    """Largest value of the linear function <x, u> over participation patterns u.

    A pattern is a 0/1 vector of length len(x) whose ones lie at least min_sep apart,
    with at most minsep_true_max_participations(len(x), min_sep, max_participations)
    ones; the empty pattern counts, so the result is >= 0 for finite x.

    Args:
        x: list of floats (negative and infinite entries are used as they are).
        min_sep: minimum separation between participations, >= 1 (an empty x
            returns 0.0 whatever min_sep is).
        max_participations: cap on the number of participations, or None for none.

    Returns:
        float: the maximum.

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value.

    Raises:
        ValueError: min_sep is 0 for a non-empty x.
    """

def minsep_true_max_participations(
    n: _IntLike, min_sep: _IntLike, max_participations: _IntLike | None = None
) -> int:
    """Largest number of participations in n rounds, any two at least min_sep apart.

    Args:
        n: number of rounds.
        min_sep: minimum separation, >= 1.
        max_participations: cap, or None for none.

    Returns:
        int: min(ceil(n / min_sep), max_participations).

    Raises:
        ValueError: min_sep is 0.
    """

def single_participation_sensitivity(column_norms: _FloatSequence) -> float:
    """L2 sensitivity when a user takes part in one round only: the largest column norm.

    Args:
        column_norms: list of floats, the column norms of the strategy matrix.

    Returns:
        float: the largest norm (-inf entries are passed over).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here a NaN maximum is refused
    with ValueError like an infinite one.

    Raises:
        ValueError: an empty list, or a maximum that is not finite (an entry that is
            +inf or NaN, or every entry -inf).
    """

def banded_sensitivity(
    gram_diag: _FloatSequence, min_sep: _IntLike = 1, max_participations: _IntLike | None = None
) -> float:
    """Exact L2 sensitivity of a banded strategy (fewer than min_sep bands) from the
    diagonal of its Gram matrix: sqrt(max_participation_for_linear_fn(gram_diag, ...)).

    Args:
        gram_diag: list of floats, the diagonal of C^T C, non-empty.
        min_sep: minimum separation between participations, >= 1.
        max_participations: cap, or None for none.

    Returns:
        float: the sensitivity.

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value.

    Raises:
        ValueError: an empty gram_diag or a min_sep of 0.
        RuntimeError: a negative squared sensitivity.
    """

def general_sensitivity_upper_bound(
    gram_matrix: _FloatSequence,
    n: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
) -> float:
    """Upper bound of the L2 sensitivity for any Gram matrix X = C^T C: the VecSens of the
    per-row VecSens of |X|. O(n^2 k) time, k being the participation count.

    Args:
        gram_matrix: list of n*n floats, row-major.
        n: matrix dimension, > 0.
        min_sep: minimum separation between participations, >= 1.
        max_participations: cap, or None for none.

    Returns:
        float: the bound.

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value.

    Raises:
        ValueError: n is 0, the length is not n*n, or min_sep is 0.
        RuntimeError: a negative squared sensitivity.
    """

def fixed_epoch_sensitivity(
    gram_matrix: _FloatSequence, n: _IntLike, epochs: _IntLike
) -> float:
    """L2 sensitivity when the n rounds are passed over in `epochs` epochs of equal length
    s = n / epochs in a fixed order, so a user in round r is also in r + s, r + 2s, ...:
    the largest sqrt(u_r^T |X| u_r) over the residues r.

    Args:
        gram_matrix: list of n*n floats, X = C^T C row-major.
        n: matrix dimension, > 0.
        epochs: number of epochs, > 0, dividing n.

    Returns:
        float: the sensitivity (inf entries give inf).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value.

    Raises:
        ValueError: n or epochs is 0, epochs does not divide n, or the length is not n*n.
    """

def blt_sensitivity_squared(
    buf_decay: _FloatSequence, output_scale: _FloatSequence, n: _FloatLike
) -> float:
    """Squared L2 sensitivity of a BLT strategy, the lower-triangular Toeplitz matrix
    with first column 1, c_1, c_2, ... where c_k = sum_i output_scale[i] *
    buf_decay[i]^(k-1), following Lemma 5.3 of arXiv:2404.16706:
    1 + sum_i sum_j w_i w_j (1 - (t_i t_j)^m) / (1 - t_i t_j) with m = n - 1
    (a second-order expansion replaces the quotient where t_i t_j is close to 1).

    Args:
        buf_decay: list of floats, the buffer decays t.
        output_scale: list of floats of the same length, the output scales w.
        n: number of iterations, >= 1; float('inf') gives the asymptotic value.

    Returns:
        float: the squared sensitivity; 1.0 for empty lists, inf when a decay lies
        outside [-1, 1].

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value.

    Raises:
        ValueError: lists of different lengths, or a finite n below 1.
    """

def toeplitz_minsep_sensitivity_squared(
    strategy_coef: _FloatSequence,
    n: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
) -> float:
    """Squared L2 sensitivity of a lower-triangular Toeplitz strategy under min-separation
    participation, in closed form (BSR Theorem 2): for a non-negative, non-increasing
    first column the worst pattern is rounds 0, min_sep, 2*min_sep, ... O(n) time.

    Args:
        strategy_coef: list of floats, the first column from the top; non-negative and
            non-increasing (all entries are checked, those beyond n are unused and
            missing ones count as 0).
        n: matrix dimension, > 0.
        min_sep: minimum separation between participations, >= 1.
        max_participations: cap, or None for none.

    Returns:
        float: the squared sensitivity.

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value.

    Raises:
        ValueError: n or min_sep is 0, or a coefficient is negative or larger than
            the one before it.
        MemoryError: n too large to allocate.
    """

def lambda_cgd_sensitivity_squared(
    lambda_: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    momentum: _FloatLike = 0.0,
) -> float:
    """Squared L2 sensitivity of the DP-lambda-CGD strategy C under min-separation
    participation. C is the n_steps x n_steps lower-triangular Toeplitz matrix with
    first column c_t = sum_{k=0..t} lambda_^k * momentum^(t-k); the worst pattern is
    steps 0, min_sep, 2*min_sep, ... (k of them, k = minsep_true_max_participations).
    Without momentum and for k > 10 the closed form of arXiv:2601.22334, Appendix C,
    equation (16) is used (for k*min_sep rows, or for the n_steps rows when a cap
    leaves k*min_sep below n_steps); otherwise the sum over all pairs of
    participations of the exact column inner products.

    Args:
        lambda_: correlation coefficient in [0, 1) (0 is plain noisy SGD).
        n_steps: number of training steps, >= 1.
        min_sep: minimum separation between participations, >= 1.
        max_participations: cap on the number of participations, or None for none.
        momentum: optimizer momentum beta in [0, 1).

    Returns:
        float: the squared sensitivity (0.0 when k is 0).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here a NaN lambda_ or momentum
    is refused with ValueError.

    Raises:
        ValueError: lambda_ or momentum outside [0, 1), n_steps or min_sep of 0.
    """

def lambda_cgd_normalized_sensitivity_squared(
    lambda_: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    momentum: _FloatLike = 0.0,
) -> float:
    """Squared L2 sensitivity of the column-normalized DP-lambda-CGD strategy C*D^-1, D
    the diagonal of the column norms of C (arXiv:2601.22334, Lemma 8, equation (12)):
    the largest value over every participation pattern. Without momentum (or with
    lambda_ = 0) the worst pattern is 0, min_sep, 2*min_sep, ..., and the result is
    the sum over all pairs of them of the normalized column inner products. With both
    non-zero a later or wider-spaced pattern can be worse: the result is then that sum
    where it is the largest to rounding, else an upper bound over all patterns. Up to
    4096 steps the bound met the maximum to rounding on every pattern checked by
    brute force; beyond 4096 steps it takes the largest correlation at each gap and
    can exceed the maximum by up to about 13% (exact for two participations).
    1.0 for a single participation.

    Args:
        lambda_: correlation coefficient in [0, 1).
        n_steps: number of training steps, >= 1.
        min_sep: minimum separation between participations, >= 1.
        max_participations: cap on the number of participations, or None for none.
        momentum: optimizer momentum beta in [0, 1).

    Returns:
        float: the squared sensitivity (0.0 when k is 0).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here a NaN lambda_ or momentum
    is refused with ValueError.

    Raises:
        ValueError: lambda_ or momentum outside [0, 1), n_steps or min_sep of 0.
        MemoryError: too many participations to hold their column norms.
    """

def lambda_cgd_max_column_norm(lambda_: _FloatLike, n_steps: _IntLike) -> float:
    """Largest column norm of the DP-lambda-CGD strategy without momentum: the norm of
    its first column, sqrt((1 - lambda_^(2*n_steps)) / (1 - lambda_^2)).

    Args:
        lambda_: correlation coefficient in [0, 1).
        n_steps: number of training steps, >= 1.

    Returns:
        float: the norm (1.0 for lambda_ = 0).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here a NaN lambda_ is refused
    with ValueError.

    Raises:
        ValueError: lambda_ outside [0, 1) or n_steps of 0.
    """

def lambda_cgd_gram_matrix(
    lambda_: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    normalized: _BoolLike = True,
    momentum: _FloatLike = 0.0,
) -> list[float]:
    """Balls-in-bins Gram matrix of the DP-lambda-CGD strategy C, in the form the gram
    argument of bnb_mc_pld takes. The n_steps steps fall into min_sep bins; a user in
    bin i takes part in steps i, i + min_sep, i + 2*min_sep, ... (one per epoch, at
    most max_participations epochs). Entry (i, j) sums the inner products of columns
    p and q of C over the steps p of bin i and q of bin j (of the column-normalized
    strategy when normalized is true). Pairs of columns whose correlation
    rho^|p-q| / (1 - rho^2), rho = max(lambda_, momentum), is below 1e-15 are left out.

    Args:
        lambda_: correlation coefficient in [0, 1).
        n_steps: number of training steps, >= 1.
        min_sep: number of bins per epoch (the minimum separation), >= 1.
        max_participations: cap on the number of epochs, or None for none.
        normalized: scale every column of C to unit norm first.
        momentum: optimizer momentum beta in [0, 1).

    Returns:
        list of min_sep*min_sep floats, row-major and symmetric (zeros when there are
        no epochs).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here a NaN lambda_ or momentum
    is refused with ValueError.

    Raises:
        ValueError: lambda_ or momentum outside [0, 1), n_steps or min_sep of 0.
        MemoryError: a min_sep*min_sep matrix (or its column norms) too large to hold.
    """

def lambda_cgd_gram_matrix_lr(
    lambda_: _FloatLike,
    momentum: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike,
    max_participations: _IntLike | None,
    normalized: _BoolLike,
    lr_weights: _FloatSequence,
) -> NoReturn:
    """Compatibility stub kept to give old callers of the learning-rate-weighted
    lambda-CGD Gram matrix a migration error: a learning-rate schedule does not
    change the deployed lambda-CGD encoder or noise. Use lambda_cgd_gram_matrix.

    Args:
        lambda_, momentum: floats (not range-checked).
        n_steps, min_sep: non-negative ints (not range-checked).
        max_participations: non-negative int or None.
        normalized: bool.
        lr_weights: list of floats.

    Returns:
        never returns.

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here nothing is computed.

    Raises:
        ValueError: always, once the arguments are converted.
    """

def bisr_sensitivity_squared(
    coefficients: _FloatSequence,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    momentum: _FloatLike = 0.0,
) -> float:
    """Squared L2 sensitivity bound of the BISR strategy C, the inverse of the banded
    lower-triangular Toeplitz matrix with the given coefficients, with momentum. The
    bound is exact when the effective forward coefficients (the first column s of the
    effective strategy, s_t = momentum * s_(t-1) + r_t) are non-negative and
    non-increasing, and for a single participation.

    Args:
        coefficients: list of at least 2 finite floats, |coefficients[0]| >= 1e-30.
        n_steps: number of training steps, >= 1.
        min_sep: minimum separation between participations, >= 1.
        max_participations: cap, or None for none.
        momentum: momentum beta in [0, 1).

    Returns:
        float: the squared sensitivity bound.

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here NaN coefficients or
    momentum are refused with ValueError and non-finite results with RuntimeError.

    Raises:
        ValueError: invalid coefficients, n_steps, min_sep or momentum.
        RuntimeError: a non-finite recurrence value or sensitivity.
    """

def bisr_normalized_sensitivity_squared(
    coefficients: _FloatSequence,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    momentum: _FloatLike = 0.0,
) -> float:
    """Conservative upper bound of the squared L2 sensitivity of the column-normalized
    BISR strategy (every column scaled to unit norm), never above k^2 for k
    participations: 0.0 for k = 0 and 1.0 for k = 1.

    Args:
        coefficients: list of at least 2 finite floats, |coefficients[0]| >= 1e-30.
        n_steps: number of training steps, >= 1.
        min_sep: minimum separation between participations, >= 1.
        max_participations: cap, or None for none.
        momentum: momentum beta in [0, 1).

    Returns:
        float: the squared sensitivity bound.

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here NaN coefficients or
    momentum are refused with ValueError and non-finite results with RuntimeError.

    Raises:
        ValueError: invalid coefficients, n_steps, min_sep or momentum.
        RuntimeError: a non-finite recurrence value, prefix norm or sensitivity.
    """

def bisr_gram_matrix(
    coefficients: _FloatSequence,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    normalized: _BoolLike = True,
    momentum: _FloatLike = 0.0,
) -> list[float]:
    """Balls-in-bins Gram matrix of the BISR strategy C (the inverse of the banded
    lower-triangular Toeplitz matrix with the given coefficients, with momentum).
    The n_steps steps fall into min_sep bins; a user in bin i takes part in steps
    i, i + min_sep, i + 2*min_sep, ... (one per epoch). Entry (i, j) sums, over the
    steps p of bin i and q of bin j, the absolute products of the entries of columns
    p and q of C that share a row.

    Args:
        coefficients: list of at least 2 finite floats, |coefficients[0]| >= 1e-30.
        n_steps: number of training steps, >= 1.
        min_sep: number of bins per epoch (the minimum separation), >= 1.
        max_participations: number of epochs, or None to infer it as
            ceil(n_steps / min_sep).
        normalized: use the column-normalized strategy (every column of C scaled to
            unit norm) if True.
        momentum: momentum beta in [0, 1).

    Returns:
        list of min_sep * min_sep floats: the symmetric min_sep x min_sep matrix,
        flattened row-major (the form the balls-in-bins functions take as gram).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here NaN coefficients or
    momentum are refused with ValueError and non-finite results with RuntimeError.

    Raises:
        ValueError: invalid coefficients, n_steps, min_sep or momentum.
        RuntimeError: a non-finite recurrence value, an invalid column norm or a
            non-finite entry.
        MemoryError: min_sep * min_sep entries or n_steps too large to allocate.
    """

def bisr_gram_matrix_lr(
    coefficients: _FloatSequence,
    momentum: _FloatLike,
    n_steps: _IntLike,
    min_sep: _IntLike,
    max_participations: _IntLike | None,
    normalized: _BoolLike,
    lr_weights: _FloatSequence,
) -> NoReturn:
    """Compatibility function for the learning-rate-weighted BISR Gram matrix, kept so
    that old callers get a migration error: a learning-rate schedule does not alter
    the deployed BISR encoder or noise, so recalibrate with bisr_gram_matrix, or use
    BandMF/BLT for a schedule-shaped workload.

    Args:
        coefficients: list of floats, the BISR coefficients.
        momentum: momentum beta.
        n_steps: number of training steps.
        min_sep: number of bins per epoch.
        max_participations: number of epochs, or None.
        normalized: bool, column normalization.
        lr_weights: list of floats, per-step learning-rate weights of length n_steps.

    Returns:
        never returns normally.

    Raises:
        ValueError: always, once the arguments have been converted.
    """

def toeplitz_gram_matrix(
    strategy_coef: _FloatSequence,
    n_steps: _IntLike,
    min_sep: _IntLike = 1,
    max_participations: _IntLike | None = None,
    normalized: _BoolLike = True,
) -> list[float]:
    """Balls-in-bins Gram matrix of a banded lower-triangular Toeplitz strategy whose
    optimized forward coefficients are known directly, as for BandMF and BLT
    strategies. C has the first column |strategy_coef| (entries beyond n_steps - 1
    unused). The n_steps steps fall into min_sep bins; a user in bin i takes part in
    steps i, i + min_sep, ... (one per epoch). Entry (i, j) sums the inner products
    of columns p and q of C over the steps p of bin i and q of bin j.

    Args:
        strategy_coef: non-empty list of finite floats, strategy_coef[0] != 0.
        n_steps: number of training steps, >= 1.
        min_sep: number of bins per epoch (the minimum separation), >= 1.
        max_participations: number of epochs, or None to infer it as
            ceil(n_steps / min_sep).
        normalized: scale every column of C to unit norm first (column
            normalization) if True.

    Returns:
        list of min_sep * min_sep floats: the symmetric min_sep x min_sep matrix,
        flattened row-major (the form the balls-in-bins functions take as gram).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here NaN coefficients are
    refused with ValueError and non-finite entries with RuntimeError.

    Raises:
        ValueError: invalid strategy_coef, n_steps or min_sep.
        RuntimeError: a non-finite entry.
        MemoryError: min_sep * min_sep entries too large to allocate.
    """

def bisr_strategy_coefficients(coefficients: _FloatSequence, n: _IntLike) -> list[float]:
    """First column of the BISR strategy C, the inverse of the banded lower-triangular
    Toeplitz matrix with the given coefficients (no momentum).

    Args:
        coefficients: list of at least 2 finite floats, |coefficients[0]| >= 1e-30.
        n: number of entries, >= 1.

    Returns:
        list of n floats.

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value. Here NaN coefficients are
    refused with ValueError and non-finite entries with RuntimeError.

    Raises:
        ValueError: invalid coefficients or an n of 0.
        RuntimeError: a non-finite entry.
    """

def adaclip_sensitivity(
    noise_multiplier: _FloatLike, quantile_noise_std: _FloatLike, num_groups: _IntLike = 1
) -> float:
    """Combined L2 sensitivity of a training step with adaptive clipping, which releases
    the clipped gradient with noise multiplier z together with K independent noisy
    quantile estimates of noise standard deviation sigma_b:
    z_tilde = sqrt(1 / z^2 + K / (4 * sigma_b^2)).

    Args:
        noise_multiplier: z.
        quantile_noise_std: sigma_b.
        num_groups: K, the number of quantile estimates (0 to 4294967295).

    Returns:
        float: z_tilde. No value is checked: z = 0 gives inf, sigma_b = 0 gives inf
        (NaN for K = 0).

    NaN rule: a NaN that takes part in the computation makes the result NaN; it is
    never skipped in favour of a smaller finite value.

    Raises:
        OverflowError: num_groups negative or above 4294967295.
    """
