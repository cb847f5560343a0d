#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "numerics/floats.hpp"
#include "pld/pmf/dense.hpp"
#include "pld/pmf/geom.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::error_text;

constexpr long double kInfL = std::numeric_limits<long double>::infinity();

// Positions are compared with the reference this many bins apart at most; the
// long double reference is good to far better than that.
constexpr long double kTol = 1e-9L;

GeometricPmf geom(std::vector<double> p, double log_start, double log_step, double zero = 0.0,
                  double infinity = 0.0) {
  GeometricPmf g;
  g.probabilities = std::move(p);
  g.log_start = log_start;
  g.log_step = log_step;
  g.zero_mass = zero;
  g.infinity_mass = infinity;
  return g;
}

DensePmf dense(std::vector<double> p, double d, std::int64_t offset, double infinity = 0.0,
               double neg_infinity = 0.0) {
  DensePmf pmf;
  pmf.probabilities = std::move(p);
  pmf.discretization = d;
  pmf.offset = offset;
  pmf.infinity_mass = infinity;
  pmf.neg_infinity_mass = neg_infinity;
  pmf.max_grid_size = 10000000;
  return pmf;
}

std::vector<double> random_masses(std::mt19937_64& rng, std::size_t n, double total,
                                  double zero_fraction = 0.0) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> p(n);
  double sum = 0.0;
  for (double& x : p) {
    x = u(rng) < zero_fraction ? 0.0 : u(rng) + 0.05;
    sum += x;
  }
  if (sum == 0.0) {
    p[0] = 1.0;
    sum = 1.0;
  }
  for (double& x : p) x *= total / sum;
  return p;
}

// An atom of a reference distribution: its log-value (-inf for 0, +inf for
// +inf) and mass.
struct Atom {
  long double log_value;
  long double mass;
};

long double log_add_ref(long double x, long double y) {
  if (x == -kInfL) return y;
  if (y == -kInfL) return x;
  const long double hi = std::max(x, y);
  if (hi == kInfL) return kInfL;
  return hi + std::log1p(std::exp(std::min(x, y) - hi));
}

std::vector<Atom> atoms_of(const GeometricPmf& g) {
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < g.probabilities.size(); ++i) {
    if (g.probabilities[i] != 0.0) {
      atoms.push_back({static_cast<long double>(g.log_start) +
                           static_cast<long double>(g.log_step) * static_cast<long double>(i),
                       g.probabilities[i]});
    }
  }
  if (g.zero_mass != 0.0) atoms.push_back({-kInfL, g.zero_mass});
  if (g.infinity_mass != 0.0) atoms.push_back({kInfL, g.infinity_mass});
  return atoms;
}

// The exact distribution of the sum of independent draws from a and b.
std::vector<Atom> sum_of(const std::vector<Atom>& a, const std::vector<Atom>& b) {
  std::vector<Atom> out;
  out.reserve(a.size() * b.size());
  for (const Atom& x : a) {
    for (const Atom& y : b) out.push_back({log_add_ref(x.log_value, y.log_value), x.mass * y.mass});
  }
  return out;
}

long double total_mass(const std::vector<Atom>& atoms) {
  long double sum = 0.0L;
  for (const Atom& a : atoms) sum += a.mass;
  return sum;
}

// Mass of the reference atoms whose grid position, in bins from `start`,
// is at most `bound` (zero always counts, +inf never does).
long double mass_at_or_below(const std::vector<Atom>& atoms, double start, double step,
                             long double bound) {
  long double sum = 0.0L;
  for (const Atom& a : atoms) {
    if (a.log_value == kInfL) continue;
    if (a.log_value == -kInfL || (a.log_value - start) / step <= bound) sum += a.mass;
  }
  return sum;
}

