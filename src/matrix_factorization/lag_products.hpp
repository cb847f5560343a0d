// Inner products of a sequence with its own shifts, read from one running sum
// per shift instead of being summed again for every pair of columns.
//
// The product of lag d over the first K positions, P_d(K) = Σ_{u<K}
// |x[u+d]·x[u]| added in ascending u from 0.0, is a prefix of one running
// sum: P_d(K) = fl(P_d(K−1) + |x[K−1+d]·x[K−1]|). Resuming that sum from a
// stored prefix therefore gives every bit of the sum taken from scratch. The
// table keeps, per lag, the prefixes at K = lo, lo + Δ, lo + 2Δ, … up to
// hi = len(x) − d, where lo = min(shortest, hi) is the fewest terms any
// caller asks for; a lookup adds at most Δ − 1 terms to the prefix below it.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "numerics/error.hpp"

namespace zelko {

// Prefixes kept when they fit: 2^23 doubles, 64 MiB. A table of every prefix
// of every lag needs about C²/2 doubles for C columns, which at n = 10^4 is
// 381 MiB (the n×n table of every pair would be 763 MiB); within the budget
// the same run keeps every sixth prefix and a lookup adds at most five terms.
inline constexpr std::uint64_t kLagPrefixBudget = std::uint64_t{1} << 23;

struct LagProducts {
  std::span<const double> x;         // the sequence, which must outlive the table
  std::uint64_t lags = 0;            // lags 0 … lags − 1 are kept
  std::uint64_t shortest = 0;        // fewest terms asked for, before the end of x bounds it
  std::uint64_t spacing = 1;         // Δ, terms between two kept prefixes of a lag
  std::vector<std::uint64_t> first;  // lag d's prefixes start at first[d]; first[lags] = all
  std::vector<double> prefixes;
};

// Number of prefixes a table keeps with the given spacing: Σ_d (⌊(hi − lo)/Δ⌋ + 1).
unsigned __int128 lag_prefix_count(std::uint64_t length, std::uint64_t lags, std::uint64_t shortest,
                                   std::uint64_t spacing);

// The smallest spacing whose table fits `budget` prefixes; when even one
// prefix per lag does not fit, a spacing beyond every run, which keeps one.
std::uint64_t lag_prefix_spacing(std::uint64_t length, std::uint64_t lags, std::uint64_t shortest,
                                 std::uint64_t budget);

// The table of lags 0 … lags − 1 (lags <= x.size()) for lookups of at least
// min(shortest, len(x) − d) terms. A spacing of 0 takes lag_prefix_spacing
// with kLagPrefixBudget; tests give one to reach the resumed sums on small
// inputs. Building costs Σ_d (len(x) − d) products at most; a table beyond
// memory is refused as std::bad_alloc.
LagProducts lag_products(std::span<const double> x, std::uint64_t lags, std::uint64_t shortest,
                         std::uint64_t spacing = 0);

// P_d(terms), for d < lags and min(shortest, len(x) − d) <= terms <= len(x) − d.
inline double lag_product(const LagProducts& table, std::uint64_t d, std::uint64_t terms) {
  const std::uint64_t last = table.x.size() - d;
  const std::uint64_t lo = table.shortest < last ? table.shortest : last;
  invariant(d < table.lags && lo <= terms && terms <= last, "lag product outside its table");
  if (table.spacing == 1) return table.prefixes[table.first[d] + (terms - lo)];
  const std::uint64_t k = (terms - lo) / table.spacing;
  double sum = table.prefixes[table.first[d] + k];
  const double* x = table.x.data();
  for (std::uint64_t u = lo + k * table.spacing; u < terms; ++u) {
    sum = sum + std::fabs(x[u + d] * x[u]);
  }
  return sum;
}

}  // namespace zelko
