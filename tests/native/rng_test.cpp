// The Monte Carlo generator against the known-answer vectors of the shared
// test data: the stream, the 64-bit reads across refills, uniform doubles,
// Canon's bounded integers, the ziggurat tables and 12288 standard normals.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "amplification/rng.hpp"
#include "test_support.hpp"

namespace zelko {
namespace {

using testing::words_consumed;

// A minimal JSON reader: enough for the known-answer file (objects, arrays,
// strings without escapes beyond \" and \\, integers, true/false/null).
struct Json {
  // A tagged value: kind decides which member is meaningful. A number keeps its raw characters in
  // text and is converted only when a test reads it.
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::string text;  // number digits or string contents
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // A missing key throws instead of yielding a default, so a misspelt key fails the test loudly.
  const Json& operator[](const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("missing key " + key);
    return it->second;
  }
  const Json& operator[](std::size_t i) const { return items.at(i); }
  // Arrays count their items, and every other kind counts its fields, so a string or number
  // reports 0.
  std::size_t size() const { return kind == Kind::Array ? items.size() : fields.size(); }
  // Base 0 lets stoull read decimal text as well as 0x-prefixed hex. hex() forces base 16, for
  // words listed without a prefix.
  std::uint64_t u64() const { return std::stoull(text, nullptr, 0); }
  std::uint64_t hex() const { return std::stoull(text, nullptr, 16); }
};

// Recursive descent over the text with one cursor, p_. The parser keeps a reference to the text,
// so the string must outlive it, as it does inside known_answers.
class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}
  // Dispatches on the first character after whitespace. Object keys are read through parse() and
  // only their text is kept. Because emplace is used, the first of two duplicate keys wins.
  Json parse() {
    skip();
    Json v;
    const char c = s_.at(p_);
    if (c == '{') {
      v.kind = Json::Kind::Object;
      ++p_;
      skip();
      if (s_[p_] == '}') {
        ++p_;
        return v;
      }
      for (;;) {
        skip();
        std::string key = parse().text;
        skip();
        expect(':');
        v.fields.emplace(std::move(key), parse());
        skip();
        if (s_[p_] == ',') {
          ++p_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Json::Kind::Array;
      ++p_;
      skip();
      if (s_[p_] == ']') {
        ++p_;
        return v;
      }
      for (;;) {
        v.items.push_back(parse());
        skip();
        if (s_[p_] == ',') {
          ++p_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::Kind::String;
      ++p_;
      while (s_.at(p_) != '"') {
        // A backslash is skipped and the next character is kept literally, which gives the right
        // result for \" and \\.
        if (s_[p_] == '\\') ++p_;
        v.text.push_back(s_.at(p_++));
      }
      ++p_;
      return v;
    }
    // compare tests only the 4 or 5 characters at the cursor, so the literals are matched without
    // reading a token first.
    if (s_.compare(p_, 4, "true") == 0) {
      v.kind = Json::Kind::Bool;
      v.boolean = true;
      p_ += 4;
      return v;
    }
    if (s_.compare(p_, 5, "false") == 0) {
      v.kind = Json::Kind::Bool;
      p_ += 5;
      return v;
    }
    if (s_.compare(p_, 4, "null") == 0) {
      p_ += 4;
      return v;
    }
    // Any other input is read as a number: a run of digits, signs, points and exponent letters,
    // taken without checking its form. An empty run means the text was not JSON, and the error
    // reports the cursor position.
    v.kind = Json::Kind::Number;
    while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '-' ||
                              s_[p_] == '+' || s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E')) {
      v.text.push_back(s_[p_++]);
    }
    if (v.text.empty()) throw std::runtime_error("bad JSON at " + std::to_string(p_));
    return v;
  }

 private:
  void skip() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  void expect(char c) {
    if (s_.at(p_) != c) throw std::runtime_error(std::string("expected ") + c);
    ++p_;
  }
  const std::string& s_;
  std::size_t p_ = 0;
};

// The file is parsed once, on first use, into a function-local static. A file that cannot be
// opened reads as empty text and raises an error. Because that exception leaves the static
// uninitialised, the next call tries again.
const Json& known_answers() {
  static const std::unique_ptr<Json> data = [] {
    std::ifstream in(std::string(ZELKO_TESTDATA_DIR) + "/rng_known_answers.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (text.empty()) throw std::runtime_error("known-answer file not found");
    return std::make_unique<Json>(JsonParser(text).parse());
  }();
  return *data;
}

// Results are compared by exact bit pattern, which matches the hex vectors and tells -0.0 from
// 0.0.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// For each of the six seeds, the eight key words are checked, then 200 words of output.
// words_consumed must then equal 200, so each next_u32 takes exactly one word.
TEST(RngStream, KeyAndFirstWordsOfEverySeed) {
  const Json& streams = known_answers()["streams"];
  ASSERT_EQ(streams.size(), 6u);
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const Json& case_ = streams[s];
    SCOPED_TRACE("seed " + case_["seed"].text);
    ChaChaRng rng = chacha_rng_from_seed(case_["seed"].u64());
    for (std::size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(rng.key[k], case_["key_words_le"][k].hex()) << "key word " << k;
    }
    const Json& words = case_["first_200_u32"];
    ASSERT_EQ(words.size(), 200u);
    for (std::size_t i = 0; i < 200; ++i) {
      ASSERT_EQ(next_u32(rng), words[i].u64()) << "word " << i;
    }
    EXPECT_EQ(words_consumed(rng), 200u);
  }
}

// Reading one 32-bit word first shifts every later 64-bit read by one word, so some reads straddle
// a block refill. The final word position checks that no word is skipped or reused there. The
// plain run checks aligned reads from a fresh stream.
TEST(RngStream, SixtyFourBitReadsStraddleRefills) {
  const Json& mixed = known_answers()["u32_then_u64"];
  ChaChaRng rng = chacha_rng_from_seed(mixed["seed"].u64());
  EXPECT_EQ(next_u32(rng), mixed["first_u32"].u64());
  for (std::size_t j = 0; j < 100; ++j) {
    ASSERT_EQ(next_u64(rng), mixed["u64_values"][j].hex()) << "value " << j;
  }
  EXPECT_EQ(words_consumed(rng), mixed["word_position_after"].u64());

  const Json& plain = known_answers()["plain_u64"];
  ChaChaRng fresh = chacha_rng_from_seed(plain["seed"].u64());
  for (std::size_t j = 0; j < 100; ++j) {
    ASSERT_EQ(next_u64(fresh), plain["u64_values"][j].hex()) << "value " << j;
  }
}

TEST(RngStream, CopiesContinueIdentically) {
  // A value type: a copy is an independent generator at the same position.
  ChaChaRng a = chacha_rng_from_seed(7);
  for (int i = 0; i < 37; ++i) next_u32(a);
  ChaChaRng b = a;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(next_u32(a), next_u32(b));
}

// A copy of the generator reads raw 64-bit words alongside, so each uniform double is checked
// against the word it is built from, as well as against its hex and decimal forms and the range
// [0, 1).
TEST(RngDraws, UniformDoublesFromTheTop53Bits) {
  const Json& cases = known_answers()["uniform_f64"];
  for (std::size_t s = 0; s < cases.size(); ++s) {
    const Json& case_ = cases[s];
    ChaChaRng rng = chacha_rng_from_seed(case_["seed"].u64());
    ChaChaRng words = rng;
    for (std::size_t i = 0; i < case_["hex"].size(); ++i) {
      ASSERT_EQ(next_u64(words), case_["u64_words"][i].hex());
      const double x = uniform_f64(rng);
      ASSERT_EQ(bits(x), case_["hex"][i].hex()) << "seed " << case_["seed"].text << " draw " << i;
      ASSERT_EQ(x, std::stod(case_["decimal"][i].text));
      ASSERT_TRUE(x >= 0.0 && x < 1.0);
    }
  }
}

// Every bound n restarts from the same seed. The word count per case checks how many words the
// method used for its draws.
TEST(RngDraws, BoundedIntegersByCanonsMethod) {
  const Json& canon = known_answers()["uniform_below_n_canon"];
  const std::uint64_t seed = canon["seed"].u64();
  const Json& cases = canon["cases"];
  ASSERT_EQ(cases.size(), 9u);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Json& case_ = cases[k];
    const std::uint64_t n = case_["n"].u64();
    SCOPED_TRACE("n = " + std::to_string(n));
    ChaChaRng rng = chacha_rng_from_seed(seed);
    const Json& values = case_["values"];
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint64_t v = uniform_below(rng, n);
      ASSERT_EQ(v, values[i].u64()) << "draw " << i;
      ASSERT_LT(v, n);
    }
    EXPECT_EQ(words_consumed(rng), case_["words_consumed_u32"].u64());
  }
}

// There are 257 entries in each table. X[1] must equal R, and the last entries are pinned at
// X[256] = 0 and F[256] = 1.
TEST(RngDraws, ZigguratTablesMatch) {
  const Json& tables = known_answers()["ziggurat_tables"];
  for (std::size_t i = 0; i < 257; ++i) {
    ASSERT_EQ(bits(kZigguratX[i]), tables["x_hex"][i].hex()) << "X[" << i << "]";
    ASSERT_EQ(bits(kZigguratF[i]), tables["f_hex"][i].hex()) << "F[" << i << "]";
  }
  EXPECT_EQ(bits(kZigguratR), tables["R_hex"].hex());
  EXPECT_EQ(kZigguratX[1], kZigguratR);
  EXPECT_EQ(kZigguratX[256], 0.0);
  EXPECT_EQ(kZigguratF[256], 1.0);
}

// Most draws take two words, one 64-bit read. Draws that take any other count are recorded by
// index. The size check together with the per-index check makes the recorded set match the listed
// slow paths exactly.
TEST(RngDraws, StandardNormalsBitForBitWithWordCounts) {
  const Json& cases = known_answers()["standard_normal"];
  ASSERT_EQ(cases.size(), 3u);
  for (std::size_t s = 0; s < cases.size(); ++s) {
    const Json& case_ = cases[s];
    SCOPED_TRACE("seed " + case_["seed"].text);
    ChaChaRng rng = chacha_rng_from_seed(case_["seed"].u64());
    // Word counts per draw, to check the listed slow paths.
    std::map<std::uint64_t, std::uint64_t> words_of_draw;
    const Json& hex = case_["hex"];
    ASSERT_EQ(hex.size(), case_["count"].u64());
    for (std::size_t i = 0; i < hex.size(); ++i) {
      const std::uint64_t before = words_consumed(rng);
      const double z = standard_normal(rng);
      const std::uint64_t used = words_consumed(rng) - before;
      if (used != 2) words_of_draw[i] = used;
      ASSERT_EQ(bits(z), hex[i].hex()) << "normal " << i;
      ASSERT_EQ(z, std::stod(case_["decimal"][i].text));
    }
    EXPECT_EQ(words_consumed(rng), case_["words_consumed_u32"].u64());
    // The next word after the batch confirms the stream position, not just the word count.
    EXPECT_EQ(next_u32(rng), case_["next_u32_after"].u64());
    const Json& unusual = case_["draws_not_using_exactly_2_words"];
    ASSERT_EQ(words_of_draw.size(), unusual.size());
    for (std::size_t j = 0; j < unusual.size(); ++j) {
      const std::uint64_t index = unusual[j]["index"].u64();
      ASSERT_TRUE(words_of_draw.contains(index)) << "draw " << index;
      EXPECT_EQ(words_of_draw[index], unusual[j]["words"].u64()) << "draw " << index;
    }
  }
}

// Fixed constants for seed 42, readable without the data file: its first 64-bit word and the bits
// of its first normal.
TEST(RngDraws, SpotCheckOfTheFirstNormalOfSeed42) {
  ChaChaRng words = chacha_rng_from_seed(42);
  EXPECT_EQ(next_u64(words), 0x86cc7763222724a2ULL);
  ChaChaRng rng = chacha_rng_from_seed(42);
  EXPECT_EQ(bits(standard_normal(rng)), 0x3fb1c6072ecb42f6ULL);
}

// A bound of 1 still takes one word per draw: 1000 draws consume 1000 words.
TEST(RngDraws, BelowOneIsAlwaysZero) {
  ChaChaRng rng = chacha_rng_from_seed(123);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(uniform_below(rng, 1), 0u);
  EXPECT_EQ(words_consumed(rng), 1000u);
}

TEST(RngDraws, BoundedIntegersAreUniformAcrossAWideRange) {
  // Chi-square of 7 bins over many draws; loose enough never to flake.
  ChaChaRng rng = chacha_rng_from_seed(99);
  std::vector<double> counts(7, 0.0);
  const int draws = 700000;
  for (int i = 0; i < draws; ++i) counts[uniform_below(rng, 7)] += 1.0;
  double chi2 = 0.0;
  // Pearson's statistic with expected count E = 700000 / 7 = 100000 per bin. Its six degrees of
  // freedom give a mean of 6, far below 40.
  for (double c : counts) chi2 += (c - draws / 7.0) * (c - draws / 7.0) / (draws / 7.0);
  EXPECT_LT(chi2, 40.0);
  // A 64-bit bound: the values stay below it and fill both halves.
  const std::uint64_t n = (std::uint64_t{1} << 63) + 12345;
  int upper = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::uint64_t v = uniform_below(rng, n);
    ASSERT_LT(v, n);
    upper += v >= n / 2 ? 1 : 0;
  }
  EXPECT_GT(upper, 4500);
  EXPECT_LT(upper, 5500);
}

}  // namespace
}  // namespace zelko
