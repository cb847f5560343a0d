/*
 * Computes the 64-bit SipHash-1-3 of a byte string under a 128-bit key given as k0 and k1. State
 * holds four 64-bit lanes, seeded from the key and the standard SipHash constants. Each whole
 * 8-byte little-endian block is mixed in around one round, and the padded final block is followed
 * by three finalization rounds.
 */
#include "python/siphash.hpp"

namespace zelko::py {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* data,
                        std::size_t length) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // Whole blocks only: a length of 13 gives whole 8 and a 5-byte tail. An empty input gives whole
  // 0 and a zero-byte tail that loads as 0.
  const std::size_t whole = length / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(data + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last block carries the message length in its top byte.
  const std::uint64_t last =
      load_le(data + whole, length - whole) | (static_cast<std::uint64_t>(length & 0xff) << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace zelko::py
