"""Typed use of the whole API: must pass `mypy --strict` and pyright in strict mode,
and runs as written.

assert_type pins each result type; keyword arguments pin the parameter names.
The Monte Carlo calls use a coarse resolution so that they draw few samples.
"""

from array import array
from collections import deque
from typing import assert_type

import numpy as np

import zelko_accounting
import zelko.accounting as za

cfg = za.DiscretizationConfig(discretization=1e-3)
assert_type(cfg, za.DiscretizationConfig)
full = za.DiscretizationConfig(1e-3, -40.0, 100000, 1e-12, 7, 1024, 0.05, 0.01)
coarse = za.DiscretizationConfig(
    discretization=1e-2,
    log_mass_truncation_bound=-30.0,
    max_grid_size=100000,
    tail_mass_truncation=1e-12,
    seed=3,
    max_conv_grid=1024,
    mc_resolution=0.05,
    mc_failure_probability=0.01,
)
assert_type(cfg.discretization, float)
assert_type(cfg.log_mass_truncation_bound, float)
assert_type(cfg.max_grid_size, int)
assert_type(cfg.max_conv_grid, int)
assert_type(cfg.tail_mass_truncation, float)
assert_type(cfg.seed, int)
assert_type(cfg.mc_resolution, float)
assert_type(cfg.mc_failure_probability, float)
assert_type(coarse.resolved_num_mc_samples, int)
assert_type(cfg == full, bool)
assert_type(cfg != 5, bool)
assert_type(hash(cfg), int)
assert_type(repr(cfg), str)
settings: dict[za.DiscretizationConfig, str] = {cfg: "fine", coarse: "coarse"}

# The native module and the package are the same objects under two names.
gauss = zelko_accounting.gaussian_pld(noise_multiplier=1.1, config=cfg)
assert_type(gauss, za.Pld)
assert_type(za.eps_delta_pld(epsilon=1.0, delta=1e-6, config=cfg), za.Pld)
assert_type(za.identity_pld(config=cfg), za.Pld)
assert_type(za.non_private_pld(cfg), za.Pld)

# Queries and properties.
assert_type(gauss.epsilon_at(delta=1e-5), float)
assert_type(gauss.delta_at(epsilon=1.0), float)
assert_type(gauss.advantage(), float)
assert_type(gauss.beta_at(alpha=0.1), float)
assert_type(gauss.risk_at(prior=0.5), float)
assert_type(gauss.infinity_mass, float)
assert_type(gauss.mc_failure_probability, float)
assert_type(gauss.mc_confidence, float)
assert_type(gauss.mc_resolution, float)
assert_type(str(gauss), str)
assert_type(repr(gauss), str)

# Composition: methods and operators.
assert_type(gauss.compose(other=gauss), za.Pld)
assert_type(gauss.self_compose(count=3), za.Pld)
assert_type(gauss * 3, za.Pld)
assert_type(3 * gauss, za.Pld)
assert_type(gauss * True, za.Pld)
assert_type(gauss | gauss, za.Pld)
acc = gauss
acc *= 2
acc |= gauss
assert_type(acc, za.Pld)

# Amplification.
assert_type(za.poisson_pld(base=gauss, rate=0.01), za.Pld)
assert_type(
    za.truncated_poisson_gaussian_pld(
        noise_multiplier=1.1, rate=0.01, batch_size_max=200, dataset_size=10000, config=cfg
    ),
    za.Pld,
)
assert_type(
    za.parallel_poisson_gaussian_pld(noise_multiplier=1.1, rate=0.01, microbatches=2, config=cfg),
    za.Pld,
)
assert_type(
    za.random_allocation_gaussian_pld(noise_multiplier=1.1, t=10, k=1, config=coarse), za.Pld
)
assert_type(za.mf_gaussian_pld(noise_multiplier=1.1, sensitivity=1.0, config=cfg), za.Pld)

