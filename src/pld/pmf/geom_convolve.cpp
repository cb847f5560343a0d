// Sums of independent likelihood ratios on a geometric grid: the pair kernel
// that adds two PMFs pair by pair, and the t-fold sum by binary powering.
#include "pld/pmf/geom.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/logspace.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"
#include "pld/pmf/geom_rounding.hpp"

namespace zelko {
namespace {

constexpr std::size_t kMaxChunks = 64;

long double log_add_extended(long double x, long double y) {
  constexpr long double neg_inf = -std::numeric_limits<long double>::infinity();
  if (x == neg_inf) return y;
  if (y == neg_inf) return x;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<long double>::quiet_NaN();
  const long double hi = x >= y ? x : y;
  const long double lo = x >= y ? y : x;
  if (hi == std::numeric_limits<long double>::infinity()) return hi;
  return hi + std::log1p(std::exp(lo - hi));
}

// The start of a sum's grid: the log-sum of the two starts, moved to the
// adjacent double in the rounding direction, and further if needed so that
// it bounds the exact log-sum. Then every pair (i, i), which the shift table
// puts at bin i, lies on the correct side of its grid point.
double output_start(double a_start, double b_start, bool round_down) {
  const double from_double = move_toward(log_add(a_start, b_start), round_down);
  if (std::isnan(from_double)) return from_double;
  const long double exact = log_add_extended(a_start, b_start);
  const long double margin = kExtendedError * (finite_abs(exact) + 1.0L);
  const double bound = outward_double(round_down ? exact - margin : exact + margin, round_down);
  if (std::isnan(bound)) return from_double;
  return round_down ? std::min(from_double, bound) : std::max(from_double, bound);
}

// The grid of a sum being built, and where mass off its ends goes.
struct OutputGrid {
  double start = 0.0;
  double step = 0.0;
  bool round_down = false;
  std::vector<double>* bins = nullptr;
  double low = 0.0;   // mass below the grid, when rounding down
  double high = 0.0;  // mass above the grid, when rounding up
};

// Adds `mass` at the log-value base + step * j (with the given base and step,
// not necessarily the grid's).
void geom_deposit(OutputGrid& grid, double mass, double base, double step, std::size_t j) {
  if (mass == 0.0) return;
  const double h = grid.step;
  const double value = base + step * static_cast<double>(j);
  const std::int64_t from_double = rounded_bin((value - grid.start) / h, grid.round_down);
  const long double exact_value =
      static_cast<long double>(base) + static_cast<long double>(step) * static_cast<long double>(j);
  const long double position = (exact_value - grid.start) / h;
  const long double margin =
      kExtendedError * ((finite_abs(base) + finite_abs(static_cast<long double>(step) * j) +
                         finite_abs(grid.start) + 1.0L) /
                            std::fabs(static_cast<long double>(h)) +
                        finite_abs(position) + 1.0L);
  const std::int64_t k =
      directed_bin(from_double, bounded_bin(position, margin, grid.round_down), grid.round_down);
  std::vector<double>& bins = *grid.bins;
  const auto length = static_cast<std::int64_t>(bins.size());
  if (k < 0) {
    if (grid.round_down) {
      grid.low += mass;
    } else {
      bins[0] += mass;
    }
  } else if (k >= length) {
    if (grid.round_down) {
      bins[bins.size() - 1] += mass;
    } else {
      grid.high += mass;
    }
  } else {
    bins[static_cast<std::size_t>(k)] += mass;
  }
}

// shift(d) for d = i - j in [-(L - 1), L - 1], stored at d + L - 1: the pair
// (i, j) has the value e^(h j) (e^(a0 + h d) + e^(b0)), so it lands in bin
// j + shift(i - j). Entries are clamped to [-L, L], which keeps every pair on
// the same side of the grid and the index sum far from overflow.
std::vector<std::int64_t> shift_table(const GeometricPmf& a, const GeometricPmf& b,
                                      std::size_t length, double start, bool round_down) {
  const double h = a.log_step;
  const auto limit = static_cast<std::int64_t>(length);
  const long double abs_h = std::fabs(static_cast<long double>(h));
  // The table takes b's values on a's ratio; grids whose ratios differ within
  // the accepted tolerance are off by up to this many bins at the far end.
  const long double ratio_slack = finite_abs((static_cast<long double>(a.log_step) - b.log_step) *
                                             static_cast<long double>(length - 1) / abs_h);
  std::vector<std::int64_t> table(2 * length - 1);
  // Every entry is computed on its own, so the table can be filled in
  // parallel; its logarithms in extended precision are the costly part.
  auto entry = [&](std::int64_t d) {
    std::int64_t shift = 0;
    if (d != 0) {
      const double u =
          move_toward(log_add(a.log_start + h * static_cast<double>(d), b.log_start), round_down);
      const std::int64_t from_double = rounded_bin((u - start) / h, round_down);
      const long double scaled_step = static_cast<long double>(h) * static_cast<long double>(d);
      const long double exact =
          log_add_extended(static_cast<long double>(a.log_start) + scaled_step, b.log_start);
      const long double position = (exact - start) / h;
      const long double margin =
          kExtendedError * ((finite_abs(a.log_start) + finite_abs(scaled_step) +
                             finite_abs(b.log_start) + finite_abs(start) + 1.0L) /
                                abs_h +
                            finite_abs(position) + 1.0L) +
          ratio_slack;
      shift = directed_bin(from_double, bounded_bin(position, margin, round_down), round_down);
    }
    table[static_cast<std::size_t>(d + limit - 1)] = std::clamp(shift, -limit, limit);
  };
  parallel::for_chunks(table.size(), 4096, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; ++at) entry(static_cast<std::int64_t>(at) - (limit - 1));
  });
  return table;
}

