// The Gaussian mechanism under k-out-of-t random allocation: each record
// takes part in k of t steps chosen uniformly at random.
#pragma once

#include <array>
#include <cstdint>

#include "numerics/error.hpp"
#include "pld/config.hpp"
#include "pld/pld.hpp"

namespace zelko {

// `count` blocks of `size` steps each, the record placed once per block.
struct AllocationBlock {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
};

// The t steps split into k blocks (1 <= k <= t): with q = t / k and
// r = t mod k, the kinds (k - r, q) and then (r, q + 1), or (0, q) when
// r = 0. A kind whose count or size is 0 is not used.
std::array<AllocationBlock, 2> allocation_decomposition(std::uint64_t t, std::uint64_t k);

// The PLD of the Gaussian mechanism with noise multiplier sigma when every
// record is allocated to k of t steps: the blocks' PLDs composed. For k = 1
// it is exact; for k > 1 an upper bound, the true allocation being a mixture
// of block placements that joint convexity of the hockey-stick divergence
// bounds by the blocks. Deterministic, whatever the thread count. Both
// directions are present and carry truncation budgets of
// tail_mass_truncation / 2. A kind of blocks whose exact self-composition
// would need a transform beyond the limit is self-composed within those
// budgets instead, the tails it cuts charged to the infinite masses (so the
// result stays an upper bound); an input that no transform can answer is
// refused before any geometric sum is formed.
Result<Pld> random_allocation_gaussian_pld(double noise_multiplier, std::uint64_t t,
                                           std::uint64_t k, const DiscretizationConfig& config);

}  // namespace zelko
