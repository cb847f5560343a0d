// A process-wide registry of transcript corpora, one instance per corpus
// kind (balls-in-bins, b-min-sep), keyed by the handles Python holds.
//
//   auto& registry = transcript_registry<MyCorpus>();         // one per kind
//   std::uint64_t h = registry.register_corpus(std::move(corpus_ptr));
//   Result<std::shared_ptr<const MyCorpus>> c = registry.lookup(h);
//   Result<Pld> pld = registry.evaluate(h, [](const MyCorpus&) { ... });
//   registry.unregister(h);                                   // 0 / unknown: no-op
//
// Handles come from an atomic counter that starts at 1 and is drawn before
// the lock is taken, so concurrent registrations get distinct handles in the
// order they draw them, a handle is never issued twice and 0 never. Register
// only a corpus that has been sampled and checked: a failed registration must
// not consume a handle.
//
// The lock guards only the map: probing, inserting, erasing, copying a
// shared pointer (the reference count is atomic) and forming the unknown
// handle message. Callers compute on the reference that lookup returns,
// outside the lock, so a concurrent drop never frees data in use: the corpus
// dies with its last reference. The map and its lock are created on the first
// operation that needs them (unregister of handle 0 does not).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "numerics/error.hpp"
#include "numerics/format.hpp"

namespace zelko {

template <typename Corpus>
class TranscriptRegistry {
 public:
  using Shared = std::shared_ptr<const Corpus>;

  // Inserts the corpus and returns its new handle.
  std::uint64_t register_corpus(Shared corpus) {
    const std::uint64_t handle = next_handle_.fetch_add(1);
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.entries[handle] = std::move(corpus);
    return handle;
  }

  // A shared reference to the corpus, or "unknown transcript handle {}".
  Result<Shared> lookup(std::uint64_t handle) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(handle);
    if (it == s.entries.end()) {
      return invalid_parameter("unknown transcript handle " + format_int(handle));
    }
    return it->second;
  }

  // f(corpus) for the corpus of handle, or the error of its lookup. The
  // reference held for the call keeps the corpus alive through a concurrent
  // drop; it is released when the call returns.
  template <typename F>
  std::invoke_result_t<F&, const Corpus&> evaluate(std::uint64_t handle, F&& f) {
    auto corpus = lookup(handle);
    if (!corpus) return fail(std::move(corpus.error()));
    return f(**corpus);
  }

  // Drops the registry's reference. Handle 0 returns at once; an absent
  // handle is ignored.
  void unregister(std::uint64_t handle) {
    if (handle == 0) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.entries.erase(handle);
  }

  // Whether the map exists yet (for tests of the lazy creation).
  bool created() const { return state_.load(std::memory_order_acquire) != nullptr; }

  // The number of registered corpora.
  std::size_t size() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.entries.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Shared> entries;
  };

  State& state() {
    std::call_once(once_, [this] { state_.store(new State, std::memory_order_release); });
    return *state_.load(std::memory_order_acquire);
  }

  // The counter exists from the start; the state lives as long as the
  // process (registries are process-wide and never torn down).
  std::atomic<std::uint64_t> next_handle_{1};
  std::once_flag once_;
  std::atomic<State*> state_{nullptr};
};

// The registry of one corpus kind for the whole process. A leaked new, never
// destroyed: a thread still evaluating or dropping a corpus while the
// process exits never meets a destroyed registry.
template <typename Corpus>
TranscriptRegistry<Corpus>& transcript_registry() {
  static auto* registry = new TranscriptRegistry<Corpus>;
  return *registry;
}

}  // namespace zelko
