// Amplification by subsampling, as Python sees it.
#include "amplification/poisson.hpp"
#include "python/frame.hpp"

namespace zelko::py {
namespace {

constexpr const char* kPoissonParams[] = {"base", "rate"};
constinit const Signature kPoissonSig{"poisson_pld", nullptr, kPoissonParams, 2};

Result<Pld> poisson_pld_body(const Pld& base, double rate) { return poisson_pld(base, rate); }

}  // namespace

PyMethodDef poisson_pld_def = function_def<kPoissonSig, poisson_pld_body>(
    "poisson_pld(base, rate)\n--\n\n"
    "PLD of a mechanism run on a Poisson subsample.\n\n"
    "Every record takes part independently with probability rate.\n\n"
    "Args:\n"
    "    base: Pld of the mechanism on the full data.\n"
    "    rate: Sampling rate, strictly between 0 and 1.\n\n"
    "Returns:\n"
    "    Pld: an asymmetric PLD (remove and add directions).\n\n"
    "Raises:\n"
    "    ValueError: an invalid rate or base.\n"
    "    RuntimeError: a numerical failure.\n");

}  // namespace zelko::py
