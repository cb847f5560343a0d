"""Matrix-factorization sensitivities: participation counts, VecSens, banded, general,
single-participation, fixed-epoch, Toeplitz and BISR, checked against brute force over every
participation pattern and against dense strategy matrices."""

import functools
import inspect
import itertools
import math

import numpy as np
import pytest

import zelko_accounting as z

NAN = math.nan
INF = math.inf
U64_MAX = 2**64 - 1

# ---------------------------------------------------------------------------
# Independent references


@functools.lru_cache(maxsize=None)
def patterns(n, min_sep, cap):
    """Every 0/1 participation vector of length n (rows), ones >= min_sep apart, at most cap
    of them (None: no cap), the empty pattern included."""
    rows = []
    limit = n if cap is None else min(cap, n)
    for size in range(limit + 1):
        for rounds in itertools.combinations(range(n), size):
            if all(b - a >= min_sep for a, b in zip(rounds, rounds[1:])):
                u = np.zeros(n)
                u[list(rounds)] = 1.0
                rows.append(u)
    return np.array(rows)


def brute_linear_max(x, min_sep, cap):
    return float(np.max(patterns(len(x), min_sep, cap) @ np.asarray(x, dtype=float)))


def brute_squared_sensitivity(c, min_sep, cap):
    """max over patterns u of ||C u||^2."""
    u = patterns(c.shape[1], min_sep, cap)
    return float(np.max(np.sum((c @ u.T) ** 2, axis=0)))


def lower_toeplitz(first_column, n):
    w = np.zeros(n)
    w[: min(n, len(first_column))] = first_column[:n]
    return np.array([[w[i - j] if i >= j else 0.0 for j in range(n)] for i in range(n)])


def bisr_dense_strategy(coefficients, n, momentum=0.0):
    """The effective strategy: inverse of the banded Toeplitz matrix, with momentum
    (filter beta^(i-j)) applied on the left."""
    inverse = np.linalg.inv(lower_toeplitz(np.asarray(coefficients, dtype=float), n))
    return lower_toeplitz(momentum ** np.arange(n), n) @ inverse


def caps_for(n):
    return [None, 0, 1, 2, n + 1]


def close(got, expected, rel=1e-12):
    return got == pytest.approx(expected, rel=rel, abs=1e-15)


# ---------------------------------------------------------------------------
# Surface: signatures, docstrings, registration