struct ChunkSum {
  std::vector<double> bins;
  double low = 0.0;
  double high = 0.0;
};

// The pairs (i, j_begin .. j_end - 1) of row i, zero masses skipped, in
// increasing j.
void row_pairs(ChunkSum& sum, std::span<const double> pa, std::span<const double> pb,
               std::span<const std::int64_t> shift, std::size_t i, std::size_t j_begin,
               std::size_t j_end, bool round_down) {
  const double pa_i = pa[i];
  if (pa_i == 0.0 || j_begin >= j_end) return;
  const std::size_t length = pa.size();
  const auto top = static_cast<std::int64_t>(length);
  double* bins = sum.bins.data();
  // Runs of consecutive pairs often share a bin. The bin being added to is
  // held in a register and written back when the bin changes: the additions
  // into every bin keep their order (and so their rounding), without waiting
  // on a store and a reload for each pair.
  std::int64_t held = -1;
  double value = 0.0;
  // row[-j] is shift(i - j).
  const std::int64_t* row = shift.data() + (i + length - 1);
  for (std::size_t j = j_begin; j < j_end; ++j) {
    const double pb_j = pb[j];
    if (pb_j == 0.0) continue;
    const double mass = pb_j * pa_i;
    std::int64_t k = static_cast<std::int64_t>(j) + row[-static_cast<std::ptrdiff_t>(j)];
    if (k < 0) {
      if (round_down) {
        sum.low += mass;
        continue;
      }
      k = 0;
    } else if (k >= top) {
      if (!round_down) {
        sum.high += mass;
        continue;
      }
      k = top - 1;
    }
    if (k != held) {
      if (held >= 0) bins[held] = value;
      held = k;
      value = bins[k];
    }
    value += mass;
  }
  if (held >= 0) bins[held] = value;
}

// Rows processed together by the interleaved kernel.
constexpr std::int64_t kLanes = 4;

