"""Times the accountant's main roads on two builds in one run and prints the ratios.

Each build is a source tree with its CMake build directory (the extension module and the
package). Every measurement runs in a fresh interpreter: one untimed call warms up the pool and
the FFT plans, then the call is timed `repeat` times (a repeat of 0 times that first call). The
two builds alternate round by round, so load from other work on a shared machine falls on both
alike; only the ratios mean something.

  python3 bench/compare_builds.py --base /path/to/old/tree --new . [--rounds 3] [--only poisson]

A tree's build directory defaults to <tree>/build (--base-build / --new-build override it).
"""

import argparse
import datetime
import os
import pathlib
import statistics
import subprocess
import sys

CASES = {
    "poisson": ("Poisson road: poisson_pld(gaussian_pld(1.0), 0.01).self_compose(1000).epsilon_at(1e-5)",
                "",
                "za.poisson_pld(za.gaussian_pld(1.0, c), 0.01).self_compose(1000).epsilon_at(1e-5)", 5, {}),
    # A repeat of 0 times the first call of a fresh interpreter: the pool's start, the FFT
    # plans and the call itself.
    "poisson_cold": ("Poisson road, cold (first call of the process)",
                     "",
                     "za.poisson_pld(za.gaussian_pld(1.0, c), 0.01).self_compose(1000).epsilon_at(1e-5)", 0, {}),
    "poisson_transform": ("poisson_pld(g, 0.01), g = gaussian_pld(1.0)",
                          "g = za.gaussian_pld(1.0, c)",
                          "za.poisson_pld(g, 0.01)", 5, {}),
    "self_compose": ("gaussian_pld(1.1).self_compose(1000)",
                     "g = za.gaussian_pld(1.1, c)",
                     "g.self_compose(1000)", 5, {}),
    "compose": ("gaussian_pld(1.0).compose(gaussian_pld(2.0))",
                "a = za.gaussian_pld(1.0, c); b = za.gaussian_pld(2.0, c)",
                "a.compose(b)", 5, {}),
    "random_allocation": ("random_allocation_gaussian_pld(1.0, 1000, 1)",
                          "",
                          "za.random_allocation_gaussian_pld(1.0, 1000, 1, c)", 1, {}),
    "parallel_poisson": ("parallel_poisson_gaussian_pld(1.0, 0.01, 16)",
                         "",
                         "za.parallel_poisson_gaussian_pld(1.0, 0.01, 16, c)", 1, {}),
    "bnb_8": ("bnb_mc_pld, 16 bins, 8 workers",
              "import numpy as np; gram = list(np.eye(16).ravel())",
              "za.bnb_mc_pld(gram, 16, 1.0, c)", 3, {"ZELKO_NUM_THREADS": "8"}),
    "bnb_1": ("bnb_mc_pld, 16 bins, 1 worker",
              "import numpy as np; gram = list(np.eye(16).ravel())",
              "za.bnb_mc_pld(gram, 16, 1.0, c)", 1, {"ZELKO_NUM_THREADS": "1"}),
    "lambda_cgd": ("lambda_cgd_sensitivity_squared(0.9, 10**4, 1, None, 0.9)",
                   "",
                   "za.lambda_cgd_sensitivity_squared(0.9, 10**4, 1, None, 0.9)", 3, {}),
    "b_min_sep_200": ("bandmf_b_min_sep_warm_mc_pld, n = 200",
                      "coef = [1.0, 0.5, 0.25, 0.125]",
                      "za.bandmf_b_min_sep_warm_mc_pld(coef, 200, 0.1, 1.0, c)", 1, {}),
}

SNIPPET = """
import sys, time, statistics
sys.path.insert(0, {build!r}); sys.path.insert(0, {tree!r})
import zelko.accounting as za
c = za.DiscretizationConfig()
{setup}
t0 = time.perf_counter()
{stmt}
samples = [time.perf_counter() - t0] if {repeat} == 0 else []
for _ in range({repeat}):
    t0 = time.perf_counter()
    {stmt}
    samples.append(time.perf_counter() - t0)
print(min(samples), statistics.median(samples))
"""


def measure(tree, build, case):
    _, setup, stmt, repeat, env = case
    code = SNIPPET.format(tree=str(tree), build=str(build), setup=setup, stmt=stmt, repeat=repeat)
    full_env = dict(os.environ)
    full_env.update(env)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=full_env, check=True)
    best, median = map(float, out.stdout.split()[-2:])
    return best, median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", required=True)
    parser.add_argument("--new", default=".")
    parser.add_argument("--base-build")
    parser.add_argument("--new-build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", nargs="*", choices=sorted(CASES))
    args = parser.parse_args()
    base = pathlib.Path(args.base).resolve()
    new = pathlib.Path(args.new).resolve()
    builds = {"base": (base, pathlib.Path(args.base_build or base / "build").resolve()),
              "new": (new, pathlib.Path(args.new_build or new / "build").resolve())}
    names = args.only or list(CASES)
    print(f"{datetime.date.today()}, {os.cpu_count()} cores; best of each round, median over "
          f"{args.rounds} rounds, seconds")
    print("| call | base s | new s | base / new |")
    print("|---|---|---|---|")
    for name in names:
        times = {"base": [], "new": []}
        for _ in range(args.rounds):
            for side in ("base", "new"):
                tree, build = builds[side]
                times[side].append(measure(tree, build, CASES[name])[0])
        b, n = statistics.median(times["base"]), statistics.median(times["new"])
        print(f"| {CASES[name][0]} | {b:.4f} | {n:.4f} | {b / n:.2f}x |", flush=True)


if __name__ == "__main__":
    main()