SIGNATURES = {
    "max_participation_for_linear_fn": "(x, min_sep=1, max_participations=None)",
    "minsep_true_max_participations": "(n, min_sep, max_participations=None)",
    "single_participation_sensitivity": "(column_norms)",
    "banded_sensitivity": "(gram_diag, min_sep=1, max_participations=None)",
    "general_sensitivity_upper_bound": "(gram_matrix, n, min_sep=1, max_participations=None)",
    "fixed_epoch_sensitivity": "(gram_matrix, n, epochs)",
    "toeplitz_minsep_sensitivity_squared":
        "(strategy_coef, n, min_sep=1, max_participations=None)",
    "bisr_sensitivity_squared":
        "(coefficients, n_steps, min_sep=1, max_participations=None, momentum=0.0)",
    "bisr_normalized_sensitivity_squared":
        "(coefficients, n_steps, min_sep=1, max_participations=None, momentum=0.0)",
    "bisr_strategy_coefficients": "(coefficients, n)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_and_docstring(name):
    fn = getattr(z, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    if name != "minsep_true_max_participations":  # the one function without float inputs
        assert ("NaN rule: a NaN that takes part in the computation makes the result NaN"
                in fn.__doc__)
    assert fn.__module__ == "zelko_accounting" and fn.__self__ is None


def test_registered_in_table_order():
    mine = [n for n in z.__all__ if n in SIGNATURES]
    assert mine == [
        "max_participation_for_linear_fn", "minsep_true_max_participations",
        "single_participation_sensitivity", "banded_sensitivity",
        "general_sensitivity_upper_bound", "fixed_epoch_sensitivity",
        "toeplitz_minsep_sensitivity_squared", "bisr_sensitivity_squared",
        "bisr_normalized_sensitivity_squared", "bisr_strategy_coefficients",
    ]


def test_docstrings_of_the_bisr_bounds():
    assert "exact when the effective forward coefficients" in z.bisr_sensitivity_squared.__doc__
    assert "Conservative upper bound" in z.bisr_normalized_sensitivity_squared.__doc__
    assert "BSR Theorem 2" in z.toeplitz_minsep_sensitivity_squared.__doc__


# ---------------------------------------------------------------------------
# Validation messages and their classes

TILDE_MESSAGE = "c\u0303_0 (first coefficient) must have magnitude >= 1e-30"

VALIDATION = [
    (z.minsep_true_max_participations, (10, 0), ValueError, "min_sep must be >= 1"),
    (z.minsep_true_max_participations, (0, 0), ValueError, "min_sep must be >= 1"),
    (z.max_participation_for_linear_fn, ([1.0], 0), ValueError, "min_sep must be >= 1"),
    (z.banded_sensitivity, ([], 0), ValueError, "gram_diag must be non-empty"),
    (z.banded_sensitivity, ([1.0], 0), ValueError, "min_sep must be >= 1"),
    (z.general_sensitivity_upper_bound, ([1.0, 2.0, 3.0], 0, 0), ValueError,
     "matrix dimension n must be > 0"),
    (z.general_sensitivity_upper_bound, ([1.0, 2.0, 3.0], 2), ValueError,
     "gram_matrix length 3 doesn't match n*n = 4"),
    (z.general_sensitivity_upper_bound, ([], 2**32), ValueError,
     "gram_matrix length 0 doesn't match n*n = 18446744073709551616"),
    (z.general_sensitivity_upper_bound, ([1.0], U64_MAX), ValueError,
     f"gram_matrix length 1 doesn't match n*n = {U64_MAX * U64_MAX}"),
    (z.general_sensitivity_upper_bound, ([1.0], 1, 0), ValueError, "min_sep must be >= 1"),
    (z.single_participation_sensitivity, ([],), ValueError, "column_norms must be non-empty"),
    (z.single_participation_sensitivity, ([NAN],), ValueError,
     "column_norms contains non-finite values"),
    (z.single_participation_sensitivity, ([-INF],), ValueError,
     "column_norms contains non-finite values"),
    (z.single_participation_sensitivity, ([1.0, INF],), ValueError,
     "column_norms contains non-finite values"),
    (z.single_participation_sensitivity, ([2.0, NAN],), ValueError,
     "column_norms contains non-finite values"),
    (z.fixed_epoch_sensitivity, ([1.0] * 4, 0, 3), ValueError, "matrix dimension n must be > 0"),
    (z.fixed_epoch_sensitivity, ([1.0] * 4, 4, 0), ValueError, "epochs must be > 0"),
    (z.fixed_epoch_sensitivity, ([1.0] * 4, 2, 3), ValueError, "epochs 3 must divide n 2"),
    (z.fixed_epoch_sensitivity, ([1.0] * 4, 3, 2), ValueError, "epochs 2 must divide n 3"),
    (z.fixed_epoch_sensitivity, ([1.0] * 3, 2, 1), ValueError,
     "gram_matrix length 3 doesn't match n*n = 4"),
    (z.fixed_epoch_sensitivity, ([], 2**32, 2**32), ValueError,
     "gram_matrix length 0 doesn't match n*n = 18446744073709551616"),
    (z.toeplitz_minsep_sensitivity_squared, ([-1.0], 0, 0), ValueError, "n must be > 0"),
    (z.toeplitz_minsep_sensitivity_squared, ([-1.0], 1, 0), ValueError, "min_sep must be >= 1"),
    (z.toeplitz_minsep_sensitivity_squared, ([2.0, 3.0, -1.0], 3), ValueError,
     "coef must be non-negative, found -1"),
    (z.toeplitz_minsep_sensitivity_squared, ([1.0, 2.0], 2), ValueError,
     "coef must be non-increasing, found increase at index 1"),
    (z.toeplitz_minsep_sensitivity_squared, ([1.0, 0.5, 0.7], 1), ValueError,
     "coef must be non-increasing, found increase at index 2"),
    (z.bisr_strategy_coefficients, ([1.0], 4), ValueError,
     "BISR bandwidth must be >= 2 (coefficients length), got 1"),
    (z.bisr_strategy_coefficients, ([1.0, NAN], 4), ValueError,
     "BISR coefficients must be finite, found NaN at index 1"),
    (z.bisr_strategy_coefficients, ([-INF, 1.0], 4), ValueError,
     "BISR coefficients must be finite, found -inf at index 0"),
    (z.bisr_strategy_coefficients, ([0.0, 1.0], 4), ValueError, TILDE_MESSAGE),
    (z.bisr_strategy_coefficients, ([1e-31, 1.0], 4), ValueError, TILDE_MESSAGE),
    (z.bisr_strategy_coefficients, ([1.0, 0.5], 0), ValueError, "n_steps must be >= 1"),
    (z.bisr_sensitivity_squared, ([1.0, 0.5], 4, 0), ValueError, "min_sep must be >= 1"),
    (z.bisr_sensitivity_squared, ([1.0, 0.5], 4, 1, None, 1.0), ValueError,
     "momentum must be in [0, 1), got 1"),
    (z.bisr_sensitivity_squared, ([1.0, 0.5], 4, 1, None, NAN), ValueError,
     "momentum must be in [0, 1), got NaN"),
    (z.bisr_normalized_sensitivity_squared, ([1.0, 0.5], 4, 1, None, -0.5), ValueError,
     "momentum must be in [0, 1), got -0.5"),
    (z.bisr_sensitivity_squared, ([1e-20, 1.0], 20, 20), RuntimeError,
     "BISR forward recurrence produced a non-finite value at index 15"),
    (z.bisr_normalized_sensitivity_squared, ([1e-20, 1.0], 20, 20), RuntimeError,
     "BISR forward recurrence produced a non-finite value at index 15"),
    (z.bisr_sensitivity_squared, ([1.0, -1e100], 3, 3), RuntimeError,
     "BISR single-participation sensitivity is non-finite"),
    (z.bisr_sensitivity_squared, ([1.0, -1e100], 3, 1), RuntimeError,
     "BISR sensitivity bound is non-finite"),
]


@pytest.mark.parametrize("fn, args, exc, text", VALIDATION)
def test_validation_messages(fn, args, exc, text):
    with pytest.raises(exc) as info:
        fn(*args)
    assert type(info.value) is exc
    prefix = "Invalid parameter: " if exc is ValueError else "Numerical error: "
    assert str(info.value) == prefix + text


# ---------------------------------------------------------------------------
# Conversions


def test_float_list_conversion():
    fn = z.max_participation_for_linear_fn
    assert fn((1.0, 2.0, 3.0), 2) == 4.0
    assert fn([1, 2, 3], 2) == 4.0  # ints convert as floats
    assert fn(np.array([1.0, 2.0, 3.0]), 2) == 4.0
    assert fn(range(4)) == 6.0
    assert fn([]) == 0.0
    assert fn([], 0) == 0.0
    with pytest.raises(TypeError) as info:
        fn("123")
    assert info.value.__notes__ == ["while processing 'x'"]
    with pytest.raises(TypeError) as info:
        fn({1.0: 2.0})
    assert str(info.value) == "'dict' object is not an instance of 'Sequence'"
    assert info.value.__notes__ == ["while processing 'x'"]
    with pytest.raises(TypeError) as info:
        z.banded_sensitivity([1.0, "a"])
    assert info.value.__notes__ == ["while processing 'gram_diag'"]
    with pytest.raises(OverflowError) as info:
        z.single_participation_sensitivity([10**400])
    assert info.value.__notes__ == ["while processing 'column_norms'"]


@pytest.mark.parametrize(
    "kwargs, exc, note",
    [
        ({"max_participations": -1}, OverflowError, "max_participations"),
        ({"max_participations": 2**64}, OverflowError, "max_participations"),
        ({"max_participations": 2.0}, TypeError, "max_participations"),
        ({"max_participations": "2"}, TypeError, "max_participations"),
        ({"min_sep": -1}, OverflowError, "min_sep"),
        ({"min_sep": None}, TypeError, "min_sep"),
        ({"min_sep": 1.0}, TypeError, "min_sep"),
    ],
)
def test_unsigned_conversion_failures(kwargs, exc, note):
    with pytest.raises(exc) as info:
        z.max_participation_for_linear_fn([1.0, 2.0], **kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_optional_unsigned_and_bool_arguments():
    fn = z.max_participation_for_linear_fn
    x = [1.0, 2.0, 3.0]
    # None is the same as not given; the whole unsigned range is accepted.
    assert fn(x, 1, None) == fn(x, 1) == fn(x, max_participations=None) == 6.0
    assert fn(x, 1, U64_MAX) == 6.0
    assert fn(x, U64_MAX, U64_MAX) == 3.0
    assert fn(x, np.uint64(2), np.int64(1)) == 3.0
    assert z.minsep_true_max_participations(U64_MAX, 1) == U64_MAX
    assert z.minsep_true_max_participations(n=10, min_sep=3, max_participations=2) == 2
    # A bool is an int to the integer kinds and a number to the float kind.
    assert fn(x, True, False) == 0.0
    assert fn(x, min_sep=True) == 6.0
    assert z.bisr_sensitivity_squared([1.0, 0.0], 3, 3, None, False) == 1.0
    with pytest.raises(TypeError) as info:
        z.bisr_sensitivity_squared([1.0, 0.0], 3, momentum="0.5")
    assert info.value.__notes__ == ["while processing 'momentum'"]
    with pytest.raises(TypeError) as info:
        z.minsep_true_max_participations(10)
    assert str(info.value) == ("minsep_true_max_participations() missing 1 required positional "
                               "argument: 'min_sep'")
    with pytest.raises(TypeError) as info:
        fn(x, 1, None, 4)
    assert str(info.value) == ("max_participation_for_linear_fn() takes from 1 to 3 positional "
                               "arguments but 4 were given")


def test_first_failing_conversion_comes_before_checks():
    with pytest.raises(TypeError) as info:
        z.general_sensitivity_upper_bound([1.0], 0, "x")
    assert info.value.__notes__ == ["while processing 'min_sep'"]
    with pytest.raises(OverflowError) as info:
        z.bisr_strategy_coefficients([1.0], -1)
    assert info.value.__notes__ == ["while processing 'n'"]


# ---------------------------------------------------------------------------
# Known values


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: z.minsep_true_max_participations(10, 3), 4),
        (lambda: z.minsep_true_max_participations(10, 3, 2), 2),
        (lambda: z.minsep_true_max_participations(9, 3), 3),
        (lambda: z.minsep_true_max_participations(0, 5), 0),
        (lambda: z.minsep_true_max_participations(1, 100), 1),
        (lambda: z.max_participation_for_linear_fn([1.0, 2.0, 3.0], 2), 4.0),
        (lambda: z.max_participation_for_linear_fn([1.0, 2.0, 3.0], 1, 0), 0.0),
        (lambda: z.max_participation_for_linear_fn([5.0, 1.0, 1.0, 5.0], 3), 10.0),
        (lambda: z.max_participation_for_linear_fn([5.0, 1.0, 1.0, 5.0], 4), 5.0),
        (lambda: z.max_participation_for_linear_fn([-1.0, -2.0]), 0.0),
        (lambda: z.banded_sensitivity([1.0, 1.0, 1.0, 1.0], 2), math.sqrt(2.0)),
        (lambda: z.general_sensitivity_upper_bound([1.0, 0.5, 0.5, 1.0], 2), math.sqrt(3.0)),
        (lambda: z.general_sensitivity_upper_bound([1.0, 0.5, 0.5, 1.0], 2, 2), 1.0),
        (lambda: z.general_sensitivity_upper_bound([-4.0], 1), 2.0),
        (lambda: z.single_participation_sensitivity([3.0, 5.0, 4.0]), 5.0),
        (lambda: z.single_participation_sensitivity([-3.0, -1.0]), -1.0),
        (lambda: z.single_participation_sensitivity([-INF, 2.0]), 2.0),
        (lambda: z.fixed_epoch_sensitivity([4.0, 1.0, 1.0, 9.0], 2, 1), 3.0),
        (lambda: z.fixed_epoch_sensitivity([4.0, -1.0, -1.0, 9.0], 2, 2), math.sqrt(15.0)),
        (lambda: z.fixed_epoch_sensitivity([INF], 1, 1), INF),
        (lambda: z.toeplitz_minsep_sensitivity_squared([1.0], 3), 3.0),
        (lambda: z.toeplitz_minsep_sensitivity_squared([1.0, 0.5], 4, 2), 2.5),
        (lambda: z.toeplitz_minsep_sensitivity_squared([1.0, 0.5], 4, 2, 1), 1.25),
        (lambda: z.toeplitz_minsep_sensitivity_squared([1.0], 5, 2), 3.0),
        (lambda: z.toeplitz_minsep_sensitivity_squared([1.0, 0.5], 2, 10**12), 1.25),
        (lambda: z.toeplitz_minsep_sensitivity_squared([1.0, 0.5], 2, U64_MAX), 1.25),
        (lambda: z.toeplitz_minsep_sensitivity_squared([], 7), 0.0),
        (lambda: z.toeplitz_minsep_sensitivity_squared([1.0, 0.5], 4, 1, 0), 0.0),
        (lambda: z.toeplitz_minsep_sensitivity_squared([INF], 3), INF),
        (lambda: z.bisr_strategy_coefficients([1.0, -0.5], 4), [1.0, 0.5, 0.25, 0.125]),
        (lambda: z.bisr_strategy_coefficients([2.0, 1.0], 3), [0.5, -0.25, 0.125]),
        (lambda: z.bisr_strategy_coefficients([1.0, -1.0, 0.25], 4), [1.0, 1.0, 0.75, 0.5]),
        (lambda: z.bisr_sensitivity_squared([1.0, -0.5], 4), 9.828125),
        (lambda: z.bisr_sensitivity_squared([1.0, -0.5], 4, 2), 3.203125),
        (lambda: z.bisr_sensitivity_squared([1.0, -0.5], 4, 4), 1.328125),
        (lambda: z.bisr_sensitivity_squared([1.0, -0.5], 4, U64_MAX), 1.328125),
        (lambda: z.bisr_sensitivity_squared([1.0, -0.5], 4, max_participations=0), 0.0),
        (lambda: z.bisr_sensitivity_squared([1.0, 1.0], 4, 2), 10.0),
        (lambda: z.bisr_sensitivity_squared([1.0, 0.0], 3, 3, momentum=0.5), 1.3125),
        (lambda: z.bisr_sensitivity_squared([1.0, 0.0], 3, 3, momentum=-0.0), 1.0),
        (lambda: z.bisr_sensitivity_squared([1e-20, 1.0], 20, 20, 0), 0.0),
        (lambda: z.bisr_normalized_sensitivity_squared([1.0, -0.5], 4, 1, 0), 0.0),
        (lambda: z.bisr_normalized_sensitivity_squared([1.0, -0.5], 4, 4), 1.0),
        (lambda: z.bisr_normalized_sensitivity_squared([1.0, 0.0], 4, 2), 2.0),
        (lambda: z.bisr_normalized_sensitivity_squared([1.0, -1.0], 4), 16.0),
    ],
)
def test_known_values(call, expected):
    assert call() == expected


