// Check points of the matrix-factorization loops whose work grows with an
// input held in memory (the Python tests stop calls that run for minutes on
// small inputs; these need inputs too large for a test to pass from Python).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "matrix_factorization/bisr.hpp"
#include "matrix_factorization/gram_matrix_bisr.hpp"
#include "matrix_factorization/lambda_cgd.hpp"
#include "matrix_factorization/sensitivity.hpp"
#include "numerics/interrupt.hpp"
#include "stop_probe.hpp"

namespace zelko {
namespace {

// The shared probe: counts its runs and stops a call at a chosen one.
using testing::counting_probe;
using testing::kNever;
using testing::probe_calls;
using testing::stop_at_call;

// The bits of a result, or of the first entry and the length of a vector.
template <typename T>
std::vector<std::uint64_t> bits(const Result<T>& result) {
  if (!result) return {};
  if constexpr (std::is_same_v<T, double>) {
    return {std::bit_cast<std::uint64_t>(*result)};
  } else {
    std::vector<std::uint64_t> out;
    for (const double v : *result) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
  }
}

struct Case {
  std::string name;
  // The call at a size scale: its work grows in proportion to it.
  std::function<std::vector<std::uint64_t>(std::uint64_t scale)> call;
};

std::vector<double> decreasing(std::uint64_t n) {
  std::vector<double> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = 1.0 / (1.0 + static_cast<double>(i % 97));
  return v;
}

const std::vector<double> kBisr = {1.0, -0.6, 0.1};

std::vector<Case> cases() {
  return {
      {"Toeplitz min-sep sensitivity",
       [](std::uint64_t s) {
         const std::vector<double> coef = {1.0, 0.5, 0.25};
         return bits(toeplitz_minsep_sensitivity_squared_core(coef, s << 18, 3, 1000));
       }},
      {"VecSens over a long vector",
       [](std::uint64_t s) {
         const std::vector<double> x = decreasing(s << 18);
         return bits(banded_sensitivity(x, s << 16, std::nullopt));
       }},
      {"fixed-epoch sensitivity",
       [](std::uint64_t s) {
         const std::uint64_t n = 256 * s;
         const std::vector<double> gram = decreasing(n * n);
         return bits(fixed_epoch_sensitivity(gram, n, n / 4));
       }},
      {"BISR sensitivity, one participation",
       [](std::uint64_t s) {
         return bits(bisr_sensitivity_squared(kBisr, s << 18, s << 18, 1, 0.5));
       }},
      {"BISR normalized sensitivity",
       [](std::uint64_t s) {
         return bits(bisr_normalized_sensitivity_squared(kBisr, s << 18, 16, std::nullopt, 0.0));
       }},
      {"BISR Gram matrix of a long run, one epoch",
       [](std::uint64_t s) { return bits(bisr_gram_matrix(kBisr, s << 18, 8, 1, true, 0.0)); }},
      {"lambda-CGD sensitivity near one",
       [](std::uint64_t s) {
         return bits(
             lambda_cgd_sensitivity_squared_core(1.0 - 1e-9, s << 18, 1, std::nullopt, 0.0));
       }},
      {"lambda-CGD sensitivity capped below the rounds",
       [](std::uint64_t s) {
         return bits(
             lambda_cgd_sensitivity_squared_core(0.5, std::uint64_t{1} << 50, 1, s << 18, 0.0));
       }},
  };
}

// Each call stops at a check point when asked to; left to run, it checks
// all along (four times the work, at least twice the checks, so not only at
// its start) and gives the bits it gives outside a call.
TEST(MatrixFactorizationInterrupt, LongLoopsStopWhenAskedAndCheckAllAlong) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint64_t> outside = c.call(1);
    ASSERT_FALSE(outside.empty());
    {
      stop_at_call(1);
      interrupt::Scope scope(&counting_probe);
      EXPECT_THROW(c.call(1), interrupt::Stopped);
      EXPECT_EQ(probe_calls, 1);
    }
    int calls_at_one = 0;
    {
      stop_at_call(kNever);
      interrupt::Scope scope(&counting_probe);
      EXPECT_EQ(c.call(1), outside);
      calls_at_one = probe_calls;
    }
    {
      stop_at_call(kNever);
      interrupt::Scope scope(&counting_probe);
      c.call(4);
      EXPECT_GE(probe_calls, 2 * calls_at_one);
    }
  }
}

}  // namespace
}  // namespace zelko
