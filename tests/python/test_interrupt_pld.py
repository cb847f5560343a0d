"""Long builds, compositions, subsamplings and queries of PLDs stop on a signal whose handler
raises, and leave the module answering as a fresh process would.

Each long call would run for several seconds to minutes (the Gaussian profile grid of 4.4e8
points about 35 s, the geometric convolutions of random allocation on 2.2e5-point grids for
minutes, the trade-off search of risk_at on 1.6e7 bins 20 s); the SIGINT comes a second after it
began (see interrupt_harness). connect_the_dots, which the profile builds and the Poisson
transform end with, is stopped at each of its check points natively (connect_the_dots_test.cpp):
no call reaches it within a second."""

import pytest

from interrupt_harness import check_stops

pytestmark = pytest.mark.slow

FINE = "z.DiscretizationConfig(discretization={}, max_grid_size=10**9)"
COARSE = "z.DiscretizationConfig(discretization=1e-3)"

# (id, setup statements, the long call, a short call of the same family run afterwards)
CASES = [
    ("Gaussian profile grid",
     "",
     f"z.gaussian_pld(0.5, {FINE.format('1e-7')})",
     f"z.gaussian_pld(0.5, {COARSE})"),
    ("matrix-factorization Gaussian profile grid",
     "",
     f"z.mf_gaussian_pld(0.5, 1.0, {FINE.format('1e-7')})",
     f"z.mf_gaussian_pld(0.5, 1.0, {COARSE})"),
    ("geometric convolution of long grids",
     "",
     "z.random_allocation_gaussian_pld(1.0, 1000, 1, z.DiscretizationConfig(max_conv_grid=10**6))",
     "z.random_allocation_gaussian_pld(1.0, 20, 1, cfg)"),
    ("random allocation of 1000 steps",
     "",
     "z.random_allocation_gaussian_pld(1.0, 1000, 1, cfg)",
     "z.random_allocation_gaussian_pld(1.0, 20, 1, cfg)"),
    # The Chernoff window of 4e7 bins takes about 9 s before the transform length is refused.
    ("self-composition of a fine grid",
     f"g = z.gaussian_pld(1.0, {FINE.format('4e-7')})",
     "g.self_compose(10**6)",
     f"z.gaussian_pld(1.0, {COARSE}).self_compose(30)"),
    ("self-composition through a transform of 2^25",
     "g = z.gaussian_pld(1.0, z.DiscretizationConfig(discretization=1e-5))",
     "g.self_compose(300)",
     f"z.gaussian_pld(1.0, {COARSE}).self_compose(30)"),
    ("composition of two large PLDs",
     "c = z.DiscretizationConfig(discretization=1e-6, max_grid_size=10**8); "
     "g = z.gaussian_pld(1.0, c); p = z.poisson_pld(g, 0.5)",
     "g.compose(p)",
     f"z.gaussian_pld(1.0, {COARSE}).compose(z.gaussian_pld(2.0, {COARSE}))"),
    ("Poisson transform of a fine grid",
     f"g = z.gaussian_pld(1.0, {FINE.format('5e-7')})",
     "z.poisson_pld(g, 0.01)",
     f"z.poisson_pld(z.gaussian_pld(1.0, {COARSE}), 0.01)"),
    ("risk query on a long PLD",
     "g = z.gaussian_pld(1.0, z.DiscretizationConfig(discretization=1e-6, max_grid_size=10**8))",
     "g.risk_at(0.3)",
     f"z.gaussian_pld(1.0, {COARSE}).risk_at(0.3)"),
]


@pytest.mark.parametrize("handler", ["default", "other"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_long_pld_call_stops_on_a_signal(case, handler):
    _, setup, call, after = case
    check_stops(setup, call, after, handler)
