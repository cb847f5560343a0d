// The transcript registry: handle issue, lookup, drop, lazy creation and the
// lifetime of corpora under concurrent drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "amplification/transcript_registry.hpp"
#include "numerics/interrupt.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::error_text;

struct Corpus {
  std::vector<double> values;
};

// Handles are counted from 1 within each registry, and a dropped handle is not issued again: after
// handle 1 is dropped, the next registration gets 2. Dropping handle 0 before any registration
// leaves created() false, so that call does not build the map.
TEST(TranscriptRegistry, HandlesStartAtOneAndAreNeverReused) {
  TranscriptRegistry<Corpus> registry;
  registry.unregister(0);
  EXPECT_FALSE(registry.created());  // handle 0 touches nothing
  const auto first = registry.register_corpus(std::make_shared<Corpus>(Corpus{{1.0}}));
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(registry.created());
  registry.unregister(first);
  const auto second = registry.register_corpus(std::make_shared<Corpus>(Corpus{{2.0}}));
  EXPECT_EQ(second, 2u);
  // A lookup of a dropped, never-issued or zero handle fails with the same message, which includes
  // the handle number.
  EXPECT_EQ(error_text(registry.lookup(first)), "Invalid parameter: unknown transcript handle 1");
  EXPECT_EQ(error_text(registry.lookup(0)), "Invalid parameter: unknown transcript handle 0");
  EXPECT_EQ(error_text(registry.lookup(99)), "Invalid parameter: unknown transcript handle 99");
  auto found = registry.lookup(second);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->values, std::vector<double>{2.0});
  // Unknown handles and repeated drops are ignored.
  registry.unregister(12345);
  registry.unregister(second);
  registry.unregister(second);
  EXPECT_EQ(registry.size(), 0u);
}

// A failed lookup still builds the map, as created() turns true. Each registry keeps its own
// counter, so a and b both issue handle 1, and dropping a's handle 1 leaves b's untouched.
TEST(TranscriptRegistry, LookupCreatesTheMapAndRegistriesAreIndependent) {
  TranscriptRegistry<Corpus> a;
  TranscriptRegistry<Corpus> b;
  EXPECT_FALSE(a.lookup(5).has_value());
  EXPECT_TRUE(a.created());
  EXPECT_FALSE(b.created());
  EXPECT_EQ(a.register_corpus(std::make_shared<Corpus>(Corpus{{1.0}})), 1u);
  EXPECT_EQ(b.register_corpus(std::make_shared<Corpus>(Corpus{{7.0}})), 1u);
  a.unregister(1);
  auto still = b.lookup(1);
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)->values, std::vector<double>{7.0});
}

// The registry shares ownership of each corpus. Unregistering removes only the registry's
// reference, so the pointer held from the earlier lookup keeps the corpus alive. Overwriting held
// with the empty lookup result releases the last owner, and watch expires.
TEST(TranscriptRegistry, DropWhileInUseKeepsTheCorpusAlive) {
  TranscriptRegistry<Corpus> registry;
  const auto h = registry.register_corpus(std::make_shared<Corpus>(Corpus{{3.0, 4.0}}));
  auto held = registry.lookup(h);
  ASSERT_TRUE(held);
  std::weak_ptr<const Corpus> watch = *held;
  registry.unregister(h);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ((*held)->values[1], 4.0);
  EXPECT_FALSE(registry.lookup(h).has_value());
  held = registry.lookup(h);  // drops the last reference
  EXPECT_TRUE(watch.expired());
}

TEST(TranscriptRegistry, AStopPendingAtTheCommitDropsTheCorpusAndDrawsNoHandle) {
  // The sampling is over, and a stop was asked for during its last chunks:
  // the registration is the call's last check point.
  TranscriptRegistry<Corpus> registry;
  EXPECT_EQ(registry.register_corpus(std::make_shared<Corpus>(Corpus{{1.0}})), 1u);
  auto corpus = std::make_shared<Corpus>(Corpus{{2.0}});
  std::weak_ptr<const Corpus> watch = corpus;
  {
    // The unary plus turns the captureless lambda into a plain function pointer for the Scope.
    interrupt::Scope scope(+[] { return true; });
    // The probe returns true, so registration throws Stopped. The moved-in pointer was the
    // corpus's only owner, so watch expiring shows that the registry kept no reference. Size stays
    // 1 and handle 2 stays unissued: the next successful registration below gets 2.
    EXPECT_THROW(registry.register_corpus(std::move(corpus)), interrupt::Stopped);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(registry.lookup(2).has_value());
  {
    // A call that is not asked to stop registers as ever.
    interrupt::Scope scope(+[] { return false; });
    EXPECT_EQ(registry.register_corpus(std::make_shared<Corpus>(Corpus{{3.0}})), 2u);
  }
  EXPECT_EQ(registry.size(), 2u);
}

// Eight threads register 200 corpora each. The 1600 handles must all differ and must span exactly
// 1 through 1600, so the counter neither repeats nor skips under contention. Each thread drops the
// handles of its even iterations, which leaves 800 registered.
TEST(TranscriptRegistry, ConcurrentRegistrationsGetDistinctHandles) {
  TranscriptRegistry<Corpus> registry;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::vector<std::uint64_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto h = registry.register_corpus(std::make_shared<Corpus>(Corpus{{double(t)}}));
        handles[t].push_back(h);
        auto c = registry.lookup(h);
        if (i % 2 == 0) registry.unregister(h);
        // The values are compared only when the lookup returned a corpus, and each thread's
        // corpora carry that thread's index.
        if (c) {
          EXPECT_EQ((*c)->values[0], double(t));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : handles) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(registry.size(), std::size_t{kThreads * kEach / 2});
}

}  // namespace
}  // namespace zelko
