"""parallel_poisson_gaussian_pld at the default configuration, side by side for several builds.

Each timing is one call in a fresh interpreter (import excluded). The builds take turns, round
after round, so that the load of a shared machine falls on all of them alike; the table gives
the median per build, its ratio to the first build, and whether every build returned the same
PLD (its string form and the bits of a dozen query values).

Run from the repository root:
    python3 bench/bench_parallel_poisson.py [--rounds N] [--case I] NAME=BUILD_DIR:SOURCE_DIR ...
for example  baseline=/path/to/main/build:/path/to/main  this=build:.
Without builds on the command line the current PYTHONPATH is timed alone.
"""

import argparse
import datetime
import os
import statistics

from common import run_isolated, table

CASES = [
    # noise multiplier, rate, microbatches
    (1.0, 0.01, 16),
    (1.0, 0.1, 100),
]

CODE = """
import time
import zelko.accounting as za
cfg = za.DiscretizationConfig()
start = time.perf_counter()
pld = za.parallel_poisson_gaussian_pld({sigma!r}, {rate!r}, {m!r}, cfg)
elapsed = time.perf_counter() - start
values = [pld.epsilon_at(d) for d in (0.1, 1e-5, 1e-10)]
values += [pld.delta_at(e) for e in (-1.0, 0.0, 0.5, 2.0, 4.0)]
values += [pld.beta_at(a) for a in (1e-6, 0.1, 0.7)] + [pld.advantage(), pld.infinity_mass]
print((elapsed, repr(pld) + ' ' + ' '.join(v.hex() for v in values)))
"""


def parse_build(text):
    name, _, dirs = text.partition("=")
    build, _, source = dirs.partition(":")
    if not name or not build:
        raise argparse.ArgumentTypeError(f"expected NAME=BUILD_DIR:SOURCE_DIR, got {text!r}")
    path = os.pathsep.join(os.path.abspath(p) for p in (build, source or ".") if p)
    return name, {"PYTHONPATH": path}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", type=parse_build)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--case", type=int, action="append",
                        help="time only this case (an index into CASES); may repeat")
    args = parser.parse_args()
    builds = args.builds or [("current", None)]
    cases = [CASES[i] for i in args.case] if args.case else CASES
    threads = os.environ.get("ZELKO_NUM_THREADS") or os.environ.get("ZELKO_THREADS") or "all"
    print(f"{datetime.date.today()}, nproc {os.cpu_count()}, pool threads {threads}, "
          f"load average {os.getloadavg()[0]:.1f} at start, {args.rounds} rounds")
    rows = []
    for sigma, rate, m in cases:
        code = CODE.format(sigma=sigma, rate=rate, m=m)
        times = {name: [] for name, _ in builds}
        digests = set()
        for _ in range(args.rounds):
            for name, env in builds:
                elapsed, digest = run_isolated(code, env)
                times[name].append(elapsed)
                digests.add(digest)
        first = statistics.median(times[builds[0][0]])
        for name, _ in builds:
            median = statistics.median(times[name])
            rows.append([f"({sigma}, {rate}, {m})", name, f"{median:.2f}",
                         f"{min(times[name]):.2f}", f"{first / median:.2f}",
                         "yes" if len(digests) == 1 else "NO"])
    table(rows, ["sigma, q, m", "build", "median s", "best s", "speed-up vs first",
                 "same PLD"])
    print(f"load average {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
