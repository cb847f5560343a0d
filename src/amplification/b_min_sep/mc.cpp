/*
 * Builds the one-shot Monte Carlo PLD of BandMF under warm-start b-min-sep participation. The
 * arguments are checked first. The remove and add loss arrays are then filled side by side on the
 * pool, each split by run_shards into shards that draw from a generator given the seed and the
 * side. The two arrays end in mc_pld_from_losses. Each shard builds its own loss model and
 * buffers, because a model's scratch serves one thread at a time.
 */
#include "amplification/b_min_sep/mc.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "amplification/b_min_sep/model.hpp"
#include "amplification/mc_pld.hpp"
#include "amplification/rng.hpp"
#include "amplification/sampling.hpp"
#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/parallel.hpp"

namespace zelko {

Result<void> check_b_min_sep_arguments(std::span<const double> strategy_coef, std::uint64_t n_steps,
                                       double p) {
  if (strategy_coef.empty()) return invalid_parameter("strategy_coef must be non-empty");
  if (n_steps == 0) return invalid_parameter("n_steps must be > 0");
  // The negated test also refuses a NaN p, since every comparison with NaN is false.
  if (!(p > 0.0 && p <= 1.0))
    return invalid_parameter("p must be in (0, 1], got " + format_float(p));
  return {};
}

Result<void> check_b_min_sep_sigma(double sigma) {
  if (sigma <= 0.0) return invalid_parameter("sigma must be > 0, got " + format_float(sigma));
  return {};
}

void b_min_sep_warm_remove_losses(std::span<const double> strategy_coef, std::uint64_t n_steps,
                                  double p, double sigma, std::uint64_t seed,
                                  std::span<double> out) {
  const std::size_t n = static_cast<std::size_t>(n_steps);
  const std::size_t b = strategy_coef.size();
  const double noise_var = sigma * sigma;
  // Each row draws in a fixed order: the participation row, then n normals. This is the same order
  // the transcript corpus records for its remove side.
  run_shards(out.size(), seed, SampleSide::Remove,
             [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
               // Built inside the shard and not shared, because b_min_sep_transcript_loss writes
               // model.work.
               BMinSepLossModel model = new_b_min_sep_loss_model(strategy_coef, p, noise_var);
               std::vector<double> x(n), z(n), y(n);
               // The meter ticks once per row with that row's estimated work, which only spaces
               // the check points.
               interrupt::Meter meter(b_min_sep_row_work(n_steps, b));
               for (std::uint64_t r = first; r < end; ++r) {
                 meter.add();
                 b_min_sep_participation_row(rng, b, p, n_steps, x);
                 for (std::size_t i = 0; i < n; ++i) z[i] = standard_normal(rng);
                 // y = C x + sigma z; the loss is then ln(P(y)/Q(y)) for a y drawn from P.
                 b_min_sep_observation(strategy_coef, n_steps, x, z, y, sigma);
                 out[r] = b_min_sep_transcript_loss(model, y);
               }
             });
}

void b_min_sep_warm_add_losses(std::span<const double> strategy_coef, std::uint64_t n_steps,
                               double p, double sigma, std::uint64_t seed, std::span<double> out) {
  const std::size_t n = static_cast<std::size_t>(n_steps);
  const double noise_var = sigma * sigma;
  run_shards(out.size(), seed, SampleSide::Add,
             [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
               BMinSepLossModel model = new_b_min_sep_loss_model(strategy_coef, p, noise_var);
               std::vector<double> y(n);
               interrupt::Meter meter(b_min_sep_row_work(n_steps, strategy_coef.size()));
               for (std::uint64_t r = first; r < end; ++r) {
                 meter.add();
                 // On the add side y is noise alone, drawn from Q. Negating ln(P/Q) gives ln(Q/P).
                 for (std::size_t i = 0; i < n; ++i) y[i] = sigma * standard_normal(rng);
                 out[r] = -b_min_sep_transcript_loss(model, y);
               }
             });
}

Result<Pld> bandmf_b_min_sep_warm_mc_pld(std::span<const double> strategy_coef,
                                         std::uint64_t n_steps, double p, double sigma,
                                         const DiscretizationConfig& config) {
  // The sample count is resolved before the argument checks, so a bad count is the error reported
  // even when the arguments are also bad.
  auto count = resolve_num_mc_samples(config);
  if (!count) return fail(std::move(count.error()));
  if (auto checked = check_b_min_sep_arguments(strategy_coef, n_steps, p); !checked) {
    return fail(std::move(checked.error()));
  }
  if (auto checked = check_b_min_sep_sigma(sigma); !checked)
    return fail(std::move(checked.error()));
  const std::uint64_t samples = *count;

  // Per concurrently running shard, the sampling holds a model and the row,
  // normal and observation buffers (n each).
  const unsigned __int128 per_shard = b_min_sep_loss_model_values(n_steps, strategy_coef.size()) +
                                      static_cast<unsigned __int128>(n_steps) * 3;
  McLossBuffers losses = mc_loss_buffers(samples, per_shard * parallel::num_threads());
  std::vector<double>& remove = losses.remove;
  std::vector<double>& add = losses.add;
  // Both sides use config.seed; the SampleSide passed to run_shards tells their streams apart.
  parallel::join(
      [&] { b_min_sep_warm_remove_losses(strategy_coef, n_steps, p, sigma, config.seed, remove); },
      [&] { b_min_sep_warm_add_losses(strategy_coef, n_steps, p, sigma, config.seed, add); });
  return mc_pld_from_losses(remove, add, config);
}

}  // namespace zelko
