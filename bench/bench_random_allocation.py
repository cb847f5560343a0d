"""Random allocation of the Gaussian mechanism at the default configuration: wall time and
processor time (all threads) of random_allocation_gaussian_pld(1.0, t, k) per case and thread
count, each run in a fresh interpreter.

With --baseline BUILD_DIR [REPO_DIR] the same runs are made against another build tree too,
alternating between the two builds run by run so that both see the same load, and the table
adds the baseline's times, the ratio and whether the two results agree bit for bit (the PMF
sizes and the hex forms of a few delta and epsilon queries).

Run from the repository root: PYTHONPATH=<build dir>:. python3 bench/bench_random_allocation.py
    [--baseline /path/to/other/build [/path/to/other/repo]] [--repeat N] [--threads N ...] [--cases T,K ...]
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys

from common import table

CASES = [(1.0, 1000, 1), (1.0, 100, 1), (1.0, 10, 2)]
THREADS = [1, os.cpu_count()]

CODE = """
import time
import zelko_accounting as z
cfg = z.DiscretizationConfig()
start, cpu = time.perf_counter(), time.process_time()
p = z.random_allocation_gaussian_pld({sigma!r}, {t!r}, {k!r}, cfg)
elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
bits = [repr(p)] + [p.delta_at(e).hex() for e in (0.0, 0.5, 2.0)]
bits += [p.epsilon_at(d).hex() for d in (1e-5, 1e-9)]
print(repr(((elapsed, cpu), bits)))
"""


def run(build, repo, case, threads):
    env = dict(os.environ, ZELKO_NUM_THREADS=str(threads))
    env.pop("ZELKO_THREADS", None)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build, repo or os.path.dirname(build)])
    sigma, t, k = case
    out = subprocess.run([sys.executable, "-c", CODE.format(sigma=sigma, t=t, k=k)],
                         capture_output=True, text=True, env=env, check=True)
    return eval(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", nargs="+", metavar="DIR")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=THREADS)
    parser.add_argument("--cases", nargs="+", metavar="T,K", help="t,k pairs at sigma 1")
    args = parser.parse_args()
    base_build = args.baseline[0] if args.baseline else None
    base_repo = args.baseline[1] if args.baseline and len(args.baseline) > 1 else None

    print(f"date: {datetime.date.today()}; cores: {os.cpu_count()}; runs per cell: {args.repeat}"
          " (medians; cpu = processor time of all threads)")
    cases = [(1.0, *map(int, c.split(","))) for c in args.cases] if args.cases else CASES
    rows = []
    for case in cases:
        for threads in args.threads:
            ours, theirs, same = [], [], True
            for _ in range(args.repeat):
                times, bits = run(None, None, case, threads)
                ours.append(times)
                if base_build:
                    base_times, base_bits = run(base_build, base_repo, case, threads)
                    theirs.append(base_times)
                    same = same and base_bits == bits
            wall = statistics.median(x[0] for x in ours)
            cpu = statistics.median(x[1] for x in ours)
            row = [f"sigma={case[0]}, t={case[1]}, k={case[2]}", threads, f"{wall:.2f}",
                   f"{cpu:.2f}"]
            if base_build:
                base_wall = statistics.median(x[0] for x in theirs)
                base_cpu = statistics.median(x[1] for x in theirs)
                row += [f"{base_wall:.2f}", f"{base_cpu:.2f}", f"{base_wall / wall:.2f}x",
                        f"{base_cpu / cpu:.2f}x", "yes" if same else "NO"]
            rows.append(row)
            print(" | ".join(str(x) for x in row), flush=True)
    headers = ["random_allocation_gaussian_pld", "threads", "wall s", "cpu s"]
    if base_build:
        headers += ["baseline wall s", "baseline cpu s", "wall speed-up", "cpu speed-up",
                    "same bits"]
    table(rows, headers)


if __name__ == "__main__":
    main()