// The pair (i, j) lands in bin k = i + g(i - j), g(d) = shift(d) - d. Where g
// never increases with d (the sum of two ratios grows by at most one step
// when either grows by one, so the directed bins of the table almost always
// give that), row i meets its bins in increasing order as j increases, each
// bin over one run of j, and row i + r meets bin b + r at the same d as row i
// meets bin b. That lets a group of consecutive rows be summed bin by bin
// with one addition chain per row in flight, instead of the one long chain
// per row that consecutive pairs into one bin make, while every bin still
// receives its additions in increasing i and then increasing j.
struct PairLayout {
  bool usable = false;
  std::int64_t length = 0;
  std::int64_t g_min = 0;             // g(L - 1)
  std::int64_t g_max = 0;             // g(-(L - 1))
  std::vector<std::int64_t> first_d;  // the d with g(d) = v, by v - g_min
  std::vector<std::int64_t> last_d;
  // The second operand with kLanes - 1 entries on either side, every zero
  // (padding included) held as -0.0: times a positive finite mass it gives
  // -0.0, whose addition leaves every sum unchanged, as skipping it does.
  std::vector<double> pb_padded;

  std::int64_t g(std::span<const std::int64_t> shift, std::int64_t d) const {
    return shift[static_cast<std::size_t>(d + length - 1)] - d;
  }
};

PairLayout pair_layout(std::span<const double> pb, std::span<const std::int64_t> shift) {
  PairLayout layout;
  const auto length = static_cast<std::int64_t>(pb.size());
  layout.length = length;
  if (length < 2 * kLanes + 2) return layout;  // the kernel's edges would overlap
  for (std::int64_t d = -(length - 1); d < length - 1; ++d) {
    if (layout.g(shift, d + 1) > layout.g(shift, d)) return layout;
  }
  layout.g_min = layout.g(shift, length - 1);
  layout.g_max = layout.g(shift, -(length - 1));
  const auto values = static_cast<std::size_t>(layout.g_max - layout.g_min + 1);
  layout.first_d.assign(values, length);
  layout.last_d.assign(values, -length);
  for (std::int64_t d = -(length - 1); d <= length - 1; ++d) {
    const auto v = static_cast<std::size_t>(layout.g(shift, d) - layout.g_min);
    layout.first_d[v] = std::min(layout.first_d[v], d);
    layout.last_d[v] = std::max(layout.last_d[v], d);
  }
  layout.pb_padded.assign(pb.size() + 2 * (kLanes - 1), -0.0);
  for (std::size_t j = 0; j < pb.size(); ++j) {
    if (pb[j] != 0.0) layout.pb_padded[j + kLanes - 1] = pb[j];
  }
  layout.usable = true;
  return layout;
}

// One step of the interleaved kernel at g-value v: lane r (row i0 + r) adds
// its pairs into bin i0 + r + v, held in slot (Phase + r) mod kLanes, with
// Phase = (i0 + v) mod kLanes, so that a bin keeps its slot while it moves
// from lane to lane.
template <std::int64_t Phase, std::size_t... R>
inline void window_pairs(double (&w)[kLanes], const double (&a)[kLanes], const double* pb_row,
                         std::int64_t d_low, std::int64_t d_high, std::index_sequence<R...>) {
  for (std::int64_t d = d_high; d >= d_low; --d) {
    const double* p = pb_row - d;  // lane r reads the second operand at i0 + r - d
    ((w[(Phase + R) % kLanes] += p[R] * a[R]), ...);
  }
}

struct Window {
  const PairLayout* layout;
  double* bins;
  const double* pb_row;  // pb_padded + kLanes - 1 + i0
  double a[kLanes];
  std::int64_t i0;
  std::int64_t v;      // the g-value being summed
  std::int64_t v_low;  // the last one
};

