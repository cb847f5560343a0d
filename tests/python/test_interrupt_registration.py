"""An interrupted corpus registration leaves no corpus registered, wherever the signal lands.

A child interpreter times a registration, then starts it again and again with an alarm whose
handler raises, at moments swept over the measured duration: from early in the sampling through
its last milliseconds to past its end. After every try the handle counter tells what the registry
holds: a registration that raised must not have drawn a handle (the next one that succeeds gets
the handle after the last handle returned), and one that returned its handle must have returned
the next one. A corpus registered while the call still raised would hold its memory, unreachable,
until the process ends."""

import json

import pytest

from _harness import run_python

pytestmark = pytest.mark.slow

CHILD = r"""
import json, signal, statistics, sys, time
import zelko_accounting as z
from _harness import circulant

class Halt(Exception):
    pass

kind, handler, tries = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == "bnb":
    gram = circulant(16, 0.25)
    register = lambda seed: z.register_bnb_transcript_corpus(gram, 16, 200_000, seed)
    register_tiny = lambda: z.register_bnb_transcript_corpus(gram, 16, 1, 1)
    drop = z.drop_bnb_transcript_corpus
else:
    coef = [1.0, 0.6, 0.3, 0.1]
    register = lambda seed: z.register_b_min_sep_transcript_corpus(coef, 1246, 0.05, 3248, seed)
    register_tiny = lambda: z.register_b_min_sep_transcript_corpus(coef, 3, 0.05, 1, 1)
    drop = z.drop_b_min_sep_transcript_corpus
stop = KeyboardInterrupt if handler == "default" else Halt

armed = [False]
def on_alarm(signum, frame):
    if armed[0]:
        armed[0] = False
        raise stop("stopped by the handler")
signal.signal(signal.SIGALRM, on_alarm)

expected = register_tiny() + 1
drop(expected - 1)
durations = []
for seed in range(3):
    begun = time.monotonic()
    h = register(seed)
    durations.append(time.monotonic() - begun)
    assert h == expected, (h, expected)
    expected += 1
    drop(h)
duration = statistics.median(durations)

report = {"duration": duration, "interrupted": 0, "returned": 0, "late": 0, "mismatches": []}
for i in range(tries):
    # From a third of the duration to twice it, evenly: a registration timed while the machine
    # was quieter than during the sweep must still be passed by the last tries.
    delay = duration * (1 / 3 + (2 - 1 / 3) * i / (tries - 1))
    handle = None
    raised = None
    try:
        try:
            armed[0] = True
            signal.setitimer(signal.ITIMER_REAL, delay)
            handle = register(100 + i)
        except stop:
            raised = True
        armed[0] = False
    except stop:
        # The alarm landed after the call's statement, before it was disarmed.
        armed[0] = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    if handle is None:
        # Interrupted: the registry holds nothing new, and the next handle is the expected one.
        probe = register_tiny()
        if probe != expected:
            report["mismatches"].append([i, delay, probe, expected])
        expected = probe + 1
        drop(probe)
        report["interrupted"] += 1
        report["late"] += delay > duration * 0.8
    else:
        if handle != expected:
            report["mismatches"].append([i, delay, handle, expected])
        expected = handle + 1
        drop(handle)
        report["returned"] += 1
print(json.dumps(report))
"""


@pytest.mark.parametrize("handler", ["default", "other"])
@pytest.mark.parametrize("kind", ["bnb", "b_min_sep"])
def test_an_interrupted_registration_leaves_no_corpus(kind, handler):
    out = run_python(CHILD, kind, handler, 60, timeout=600)
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["mismatches"] == [], report
    # The sweep crossed the end of the call: some tries were interrupted and some ran to their
    # end. The delays rise from try to try in steps of under 3 % of the call, so the tries around
    # the crossing landed in its last milliseconds, wherever the machine's load moved the end
    # (how many came after 80 % of the measured duration, "late", depends on that load).
    assert report["interrupted"] >= 5 and report["returned"] >= 1, report
