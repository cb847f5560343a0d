"""Monte Carlo PLDs at 1 and 8 pool threads, optionally beside a second build.

Cases: bnb_mc_pld with 16 bins (a circulant Gram matrix, neighbours 0.25) at the default
configuration (2940252 samples per side), and bandmf_b_min_sep_warm_mc_pld with four
coefficients, p = 0.1, sigma = 1, for n = 200 at the default configuration and n = 2000 at
mc_resolution = 1e-4 (270141 samples per side; the default takes minutes per call).

Every timing is one call in a fresh interpreter (the pool size is fixed when the pool starts),
after a small untimed call that starts the pool. The runs of all builds and thread counts
alternate within one round, and each cell is the median over the rounds, so that a build and
its thread counts see the same load on a shared machine. Each run also prints a digest of the
result (repr and delta_at at 41 points, as hex): the digests of all runs of a case must agree,
whatever the thread count or build, or the script fails.

Run from the repository root:
  python3 bench/bench_monte_carlo.py [--build DIR] [--baseline DIR] [--rounds 3] [--cases ...]
DIR is a CMake build tree holding zelko_accounting*.so; its repository (for the baseline, the
tree's parent) is put on the path as well.
"""

import argparse
import datetime
import hashlib
import os
import pathlib
import statistics
import subprocess
import sys

from common import table

ROOT = pathlib.Path(__file__).resolve().parents[1]

CASES = {
    "bnb16": ("bnb_mc_pld, b = 16, default config",
              "z.bnb_mc_pld(circulant(16, 0.25), 16, 1.0, z.DiscretizationConfig())"),
    "bms200": ("b_min_sep_warm, n = 200, default config",
               "z.bandmf_b_min_sep_warm_mc_pld(COEF, 200, 0.1, 1.0, z.DiscretizationConfig())"),
    "bms2000": ("b_min_sep_warm, n = 2000, mc_resolution 1e-4",
                "z.bandmf_b_min_sep_warm_mc_pld(COEF, 2000, 0.1, 1.0, "
                "z.DiscretizationConfig(mc_resolution=1e-4))"),
}

RUN = """
import hashlib, sys, time
sys.path[:0] = {paths!r}
import zelko_accounting as z
COEF = [1.0, 0.6, 0.3, 0.1]
def circulant(b, rho):
    g = [0.0] * (b * b)
    for i in range(b):
        g[i * b + i] = 1.0
        g[i * b + (i + 1) % b] += rho
        g[((i + 1) % b) * b + i] += rho
    return g
z.bnb_mc_pld([1.0], 1, 1.0, z.DiscretizationConfig(mc_resolution=1e-2))
start = time.perf_counter()
pld = {call}
elapsed = time.perf_counter() - start
text = repr(pld) + ''.join(pld.delta_at(0.1 * i - 1.0).hex() for i in range(41))
print(elapsed, hashlib.sha256(text.encode()).hexdigest()[:16])
"""


def run(build, call, threads):
    paths = [str(build), str(build.parent)]
    env = dict(os.environ, ZELKO_NUM_THREADS=str(threads))
    env.pop("ZELKO_THREADS", None)
    out = subprocess.run([sys.executable, "-c", RUN.format(paths=paths, call=call)], env=env,
                         capture_output=True, text=True, check=True)
    seconds, digest = out.stdout.split()[-2:]
    return float(seconds), digest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("ZELKO_BUILD_DIR", ROOT / "build"))
    parser.add_argument("--baseline")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cases", nargs="*", default=list(CASES))
    args = parser.parse_args()
    builds = [("this", pathlib.Path(args.build).resolve())]
    if args.baseline:
        builds.append(("baseline", pathlib.Path(args.baseline).resolve()))

    print(f"{datetime.date.today()}, nproc {os.cpu_count()}, load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}, {args.rounds} rounds")
    rows = []
    for case in args.cases:
        label, call = CASES[case]
        times = {(b, t): [] for b, _ in builds for t in (1, 8)}
        digests = set()
        for _ in range(args.rounds):
            for name, build in builds:
                for threads in (1, 8):
                    seconds, digest = run(build, call, threads)
                    times[name, threads].append(seconds)
                    digests.add(digest)
        if len(digests) != 1:
            sys.exit(f"{case}: results differ between runs: {sorted(digests)}")
        median = {k: statistics.median(v) for k, v in times.items()}
        for name, _ in builds:
            one, eight = median[name, 1], median[name, 8]
            row = [label, name, f"{one:.2f}", f"{eight:.2f}", f"{one / eight:.2f}x"]
            if args.baseline:
                row.append(f"{median['baseline', 8] / eight:.2f}x")
            rows.append(row)
        print(f"{case}: digest {digests.pop()}", flush=True)
    headers = ["call", "build", "1 thread s", "8 threads s", "speed-up 1->8"]
    if args.baseline:
        headers.append("baseline/this at 8")
    table(rows, headers)
    print(f"load average after: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