// Sums the pairs at g-value v; returns false after the last one, when every
// bin still held has been written back.
template <std::int64_t Phase>
inline bool window_step(Window& win, double (&w)[kLanes]) {
  const PairLayout& layout = *win.layout;
  const std::int64_t v = win.v;
  if (v >= layout.g_min && v <= layout.g_max) {
    const auto at = static_cast<std::size_t>(v - layout.g_min);
    // Beyond these d every lane's j lies off the operand.
    const std::int64_t d_low = std::max(layout.first_d[at], win.i0 - layout.length + 1);
    const std::int64_t d_high = std::min(layout.last_d[at], win.i0 + kLanes - 1);
    window_pairs<Phase>(w, win.a, win.pb_row, d_low, d_high, std::make_index_sequence<kLanes>{});
  }
  if (v == win.v_low) {
    for (std::int64_t r = 0; r < kLanes; ++r) {
      win.bins[win.i0 + r + v] = w[(Phase + r) % kLanes];
    }
    return false;
  }
  // The last lane's bin is complete; its slot takes the bin entering lane 0.
  constexpr std::int64_t top = (Phase + kLanes - 1) % kLanes;
  win.bins[win.i0 + kLanes - 1 + v] = w[top];
  w[top] = win.bins[win.i0 + v - 1];
  win.v = v - 1;
  return true;
}

// One full turn of the slots, starting at Phase; false once the window is done.
template <std::int64_t Phase, std::size_t... K>
inline bool window_turn(Window& win, double (&w)[kLanes], std::index_sequence<K...>) {
  return (window_step<(Phase + kLanes - static_cast<std::int64_t>(K)) % kLanes>(win, w) && ...);
}

template <std::int64_t Phase>
void window_run(Window& win) {
  double w[kLanes];
  for (std::int64_t r = 0; r < kLanes; ++r) w[(Phase + r) % kLanes] = win.bins[win.i0 + r + win.v];
  // The phase falls by one with v.
  while (window_turn<Phase>(win, w, std::make_index_sequence<kLanes>{})) {
  }
}

template <std::size_t... P>
constexpr std::array<void (*)(Window&), kLanes> window_runs(std::index_sequence<P...>) {
  return {&window_run<static_cast<std::int64_t>(P)>...};
}

// Rows i0 .. i0 + kLanes - 1, all with positive finite masses. The window
// sums the pairs whose bins lie in [1, L - 2] for every lane; the pairs
// above it (the last bins and the mass above the grid) go first and those
// below it (the first bins and the mass below the grid) last, row by row, so
// that every bin meets the rows in increasing order.
void group_pairs(ChunkSum& sum, const PairLayout& layout, std::span<const double> pa,
                 std::span<const double> pb, std::span<const std::int64_t> shift, std::int64_t i0,
                 bool round_down) {
  const std::int64_t length = layout.length;
  // Bins in [1, L - 2] for every lane, and g-values the group's d reach
  // (lane r has d from i0 + r - L + 1 to i0 + r).
  const std::int64_t v_low =
      std::max(1 - i0, layout.g(shift, std::min(i0 + kLanes - 1, length - 1)));
  const std::int64_t v_high = std::min(length - 1 - kLanes - i0, layout.g(shift, i0 - length + 1));
  if (v_low > v_high) {
    for (std::int64_t r = 0; r < kLanes; ++r) {
      row_pairs(sum, pa, pb, shift, static_cast<std::size_t>(i0 + r), 0,
                static_cast<std::size_t>(length), round_down);
    }
    return;
  }
  // Pairs of g-value above v_high have d below the first d with g(d) <=
  // v_high; those below v_low have d above the last d with g(d) >= v_low.
  std::int64_t lo = -(length - 1), hi = length;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (layout.g(shift, mid) <= v_high)
      hi = mid;
    else
      lo = mid + 1;
  }
  const std::int64_t d_above = lo;  // pairs with d < d_above are above the window
  lo = -length;
  hi = length - 1;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (layout.g(shift, mid) >= v_low)
      lo = mid;
    else
      hi = mid - 1;
  }
  const std::int64_t d_below = lo;  // pairs with d > d_below are below the window

  auto clamp_j = [length](std::int64_t j) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, length));
  };
  for (std::int64_t r = 0; r < kLanes; ++r) {
    const std::int64_t i = i0 + r;
    row_pairs(sum, pa, pb, shift, static_cast<std::size_t>(i), clamp_j(i - d_above + 1),
              static_cast<std::size_t>(length), round_down);
  }
  Window win;
  win.layout = &layout;
  win.bins = sum.bins.data();
  win.pb_row = layout.pb_padded.data() + (kLanes - 1) + i0;
  for (std::int64_t r = 0; r < kLanes; ++r) win.a[r] = pa[static_cast<std::size_t>(i0 + r)];
  win.i0 = i0;
  win.v = v_high;
  win.v_low = v_low;
  static constexpr auto runs = window_runs(std::make_index_sequence<kLanes>{});
  runs[static_cast<std::size_t>(((i0 + v_high) % kLanes + kLanes) % kLanes)](win);
  for (std::int64_t r = 0; r < kLanes; ++r) {
    const std::int64_t i = i0 + r;
    row_pairs(sum, pa, pb, shift, static_cast<std::size_t>(i), 0, clamp_j(i - d_below), round_down);
  }
}

