// The library's one error type, its display forms and Python classes, and the
// fault helper for broken invariants.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <stdexcept>
#include <string>
#include <variant>

namespace zelko {

enum class ErrorKind : std::uint8_t {
  DiscretizationMismatch,
  PmfTypeMismatch,
  InvalidParameter,
  Numerical,
  FftLimitExceeded,
  InsufficientMass,
  CalibrationFailed,
  CalibrationNotConverged,
  InvalidCalibrationConfig,
  MetricUnavailable,
  ParameterOutOfBounds,
  UnsupportedAdjacency,
  LogSubtraction,
  EmptyCollection,
  InfiniteBounds,
  EmptyAccountant,
  UnsupportedEventType,
};

// Which Python exception class an error kind becomes.
enum class ErrorClass : std::uint8_t { ValueError, RuntimeError };

// Payload-carrying error value. The payload fields not used by a kind stay
// empty; `display()` formats exactly the fields of the kind's template.
struct AccountingError {
  ErrorKind kind = ErrorKind::InvalidParameter;
  std::string text_a;  // string / static text payloads, first
  std::string text_b;  // second string / static text
  double float_a = 0.0;
  double float_b = 0.0;
  double float_c = 0.0;
  std::uint64_t size_a = 0;
  std::uint64_t size_b = 0;

  static AccountingError discretization_mismatch(double first, double second);
  static AccountingError pmf_type_mismatch(std::string first, std::string second);
  static AccountingError invalid_parameter(std::string message);
  static AccountingError numerical(std::string message);
  static AccountingError fft_limit_exceeded(std::uint64_t required, std::uint64_t limit);
  static AccountingError insufficient_mass(double have, double need);
  static AccountingError calibration_failed(std::string message);
  static AccountingError calibration_not_converged(std::uint64_t iterations, double last_param);
  static AccountingError invalid_calibration_config(std::string message);
  static AccountingError metric_unavailable(std::string message);
  static AccountingError parameter_out_of_bounds(double value, double lower, double upper);
  static AccountingError unsupported_adjacency(std::string what, std::string adjacency);
  static AccountingError log_subtraction(double a, double b);
  static AccountingError empty_collection(std::string what);
  static AccountingError infinite_bounds(std::string message);
  static AccountingError empty_accountant(std::string what);
  static AccountingError unsupported_event_type(std::string what);

  std::string display() const;
  ErrorClass error_class() const;
};

template <typename T>
using Result = std::expected<T, AccountingError>;

inline std::unexpected<AccountingError> fail(AccountingError error) {
  return std::unexpected<AccountingError>(std::move(error));
}
inline std::unexpected<AccountingError> invalid_parameter(std::string message) {
  return fail(AccountingError::invalid_parameter(std::move(message)));
}
inline std::unexpected<AccountingError> numerical_error(std::string message) {
  return fail(AccountingError::numerical(std::move(message)));
}

AccountingError self_composition_result_overflow_error();
AccountingError self_composition_fft_overflow_error();

// A broken internal invariant. Only the binding layer's call frame catches it.
class Fault : public std::runtime_error {
 public:
  Fault(std::string text, std::source_location location)
      : std::runtime_error(std::move(text)), location_(location) {}
  const std::source_location& location() const { return location_; }

 private:
  std::source_location location_;
};

[[noreturn]] void fault(std::string text,
                        std::source_location location = std::source_location::current());

// Checks an internal invariant; a false condition is a fault, never an error.
inline void invariant(bool condition, const char* text,
                      std::source_location location = std::source_location::current()) {
  if (!condition) fault(text, location);
}

}  // namespace zelko
