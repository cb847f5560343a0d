"""Long calls stop on Ctrl-C (or on any signal whose Python handler raises), free what they held,
and leave the module answering as a fresh process would.

Each case runs in a child interpreter (see interrupt_harness): a call that would run for minutes
gets a real SIGINT a second after it began, with the default handler (KeyboardInterrupt) and with
a handler that raises an exception of its own."""

import pytest

from interrupt_harness import check_stops

pytestmark = pytest.mark.slow

# (id, setup statements, the long call, a short call of the same family run afterwards)
CASES = [
    ("geometric convolution",
     "",
     "z.random_allocation_gaussian_pld(1.0, 100000, 1, cfg)",
     "z.random_allocation_gaussian_pld(1.0, 20, 1, cfg)"),
]


@pytest.mark.parametrize("handler", ["default", "other"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_long_call_stops_on_a_signal(case, handler):
    _, setup, call, after = case
    check_stops(setup, call, after, handler)
