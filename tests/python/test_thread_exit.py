"""The interpreter ending while another thread is inside a call.

At finalization CPython ends every daemon thread that asks for the interpreter lock again, by
unwinding its stack (pthread_exit). A conversion that runs Python code (a `__float__` or
`__index__` of Python's, a `Fraction`, a Python-level sequence) gives the lock up between
bytecodes, so a daemon thread looping over such calls is ended inside one, in the middle of the
frame. The process must end as Python says, whether the main thread returns, exits from a signal
handler or raises, with nothing of ours written to standard error.

Each case runs in a child interpreter of its own, on every CPython 3.11 or later that is found
(the extension is abi3, so each imports the same build); the test's own interpreter gives a few
tries per case, the others are in the slow run."""

import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import zelko_accounting
from _harness import cpythons, run_in


def built_against_libcxx():
    """Whether the extension links LLVM's libc++ (the Clang build of the gate)."""
    with open(zelko_accounting.__file__, "rb") as f:
        return b"libc++.so" in f.read()


# Debian's libc++abi unwinds with LLVM's libunwind, while glibc's pthread_exit unwinds with
# libgcc_s: the two unwinders' contexts differ, so the thread-ending unwind crashes in any frame
# compiled against that libc++, with or without a handler of ours. The shipped builds and wheels
# use libstdc++, whose unwinder is glibc's own.
pytestmark = pytest.mark.skipif(built_against_libcxx(),
                                reason="pthread_exit cannot unwind frames built against Debian's libc++")

# The daemon thread converts its argument over and over; the conversion is nearly all of each
# call's time, so the main thread's end finds the thread inside one.
CHILD = """
    import os, signal, sys, threading, time
    from fractions import Fraction
    import zelko_accounting as za

    kind, end = sys.argv[1], sys.argv[2]

    class PyFloat:
        def __init__(self, v): self.v = v
        def __float__(self): return self.v

    class PyIndex:
        def __index__(self): return 2

    class PySequence:
        def __len__(self): return 100_000
        def __getitem__(self, i):
            if i >= 100_000: raise IndexError(i)
            return 1.0 / (1 + i % 7)

    n = 100_000
    calls = {
        "fraction": (za.single_participation_sensitivity, [Fraction(1, 1 + i % 7) for i in range(n)]),
        "float": (za.single_participation_sensitivity, [PyFloat(1.0 / (1 + i % 7)) for i in range(n)]),
        "sequence": (za.single_participation_sensitivity, PySequence()),
    }
    if kind == "index":
        index = PyIndex()
        work = lambda: za.banded_sensitivity([1.0, 0.5, 0.25], min_sep=index)
    else:
        function, argument = calls[kind]
        work = lambda: function(argument)

    started = threading.Event()
    def loop():
        started.set()
        while True:
            work()
    threading.Thread(target=loop, daemon=True).start()
    started.wait()
    time.sleep(0.2)
    if end == "signal":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(9))
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(30)
    elif end == "raise":
        raise RuntimeError("the main thread ends by an exception")
"""

KINDS = ["fraction", "float", "index", "sequence"]
# How the main thread ends, and the exit code that Python gives it.
ENDS = [("return", 0), ("signal", 9), ("raise", 1)]


def run_case(exe, kind, end):
    return run_in(exe, CHILD, kind, end)


def assert_ends_as_python_says(exe, tries):
    cases = [(kind, end, code) for kind in KINDS for end, code in ENDS for _ in range(tries)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(lambda case: run_case(exe, case[0], case[1]), cases))
    wrong = [(kind, end, code, run.returncode, run.stderr[-600:])
             for (kind, end, code), run in zip(cases, runs)
             if run.returncode != code or "zelko_accounting" in run.stderr]
    assert not wrong, f"{exe}: {len(wrong)} of {len(cases)} ended otherwise: {wrong[:3]}"


def test_this_interpreter_ends_with_its_own_exit_code():
    assert_ends_as_python_says(sys.executable, tries=2)


OTHERS = sorted((v, exe) for v, exe in cpythons().items() if v != sys.version_info[:2])


@pytest.mark.slow
@pytest.mark.parametrize("exe", [exe for _, exe in OTHERS] or [None],
                         ids=[f"{v[0]}.{v[1]}" for v, _ in OTHERS] or ["none"])
def test_every_other_interpreter_ends_with_its_own_exit_code(exe):
    if exe is None:
        pytest.skip("no other CPython 3.11 or later found")
    assert_ends_as_python_says(exe, tries=5)
