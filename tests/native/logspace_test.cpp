#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "numerics/error.hpp"
#include "numerics/floats.hpp"
#include "numerics/logspace.hpp"

namespace zelko {
namespace {

constexpr double inf = kInf;
constexpr double nan = kNaN;

// Compares two results, treating NaN as equal to NaN and requiring infinities
// to match exactly.
void expect_same(double expected, double actual, double tolerance, const std::string& what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << ": got " << actual;
  } else if (std::isinf(expected) || tolerance == 0.0) {
    EXPECT_EQ(expected, actual) << what;
  } else {
    EXPECT_NEAR(expected, actual, tolerance) << what;
  }
}

TEST(LogSpace, LogSumExp) {
  const double ln2 = std::log(2.0);
  const struct {
    std::vector<double> x;
    double expected;
    double tolerance;
  } cases[] = {
      {{}, -inf, 0.0},
      {{5.0}, 5.0, 0.0},
      {{inf}, inf, 0.0},
      {{-inf}, -inf, 0.0},
      {{-inf, -inf}, -inf, 0.0},
      {{0.0, 0.0}, ln2, 1e-16},
      {{1000.0, 1000.0}, 1000.0 + ln2, 1e-12},
      {{-1000.0, -1000.0}, -1000.0 + ln2, 1e-12},
      {{-inf, 3.0}, 3.0, 0.0},
      {{3.0, -inf, -inf}, 3.0, 0.0},
      {{nan, 1.0}, nan, 0.0},
      {{1.0, nan}, nan, 0.0},
      {{inf, 1.0}, inf, 0.0},
      {{1.0, inf, -inf}, inf, 0.0},
      {{inf, nan, 1.0}, nan, 0.0},
      // Without a finite element the non-finite ones still decide the result:
      // e^inf + e^inf is infinite, and NaN stays NaN.
      {{inf, inf}, inf, 0.0},
      {{inf, -inf}, inf, 0.0},
      {{nan, nan}, nan, 0.0},
      {{nan, -inf}, nan, 0.0},
      {{inf, nan}, nan, 0.0},
      // Widely spread values: the small ones vanish against the largest.
      {{-800.0, 0.0, -1e300}, 0.0, 1e-300},
      {{std::log(0.25), std::log(0.25), std::log(0.5)}, 0.0, 2e-16},
      {{1.0, 2.0, 3.0}, std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0)), 4e-15},
  };
  for (const auto& c : cases) {
    std::string what = "log_sum_exp[";
    for (double v : c.x) what += std::to_string(v) + " ";
    what += "]";
    expect_same(c.expected, log_sum_exp(c.x), c.tolerance, what);
  }
}

TEST(LogSpace, LogSumExpSingleElementIsUnchanged) {
  // A single NaN keeps its payload and sign: the element is returned as is.
  const double negative_nan = -nan;
  const std::vector<double> one{negative_nan};
  EXPECT_TRUE(std::signbit(log_sum_exp(one)));
  EXPECT_TRUE(std::isnan(log_sum_exp(one)));
  const std::vector<double> zero{-0.0};
  EXPECT_TRUE(std::signbit(log_sum_exp(zero)));
}

