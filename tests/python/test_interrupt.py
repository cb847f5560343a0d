"""Long calls stop on Ctrl-C (or on any signal whose Python handler raises), free what they held,
and leave the module answering as a fresh process would.

Each case runs in a child interpreter (see interrupt_harness): a call that would run for minutes
gets a real SIGINT a second after it began, with the default handler (KeyboardInterrupt) and with
a handler that raises an exception of its own. The list conversions of the call frame are checked
through the test extension: their check points, a stop at one of them, and their bits."""

import subprocess

import pytest

from _harness import cpythons, run_in
from interrupt_harness import STOP_BOUND_SECONDS, check_stops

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


# Lists cross between Python and the core in blocks with a check point between them, both ways,
# so that a stop during the conversion of millions of items does not wait for its end. Through
# the test extension, each way under a probe that counts its runs (see conversion_checks).
LONG = 1_000_003


def long_values():
    special = [0.0, -0.0, float("inf"), -float("inf"), float("nan"), 5e-324, -1.5, 1e308]
    return [special[i % 8] if i % 1000 == 0 else i * 0.25 - 7.0 for i in range(LONG)]


def test_long_lists_convert_with_check_points_and_keep_their_bits(testhooks):
    values = long_values()
    # A sequence other than a list, converted by the same iteration.
    for source in (values, tuple(values)):
        runs_in, stopped_in, count, runs_out, stopped_out, back = testhooks.conversion_checks(
            source, 0, 0)
        assert (stopped_in, stopped_out, count) == (False, False, LONG)
        # Not one check per item, and not only one: at least one for each 2^17 items.
        assert LONG // 2**17 <= runs_in < LONG // 100
        assert LONG // 2**17 <= runs_out < LONG // 100
        assert [v.hex() for v in back] == [v.hex() for v in values]
    # A short list never reaches a check point.
    assert testhooks.conversion_checks(values[:1000], 0, 0)[0::3] == (0, 0)


@pytest.mark.parametrize("stop_in, stop_out", [(1, 0), (3, 0), (0, 1), (0, 4)])
def test_a_stop_ends_a_long_conversion_early(testhooks, stop_in, stop_out):
    values = long_values()
    runs_in, stopped_in, count, runs_out, stopped_out, back = testhooks.conversion_checks(
        values, stop_in, stop_out)
    if stop_in:
        # Stopped at the chosen check point, with a block per check converted.
        assert stopped_in and runs_in == stop_in and 0 < count < LONG
        assert count % stop_in == 0 and count // stop_in < LONG // 4
    else:
        assert not stopped_in and count == LONG
        assert stopped_out and runs_out == stop_out and back is None


def test_a_failed_item_past_the_first_blocks_keeps_its_exception_and_note(testhooks):
    for values in ([1.0, "x"], [0.5] * 300_000 + ["x"]):
        with pytest.raises(TypeError) as e:
            testhooks.echo(1, 2, values=values)
        assert str(e.value) == "must be real number, not str"
        assert e.value.__notes__ == ["while processing 'values'"]


# From CPython 3.13 on, a collection that is due when a call begins would run at the call's first
# look for a signal, with the finalizers of Python code; a SIGINT that came while one ran would be
# handled inside it, reported as ignored, and never stop the call. The collection now waits for
# the call's end. A cycle with a finalizer that runs 0.3 s is left for the collector, made due
# by the call's own argument list, and the signal comes 0.1 s into the call. (3.12 runs such a
# collection even while the collector is disabled, and 3.11 before the call: neither is tested.)
FINALIZER_CHILD = """
    import gc, os, signal, subprocess, sys, time
    import zelko_accounting as z

    class SlowToFinalize:
        def __del__(self):
            begun = time.monotonic()
            while time.monotonic() - begun < 0.3:
                pass

    signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = subprocess.Popen([sys.executable, "-c",
                               "import os, signal, sys, time; time.sleep(0.6); "
                               "os.kill(int(sys.argv[1]), signal.SIGINT)", str(os.getpid())])
    time.sleep(0.5)
    cycle = SlowToFinalize()
    cycle.itself = cycle
    del cycle
    gc.set_threshold(1)
    begun = time.monotonic()
    try:
        z.toeplitz_gram_matrix([1.0, 0.5], 10**12, 1)
        print("not stopped")
    except KeyboardInterrupt:
        print("stopped", time.monotonic() - begun)
    sender.wait()
"""


@pytest.mark.parametrize("exe", [exe for v, exe in sorted(cpythons().items()) if v >= (3, 13)]
                         or [None])
def test_a_signal_during_a_finalizer_due_at_the_calls_start_stops_the_call(exe):
    if exe is None:
        pytest.skip("no CPython 3.13 or later found")
    try:
        run = run_in(exe, FINALIZER_CHILD, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the call was not stopped by the signal")
    words = run.stdout.split()
    assert words[:1] == ["stopped"], run.stdout + run.stderr[-2000:]
    assert float(words[1]) < 0.1 + 0.3 + STOP_BOUND_SECONDS
