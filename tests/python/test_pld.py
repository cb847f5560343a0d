"""The Pld class, the simple mechanism functions and the composition operators."""

import math

import pytest

import zelko_accounting as z

CFG = z.DiscretizationConfig()


def test_identity_and_non_private():
    identity = z.identity_pld(CFG)
    assert repr(identity) == "Pld(symmetric, 1 bins)"
    assert str(identity) == "Pld(eps(1e-5)=0.000000)"
    assert identity.infinity_mass == 0.0 and identity.delta_at(0.0) == 0.0
    assert identity.advantage() == 0.0
    non_private = z.non_private_pld(CFG)
    assert str(non_private) == "Pld(eps(1e-5)=inf)"
    assert non_private.epsilon_at(1e-5) == math.inf
    assert non_private.infinity_mass == 1.0 and non_private.delta_at(5.0) == 1.0
    for pld in (identity, non_private):
        assert (pld.mc_failure_probability, pld.mc_confidence, pld.mc_resolution) == (0.0, 1.0, 0.0)


def test_eps_delta_pld_places_its_atom_by_rounding_up():
    pld = z.eps_delta_pld(1.0, 1e-6, CFG)
    assert pld.infinity_mass == 1e-6
    # delta(eps) = delta + (1 - delta)(1 - e^(eps - 1)) below the atom, delta above it.
    assert pld.delta_at(1.0) == pytest.approx(1e-6, abs=1e-18)
    assert pld.delta_at(0.5) == pytest.approx(1e-6 + (1 - 1e-6) * -math.expm1(-0.5), rel=1e-12)
    # 0.3 / 1e-4 = 2999.9999999999995 rounds up to index 3000: loss 0.3 exactly.
    assert z.eps_delta_pld(0.3, 0.0, CFG).delta_at(0.2999) > 0.0
    assert z.eps_delta_pld(0.3, 0.0, CFG).delta_at(0.3) == 0.0
    one = z.eps_delta_pld(2.0, 1.0, CFG)
    assert one.infinity_mass == 1.0 and one.epsilon_at(0.5) == math.inf


@pytest.mark.parametrize(
    "epsilon, delta, config, message",
    [
        (-0.1, 0.0, CFG, "Invalid parameter: epsilon must be non-negative, got -0.1"),
        (-math.inf, 0.0, CFG, "Invalid parameter: epsilon must be non-negative, got -inf"),
        (math.nan, 0.0, CFG, "Invalid parameter: epsilon must not be NaN, got NaN"),
        (1.0, 1.5, CFG, "Invalid parameter: delta must be in [0, 1], got 1.5"),
        (1.0, -0.5, CFG, "Invalid parameter: delta must be in [0, 1], got -0.5"),
        (1.0, math.nan, CFG, "Invalid parameter: delta must be in [0, 1], got NaN"),
        (-1.0, math.nan, CFG, "Invalid parameter: epsilon must be non-negative, got -1"),
        (1.0, 0.0, z.DiscretizationConfig(discretization=math.nan),
         "Invalid parameter: discretization must be finite, got NaN"),
        (1.0, 0.0, z.DiscretizationConfig(discretization=math.inf),
         "Invalid parameter: discretization must be finite, got inf"),
    ],
)
def test_eps_delta_pld_refusals(epsilon, delta, config, message):
    with pytest.raises(ValueError) as info:
        z.eps_delta_pld(epsilon, delta, config)
    assert str(info.value) == message


def test_infinite_epsilon_saturates_the_index_without_faulting():
    pld = z.eps_delta_pld(math.inf, 0.25, CFG)
    assert pld.infinity_mass == 0.25
    assert pld.epsilon_at(0.3) > 1e14
    assert pld.delta_at(1e300) == 0.25


def test_query_arguments():
    pld = z.eps_delta_pld(1.0, 1e-6, CFG)
    assert pld.epsilon_at(delta=1e-5) == pld.epsilon_at(1e-5)
    with pytest.raises(TypeError) as info:
        pld.epsilon_at("x")
    assert info.value.__notes__ == ["while processing 'delta'"]
    with pytest.raises(TypeError) as info:
        pld.epsilon_at()
    assert str(info.value) == "Pld.epsilon_at() missing 1 required positional argument: 'delta'"
    with pytest.raises(TypeError):
        pld.advantage(1)
    assert pld != z.eps_delta_pld(1.0, 1e-6, CFG)


