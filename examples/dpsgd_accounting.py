"""Privacy accounting of a DP-SGD training run.

Each step adds Gaussian noise (noise multiplier sigma) to the summed clipped
gradients of a Poisson-subsampled batch (sampling rate q). The per-step PLD is
composed over the number of steps; the script prints epsilon at the target
delta for each step count, and delta at a chosen epsilon.

    python examples/dpsgd_accounting.py --sigma 1.0 --rate 0.01 --steps 1000 10000
"""

import argparse
import sys
import time

import zelko.accounting as za


class Progress:
    """Reports stages that take more than a second."""

    def __init__(self, label):
        self.label = label

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        elapsed = time.perf_counter() - self.start
        if elapsed > 1.0:
            print(f"  ({self.label}: {elapsed:.1f} s)", file=sys.stderr)
        return False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sigma", type=float, default=1.0, help="noise multiplier (default 1.0)")
    parser.add_argument("--rate", type=float, default=0.01, help="Poisson sampling rate (default 0.01)")
    parser.add_argument("--steps", type=int, nargs="+", default=[1000, 10000],
                        help="step counts to report (default 1000 10000)")
    parser.add_argument("--delta", type=float, default=1e-5, help="target delta (default 1e-5)")
    parser.add_argument("--epsilon", type=float, default=1.0,
                        help="epsilon at which to report delta (default 1.0)")
    parser.add_argument("--discretization", type=float, default=1e-4,
                        help="privacy-loss grid step (default 1e-4)")
    args = parser.parse_args(argv)

    config = za.DiscretizationConfig(discretization=args.discretization)
    print(f"DP-SGD: noise multiplier {args.sigma}, sampling rate {args.rate}, "
          f"grid step {args.discretization}")
    with Progress("one step"):
        step = za.poisson_pld(za.gaussian_pld(args.sigma, config), args.rate)
    print(f"one step: epsilon = {step.epsilon_at(args.delta):.6f} at delta = {args.delta}")
    for n in args.steps:
        with Progress(f"{n} steps"):
            run = step.self_compose(n)
            eps = run.epsilon_at(args.delta)
            delta = run.delta_at(args.epsilon)
        print(f"{n:>7} steps: epsilon = {eps:.6f} at delta = {args.delta}; "
              f"delta = {delta:.6e} at epsilon = {args.epsilon}")


if __name__ == "__main__":
    main()
