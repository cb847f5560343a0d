#include "amplification/rng.hpp"

namespace zelko {
namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// One PCG32 output: LCG step first, then the XSH-RR permutation.
std::uint32_t pcg32_next(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 11634580027462260723ULL;
  const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  const auto rot = static_cast<unsigned>(state >> 59);
  return std::rotr(xorshifted, static_cast<int>(rot));
}

// One 32-bit word of each of the kBlocks blocks of a refill, as a vector:
// the blocks are independent, so every operation of the rounds runs on all
// of them at once. The compiler does not find this form by itself from lane
// loops. The helpers take references and are always inlined, so no vector
// crosses a call (whose ABI would differ between the two builds of the
// refill below).
typedef std::uint32_t Lanes __attribute__((vector_size(4 * ChaChaRng::kBlocks)));

[[gnu::always_inline]] inline void xor_rotate(Lanes& d, const Lanes& a, int bits) {
  d ^= a;
  d = (d << bits) | (d >> (32 - bits));
}

[[gnu::always_inline]] inline void quarter(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b;
  xor_rotate(d, a, 16);
  c += d;
  xor_rotate(b, c, 12);
  a += b;
  xor_rotate(d, a, 8);
  c += d;
  xor_rotate(b, c, 7);
}

}  // namespace

ChaChaRng chacha_rng_from_seed(std::uint64_t seed) {
  ChaChaRng rng;
  std::uint64_t state = seed;
  for (auto& word : rng.key) word = pcg32_next(state);
  return rng;
}

namespace {

// On x86-64 the refill is built twice, for AVX2 (eight blocks in one
// register) and for the baseline SSE2 target, and chosen once at load time by
// the processor. Elsewhere there is one build for the processor's baseline
// vectors. The stream is integer arithmetic, the same word for word on every
// build. The clones belong to a function of this file alone: the refill of
// the header is already used, inlined in next_u32, before this definition,
// and a function cannot become multiversioned after a use.
#if defined(__x86_64__)
#define ZELKO_REFILL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZELKO_REFILL_CLONES
#endif

ZELKO_REFILL_CLONES void refill_blocks(ChaChaRng& rng) {
  Lanes input[16];
  for (unsigned w = 0; w < 4; ++w) input[w] = Lanes{} + kSigma[w];
  for (unsigned w = 0; w < 8; ++w) input[4 + w] = Lanes{} + rng.key[w];
  for (unsigned l = 0; l < ChaChaRng::kBlocks; ++l) {
    const std::uint64_t counter = rng.next_block + l;
    input[12][l] = static_cast<std::uint32_t>(counter);
    input[13][l] = static_cast<std::uint32_t>(counter >> 32);
  }
  input[14] = Lanes{};  // stream number 0
  input[15] = Lanes{};
  Lanes x[16];
  for (unsigned w = 0; w < 16; ++w) x[w] = input[w];
  for (int round = 0; round < 6; ++round) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (unsigned w = 0; w < 16; ++w) x[w] += input[w];
  for (unsigned l = 0; l < ChaChaRng::kBlocks; ++l) {
    for (unsigned w = 0; w < 16; ++w) rng.buffer[16 * l + w] = x[w][l];
  }
  rng.next_block += ChaChaRng::kBlocks;
  rng.index = 0;
}

#undef ZELKO_REFILL_CLONES

}  // namespace

void chacha_refill(ChaChaRng& rng) { refill_blocks(rng); }

std::uint64_t uniform_below(ChaChaRng& rng, std::uint64_t n) {
  if (n <= 0xffffffffULL) {
    const auto n32 = static_cast<std::uint32_t>(n);
    const std::uint64_t m = static_cast<std::uint64_t>(next_u32(rng)) * n32;
    std::uint64_t hi = m >> 32;
    const auto lo = static_cast<std::uint32_t>(m);
    // The discarded fraction lo / 2^32 can carry into hi only if it is
    // within n / 2^32 of 1; one more word settles it.
    if (lo > static_cast<std::uint32_t>(0u - n32)) {
      const std::uint64_t hi2 = (static_cast<std::uint64_t>(next_u32(rng)) * n32) >> 32;
      if (static_cast<std::uint64_t>(lo) + hi2 >= (std::uint64_t{1} << 32)) ++hi;
    }
    return hi;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(next_u64(rng)) * n;
  std::uint64_t hi = static_cast<std::uint64_t>(m >> 64);
  const auto lo = static_cast<std::uint64_t>(m);
  if (lo > 0 - n) {
    const auto hi2 =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_u64(rng)) * n) >> 64);
    std::uint64_t sum;
    if (__builtin_add_overflow(lo, hi2, &sum)) ++hi;
  }
  return hi;
}

namespace {

// (2 (v >> 12) + 1) * 2^-53: always strictly inside (0, 1).
double open01(std::uint64_t v) { return static_cast<double>(2 * (v >> 12) + 1) * 0x1.0p-53; }

}  // namespace

bool ziggurat_slow_path(ChaChaRng& rng, unsigned layer, double u, double x, double& out) {
  if (layer == 0) {
    // The tail beyond R, by Marsaglia's exponential rejection.
    double xt;
    for (;;) {
      const double a = open01(next_u64(rng));
      const double c = open01(next_u64(rng));
      xt = std::log(a) / kZigguratR;
      const double yt = std::log(c);
      if (!(-2.0 * yt < xt * xt)) break;
    }
    out = u < 0.0 ? xt - kZigguratR : kZigguratR - xt;
    return true;
  }
  const double f_upper = kZigguratF[layer + 1];
  const double width = kZigguratF[layer] - f_upper;
  const double scaled = width * uniform_f64(rng);
  const double y = f_upper + scaled;
  if (y < std::exp((-x * x) / 2.0)) {
    out = x;
    return true;
  }
  return false;
}

}  // namespace zelko