# Monte Carlo PLDs and transcript corpora; any sequence of floats will do.
gram = (1.0, 0.5, 0.5, 1.0)
assert_type(za.bnb_mc_pld(gram=deque(gram), num_bins=2, sigma=1.0, config=coarse), za.Pld)
assert_type(za.bnb_mc_pld(gram=array("d", gram), num_bins=2, sigma=1.0, config=coarse), za.Pld)
assert_type(za.bnb_mc_pld(gram=gram, num_bins=2, sigma=1.0, config=coarse), za.Pld)
bnb = za.register_bnb_transcript_corpus(gram=list(gram), num_bins=2, num_samples=coarse.resolved_num_mc_samples, seed=1)
assert_type(bnb, int)
assert_type(
    za.bnb_pld_from_transcript_handle(handle=bnb, gram=gram, num_bins=2, sigma=1.0, config=coarse),
    za.Pld,
)
assert_type(za.drop_bnb_transcript_corpus(handle=bnb), None)
coef = [1.0, 0.5]
assert_type(
    za.bandmf_b_min_sep_warm_mc_pld(strategy_coef=coef, n_steps=4, p=0.5, sigma=1.0, config=coarse),
    za.Pld,
)
bms = za.register_b_min_sep_transcript_corpus(
    strategy_coef=coef, n_steps=4, p=0.5, num_samples=coarse.resolved_num_mc_samples, seed=1
)
assert_type(bms, int)
assert_type(
    za.bandmf_b_min_sep_pld_from_transcript_handle(
        handle=bms, strategy_coef=coef, p=0.5, sigma=1.0, config=coarse
    ),
    za.Pld,
)
assert_type(za.drop_b_min_sep_transcript_corpus(handle=bms), None)

# Sensitivities; max_participations takes None for "not given".
assert_type(za.max_participation_for_linear_fn(x=[1.0, 2.0, 3.0]), float)
assert_type(za.max_participation_for_linear_fn([1.0, 2.0], 2, None), float)
assert_type(za.minsep_true_max_participations(n=10, min_sep=3, max_participations=2), int)
assert_type(za.single_participation_sensitivity(column_norms=[1.0, 2.0]), float)
assert_type(za.banded_sensitivity(gram_diag=[1.0, 1.0], min_sep=1, max_participations=None), float)
identity2 = [1.0, 0.0, 0.0, 1.0]
assert_type(
    za.general_sensitivity_upper_bound(gram_matrix=identity2, n=2, min_sep=1, max_participations=2),
    float,
)
assert_type(za.fixed_epoch_sensitivity(gram_matrix=identity2, n=2, epochs=1), float)
assert_type(za.blt_sensitivity_squared(buf_decay=[0.5], output_scale=[1.0], n=float("inf")), float)
assert_type(
    za.toeplitz_minsep_sensitivity_squared(
        strategy_coef=coef, n=4, min_sep=1, max_participations=None
    ),
    float,
)
assert_type(
    za.lambda_cgd_sensitivity_squared(
        lambda_=0.5, n_steps=4, min_sep=1, max_participations=None, momentum=0.0
    ),
    float,
)
assert_type(za.lambda_cgd_normalized_sensitivity_squared(0.5, 4), float)
assert_type(za.lambda_cgd_max_column_norm(lambda_=0.5, n_steps=4), float)
assert_type(
    za.lambda_cgd_gram_matrix(
        lambda_=0.5, n_steps=4, min_sep=1, max_participations=None, normalized=True, momentum=0.0
    ),
    list[float],
)
try:
    za.lambda_cgd_gram_matrix_lr(
        lambda_=0.5,
        momentum=0.0,
        n_steps=4,
        min_sep=1,
        max_participations=None,
        normalized=False,
        lr_weights=[1.0] * 4,
    )
except ValueError:
    pass  # never returns: it only explains what to use instead
