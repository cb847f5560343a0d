#include "pld/self_compose.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "numerics/check_points.hpp"
#include "numerics/fft/convolution.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"
#include "numerics/integer.hpp"
#include "numerics/logspace.hpp"
#include "numerics/parallel.hpp"
#include "numerics/power.hpp"

namespace zelko {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// 1 - (1 - x)^count, accurate for small x; exactly 0 when x is 0.
double union_mass(double x, std::uint64_t count) {
  if (x == 0.0) return 0.0;
  return -std::expm1(static_cast<double>(count) * std::log1p(-x));
}

double positive_part(double x) { return x > 0.0 ? x : 0.0; }

// Result positions lo..hi (0 at index count * offset) that are kept.
struct Window {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

// Chernoff bounds on the sum S of count independent indices: for a tilt
// lambda > 0, P(S >= h) <= M(lambda)^count e^(-lambda h), so the mass above
// hi is at most `upper`; negative tilts bound the mass below lo by `lower`.
// Of the 39 tilts the tightest bound on each side is kept.
Window chernoff_window(std::span<const double> p, std::uint64_t count, double upper, double lower) {
  const std::uint64_t n = p.size();
  std::uint64_t last = 0;  // (n - 1) count; its overflow is reported later
  if (__builtin_mul_overflow(n - 1, count, &last)) last = u64_max;

  // ln p is shared by all tilts: ln p[i] + lambda i is what tilted_log_probs
  // forms, so the bounds are those of the tilted vectors themselves.
  const std::vector<double> log_p = tilted_log_probs(p, 0, 0.0);
  constexpr int tilts = 40;
  auto tilt = [n](int k) { return static_cast<double>(k - 20) / static_cast<double>(n); };
  auto wanted = [&](int k) { return k != 20 && (k > 20 ? upper > 0.0 : lower > 0.0); };
  std::array<double, tilts> log_mgf{};
  parallel::for_chunks(tilts, 1, [&](std::size_t k, std::size_t, std::size_t) {
    if (!wanted(static_cast<int>(k))) return;
    const double lambda = tilt(static_cast<int>(k));
    // A tilt is one chunk: on a long PMF its passes need check points.
    std::vector<double> tilted = interrupt::sized_vector<double>(n);
    interrupt::in_blocks(0, n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        tilted[i] = log_p[i] + lambda * static_cast<double>(i);
      }
    });
    log_mgf[k] = log_sum_exp(tilted);
  });

  Window window{0, last};
  const double c = static_cast<double>(count);
  for (int k = 0; k < tilts; ++k) {
    if (!wanted(k)) continue;
    const double lambda = tilt(k);
    if (lambda > 0.0) {
      const double bound = std::ceil((c * log_mgf[k] - std::log(upper)) / lambda);
      window.hi = std::min(window.hi, saturating_uint64(bound));
    } else {
      const double bound = std::floor((c * log_mgf[k] - std::log(lower)) / lambda);
      window.lo = std::max(window.lo, saturating_uint64(bound));
    }
  }
  window.lo = std::min(window.lo, last);
  window.hi = std::max(window.lo, window.hi);
  return window;
}

// count * offset + lo, refused when it leaves the signed 64-bit range (PMFs
// built at saturated indices reach it).
Result<std::int64_t> result_offset(std::int64_t offset, std::uint64_t count, std::uint64_t lo) {
  const __int128 value =
      static_cast<__int128>(offset) * static_cast<__int128>(count) + static_cast<__int128>(lo);
  if (value > std::numeric_limits<std::int64_t>::max() ||
      value < std::numeric_limits<std::int64_t>::min()) {
    return numerical_error("self-composed offset of " + format_int(offset) + " times " +
                           format_int(count) + " leaves the signed 64-bit index range");
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

Result<std::uint64_t> self_composition_exact_length(std::uint64_t n, std::uint64_t count) {
  std::uint64_t product = 0;
  std::uint64_t length = 0;
  if (__builtin_mul_overflow(count - 1, n - 1, &product) ||
      __builtin_add_overflow(product, n, &length)) {
    return fail(self_composition_result_overflow_error());
  }
  return length;
}

Result<void> check_self_composition_count(std::uint64_t count) {
  if (count > max_self_composition_count) {
    return invalid_parameter("self-composition count must not exceed " +
                             format_int(max_self_composition_count));
  }
  return {};
}

Result<std::uint64_t> self_composition_fft_length(std::uint64_t length) {
  if (length > (std::uint64_t{1} << 63)) return fail(self_composition_fft_overflow_error());
  return std::bit_ceil(length);
}

Result<void> check_self_composition_fft_limit(std::uint64_t fft_length) {
  if (fft_length > max_self_composition_fft_length) {
    return fail(AccountingError::fft_limit_exceeded(fft_length, max_self_composition_fft_length));
  }
  return {};
}

std::vector<double> tilted_log_probs(std::span<const double> p, std::int64_t start, double lambda) {
  std::vector<double> out = interrupt::sized_vector<double>(p.size());
  interrupt::in_blocks(0, p.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // The index sum is exact in 128 bits, then rounded once.
      const __int128 index = static_cast<__int128>(start) + static_cast<__int128>(i);
      out[i] = p[i] > 0.0 ? std::log(p[i]) + lambda * static_cast<double>(index) : kNegInf;
    }
  });
  return out;
}

