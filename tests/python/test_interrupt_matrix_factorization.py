"""The matrix-factorization sensitivities and Gram matrices stop on Ctrl-C (or on any signal whose
Python handler raises) and leave the module answering as a fresh process would.

Each long call below runs for tens of seconds to hours when left alone, in loops on the calling
thread; it gets a real SIGINT a second after it began (see interrupt_harness), with the default
handler and with a handler that raises an exception of its own, and a short call of the same
family must then give the bits of a fresh process."""

import pytest

from interrupt_harness import check_stops

pytestmark = pytest.mark.slow

# Inputs long enough that the loops over them, not building the list, take the time.
WEIGHTS = "w = [1.0 / (1 + i % 7) for i in range(200000)]"
GRAM = "g = [1.0 / (1 + (i * 7919) % 2003) for i in range(2500 * 2500)]"
BISR_BAND = "c = [1.0] + [-0.5 / (i + 1) ** 2 for i in range(20000)]"
BLT = ("d = [0.999 * math.cos(i) for i in range(30000)]; "
       "s = [math.sin(i) / (1 + i) for i in range(30000)]")

# (id, setup statements, the long call, a short call of the same family run afterwards)
CASES = [
    ("lambda-CGD Gram, repeated root",
     "",
     "z.lambda_cgd_gram_matrix(0.99, 10**4, 42, None, True, 0.99)",
     "z.lambda_cgd_gram_matrix(0.99, 300, 7, None, True, 0.99)"),
    ("lambda-CGD Gram, slow decay",
     "",
     "z.lambda_cgd_gram_matrix(0.999, 200000, 2000)",
     "z.lambda_cgd_gram_matrix(0.999, 1000, 20)"),
    ("Toeplitz Gram, one bin",
     "",
     "z.toeplitz_gram_matrix([1.0, 0.5], 10**12, 1)",
     "z.toeplitz_gram_matrix([1.0, 0.5], 1000, 3)"),
    ("BISR Gram, building the lag table of every column",
     "",
     "z.bisr_gram_matrix([1.0, -0.5, 0.1], 10**5, 10)",
     "z.bisr_gram_matrix([1.0, -0.5, 0.1], 300, 10)"),
    ("BISR Gram, filling from the lag table",
     "",
     "z.bisr_gram_matrix([1.0, -0.5, 0.1], 2 * 10**4, 10, None, False)",
     "z.bisr_gram_matrix([1.0, -0.5, 0.1], 300, 10, None, False)"),
    ("lambda-CGD sensitivity with momentum",
     "",
     "z.lambda_cgd_sensitivity_squared(0.97, 20000, 1, None, 0.97)",
     "z.lambda_cgd_sensitivity_squared(0.97, 300, 1, None, 0.97)"),
    ("lambda-CGD sensitivity, lambda near one",
     "",
     "z.lambda_cgd_sensitivity_squared(1 - 1e-9, 10**12, 1)",
     "z.lambda_cgd_sensitivity_squared(1 - 1e-9, 10**4, 1)"),
    ("lambda-CGD sensitivity, capped below the rounds",
     "",
     "z.lambda_cgd_sensitivity_squared(0.5, 10**12, 1, 10**10)",
     "z.lambda_cgd_sensitivity_squared(0.5, 10**6, 1, 1000)"),
    ("lambda-CGD normalized sensitivity, column norms by recurrence",
     "",
     "z.lambda_cgd_normalized_sensitivity_squared(0.999, 10**7, 1, None, 0.999)",
     "z.lambda_cgd_normalized_sensitivity_squared(0.999, 500, 1, None, 0.999)"),
    ("BISR sensitivity, wide band",
     BISR_BAND,
     "z.bisr_sensitivity_squared(c, 10**6, 16)",
     "z.bisr_sensitivity_squared(c[:50], 1000, 16)"),
    ("VecSens, a participation every round",
     WEIGHTS,
     "z.max_participation_for_linear_fn(w, 1)",
     "z.max_participation_for_linear_fn(w[:300], 1)"),
    ("general sensitivity bound",
     GRAM,
     "z.general_sensitivity_upper_bound(g, 2500, 1)",
     "z.general_sensitivity_upper_bound(g[:900], 30, 2)"),
    ("BLT sensitivity, many buffers",
     BLT,
     "z.blt_sensitivity_squared(d, s, 1e6)",
     "z.blt_sensitivity_squared(d[:40], s[:40], 1e6)"),
]


@pytest.mark.parametrize("handler", ["default", "other"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_long_call_stops_on_a_signal(case, handler):
    _, setup, call, after = case
    check_stops(setup, call, after, handler)