// The computed distribution against the exact one. Rounding up, every atom
// sits at most `slack` bins above its true position and never below it;
// rounding down, at most `slack` bins below and never above. In terms of the
// cumulative mass F(k) of bins <= k (with the mass at zero):
//   up:   exact(pos <= k - slack) <= F(k) <= exact(pos <= k)
//   down: exact(pos <= k)         <= F(k) <= exact(pos <= k + slack)
void expect_bracketed(const GeometricPmf& got, const std::vector<Atom>& exact, bool round_down,
                      long double slack) {
  const long double cmp_tol = 1e-14L;
  long double cumulative = got.zero_mass;
  for (std::size_t k = 0; k < got.probabilities.size(); ++k) {
    cumulative += got.probabilities[k];
    const auto kk = static_cast<long double>(k);
    const long double lower =
        round_down ? mass_at_or_below(exact, got.log_start, got.log_step, kk - kTol)
                   : mass_at_or_below(exact, got.log_start, got.log_step, kk - slack - kTol);
    const long double upper =
        round_down ? mass_at_or_below(exact, got.log_start, got.log_step, kk + slack + kTol)
                   : mass_at_or_below(exact, got.log_start, got.log_step, kk + kTol);
    ASSERT_GE(cumulative, lower - cmp_tol) << "bin " << k << (round_down ? " down" : " up");
    ASSERT_LE(cumulative, upper + cmp_tol) << "bin " << k << (round_down ? " down" : " up");
  }
  long double all = cumulative + got.infinity_mass;
  EXPECT_NEAR(static_cast<double>(all), static_cast<double>(total_mass(exact)), 1e-14);
}

TEST(GeomFromDense, CopiesTheLossesAndMirrorsThem) {
  const DensePmf pmf = dense({0.2, 0.3, 0.4}, 0.5, -3, 0.06, 0.04);
  auto g = geom_from_dense(pmf);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->probabilities, (std::vector<double>{0.2, 0.3, 0.4}));
  EXPECT_EQ(g->log_start, -1.5);
  EXPECT_EQ(g->log_step, 0.5);
  EXPECT_EQ(g->zero_mass, 0.04);
  EXPECT_EQ(g->infinity_mass, 0.06);

  auto m = geom_from_dense_mirrored(pmf);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->probabilities, (std::vector<double>{0.4, 0.3, 0.2}));
  EXPECT_EQ(m->log_start, 0.5);  // -(−3 + 3 − 1) × 0.5: the last loss, negated
  EXPECT_EQ(m->log_step, 0.5);
  EXPECT_EQ(m->zero_mass, 0.06);
  EXPECT_EQ(m->infinity_mass, 0.04);

  // One bin at loss 0 starts at value 1 either way.
  EXPECT_EQ(geom_from_dense(dense({1.0}, 1e-4, 0))->log_start, 0.0);
  EXPECT_EQ(geom_from_dense_mirrored(dense({1.0}, 1e-4, 0))->log_start, 0.0);
  EXPECT_EQ(geom_from_dense(dense({1.0}, 1e-4, 0))->log_step, 1e-4);

  // The saturated last index is negated as a float, without overflow.
  auto saturated =
      geom_from_dense_mirrored(dense({0.5, 0.5}, 1.0, std::numeric_limits<std::int64_t>::max()));
  ASSERT_TRUE(saturated.has_value());
  EXPECT_EQ(saturated->log_start, -9223372036854775807.0);
}

TEST(GeomFromDense, RefusesAnEmptyPmf) {
  EXPECT_EQ(error_text(geom_from_dense(dense({}, 0.1, 0))), "Invalid parameter: empty PMF");
  EXPECT_EQ(error_text(geom_from_dense_mirrored(dense({}, 0.1, 0))),
            "Invalid parameter: empty PMF");
}

TEST(GeomConvolve, TwoUnitValuesSumToTwoAtTheDirectedLogOfTwo) {
  for (bool down : {false, true}) {
    auto s = geom_convolve(geom({1.0}, 0.0, 0.01), geom({1.0}, 0.0, 0.01), down);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->log_start, std::nextafter(std::log(2.0), down ? -kInf : kInf));
    EXPECT_EQ(s->probabilities, std::vector<double>{1.0});
    EXPECT_EQ(s->zero_mass, 0.0);
    EXPECT_EQ(s->infinity_mass, 0.0);
    // The start bounds ln 2 from the rounding side.
    const long double ln2 = std::log(2.0L);
    if (down) {
      EXPECT_LT(static_cast<long double>(s->log_start), ln2);
    } else {
      EXPECT_GT(static_cast<long double>(s->log_start), ln2);
    }
  }
}

