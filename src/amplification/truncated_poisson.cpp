#include "amplification/truncated_poisson.hpp"
#include "numerics/floats.hpp"

#include <cmath>
#include <numbers>

#include "amplification/poisson.hpp"
#include "numerics/logspace.hpp"
#include "numerics/special.hpp"
#include "pld/gaussian.hpp"
#include "pld/tail.hpp"

namespace zelko {
namespace {

constexpr double kLn2 = 0.6931471805599453;

double phi(double u) { return std::erfc((0.0 - u) / std::numbers::sqrt2) * 0.5; }

// ln((1 - q) + q e^l), with ln(1 - q) taken through log1p so that rates
// below 1e-16 keep their effect. A rate of 0 gives 0.
double log_mix(double q, double l) { return log_add(std::log(q) + l, std::log1p(-q)); }

// ln((e^eps - (1 - q)) / q) for eps > ln(1 - q), without forming e^eps,
// which overflows above 709.78 while the loss of a small noise reaches far
// beyond. NaN when the argument is not positive.
double log_crossing_ratio(double eps, double q) {
  if (eps > 0.0) return eps + std::log1p(-(1.0 - q) * std::exp(-eps)) - std::log(q);
  const double ratio = std::expm1(eps) / q;  // y - 1
  if (!(ratio > -1.0)) return kNaN;
  return std::log1p(ratio);
}

}  // namespace

double log_sinh(double x) {
  if (x < 1e-8) return std::log(x);
  // ln(1 - e^(-2x)) through expm1: formed as log1p(-exp(-2x)) it loses
  // half its digits near x = 1e-8 (a relative error of 1e-8 there).
  return (x + std::log(-std::expm1(-2.0 * x))) - kLn2;
}

double subsampled_gaussian_delta(Adjacency adjacency, double eps, double sigma, double s,
                                 double q) {
  if (std::fabs(q - 1.0) < 1e-15) {
    const double mu = adjacency == Adjacency::Replace ? (s / sigma) * 2.0 : s / sigma;
    // Phi(mu/2 - eps/mu) - e^eps Phi(-mu/2 - eps/mu), the second term in log
    // space where e^eps overflows.
    return gaussian_profile_delta(eps, mu);
  }
  const double log_q = std::log(q);
  const double log_rest = std::log1p(-q);
  const double scale = (sigma * sigma) / s;
  switch (adjacency) {
    case Adjacency::Remove: {
      const double fallback = nan_ignoring_max(-std::expm1(eps), 0.0);
      if (eps <= log_rest) return fallback;
      const double log_y = log_crossing_ratio(eps, q);
      if (std::isnan(log_y) && !std::isnan(eps)) return fallback;  // y <= 0
      // The observation where the loss equals eps; the tails are taken in
      // log space, where they stay accurate however far out x lies.
      const double x = s * 0.5 + scale * log_y;
      const double l1 = log_normal_cdf(-x / sigma);
      const double l2 = log_normal_cdf((s - x) / sigma);
      const double delta = std::exp(log_add(log_rest + l1, log_q + l2)) - std::exp(eps + l1);
      return nan_ignoring_max(delta, 0.0);
    }
    case Adjacency::Add: {
      if (eps >= -1e-10 - log_rest) return 0.0;
      const double log_y = log_crossing_ratio(-eps, q);
      if (std::isnan(log_y) && !std::isnan(eps)) return 0.0;  // y <= 0
      const double x = s * 0.5 + scale * log_y;
      const double log_p =
          log_add(log_rest + log_normal_cdf(x / sigma), log_q + log_normal_cdf((x - s) / sigma));
      return nan_ignoring_max(phi(x / sigma) - std::exp(eps + log_p), 0.0);
    }
    case Adjacency::Replace: {
      double x = 0.0;
      if (eps != 0.0) {
        // The crossing solves sinh(t + eps/2) = -sinh(eps/2) / c with
        // t = s x / sigma^2 and c = q e^(-u^2/2) / (1 - q): t + eps/2 is
        // -g asinh(e^A), A = ln(sinh(|eps|/2) / c).
        const double h = std::fabs(eps) * 0.5;
        const double u = s / sigma;
        const double a = ((u * (u * 0.5) + log_rest) - log_q) + log_sinh(h);
        const double g = eps < 0.0 ? 1.0 : -1.0;
        // asinh(e^A); std::asinh keeps the tiny values of a very negative A,
        // where e^(-2A) in the textbook form would overflow.
        const double big = a > 50.0 ? a + kLn2 : std::asinh(std::exp(a));
        x = scale * (g * big + eps * -0.5);
      }
      const double c = (1.0 - q) * phi(x / sigma);
      const double p = c + q * phi((s + x) / sigma);
      // e^eps Q in log space: e^eps overflows long before Q underflows.
      const double log_q_mass =
          log_add(log_rest + log_normal_cdf(x / sigma), log_q + log_normal_cdf((x - s) / sigma));
      return nan_ignoring_max(p - std::exp(eps + log_q_mass), 0.0);
    }
  }
  return 0.0;
}

LossRange subsampled_gaussian_loss_range(Adjacency adjacency, double sigma, double q,
                                         double log_bound) {
  const double z = unclamped_tail_quantile(log_bound) + 0.0;
  const double v = sigma * z;
  const double sigma_sq = sigma * sigma;
  const bool close = std::fabs(q - 1.0) < 1e-15;
  switch (adjacency) {
    case Adjacency::Remove: {
      const double lo = (v - 0.5) / sigma_sq;
      const double hi = (-0.5 - (v - 1.0)) / sigma_sq;
      if (close) return {lo, hi};
      return {log_mix(q, lo), log_mix(q, hi)};
    }
    case Adjacency::Add: {
      const double c = ((1.0 - v) - 0.5) / sigma_sq;
      const double e = (v - 0.5) / sigma_sq;
      if (close) return {-c, -e};
      return {-log_mix(q, c), -log_mix(q, e)};
    }
    case Adjacency::Replace: {
      const double a = (1.0 - v) + (1.0 - v);
      const double d = sigma_sq + sigma_sq;
      const double lo = log_mix(q, -(a + 1.0) / d) - log_mix(q, (a - 1.0) / d);
      const double b = (v - 1.0) + (v - 1.0);
      const double hi = log_mix(q, -(b + 1.0) / d) - log_mix(q, (b - 1.0) / d);
      return {lo, hi};
    }
  }
  return {};
}

double truncated_poisson_delta(Adjacency, double eps, const TruncatedPoissonProfile& profile) {
  const double t = profile.overflow_probability;
  const double add = subsampled_gaussian_delta(Adjacency::Add, eps, profile.sigma,
                                               profile.sensitivity, profile.rate);
  const double remove = subsampled_gaussian_delta(Adjacency::Remove, eps, profile.sigma,
                                                  profile.sensitivity, profile.rate);
  const double replace = subsampled_gaussian_delta(Adjacency::Replace, eps, profile.sigma * 0.5,
                                                   profile.sensitivity, profile.overflow_rate);
  const double kept = (1.0 - t) * nan_ignoring_max(add, remove);
  const double overflowing = t * replace;
  const double delta = kept + overflowing;
  // An overflow probability or rate that could not be computed is taken as
  // no privacy at that point rather than as none lost.
  return std::isnan(delta) ? 1.0 : delta;
}

Result<Pld> truncated_poisson_profile_pld(double discretization, std::uint64_t max_grid_size,
                                          const TruncatedPoissonProfile& profile, double lo_remove,
                                          double hi_remove, double lo_add, double hi_add) {
  // Both directions carry the same profile: over equal ranges the add
  // direction is a copy of the remove one.
  return profile_pld(
      discretization, max_grid_size,
      [&profile](Adjacency a, double eps) { return truncated_poisson_delta(a, eps, profile); },
      lo_remove, hi_remove, lo_add, hi_add, true);
}

Result<Pld> truncated_poisson_gaussian_pld(const DiscretizationConfig& config, double sigma,
                                           double rate, std::uint64_t batch_size_max,
                                           std::uint64_t dataset_size) {
  if (auto checked = check_noise_multiplier(sigma); !checked) return fail(checked.error());
  if (auto checked = check_sampling_rate(rate); !checked) return fail(checked.error());
  if (batch_size_max == 0) return invalid_parameter("batch_size_max must be > 0");
  if (dataset_size == 0) return invalid_parameter("dataset_size must be > 0");
  if (auto checked = check_grid_step(config.discretization); !checked) {
    return fail(std::move(checked.error()));
  }
  const std::uint64_t b = batch_size_max;
  const std::uint64_t n = dataset_size;
  if (b >= n) return poisson_gaussian_pld(config, sigma, rate);
  // The other N - 1 records fill the batch with probability t.
  // Both are upper tails, taken directly: as 1 - CDF they would lose all
  // their digits where the CDF is close to 1 and under-report t.
  const double t = binomial_sf(b - 1, n - 1, rate);
  if (t == 0.0) return poisson_gaussian_pld(config, sigma, rate);
  const double r = (binomial_sf(b, n, rate) * static_cast<double>(b) / static_cast<double>(n)) / t;

  const double bound = config.log_mass_truncation_bound;
  const LossRange add = subsampled_gaussian_loss_range(Adjacency::Add, sigma, rate, bound);
  const LossRange remove = subsampled_gaussian_loss_range(Adjacency::Remove, sigma, rate, bound);
  const LossRange replace =
      subsampled_gaussian_loss_range(Adjacency::Replace, sigma * 0.5, r, bound);
  const double lo = nan_ignoring_min(nan_ignoring_min(add.lo, remove.lo), replace.lo);
  const double hi = nan_ignoring_max(nan_ignoring_max(add.hi, remove.hi), replace.hi);

  const TruncatedPoissonProfile profile{sigma, 1.0, rate, t, r};
  auto pld = truncated_poisson_profile_pld(config.discretization, config.max_grid_size, profile, lo,
                                           hi, lo, hi);
  if (!pld) return fail(std::move(pld.error()));
  set_truncation_budgets(*pld, config);
  return pld;
}

}  // namespace zelko
