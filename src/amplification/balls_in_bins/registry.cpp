#include "amplification/balls_in_bins/registry.hpp"

#include <utility>

#include "amplification/balls_in_bins/cyclic_cholesky.hpp"
#include "amplification/balls_in_bins/monte_carlo.hpp"
#include "amplification/mc_pld.hpp"
#include "amplification/rng.hpp"
#include "amplification/sampling.hpp"
#include "numerics/check_points.hpp"
#include "numerics/format.hpp"
#include "numerics/interrupt.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"

namespace zelko {

namespace {

// One shard of one side during registration: the draws of a one-shot sample
// of that side, stored before sigma enters. A remove sample draws its bin u
// (kept in components) and then b normals, an add sample (components empty)
// the normals alone; rows receives L z.
void bnb_transcript_chunk(ChaChaRng& rng, const CyclicCholesky& factor, std::uint64_t first,
                          std::uint64_t end, std::span<std::uint64_t> components,
                          std::span<double> rows) {
  const std::uint64_t b = factor.num_bins;
  std::vector<double> z(b);
  interrupt::Meter meter(bnb_sample_work(factor));
  for (std::uint64_t r = first; r < end; ++r) {
    meter.add();
    if (!components.empty()) components[r] = uniform_below(rng, b);
    for (auto& zi : z) zi = standard_normal(rng);
    cyclic_cholesky_mul_vec(factor, z, rows.subspan(r * b, b));
  }
}

// Samples per parallel piece of an evaluation; only the load balance depends
// on it, never a value.
constexpr std::size_t kSamplesPerPiece = 1024;

// loss(r, x, v) for every sample r < n, piece by piece on the pool, x and v
// being scratch of b values per piece.
template <typename Loss>
void for_each_sample(std::size_t n, std::uint64_t b, Loss&& loss) {
  parallel::for_chunks(n, kSamplesPerPiece, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::vector<double> x(b), v(b);
    interrupt::Meter meter(8 * b);
    for (std::size_t r = begin; r < end; ++r) {
      meter.add();
      loss(r, x, v);
    }
  });
}

void bnb_transcript_remove_losses(const BnbTranscriptCorpus& corpus, double sigma,
                                  const BnbLossConstants& k, std::span<double> out) {
  const std::uint64_t b = corpus.num_bins;
  for_each_sample(out.size(), b,
                  [&](std::size_t r, std::vector<double>& x, std::vector<double>& v) {
                    const double* mean = corpus.gram.data() + corpus.components[r] * b;
                    const double* zeta = corpus.remove_zeta.data() + r * b;
                    for (std::uint64_t j = 0; j < b; ++j) {
                      const double noise = sigma * zeta[j];
                      x[j] = mean[j] + noise;
                    }
                    out[r] = bnb_log_sum_exp(k, x, v) - k.log_b;
                  });
}

void bnb_transcript_add_losses(const BnbTranscriptCorpus& corpus, double sigma,
                               const BnbLossConstants& k, std::span<double> out) {
  const std::uint64_t b = corpus.num_bins;
  for_each_sample(out.size(), b,
                  [&](std::size_t r, std::vector<double>& x, std::vector<double>& v) {
                    const double* eta = corpus.add_eta.data() + r * b;
                    for (std::uint64_t j = 0; j < b; ++j) x[j] = sigma * eta[j];
                    out[r] = -(bnb_log_sum_exp(k, x, v) - k.log_b);
                  });
}

}  // namespace