// Near a log-sum of 0 the double log-sum cancels (a negative start plus a
// positive log1p) and can fall several units in the last place short, more
// than the one adjacent double covers; the start must still bound it, or the
// pairs (i, i) would sit below their values.
TEST(GeomConvolve, TheStartBoundsTheExactLogSumOfTheStarts) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<std::pair<double, double>> starts = {{-0.36424279374382973, -1.2809179482734945}};
  for (int i = 0; i < 20000; ++i) starts.emplace_back(u(rng), u(rng));
  for (auto [a0, b0] : starts) {
    const long double exact =
        std::log(std::exp(static_cast<long double>(a0)) + std::exp(static_cast<long double>(b0)));
    for (bool down : {false, true}) {
      auto s = geom_convolve(geom({1.0}, a0, 0.01), geom({1.0}, b0, 0.01), down);
      ASSERT_TRUE(s.has_value());
      const long double start = s->log_start;
      if (down) {
        ASSERT_LT(start, exact) << a0 << " " << b0;
      } else {
        ASSERT_GT(start, exact) << a0 << " " << b0;
      }
      // Never more than a few doubles away.
      ASSERT_LT(std::fabs(start - exact), 1e-14L * (std::fabs(exact) + 1.0L));
    }
  }
}

TEST(GeomConvolve, RefusesGridsOfDifferentRatios) {
  EXPECT_EQ(error_text(geom_convolve(geom({1.0}, 0.0, 0.1), geom({1.0}, 0.0, 0.2), false)),
            "Invalid parameter: geometric grids must share a ratio: 0.1 vs 0.2");
  // Within a relative 1e-12 the ratios count as equal; a NaN ratio is not
  // refused here.
  EXPECT_TRUE(geom_convolve(geom({1.0}, 0.0, 1.0), geom({1.0}, 0.0, 1.0 + 5e-13), false));
  EXPECT_TRUE(geom_convolve(geom({1.0}, 0.0, kNaN), geom({1.0}, 0.0, 0.1), true));
  // Small ratios are compared against 1, not against themselves.
  EXPECT_TRUE(geom_convolve(geom({1.0}, 0.0, 1e-4), geom({1.0}, 0.0, 1e-4 + 5e-13), false));
}

// Random operands against the exact sum of likelihood ratios, in both
// directions: every pair lands at most one bin away from its exact value, on
// the side the rounding says, and no mass is lost. Lengths past 64 split
// the pairs into several chunks.
TEST(GeomConvolve, BracketsTheExactSumOfRatios) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Case {
    std::size_t na, nb;
    double step;
    double zero_a, zero_b, inf_a, inf_b;
    double zero_fraction;
  };
  const Case cases[] = {
      {1, 1, 0.3, 0, 0, 0, 0, 0},          {3, 5, 0.25, 0, 0, 0, 0, 0},
      {7, 7, 1e-3, 0.1, 0, 0, 0.05, 0},    {12, 4, 0.05, 0.02, 0.03, 0.01, 0.02, 0.3},
      {40, 33, 0.02, 0, 0.1, 0.1, 0, 0.5}, {130, 97, 0.01, 0.01, 0.01, 0, 0, 0.2},
      {300, 300, 7e-3, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    for (bool down : {false, true}) {
      const double a0 = -3.0 + 6.0 * u(rng);
      const double b0 = -3.0 + 6.0 * u(rng);
      const GeometricPmf a =
          geom(random_masses(rng, c.na, 1.0 - c.zero_a - c.inf_a, c.zero_fraction), a0, c.step,
               c.zero_a, c.inf_a);
      const GeometricPmf b =
          geom(random_masses(rng, c.nb, 1.0 - c.zero_b - c.inf_b, c.zero_fraction), b0, c.step,
               c.zero_b, c.inf_b);
      auto s = geom_convolve(a, b, down);
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(s->probabilities.size(), std::max(c.na, c.nb));
      EXPECT_EQ(s->log_step, c.step);
      EXPECT_GE(s->zero_mass, c.zero_a * c.zero_b);
      SCOPED_TRACE(::testing::Message() << "na=" << c.na << " nb=" << c.nb << " down=" << down);
      expect_bracketed(*s, sum_of(atoms_of(a), atoms_of(b)), down, 1.0L);
    }
  }
}

// Grids far from value 1, with starts whose log-sums carry large rounding,
// and ratios that differ within the tolerance.
TEST(GeomConvolve, BracketsAtLargeLogValuesAndNearlyEqualRatios) {
  std::mt19937_64 rng(11);
  for (double base : {-700.0, -45.5, 38.25, 650.0}) {
    for (bool down : {false, true}) {
      const GeometricPmf a = geom(random_masses(rng, 50, 1.0), base, 1e-4);
      const GeometricPmf b = geom(random_masses(rng, 50, 1.0), base + 3e-3, 1e-4 * (1 + 9e-13));
      auto s = geom_convolve(a, b, down);
      ASSERT_TRUE(s.has_value());
      // atoms_of reads b's own ratio: the reference is the exact sum.
      SCOPED_TRACE(::testing::Message() << "base=" << base << " down=" << down);
      expect_bracketed(*s, sum_of(atoms_of(a), atoms_of(b)), down, 1.0L);
    }
  }
}