# ---------------------------------------------------------------------------
# NaN never gives a smaller finite sensitivity


@pytest.mark.parametrize(
    "call",
    [
        lambda: z.max_participation_for_linear_fn([1.0, NAN, 3.0, 0.0], 3),
        lambda: z.max_participation_for_linear_fn([-1.0, NAN], 2),
        lambda: z.max_participation_for_linear_fn([NAN]),
        lambda: z.max_participation_for_linear_fn([-INF, INF], 1),  # inf - inf
        lambda: z.banded_sensitivity([1.0, NAN, 3.0, 0.0], 3),
        lambda: z.banded_sensitivity([-1.0, NAN], 2),
        lambda: z.general_sensitivity_upper_bound([1.0, NAN, 0.5, 1.0], 2),
        lambda: z.general_sensitivity_upper_bound([4.0, 0.0, 0.0, NAN], 2, 2),
        lambda: z.fixed_epoch_sensitivity([NAN], 1, 1),
        lambda: z.fixed_epoch_sensitivity([4.0, 0.0, 0.0, NAN], 2, 1),
        lambda: z.fixed_epoch_sensitivity([NAN, 0.0, 0.0, 9.0], 2, 1),
        lambda: z.toeplitz_minsep_sensitivity_squared([1.0, NAN, 2.0], 3),
        lambda: z.toeplitz_minsep_sensitivity_squared([NAN], 4, 2),
        lambda: z.toeplitz_minsep_sensitivity_squared([INF], 3, 1, 0),  # inf - inf
    ],
)
def test_nan_reaches_the_result(call):
    assert math.isnan(call())


