// Independent references for the sensitivity tests: every participation
// pattern enumerated explicitly, and strategies handled as dense matrices.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zelko::brute {

using Matrix = std::vector<std::vector<double>>;  // row-major, m[row][col]

// Calls visit for every set of rounds in [0, n) with pairwise gaps >= min_sep
// and at most max_count members, the empty set included.
inline void for_each_pattern(std::uint64_t n, std::uint64_t min_sep, std::uint64_t max_count,
                             const std::function<void(const std::vector<std::uint64_t>&)>& visit) {
  std::vector<std::uint64_t> chosen;
  std::function<void(std::uint64_t)> extend = [&](std::uint64_t first_allowed) {
    visit(chosen);
    if (chosen.size() == max_count) return;
    for (std::uint64_t i = first_allowed; i < n; ++i) {
      chosen.push_back(i);
      extend(i + min_sep);
      chosen.pop_back();
    }
  };
  extend(0);
}

inline std::uint64_t cap_or_unbounded(std::optional<std::uint64_t> cap) {
  return cap.value_or(UINT64_MAX);
}

// max over patterns of Σ_{i∈u} x[i].
inline double brute_linear_max(const std::vector<double>& x, std::uint64_t min_sep,
                               std::optional<std::uint64_t> cap) {
  double best = 0.0;
  for_each_pattern(x.size(), min_sep, cap_or_unbounded(cap), [&](const auto& rounds) {
    double total = 0.0;
    for (const auto i : rounds) total += x[i];
    if (total > best) best = total;
  });
  return best;
}

// ‖C·u‖² for the 0/1 vector u with ones at the given rounds (columns).
inline double squared_norm_of_columns_sum(const Matrix& c,
                                          const std::vector<std::uint64_t>& rounds) {
  double norm = 0.0;
  for (const auto& row : c) {
    double entry = 0.0;
    for (const auto j : rounds) entry += row[j];
    norm += entry * entry;
  }
  return norm;
}

// The squared L2 sensitivity of C: max over patterns of ‖C·u‖².
inline double brute_squared_sensitivity(const Matrix& c, std::uint64_t min_sep,
                                        std::optional<std::uint64_t> cap) {
  double best = 0.0;
  for_each_pattern(c.empty() ? 0 : c[0].size(), min_sep, cap_or_unbounded(cap),
                   [&](const auto& rounds) {
                     const double v = squared_norm_of_columns_sum(c, rounds);
                     if (v > best) best = v;
                   });
  return best;
}

inline Matrix multiply(const Matrix& a, const Matrix& b) {
  const std::size_t n = a.size(), m = b[0].size(), inner = b.size();
  Matrix out(n, std::vector<double>(m, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t t = 0; t < inner; ++t) out[i][j] += a[i][t] * b[t][j];
  return out;
}

inline Matrix transpose(const Matrix& a) {
  Matrix out(a[0].size(), std::vector<double>(a.size(), 0.0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) out[j][i] = a[i][j];
  return out;
}

// Row-major flattening, the layout the library takes Gram matrices in.
inline std::vector<double> flatten(const Matrix& a) {
  std::vector<double> out;
  for (const auto& row : a) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Lower-triangular Toeplitz matrix of dimension n with first column w
// (missing entries are 0).
inline Matrix lower_toeplitz(const std::vector<double>& w, std::size_t n) {
  Matrix out(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      if (i - j < w.size()) out[i][j] = w[i - j];
  return out;
}

// Inverse by Gauss–Jordan elimination with partial pivoting.
inline Matrix invert(Matrix a) {
  const std::size_t n = a.size();
  Matrix inv(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    std::swap(a[col], a[pivot]);
    std::swap(inv[col], inv[pivot]);
    const double d = a[col][col];
    for (std::size_t j = 0; j < n; ++j) {
      a[col][j] /= d;
      inv[col][j] /= d;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      for (std::size_t j = 0; j < n; ++j) {
        a[r][j] -= f * a[col][j];
        inv[r][j] -= f * inv[col][j];
      }
    }
  }
  return inv;
}

inline double relative_tolerance(double expected, double rel = 1e-12) {
  return rel * std::fabs(expected) + 1e-15;
}

// The effective BISR strategy, built densely: the inverse of the banded
// Toeplitz matrix of the coefficients, then the momentum filter
// (M[i][j] = β^(i−j)) applied on the left.
inline Matrix dense_bisr_strategy(const std::vector<double>& c, std::size_t n, double momentum) {
  const Matrix inverse = invert(lower_toeplitz(c, n));
  std::vector<double> powers(n);
  double power = 1.0;
  for (auto& p : powers) {
    p = power;
    power *= momentum;
  }
  return multiply(lower_toeplitz(powers, n), inverse);
}

}  // namespace zelko::brute