Result<DensePmf> dense_pmf_self_compose(const DensePmf& pmf, std::uint64_t count) {
  if (count == 0) return invalid_parameter("self-composition count must be greater than zero");
  if (count == 1) return dense_pmf_copy(pmf);

  const std::uint64_t n = pmf.probabilities.size();
  if (n == 0) {
    DensePmf out = pmf;
    out.infinity_mass = union_mass(pmf.infinity_mass, count);
    out.neg_infinity_mass = union_mass(pmf.neg_infinity_mass, count);
    return out;
  }

  const double upper = pmf.upper_truncation_budget;
  const double lower = positive_part(pmf.lower_truncation_budget - pmf.neg_infinity_mass);
  const bool truncate = upper > 0.0 || lower > 0.0;

  Window window;
  if (truncate) {
    // The window cannot fail, so refusing the count first changes nothing
    // but saves the tilts.
    if (n > 1) {
      auto admitted = check_self_composition_count(count);
      if (!admitted) return fail(admitted.error());
    }
    window = chernoff_window(pmf.probabilities, count, upper, lower);
  } else {
    auto length = self_composition_exact_length(n, count);
    if (!length) return fail(std::move(length.error()));
    window = {0, *length - 1};
  }

  std::vector<double> entries;
  Result<std::int64_t> offset = 0;
  if (n == 1) {
    offset = result_offset(pmf.offset, count, window.lo);
    if (!offset) return fail(std::move(offset.error()));
    entries = {power_by_squaring(pmf.probabilities[0], count)};
  } else {
    auto admitted = check_self_composition_count(count);
    if (!admitted) return fail(admitted.error());
    auto length = self_composition_exact_length(n, count);
    if (!length) return fail(std::move(length.error()));
    auto exact_fft = self_composition_fft_length(*length);
    if (!exact_fft) return fail(std::move(exact_fft.error()));
    const std::uint64_t width = window.hi - window.lo + 1;

    // The windowed transform is only worth it when it is at least four times
    // shorter, or when the exact one would exceed the limit.
    std::uint64_t fft_length = *exact_fft;
    if (truncate) {
      auto windowed_fft = self_composition_fft_length(std::max(n, width));
      if (!windowed_fft) return fail(std::move(windowed_fft.error()));
      if (*windowed_fft <= max_self_composition_fft_length &&
          (*exact_fft > max_self_composition_fft_length || *windowed_fft <= *exact_fft / 4)) {
        fft_length = *windowed_fft;
      }
    }
    if (auto fits = check_self_composition_fft_limit(fft_length); !fits) return fail(fits.error());
    // Checked before the transform, so a bad offset costs nothing.
    offset = result_offset(pmf.offset, count, window.lo);
    if (!offset) return fail(std::move(offset.error()));
    entries = powered_window(pmf.probabilities, static_cast<std::uint32_t>(count), fft_length,
                             window.lo, width);
  }

  DensePmf out;
  out.probabilities = std::move(entries);
  out.discretization = pmf.discretization;
  out.offset = *offset;
  // With truncation on the budgets are charged in full, whether or not the
  // window cut anything: the bounds say only that the tails hold at most that.
  out.infinity_mass = positive_part(upper) + union_mass(pmf.infinity_mass, count);
  out.neg_infinity_mass = lower + union_mass(pmf.neg_infinity_mass, count);
  out.max_grid_size = pmf.max_grid_size;
  out.upper_truncation_budget = pmf.upper_truncation_budget;
  out.lower_truncation_budget = pmf.lower_truncation_budget;
  return apply_composition_coarsening(std::move(out));
}

Result<Pld> self_compose(const Pld& pld, std::uint64_t count) {
  auto remove = dense_pmf_self_compose(pld.remove, count);
  if (!remove) return fail(std::move(remove.error()));

  Pld out;
  out.remove = std::move(*remove);
  if (pld.add) {
    auto add = dense_pmf_self_compose(*pld.add, count);
    if (!add) return fail(std::move(add.error()));
    out.add = std::move(*add);
  }
  out.mc_failure_probability = pld.mc_failure_probability;
  out.mc_resolution =
      pld.mc_resolution == 0.0
          ? 0.0
          : -std::expm1(std::log1p(-pld.mc_resolution) * static_cast<double>(count));
  return out;
}

}  // namespace zelko
