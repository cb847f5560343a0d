// λ-CGD strategies: C is the n×n lower-triangular Toeplitz matrix whose first
// column is c_t = Σ_{k=0}^{t} λ^k β^(t−k), the correlation λ and the momentum
// β both in [0, 1). Column j holds c_0, c_1, … from row j down.
//
// NaN rule, as for the other sensitivities: a NaN that takes part in the
// computation makes the result NaN. Here every such case is refused: a NaN λ
// or β fails the range check, and nothing else is a float.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "numerics/error.hpp"

namespace zelko {

// The smallest exponent from which power_by_squaring(x, e) is provably below
// `threshold` for every larger e too (0 <= x < 1; UINT64_MAX when x is too
// close to 1 for a bound), with room for the bound's logarithms where the
// threshold keeps a margin of its own.
std::uint64_t lambda_cgd_power_below_from(double x, long double threshold);

// 0 <= λ < 1, n_steps >= 1, min_sep >= 1, 0 <= β < 1, checked in that order;
// the first failing check is reported.
Result<void> validate_lambda_cgd_params(double lambda, double momentum, std::uint64_t n_steps,
                                        std::uint64_t min_sep);

// validate_lambda_cgd_params, then the participation count of the pattern
// 0, min_sep, 2·min_sep, … below n_steps (at most cap): what every λ-CGD
// sensitivity and Gram matrix starts from.
Result<std::uint64_t> lambda_cgd_participations(double lambda, double momentum,
                                                std::uint64_t n_steps, std::uint64_t min_sep,
                                                std::optional<std::uint64_t> cap);

// ⟨column i, column j⟩ of C = Σ_{u<m} c_{u+d}·c_u with d = j − i, m = n − j,
// in closed form, O(1) (O(log n) where the closed form would cancel).
// Needs i <= j < n.
double lambda_cgd_column_inner_product(std::uint64_t n, std::uint64_t i, std::uint64_t j,
                                       double lambda, double momentum);

// The same product for columns d apart whose shorter one has m rows:
// ⟨column i, column i + d⟩ with m = n − i − d, which is all it depends on.
// *by_recurrence, when given, tells whether the non-negative recurrence
// formed it (the only form whose value keeps depending on m at any length).
double lambda_cgd_gap_product(std::uint64_t d, std::uint64_t m, double lambda, double momentum,
                              bool* by_recurrence);

// A length M from which lambda_cgd_gap_product(d, m) is the same float for
// every m >= M, at each gap d whose value at M was not formed by the
// recurrence (UINT64_MAX when no such length is known): past it every power
// of the closed forms is below the 1e-30 at which they drop it and every
// choice between the forms is settled.
std::uint64_t lambda_cgd_stable_length(double lambda, double momentum);

// The column products of one strategy, each the same float as
// lambda_cgd_gap_product, with the value of each gap kept from the first
// length at or beyond lambda_cgd_stable_length: long runs then cost one
// product per gap rather than one per pair. Gaps are multiples of `stride`.
class LambdaCgdProducts {
 public:
  LambdaCgdProducts(double lambda, double momentum, std::uint64_t stride);
  double operator()(std::uint64_t d, std::uint64_t m);

 private:
  double lambda_;
  double momentum_;
  std::uint64_t stride_;
  std::uint64_t stable_length_;
  std::vector<double> values_;       // by d / stride
  std::vector<signed char> formed_;  // 0 not yet, 1 kept, −1 depends on m
};

// An upper bound, non-increasing in the gap, on every product
// lambda_cgd_gap_product(d', m) with d' >= d and any m, with a factor of four
// to spare for the rounding of the forms.
class LambdaCgdProductBound {
 public:
  LambdaCgdProductBound(double lambda, double momentum);
  long double operator()(std::uint64_t d) const;

