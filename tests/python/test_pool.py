"""The thread pool as a process sees it: a child made by fork() after the parent has used the
pool gets a pool of its own and answers as a fresh process would."""

import json

import pytest

import _harness as harness

SETUP = """
dpsgd = z.DiscretizationConfig()
mc = z.DiscretizationConfig(discretization=1e-3, mc_resolution=1e-2, seed=3)
"""
BUILDERS = [
    ("road", "z.poisson_pld(z.gaussian_pld(1.0, dpsgd), 0.01).self_compose(1000).epsilon_at(1e-5)"),
    ("monte_carlo", f"z.bnb_mc_pld({harness.circulant(4, 0.3)!r}, 4, 0.9, mc)"),
]
QUERIES = {"delta_at": [0.0, 0.2, 1.0], "epsilon_at": [0.1, 0.01]}

FORKING = """
import json, multiprocessing, sys
import _harness
setup, builders, queries = json.loads(sys.argv[1])

def in_child(_):
    return _harness.evaluate(setup, builders, queries)

# The parent uses the pool first (every builder, on every thread it has), then forks.
parent = _harness.evaluate(setup, builders, queries)
context = multiprocessing.get_context("fork")
with context.Pool(4) as children:
    # A child whose pool waits for threads that do not exist would hang: the timeout fails it.
    answers = children.map_async(in_child, range(4)).get(timeout=300)
print(json.dumps({"parent": parent, "children": answers}))
"""


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_forked_children_answer_as_fresh_processes(threads):
    fresh = harness.evaluate_in_child(SETUP, BUILDERS, QUERIES, threads)
    run = harness.run_python(FORKING, json.dumps([SETUP, [list(b) for b in BUILDERS], QUERIES]),
                             threads=threads, timeout=600)
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out["parent"] == fresh
    assert len(out["children"]) == 4
    for child in out["children"]:
        assert child == fresh
