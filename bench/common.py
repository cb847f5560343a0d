"""Small helpers shared by the benchmark scripts."""

import os
import resource
import statistics
import subprocess
import sys
import time


def timed(fn, repeat=5, number=1):
    """Best and median wall time of `number` calls, over `repeat` rounds, in seconds per call."""
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return min(samples), statistics.median(samples)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_isolated(code, env=None):
    """Runs a snippet in a fresh interpreter and returns what it prints (last line, eval'd)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=full_env, check=True)
    return eval(out.stdout.strip().splitlines()[-1])


def table(rows, headers):
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *rows)]
    line = " | ".join(h.ljust(w) for h, w in zip(headers, widths))
    print("| " + line + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(x).ljust(w) for x, w in zip(r, widths)) + " |")
