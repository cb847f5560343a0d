"""Runs a table of calls across the whole module on two builds and lists every answer that differs.

A change that should keep every result's bits (a refactoring, check points, a new build of the
same code) is checked with it against the build before:

  python3 bench/compare_bits.py --base /path/to/old/tree --new . [--threads 8]

A tree's build directory defaults to <tree>/build (--base-build / --new-build override it). Each
answer is recorded exactly: floats by their hex form, PLDs by their queries and repr, errors by
their class, message and notes. Prints the differing rows and exits 1 when there are any.

Two platforms are compared the same way, with the other one's interpreter for a side
(--base-python / --new-python: an ARM64 Python under qemu-user, say, with the cross build as its
build directory). Their values may differ in the last bits (another C library's exp and log), so
each differing float is listed with its relative difference, and --tolerance (relative) sets
below which a float counts as the same; any other difference (an error text, a repr, a float
beyond the tolerance) still fails.
"""

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys

CALLS = [
    # mechanisms and queries
    "z.gaussian_pld(1.0, c)",
    "z.gaussian_pld(0.3, c)",
    "z.gaussian_pld(5.0, z.DiscretizationConfig(discretization=1e-3))",
    "z.eps_delta_pld(1.0, 1e-6, c)",
    "z.identity_pld(c)",
    "[z.eps_delta_pld(e, d, c) for e, d in ((0.3, 0.0), (0.0, 1.0), (1e300, 0.1), (math.inf, 0.1))]",
    "[z.eps_delta_pld(e, d, c) for e, d in ((-1.0, 0.5), (math.nan, 0.5), (1.0, 1.5), (1.0, -0.0), (1.0, math.nan))]",
    "[f(z.DiscretizationConfig(discretization=math.nan)) for f in (z.identity_pld, z.non_private_pld)]",
    "[f(z.DiscretizationConfig(discretization=math.inf)) for f in (z.identity_pld, z.non_private_pld)]",
    "[z.eps_delta_pld(1.0, 0.1, z.DiscretizationConfig(discretization=d)) for d in (math.nan, math.inf)]",
    "z.non_private_pld(c)",
    "z.mf_gaussian_pld(1.0, 2.0, c)",
    "[z.gaussian_pld(1.0, c).risk_at(p) for p in (0.1, 0.5, 0.9)]",
    "[z.gaussian_pld(1.0, c).beta_at(a) for a in (0.0, 1e-3, 0.2, 1.0)]",
    "[z.gaussian_pld(1.0, c).delta_at(e) for e in (-1.0, 0.0, 0.5, 3.0, math.inf)]",
    "[z.gaussian_pld(1.0, c).epsilon_at(d) for d in (1e-10, 1e-5, 0.1, 1.0, -1.0)]",
    "str(z.gaussian_pld(1.0, c)) + repr(z.gaussian_pld(1.0, c))",
    # composition
    "z.gaussian_pld(1.1, c).self_compose(1000)",
    "z.gaussian_pld(1.0, c) | z.gaussian_pld(2.0, c)",
    "z.gaussian_pld(2.0, c) * 17",
    "z.eps_delta_pld(0.5, 1e-7, c).self_compose(50)",
    # amplification
    "z.poisson_pld(z.gaussian_pld(1.0, c), 0.01)",
    "z.poisson_pld(z.gaussian_pld(1.0, c), 0.01).self_compose(1000)",
    "z.poisson_pld(z.eps_delta_pld(1.0, 1e-6, c), 0.3)",
    "z.parallel_poisson_gaussian_pld(1.0, 0.01, 4, coarse)",
    "z.truncated_poisson_gaussian_pld(1.0, 0.01, 200, 10000, coarse)",
    "z.random_allocation_gaussian_pld(1.0, 50, 1, coarse)",
    "z.random_allocation_gaussian_pld(2.0, 20, 3, coarse)",
    "z.bnb_mc_pld(list(eye(8)), 8, 1.0, mc)",
    "z.bnb_mc_pld(z.lambda_cgd_gram_matrix(0.5, 64, 8, None, True, 0.4), 8, 1.0, mc)",
    "z.bandmf_b_min_sep_warm_mc_pld([1.0, 0.5, 0.25], 40, 0.1, 1.0, mc)",
    "bnb_corpus()",
    "b_min_sep_corpus()",
    # the tail bound: NaN, -inf, underflowing to 0, deep in the subnormals, and just below 0
    "[z.gaussian_pld(1.0, bound(b)) for b in BOUNDS]",
    "[z.mf_gaussian_pld(1.0, 2.0, bound(b)) for b in BOUNDS]",
    "[z.poisson_pld(z.gaussian_pld(1.0, bound(b)), 0.01) for b in BOUNDS]",
    "[z.parallel_poisson_gaussian_pld(1.0, 0.01, m, bound(b)) for b in BOUNDS for m in (1, 2)]",
    "[z.truncated_poisson_gaussian_pld(1.0, 0.01, 200, 10000, bound(b)) for b in BOUNDS]",
    "[z.random_allocation_gaussian_pld(1.0, 50, 1, bound(b)) for b in BOUNDS]",
    "[z.random_allocation_gaussian_pld(2.0, 20, 3, bound(b)) for b in BOUNDS]",
    # sensitivities
    "z.max_participation_for_linear_fn([1.0, 0.5, 0.25, 0.1, 0.05], 2)",
    "z.minsep_true_max_participations(1000, 7)",
    "z.minsep_true_max_participations(10**12, 3, 5)",
    "z.single_participation_sensitivity([1.0, 2.0, 0.5])",
    "z.banded_sensitivity([1.0, 0.5, 0.25, 0.125], 2)",
    "z.general_sensitivity_upper_bound(list(eye(6)), 6, 2)",
    "z.fixed_epoch_sensitivity([1.0, 0.2, 0.2, 1.0], 2, 2)",
    "z.blt_sensitivity_squared([0.9, 0.5], [0.2, 0.1], 100)",
    "z.toeplitz_minsep_sensitivity_squared([1.0, 0.5, 0.25], 100, 7)",
    "z.lambda_cgd_sensitivity_squared(0.9, 300, 3, None, 0.7)",
    "z.lambda_cgd_sensitivity_squared(0.5, 5000, 16, None, 0.6)",
    "z.lambda_cgd_normalized_sensitivity_squared(0.9, 300, 3, None, 0.7)",
    "z.lambda_cgd_normalized_sensitivity_squared(0.9, 10**6, 60000, 4, 0.9)",
    "z.lambda_cgd_max_column_norm(0.9, 300)",
    "z.lambda_cgd_gram_matrix(0.5, 300, 12, None, True, 0.4)",
    "z.lambda_cgd_gram_matrix(0.9, 200, 10, 5, False, 0.8)",
    "z.lambda_cgd_gram_matrix_lr(0.5, 0.4, 100, 10, None, True, [1.0 + i / 100 for i in range(100)])",
    "z.lambda_cgd_gram_matrix_lr(0.5, 0.4, 100, 10, None, True, [1.0] * 100)",
    "z.bisr_sensitivity_squared([1.0, -0.5, 0.1], 200, 5)",
    "z.bisr_normalized_sensitivity_squared([1.0, -0.5, 0.1], 200, 5, None, 0.3)",
    "z.bisr_gram_matrix([1.0, -0.5, 0.1], 400, 10)",
    "z.bisr_gram_matrix([1.0, -0.9, 0.2], 300, 7, 20, False, 0.2)",
    "z.bisr_gram_matrix_lr([1.0, -0.5, 0.1], 0.0, 100, 10, None, True, [1.0] * 100)",
    "z.toeplitz_gram_matrix([1.0, 0.5, 0.25], 1000, 10)",
    "z.toeplitz_gram_matrix([1.0, 0.6, 0.3, 0.1], 5000, 100, None, False)",
    "z.bisr_strategy_coefficients([1.0, -0.5, 0.1], 20)",
    "z.adaclip_sensitivity(1.0, 0.5, 3)",
    # errors and their texts
    "z.gaussian_pld(-1.0, c)",
    "z.gaussian_pld('x', c)",
    "z.gaussian_pld(1.0)",
    "z.gaussian_pld(1.0, c).self_compose(0)",
    "z.gaussian_pld(1.0, c).self_compose(2**32)",
    "z.gaussian_pld(1.0, c) | z.gaussian_pld(1.0, coarse)",
    "z.poisson_pld(z.gaussian_pld(1.0, c), 1.5)",
    "[z.DiscretizationConfig.__doc__, z.DiscretizationConfig.__text_signature__]",
    "z.DiscretizationConfig(max_conv_grid=0)",
    "z.DiscretizationConfig(discretization=-1.0)",
    "z.bnb_mc_pld([1.0, 0.0], 2, 1.0, mc)",
    "z.lambda_cgd_sensitivity_squared(1.5, 10, 1, None, 0.5)",
    "z.toeplitz_gram_matrix([1.0], 10, 1, None, 1)",
    "z.adaclip_sensitivity(1.0, 0.5, -1)",
    "z.drop_bnb_transcript_corpus(12345)",
    "z.bnb_pld_from_transcript_handle(999, [1.0], 1, 1.0, mc)",
]

