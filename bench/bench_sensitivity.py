"""Matrix-factorization sensitivities: time per call at n = 1000 and 10000, the largest n that
finishes within a second, and the growth exponent between n = 1000 and 10000."""

import math
import os
import random
import time

from common import table

import zelko.accounting as za

BUDGET = 1.0          # seconds for "largest n"
VECTOR_CAP = 2**27    # list lengths beyond this are not tried (about 1 GiB of references)
random.seed(1)
# A pool of distinct floats that long inputs cycle through, so building a list of 10^8 entries
# does not need 10^8 float objects.
POOL = [random.uniform(0.0, 1.0) for _ in range(4096)]


def floats(length):
    reps, rest = divmod(length, len(POOL))
    return POOL * reps + POOL[:rest]


def decreasing(length):
    return [1.0 / (1.0 + i) for i in range(length)]


BISR = [1.0, -0.6, 0.1, -0.05, 0.02, -0.01, 0.005, -0.002]  # p = 8

# name, parameters shown, complexity as documented, input length for n, builder of the call
CASES = [
    ("minsep_true_max_participations", "min_sep=3", "O(1)", lambda n: 0,
     lambda n: (lambda: za.minsep_true_max_participations(n, 3))),
    ("max_participation_for_linear_fn", "min_sep=1 (k = n)", "O(k(n+b)) = O(n^2)", lambda n: n,
     lambda n: (lambda x=floats(n): za.max_participation_for_linear_fn(x, 1))),
    ("max_participation_for_linear_fn", "min_sep=n/8 (k = 8)", "O(k(n+b)) = O(n)", lambda n: n,
     lambda n: (lambda x=floats(n): za.max_participation_for_linear_fn(x, max(1, n // 8)))),
    ("banded_sensitivity", "min_sep=n/8 (k = 8)", "O(k(n+b)) = O(n)", lambda n: n,
     lambda n: (lambda x=floats(n): za.banded_sensitivity(x, max(1, n // 8)))),
    ("general_sensitivity_upper_bound", "min_sep=n/4 (k = 4)", "O(n k (n+b)) = O(n^2)",
     lambda n: n * n,
     lambda n: (lambda g=floats(n * n): za.general_sensitivity_upper_bound(g, n, max(1, n // 4)))),
    ("single_participation_sensitivity", "", "O(n)", lambda n: n,
     lambda n: (lambda x=floats(n): za.single_participation_sensitivity(x))),
    ("fixed_epoch_sensitivity", "epochs=4", "O(n epochs) sums, O(n^2) input", lambda n: n * n,
     lambda n: (lambda g=floats(n * n): za.fixed_epoch_sensitivity(g, n, 4 if n % 4 == 0 else 1))),
    ("toeplitz_minsep_sensitivity_squared", "min_sep=16", "O(n)", lambda n: n,
     lambda n: (lambda w=decreasing(n): za.toeplitz_minsep_sensitivity_squared(w, n, 16))),
    ("bisr_sensitivity_squared", "p=8, min_sep=16", "O(n p)", lambda n: n,
     lambda n: (lambda: za.bisr_sensitivity_squared(BISR, n, 16))),
    ("bisr_normalized_sensitivity_squared", "p=8, min_sep=16", "O(n p)", lambda n: n,
     lambda n: (lambda: za.bisr_normalized_sensitivity_squared(BISR, n, 16))),
    ("bisr_strategy_coefficients", "p=8", "O(n p)", lambda n: n,
     lambda n: (lambda: za.bisr_strategy_coefficients(BISR, n))),
]


def seconds(call, budget=0.2):
    """Best time of one call, repeating while the total stays below the budget."""
    best = math.inf
    spent = 0.0
    while spent < budget or best == math.inf:
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        if elapsed > budget:
            break
    return best


def largest_n(length_of, build):
    """Largest n (to about 5 %) whose call takes at most BUDGET seconds."""
    if length_of(2**64 - 1) == 0:
        return "2^64-1 (no allocation)"
    ok, bad, capped = 1000, None, False
    n = 2000
    while bad is None:
        if length_of(n) > VECTOR_CAP:
            # Try the largest n whose input still fits under the cap.
            lo, hi = ok, n
            while hi - lo > 1:
                mid = (lo + hi) // 2
                lo, hi = (mid, hi) if length_of(mid) <= VECTOR_CAP else (lo, mid)
            if lo == ok:
                return f">= {ok} (input cap {VECTOR_CAP} floats)"
            n, capped = lo, True
        if seconds(build(n), budget=0.0) <= BUDGET:
            if capped:
                return f">= {n} (input cap {VECTOR_CAP} floats)"
            ok, n = n, 2 * n
        else:
            bad = n
    while bad - ok > ok // 20:
        mid = (ok + bad) // 2
        if seconds(build(mid), budget=0.0) <= BUDGET:
            ok = mid
        else:
            bad = mid
    return str(ok)


def main():
    rows = []
    for name, params, complexity, length_of, build in CASES:
        t1 = seconds(build(1000))
        t2 = seconds(build(10000))
        growth = math.log10(t2 / t1) if t1 > 0 and t2 > 0 else float("nan")
        rows.append([name, params, complexity, f"{t1 * 1e3:.4g}", f"{t2 * 1e3:.4g}",
                     f"n^{growth:.2f}", largest_n(length_of, build)])
    print(f"cores: {os.cpu_count()} (all of these run on the calling thread)")
    table(rows, ["function", "parameters", "documented cost", "n=1000 ms", "n=10000 ms",
                 "growth 1e3..1e4", f"largest n in {BUDGET:g} s"])


if __name__ == "__main__":
    main()
