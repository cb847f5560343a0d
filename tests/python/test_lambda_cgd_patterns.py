"""The normalized lambda-CGD sensitivity at min_sep far beyond what a column walked from its first
entry could hold: the bound on the worst pattern needs memory for its windows only, so such calls
return their value, under an address-space limit too."""

import json
import sys

import pytest

import _harness as harness
import zelko_accounting as z

U64_MAX = 2**64 - 1

# At these gaps (1 + d)·rho^d, above every correlation, is far below 2^-64: the sum over
# 0, b, 2b, ... is k, up to the rounding of its k unit terms, and nothing exceeds it.
NEGLIGIBLE = [
    ((0.9, 10**12, 10**11, None, 0.3), 10),
    ((0.999, 10**9, 10**6, None, 0.99), 1000),
    ((0.9, U64_MAX, 2**62, None, 0.5), 4),
    ((0.5, U64_MAX, U64_MAX // 3, 3, 0.9), 3),
]

# rho within 1e-6 of 1: correlations still matter at a gap of 10^7, so the bound reads entries
# there.
CORRELATED = (0.999999, 10**7 + 3000, 10**7, 2, 0.5)


@pytest.mark.parametrize("args,k", NEGLIGIBLE)
def test_far_apart_rounds_count_once_each(args, k):
    assert z.lambda_cgd_normalized_sensitivity_squared(*args) == pytest.approx(k, rel=1e-14)


def test_the_far_apart_example_is_exactly_its_count():
    assert z.lambda_cgd_normalized_sensitivity_squared(0.9, 10**12, 10**11, None, 0.3) == 10.0


def test_correlated_far_apart_rounds_are_counted():
    value = z.lambda_cgd_normalized_sensitivity_squared(*CORRELATED)
    # Two rounds: above one round each, at most fully correlated.
    assert 2.0 < value <= 4.0


# Run in a fresh interpreter: argv[1] the calls (JSON), argv[2] the allowance in bytes above the
# interpreter's size.
DRIVER = r'''
import json, resource, sys
import zelko_accounting as z

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

calls = json.loads(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(sys.argv[2]), resource.RLIM_INFINITY))
out = []
for args in calls:
    try:
        out.append(z.lambda_cgd_normalized_sensitivity_squared(*args).hex())
    except MemoryError:
        out.append("MemoryError")
print(json.dumps(out))
'''


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS and /proc are Linux's")
def test_a_finite_address_space_gives_the_same_values():
    calls = [args for args, _ in NEGLIGIBLE] + [CORRELATED]
    expected = [z.lambda_cgd_normalized_sensitivity_squared(*args).hex() for args in calls]
    # 64 MiB: a few times what the windows take, a fraction of what a column walked to the
    # correlated case's min_sep would.
    out = harness.run_python(DRIVER, json.dumps(calls), 64 << 20, timeout=300)
    assert json.loads(out.stdout.strip().splitlines()[-1]) == expected