 private:
  long double rho_;
  long double log_rho_;
  long double separation_;    // 1 + ρ/(ρ − σ), or +∞ for a repeated root
  long double norm_squared_;  // 4·‖c‖² over the infinite column
  long double rising_until_;  // (1 + d)·ρ^d may still rise below this gap
};

// Σ over the ordered pairs (a, c) of 0, b, …, (k − 1)·b, a ascending then c
// ascending, of the product of columns a·b and c·b (divided by
// norms[a]·norms[c] when norms is given), one rounded addition at a time
// from 0.0. Terms that provably round away against the running total are
// not formed: the result is the full sum's float.
double lambda_cgd_pairwise_sum(double lambda, double momentum, std::uint64_t n, std::uint64_t b,
                               std::uint64_t k, const std::vector<double>* norms);

// Norms of columns 0, stride, 2·stride, … (count of them, all below n). A
// count whose vector would not fit in physical memory is refused as
// std::bad_alloc (MemoryError in Python): pages are committed only as they are
// written, so such a vector would otherwise end the process instead of failing.
std::vector<double> lambda_cgd_column_norms(std::uint64_t n, std::uint64_t count,
                                            std::uint64_t stride, double lambda, double momentum);

// Squared L2 sensitivity of C when a user takes part at most
// participation_count(n, min_sep, cap) times, min_sep apart: the worst
// pattern is rounds 0, min_sep, 2·min_sep, …
Result<double> lambda_cgd_sensitivity_squared_core(double lambda, std::uint64_t n_steps,
                                                   std::uint64_t min_sep,
                                                   std::optional<std::uint64_t> cap,
                                                   double momentum);

// Norm of the first (longest) column of C without momentum.
Result<double> lambda_cgd_max_column_norm(double lambda, std::uint64_t n_steps);

// Squared sensitivity of C·D⁻¹, D the diagonal of column norms: the sum over
// the pattern 0, min_sep, 2·min_sep, … where that pattern is the worst (no
// momentum or no correlation, or where the bound below agrees with it to
// rounding), else the bound below.
Result<double> lambda_cgd_normalized_sensitivity_squared(double lambda, std::uint64_t n_steps,
                                                         std::uint64_t min_sep,
                                                         std::optional<std::uint64_t> cap,
                                                         double momentum);

// For λ, β > 0 and k >= 2: the maximum of ‖Σ_{p∈π} c_p/‖c_p‖‖² over every
// pattern π of at most k rounds in [0, n), b apart, given first_pattern, the
// sum over 0, b, 2b, … (returned as it is where that pattern is the worst, to
// rounding). Up to 4096 rounds the other values are an upper bound that met
// the maximum to rounding on every case checked; beyond, the windowed bound
// below.
double lambda_cgd_normalized_worst_pattern(double lambda, double momentum, std::uint64_t n,
                                           std::uint64_t b, std::uint64_t k, double first_pattern);

// The bound used beyond 4096 rounds, in O(k) plus a table bounded in size:
// the largest correlation at each gap, without the pattern's positions. Never
// below the maximum either, at any n; above it by up to 13% when k >= 3.
double lambda_cgd_windowed_pattern_bound(double lambda, double momentum, std::uint64_t n,
                                         std::uint64_t b, std::uint64_t k);

// Balls-in-bins Gram matrix (b = min_sep bins, row-major b×b): G[i][j] sums
// the column products over the steps of bin i and bin j, optionally of the
// column-normalized strategy. Pairs of columns whose correlation
// ρ^|p−q| / (1 − ρ²), ρ = max(λ, β), is below 1e-15 are left out.
Result<std::vector<double>> lambda_cgd_gram_matrix(double lambda, std::uint64_t n_steps,
                                                   std::uint64_t min_sep,
                                                   std::optional<std::uint64_t> cap,
                                                   bool normalized, double momentum);

// Kept so that callers of the learning-rate-weighted variant get a migration
// error: it always fails, whatever the arguments.
Result<std::vector<double>> lambda_cgd_gram_matrix_lr(double lambda, double momentum,
                                                      std::uint64_t n_steps, std::uint64_t min_sep,
                                                      std::optional<std::uint64_t> cap,
                                                      bool normalized,
                                                      std::span<const double> lr_weights);

}  // namespace zelko
