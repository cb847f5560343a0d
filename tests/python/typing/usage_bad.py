"""Misuse that the stubs must reject: `mypy --strict` has to fail on exactly the
lines marked `# E: <error code>`, with that code, and on no other line.

Each marked line also fails at run time (TypeError, AttributeError or the like);
the file is only type-checked, never run.
"""

import zelko_accounting
import zelko.accounting as za

cfg = za.DiscretizationConfig()
pld = za.gaussian_pld(1.0, cfg)

# Wrong argument types and counts.
za.gaussian_pld("1.1", cfg)  # E: arg-type
za.gaussian_pld(1.1)  # E: call-arg
za.gaussian_pld(1.1, config=None)  # E: arg-type
za.gaussian_pld(1.1, cfg, sigma=1.0)  # E: call-arg
za.gaussian_pld(1.1, cfg, 3)  # E: call-arg
za.DiscretizationConfig(seed=1.5)  # E: arg-type
za.DiscretizationConfig(max_grid_size=None)  # E: arg-type
za.DiscretizationConfig(1e-3, -40.0, 1000, 1e-12, 7, 1024, 1e-5, 1e-6, 0)  # E: call-arg
za.poisson_pld(cfg, 0.1)  # E: arg-type
za.banded_sensitivity("1.0, 2.0")  # E: arg-type
za.banded_sensitivity([1.0], min_sep=None)  # E: arg-type
za.banded_sensitivity({1.0: 2.0})  # E: arg-type
za.toeplitz_gram_matrix([1.0], 4, normalized=1)  # E: arg-type
za.minsep_true_max_participations(10)  # E: call-arg
za.drop_bnb_transcript_corpus(None)  # E: arg-type
za.adaclip_sensitivity(1.0, 1.0, num_groups=None)  # E: arg-type
zelko_accounting.lambda_cgd_sensitivity_squared([0.5], 4)  # E: arg-type

# Methods and properties.
pld.epsilon_at("1e-5")  # E: arg-type
pld.epsilon_at(eps=1e-5)  # E: call-arg
pld.advantage(0.5)  # E: call-arg
pld.compose(1)  # E: arg-type
pld.self_compose(2.0)  # E: arg-type
pld.infinity_mass = 0.0  # E: misc
cfg.seed = 3  # E: misc

# Operators: counts are ints, composition needs two PLDs, configs are unordered.
pld * 2.5  # E: operator
pld * pld  # E: operator
pld | 1  # E: operator
1 | pld  # E: operator
cfg < cfg  # E: operator

# Results have the types the runtime returns.
bound: int = za.banded_sensitivity([1.0])  # E: assignment
gram: str = za.lambda_cgd_gram_matrix(0.5, 4)  # E: assignment
handle: str = za.register_bnb_transcript_corpus([1.0], 1, 100, 0)  # E: assignment
dropped = za.drop_bnb_transcript_corpus(1)  # E: func-returns-value

# The class cannot be instantiated or subclassed; the fault class is no attribute.
za.Pld()  # E: call-arg
za.Pld(pld)  # E: arg-type


class Sub(za.DiscretizationConfig):  # E: misc
    pass


za.InternalFault  # E: attr-defined

# Last: this one never returns, so mypy would skip whatever followed it.
za.bisr_gram_matrix_lr([1.0], 0.0, 4, 1, None, True)  # E: call-arg
