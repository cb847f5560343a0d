"""Times the balls-in-bins Gram matrices and sensitivities on two builds and checks their bits.

Each build is a source tree with its CMake build directory (the extension module and the
package). Every call runs once in a fresh interpreter, timed around the call alone; the builds
alternate round by round, so load from other work on a shared machine falls on both alike, and
the best round is reported. A call that has not finished after --timeout seconds is stopped and
reported as "> T s" (and not tried again on that build). For every call that finishes on both
builds the results are compared: "same bits", or the largest relative difference.

  python3 bench/bench_gram.py --base /path/to/old/tree --new . [--rounds 3] [--timeout 120]
                              [--only bisr toeplitz_1e5]

--only takes case names or their group (the part before the first "_"). Without --base only the
new build is timed. A tree's build directory defaults to <tree>/build (--base-build / --new-build
override it).
"""

import argparse
import array
import datetime
import math
import os
import pathlib
import subprocess
import sys
import tempfile

# name: the call, with the module as `za`.
CASES = {
    "bisr_4000": "za.bisr_gram_matrix([1.0, -0.5, 0.1], 4000, 10)",
    "bisr_1e4": "za.bisr_gram_matrix([1.0, -0.9, 0.2], 10**4, 100, None, False)",
    "toeplitz_1e5": "za.toeplitz_gram_matrix([1.0, 0.5, 0.25], 10**5, 100)",
    "toeplitz_1e6": "za.toeplitz_gram_matrix([1.0, 0.6, 0.3, 0.1], 10**6, 1000)",
    "lambda_gram_1e4": "za.lambda_cgd_gram_matrix(0.5, 10**4, 42, None, False, 0.4)",
    "lambda_gram_1e5": "za.lambda_cgd_gram_matrix(0.5, 10**5, 42, None, False, 0.4)",
    "lambda_gram_1e6": "za.lambda_cgd_gram_matrix(0.5, 10**6, 42, None, True, 0.4)",
    "lambda_sens_3000": "za.lambda_cgd_sensitivity_squared(0.9, 3000, 1, None, 0.9)",
    "lambda_sens_1e4": "za.lambda_cgd_sensitivity_squared(0.9, 10**4, 1, None, 0.9)",
    "lambda_sens_5e5": "za.lambda_cgd_sensitivity_squared(0.5, 500000, 16, None, 0.6)",
    "lambda_normsens_1e4": "za.lambda_cgd_normalized_sensitivity_squared(0.9, 10**4, 1, None, 0.9)",
    "lambda_normsens_1e12":
        "za.lambda_cgd_normalized_sensitivity_squared(0.9, 10**12, 10**11, None, 0.3)",
}

# Prints the seconds of the call and writes its floats (a list, or one float) to `out`.
SNIPPET = """
import array, sys, time
sys.path.insert(0, {build!r}); sys.path.insert(0, {tree!r})
import zelko.accounting as za
t0 = time.perf_counter()
result = {stmt}
elapsed = time.perf_counter() - t0
values = result if isinstance(result, list) else [result]
with open({out!r}, "wb") as f:
    array.array("d", values).tofile(f)
print(elapsed)
"""


def measure(tree, build, stmt, timeout):
    """(seconds, floats), or (None, None) on a timeout, or (message, None) on a failure."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "result")
        code = SNIPPET.format(tree=str(tree), build=str(build), stmt=stmt, out=out)
        try:
            run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                 timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, None
        if run.returncode != 0:
            last = (run.stderr.strip().splitlines() or ["exit " + str(run.returncode)])[-1]
            return "failed: " + last, None
        values = array.array("d")
        with open(out, "rb") as f:
            values.frombytes(f.read())
        return float(run.stdout.split()[-1]), values


def compare(a, b):
    if a.tobytes() == b.tobytes():
        return "same bits"
    if len(a) != len(b):
        return f"lengths {len(a)} and {len(b)}"
    worst = 0.0
    for x, y in zip(a, b):
        if x == y or (math.isnan(x) and math.isnan(y)):
            continue
        scale = max(abs(x), abs(y))
        worst = max(worst, abs(x - y) / scale if scale > 0 and math.isfinite(scale) else math.inf)
    return f"max rel. diff. {worst:.3g}"


def shown(best, timeout):
    if best is None:
        return f"> {timeout:g} s"
    return best if isinstance(best, str) else f"{best:.4f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base")
    parser.add_argument("--new", default=".")
    parser.add_argument("--base-build")
    parser.add_argument("--new-build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()
    builds = {}
    if args.base:
        base = pathlib.Path(args.base).resolve()
        builds["base"] = (base, pathlib.Path(args.base_build or base / "build").resolve())
    new = pathlib.Path(args.new).resolve()
    builds["new"] = (new, pathlib.Path(args.new_build or new / "build").resolve())
    names = [name for name in CASES
             if not args.only or name in args.only or name.split("_")[0] in args.only]
    if not names:
        parser.error("no case matches --only")

    print(f"{datetime.date.today()}, {os.cpu_count()} cores; best of {args.rounds} rounds, "
          f"one call per fresh interpreter, seconds; timeout {args.timeout:g} s")
    sides = list(builds)
    if len(sides) == 2:
        print("| call | base s | new s | base / new | results |")
        print("|---|---|---|---|---|")
    else:
        print("| call | s |")
        print("|---|---|")
    for name in names:
        stmt = CASES[name]
        # Per side: the best time (None once a round timed out, text once one failed) and the
        # floats of the last finished round.
        best = {side: math.inf for side in sides}
        values = {side: None for side in sides}
        for _ in range(args.rounds):
            for side in sides:
                if not isinstance(best[side], float):
                    continue
                tree, build = builds[side]
                seconds, got = measure(tree, build, stmt, args.timeout)
                if isinstance(seconds, float):
                    best[side] = min(best[side], seconds)
                    values[side] = got
                else:
                    best[side] = seconds
        call = stmt.removeprefix("za.")
        if len(sides) == 1:
            print(f"| {call} | {shown(best['new'], args.timeout)} |", flush=True)
            continue
        b, n = best["base"], best["new"]
        if isinstance(b, float) and isinstance(n, float):
            ratio = f"{b / n:.1f}x" if n > 0 else "-"
        elif b is None and isinstance(n, float):
            ratio = f"> {args.timeout / n:.0f}x" if n > 0 else "-"
        else:
            ratio = "-"
        if values["base"] is not None and values["new"] is not None:
            results = compare(values["base"], values["new"])
        else:
            results = "-"
        print(f"| {call} | {shown(b, args.timeout)} | {shown(n, args.timeout)} | {ratio} | "
              f"{results} |", flush=True)


if __name__ == "__main__":
    main()