// Values a power of two apart on a grid of ratio 2: many pair sums lie within
// rounding of a grid point, where the direction is decided by the last bits.
TEST(GeomConvolve, PairsWithEqualValuesStayInTheirBin) {
  for (bool down : {false, true}) {
    const GeometricPmf a = geom({0.25, 0.25, 0.25, 0.25}, 0.0, std::log(2.0));
    auto s = geom_convolve(a, a, down);
    ASSERT_TRUE(s.has_value());
    expect_bracketed(*s, sum_of(atoms_of(a), atoms_of(a)), down, 1.0L);
  }
}

// On a grid of ratio e with both starts at 0, the pair (i, j) has the value
// e^i + e^j, whose position from the start ln 2 lies strictly between bins
// max(i, j) - 1 and max(i, j) unless i = j: rounding up puts it in bin
// max(i, j), rounding down in max(i, j) - 1 (bin i when i = j). With the bins
// known, the sum is rebuilt here in the fixed order: chunks of ceil(L / 64)
// first-operand indices, each summed on its own, then added in chunk order.
// A different split or order of combination changes the last bits.
TEST(GeomConvolve, PairsAreSummedInChunksOfFirstOperandIndicesCombinedInOrder) {
  std::mt19937_64 rng(17);
  for (const std::size_t length :
       {std::size_t{200}, std::size_t{130}, std::size_t{64}, std::size_t{7}}) {
    const GeometricPmf a = geom(random_masses(rng, length, 1.0, 0.1), 0.0, 1.0);
    const GeometricPmf b = geom(random_masses(rng, length, 1.0, 0.1), 0.0, 1.0);
    const std::size_t chunk = (length + 63) / 64;
    for (bool down : {false, true}) {
      std::vector<double> expected(length, 0.0);
      for (std::size_t begin = 0; begin < length; begin += chunk) {
        std::vector<double> part(length, 0.0);
        for (std::size_t i = begin; i < std::min(begin + chunk, length); ++i) {
          if (a.probabilities[i] == 0.0) continue;
          for (std::size_t j = 0; j < length; ++j) {
            if (b.probabilities[j] == 0.0) continue;
            const std::size_t top = std::max(i, j);
            const std::size_t k = (i == j || !down) ? top : top - 1;
            part[k] += b.probabilities[j] * a.probabilities[i];
          }
        }
        for (std::size_t k = 0; k < length; ++k) expected[k] += part[k];
      }
      auto s = geom_convolve(a, b, down);
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(s->probabilities.size(), length);
      for (std::size_t k = 0; k < length; ++k) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(s->probabilities[k]),
                  std::bit_cast<std::uint64_t>(expected[k]))
            << "length " << length << " bin " << k << (down ? " down" : " up");
      }
      EXPECT_EQ(s->zero_mass, 0.0);
      EXPECT_EQ(s->infinity_mass, 0.0);
    }
  }
}

// Where every pair lands, read off one-pair sums (operands with a single mass
// each), for every pair of two grids of `length` values.
struct PairTargets {
  std::size_t length;
  bool round_down;
  // Per d = i - j: k = j + shift, or every pair of that d below (-1) or above
  // (+1) the grid.
  std::vector<std::int64_t> shift;
  std::vector<int> clamped;

  std::int64_t bin(std::size_t i, std::size_t j) const {
    const std::size_t at = i + length - 1 - j;
    if (clamped[at] < 0) return -1;
    if (clamped[at] > 0) return static_cast<std::int64_t>(length);
    return static_cast<std::int64_t>(j) + shift[at];
  }
};

