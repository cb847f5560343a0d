// The random generator of the Monte Carlo samplers and its draws.
//
// ChaCha with 12 rounds, keyed from a 64-bit seed by PCG32 expansion, block
// counter and stream number 0. The generator is a plain value: no global
// state, so every shard of a sampler owns its own and the samples depend only
// on the seeds. The draws consume the 32-bit output stream strictly in order,
// and reproduce the known-answer vectors bit for bit:
//   - a 64-bit word is two 32-bit words, the first the low half;
//   - a uniform double in [0, 1) is the top 53 bits of a 64-bit word;
//   - a uniform integer below n is Canon's widening multiplication (one word,
//     a second only when the low half leaves a carry possible);
//   - a standard normal is the 256-layer ziggurat (tail start
//     3.654152885361009), one 64-bit word per attempt.
// The wedge test and the tail are written as separate rounded operations;
// the build never contracts them into fused multiply-adds.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace zelko {

struct ChaChaRng {
  static constexpr unsigned kBlocks = 8;  // blocks per refill
  static constexpr unsigned kWords = 16 * kBlocks;

  std::array<std::uint32_t, 8> key{};
  std::uint64_t next_block = 0;  // counter of the first block of the next refill
  std::array<std::uint32_t, kWords> buffer{};
  unsigned index = kWords;  // next unread word of buffer; kWords = empty
};

// A fresh generator for the seed.
ChaChaRng chacha_rng_from_seed(std::uint64_t seed);

// Fills the buffer with the next kBlocks blocks of the stream.
void chacha_refill(ChaChaRng& rng);

inline std::uint32_t next_u32(ChaChaRng& rng) {
  if (rng.index == ChaChaRng::kWords) chacha_refill(rng);
  return rng.buffer[rng.index++];
}

inline std::uint64_t next_u64(ChaChaRng& rng) {
  const std::uint64_t low = next_u32(rng);
  const std::uint64_t high = next_u32(rng);
  return low | (high << 32);
}

// (v >> 11) * 2^-53 for the next 64-bit word v.
inline double uniform_f64(ChaChaRng& rng) {
  return static_cast<double>(next_u64(rng) >> 11) * 0x1.0p-53;
}

// A uniform integer in [0, n), n >= 1.
std::uint64_t uniform_below(ChaChaRng& rng, std::uint64_t n);

// The ziggurat tables: X[0] is the base layer's virtual width V / f(R), X[1]
// = R, X decreasing to X[256] = 0; F[i] = exp(-X[i]^2 / 2).
extern const std::array<double, 257> kZigguratX;
extern const std::array<double, 257> kZigguratF;
inline constexpr double kZigguratR = 3.654152885361009;

// The rare paths of an attempt that did not accept at once: the tail of
// layer 0 or the wedge test. Returns true with the value in out on accept.
bool ziggurat_slow_path(ChaChaRng& rng, unsigned layer, double u, double x, double& out);

inline double standard_normal(ChaChaRng& rng) {
  for (;;) {
    const std::uint64_t bits = next_u64(rng);
    const unsigned layer = static_cast<unsigned>(bits & 0xff);
    // The top 52 bits as the fraction of a double in [2, 4), minus 3: u in
    // [-1, 1), exactly (bits >> 12) * 2^-51 - 1.
    const double u = std::bit_cast<double>((bits >> 12) | std::uint64_t{0x4000000000000000}) - 3.0;
    const double x = u * kZigguratX[layer];
    if (std::fabs(x) < kZigguratX[layer + 1]) return x;
    double out;
    if (ziggurat_slow_path(rng, layer, u, x, out)) return out;
  }
}

}  // namespace zelko
