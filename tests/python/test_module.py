"""The module surface: registration, classes, the call frame and its conversions."""

import gc
import inspect

import numpy as np
import pytest

import _harness as harness
import zelko_accounting as z
import zelko.accounting as za

REGISTRATION_ORDER = [
    "Pld", "DiscretizationConfig", "gaussian_pld", "eps_delta_pld", "identity_pld",
    "non_private_pld", "poisson_pld", "truncated_poisson_gaussian_pld",
    "parallel_poisson_gaussian_pld", "random_allocation_gaussian_pld", "bnb_mc_pld",
    "register_bnb_transcript_corpus", "drop_bnb_transcript_corpus",
    "bnb_pld_from_transcript_handle", "bandmf_b_min_sep_warm_mc_pld",
    "register_b_min_sep_transcript_corpus", "drop_b_min_sep_transcript_corpus",
    "bandmf_b_min_sep_pld_from_transcript_handle", "mf_gaussian_pld",
    "max_participation_for_linear_fn", "minsep_true_max_participations",
    "single_participation_sensitivity", "banded_sensitivity", "general_sensitivity_upper_bound",
    "fixed_epoch_sensitivity", "blt_sensitivity_squared", "toeplitz_minsep_sensitivity_squared",
    "lambda_cgd_sensitivity_squared", "lambda_cgd_normalized_sensitivity_squared",
    "lambda_cgd_max_column_norm", "lambda_cgd_gram_matrix", "lambda_cgd_gram_matrix_lr",
    "bisr_sensitivity_squared", "bisr_normalized_sensitivity_squared", "bisr_gram_matrix",
    "bisr_gram_matrix_lr", "toeplitz_gram_matrix", "bisr_strategy_coefficients",
    "adaclip_sensitivity",
]


CORPUS_FUNCTIONS = {
    "register_bnb_transcript_corpus", "drop_bnb_transcript_corpus",
    "bnb_pld_from_transcript_handle", "register_b_min_sep_transcript_corpus",
    "drop_b_min_sep_transcript_corpus", "bandmf_b_min_sep_pld_from_transcript_handle",
}


def test_all_follows_the_registration_order():
    assert z.__all__[:2] == ["Pld", "DiscretizationConfig"]
    # Names not built yet are absent; those present keep the table's order.
    assert z.__all__ == [name for name in REGISTRATION_ORDER if name in z.__all__]
    assert len(set(z.__all__)) == len(z.__all__)
    assert z.__doc__ == ""
    for name in z.__all__:
        assert getattr(z, name) is getattr(za, name)
    assert za.__all__ == z.__all__


def test_functions_and_classes_report_their_owners():
    for name in z.__all__[2:]:
        fn = getattr(z, name)
        assert fn.__module__ == "zelko_accounting"
        assert fn.__self__ is None
        # The module owns its functions even though __self__ hides it.
        assert any(r is z for r in gc.get_referents(fn)), name
        assert fn.__text_signature__, name
        # The corpus functions carry only their signature line.
        assert bool(fn.__doc__) == (name not in CORPUS_FUNCTIONS), name
    for cls in (z.Pld, z.DiscretizationConfig):
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == cls.__name__


