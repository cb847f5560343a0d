"""Interrupting a call in a child interpreter with a real SIGINT.

`interrupt(setup, call, after)` runs, in a fresh interpreter: `setup` (statements that prepare
the arguments), then `call` (an expression that would run for minutes) with a SIGINT sent to the
process `delay` seconds after the call began, then `after` (an expression whose result is
fingerprinted: the bits of the module's answer once the interrupted call has unwound). It
reports what the call raised, how long after the signal, and the fingerprint; `fresh(setup,
after)` gives the fingerprint of `after` in a process where nothing was interrupted.

With `handler="other"` the SIGINT handler is a Python function that raises `Halt`, an exception
of the test's own, instead of KeyboardInterrupt: the call must raise whatever the handler raised.
"""

import json

from _harness import run_python

CHILD = r'''
import json, math, os, signal, subprocess, sys, time
import zelko_accounting as z
from _harness import fingerprint
cfg = z.DiscretizationConfig()

class Halt(Exception):
    pass

# `after` is fingerprinted as in the other tests (by `_harness.fingerprint`); a PLD is asked these.
QUERIES = {"epsilon_at": [1e-5], "delta_at": [1.0], "beta_at": [0.1]}

mode, setup, call, after, handler, delay = sys.argv[1:7]
exec(setup)
report = {}
if mode == "interrupt":
    if handler == "other":
        def raise_halt(signum, frame):
            raise Halt("stopped by the handler")
        signal.signal(signal.SIGINT, raise_halt)
    else:
        # Python leaves SIGINT ignored when it starts with it ignored (a background job of a
        # shell without job control, as CI may run the tests): install the usual handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    # The signal comes from another process: a thread of this one could not run while the call
    # holds the interpreter lock.
    sender = subprocess.Popen(
        [sys.executable, "-c",
         "import os, signal, sys, time; time.sleep(float(sys.argv[2])); "
         "print(time.monotonic(), flush=True); os.kill(int(sys.argv[1]), signal.SIGINT)",
         str(os.getpid()), delay], stdout=subprocess.PIPE, text=True)
    begun = time.monotonic()
    try:
        eval(call)
        report["raised"] = None
    except BaseException as e:
        report["raised"] = type(e).__name__
        report["message"] = str(e)
    ended = time.monotonic()
    out, _ = sender.communicate()
    sent = float(out) if out.strip() else None
    report["stop_seconds"] = ended - sent if sent is not None and ended >= sent else None
    report["call_seconds"] = ended - begun
    signal.signal(signal.SIGINT, signal.default_int_handler)
report["after"] = fingerprint(eval(after), QUERIES)
print(json.dumps(report))
'''


def _run(mode, setup, call, after, handler, delay, timeout):
    out = run_python(CHILD, mode, setup, call, after, handler, delay, timeout=timeout)
    return json.loads(out.stdout.strip().splitlines()[-1])


def interrupt(setup, call, after, handler="default", delay=1.0, timeout=240):
    return _run("interrupt", setup, call, after, handler, delay, timeout)


def fresh(setup, after, timeout=240):
    return _run("fresh", setup, "None", after, "default", 0.0, timeout)["after"]


# A stop is asked to come within 0.5 s; the tests allow more, since these machines are shared,
# but far less than the minutes that the calls would run for.
STOP_BOUND_SECONDS = 3.0


def check_stops(setup, call, after, handler="default", delay=1.0):
    """The call raises the handler's exception soon after the signal, and `after` then gives the
    bits of a fresh process."""
    report = interrupt(setup, call, after, handler, delay)
    expected = "KeyboardInterrupt" if handler == "default" else "Halt"
    assert report["raised"] == expected, report
    assert report["stop_seconds"] is not None and report["stop_seconds"] < STOP_BOUND_SECONDS, report
    assert report["after"] == fresh(setup, after), report
    return report