@pytest.mark.parametrize("position", range(6))
@pytest.mark.parametrize("min_sep", [1, 2, 3, 7])
def test_nan_anywhere_in_x_gives_nan(position, min_sep):
    x = [4.0, -1.0, 2.0, 0.5, 3.0, -2.0]
    x[position] = NAN
    for cap in (None, 1, 2):
        assert math.isnan(z.max_participation_for_linear_fn(x, min_sep, cap))
        assert math.isnan(z.banded_sensitivity(x, min_sep, cap))
    # With no participation at all no entry is used.
    assert z.max_participation_for_linear_fn(x, min_sep, 0) == 0.0


# ---------------------------------------------------------------------------
# Sizes without an upper bound


def test_huge_sizes_fail_cleanly():
    with pytest.raises(MemoryError):
        z.toeplitz_minsep_sensitivity_squared([1.0, 0.5], U64_MAX)
    with pytest.raises(MemoryError):
        z.toeplitz_minsep_sensitivity_squared([1.0, 0.5], 2**61, U64_MAX)
    with pytest.raises(MemoryError):
        z.bisr_strategy_coefficients([1.0, -0.5], 2**61)
    with pytest.raises(MemoryError):
        z.bisr_sensitivity_squared([1.0, -0.5], U64_MAX)
    with pytest.raises(MemoryError):
        z.bisr_normalized_sensitivity_squared([1.0, -0.5], U64_MAX, 1)
    # Counts alone allocate nothing.
    assert z.minsep_true_max_participations(U64_MAX, 2) == 2**63
    assert z.bisr_sensitivity_squared([1.0, -0.5], U64_MAX, 1, 0) == 0.0
    # The interpreter goes on.
    assert z.max_participation_for_linear_fn([1.0]) == 1.0