PairTargets probe_targets(double a_start, double b_start, double step, std::size_t length,
                          bool down) {
  PairTargets t{length, down, std::vector<std::int64_t>(2 * length - 1, 0),
                std::vector<int>(2 * length - 1, 0)};
  const auto n = static_cast<std::int64_t>(length);
  // The bin of one pair, or -1 / n for the mass below / above the grid; the
  // clamped end bin (0 rounding up, n - 1 rounding down) is ambiguous.
  auto land = [&](std::size_t i, std::size_t j, bool& ambiguous) -> std::int64_t {
    std::vector<double> pa(length, 0.0), pb(length, 0.0);
    pa[i] = 1.0;
    pb[j] = 1.0;
    auto s = geom_convolve(geom(pa, a_start, step), geom(pb, b_start, step), down);
    EXPECT_TRUE(s.has_value());
    ambiguous = false;
    if (s->zero_mass == 1.0) return -1;
    if (s->infinity_mass == 1.0) return n;
    for (std::int64_t k = 0; k < n; ++k) {
      if (s->probabilities[static_cast<std::size_t>(k)] == 1.0) {
        ambiguous = down ? k == n - 1 : k == 0;
        return k;
      }
    }
    ADD_FAILURE() << "pair " << i << " " << j << " lost";
    return 0;
  };
  for (std::int64_t d = -(n - 1); d <= n - 1; ++d) {
    const std::size_t at = static_cast<std::size_t>(d + n - 1);
    const auto j_min = static_cast<std::size_t>(std::max<std::int64_t>(0, -d));
    const auto j_max = static_cast<std::size_t>(std::min(n - 1, n - 1 - d));
    bool ambiguous_max = false, ambiguous_min = false;
    const std::int64_t k_max = land(j_max + d, j_max, ambiguous_max);
    const std::int64_t k_min = land(j_min + d, j_min, ambiguous_min);
    // Bins grow with j at fixed d, so one end inside the grid fixes the shift.
    if (k_max >= 0 && k_max < n && !ambiguous_max) {
      t.shift[at] = k_max - static_cast<std::int64_t>(j_max);
    } else if (k_min >= 0 && k_min < n && !ambiguous_min) {
      t.shift[at] = k_min - static_cast<std::int64_t>(j_min);
    } else if (k_max < 0 || (ambiguous_max && !down)) {
      t.clamped[at] = -1;  // even the last pair is below the grid
    } else {
      t.clamped[at] = 1;  // even the first pair is above it
    }
  }
  return t;
}

// Dense operands go through the grouped kernel; the bits must be those of the
// pairs added one by one in the stated order: chunks of ceil(L / 64)
// first-operand indices, each pair into its bin in increasing i and then j,
// chunks combined in order.
TEST(GeomConvolve, GroupedRowsGiveTheBitsOfThePairByPairOrder) {
  std::mt19937_64 rng(29);
  struct Case {
    double a_start, b_start, step;
    std::size_t length;
    double zero_fraction;
  };
  const Case cases[] = {
      {0.0, 0.0, 0.01, 260, 0.0},     // a doubling: long runs into one bin per row
      {-0.5, 0.3, 0.004, 300, 0.03},  // different starts; zeros break some groups
      {2.0, -1.0, 0.05, 199, 0.0},    // few rows per chunk
  };
  for (const Case& c : cases) {
    const std::size_t n = c.length;
    const std::vector<double> pa = random_masses(rng, n, 1.0, c.zero_fraction);
    const std::vector<double> pb = random_masses(rng, n, 1.0, c.zero_fraction);
    for (bool down : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "length " << n << (down ? " down" : " up"));
      const PairTargets targets = probe_targets(c.a_start, c.b_start, c.step, n, down);
      std::vector<double> expected(n, 0.0);
      double low = 0.0, high = 0.0;
      const std::size_t chunk = (n + 63) / 64;
      for (std::size_t begin = 0; begin < n; begin += chunk) {
        std::vector<double> part(n, 0.0);
        double part_low = 0.0, part_high = 0.0;
        for (std::size_t i = begin; i < std::min(begin + chunk, n); ++i) {
          if (pa[i] == 0.0) continue;
          for (std::size_t j = 0; j < n; ++j) {
            if (pb[j] == 0.0) continue;
            const double mass = pb[j] * pa[i];
            std::int64_t k = targets.bin(i, j);
            if (k < 0 && down) {
              part_low += mass;
            } else if (k >= static_cast<std::int64_t>(n) && !down) {
              part_high += mass;
            } else {
              k = std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(n) - 1);
              part[static_cast<std::size_t>(k)] += mass;
            }
          }
        }
        for (std::size_t k = 0; k < n; ++k) expected[k] += part[k];
        low += part_low;
        high += part_high;
      }
      auto s = geom_convolve(geom(pa, c.a_start, c.step), geom(pb, c.b_start, c.step), down);
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(s->probabilities.size(), n);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(s->probabilities[k]),
                  std::bit_cast<std::uint64_t>(expected[k]))
            << "bin " << k;
      }
      EXPECT_EQ(std::bit_cast<std::uint64_t>(s->zero_mass), std::bit_cast<std::uint64_t>(low));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(s->infinity_mass), std::bit_cast<std::uint64_t>(high));
    }
  }
}

