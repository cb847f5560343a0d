// The subsampled Gaussian mechanisms with closed-form or mixture profiles:
// truncated Poisson batches and parallel Poisson sampling over microbatches.
#include "amplification/parallel_poisson.hpp"
#include "amplification/truncated_poisson.hpp"
#include "python/doc_text.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// Names in Python call order, with config last and no defaults, so all five must be passed.
constexpr Param kTruncatedPoissonParams[] = {"noise_multiplier", "rate", "batch_size_max",
                                             "dataset_size", "config"};
// The null class field marks a module-level function, as in the other function definitions.
constexpr Signature kTruncatedPoissonSig{"truncated_poisson_gaussian_pld", nullptr,
                                         kTruncatedPoissonParams};

// Moves config from the last position, where Python passes it, to the first, where
// truncated_poisson_gaussian_pld expects it. The other arguments pass through in order.
Result<Pld> truncated_poisson_gaussian_pld_body(double noise_multiplier, double rate,
                                                std::uint64_t batch_size_max,
                                                std::uint64_t dataset_size,
                                                const DiscretizationConfig& config) {
  return truncated_poisson_gaussian_pld(config, noise_multiplier, rate, batch_size_max,
                                        dataset_size);
}

// Same shape as the truncated case, without batch_size_max and dataset_size.
constexpr Param kParallelPoissonParams[] = {"noise_multiplier", "rate", "microbatches", "config"};
constexpr Signature kParallelPoissonSig{"parallel_poisson_gaussian_pld", nullptr,
                                        kParallelPoissonParams};

// Same reordering as truncated_poisson_gaussian_pld_body: config goes first for
// parallel_poisson_gaussian_pld. microbatches arrives as std::uint64_t.
Result<Pld> parallel_poisson_gaussian_pld_body(double noise_multiplier, double rate,
                                               std::uint64_t microbatches,
                                               const DiscretizationConfig& config) {
  return parallel_poisson_gaussian_pld(config, noise_multiplier, rate, microbatches);
}

}  // namespace

// Both mechanisms end their arguments with the configuration and return and
// refuse alike.
constexpr DocText kConfigToEnd{
    "    config: DiscretizationConfig.\n\n"
    "Returns:\n"
    "    Pld: the amplified PLD, with both a remove and an add direction.\n\n"
    "Raises:\n"
    "    ValueError: invalid parameters or configuration.\n"
    "    RuntimeError: a numerical failure.\n"};

// kConfigToEnd is appended right after the dataset_size entry, so this text must stop inside Args.
// The shared part then supplies the config argument, Returns and Raises.
constexpr auto kTruncatedPoissonDoc =
    "truncated_poisson_gaussian_pld(noise_multiplier, rate, batch_size_max, dataset_size, "
    "config)\n--\n\n"
    "PLD of a Gaussian mechanism on truncated Poisson batches, as used in DP-SGD.\n\n"
    "Every record is sampled independently with probability rate, and a batch that would\n"
    "hold more than batch_size_max records is cut down to batch_size_max. Unlike plain\n"
    "Poisson sampling with its variable batch size, the cap gives predictable memory use.\n\n"
    "Args:\n"
    "    noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise, at least\n"
    "        0.000001.\n"
    "    rate: Poisson sampling probability of each record, in (0, 1).\n"
    "    batch_size_max: The largest batch, at least 1.\n"
    "    dataset_size: The number of records, at least 1. With batch_size_max >= dataset_size\n"
    "        no batch is cut and the result is\n"
    "        poisson_pld(gaussian_pld(noise_multiplier, config), rate).\n" +
    kConfigToEnd;

// The PyMethodDef stores only the c_str() pointer. kTruncatedPoissonDoc has static storage, so the
// text stays valid.
PyMethodDef truncated_poisson_gaussian_pld_def =
    function_def<kTruncatedPoissonSig, truncated_poisson_gaussian_pld_body>(
        kTruncatedPoissonDoc.c_str());

// Built the same way: its own summary and arguments up to microbatches, then kConfigToEnd for
// config, Returns and Raises.
constexpr auto kParallelPoissonDoc =
    "parallel_poisson_gaussian_pld(noise_multiplier, rate, microbatches, config)\n--\n\n"
    "PLD of a Gaussian mechanism on the sum of several independent Poisson samples.\n\n"
    "Each of the microbatches takes every record independently with probability rate, and\n"
    "the noise is added once to their sum, as in gradient accumulation over microbatches\n"
    "or with parallel workers. A record then takes part Binomial(microbatches, rate)\n"
    "times, so the mechanism compares a Gaussian mixture against a single Gaussian.\n\n"
    "Args:\n"
    "    noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise, at least\n"
    "        0.000001.\n"
    "    rate: Poisson sampling probability of each microbatch, in (0, 1).\n"
    "    microbatches: Number of Poisson samples summed before the noise, at least 1;\n"
    "        with 1 the result is poisson_pld(gaussian_pld(noise_multiplier, config), rate).\n" +
    kConfigToEnd;

// Binds the reordering body rather than parallel_poisson_gaussian_pld itself.
PyMethodDef parallel_poisson_gaussian_pld_def =
    function_def<kParallelPoissonSig, parallel_poisson_gaussian_pld_body>(
        kParallelPoissonDoc.c_str());

}  // namespace zelko::py
