#include "amplification/balls_in_bins/registry.hpp"

#include <utility>

#include "amplification/balls_in_bins/cyclic_cholesky.hpp"
#include "amplification/balls_in_bins/monte_carlo.hpp"
#include "amplification/mc_pld.hpp"
#include "amplification/rng.hpp"
#include "amplification/sampling.hpp"
#include "numerics/format.hpp"
#include "numerics/interrupt.hpp"
#include "numerics/parallel.hpp"

namespace zelko {

TranscriptRegistry<BnbTranscriptCorpus>& bnb_transcript_registry() {
  // Lives for the whole process; never torn down at exit, when an evaluation
  // on another thread may still hold a corpus.
  static auto* registry = new TranscriptRegistry<BnbTranscriptCorpus>;
  return *registry;
}

namespace {

// One shard of the remove side during registration: the draws of a one-shot
// remove sample (u, then b normals), stored before sigma enters.
void bnb_remove_transcript_chunk(ChaChaRng& rng, const CyclicCholesky& factor, std::uint64_t first,
                                 std::uint64_t end, std::span<std::uint64_t> components,
                                 std::span<double> remove_zeta) {
  const std::uint64_t b = factor.num_bins;
  std::vector<double> z(b);
  const RowCheck check(bnb_sample_work(factor));
  for (std::uint64_t r = first; r < end; ++r) {
    check(r - first);
    components[r] = uniform_below(rng, b);
    for (auto& zi : z) zi = standard_normal(rng);
    cyclic_cholesky_mul_vec(factor, z, remove_zeta.subspan(r * b, b));
  }
}

void bnb_add_transcript_chunk(ChaChaRng& rng, const CyclicCholesky& factor, std::uint64_t first,
                              std::uint64_t end, std::span<double> add_eta) {
  const std::uint64_t b = factor.num_bins;
  std::vector<double> z(b);
  const RowCheck check(bnb_sample_work(factor));
  for (std::uint64_t r = first; r < end; ++r) {
    check(r - first);
    for (auto& zi : z) zi = standard_normal(rng);
    cyclic_cholesky_mul_vec(factor, z, add_eta.subspan(r * b, b));
  }
}

// Samples per parallel piece of an evaluation; only the load balance depends
// on it, never a value.
constexpr std::size_t kSamplesPerPiece = 1024;

void bnb_transcript_remove_losses(const BnbTranscriptCorpus& corpus, double sigma,
                                  const BnbLossConstants& k, std::span<double> out) {
  const std::uint64_t b = corpus.num_bins;
  parallel::for_chunks(out.size(), kSamplesPerPiece,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         std::vector<double> x(b), v(b);
                         const RowCheck check(8 * b);
                         for (std::size_t r = begin; r < end; ++r) {
                           check(r - begin);
                           const double* mean = corpus.gram.data() + corpus.components[r] * b;
                           const double* zeta = corpus.remove_zeta.data() + r * b;
                           for (std::uint64_t j = 0; j < b; ++j) {
                             const double noise = sigma * zeta[j];
                             x[j] = mean[j] + noise;
                           }
                           out[r] = bnb_log_sum_exp(k, x, v) - k.log_b;
                         }
                       });
}

void bnb_transcript_add_losses(const BnbTranscriptCorpus& corpus, double sigma,
                               const BnbLossConstants& k, std::span<double> out) {
  const std::uint64_t b = corpus.num_bins;
  parallel::for_chunks(out.size(), kSamplesPerPiece,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         std::vector<double> x(b), v(b);
                         const RowCheck check(8 * b);
                         for (std::size_t r = begin; r < end; ++r) {
                           check(r - begin);
                           const double* eta = corpus.add_eta.data() + r * b;
                           for (std::uint64_t j = 0; j < b; ++j) x[j] = sigma * eta[j];
                           out[r] = -(bnb_log_sum_exp(k, x, v) - k.log_b);
                         }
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
  check_buffer_size(values * 2 + num_samples, sizeof(double));
  auto corpus = std::make_shared<BnbTranscriptCorpus>();
  corpus->components = zero_index_buffer(num_samples);
  corpus->remove_zeta = zero_float_buffer(static_cast<std::uint64_t>(values));
  corpus->add_eta = zero_float_buffer(static_cast<std::uint64_t>(values));
  const std::span<std::uint64_t> components(corpus->components);
  const std::span<double> remove_zeta(corpus->remove_zeta);
  const std::span<double> add_eta(corpus->add_eta);
  parallel::join(
      [&] {
        run_shards(num_samples, seed, SampleSide::Remove,
                   [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
                     bnb_remove_transcript_chunk(rng, *factor, first, end, components, remove_zeta);
                   });
      },
      [&] {
        run_shards(num_samples, seed, SampleSide::Add,
                   [&](std::uint64_t, ChaChaRng& rng, std::uint64_t first, std::uint64_t end) {
                     bnb_add_transcript_chunk(rng, *factor, first, end, add_eta);
                   });
      });
  corpus->gram.assign(gram.begin(), gram.end());
  corpus->num_bins = num_bins;
  return bnb_transcript_registry().register_corpus(std::move(corpus));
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
  for (std::uint64_t r = 0; r < n; ++r) {
    interrupt::check_every(r, 16);
    if (corpus.components[r] >= b) {
      return invalid_parameter("BnB transcript component is outside num_bins");
    }
  }
  const BnbLossConstants k = bnb_loss_constants(corpus.gram, b, sigma);

  // The two loss buffers and the sort's scratch beside them.
  check_buffer_size(static_cast<unsigned __int128>(n) * 2 + mc_pld_sort_scratch_values(n),
                    sizeof(double));
  std::vector<double> remove = zero_float_buffer(n);
  std::vector<double> add = zero_float_buffer(n);
  parallel::join([&] { bnb_transcript_remove_losses(corpus, sigma, k, remove); },
                 [&] { bnb_transcript_add_losses(corpus, sigma, k, add); });
  return bnb_pld_from_losses(remove, add, config);
}

Result<Pld> bnb_pld_from_transcript_handle(std::uint64_t handle, std::span<const double> gram,
                                           std::uint64_t num_bins, double sigma,
                                           const DiscretizationConfig& config) {
  auto corpus = bnb_transcript_registry().lookup(handle);
  if (!corpus) return fail(std::move(corpus.error()));
  // This reference keeps the corpus alive through a concurrent drop; it is
  // released when the call returns.
  return bnb_pld_from_corpus(**corpus, gram, num_bins, sigma, config);
}

void drop_bnb_transcript_corpus(std::uint64_t handle) {
  bnb_transcript_registry().unregister(handle);
}

}  // namespace zelko
