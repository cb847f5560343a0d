#include "amplification/b_min_sep/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "numerics/logspace.hpp"

namespace zelko {

BMinSepLossModel new_b_min_sep_loss_model(std::span<const double> strategy_coef, double p,
                                          double noise_var) {
  BMinSepLossModel model;
  model.prefix_sq.resize(strategy_coef.size());
  double running = 0.0;
  for (std::size_t j = 0; j < strategy_coef.size(); ++j) {
    running += strategy_coef[j] * strategy_coef[j];
    model.prefix_sq[j] = running;
  }
  model.strategy_coef = strategy_coef;
  model.noise_var = noise_var;
  model.log_p = std::log(p);
  model.log_1mp = std::log1p(-p);  // -inf at p = 1: every free iteration participates
  const double spread = strategy_coef.empty() ? 0.0 : static_cast<double>(strategy_coef.size() - 1);
  model.log_norm = std::log1p(p * spread);
  return model;
}

unsigned __int128 b_min_sep_loss_model_values(std::uint64_t n, std::size_t b) {
  return static_cast<unsigned __int128>(n) + 2 * static_cast<unsigned __int128>(b);
}

std::uint64_t b_min_sep_row_work(std::uint64_t n, std::size_t b) {
  // The loss recursion costs b multiply-adds and a log_add (some tens of
  // operations) per step.
  const unsigned __int128 work = static_cast<unsigned __int128>(n) * (b + 32);
  return work > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(work);
}

double b_min_sep_transcript_loss(BMinSepLossModel& model, std::span<const double> y) {
  const std::span<const double> c = model.strategy_coef;
  const std::size_t b = c.size();
  if (b == 0) return 0.0;
  const std::size_t n = y.size();

  // f[t] = ln E[exp(Σ_{s≥t} x_s g_s) | iteration t is free]. Past the horizon
  // nothing more is gained, so the expectation is 1 there.
  std::vector<double>& f = model.work;
  f.resize(n + b);
  std::fill(f.begin() + static_cast<std::ptrdiff_t>(n), f.end(), 0.0);

  for (std::size_t t = n; t-- > 0;) {
    const std::size_t w = std::min(b, n - t);
    double d = 0.0;
    for (std::size_t j = 0; j < w; ++j) d += c[j] * y[t + j];
    // The log-likelihood ratio of one participation at t, over the rows its
    // (possibly truncated) column touches.
    const double g = (d + (-0.5) * model.prefix_sq[w - 1]) / model.noise_var;
    const double skip = model.log_1mp + f[t + 1];
    const double take = (model.log_p + g) + f[t + b];
    f[t] = log_add(skip, take);
  }

  // The stationary start: free at iteration 0 with weight 1, or first free at
  // r = 1, …, b − 1 with weight p each, normalised by 1 + p(b − 1).
  const double tail = model.log_p + log_sum_exp(std::span<const double>(f).subspan(1, b - 1));
  return log_add(f[0], tail) - model.log_norm;
}

void b_min_sep_observation(std::span<const double> strategy_coef, std::uint64_t n,
                           std::span<const double> x, std::span<const double> zeta,
                           std::span<double> out, double s) {
  const std::size_t horizon = static_cast<std::size_t>(n);
  const std::size_t b = strategy_coef.size();
  for (std::size_t i = 0; i < horizon; ++i) out[i] = s * zeta[i];
  // Participations are at least b apart, so their columns never overlap and
  // each entry gains at most one coefficient.
  for (std::size_t t = 0; t < horizon; ++t) {
    if (x[t] == 0.0) continue;
    const std::size_t w = std::min(b, horizon - t);
    for (std::size_t j = 0; j < w; ++j) out[t + j] = out[t + j] + x[t] * strategy_coef[j];
  }
}

void b_min_sep_participation_row(ChaChaRng& rng, std::size_t b, double p, std::uint64_t n,
                                 std::span<double> x) {
  const std::size_t horizon = static_cast<std::size_t>(n);
  std::fill_n(x.begin(), horizon, 0.0);
  // The start is the chain's stationary law: free with probability
  // 1 / (1 + p(b − 1)), else first free at a uniform r in 1, …, b − 1.
  std::uint64_t cooldown = 0;
  if (b >= 2) {
    const double v = uniform_f64(rng);
    if (!((p * static_cast<double>(b - 1) + 1.0) * v < 1.0)) {
      cooldown = uniform_below(rng, b - 1) + 1;
    }
  }
  for (std::size_t t = 0; t < horizon; ++t) {
    if (cooldown > 0) {
      --cooldown;
      continue;
    }
    if (uniform_f64(rng) < p) {
      x[t] = 1.0;
      cooldown = b - 1;
    }
  }
}

}  // namespace zelko
