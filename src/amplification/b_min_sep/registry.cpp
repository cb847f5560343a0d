/*
 * Keeps pre-drawn b-min-sep BandMF transcripts under a handle, so that PLDs for several sigma can
 * be evaluated on the same randomness. Registration checks the arguments and fills three arrays of
 * num_samples × n_steps values from the seed: participation rows, remove normals and add normals.
 * The corpus then goes to the registry, which returns the handle. Because the draws are stored
 * unscaled, each evaluation can pick its own sigma. It checks that the corpus matches
 * strategy_coef and p, rebuilds every observation, computes the losses piece by piece on the pool
 * and turns them into a PLD.
 */
#include "amplification/b_min_sep/registry.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "amplification/b_min_sep/mc.hpp"
#include "amplification/b_min_sep/model.hpp"
#include "amplification/mc_pld.hpp"
#include "amplification/rng.hpp"
#include "amplification/sampling.hpp"
#include "amplification/transcript_registry.hpp"
#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"

namespace zelko {
namespace {

// One shard of the remove side: per row, the participation row and then its
// n normals, the draws of a one-shot remove sample.
void b_min_sep_remove_transcript_chunk(ChaChaRng& rng, std::span<const double> strategy_coef,
                                       std::uint64_t n_steps, double p, std::uint64_t first,
                                       std::uint64_t end, std::span<double> remove_x,
                                       std::span<double> remove_zeta) {
  const std::size_t n = static_cast<std::size_t>(n_steps);
  // Each row is weighted 2·n: up to n uniforms for the participation row, plus n normals.
  interrupt::Meter meter(2 * n_steps);
  for (std::uint64_t r = first; r < end; ++r) {
    meter.add();
    // r·n cannot overflow, because registration refused any num_samples × n_steps above
    // UINT64_MAX.
    const std::size_t row = static_cast<std::size_t>(r) * n;
    b_min_sep_participation_row(rng, strategy_coef.size(), p, n_steps, remove_x.subspan(row, n));
    for (std::size_t i = 0; i < n; ++i) remove_zeta[row + i] = standard_normal(rng);
  }
}

// One shard of the add side: n normals per row.
void b_min_sep_add_transcript_chunk(ChaChaRng& rng, std::uint64_t n_steps, std::uint64_t first,
                                    std::uint64_t end, std::span<double> add_eta) {
  const std::size_t n = static_cast<std::size_t>(n_steps);
  interrupt::Meter meter(n_steps);
  for (std::uint64_t r = first; r < end; ++r) {
    meter.add();
    const std::size_t row = static_cast<std::size_t>(r) * n;
    for (std::size_t i = 0; i < n; ++i) add_eta[row + i] = standard_normal(rng);
  }
}

// Rows processed per parallel piece of an evaluation: up to 256, fewer when
// rows are long, so that a piece takes some milliseconds and a stop does not
// wait long for the pieces in flight. Only the load balance depends on it,
// never a value.
std::size_t rows_per_piece(const BMinSepTranscriptCorpus& corpus, std::size_t b) {
  // Each piece aims at 2^24 work units. With n = 1000 and b = 4, a row costs 1000·36 = 36000,
  // giving 466 rows, which are clamped to 256. With n = 100000, a row costs 3.6e6, giving 4 rows.
  constexpr std::uint64_t kPieceWork = std::uint64_t{1} << 24;
  constexpr std::uint64_t kMaxRows = 256;
  // The max with 1 keeps the division defined when the row work is 0.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(
      kPieceWork / std::max<std::uint64_t>(b_min_sep_row_work(corpus.n_steps, b), 1), 1, kMaxRows));
}