TEST(GeomConvolve, ZeroAndInfiniteMassesCombine) {
  // Only zeros and infinities besides one atom.
  const GeometricPmf a = geom({0.5}, 0.0, 0.1, 0.3, 0.2);
  const GeometricPmf b = geom({0.6}, 1.0, 0.1, 0.4, 0.0);
  for (bool down : {false, true}) {
    auto s = geom_convolve(a, b, down);
    ASSERT_TRUE(s.has_value());
    // Infinity: every pair with an infinite operand.
    EXPECT_DOUBLE_EQ(s->infinity_mass, 0.2);
    expect_bracketed(*s, sum_of(atoms_of(a), atoms_of(b)), down, 1.0L);
  }
}

TEST(GeomConvolve, EmptyOperandsGiveOnlyTheInfiniteMasses) {
  auto s = geom_convolve(geom({}, 0.0, 0.1, 0.5, 0.5), geom({}, 0.0, 0.1, 0.25, 0.75), false);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->probabilities.empty());
  EXPECT_EQ(s->zero_mass, 0.125);
  EXPECT_EQ(s->infinity_mass, 0.5 + 0.75 - 0.375);
}

TEST(GeomSelfCompose, OneIsACopyAndTwoIsOneConvolution) {
  std::mt19937_64 rng(3);
  const GeometricPmf g = geom(random_masses(rng, 20, 0.9), -0.7, 0.05, 0.06, 0.04);
  for (bool down : {false, true}) {
    auto one = geom_self_compose(g, 1, down);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->probabilities, g.probabilities);
    EXPECT_EQ(one->log_start, g.log_start);
    EXPECT_EQ(one->zero_mass, g.zero_mass);
    EXPECT_EQ(one->infinity_mass, g.infinity_mass);

    auto two = geom_self_compose(g, 2, down);
    auto conv = geom_convolve(g, g, down);
    ASSERT_TRUE(two.has_value() && conv.has_value());
    EXPECT_EQ(two->probabilities, conv->probabilities);
    EXPECT_EQ(two->log_start, conv->log_start);
    EXPECT_EQ(two->zero_mass, conv->zero_mass);
    EXPECT_EQ(two->infinity_mass, conv->infinity_mass);
  }
  EXPECT_EQ(error_text(geom_self_compose(g, 0, false)),
            "Invalid parameter: count must be >= 1, got 0");
}

// The t-fold sum against the exact one. Each convolution may move a value by
// up to one bin, and log-sums pass earlier moves on unchanged at most, so
// the slack is the number of convolutions.
TEST(GeomSelfCompose, BracketsTheExactSumOfCopies) {
  std::mt19937_64 rng(5);
  const GeometricPmf g = geom(random_masses(rng, 6, 0.95), -0.4, 0.15, 0.03, 0.02);
  for (std::uint64_t t : {3u, 4u, 5u, 6u}) {
    for (bool down : {false, true}) {
      auto s = geom_self_compose(g, t, down);
      ASSERT_TRUE(s.has_value());
      std::vector<Atom> exact = atoms_of(g);
      for (std::uint64_t c = 1; c < t; ++c) exact = sum_of(exact, atoms_of(g));
      const int convolutions = std::bit_width(t) - 1 + std::popcount(t) - 1;
      SCOPED_TRACE(::testing::Message() << "t=" << t << " down=" << down);
      expect_bracketed(*s, exact, down, static_cast<long double>(convolutions));
    }
  }
}

