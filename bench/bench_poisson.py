"""Poisson-subsampled Gaussian accounting, stage by stage, and its accuracy against references.

For poisson_pld(gaussian_pld(1.0), 0.01).self_compose(n), n = 1000 and 10000, at the default
configuration and at discretization=1e-3: the wall time and the peak resident memory of each
stage (build, transform, self-compose, two queries). Every stage runs in a fresh interpreter
that first runs the stages before it untimed, so its peak is its own: the peak resident size is
reset through /proc/self/clear_refs just before the stage and read back after its first run.

Then the four reference values of the subsampled Gaussian and how close each configuration
comes to them.

Run from the repository root: PYTHONPATH=<build dir>:. python3 bench/bench_poisson.py

With --against OTHER_BUILD_DIR[:OTHER_ROOT] it instead times the transform alone (the base built
beforehand) and the whole road at n = 1000 with the default configuration, side by side with
another build: fresh interpreters of the two builds alternate, and the table gives the medians
over all rounds and their ratio. The machine's load shows in the parallel parts, so only the
ratio of one run means much.
"""

import argparse
import datetime
import os
import statistics

from common import run_isolated, table

STAGES = ["build gaussian_pld(1.0)", "transform poisson_pld(., 0.01)", "self_compose(n)",
          "query epsilon_at(1e-5)", "query delta_at(1.0)"]

STAGE_CODE = """
import resource, sys, time
sys.path.insert(0, 'bench')
from common import timed
import zelko.accounting as za

def status_mib(field):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1]) / 1024.0
    return float('nan')

def reset_peak():
    try:
        with open('/proc/self/clear_refs', 'w') as f:
            f.write('5')
        return True
    except OSError:
        return False

cfg = za.DiscretizationConfig(discretization={discretization!r})
steps = [
    lambda s: za.gaussian_pld(1.0, cfg),
    lambda s: za.poisson_pld(s, 0.01),
    lambda s: s.self_compose({count}),
    lambda s: s.epsilon_at(1e-5),
    lambda s: s.delta_at(1.0),
]
state = None
for step in steps[:min({stage}, 3)]:  # the queries both read the self-composed PLD
    state = step(state)
stage = steps[{stage}]
exact_peak = reset_peak()
before = status_mib('VmRSS')
start = time.perf_counter()
stage(state)
first = time.perf_counter() - start
if exact_peak:
    peak = status_mib('VmHWM') - before
else:  # without the reset the process peak stands in, which may belong to an earlier stage
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0 - before
best, median = timed(lambda: stage(state), repeat={repeat})
print((first, best, median, peak, exact_peak))
"""

REFERENCES = [
    # sigma, q, steps, query, argument, reference, uncertainty
    (1.0, 0.01, 1000, "epsilon_at", 1e-5, 1.8282367, 1e-7),
    (1.0, 0.01, 10000, "epsilon_at", 1e-5, 6.187714, 2e-6),
    (0.8, 0.001, 100000, "epsilon_at", 1e-5, 2.574963, 2e-6),
    (1.0, 0.01, 1000, "delta_at", 1.0, 0.00261243, 2e-8),
]

ACCURACY_CODE = """
import zelko.accounting as za
cfg = za.DiscretizationConfig(discretization={discretization!r})
out = []
for sigma, q, steps, query, argument in {cases!r}:
    pld = za.poisson_pld(za.gaussian_pld(sigma, cfg), q).self_compose(steps)
    out.append(getattr(pld, query)(argument))
print(out)
"""


def fmt_ms(seconds):
    ms = seconds * 1e3
    return f"{ms:.3f}" if ms < 1 else f"{ms:.1f}"


SIDE_BY_SIDE_CODE = """
import sys, time
sys.path.insert(0, 'bench')
from common import timed
import zelko.accounting as za

cfg = za.DiscretizationConfig()
base = za.gaussian_pld(1.0, cfg)
transform = timed(lambda: za.poisson_pld(base, 0.01), repeat={repeat})[1]
road = timed(lambda: za.poisson_pld(za.gaussian_pld(1.0, cfg), 0.01).self_compose(1000)
             .epsilon_at(1e-5), repeat={repeat})[1]
print((transform, road))
"""


def side_by_side(against, rounds, repeat):
    other_build, _, other_root = against.partition(":")
    other_build = os.path.abspath(other_build)
    other_root = os.path.abspath(other_root or os.path.join(other_build, os.pardir))
    builds = {
        "this build": {"PYTHONPATH": os.environ.get("PYTHONPATH", "")},
        "other build": {"PYTHONPATH": os.pathsep.join([other_build, other_root]),
                        "ZELKO_BUILD_DIR": other_build},
    }
    samples = {name: ([], []) for name in builds}
    code = SIDE_BY_SIDE_CODE.format(repeat=repeat)
    for _ in range(rounds):
        for name, env in builds.items():
            transform, road = run_isolated(code, env)
            samples[name][0].append(transform)
            samples[name][1].append(road)
    rows = []
    for i, label in enumerate(["transform poisson_pld(base, 0.01)",
                               "gaussian_pld -> poisson_pld -> self_compose(1000) -> epsilon_at"]):
        other = statistics.median(samples["other build"][i])
        this = statistics.median(samples["this build"][i])
        rows.append([label, fmt_ms(other), fmt_ms(this), f"{other / this:.2f}x"])
    print(f"other build: {other_build}; {rounds} rounds of {repeat} calls, medians")
    table(rows, ["stage", "other ms", "this ms", "speed-up"])
    print(f"load average after: {os.getloadavg()[0]:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", help="OTHER_BUILD_DIR[:OTHER_ROOT] to time side by side")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"date: {datetime.date.today()}; cores: {os.cpu_count()}; load average: "
          f"{os.getloadavg()[0]:.2f}")
    if args.against:
        side_by_side(args.against, args.rounds, args.repeat)
        return
    stages()


def stages():
    configs = [("default (1e-4)", 1e-4), ("discretization=1e-3", 1e-3)]
    rows = []
    exact = True
    for name, discretization in configs:
        for count in (1000, 10000):
            for stage, label in enumerate(STAGES):
                repeat = 3 if stage <= 2 else 7
                code = STAGE_CODE.format(discretization=discretization, count=count, stage=stage,
                                         repeat=repeat)
                first, best, median, peak, exact_peak = run_isolated(code)
                exact = exact and exact_peak
                rows.append([name, count, label, fmt_ms(first), fmt_ms(best), fmt_ms(median),
                             f"{peak:.1f}"])
    table(rows, ["config", "n", "stage", "first ms", "best ms", "median ms", "peak MiB"])
    if not exact:
        print("(peak resident size could not be reset: peaks are of the whole process)")

    print()
    cases = [r[:5] for r in REFERENCES]
    results = {name: run_isolated(ACCURACY_CODE.format(discretization=d, cases=cases))
               for name, d in configs}
    rows = []
    for i, (sigma, q, steps, query, argument, ref, unc) in enumerate(REFERENCES):
        row = [f"sigma={sigma}, q={q}, {steps} steps", f"{query}({argument})", f"{ref} ± {unc}"]
        for name, _ in configs:
            got = results[name][i]
            side = "above" if got >= ref - unc else "BELOW"
            row += [f"{got:.9g}", f"{(got - ref) / ref:+.2e} ({side})"]
        rows.append(row)
    headers = ["case", "query", "reference"]
    for name, _ in configs:
        headers += [name, "rel. error"]
    table(rows, headers)


if __name__ == "__main__":
    main()