# ---------------------------------------------------------------------------
# Brute-force truth


@pytest.mark.parametrize("n", range(1, 11))
def test_participation_count_is_the_largest_pattern(n):
    for min_sep in range(1, n + 3):
        for cap in caps_for(n):
            largest = int(patterns(n, min_sep, cap).sum(axis=1).max())
            assert z.minsep_true_max_participations(n, min_sep, cap) == largest


@pytest.mark.parametrize("n", range(1, 11))
def test_vec_sens_equals_brute_force(n):
    rng = np.random.default_rng(100 + n)
    for _ in range(3):
        x = rng.uniform(-0.5, 1.0, n)
        for min_sep in range(1, n + 2):
            for cap in caps_for(n):
                got = z.max_participation_for_linear_fn(list(x), min_sep, cap)
                assert close(got, brute_linear_max(x, min_sep, cap))


@pytest.mark.parametrize("n", range(1, 10))
def test_banded_sensitivity_is_exact_for_banded_strategies(n):
    rng = np.random.default_rng(200 + n)
    for min_sep in range(1, n + 1):
        # Fewer than min_sep bands: columns min_sep apart never overlap.
        c = np.tril(rng.uniform(-1.0, 1.0, (n, n)))
        c[np.subtract.outer(np.arange(n), np.arange(n)) >= min_sep] = 0.0
        diag = list(np.diag(c.T @ c))
        for cap in caps_for(n):
            expected = math.sqrt(brute_squared_sensitivity(c, min_sep, cap))
            assert close(z.banded_sensitivity(diag, min_sep, cap), expected)


