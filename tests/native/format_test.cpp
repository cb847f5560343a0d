/*
 * Checks the text that numbers and accounting errors turn into: format_float must give the
 * shortest digits with no exponent, format_fixed6 and format_exp6 give six decimals, and each
 * AccountingError constructor must yield a fixed message and an error class.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "numerics/error.hpp"
#include "numerics/floats.hpp"
#include "numerics/format.hpp"

namespace zelko {
namespace {

// Digits past the shortest round-trip form are filled with zeros rather than an exponent:
// 1.7976931348623157e308 keeps its 17 significant digits and adds 292 zeros, 309 digits in all,
// and 5e-324 puts its 5 at the 324th decimal place.
TEST(FormatFloat, ShortestWithoutExponent) {
  const double inf = kInf;
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1e-6, "0.000001"},
      {-50.0, "-50"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {0.0001, "0.0001"},
      {1e-15, "0.000000000000001"},
      {2999.9999999999995, "2999.9999999999995"},
      {1e21, "1000000000000000000000"},
      {123.456, "123.456"},
      {-1.5e-7, "-0.00000015"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1e200, "1" + std::string(200, '0')},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
  // NaN prints without a sign either way, unlike -0 and -inf, which keep theirs.
  EXPECT_EQ(format_float(kNaN), "NaN");
  EXPECT_EQ(format_float(-kNaN), "NaN");
  // The shortest digit string of 1e-300 is "1", so it lands at the 300th decimal place after 299
  // zeros.
  EXPECT_EQ(format_float(1e-300), "0." + std::string(299, '0') + "1");
}

// Fixed form always shows six decimals; the exponent form shows a six-decimal mantissa and a bare
// exponent with no plus sign or padding, so 1000.0 gives "1.000000e3". Non-finite values print as
// format_float prints them.
TEST(FormatFloat, FixedAndExponentForms) {
  EXPECT_EQ(format_fixed6(1.0), "1.000000");
  EXPECT_EQ(format_fixed6(2.0), "2.000000");
  EXPECT_EQ(format_fixed6(0.1234565), "0.123456");  // 0.1234565 is below the tie
  EXPECT_EQ(format_fixed6(kInf), "inf");
  EXPECT_EQ(format_fixed6(std::nan("")), "NaN");
  EXPECT_EQ(format_exp6(0.01), "1.000000e-2");
  EXPECT_EQ(format_exp6(1000.0), "1.000000e3");
  EXPECT_EQ(format_exp6(1.0), "1.000000e0");
  EXPECT_EQ(format_exp6(-2.5e-300), "-2.500000e-300");
}

// The numbers inside the templates use different forms: element counts appear as plain integers,
// discretization intervals in the shortest form (0.0001), bounds and the last calibration
// parameter in six-decimal fixed form, and a NaN mass as "NaN".
TEST(AccountingErrorDisplay, TemplatesAndClasses) {
  struct Case {
    AccountingError error;
    const char* text;
    ErrorClass cls;
  };
  const Case cases[] = {
      {AccountingError::invalid_parameter("alpha must be > 0, got -1"),
       "Invalid parameter: alpha must be > 0, got -1", ErrorClass::ValueError},
      {AccountingError::fft_limit_exceeded(67108864, 33554432),
       "Exact self-composition requires an FFT buffer of 67108864 elements, exceeding the "
       "33554432-element limit; configure a positive tail-mass truncation budget or use a "
       "coarser grid",
       ErrorClass::RuntimeError},
      {AccountingError::discretization_mismatch(0.0001, 0.0003),
       "Discretization intervals differ: 0.0001 != 0.0003", ErrorClass::ValueError},
      {AccountingError::parameter_out_of_bounds(2, 0, 1),
       "Parameter 2.000000 out of bounds [0.000000, 1.000000]", ErrorClass::ValueError},
      {AccountingError::insufficient_mass(std::nan(""), 1),
       "Insufficient probability mass: NaN > 1", ErrorClass::RuntimeError},
      {AccountingError::calibration_not_converged(7, 1.0),
       "Calibration did not converge after 7 iterations (last param: 1.000000)",
       ErrorClass::RuntimeError},
      {AccountingError::pmf_type_mismatch("dense", "sparse"),
       "Cannot compose PMFs of different types: dense with sparse", ErrorClass::ValueError},
      {AccountingError::unsupported_adjacency("x", "y"),
       "Unsupported adjacency: x does not support y", ErrorClass::ValueError},
      {AccountingError::log_subtraction(1, 2),
       "Log subtraction error: log_sub requires a > b, got a=1, b=2", ErrorClass::RuntimeError},
      {AccountingError::infinite_bounds("Infinite epsilon bounds: [-inf, inf]"),
       "Infinite bounds: Infinite epsilon bounds: [-inf, inf]", ErrorClass::ValueError},
      {AccountingError::empty_accountant("x"), "Accountant is empty: x", ErrorClass::RuntimeError},
      {AccountingError::empty_collection("x"), "Empty collection: x", ErrorClass::ValueError},
      {AccountingError::calibration_failed("x"), "Calibration evaluation failed: x",
       ErrorClass::RuntimeError},
      {AccountingError::invalid_calibration_config("x"), "Invalid calibration config: x",
       ErrorClass::ValueError},
      {AccountingError::metric_unavailable("x"), "Required metric unavailable: x",
       ErrorClass::RuntimeError},
      {AccountingError::unsupported_event_type("x"), "Unsupported event type: x",
       ErrorClass::ValueError},
      {self_composition_result_overflow_error(),
       "Numerical error: self-composition result length overflow", ErrorClass::RuntimeError},
      {self_composition_fft_overflow_error(),
       "Numerical error: self-composition FFT length overflow", ErrorClass::RuntimeError},
  };
  for (const auto& c : cases) {
    // display() returns the whole message, prefix included, so any change to a template's wording
    // or to how one of its numbers is formatted fails here.
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.error_class(), c.cls) << c.text;
  }
}

}  // namespace
}  // namespace zelko
