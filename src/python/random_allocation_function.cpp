// Random allocation of the Gaussian mechanism, as Python sees it.
#include "amplification/random_allocation.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

// Parameter names in Python call order, none with a default. The Signature's null class field
// marks a module-level function, where the Pld methods give "Pld".
constexpr Param kRandomAllocationParams[] = {"noise_multiplier", "t", "k", "config"};
// Unlike the subsampled Gaussian functions, no body adapter reorders the arguments here:
// random_allocation_gaussian_pld is bound directly.
constexpr Signature kRandomAllocationSig{"random_allocation_gaussian_pld", nullptr,
                                         kRandomAllocationParams};

}  // namespace

// The "--" line after the first docstring line is the CPython convention that lets the interpreter
// read that line as the text signature. The definition sits outside the anonymous namespace, so it
// has external linkage and other translation units can refer to it.
PyMethodDef random_allocation_gaussian_pld_def =
    function_def<kRandomAllocationSig, random_allocation_gaussian_pld>(
        "random_allocation_gaussian_pld(noise_multiplier, t, k, config)\n--\n\n"
        "PLD of the Gaussian mechanism under k-out-of-t random allocation.\n\n"
        "Every record takes part in k of the t steps, chosen uniformly at random. The steps\n"
        "are split into k blocks of nearly equal size and the record is placed once in each\n"
        "block, at a uniformly random step of it. For k = 1 the result is exact. For k > 1\n"
        "it is an upper bound: the k-out-of-t allocation is a mixture of such block\n"
        "placements, and by joint convexity of the hockey-stick divergence the mixture is\n"
        "no less private than the composition of the blocks. The computation is\n"
        "deterministic and does not depend on the number of threads.\n\n"
        "Args:\n"
        "    noise_multiplier: The ratio sigma / sensitivity of the Gaussian noise; must be > 0.\n"
        "    t: Number of steps, >= 1.\n"
        "    k: Number of steps each record takes part in, in [1, t].\n"
        "    config: DiscretizationConfig. Besides the grid settings, max_conv_grid bounds the\n"
        "        grids of the per-block sums of likelihood ratios, and so their cost.\n\n"
        "Returns:\n"
        "    Pld: a PLD with both a remove and an add direction, no more private than the\n"
        "        mechanism.\n\n"
        "Raises:\n"
        "    ValueError: a parameter out of range, or a grid too large for max_grid_size.\n"
        "    RuntimeError: an exact self-composition of the blocks beyond the FFT size limit,\n"
        "        or a numerical failure.\n"
        "    MemoryError: grids that do not fit in memory.\n");

}  // namespace zelko::py