// out[r] = loss(model, y, r) for every row r, piece by piece on the pool,
// each piece with its own loss model and observation buffer y of n values.
template <typename Loss>
void for_each_row(const BMinSepTranscriptCorpus& corpus, std::span<const double> strategy_coef,
                  double p, double sigma, std::span<double> out, Loss&& loss) {
  const std::size_t n = static_cast<std::size_t>(corpus.n_steps);
  const double noise_var = sigma * sigma;
  parallel::for_chunks(
      out.size(), rows_per_piece(corpus, strategy_coef.size()),
      [&](std::size_t, std::size_t begin, std::size_t end) {
        // Every piece has its own model and y, since a model's scratch may not be shared between
        // threads.
        BMinSepLossModel model = new_b_min_sep_loss_model(strategy_coef, p, noise_var);
        std::vector<double> y(n);
        interrupt::Meter meter(b_min_sep_row_work(corpus.n_steps, strategy_coef.size()));
        for (std::size_t r = begin; r < end; ++r) {
          meter.add();
          out[r] = loss(model, y, r);
        }
      });
}

void b_min_sep_transcript_remove_losses(const BMinSepTranscriptCorpus& corpus,
                                        std::span<const double> strategy_coef, double p,
                                        double sigma, std::span<double> out) {
  const std::size_t n = static_cast<std::size_t>(corpus.n_steps);
  const std::span<const double> rows_x(corpus.remove_x);
  const std::span<const double> rows_zeta(corpus.remove_zeta);
  for_each_row(corpus, strategy_coef, p, sigma, out,
               [&](BMinSepLossModel& model, std::vector<double>& y, std::size_t r) {
                 // The observation is rebuilt from the stored row: sigma·zeta + C x. The stored
                 // zeta is unscaled, so any sigma can be applied here.
                 b_min_sep_observation(strategy_coef, corpus.n_steps, rows_x.subspan(r * n, n),
                                       rows_zeta.subspan(r * n, n), y, sigma);
                 return b_min_sep_transcript_loss(model, y);
               });
}

void b_min_sep_transcript_add_losses(const BMinSepTranscriptCorpus& corpus,
                                     std::span<const double> strategy_coef, double p, double sigma,
                                     std::span<double> out) {
  const std::size_t n = static_cast<std::size_t>(corpus.n_steps);
  for_each_row(corpus, strategy_coef, p, sigma, out,
               [&](BMinSepLossModel& model, std::vector<double>& y, std::size_t r) {
                 // The add row is stored as unscaled normals, so y = sigma·eta is drawn from Q.
                 // The loss is negated to give ln(Q/P).
                 const double* eta = corpus.add_eta.data() + r * n;
                 for (std::size_t i = 0; i < n; ++i) y[i] = sigma * eta[i];
                 return -b_min_sep_transcript_loss(model, y);
               });
}

bool matches_registration(const BMinSepTranscriptCorpus& corpus,
                          std::span<const double> strategy_coef, double p) {
  // Floating-point equality: a NaN never matches, 0.0 matches -0.0.
  if (!(corpus.p == p) || corpus.strategy_coef.size() != strategy_coef.size()) return false;
  // All coefficients must equal those used at registration. The evaluation's model borrows the
  // caller's span, not the corpus copy.
  for (std::size_t j = 0; j < strategy_coef.size(); ++j) {
    if (!(corpus.strategy_coef[j] == strategy_coef[j])) return false;
  }
  return true;
}

}  // namespace