TEST(LogSpace, LogAdd) {
  const double ln2 = std::log(2.0);
  const struct {
    double x, y, expected, tolerance;
  } cases[] = {
      {-inf, 3.0, 3.0, 0.0},
      {3.0, -inf, 3.0, 0.0},
      {-inf, -inf, -inf, 0.0},
      {-inf, nan, nan, 0.0},
      {0.0, 0.0, ln2, 1e-16},
      {800.0, 800.0, 800.0 + ln2, 1e-13},
      {-800.0, -800.0, -800.0 + ln2, 1e-13},
      {1.0, 2.0, std::log(std::exp(1.0) + std::exp(2.0)), 1e-15},
      {2.0, 1.0, std::log(std::exp(1.0) + std::exp(2.0)), 1e-15},
      {0.0, -40.0, std::log1p(std::exp(-40.0)), 1e-30},
      {nan, 1.0, nan, 0.0},
      {1.0, nan, nan, 0.0},
      {inf, 1.0, inf, 0.0},
      {1.0, inf, inf, 0.0},
      // ln(e^inf + e^inf) is infinite, not the NaN of inf - inf.
      {inf, inf, inf, 0.0},
      {inf, nan, nan, 0.0},
  };
  for (const auto& c : cases) {
    expect_same(c.expected, log_add(c.x, c.y), c.tolerance,
                "log_add(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
  }
}

TEST(LogSpace, LogSub) {
  const struct {
    double x, y, expected, tolerance;
  } cases[] = {
      {3.0, -inf, 3.0, 0.0},
      {-inf, -inf, -inf, 0.0},
      {inf, -inf, inf, 0.0},
      {2.0, 2.0, -inf, 0.0},
      {inf, 3.0, inf, 0.0},
      {nan, 1.0, nan, 0.0},
      {1.0, nan, nan, 0.0},
      {nan, -inf, nan, 0.0},
      {std::log(3.0), std::log(2.0), 0.0, 5e-16},
      {2.0, 1.0, std::log(std::exp(2.0) - std::exp(1.0)), 1e-15},
      // Close arguments (exactly 2^-33 apart): e^x - e^y = e^x (1 - e^-2^-33),
      // whose logarithm 1 - 33 ln 2 - 2^-34 + ... keeps full accuracy.
      {1.0, 1.0 - 0x1p-33, 1.0 - 33.0 * std::log(2.0) - 0x1p-34, 1e-14},
      {1000.0, 999.0, 1000.0 + std::log1p(-std::exp(-1.0)), 1e-12},
      {0.0, -800.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto r = log_sub(c.x, c.y);
    ASSERT_TRUE(r.has_value()) << c.x << " " << c.y;
    expect_same(c.expected, *r, c.tolerance,
                "log_sub(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
  }
}

TEST(LogSpace, LogSubRefusesANegativeDifference) {
  const std::string text = "log_sub requires log_x >= log_y (cannot take log of negative number)";
  const struct {
    double x, y;
  } cases[] = {
      {1.0, 2.0}, {-inf, 0.0}, {0.0, inf}, {-1e300, 1e300}, {2.0, std::nextafter(2.0, 3.0)}};
  for (const auto& c : cases) {
    const auto r = log_sub(c.x, c.y);
    ASSERT_FALSE(r.has_value()) << c.x << " " << c.y;
    EXPECT_EQ(std::string(r.error()), text);
  }
}

TEST(LogSpace, LogAffineExp) {
  // References in long double, well inside its range.
  auto reference = [](long double a, long double b, long double c) {
    return static_cast<double>(std::log(a * std::exp(b) + c));
  };
  const struct {
    double a, b, c, expected, tolerance;
  } cases[] = {
      {0.5, 0.0, 0.5, 0.0, 0.0},
      {0.5, -0.0, 0.5, 0.0, 0.0},
      {2.0, 1.0, 3.0, reference(2, 1, 3), 1e-15},
      {2.0, -1.0, 3.0, reference(2, -1, 3), 1e-15},
      // a e^b overflows a double; the result does not.
      {3.0, 1000.0, 1.0, 1000.0 + std::log(3.0), 1e-12},
      // a e^b underflows a double; the result is ln c.
      {0.5, -800.0, 1e-300, std::log(1e-300), 1e-12},
      // a e^b + c with b = inf or c = inf.
      {1.0, inf, 1.0, inf, 0.0},
      {1.0, -inf, 2.0, std::log(2.0), 0.0},
      {1.0, 1.0, inf, inf, 0.0},
      {1.0, nan, 1.0, nan, 0.0},
  };
  for (const auto& c : cases) {
    expect_same(c.expected, LogAffineExp(c.a, c.c)(c.b), c.tolerance,
                "LogAffineExp(" + std::to_string(c.a) + ", " + std::to_string(c.c) + ")(" +
                    std::to_string(c.b) + ")");
  }
  // The weights of a subsampled PLD, q and 1 - q either way round, at rates
  // down to 1e-300 and up to the last double below 1.
  for (double rate : {0.01, 0.5, 0.99, 1e-300, 1.0 - 1.1102230246251565e-16}) {
    for (const auto& [a, c] : {std::pair{rate, 1.0 - rate}, std::pair{1.0 - rate, rate}}) {
      const LogAffineExp f(a, c);
      for (double b :
           {1e-300, -1e-300, 1e-16, -1e-16, 0.5, -0.5, 3.0, -7.25, 37.0, -37.0, 700.0, -700.0}) {
        // b + ln a carries the rounding of ln a and of the sum: a few ulps of
        // the largest of the magnitudes, not of the result.
        const double expected = reference(a, b, c);
        const double scale = 1.0 + std::fabs(b) + std::fabs(std::log(a)) + std::fabs(std::log(c)) +
                             std::fabs(expected);
        expect_same(expected, f(b), 4e-16 * scale,
                    "LogAffineExp(" + std::to_string(a) + ", " + std::to_string(c) + ")(" +
                        std::to_string(b) + ")");
      }
    }
  }
}

}  // namespace
}  // namespace zelko
