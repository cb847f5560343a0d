"""DiscretizationConfig: construction, validation, properties, equality, hash, repr."""

import math
import struct

import pytest

from zelko_accounting import DiscretizationConfig

DEFAULT_REPR = (
    "DiscretizationConfig(discretization=0.0001, log_mass_truncation_bound=-50, "
    "max_grid_size=10000000, tail_mass_truncation=0.000000000000001, max_conv_grid=32768, "
    "seed=42, mc_resolution=0.00001, mc_failure_probability=0.000001)"
)


def siphash13(data: bytes) -> int:
    """Reference SipHash-1-3 under the all-zero key."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    blocks = len(data) // 8
    for i in range(blocks):
        m = int.from_bytes(data[8 * i: 8 * i + 8], "little")
        v[3] ^= m; sipround(); v[0] ^= m
    tail = data[8 * blocks:] + bytes(7 - len(data) % 8) + bytes([len(data) & 0xFF])
    m = int.from_bytes(tail, "little")
    v[3] ^= m; sipround(); v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def expected_hash(c: DiscretizationConfig) -> int:
    def f(x):
        return struct.pack("<d", 0.0 if x == 0.0 else x)

    def u(x):
        return struct.pack("<Q", x)

    msg = (f(c.discretization) + f(c.log_mass_truncation_bound) + u(c.max_grid_size)
           + f(c.tail_mass_truncation) + u(c.max_conv_grid) + u(c.seed) + f(c.mc_resolution)
           + f(c.mc_failure_probability))
    h = siphash13(msg)
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def test_siphash_reference_matches_the_interpreter():
    # With PYTHONHASHSEED=0 CPython hashes bytes with SipHash-1-3 under the
    # all-zero key: an independent check of the reference above.
    import subprocess
    import sys

    samples = [b"a",  # CPython hashes b"" as 0 without SipHash
                b"abcdefgh", bytes(range(64)), b"\xff" * 13]
    out = subprocess.run(
        [sys.executable, "-c", f"print([hash(b) for b in {samples!r}])"],
        env={"PYTHONHASHSEED": "0"}, capture_output=True, text=True, check=True)
    signed = []
    for b in samples:
        h = siphash13(b)
        h = h - (1 << 64) if h >= 1 << 63 else h
        signed.append(-2 if h == -1 else h)
    assert out.stdout.strip() == str(signed)


def test_defaults_and_repr():
    c = DiscretizationConfig()
    assert repr(c) == DEFAULT_REPR
    assert (c.discretization, c.log_mass_truncation_bound, c.max_grid_size, c.max_conv_grid,
            c.tail_mass_truncation, c.seed, c.mc_resolution, c.mc_failure_probability) == (
        1e-4, -50.0, 10000000, 32768, 1e-15, 42, 1e-5, 1e-6)
    assert c.resolved_num_mc_samples == 2940252


def test_positional_order_puts_seed_before_max_conv_grid():
    c = DiscretizationConfig(0.001, -40.0, 1000, 1e-12, 7, 1024)
    assert c.seed == 7 and c.max_conv_grid == 1024
    assert repr(c) == (
        "DiscretizationConfig(discretization=0.001, log_mass_truncation_bound=-40, "
        "max_grid_size=1000, tail_mass_truncation=0.000000000001, max_conv_grid=1024, seed=7, "
        "mc_resolution=0.00001, mc_failure_probability=0.000001)")


def test_repr_of_special_values():
    c = DiscretizationConfig(discretization=math.inf, log_mass_truncation_bound=-math.inf,
                             tail_mass_truncation=-0.0)
    assert "discretization=inf, log_mass_truncation_bound=-inf" in repr(c)
    assert "tail_mass_truncation=-0," in repr(c)
    assert "discretization=NaN" in repr(DiscretizationConfig(discretization=math.nan))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(max_conv_grid=0, discretization=0.0), "max_conv_grid must be > 0"),
        (dict(discretization=0.0), "Invalid parameter: Discretization must be positive, got 0"),
        (dict(discretization=-0.001),
         "Invalid parameter: Discretization must be positive, got -0.001"),
        (dict(discretization=-math.inf),
         "Invalid parameter: Discretization must be positive, got -inf"),
        (dict(log_mass_truncation_bound=0.0),
         "Invalid parameter: Log mass truncation bound must be negative, got 0"),
        (dict(log_mass_truncation_bound=math.inf),
         "Invalid parameter: Log mass truncation bound must be negative, got inf"),
        (dict(mc_resolution=1.0),
         "Invalid parameter: mc_resolution must be finite and in (0, 1), got 1"),
        (dict(mc_resolution=-0.0),
         "Invalid parameter: mc_resolution must be finite and in (0, 1), got -0"),
        (dict(mc_resolution=math.nan, mc_failure_probability=2.0),
         "Invalid parameter: mc_resolution must be finite and in (0, 1), got NaN"),
        (dict(mc_failure_probability=math.nan),
         "Invalid parameter: mc_failure_probability must be finite and in (0, 1), got NaN"),
        (dict(mc_failure_probability=math.inf),
         "Invalid parameter: mc_failure_probability must be finite and in (0, 1), got inf"),
    ],
)
def test_validation_order_and_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        DiscretizationConfig(**kwargs)
    assert str(info.value) == message


def test_accepted_edge_values():
    # Every value is stored as given, the others keep their defaults, and the hash is that of
    # the stored bits.
    subnormal = DiscretizationConfig(mc_resolution=5e-324, mc_failure_probability=5e-324)
    assert (subnormal.mc_resolution, subnormal.mc_failure_probability) == (5e-324, 5e-324)
    assert repr(subnormal) == DEFAULT_REPR.replace(
        "mc_resolution=0.00001, mc_failure_probability=0.000001",
        f"mc_resolution=0.{'0' * 323}5, mc_failure_probability=0.{'0' * 323}5")
    # Positive subnormals pass validation; no count of samples resolves them: at 2^63 samples
    # the unresolved mass is still about 1e-16.
    with pytest.raises(ValueError) as info:
        subnormal.resolved_num_mc_samples
    assert str(info.value) == (f"Invalid parameter: requested mc_resolution=0.{'0' * 323}5 "
                               "requires too many samples")

    extremes = DiscretizationConfig(seed=2**64 - 1, max_grid_size=0, tail_mass_truncation=-1.0)
    assert (extremes.seed, extremes.max_grid_size, extremes.tail_mass_truncation) == (
        2**64 - 1, 0, -1.0)
    assert repr(extremes) == (
        DEFAULT_REPR.replace("max_grid_size=10000000", "max_grid_size=0")
        .replace("tail_mass_truncation=0.000000000000001", "tail_mass_truncation=-1")
        .replace("seed=42", "seed=18446744073709551615"))
    assert extremes == DiscretizationConfig(seed=2**64 - 1, max_grid_size=0,
                                            tail_mass_truncation=-1.0)

    nan = DiscretizationConfig(discretization=math.nan, log_mass_truncation_bound=math.nan)
    assert math.isnan(nan.discretization) and math.isnan(nan.log_mass_truncation_bound)
    assert repr(nan).startswith(
        "DiscretizationConfig(discretization=NaN, log_mass_truncation_bound=NaN, "
        "max_grid_size=10000000, ")
    assert nan != nan

    for c in (subnormal, extremes, nan):
        assert hash(c) == expected_hash(c)


@pytest.mark.parametrize(
    "r, beta, n",
    [(1e-5, 1e-6, 2940252), (0.001, 1e-6, 24608), (0.1, 1e-6, 188), (0.5, 0.5, 4), (0.9, 0.1, 2)],
)
def test_resolved_num_mc_samples(r, beta, n):
    assert DiscretizationConfig(mc_resolution=r, mc_failure_probability=beta
                                ).resolved_num_mc_samples == n


def unresolved(n, beta):
    return -math.expm1((math.log(beta) - math.log(2 * n)) / n)


def test_resolved_num_mc_samples_is_the_least_sufficient_count():
    for r, beta in [(0.01, 1e-3), (0.2, 0.3), (1e-4, 1e-9), (0.05, 5e-324), (0.5, 1e-310)]:
        n = DiscretizationConfig(mc_resolution=r, mc_failure_probability=beta
                                 ).resolved_num_mc_samples
        assert unresolved(n, beta) <= r * (1 + 1e-12)
        assert n == 1 or unresolved(n - 1, beta) > r * (1 - 1e-12)


def test_resolved_num_mc_samples_too_many():
    c = DiscretizationConfig(mc_resolution=1e-20)
    with pytest.raises(ValueError) as info:
        c.resolved_num_mc_samples
    assert str(info.value) == (
        "Invalid parameter: requested mc_resolution=0.00000000000000000001 requires too many "
        "samples")


def test_equality_and_hash():
    a = DiscretizationConfig(seed=3)
    b = DiscretizationConfig(seed=3)
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a != DiscretizationConfig(seed=4)
    assert DiscretizationConfig(tail_mass_truncation=0.0) == DiscretizationConfig(
        tail_mass_truncation=-0.0)
    assert hash(DiscretizationConfig(tail_mass_truncation=0.0)) == hash(
        DiscretizationConfig(tail_mass_truncation=-0.0))
    nan = DiscretizationConfig(discretization=math.nan)
    assert nan != nan and not (nan == nan)
    assert (a == 5) is False and (a != 5) is True

    # != negates the interpreter's whole == protocol, reflected operand included.
    class AlwaysEqual:
        def __eq__(self, other):
            return True

    class Refuses:
        def __eq__(self, other):
            raise KeyError("no")

    assert (a != AlwaysEqual()) is False
    with pytest.raises(KeyError):
        a != Refuses()
    with pytest.raises(TypeError):
        a < b
    for c in [a, DiscretizationConfig(), nan, DiscretizationConfig(0.5, -3.0, 17, -0.0, 2**64 - 1)]:
        assert hash(c) == expected_hash(c)


def test_properties_are_read_only_and_in_order():
    names = [n for n, v in vars(DiscretizationConfig).items()
             if type(v).__name__ == "getset_descriptor"]
    assert names == ["discretization", "log_mass_truncation_bound", "max_grid_size",
                     "max_conv_grid", "tail_mass_truncation", "seed", "mc_resolution",
                     "mc_failure_probability", "resolved_num_mc_samples"]
    with pytest.raises(AttributeError):
        DiscretizationConfig().seed = 1


def test_docstring_and_signature():
    doc = DiscretizationConfig.__doc__
    assert doc.startswith("Discretization configuration for PLD computation.")
    assert "discretization=0.001" in doc and "gaussian_pld(" in doc
    assert DiscretizationConfig.__text_signature__.startswith("(discretization=1e-4, ")
