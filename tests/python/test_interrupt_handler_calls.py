"""A call made by a signal handler, while the call it interrupted waits at a check point, answers
for itself: it returns its value or raises its own exception, never SystemError.

The handler of a first alarm calls the module (a random allocation on a coarse grid, which runs
on the pool) while a long Poisson transform is interrupted under it, and arms a second alarm that
lands during the handler's call at some moment from 3 to 250 ms later; the handler then raises.
The interrupted call's pieces are still in flight on the pool while the handler's call runs: none
may run on the handler's thread inside the handler's call, nor take the second alarm's exception
there. Many tries, with both alarms at many moments, on eight threads."""

import json

import pytest

from _harness import run_python

pytestmark = pytest.mark.slow

CHILD = r"""
import json, random, signal, sys
import zelko_accounting as z

class Halt(Exception):
    pass

C = z.DiscretizationConfig
tries = int(sys.argv[1])
rng = random.Random(20261217)
big = z.gaussian_pld(0.5, C(discretization=1e-5, max_grid_size=10**9))
coarse = C(discretization=3e-3)
alone = z.random_allocation_gaussian_pld(1.0, 20, 1, coarse).epsilon_at(1e-5)
outcomes = {}
for _ in range(tries):
    state = {"alarms": 0, "inner": None, "live": True}
    second = rng.uniform(0.003, 0.25)

    def on_alarm(signum, frame):
        if not state["live"]:
            return
        state["alarms"] += 1
        if state["alarms"] > 1:
            raise Halt("second")
        signal.setitimer(signal.ITIMER_REAL, second)
        try:
            value = z.random_allocation_gaussian_pld(1.0, 20, 1, coarse)
            state["inner"] = "value" if value.epsilon_at(1e-5) == alone else "other value"
        except BaseException as e:
            state["inner"] = f"{type(e).__name__}: {e}"
            raise
        raise Halt("first")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.02, 0.3))
    try:
        try:
            z.poisson_pld(big, 0.09)
            outer = "value"
        except BaseException as e:
            outer = f"{type(e).__name__}: {e}"
        state["live"] = False
    except Halt:
        outer = "Halt after the call"
    state["live"] = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    key = f"{outer} / {state['inner']}"
    outcomes[key] = outcomes.get(key, 0) + 1
print(json.dumps(outcomes))
"""


def test_a_call_from_a_signal_handler_answers_for_itself():
    out = run_python(CHILD, 40, threads=8, timeout=900)
    outcomes = json.loads(out.stdout.strip().splitlines()[-1])
    # The handler's call returned its own value or raised the second alarm's Halt, and the
    # interrupted call raised whatever the handler raised, or ended first: the first alarm came
    # too late, after the call's last check point (its handler then runs as the call returns) or
    # after the call.
    allowed = {"Halt: second / Halt: second", "Halt: first / value", "value / None",
               "Halt after the call / value", "Halt after the call / Halt: second"}
    assert set(outcomes) <= allowed, outcomes
    assert outcomes.get("Halt: second / Halt: second", 0) + outcomes.get("Halt: first / value", 0)