CHILD = r'''
import json, math, sys
import zelko_accounting as z
c = z.DiscretizationConfig()
coarse = z.DiscretizationConfig(discretization=1e-3)
mc = z.DiscretizationConfig(mc_resolution=1e-3)
BOUNDS = (math.nan, -math.inf, -1000.0, -720.0, -1e-3)

def bound(b):
    return z.DiscretizationConfig(discretization=1e-3, log_mass_truncation_bound=b)

def eye(b):
    for i in range(b):
        for j in range(b):
            yield 1.0 if i == j else 0.0

def bnb_corpus():
    h = z.register_bnb_transcript_corpus(list(eye(6)), 6, 30000, 7)
    out = [z.bnb_pld_from_transcript_handle(h, list(eye(6)), 6, s, mc) for s in (0.7, 1.3)]
    z.drop_bnb_transcript_corpus(h)
    return out

def b_min_sep_corpus():
    h = z.register_b_min_sep_transcript_corpus([1.0, 0.5], 30, 0.1, 30000, 7)
    out = [z.bandmf_b_min_sep_pld_from_transcript_handle(h, [1.0, 0.5], 0.1, s, mc)
           for s in (0.8, 1.5)]
    z.drop_b_min_sep_transcript_corpus(h)
    return out

def fingerprint(value):
    if isinstance(value, z.Pld):
        return {"repr": repr(value), "str": str(value),
                "eps": [value.epsilon_at(d).hex() for d in (1e-7, 1e-5, 1e-3)],
                "delta": [value.delta_at(e).hex() for e in (0.0, 0.5, 1.0, 4.0)],
                "beta": value.beta_at(0.05).hex(), "risk": value.risk_at(0.5).hex(),
                "advantage": value.advantage().hex(), "inf": value.infinity_mass.hex(),
                "mc": [value.mc_failure_probability.hex(), value.mc_resolution.hex()]}
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, (list, tuple)):
        return [fingerprint(v) for v in value]
    return repr(value)

out = []
for call in json.loads(sys.argv[1]):
    try:
        out.append(fingerprint(eval(call)))
    except BaseException as e:
        out.append({"raised": type(e).__name__, "message": str(e),
                    "notes": getattr(e, "__notes__", [])})
print(json.dumps(out))
'''