def test_methods_and_properties_in_order():
    members = [n for n in vars(z.Pld) if not n.startswith("__")]
    assert members == ["epsilon_at", "delta_at", "advantage", "beta_at", "risk_at", "compose",
                       "self_compose", "infinity_mass", "mc_failure_probability",
                       "mc_confidence", "mc_resolution"]
    assert z.Pld.advantage.__text_signature__ == "($self)"
    assert z.Pld.compose.__text_signature__ == "($self, other)"
    assert z.Pld.epsilon_at.__text_signature__ == "(self, delta)"


# ---------------------------------------------------------------------------
# Composition operators


@pytest.fixture
def a():
    return z.eps_delta_pld(0.5, 1e-3, CFG)


def values(pld):
    return [pld.delta_at(e) for e in (0.0, 0.4, 1.0, 1.5, 3.0)]


def test_multiply_and_self_compose_agree(a):
    assert values(a * 3) == values(3 * a) == values(a.self_compose(3))
    assert values(a * True) == values(a)
    # Three (0.5, 1e-3) mechanisms: an atom at 1.5, 1 - (1 - 1e-3)^3 at infinity.
    assert (a * 3).infinity_mass == pytest.approx(1 - (1 - 1e-3) ** 3, rel=1e-9)
    assert (a * 3).delta_at(1.5) == pytest.approx(1 - (1 - 1e-3) ** 3, rel=1e-9)


def test_or_and_compose_agree(a):
    b = z.eps_delta_pld(0.25, 0.0, CFG)
    assert values(a | b) == values(a.compose(b))
    assert (a | b).delta_at(0.75) == pytest.approx(1e-3, rel=1e-9)


@pytest.mark.parametrize(
    "op, exc, message",
    [
        (lambda a: a * 0, ValueError, "count must be greater than zero"),
        (lambda a: a * -5, ValueError, "count must be greater than zero"),
        (lambda a: -5 * a, ValueError, "count must be greater than zero"),
        (lambda a: a.self_compose(0), ValueError, "count must be greater than zero"),
        (lambda a: a * 2**32, OverflowError, "count must not exceed 4294967295"),
        (lambda a: a.self_compose(2**32), OverflowError, "count must not exceed 4294967295"),
        (lambda a: a * 2**63, TypeError, None),
        (lambda a: a * 2.5, TypeError, None),
        (lambda a: a * a, TypeError, None),
        (lambda a: a * "x", TypeError, None),
        (lambda a: a | 1, TypeError, None),
        (lambda a: 1 | a, TypeError, None),
    ],
)
def test_operator_errors(a, op, exc, message):
    with pytest.raises(exc) as info:
        op(a)
    # None: the interpreter's own operand-type TypeError.
    if message is not None:
        assert str(info.value) == message


def test_method_argument_errors(a):
    with pytest.raises(OverflowError) as info:
        a.self_compose(2**63)
    assert info.value.__notes__ == ["while processing 'count'"]
    with pytest.raises(TypeError) as info:
        a.self_compose(2.0)
    assert info.value.__notes__ == ["while processing 'count'"]
    with pytest.raises(TypeError) as info:
        a.compose(1)
    assert str(info.value) == "'int' object is not an instance of 'Pld'"
    assert info.value.__notes__ == ["while processing 'other'"]


def test_mismatched_grids(a):
    b = z.eps_delta_pld(0.5, 1e-3, z.DiscretizationConfig(discretization=3e-4))
    for op in (lambda: a | b, lambda: a.compose(b)):
        with pytest.raises(ValueError) as info:
            op()
        assert str(info.value) == "Discretization intervals differ: 0.0001 != 0.0003"


def test_operands_are_unchanged(a):
    before = values(a)
    alias = a
    a *= 2
    assert alias is not a
    assert values(alias) == before
    _ = alias | a
    assert values(alias) == before


@pytest.mark.parametrize(
    "build",
    [
        lambda: z.gaussian_pld(1.0, CFG),
        lambda: z.poisson_pld(z.gaussian_pld(1.0, CFG), 0.01),
        lambda: z.eps_delta_pld(1.0, 1e-6, CFG),
        lambda: z.non_private_pld(CFG),
    ],
    ids=["gaussian", "subsampled", "eps_delta", "non_private"],
)
def test_a_nan_question_gets_a_nan_answer(build):
    # The infinity mass would read as a strong guarantee for a question
    # that has no answer; every NaN query answers NaN instead.
    pld = build()
    assert math.isnan(pld.delta_at(math.nan))
    assert math.isnan(pld.epsilon_at(math.nan))
    assert math.isnan(pld.risk_at(math.nan))
    assert not math.isnan(pld.delta_at(1.0)) and not math.isnan(pld.advantage())