Result<std::uint64_t> register_bnb_transcript_corpus(std::span<const double> gram,
                                                     std::uint64_t num_bins,
                                                     std::uint64_t num_samples,
                                                     std::uint64_t seed) {
  if (num_samples == 0) return invalid_parameter("num_samples must be > 0");
  const unsigned __int128 values = static_cast<unsigned __int128>(num_samples) * num_bins;
  if (values > UINT64_MAX) return invalid_parameter("sample count and bins are too large");
  auto factor = cyclic_cholesky_new(gram, num_bins, std::nullopt);
  if (!factor) return fail(std::move(factor.error()));
  if (num_bins >= (std::uint64_t{1} << 54)) return invalid_parameter("sample shard is too large");

  // The three arrays together, checked before the first is allocated.
  ensure_allocatable(values * 2 + num_samples, sizeof(double));
  auto corpus = std::make_shared<BnbTranscriptCorpus>();
  corpus->components = zero_filled<std::uint64_t>(num_samples);
  corpus->remove_zeta = zero_filled<double>(static_cast<std::uint64_t>(values));
  corpus->add_eta = zero_filled<double>(static_cast<std::uint64_t>(values));
  const std::span<std::uint64_t> components(corpus->components);
  const std::span<double> remove_zeta(corpus->remove_zeta);
  const std::span<double> add_eta(corpus->add_eta);
  run_shards_both_sides(
      num_samples, seed,
      [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
        bnb_transcript_chunk(rng, *factor, first, end, components, remove_zeta);
      },
      [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
        bnb_transcript_chunk(rng, *factor, first, end, {}, add_eta);
      });
  corpus->gram.assign(gram.begin(), gram.end());
  corpus->num_bins = num_bins;
  return transcript_registry<BnbTranscriptCorpus>().register_corpus(std::move(corpus));
}

Result<Pld> bnb_pld_from_corpus(const BnbTranscriptCorpus& corpus, std::span<const double> gram,
                                std::uint64_t num_bins, double sigma,
                                const DiscretizationConfig& config) {
  const std::uint64_t b = num_bins;
  bool matches = corpus.num_bins == b && corpus.gram.size() == gram.size();
  // Floating-point equality: 0.0 matches -0.0 and a NaN never matches.
  for (std::size_t i = 0; matches && i < gram.size(); ++i) matches = corpus.gram[i] == gram[i];
  if (!matches) return invalid_parameter("transcript handle does not match gram / num_bins");
  // Never fails for a registered corpus (its gram passed the factor's size
  // check); it guards the indexing below.
  if (auto sized = check_gram_size(gram.size(), b); !sized) return fail(std::move(sized.error()));
  if (sigma <= 0.0) return invalid_parameter("sigma must be > 0, got " + format_float(sigma));
  const std::uint64_t n = corpus.components.size();
  const unsigned __int128 values = static_cast<unsigned __int128>(n) * b;
  if (values > UINT64_MAX) return invalid_parameter("sample count and bins are too large");
  if (n == 0 || corpus.remove_zeta.size() != values || corpus.add_eta.size() != values) {
    return invalid_parameter("BnB transcript dimensions do not match num_bins");
  }
  interrupt::Meter meter;
  for (std::uint64_t r = 0; r < n; ++r) {
    meter.add();
    if (corpus.components[r] >= b) {
      return invalid_parameter("BnB transcript component is outside num_bins");
    }
  }
  const BnbLossConstants k = bnb_loss_constants(corpus.gram, b, sigma);

  McLossBuffers losses = mc_loss_buffers(n);
  parallel::join([&] { bnb_transcript_remove_losses(corpus, sigma, k, losses.remove); },
                 [&] { bnb_transcript_add_losses(corpus, sigma, k, losses.add); });
  return mc_pld_from_losses(losses.remove, losses.add, config);
}

Result<Pld> bnb_pld_from_transcript_handle(std::uint64_t handle, std::span<const double> gram,
                                           std::uint64_t num_bins, double sigma,
                                           const DiscretizationConfig& config) {
  // Handle 0 is looked up like any other, so it reads as an unknown handle.
  return transcript_registry<BnbTranscriptCorpus>().evaluate(
      handle, [&](const BnbTranscriptCorpus& corpus) {
        return bnb_pld_from_corpus(corpus, gram, num_bins, sigma, config);
      });
}

void drop_bnb_transcript_corpus(std::uint64_t handle) {
  transcript_registry<BnbTranscriptCorpus>().unregister(handle);
}

}  // namespace zelko
