/*
 * Builds the balls-in-bins Monte Carlo PLD in one pass. bnb_mc_pld factors G, fixes the
 * sigma-dependent loss constants and fills the remove and add loss buffers shard by shard. Each
 * sample draws normals, forms L z through the cyclic factor, scales it by sigma and reduces the b
 * projections to one loss with bnb_log_sum_exp. mc_pld_from_losses then turns both sides into a
 * PLD.
 */
#include "amplification/balls_in_bins/monte_carlo.hpp"

#include <cmath>

#include "amplification/balls_in_bins/cyclic_cholesky.hpp"
#include "amplification/mc_pld.hpp"
#include "amplification/rng.hpp"
#include "amplification/sampling.hpp"
#include "numerics/check_points.hpp"
#include "numerics/floats.hpp"

namespace zelko {

BnbLossConstants bnb_loss_constants(std::span<const double> gram, std::uint64_t num_bins,
                                    double sigma) {
  BnbLossConstants k;
  // sigma^2 rounded once and doubled exactly.
  const double sigma_squared = sigma * sigma;
  // c = 1/(2 sigma^2), so w_i + 2 c x_i is the exponent (2 x_i - G[i][i]) / (2 sigma^2). For
  // example, sigma = 1 and G[i][i] = 4 give c = 0.5 and w_i = -2.
  k.c = 1.0 / (sigma_squared + sigma_squared);
  k.w.resize(num_bins);
  for (std::uint64_t i = 0; i < num_bins; ++i) k.w[i] = -(gram[i * num_bins + i] * k.c);
  // Subtracting ln b turns the log-sum into the log of the average over the b mixture components.
  k.log_b = std::log(static_cast<double>(num_bins));
  return k;
}

double bnb_log_sum_exp(const BnbLossConstants& k, std::span<const double> x, std::span<double> v) {
  const std::size_t b = x.size();
  double m = kNegInf;
  for (std::size_t i = 0; i < b; ++i) {
    const double cx = k.c * x[i];
    v[i] = k.w[i] + (cx + cx);
    if (v[i] > m) m = v[i];
  }
  double s = 0.0;
  // Shifting by the maximum m keeps every exponent at most 0, so the largest term is exp(0) = 1
  // and no term overflows when m is finite.
  for (std::size_t i = 0; i < b; ++i) s += std::exp(v[i] - m);
  return m + std::log(s);
}

namespace {

// One shard of the remove side: per sample the bin u, b normals, y = L z,
// x = sigma y + G[u], loss = l(x) - ln b.
void bnb_remove_loss_chunk(ChaChaRng& rng, const CyclicCholesky& factor,
                           std::span<const double> gram, double sigma, const BnbLossConstants& k,
                           std::uint64_t first, std::uint64_t end, std::span<double> losses) {
  const std::uint64_t b = factor.num_bins;
  std::vector<double> z(b), y(b), x(b), v(b);
  interrupt::Meter meter(bnb_sample_work(factor));
  for (std::uint64_t r = first; r < end; ++r) {
    meter.add();
    // The bin is drawn before the normals; the registry's transcript chunk draws in the same
    // order, so equal seeds give equal samples.
    const std::uint64_t u = uniform_below(rng, b);
    for (auto& zi : z) zi = standard_normal(rng);
    cyclic_cholesky_mul_vec(factor, z, y);
    const double* mean = gram.data() + u * b;
    for (std::uint64_t i = 0; i < b; ++i) {
      // sigma multiplies L z only after the product, as in the registry's evaluation of its stored
      // L z rows, so both paths round alike.
      const double noise = sigma * y[i];
      x[i] = noise + mean[i];
    }
    losses[r] = bnb_log_sum_exp(k, x, v) - k.log_b;
  }
}

// One shard of the add side: b normals, x = sigma L z, loss = -(l(x) - ln b).
void bnb_add_loss_chunk(ChaChaRng& rng, const CyclicCholesky& factor, double sigma,
                        const BnbLossConstants& k, std::uint64_t first, std::uint64_t end,
                        std::span<double> losses) {
  const std::uint64_t b = factor.num_bins;
  std::vector<double> z(b), y(b), x(b), v(b);
  interrupt::Meter meter(bnb_sample_work(factor));
  for (std::uint64_t r = first; r < end; ++r) {
    meter.add();
    for (auto& zi : z) zi = standard_normal(rng);
    cyclic_cholesky_mul_vec(factor, z, y);
    for (std::uint64_t i = 0; i < b; ++i) x[i] = sigma * y[i];
    // The add side's loss is the negated log-ratio at a sample drawn from Q.
    losses[r] = -(bnb_log_sum_exp(k, x, v) - k.log_b);
  }
}

}  // namespace

Result<Pld> bnb_mc_pld(std::span<const double> gram, std::uint64_t num_bins, double sigma,
                       const DiscretizationConfig& config) {
  const auto n = resolve_num_mc_samples(config);
  if (!n) return fail(n.error());
  const std::uint64_t seed = config.seed;
  auto factor = cyclic_cholesky_new(gram, num_bins, sigma);
  if (!factor) return fail(std::move(factor.error()));
  const BnbLossConstants k = bnb_loss_constants(gram, num_bins, sigma);

  McLossBuffers losses = mc_loss_buffers(*n);
  const std::span<double> remove_out(losses.remove);
  const std::span<double> add_out(losses.add);
  // The remove side runs to completion before the add side, and each shard receives its own
  // generator for its range first .. end.
  run_shards(*n, seed, SampleSide::Remove,
             [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
               bnb_remove_loss_chunk(rng, *factor, gram, sigma, k, first, end, remove_out);
             });
  run_shards(*n, seed, SampleSide::Add,
             [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
               bnb_add_loss_chunk(rng, *factor, sigma, k, first, end, add_out);
             });
  return mc_pld_from_losses(remove_out, add_out, config);
}

}  // namespace zelko