@pytest.mark.parametrize("n", range(1, 9))
def test_general_bound_never_undercuts(n):
    rng = np.random.default_rng(300 + n)
    c = np.tril(rng.uniform(-1.0, 1.0, (n, n)))
    gram = c.T @ c
    flat = list(gram.ravel())
    for min_sep in range(1, n + 2):
        for cap in caps_for(n):
            u = patterns(n, min_sep, cap)
            worst_abs = float(np.max(np.einsum("pi,ij,pj->p", u, np.abs(gram), u)))
            bound = z.general_sensitivity_upper_bound(flat, n, min_sep, cap)
            assert bound >= math.sqrt(worst_abs) * (1 - 1e-12)
            assert bound >= math.sqrt(brute_squared_sensitivity(c, min_sep, cap)) * (1 - 1e-12)
    # Orthogonal columns make it exact.
    d = rng.uniform(0.1, 2.0, n)
    for min_sep in range(1, n + 1):
        expected = math.sqrt(brute_linear_max(d, min_sep, None))
        assert close(z.general_sensitivity_upper_bound(list(np.diag(d).ravel()), n, min_sep),
                     expected)


@pytest.mark.parametrize("n", range(1, 13))
def test_fixed_epoch_matches_dense_strategy(n):
    rng = np.random.default_rng(400 + n)
    c = np.tril(rng.uniform(0.0, 1.0, (n, n)))  # non-negative, so |X| = X
    flat = list((c.T @ c).ravel())
    for epochs in (e for e in range(1, n + 1) if n % e == 0):
        s = n // epochs
        worst = 0.0
        for r in range(s):
            u = np.zeros(n)
            u[r::s] = 1.0
            worst = max(worst, float(np.sum((c @ u) ** 2)))
        assert close(z.fixed_epoch_sensitivity(flat, n, epochs), math.sqrt(worst))


