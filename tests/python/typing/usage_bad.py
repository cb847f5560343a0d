"""Misuse that the stubs must reject: `mypy --strict` has to fail on exactly the
lines marked `# E: <error code>`, with that code, and on no other line; pyright in
strict mode on exactly the lines whose marker goes on with `; P: <rule>[, <rule>]`,
with those rules. A line without the pyright part is one that pyright accepts.

Each marked line also fails at run time (TypeError, AttributeError or the like);
the file is only type-checked, never run, so its bare expressions are meant.
"""

# pyright: reportUnusedExpression=false

import numpy as np

import zelko_accounting
import zelko.accounting as za

cfg = za.DiscretizationConfig()
pld = za.gaussian_pld(1.0, cfg)

# Wrong argument types and counts.
za.gaussian_pld("1.1", cfg)  # E: arg-type; P: reportArgumentType
za.gaussian_pld(1.1)  # E: call-arg; P: reportCallIssue
za.gaussian_pld(1.1, config=None)  # E: arg-type; P: reportArgumentType
za.gaussian_pld(1.1, cfg, sigma=1.0)  # E: call-arg; P: reportCallIssue
za.gaussian_pld(1.1, cfg, 3)  # E: call-arg; P: reportCallIssue
za.DiscretizationConfig(seed=1.5)  # E: arg-type; P: reportArgumentType
za.DiscretizationConfig(max_grid_size=None)  # E: arg-type; P: reportArgumentType
za.DiscretizationConfig(1e-3, -40.0, 1000, 1e-12, 7, 1024, 1e-5, 1e-6, 0)  # E: call-arg; P: reportCallIssue
za.poisson_pld(cfg, 0.1)  # E: arg-type; P: reportArgumentType
za.banded_sensitivity("1.0, 2.0")  # E: arg-type; P: reportArgumentType
za.banded_sensitivity([1.0], min_sep=None)  # E: arg-type; P: reportArgumentType
za.banded_sensitivity({1.0: 2.0})  # E: arg-type; P: reportArgumentType
za.toeplitz_gram_matrix([1.0], 4, normalized=1)  # E: arg-type; P: reportArgumentType
za.minsep_true_max_participations(10)  # E: call-arg; P: reportCallIssue
za.drop_bnb_transcript_corpus(None)  # E: arg-type; P: reportArgumentType
za.adaclip_sensitivity(1.0, 1.0, num_groups=None)  # E: arg-type; P: reportArgumentType
zelko_accounting.lambda_cgd_sensitivity_squared([0.5], 4)  # E: arg-type; P: reportArgumentType

# Methods and properties.
pld.epsilon_at("1e-5")  # E: arg-type; P: reportArgumentType
pld.epsilon_at(eps=1e-5)  # E: call-arg; P: reportCallIssue
pld.advantage(0.5)  # E: call-arg; P: reportCallIssue
pld.compose(1)  # E: arg-type; P: reportArgumentType
pld.self_compose(2.0)  # E: arg-type; P: reportArgumentType
pld.infinity_mass = 0.0  # E: misc; P: reportAttributeAccessIssue
cfg.seed = 3  # E: misc; P: reportAttributeAccessIssue

# Operators: counts are ints, composition needs two PLDs, configs are unordered.
pld * 2.5  # E: operator; P: reportOperatorIssue
pld * pld  # E: operator; P: reportOperatorIssue
pld | 1  # E: operator; P: reportOperatorIssue
1 | pld  # E: operator; P: reportOperatorIssue
cfg < cfg  # E: operator; P: reportOperatorIssue

# numpy values where the runtime refuses them: only numpy's bool is a bool, a float
# scalar is no count, and a sequence of floats has items with a float conversion.
za.toeplitz_gram_matrix([1.0], 4, normalized=np.int64(1))  # E: arg-type; P: reportArgumentType
za.lambda_cgd_gram_matrix(0.5, 4, normalized=np.array([True]))  # E: arg-type; P: reportArgumentType
za.lambda_cgd_gram_matrix(0.5, 4, normalized=1.0)  # E: arg-type; P: reportArgumentType
za.DiscretizationConfig(seed=np.float64(7.0))  # E: arg-type; P: reportArgumentType
pld.self_compose(np.float32(2.0))  # E: arg-type; P: reportArgumentType
pld * np.float64(2.0)  # E: operator; P: reportOperatorIssue
za.gaussian_pld(1j, cfg)  # E: arg-type; P: reportArgumentType
words = ["1.0", "2.0"]
za.banded_sensitivity(words)  # E: arg-type; P: reportArgumentType
za.banded_sensitivity(x for x in [1.0])  # E: arg-type; P: reportArgumentType
za.banded_sensitivity({1.0, 2.0})  # E: arg-type; P: reportArgumentType

# Results have the types the runtime returns.
bound: int = za.banded_sensitivity([1.0])  # E: assignment; P: reportAssignmentType
gram: str = za.lambda_cgd_gram_matrix(0.5, 4)  # E: assignment; P: reportAssignmentType
handle: str = za.register_bnb_transcript_corpus([1.0], 1, 100, 0)  # E: assignment; P: reportAssignmentType
dropped = za.drop_bnb_transcript_corpus(1)  # E: func-returns-value

# The class cannot be instantiated or subclassed; the fault class is no attribute.
za.Pld()  # E: call-arg; P: reportCallIssue
za.Pld(pld)  # E: arg-type; P: reportArgumentType


class Sub(za.DiscretizationConfig):  # E: misc; P: reportGeneralTypeIssues
    pass


za.InternalFault  # E: attr-defined; P: reportAttributeAccessIssue, reportUnknownMemberType

# Last: this one never returns, so mypy would skip whatever followed it.
za.bisr_gram_matrix_lr([1.0], 0.0, 4, 1, None, True)  # E: call-arg; P: reportCallIssue
