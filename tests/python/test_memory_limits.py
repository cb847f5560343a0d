"""No call ends the process when memory runs out: under every address-space limit a call returns
its value or raises MemoryError.

Each case runs in a fresh interpreter that imports the module and, before any call has started the
thread pool, forks one child per limit. A child optionally warms the pool up, lowers RLIMIT_AS to
its size plus the step's allowance, and makes the call. The allowances run from nothing to what
the call needs without a limit, so that the limit meets the call's allocations (the pool's threads
with their stacks, malloc arenas and thread-local data, the buffers, the FFT scratch) at many
different points. A value must equal the one computed without a limit, bit for bit: a failure must
never shorten the computation silently."""

import json
import sys

import pytest

import _harness as harness

pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(not sys.platform.startswith("linux"),
                                 reason="RLIMIT_AS, fork and /proc/self/status are Linux's")]

# The sweep, run in a fresh interpreter: argv[1] the call, argv[2] "cold" or "warm".
DRIVER = r'''
import json, os, resource, sys
import zelko_accounting as z

call = sys.argv[1]
warm = sys.argv[2] == "warm"
MIB = 1 << 20

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

def fingerprint(pld):
    if isinstance(pld, float):
        return [pld.hex()]
    if isinstance(pld, list):
        return [v.hex() for v in pld]
    return [pld.delta_at(e).hex() for e in (0.0, 0.5, 2.0)] + [
        pld.epsilon_at(d).hex() for d in (1e-3, 1e-6)] + [pld.infinity_mass.hex()]

def child(allowance):
    if warm:
        # Starts the pool.
        try:
            z.bnb_mc_pld([1.0], 1, 1.0, z.DiscretizationConfig(mc_resolution=0.3))
        except Exception:
            pass
    # Compiled before the limit: under it, CPython's compiler can fail without raising.
    code = compile(call, "<call>", "eval")
    base = status("VmSize:")
    if allowance is not None:
        resource.setrlimit(resource.RLIMIT_AS, (base + allowance, resource.RLIM_INFINITY))
    try:
        value = fingerprint(eval(code, {"z": z}))
        result = {"value": value}
    except MemoryError:
        result = {"value": None}
    except BaseException as e:
        result = {"raised": type(e).__module__ + "." + type(e).__qualname__ + ": " + str(e)}
    result["need"] = status("VmPeak:") - base
    return result

def spawn(allowance):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.dup2(write, 1)
            os.dup2(write, 2)
            result = child(allowance)
            os.write(1, ("\nRESULT " + json.dumps(result) + "\n").encode())
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(0)
    os.close(write)
    return pid, read

def finish(pid, read):
    chunks = []
    while True:
        data = os.read(read, 1 << 16)
        if not data:
            break
        chunks.append(data)
    os.close(read)
    _, status_word = os.waitpid(pid, 0)
    text = b"".join(chunks).decode(errors="replace")
    tail = text.rpartition("\nRESULT ")
    result = json.loads(tail[2]) if tail[1] else None
    return status_word, text if not tail[1] else tail[0], result

# Without a limit: the reference value and what the call needs.
status_word, output, reference = finish(*spawn(None))
if status_word != 0 or reference is None or reference.get("value") is None:
    print(json.dumps({"error": "unlimited run failed", "status": status_word, "output": output,
                      "result": reference}))
    sys.exit(0)

# A few MiB apart up to 256 MiB, where the pool's threads, their stacks and malloc arenas and the
# call's smaller buffers come and go, then coarser up to what the call needs; finer where the call
# needs little (a warm pool), so that every sweep has a few dozen steps.
need = reference["need"]
step = max(128 << 10, min(4 * MIB, need // 48))
allowances = list(range(0, min(need, 256 * MIB), step))
allowances += list(range(256 * MIB, need, 32 * MIB)) + [need + step]
failures = []
outcomes = {"value": 0, "MemoryError": 0}
running = []
pending = list(allowances)
while pending or running:
    while pending and len(running) < 4:
        allowance = pending.pop(0)
        running.append((allowance,) + spawn(allowance))
    allowance, pid, read = running.pop(0)
    status_word, output, result = finish(pid, read)
    ok = status_word == 0 and result is not None and "raised" not in result and (
        result["value"] is None or result["value"] == reference["value"])
    if ok:
        outcomes["value" if result["value"] is not None else "MemoryError"] += 1
    else:
        failures.append({"allowance_mib": allowance / MIB, "status": status_word,
                         "signal": os.WTERMSIG(status_word) if os.WIFSIGNALED(status_word) else None,
                         "result": result, "output": output[-2000:]})
print(json.dumps({"reference": reference, "outcomes": outcomes, "failures": failures}))
'''

COARSE = "z.DiscretizationConfig(discretization=1e-3)"

CALLS = {
    # A privacy profile of more than 10000 points, evaluated on the pool.
    "gaussian": f"z.gaussian_pld(1.0, {COARSE})",
    "poisson_self_compose": f"z.poisson_pld(z.gaussian_pld(1.0, {COARSE}), 0.1).self_compose(1000)",
    "compose": f"z.gaussian_pld(1.0, {COARSE}).compose(z.gaussian_pld(2.0, {COARSE}))",
    "bnb_mc": "z.bnb_mc_pld([1.,0,0,0, 0,1.,0,0, 0,0,1.,0, 0,0,0,1.], 4, 1.0, "
              "z.DiscretizationConfig(mc_resolution=1e-3))",
    "b_min_sep_warm_mc": "z.bandmf_b_min_sep_warm_mc_pld([1.0, 0.6, 0.3], 8, 0.3, 1.2, "
                         "z.DiscretizationConfig(discretization=1e-3, mc_resolution=1e-3))",
    "random_allocation": "z.random_allocation_gaussian_pld(1.0, 10, 1, "
                         "z.DiscretizationConfig(max_conv_grid=1024))",
    # Sums over pairs of strategy columns, with their tables of products.
    "lambda_cgd_gram": "z.lambda_cgd_gram_matrix(0.5, 10**5, 42, None, True, 0.4)",
    "lambda_cgd_sensitivity": "z.lambda_cgd_normalized_sensitivity_squared(0.9, 3000, 1, None, 0.9)",
    "bisr_gram": "z.bisr_gram_matrix([1.0, -0.5, 0.1], 2000, 10)",
}


def sweep(call, pool):
    out = harness.run_python(DRIVER, call, pool, threads=8)
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("pool", ["cold", "warm"])
@pytest.mark.parametrize("name", list(CALLS))
def test_every_limit_gives_the_value_or_memory_error(name, pool):
    report = sweep(CALLS[name], pool)
    assert "error" not in report, report
    lines = []
    for f in report["failures"]:
        how = f"signal {f['signal']}" if f["signal"] else f"status {f['status']}, result {f['result']}"
        lines.append(f"limit size+{f['allowance_mib']:.0f} MiB: {how}\n{f['output']}")
    assert not lines, f"{name} ({pool} pool):\n" + "\n".join(lines)
    # The sweep reached both ends: allowances too small for the call and large enough for it.
    assert report["outcomes"]["MemoryError"] > 0 and report["outcomes"]["value"] > 0, report