// The pairs (i, j) for first-operand indices [begin, end), zero masses
// skipped; every bin receives them in increasing i and then increasing j.
ChunkSum geom_convolve_chunk(const PairLayout& layout, std::span<const double> pa,
                             std::span<const double> pb, std::span<const std::int64_t> shift,
                             std::size_t begin, std::size_t end, bool round_down) {
  const std::size_t length = pa.size();
  ChunkSum sum;
  sum.bins.assign(length, 0.0);
  // A chunk holds up to 1/64 of the L^2 pairs, seconds of work on long
  // grids: the pairs are counted, with check points between rows.
  interrupt::Meter meter;
  std::size_t i = begin;
  while (i < end) {
    bool grouped = layout.usable && i + kLanes <= end;
    for (std::int64_t r = 0; grouped && r < kLanes; ++r) {
      const double x = pa[i + static_cast<std::size_t>(r)];
      grouped = x > 0.0 && x < kInf;
    }
    if (grouped) {
      group_pairs(sum, layout, pa, pb, shift, static_cast<std::int64_t>(i), round_down);
      i += kLanes;
      meter.add(static_cast<std::uint64_t>(kLanes) * length);
    } else {
      row_pairs(sum, pa, pb, shift, i, 0, length, round_down);
      ++i;
      meter.add(length);
    }
  }
  return sum;
}

std::vector<double> padded(const std::vector<double>& p, std::size_t length) {
  std::vector<double> out(length, 0.0);
  std::copy(p.begin(), p.end(), out.begin());
  return out;
}

}  // namespace

