"""Fresh interpreters for the tests, and the exact bits of what a table of builders returns.

A child interpreter imports the extension this process loaded, wherever it came from (an
installed package or the build tree named by ZELKO_BUILD_DIR), and the helpers of this directory.
Its pool size is fixed by ZELKO_NUM_THREADS, which is read once, when the pool starts: the only
way to compare thread counts is one process per count.

A builder is a pair (name, expression). `evaluate` runs a setup snippet, then each expression in
order in the same namespace (`z` is the extension), binds each result to its builder's name for
the builders after it, and returns every result's fingerprint by name. A test file keeps its
table of builders and the queries that read their bits."""

import functools
import glob
import json
import os
import shutil
import subprocess
import sys
import textwrap

import zelko_accounting as z

HERE = os.path.dirname(os.path.abspath(__file__))


def child_env(threads=None):
    """The environment of a child interpreter; with `threads`, its pool has that many workers."""
    env = dict(os.environ)
    if threads is not None:
        # The older variable is read only when ZELKO_NUM_THREADS is unset; drop it all the same
        # so that nothing but `threads` can size the pool.
        env.pop("ZELKO_THREADS", None)
        env["ZELKO_NUM_THREADS"] = str(threads)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(z.__file__), HERE] + [p for p in sys.path if p])
    return env


def run_python(code, *args, threads=None, timeout=600, check=True):
    """Runs `code` (dedented) in a fresh interpreter with `args` as sys.argv[1:]; returns the
    finished process. With `check`, a non-zero exit fails the test with the child's stderr."""
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                         env=child_env(threads), capture_output=True, text=True, timeout=timeout)
    if check:
        assert run.returncode == 0, run.stderr[-4000:]
    return run


@functools.cache
def cpythons():
    """One CPython per minor version from 3.11 up, by (3, minor): this process's own, then any
    other found on the PATH or among pyenv's versions. Each is asked its version; one that does
    not answer is left out. The extension is abi3, so each of them imports the same build."""
    found = {sys.version_info[:2]: sys.executable}
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for minor in range(11, 20):
        name = f"python3.{minor}"
        candidates = [shutil.which(name)] + sorted(
            glob.glob(os.path.join(root, "versions", f"3.{minor}.*", "bin", name)))
        for exe in filter(None, candidates):
            if (3, minor) in found:
                break
            try:
                out = subprocess.run([exe, "-c", "import sys; print(*sys.version_info[:2])"],
                                     capture_output=True, text=True, timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                continue
            if out.returncode == 0 and out.stdout.split() == ["3", str(minor)]:
                found[(3, minor)] = exe
    return found


def run_in(exe, code, *args, timeout=120):
    """Runs `code` (dedented) in the interpreter `exe` with `args` as sys.argv[1:], with only the
    extension's directory on its path (another version's standard library or site-packages must
    not be); returns the finished process, whatever its exit."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(z.__file__))
    return subprocess.run([exe, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=timeout)


def fingerprint(value, queries):
    """Everything Python can observe of a result, exactly: floats as hex; a PLD as its repr, its
    properties and the queries asked of it; containers element by element.

    `queries` maps a query method of Pld to the points it is asked at (True for a method without
    argument). The grids are each table's own: some queries cost a pass over a long grid."""
    if isinstance(value, z.Pld):
        out = {
            "repr": repr(value),
            "infinity_mass": value.infinity_mass.hex(),
            "mc_resolution": value.mc_resolution.hex(),
            "mc_failure_probability": value.mc_failure_probability.hex(),
        }
        for method, points in queries.items():
            call = getattr(value, method)
            out[method] = call().hex() if points is True else [call(x).hex() for x in points]
        return out
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, (list, tuple)):
        return [fingerprint(v, queries) for v in value]
    if value is None or isinstance(value, (bool, int, str)):
        return value
    raise TypeError(f"no fingerprint for {type(value).__name__}")


def evaluate(setup, builders, queries):
    """The fingerprints of the builders' results, by name, computed in this process."""
    namespace = {"z": z}
    exec(textwrap.dedent(setup), namespace)
    out = {}
    for name, expression in builders:
        # A name already bound would hide a value a later builder may read.
        assert name.isidentifier() and name not in namespace, name
        namespace[name] = value = eval(expression, namespace)
        out[name] = fingerprint(value, queries)
    return out


_CHILD = """
import json, sys
import _harness
setup, builders, queries = json.loads(sys.argv[1])
print(json.dumps(_harness.evaluate(setup, builders, queries)))
"""


def evaluate_in_child(setup, builders, queries, threads, timeout=600):
    """`evaluate` in a fresh interpreter whose pool has `threads` workers."""
    run = run_python(_CHILD, json.dumps([setup, [list(b) for b in builders], queries]),
                     threads=threads, timeout=timeout)
    return json.loads(run.stdout.strip().splitlines()[-1])


def assert_same_bits_for_every_thread_count(setup, builders, queries, thread_counts,
                                            timeout=600):
    """Evaluates the builders once per thread count, each in its own interpreter, and fails
    unless every builder gave the same bits under every count. Returns the fingerprints of the
    first count, for further checks."""
    first, *others = thread_counts
    reference = evaluate_in_child(setup, builders, queries, first, timeout)
    assert list(reference) == [name for name, _ in builders]
    for threads in others:
        got = evaluate_in_child(setup, builders, queries, threads, timeout)
        assert list(got) == list(reference)
        for name in reference:
            assert got[name] == reference[name], f"{name}: {threads} threads against {first}"
    return reference


def circulant(b, rho):
    """The b·b row-major Gram matrix with unit diagonal and rho between cyclic neighbours."""
    g = [0.0] * (b * b)
    for i in range(b):
        g[i * b + i] = 1.0
        g[i * b + (i + 1) % b] += rho
        g[((i + 1) % b) * b + i] += rho
    return g
