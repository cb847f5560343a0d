// SipHash-1-3 (one compression round, three finalization rounds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelko::py {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* data,
                        std::size_t length);

}  // namespace zelko::py
