"""Gaussian PLD build and queries at the default configuration, and the thread speed-up."""

import os

from common import run_isolated, table, timed

import zelko.accounting as za


def main():
    cfg = za.DiscretizationConfig()
    pld = za.gaussian_pld(1.1, cfg)
    rows = []
    best, med = timed(lambda: za.gaussian_pld(1.1, cfg), repeat=7, number=3)
    rows.append(["gaussian_pld(1.1) (all workers)", f"{best * 1e3:.2f}", f"{med * 1e3:.2f}"])
    for name, fn in [
        ("epsilon_at(1e-5)", lambda: pld.epsilon_at(1e-5)),
        ("delta_at(1.0)", lambda: pld.delta_at(1.0)),
        ("beta_at(0.1)", lambda: pld.beta_at(0.1)),
        ("risk_at(0.5)", lambda: pld.risk_at(0.5)),
    ]:
        best, med = timed(fn, repeat=7, number=3)
        rows.append([name, f"{best * 1e3:.3f}", f"{med * 1e3:.3f}"])
    print(f"bins: {repr(pld)}; cores: {os.cpu_count()}")
    table(rows, ["operation", "best ms", "median ms"])

    code = ("import sys; sys.path.insert(0, 'bench'); from common import timed;"
            "import zelko.accounting as za; cfg = za.DiscretizationConfig();"
            "za.gaussian_pld(1.1, cfg);"
            "print(timed(lambda: za.gaussian_pld(1.1, cfg), repeat=7, number=3)[0])")
    rows = []
    one = None
    for threads in [1, 2, 4, os.cpu_count()]:
        t = run_isolated(code, {"ZELKO_NUM_THREADS": str(threads)})
        one = one or t
        rows.append([threads, f"{t * 1e3:.2f}", f"{one / t:.2f}x"])
    table(rows, ["ZELKO_NUM_THREADS", "gaussian_pld(1.1) best ms", "speed-up"])


if __name__ == "__main__":
    main()
