// Amplification by subsampling, as Python sees it.
#include "amplification/poisson.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

constexpr Param kPoissonParams[] = {"base", "rate"};
constexpr Signature kPoissonSig{"poisson_pld", nullptr, kPoissonParams};

Result<Pld> poisson_pld_body(const Pld& base, double rate) { return poisson_transform(base, rate); }

}  // namespace

// Shaped like every record: data for the frame, which converts and calls the core function.
PyMethodDef poisson_pld_def = function_def<kPoissonSig, poisson_pld_body>(
    "poisson_pld(base, rate)\n--\n\n"
    "Apply plain Poisson subsampling to an existing PLD.\n\n"
    "The result is the PLD of the base mechanism run on a Poisson subsample, in which\n"
    "every record takes part independently with probability rate.\n\n"
    "Args:\n"
    "    base: Pld of the mechanism on the full data.\n"
    "    rate: Poisson sampling probability, in (0, 1).\n\n"
    "Returns:\n"
    "    Pld: the amplified PLD, with both a remove and an add direction.\n\n"
    "Raises:\n"
    "    TypeError: base is not a Pld.\n"
    "    ValueError: a rate outside (0, 1), or a base whose grid cannot be rebuilt.\n"
    "    RuntimeError: a base that is not a valid privacy loss distribution, or a\n"
    "        numerical failure.\n");

}  // namespace zelko::py