@pytest.mark.parametrize("cls", [z.Pld, z.DiscretizationConfig])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_are_immutable_and_pld_is_not_constructible():
    with pytest.raises(TypeError):
        z.Pld()
    config = z.DiscretizationConfig()
    with pytest.raises(AttributeError):
        config.seed = 1
    with pytest.raises(AttributeError):
        config.new_attribute = 1
    pld = z.identity_pld(config)
    with pytest.raises(AttributeError):
        pld.mc_resolution = 1.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: z.eps_delta_pld(), "eps_delta_pld() missing 3 required positional arguments: "
         "'epsilon', 'delta', and 'config'"),
        (lambda: z.eps_delta_pld(1.0, 0.0), "eps_delta_pld() missing 1 required positional "
         "argument: 'config'"),
        (lambda: z.eps_delta_pld(1.0), "eps_delta_pld() missing 2 required positional "
         "arguments: 'delta' and 'config'"),
        (lambda: z.eps_delta_pld(1, 2, 3, 4), "eps_delta_pld() takes 3 positional arguments "
         "but 4 were given"),
        (lambda: z.identity_pld(1, 2), "identity_pld() takes 1 positional arguments but 2 "
         "were given"),
        (lambda: z.eps_delta_pld(1.0, epsilon=2.0), "eps_delta_pld() got multiple values for "
         "argument 'epsilon'"),
        (lambda: z.identity_pld(conf=1), "identity_pld() got an unexpected keyword argument "
         "'conf'"),
        (lambda: z.DiscretizationConfig(*range(1, 10)), "DiscretizationConfig.__new__() takes "
         "from 0 to 8 positional arguments but 9 were given"),
        (lambda: z.DiscretizationConfig(**{"sigma": 1}), "DiscretizationConfig.__new__() got "
         "an unexpected keyword argument 'sigma'"),
    ],
)
def test_call_shape_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: z.eps_delta_pld("a", 0.0, z.DiscretizationConfig()), TypeError, None, "epsilon"),
        (lambda: z.eps_delta_pld(1.0, 0.0, None), TypeError,
         "'None' is not an instance of 'DiscretizationConfig'", "config"),
        (lambda: z.eps_delta_pld(1.0, 0.0, 3), TypeError,
         "'int' object is not an instance of 'DiscretizationConfig'", "config"),
        # Every argument is converted before any value is checked.
        (lambda: z.eps_delta_pld(-1.0, 2.0, None), TypeError,
         "'None' is not an instance of 'DiscretizationConfig'", "config"),
        (lambda: z.DiscretizationConfig(seed=-1), OverflowError, None, "seed"),
        (lambda: z.DiscretizationConfig(seed=2**64), OverflowError, None, "seed"),
        (lambda: z.DiscretizationConfig(max_grid_size=2.0), TypeError, None, "max_grid_size"),
        (lambda: z.DiscretizationConfig(discretization=None), TypeError, None, "discretization"),
        (lambda: z.DiscretizationConfig(discretization=10**400), OverflowError, None,
         "discretization"),
    ],
)
def test_conversion_failures_carry_the_parameter_note(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_first_failing_conversion_wins():
    with pytest.raises(TypeError) as info:
        z.eps_delta_pld("x", "y", None)
    assert info.value.__notes__ == ["while processing 'epsilon'"]


class Indexable:
    def __index__(self):
        return 7


def test_index_objects_convert_as_integers():
    assert z.DiscretizationConfig(seed=Indexable()).seed == 7
    assert z.DiscretizationConfig(discretization=Indexable()).discretization == 7.0


# ---------------------------------------------------------------------------
# Every conversion kind, through the test-only echo function.


def test_conversion_kinds_accept(testhooks):
    echo = testhooks.echo
    # Absent parameters take the defaults of echo's table:
    # echo(real, count, shift=-3, limit=None, groups=4294967295, flag=True, values=None).
    defaults = (1.0, 2, -3, None, 4294967295, True, [])
    assert echo(1, 2) == defaults
    assert echo(1.5, 3, -4, 5, 6, False, (1, 2.5)) == (1.5, 3, -4, 5, 6, False, [1.0, 2.5])
    # None is a value only for the optional kind, and there it means not given.
    assert echo(1, 2, limit=None) == echo(1, 2, values=None) == defaults
    assert echo(1, 2**64 - 1, -(2**63), 0, 4294967295, False, [])[1:5] == (
        2**64 - 1, -(2**63), 0, 4294967295)
    assert echo(1, 2, flag=np.bool_(True))[5] is True
    assert echo(1, 2, values=np.array([1.0, 2.0]))[6] == [1.0, 2.0]
    assert echo(float("nan"), 1)[0] != echo(float("nan"), 1)[0]


@pytest.mark.parametrize(
    "kwargs, exc, message, note",
    [
        (dict(flag=1), TypeError, "'int' object is not an instance of 'bool'", "flag"),
        (dict(flag=None), TypeError, "'NoneType' object is not an instance of 'bool'", "flag"),
        (dict(shift=None), TypeError, None, "shift"),
        (dict(groups=None), TypeError, None, "groups"),
        (dict(values="ab"), TypeError, None, "values"),
        (dict(values={}), TypeError, "'dict' object is not an instance of 'Sequence'", "values"),
        (dict(values=[1.0, "x"]), TypeError, None, "values"),
        (dict(groups=-1), OverflowError, "number too small to fit in target type", "groups"),
        (dict(groups=2**32), OverflowError, "number too large to fit in target type", "groups"),
        (dict(groups=2**63), OverflowError, None, "groups"),
        (dict(count=2.0), TypeError, None, "count"),
        (dict(count=-1), OverflowError, None, "count"),
        (dict(shift=2**63), OverflowError, None, "shift"),
        (dict(shift=1.0), TypeError, None, "shift"),
        (dict(limit=-1), OverflowError, None, "limit"),
    ],
)
def test_conversion_kinds_refuse(testhooks, kwargs, exc, message, note):
    args = dict(real=1.0, count=2)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        testhooks.echo(**args)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_a_float_list_refuses_none():
    with pytest.raises(TypeError) as info:
        z.single_participation_sensitivity(None)
    assert str(info.value) == "'NoneType' object is not an instance of 'Sequence'"
    assert info.value.__notes__ == ["while processing 'column_norms'"]


# ---------------------------------------------------------------------------
# Faults and allocation failures.


@pytest.mark.parametrize(
    "name, text",
    [
        ("invariant_fault", "test invariant broken"),
        ("empty_fault", "internal fault"),
        ("stray_exception", "stray exception"),
        ("unknown_exception", "internal fault"),
        ("fault_in_pool", "fault in a pool worker"),
    ],
)
def test_faults_raise_a_base_exception_and_leave_the_module_usable(testhooks, name, text, capfd):
    with pytest.raises(BaseException) as info:
        try:
            getattr(testhooks, name)()
        except Exception:  # a fault must not be caught here
            pytest.fail("fault caught by `except Exception`")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__bases__ == (BaseException,)
    assert str(info.value) == text
    assert text in capfd.readouterr().err
    assert repr(z.identity_pld(z.DiscretizationConfig())) == "Pld(symmetric, 1 bins)"


@pytest.mark.parametrize("call", [lambda t: t.bad_alloc(), lambda t: t.allocate(2**62),
                                  lambda t: t.allocate(2**45)])
def test_allocation_failures_raise_memory_error(testhooks, call):
    with pytest.raises(MemoryError):
        call(testhooks)
    assert testhooks.allocate(10) == 10.0


def test_reimport_in_a_fresh_interpreter_reuses_nothing_stale():
    code = (
        "import sys, zelko_accounting as a; t = a.Pld; del sys.modules['zelko_accounting'];"
        "import zelko_accounting as b; assert b is not a and b.Pld is t;"
        "assert b.__all__ == a.__all__; print('ok')"
    )
    out = harness.run_python(code)
    assert out.stdout.strip() == "ok"


def test_signatures_are_visible_to_inspect():
    assert str(inspect.signature(z.eps_delta_pld)) == "(epsilon, delta, config)"
    assert list(inspect.signature(z.DiscretizationConfig).parameters) == [
        "discretization", "log_mass_truncation_bound", "max_grid_size", "tail_mass_truncation",
        "seed", "max_conv_grid", "mc_resolution", "mc_failure_probability"]


class ClaimsToBeHuge:
    """A sequence whose reported length is far more than it yields."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return float(i)
        raise IndexError(i)


def test_float_list_length_is_only_a_hint(testhooks):
    assert testhooks.echo(1, 2, values=ClaimsToBeHuge())[6] == [0.0, 1.0, 2.0]