// The grids predicted without summing are the grids the sums produce, bit for
// bit, so that a caller can size (and refuse) a result before computing it.
TEST(GeomGrids, PredictTheGridsOfSumsAndConversionsWithoutSumming) {
  std::mt19937_64 rng(11);
  const GeometricPmf a = geom(random_masses(rng, 9, 1.0), -1.3, 0.07, 0.01);
  const GeometricPmf b = geom(random_masses(rng, 14, 1.0), 0.4, 0.07);
  const GeometricGrid ga{a.log_start, a.log_step, a.probabilities.size()};
  const GeometricGrid gb{b.log_start, b.log_step, b.probabilities.size()};
  auto same = [](const GeometricGrid& grid, const GeometricPmf& g) {
    return std::bit_cast<std::uint64_t>(grid.log_start) ==
               std::bit_cast<std::uint64_t>(g.log_start) &&
           grid.log_step == g.log_step && grid.length == g.probabilities.size();
  };
  for (bool down : {false, true}) {
    SCOPED_TRACE(down);
    auto sum = geom_convolve(a, b, down);
    ASSERT_TRUE(sum.has_value());
    EXPECT_TRUE(same(geom_convolve_grid(ga, gb, down), *sum));
    for (std::uint64_t t : {1u, 2u, 3u, 6u, 7u, 12u}) {
      auto powered = geom_self_compose(a, t, down);
      ASSERT_TRUE(powered.has_value());
      const GeometricGrid grid = geom_self_compose_grid(ga, t, down);
      EXPECT_TRUE(same(grid, *powered)) << t;
      for (double scale : {1.0, static_cast<double>(t), 3.7}) {
        auto dense = geom_to_dense(*powered, 100000, down, scale, 0.013);
        auto predicted = geom_to_dense_grid(grid, 100000, down, scale, 0.013);
        ASSERT_TRUE(dense.has_value() && predicted.has_value());
        EXPECT_EQ(predicted->offset, dense->offset) << t << " " << scale;
        EXPECT_EQ(predicted->length, dense->probabilities.size()) << t << " " << scale;
        // The refusals are the conversion's own.
        EXPECT_EQ(error_text(geom_to_dense_grid(grid, 20, down, scale, 0.013)),
                  error_text(geom_to_dense(*powered, 20, down, scale, 0.013)));
        EXPECT_EQ(error_text(geom_to_dense_grid(grid, 20, down, -scale, 0.013)),
                  "Invalid parameter: scale must be > 0");
      }
    }
  }
  // Powering from the least significant bit: 999 = 0b1111100111 takes nine
  // doublings and seven sums, 1000 = 0b1111101000 nine doublings and five.
  const std::pair<std::uint64_t, std::uint64_t> counts[] = {
      {1, 0}, {2, 1}, {3, 2}, {4, 2}, {999, 16}, {1000, 14}, {UINT64_MAX, 126}};
  for (auto [count, convolutions] : counts) {
    EXPECT_EQ(geom_self_compose_convolutions(count), convolutions) << count;
  }
  EXPECT_EQ(error_text(geom_from_dense_grid(DensePmf{})), "Invalid parameter: empty PMF");
  EXPECT_EQ(error_text(geom_from_dense_mirrored_grid(DensePmf{})), "Invalid parameter: empty PMF");
}

// Reference positions of a geometric PMF on a linear grid.
void expect_dense_bracketed(const DensePmf& got, const GeometricPmf& g, double scale, bool down) {
  std::vector<Atom> atoms = atoms_of(g);
  const long double ls = std::log(static_cast<long double>(scale));
  long double cumulative = got.neg_infinity_mass;
  for (std::size_t k = 0; k < got.probabilities.size(); ++k) {
    cumulative += got.probabilities[k];
    const long double index = static_cast<long double>(got.offset) + k;
    // Mass whose exact position is at most `bound` bins.
    auto mass_to = [&](long double bound) {
      long double sum = 0.0L;
      for (const Atom& a : atoms) {
        if (a.log_value == kInfL) continue;
        if (a.log_value == -kInfL || (a.log_value - ls) / got.discretization <= bound)
          sum += a.mass;
      }
      return sum;
    };
    // Up: exact position <= bin <= position + 1; down: position - 1 <= bin <= position.
    const long double lower = down ? mass_to(index - kTol) : mass_to(index - 1 - kTol);
    const long double upper = down ? mass_to(index + 1 + kTol) : mass_to(index + kTol);
    ASSERT_GE(cumulative, lower - 1e-14L) << k;
    ASSERT_LE(cumulative, upper + 1e-14L) << k;
  }
  EXPECT_EQ(got.infinity_mass, g.infinity_mass);
}

