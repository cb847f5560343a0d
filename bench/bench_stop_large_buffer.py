"""How soon a call that makes a buffer of gigabytes stops on a SIGINT.

`toeplitz_minsep_sensitivity_squared([1.0, 0.5, 0.25], 1355160019, 5)` makes one vector of
10.8 GB, zeroes it a block at a time and runs three passes over it. Each child interpreter runs
it under an address-space limit of 12 GiB: once uninterrupted, then once per delay with a real
SIGINT that many seconds in (the interrupt tests' child), and once more at nine tenths of the
uninterrupted time. The stop is the time from the
signal to KeyboardInterrupt reaching Python, which includes freeing the buffer.

Needs about 11 GB of free memory: run it alone.

    .venv/bin/python bench/bench_stop_large_buffer.py [--build build] [--delays 1 6 12 20]
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

SETUP = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (12 << 30, resource.RLIM_INFINITY))
"""
CALL = "z.toeplitz_minsep_sensitivity_squared([1.0, 0.5, 0.25], 1355160019, 5)"
AFTER = "z.toeplitz_minsep_sensitivity_squared([1.0, 0.5, 0.25], 1000, 5)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--delays", type=float, nargs="*", default=[1.0, 6.0, 12.0, 20.0])
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.build))
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    import interrupt_harness
    from _harness import run_python
    from common import table

    rows = []
    for _ in range(args.rounds):
        code = SETUP + f"import time, zelko_accounting as z\nt = time.monotonic()\n{CALL}\n" \
            "print(time.monotonic() - t)"
        start = time.monotonic()
        seconds = float(run_python(code, timeout=600).stdout.split()[-1])
        rows.append(("none", f"{seconds:.2f}", "", f"{time.monotonic() - start:.2f}"))
        # The last delay lands in the last passes, where the whole buffer is to be freed.
        for delay in args.delays + [round(0.9 * seconds, 1)]:
            run = run_python(interrupt_harness.CHILD, "interrupt", SETUP, CALL, AFTER, "default",
                             delay, timeout=600, check=False)
            if run.returncode != 0:
                # KeyboardInterrupt out of the child itself, which CPython ends by SIGINT (-2):
                # the call was over before the signal came. Killed (-9): out of memory.
                what = "call over before the signal" if run.returncode in (1, -2) else \
                    f"child ended with {run.returncode}"
                rows.append((f"{delay:g} s", "", what, ""))
                continue
            report = json.loads(run.stdout.strip().splitlines()[-1])
            stop = report["stop_seconds"]
            rows.append((f"{delay:g} s", f"{report['call_seconds']:.2f}",
                         f"{stop:.3f}" if stop is not None else report["raised"], ""))
    table(rows, ["signal", "call (s)", "stop (s)", "child (s)"])


if __name__ == "__main__":
    main()