@pytest.mark.parametrize("n", range(1, 9))
def test_single_participation_is_the_largest_dense_column_norm(n):
    rng = np.random.default_rng(500 + n)
    c = rng.uniform(-1.0, 1.0, (n, n))
    norms = list(np.linalg.norm(c, axis=0))
    expected = math.sqrt(brute_squared_sensitivity(c, n, 1))
    assert close(z.single_participation_sensitivity(norms), expected)


def random_non_increasing(rng, length):
    return list(1.5 * np.cumprod(rng.uniform(0.3, 1.0, length)))


@pytest.mark.parametrize("n", range(1, 11))
def test_toeplitz_closed_form_equals_brute_force(n):
    rng = np.random.default_rng(600 + n)
    for length in sorted({1, n // 2 + 1, n, n + 3}):
        w = random_non_increasing(rng, length)
        c = lower_toeplitz(np.array(w), n)
        for min_sep in range(1, n + 2):
            for cap in caps_for(n):
                got = z.toeplitz_minsep_sensitivity_squared(w, n, min_sep, cap)
                assert close(got, brute_squared_sensitivity(c, min_sep, cap))


@pytest.mark.parametrize("momentum", [0.0, 0.3, 0.9])
def test_bisr_strategy_is_the_dense_inverse(momentum):
    rng = np.random.default_rng(700)
    for p in range(2, 6):
        coefficients = [1.0] + list(rng.uniform(-0.6, 0.6, p - 1))
        n = 9
        dense = bisr_dense_strategy(coefficients, n, momentum)
        first_column = dense[:, 0]
        if momentum == 0.0:
            got = np.array(z.bisr_strategy_coefficients(coefficients, n))
            assert np.allclose(got, first_column, rtol=1e-11, atol=1e-14)
        # The effective strategy is Toeplitz, so its first column fixes it; with k = 1
        # the sensitivity is the squared norm of that column.
        assert np.allclose(dense, lower_toeplitz(first_column, n), rtol=1e-11, atol=1e-14)
        got = z.bisr_sensitivity_squared(coefficients, n, n, None, momentum)
        assert close(got, float(np.sum(first_column**2)), rel=1e-11)


@pytest.mark.parametrize("n", range(1, 10))
@pytest.mark.parametrize("momentum", [0.0, 0.4])
def test_bisr_sensitivity_exact_when_monotone_else_upper_bound(n, momentum):
    rng = np.random.default_rng(800 + n)
    cases = [[1.0, -rng.uniform(0.2, 0.8)],  # s_t = a^t before momentum
             [1.0] + list(rng.uniform(-0.6, 0.6, 1 + n % 3))]
    for coefficients in cases:
        dense = bisr_dense_strategy(coefficients, n, momentum)
        s = dense[:, 0]
        monotone = bool(np.all(s >= 0) and np.all(np.diff(s) <= 1e-15))
        for min_sep in range(1, n + 2):
            for cap in (None, 1, 2):
                truth = brute_squared_sensitivity(dense, min_sep, cap)
                got = z.bisr_sensitivity_squared(coefficients, n, min_sep, cap, momentum)
                k = z.minsep_true_max_participations(n, min_sep, cap)
                if monotone or k <= 1:
                    assert close(got, truth, rel=1e-11)
                else:
                    assert got >= truth * (1 - 1e-12)


@pytest.mark.parametrize("n", range(1, 10))
def test_bisr_normalized_bounds_the_normalized_strategy(n):
    rng = np.random.default_rng(900 + n)
    for coefficients in ([1.0, -0.5], [1.0] + list(rng.uniform(-0.6, 0.6, 2))):
        dense = bisr_dense_strategy(coefficients, n, 0.2)
        normalized = dense / np.linalg.norm(dense, axis=0)
        for min_sep in range(1, n + 2):
            for cap in (None, 2):
                k = z.minsep_true_max_participations(n, min_sep, cap)
                got = z.bisr_normalized_sensitivity_squared(coefficients, n, min_sep, cap, 0.2)
                assert got >= brute_squared_sensitivity(normalized, min_sep, cap) * (1 - 1e-12)
                assert got <= k * k