TEST(GeomToDense, PlacesEveryValueOnTheRoundingSide) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    const GeometricPmf g = geom(random_masses(rng, 1 + trial * 7, 0.9, 0.2), -5 + 10 * u(rng),
                                1e-3 + u(rng) * 0.05, 0.06, 0.04);
    for (bool down : {false, true}) {
      for (double scale : {1.0, 3.0, 1e-3}) {
        const double d = trial % 2 ? 1e-3 : 0.013;
        auto out = geom_to_dense(g, 10000000, down, scale, d);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->discretization, d);
        EXPECT_EQ(out->neg_infinity_mass, 0.06);
        EXPECT_EQ(out->upper_truncation_budget, 0.0);
        EXPECT_EQ(out->lower_truncation_budget, 0.0);
        EXPECT_EQ(out->max_grid_size, 10000000u);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " down=" << down);
        expect_dense_bracketed(*out, g, scale, down);
      }
    }
  }
}

TEST(GeomToDense, ValuesOnTheGridMoveOneBinAndAreNotClampedBack) {
  // Losses 0, 0.1, 0.2 onto the grid of 0.1: each lies on a grid point.
  const GeometricPmf g = geom({0.2, 0.3, 0.5}, 0.0, 0.1);
  auto up = geom_to_dense(g, 100, false, 1.0, 0.1);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->offset, 0);
  EXPECT_EQ(up->probabilities, (std::vector<double>{0.0, 0.2, 0.3, 0.5}));
  auto down = geom_to_dense(g, 100, true, 1.0, 0.1);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->offset, -1);
  EXPECT_EQ(down->probabilities, (std::vector<double>{0.2, 0.3, 0.5, 0.0}));
  // The span limit is the floor-to-ceiling span, 3 points here.
  EXPECT_TRUE(geom_to_dense(g, 3, false, 1.0, 0.1).has_value());
  EXPECT_EQ(error_text(geom_to_dense(g, 2, false, 1.0, 0.1)),
            "Invalid parameter: output grid of 3 points exceeds max_grid_size 2");
}

TEST(GeomToDense, RefusesBadScalesAndSteps) {
  const GeometricPmf g = geom({1.0}, 0.0, 0.1);
  for (double scale : {0.0, -1.0, kNaN, -kInf}) {
    EXPECT_EQ(error_text(geom_to_dense(g, 100, false, scale, 0.1)),
              "Invalid parameter: scale must be > 0");
  }
  EXPECT_EQ(error_text(geom_to_dense(g, 100, false, 1.0, kNaN)),
            "Invalid parameter: discretization must be finite, got NaN");
  EXPECT_EQ(error_text(geom_to_dense(g, 100, false, 1.0, kInf)),
            "Invalid parameter: discretization must be finite, got inf");
  EXPECT_EQ(error_text(geom_to_dense(g, 100, false, 1.0, 0.0)),
            "Invalid parameter: discretization must be positive, got 0");
  // A span beyond the limit is refused before anything is placed, however
  // wide: here about 2e12 points.
  const GeometricPmf wide = geom({0.5, 0.5}, 0.0, 200.0);
  EXPECT_EQ(error_text(geom_to_dense(wide, 1000, true, 1.0, 1e-10)),
            "Invalid parameter: output grid of 2000000000001 points exceeds max_grid_size 1000");
}

TEST(GeomToDense, ASpanWithinTheLimitButBeyondMemoryIsAnAllocationFailure) {
  const GeometricPmf wide = geom({0.5, 0.5}, 0.0, 1e6);
  EXPECT_THROW(
      (void)geom_to_dense(wide, std::numeric_limits<std::uint64_t>::max(), false, 1.0, 1e-10),
      std::bad_alloc);
}

// No float, however extreme, faults or crashes any of the operations.
TEST(GeomFloats, ExtremeGridsNeverFault) {
  const double values[] = {0.0,    -0.0,    1e-300,   5e-324, 1.0,   -1.0, 1e300,
                           -1e300, 1.7e308, -1.7e308, kInf,   -kInf, kNaN};
  for (double start : values) {
    for (double step : values) {
      const GeometricPmf g = geom({0.25, 0.5, 0.25}, start, step, 0.0, 0.0);
      for (bool down : {false, true}) {
        auto s = geom_convolve(g, g, down);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->probabilities.size(), 3u);
        auto d = geom_to_dense(g, 1000, down, 2.0, 0.5);
        if (d) {
          EXPECT_LE(d->probabilities.size(), 1002u);
        }
        for (double scale : values) (void)geom_to_dense(g, 1000, down, scale, 1e-3);
      }
    }
  }
}

}  // namespace
}  // namespace zelko
