// sort_total_order: a least-significant-digit radix sort of the total-order
// keys on the pool's passes. The total order is one order, so any correct
// sort gives the same bits; a radix sort is stable, reads each key a fixed
// number of times whatever the data, and splits into chunks whose
// boundaries depend only on the length.
#include "numerics/parallel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "numerics/integer.hpp"
#include "numerics/total_order.hpp"

namespace zelko::parallel {
namespace {

constexpr int kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr int kDigits = 64 / kDigitBits;
using Counts = std::array<std::size_t, kBuckets>;
// A key written over a double of the caller's span: may_alias tells both
// compilers that the storage is read and written under both types.
using AliasedKey = std::uint64_t __attribute__((may_alias));

// Below this many values one comparison sort on the calling thread is
// quicker than eight passes over the data.
constexpr std::size_t kRadixFrom = std::size_t{1} << 14;
// Values per chunk of a pass: a chunk's counts and its 256 output streams
// stay in cache.
constexpr std::size_t kChunk = std::size_t{1} << 16;

unsigned digit(std::uint64_t key, int d) {
  return static_cast<unsigned>(key >> (d * kDigitBits)) & (kBuckets - 1);
}

}  // namespace

void sort_total_order(std::span<double> values) {
  const std::size_t n = values.size();
  if (n < kRadixFrom) {
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(values[i]);
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < n; ++i) values[i] = from_total_order_key(keys[i]);
    return;
  }
  // The keys live in the values' own storage and one buffer of the same
  // size, passed back and forth. One read counts every digit per chunk: the
  // totals say which digits all keys share, and the chunk counts of the first
  // digit that moves keys are those of its pass (the keys are still where
  // that read found them).
  static_assert(sizeof(double) == sizeof(std::uint64_t));
  auto* const in_place = reinterpret_cast<AliasedKey*>(values.data());
  std::vector<std::uint64_t> buffer(n);
  const std::size_t chunks = ceil_div(n, kChunk);
  std::vector<std::array<Counts, kDigits>> chunk_totals(chunks);
  for_chunks(n, kChunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
    auto& totals = chunk_totals[c];
    for (auto& t : totals) t.fill(0);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t key = total_order_key(values[i]);
      in_place[i] = key;
      for (int d = 0; d < kDigits; ++d) ++totals[d][digit(key, d)];
    }
  });
  std::array<bool, kDigits> skip{};
  for (int d = 0; d < kDigits; ++d) {
    // A digit that every key shares moves nothing.
    Counts all{};
    for (const auto& t : chunk_totals) {
      for (std::size_t b = 0; b < kBuckets; ++b) all[b] += t[d][b];
    }
    skip[d] = std::ranges::any_of(all, [n](std::size_t count) { return count == n; });
  }

  AliasedKey* from = in_place;
  AliasedKey* to = buffer.data();
  std::vector<Counts> offsets(chunks);
  bool moved = false;
  for (int d = 0; d < kDigits; ++d) {
    if (skip[d]) continue;
    if (!moved) {
      for (std::size_t c = 0; c < chunks; ++c) offsets[c] = chunk_totals[c][d];
      chunk_totals.clear();
      chunk_totals.shrink_to_fit();
    } else {
      for_chunks(n, kChunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
        Counts& counts = offsets[c];
        counts.fill(0);
        for (std::size_t i = begin; i < end; ++i) ++counts[digit(from[i], d)];
      });
    }
    moved = true;
    // Bucket by bucket, chunk by chunk: where each chunk's keys of each
    // bucket go, so the pass is stable.
    std::size_t next = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t count = offsets[c][b];
        offsets[c][b] = next;
        next += count;
      }
    }
    for_chunks(n, kChunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
      Counts& at = offsets[c];
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t key = from[i];
        to[at[digit(key, d)]++] = key;
      }
    });
    std::swap(from, to);
  }
  for_chunks(n, kChunk, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) values[i] = from_total_order_key(from[i]);
  });
}

}  // namespace zelko::parallel
