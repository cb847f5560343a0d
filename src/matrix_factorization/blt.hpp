// Squared L2 sensitivity of a BLT (buffered linear Toeplitz) strategy, the
// lower-triangular Toeplitz matrix with first column 1, c_1, c_2, … where
// c_k = Σ_i w_i·t_i^(k−1) for buffer decays t and output scales w:
// 1 + Σ_i Σ_j w_i·w_j·(1 − (t_i·t_j)^m) / (1 − t_i·t_j), m = n − 1
// (arXiv:2404.16706, Lemma 5.3), and its limit for infinitely many rounds.
//
// NaN rule, as for the other sensitivities: a NaN that takes part in the
// computation makes the result NaN; it is never skipped in favour of a
// smaller finite value.
#pragma once

#include <span>

#include "numerics/error.hpp"

namespace zelko {

// n is the number of rounds; ±∞ asks for the limit, in which buffers of
// decay ±1 whose weights sum to exactly zero add nothing and any other such
// buffers make the sum diverge (+∞). Empty lists give 1.0.
// A decay outside [−1, 1] gives +∞: the strategy's coefficients then grow
// without bound. A finite n below 1 is refused.
Result<double> blt_sensitivity_squared(std::span<const double> buf_decay,
                                       std::span<const double> output_scale, double n);

}  // namespace zelko