def run(tree, build, threads, python):
    env = dict(os.environ, ZELKO_NUM_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join([str(build), str(tree)]))
    env.pop("ZELKO_THREADS", None)
    out = subprocess.run([python, "-c", CHILD, json.dumps(CALLS)], capture_output=True,
                         text=True, env=env, check=True)
    return json.loads(out.stdout)


def _hex_float(value):
    if not isinstance(value, str):
        return None
    try:
        return float.fromhex(value)
    except ValueError:
        return None


def float_differences(base, new, path=""):
    """(path, base, new, relative difference) of every pair of floats that differ, or None when
    the two answers differ otherwise than in floats (shape, text, error)."""
    if isinstance(base, list) and isinstance(new, list):
        if len(base) != len(new):
            return None
        found = []
        for i, (b, n) in enumerate(zip(base, new)):
            inner = float_differences(b, n, f"{path}[{i}]")
            if inner is None:
                return None
            found += inner
        return found
    if isinstance(base, dict) and isinstance(new, dict):
        if base.keys() != new.keys():
            return None
        found = []
        for key in base:
            inner = float_differences(base[key], new[key], f"{path}.{key}")
            if inner is None:
                return None
            found += inner
        return found
    if base == new:
        return []
    b, n = _hex_float(base), _hex_float(new)
    if b is None or n is None or math.isnan(b) or math.isnan(n) or math.isinf(b) or math.isinf(n):
        return None
    scale = max(abs(b), abs(n))
    return [(path, b, n, abs(b - n) / scale)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", required=True, type=pathlib.Path)
    parser.add_argument("--new", default=pathlib.Path("."), type=pathlib.Path)
    parser.add_argument("--base-build", type=pathlib.Path)
    parser.add_argument("--new-build", type=pathlib.Path)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--base-python", default=sys.executable)
    parser.add_argument("--new-python", default=sys.executable)
    parser.add_argument("--tolerance", type=float, default=0.0)
    args = parser.parse_args()
    base = run(args.base.resolve(), (args.base_build or args.base / "build").resolve(), args.threads,
               args.base_python)
    new = run(args.new.resolve(), (args.new_build or args.new / "build").resolve(), args.threads,
              args.new_python)
    failing = 0
    for call, b, n in zip(CALLS, base, new):
        if b == n:
            continue
        floats = float_differences(b, n)
        if floats is not None and all(rel <= args.tolerance for *_, rel in floats):
            print(call)
            for path, bf, nf, rel in floats:
                print(f"  {path or 'value'}: {bf!r} vs {nf!r}, relative {rel:.3g}")
            continue
        failing += 1
        print(f"{call}\n  base: {json.dumps(b)}\n  new:  {json.dumps(n)}")
        for path, bf, nf, rel in floats or []:
            print(f"  {path or 'value'}: {bf!r} vs {nf!r}, relative {rel:.3g}")
    print(f"{len(CALLS) - failing} of {len(CALLS)} calls give the same answers"
          + (f" (within {args.tolerance:g} relative)" if args.tolerance else ""))
    sys.exit(1 if failing else 0)


if __name__ == "__main__":
    main()
