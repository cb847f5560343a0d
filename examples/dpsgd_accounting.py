"""Privacy accounting of a DP-SGD training run (placeholder until the Gaussian road lands)."""

from zelko.accounting import DiscretizationConfig, identity_pld


def main() -> None:
    config = DiscretizationConfig()
    print(repr(config))
    print("resolved Monte Carlo samples:", config.resolved_num_mc_samples)
    print(repr(identity_pld(config)))


if __name__ == "__main__":
    main()
