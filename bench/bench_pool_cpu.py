"""CPU and wall time of thirty warm DP-SGD roads, for a sequence of thread counts.

    python3 bench/bench_pool_cpu.py [--tree .] [--threads 1 8] [--calls 30]

Each thread count runs in a fresh interpreter (the pool is sized once per process), which
warms the road once and then times `calls` more with getrusage (user + system, all threads
of the process) and the wall clock. Idle pool threads should take no CPU: the ratio of the
CPU times says what the extra threads cost.
"""

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[3])
import zelko.accounting as za
c = za.DiscretizationConfig()
def road():
    return za.poisson_pld(za.gaussian_pld(1.0, c), 0.01).self_compose(1000).epsilon_at(1e-5)
road()
calls = int(sys.argv[2])
r0 = resource.getrusage(resource.RUSAGE_SELF); t0 = time.perf_counter()
for _ in range(calls):
    road()
t1 = time.perf_counter(); r1 = resource.getrusage(resource.RUSAGE_SELF)
cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
print(json.dumps({"cpu": cpu, "wall": t1 - t0}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default=".")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--calls", type=int, default=30)
    args = parser.parse_args()
    build = os.path.join(os.path.abspath(args.tree), "build")
    results = {}
    for threads in args.threads:
        env = dict(os.environ, ZELKO_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, "-c", CHILD, build, str(args.calls), os.path.abspath(args.tree)], env=env,
                             check=True, capture_output=True, text=True).stdout
        results[threads] = json.loads(out)
    first = results[args.threads[0]]
    print("| threads | CPU s | wall s | CPU / CPU at %d threads |" % args.threads[0])
    print("|---|---|---|---|")
    for threads, r in results.items():
        print("| %d | %.2f | %.2f | %.2f |" % (threads, r["cpu"], r["wall"], r["cpu"] / first["cpu"]))


if __name__ == "__main__":
    main()