Result<std::uint64_t> register_b_min_sep_transcript_corpus(std::span<const double> strategy_coef,
                                                           std::uint64_t n_steps, double p,
                                                           std::uint64_t num_samples,
                                                           std::uint64_t seed) {
  if (auto checked = check_b_min_sep_arguments(strategy_coef, n_steps, p); !checked) {
    return fail(std::move(checked.error()));
  }
  // After the shared argument checks, a zero sample count is refused as well.
  if (num_samples == 0) return invalid_parameter("num_samples must be > 0");
  // The product is taken in 128 bits, so the size test is exact.
  const unsigned __int128 values = static_cast<unsigned __int128>(num_samples) * n_steps;
  if (values > UINT64_MAX || n_steps >= (std::uint64_t{1} << 54)) {
    return invalid_parameter("sample count and horizon are too large");
  }
  // The three arrays together, checked before the first is allocated: each
  // could fit alone while all three would not.
  ensure_allocatable(values * 3, sizeof(double));

  // The corpus is held by shared_ptr, and ownership passes to the registry in register_corpus.
  auto corpus = std::make_shared<BMinSepTranscriptCorpus>();
  corpus->remove_x = zero_filled<double>(static_cast<std::uint64_t>(values));
  corpus->remove_zeta = zero_filled<double>(static_cast<std::uint64_t>(values));
  corpus->add_eta = zero_filled<double>(static_cast<std::uint64_t>(values));
  const std::span<double> remove_x(corpus->remove_x);
  const std::span<double> remove_zeta(corpus->remove_zeta);
  const std::span<double> add_eta(corpus->add_eta);
  // Both sides are drawn shard by shard from one seed. The remove shards fill x and zeta; the add
  // shards fill eta.
  run_shards_both_sides(
      num_samples, seed,
      [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
        b_min_sep_remove_transcript_chunk(rng, strategy_coef, n_steps, p, first, end, remove_x,
                                          remove_zeta);
      },
      [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
        b_min_sep_add_transcript_chunk(rng, n_steps, first, end, add_eta);
      });
  // The coefficients are copied into the corpus so that later evaluations can be matched against
  // them. They are written only after the drawing.
  corpus->strategy_coef.assign(strategy_coef.begin(), strategy_coef.end());
  corpus->n_steps = n_steps;
  corpus->p = p;
  return transcript_registry<BMinSepTranscriptCorpus>().register_corpus(std::move(corpus));
}

Result<Pld> b_min_sep_pld_from_corpus(const BMinSepTranscriptCorpus& corpus,
                                      std::span<const double> strategy_coef, double p, double sigma,
                                      const DiscretizationConfig& config) {
  // A handle is refused if used with coefficients or a p other than those it was drawn for.
  if (!matches_registration(corpus, strategy_coef, p)) {
    return invalid_parameter("transcript handle does not match strategy_coef / p");
  }
  const std::uint64_t n = corpus.n_steps;
  // The shape checks refuse any corpus whose three arrays are not equal, positive multiples of
  // n_steps.
  if (n == 0) return invalid_parameter("n_steps must be > 0");
  const std::size_t values = corpus.add_eta.size();
  if (values == 0 || values % n != 0) {
    return invalid_parameter("add_eta length must be positive multiple of n_steps");
  }
  if (corpus.remove_x.size() != values || corpus.remove_zeta.size() != values) {
    return invalid_parameter("remove_x/remove_zeta/add_eta length mismatch");
  }
  if (auto checked = check_b_min_sep_sigma(sigma); !checked)
    return fail(std::move(checked.error()));
  // For example, 3000 values with n = 100 give 30 rows, one loss per row on each side.
  const std::uint64_t samples = values / n;

  // Per running piece, the evaluation holds a model and an observation
  // buffer (n).
  const unsigned __int128 per_piece =
      b_min_sep_loss_model_values(n, strategy_coef.size()) + static_cast<unsigned __int128>(n);
  McLossBuffers losses = mc_loss_buffers(samples, per_piece * parallel::num_threads());
  parallel::join(
      [&] { b_min_sep_transcript_remove_losses(corpus, strategy_coef, p, sigma, losses.remove); },
      [&] { b_min_sep_transcript_add_losses(corpus, strategy_coef, p, sigma, losses.add); });
  return mc_pld_from_losses(losses.remove, losses.add, config);
}

Result<Pld> bandmf_b_min_sep_pld_from_transcript_handle(std::uint64_t handle,
                                                        std::span<const double> strategy_coef,
                                                        double p, double sigma,
                                                        const DiscretizationConfig& config) {
  // Refused before the registry is touched, so that it is not even created:
  // 0 is never a handle.
  if (handle == 0) return invalid_parameter("transcript handle must be non-zero");
  // The registry runs the callback on the corpus stored under this handle.
  return transcript_registry<BMinSepTranscriptCorpus>().evaluate(
      handle, [&](const BMinSepTranscriptCorpus& corpus) {
        return b_min_sep_pld_from_corpus(corpus, strategy_coef, p, sigma, config);
      });
}

void drop_b_min_sep_transcript_corpus(std::uint64_t handle) {
  // Removes the handle from the registry; later evaluations with it go through the registry's
  // lookup again.
  transcript_registry<BMinSepTranscriptCorpus>().unregister(handle);
}

}  // namespace zelko