Result<GeometricPmf> geom_convolve(const GeometricPmf& a, const GeometricPmf& b, bool round_down) {
  if (std::fabs(a.log_step - b.log_step) > std::max(std::fabs(a.log_step), 1.0) * 1e-12) {
    return invalid_parameter("geometric grids must share a ratio: " + format_float(a.log_step) +
                             " vs " + format_float(b.log_step));
  }
  const std::size_t length = std::max(a.probabilities.size(), b.probabilities.size());
  const std::size_t chunk_size = std::max<std::size_t>(ceil_div(length, kMaxChunks), 1);
  const std::size_t chunks = ceil_div(length, chunk_size);
  // Each chunk holds a full-length vector; with the operands, the table, the
  // kernel's layout of the pairs (up to 8 entries per value) and the output
  // that is about chunks + 16 vectors of the output's length.
  ensure_allocatable(static_cast<unsigned __int128>(length) * (chunks + 16), sizeof(double));

  const std::vector<double> pa = padded(a.probabilities, length);
  const std::vector<double> pb = padded(b.probabilities, length);
  const double h = a.log_step;

  GeometricPmf out;
  out.log_start = geom_convolve_grid({a.log_start, a.log_step, a.probabilities.size()},
                                     {b.log_start, b.log_step, b.probabilities.size()}, round_down)
                      .log_start;
  out.log_step = h;
  out.probabilities.assign(length, 0.0);
  OutputGrid grid{out.log_start, h, round_down, &out.probabilities, 0.0, 0.0};

  if (length > 0) {
    const std::vector<std::int64_t> shift = shift_table(a, b, length, out.log_start, round_down);
    const PairLayout layout = pair_layout(pb, shift);
    std::vector<ChunkSum> sums = parallel::map_ordered<ChunkSum>(
        chunks,
        [&](std::size_t c) {
          const std::size_t begin = c * chunk_size;
          const std::size_t end = std::min(begin + chunk_size, length);
          return geom_convolve_chunk(layout, pa, pb, shift, begin, end, round_down);
        },
        1);
    // Each bin adds the chunks in chunk order, bins in parallel.
    parallel::for_chunks(length, 8192, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (const ChunkSum& sum : sums) {
        for (std::size_t k = begin; k < end; ++k) out.probabilities[k] += sum.bins[k];
      }
    });
    for (const ChunkSum& sum : sums) {
      grid.low += sum.low;
      grid.high += sum.high;
    }
    sums = {};
  }

  // A zero from one operand leaves the other's value as the sum.
  if (a.zero_mass > 0.0) {
    for (std::size_t j = 0; j < length; ++j) {
      geom_deposit(grid, a.zero_mass * pb[j], b.log_start, b.log_step, j);
    }
  }
  if (b.zero_mass > 0.0) {
    for (std::size_t i = 0; i < length; ++i) {
      geom_deposit(grid, b.zero_mass * pa[i], a.log_start, h, i);
    }
  }

  out.zero_mass = grid.low + a.zero_mass * b.zero_mass;
  out.infinity_mass =
      grid.high + (a.infinity_mass + b.infinity_mass - a.infinity_mass * b.infinity_mass);
  return out;
}

GeometricGrid geom_convolve_grid(const GeometricGrid& a, const GeometricGrid& b, bool round_down) {
  return GeometricGrid{output_start(a.log_start, b.log_start, round_down), a.log_step,
                       std::max(a.length, b.length)};
}

GeometricGrid geom_self_compose_grid(const GeometricGrid& g, std::uint64_t count, bool round_down) {
  // The same powering as geom_self_compose, on the grids alone.
  GeometricGrid base = g;
  std::optional<GeometricGrid> acc;
  for (;;) {
    if (count & 1) acc = acc ? geom_convolve_grid(base, *acc, round_down) : base;
    count >>= 1;
    if (count == 0) break;
    base = geom_convolve_grid(base, base, round_down);
  }
  return acc ? *acc : g;
}

std::uint64_t geom_self_compose_convolutions(std::uint64_t count) {
  if (count == 0) return 0;
  // One doubling per bit below the top one, one sum per further set bit.
  return static_cast<std::uint64_t>(std::bit_width(count) - 1 + std::popcount(count) - 1);
}

Result<GeometricPmf> geom_self_compose(const GeometricPmf& g, std::uint64_t count,
                                       bool round_down) {
  if (count == 0) return invalid_parameter("count must be >= 1, got 0");
  GeometricPmf base = g;
  std::optional<GeometricPmf> acc;
  for (;;) {
    if (count & 1) {
      if (!acc) {
        acc = base;
      } else {
        auto sum = geom_convolve(base, *acc, round_down);
        if (!sum) return fail(std::move(sum.error()));
        acc = std::move(*sum);
      }
    }
    count >>= 1;
    if (count == 0) break;
    auto doubled = geom_convolve(base, base, round_down);
    if (!doubled) return fail(std::move(doubled.error()));
    base = std::move(*doubled);
  }
  return std::move(*acc);
}

}  // namespace zelko