assert_type(
    za.bisr_sensitivity_squared(
        coefficients=[1.0, -0.5], n_steps=4, min_sep=1, max_participations=None, momentum=0.0
    ),
    float,
)
assert_type(za.bisr_normalized_sensitivity_squared([1.0, -0.5], 4), float)
assert_type(
    za.bisr_gram_matrix(
        coefficients=[1.0, -0.5],
        n_steps=4,
        min_sep=1,
        max_participations=None,
        normalized=True,
        momentum=0.0,
    ),
    list[float],
)
try:
    za.bisr_gram_matrix_lr(
        coefficients=[1.0, -0.5],
        momentum=0.0,
        n_steps=4,
        min_sep=2,
        max_participations=None,
        normalized=True,
        lr_weights=[1.0] * 4,
    )
except ValueError:
    pass  # never returns: it only explains what to use instead
assert_type(
    za.toeplitz_gram_matrix(
        strategy_coef=coef, n_steps=4, min_sep=1, max_participations=None, normalized=True
    ),
    list[float],
)
assert_type(za.bisr_strategy_coefficients(coefficients=[1.0, -0.5], n=4), list[float])
assert_type(
    za.adaclip_sensitivity(noise_multiplier=1.0, quantile_noise_std=10.0, num_groups=2), float
)

names: list[str] = za.__all__ + zelko_accounting.__all__

# numpy values go wherever the runtime converts them: scalars with a float or an index
# conversion, numpy's bool for a bool, and one-dimensional arrays for sequences of floats.
seeded = za.DiscretizationConfig(seed=np.int64(7), max_grid_size=np.uint32(100000))
assert_type(seeded, za.DiscretizationConfig)
narrow = za.gaussian_pld(np.float32(1.0), cfg)
assert_type(narrow, za.Pld)
assert_type(za.gaussian_pld(noise_multiplier=np.float64(1.1), config=cfg), za.Pld)
assert_type(narrow.epsilon_at(np.float32(1e-5)), float)
assert_type(narrow * np.int64(10), za.Pld)
assert_type(np.int64(10) * narrow, za.Pld)
assert_type(narrow.self_compose(np.int64(10)), za.Pld)
assert_type(za.poisson_pld(narrow, np.float64(0.01)), za.Pld)
assert_type(
    za.random_allocation_gaussian_pld(1.1, np.int64(10), np.int32(1), coarse), za.Pld
)
assert_type(za.banded_sensitivity(np.array([1.0, 0.5, 0.25]), min_sep=2), float)
assert_type(za.banded_sensitivity([1.0, 0.5, 0.25], min_sep=np.int64(2)), float)
decay = np.linspace(1.0, 0.1, 10)
assert_type(za.max_participation_for_linear_fn(decay, min_sep=np.int64(3)), float)
assert_type(za.single_participation_sensitivity(decay), float)
assert_type(
    za.toeplitz_minsep_sensitivity_squared(decay, 20, min_sep=np.int64(2)), float
)
assert_type(za.general_sensitivity_upper_bound(np.eye(4).ravel(), 4), float)
assert_type(za.fixed_epoch_sensitivity(np.eye(4).ravel(), np.int64(4), np.int64(2)), float)
assert_type(
    za.blt_sensitivity_squared(np.array([0.5, 0.25]), np.array([1.0, 0.5]), 1000), float
)
gram_2d = np.array([[1.0, 0.5], [0.5, 1.0]])
assert_type(za.bnb_mc_pld(gram_2d.ravel(), 2, np.float64(1.0), coarse), za.Pld)
assert_type(
    za.toeplitz_gram_matrix(decay, 4, min_sep=np.int64(2), normalized=np.bool_(False)),
    list[float],
)
assert_type(
    za.lambda_cgd_gram_matrix(np.float64(0.5), np.int64(4), normalized=np.bool_(True)),
    list[float],
)
assert_type(za.bisr_strategy_coefficients(np.array([1.0, -0.5]), np.int64(4)), list[float])
