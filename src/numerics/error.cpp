/*
 * Builds AccountingError values for each error kind and turns them into message text and a Python
 * exception class. Each named constructor fills only the payload fields that its kind's message
 * reads, through two local helpers for text and float payloads; every other field keeps its
 * value-initialised default. display() switches on kind to format those fields, and error_class()
 * sorts the kinds into runtime and value errors. fault() covers broken invariants, which throw a
 * Fault instead of returning an error value.
 */
#include "numerics/error.hpp"

#include "numerics/format.hpp"

namespace zelko {
namespace {

// Builds an error with a text payload. b defaults to empty, which suits the one-message kinds;
// display() reads text_b only for PmfTypeMismatch and UnsupportedAdjacency.
AccountingError with_text(ErrorKind kind, std::string a, std::string b = {}) {
  // Brace initialisation zeroes the float and size payloads, so a text-only error carries no stale
  // numbers.
  AccountingError error{};
  error.kind = kind;
  error.text_a = std::move(a);
  error.text_b = std::move(b);
  return error;
}

// Builds an error with float payloads. c defaults to 0.0 because display() reads float_c only for
// ParameterOutOfBounds; the two-value kinds leave it unset.
AccountingError with_floats(ErrorKind kind, double a, double b, double c = 0.0) {
  AccountingError error{};
  error.kind = kind;
  error.float_a = a;
  error.float_b = b;
  error.float_c = c;
  return error;
}

}  // namespace

AccountingError AccountingError::discretization_mismatch(double first, double second) {
  return with_floats(ErrorKind::DiscretizationMismatch, first, second);
}
AccountingError AccountingError::pmf_type_mismatch(std::string first, std::string second) {
  return with_text(ErrorKind::PmfTypeMismatch, std::move(first), std::move(second));
}
AccountingError AccountingError::invalid_parameter(std::string message) {
  return with_text(ErrorKind::InvalidParameter, std::move(message));
}
AccountingError AccountingError::numerical(std::string message) {
  return with_text(ErrorKind::Numerical, std::move(message));
}
// The sizes go in size_a and size_b, which neither helper writes, so the fields are set here
// directly; display() formats them with format_int.
AccountingError AccountingError::fft_limit_exceeded(std::uint64_t required, std::uint64_t limit) {
  AccountingError error{};
  error.kind = ErrorKind::FftLimitExceeded;
  error.size_a = required;
  error.size_b = limit;
  return error;
}
AccountingError AccountingError::insufficient_mass(double have, double need) {
  return with_floats(ErrorKind::InsufficientMass, have, need);
}
AccountingError AccountingError::calibration_failed(std::string message) {
  return with_text(ErrorKind::CalibrationFailed, std::move(message));
}
// A mixed payload: the iteration count goes in size_a and the last parameter in float_a, the two
// fields display() reads for this kind.
AccountingError AccountingError::calibration_not_converged(std::uint64_t iterations,
                                                           double last_param) {
  AccountingError error{};
  error.kind = ErrorKind::CalibrationNotConverged;
  error.size_a = iterations;
  error.float_a = last_param;
  return error;
}
AccountingError AccountingError::invalid_calibration_config(std::string message) {
  return with_text(ErrorKind::InvalidCalibrationConfig, std::move(message));
}
AccountingError AccountingError::metric_unavailable(std::string message) {
  return with_text(ErrorKind::MetricUnavailable, std::move(message));
}
AccountingError AccountingError::parameter_out_of_bounds(double value, double lower, double upper) {
  return with_floats(ErrorKind::ParameterOutOfBounds, value, lower, upper);
}
AccountingError AccountingError::unsupported_adjacency(std::string what, std::string adjacency) {
  return with_text(ErrorKind::UnsupportedAdjacency, std::move(what), std::move(adjacency));
}
AccountingError AccountingError::log_subtraction(double a, double b) {
  return with_floats(ErrorKind::LogSubtraction, a, b);
}
AccountingError AccountingError::empty_collection(std::string what) {
  return with_text(ErrorKind::EmptyCollection, std::move(what));
}
AccountingError AccountingError::infinite_bounds(std::string message) {
  return with_text(ErrorKind::InfiniteBounds, std::move(message));
}
AccountingError AccountingError::empty_accountant(std::string what) {
  return with_text(ErrorKind::EmptyAccountant, std::move(what));
}
AccountingError AccountingError::unsupported_event_type(std::string what) {
  return with_text(ErrorKind::UnsupportedEventType, std::move(what));
}

// Each case formats exactly the fields its constructor set, so a field read by the wrong kind
// would show a zero or an empty string.
std::string AccountingError::display() const {
  switch (kind) {
    case ErrorKind::DiscretizationMismatch:
      return "Discretization intervals differ: " + format_float(float_a) +
             " != " + format_float(float_b);
    case ErrorKind::PmfTypeMismatch:
      return "Cannot compose PMFs of different types: " + text_a + " with " + text_b;
    case ErrorKind::InvalidParameter:
      return "Invalid parameter: " + text_a;
    case ErrorKind::Numerical:
      return "Numerical error: " + text_a;
    case ErrorKind::FftLimitExceeded:
      // Names both sizes and suggests a tail-mass truncation budget or a coarser grid as ways to
      // stay within the limit.
      return "Exact self-composition requires an FFT buffer of " + format_int(size_a) +
             " elements, exceeding the " + format_int(size_b) +
             "-element limit; configure a positive tail-mass truncation budget or use a "
             "coarser grid";
    case ErrorKind::InsufficientMass:
      return "Insufficient probability mass: " + format_float(float_a) + " > " +
             format_float(float_b);
    case ErrorKind::CalibrationFailed:
      return "Calibration evaluation failed: " + text_a;
    case ErrorKind::CalibrationNotConverged:
      // The parameter is formatted with format_fixed6, the same form used for the bounds in
      // ParameterOutOfBounds.
      return "Calibration did not converge after " + format_int(size_a) +
             " iterations (last param: " + format_fixed6(float_a) + ")";
    case ErrorKind::InvalidCalibrationConfig:
      return "Invalid calibration config: " + text_a;
    case ErrorKind::MetricUnavailable:
      return "Required metric unavailable: " + text_a;
    case ErrorKind::ParameterOutOfBounds:
      return "Parameter " + format_fixed6(float_a) + " out of bounds [" + format_fixed6(float_b) +
             ", " + format_fixed6(float_c) + "]";
    case ErrorKind::UnsupportedAdjacency:
      return "Unsupported adjacency: " + text_a + " does not support " + text_b;
    case ErrorKind::LogSubtraction:
      return "Log subtraction error: log_sub requires a > b, got a=" + format_float(float_a) +
             ", b=" + format_float(float_b);
    case ErrorKind::EmptyCollection:
      return "Empty collection: " + text_a;
    case ErrorKind::InfiniteBounds:
      return "Infinite bounds: " + text_a;
    case ErrorKind::EmptyAccountant:
      return "Accountant is empty: " + text_a;
    case ErrorKind::UnsupportedEventType:
      return "Unsupported event type: " + text_a;
  }
  // Reached only when kind holds a value outside the enumerators, since every enumerator has a
  // case that returns.
  return "Unknown error";
}

// The eight kinds listed become RuntimeError; every other kind, including InvalidParameter and the
// mismatch kinds, falls through the default to ValueError.
ErrorClass AccountingError::error_class() const {
  switch (kind) {
    case ErrorKind::Numerical:
    case ErrorKind::FftLimitExceeded:
    case ErrorKind::InsufficientMass:
    case ErrorKind::CalibrationFailed:
    case ErrorKind::CalibrationNotConverged:
    case ErrorKind::MetricUnavailable:
    case ErrorKind::LogSubtraction:
    case ErrorKind::EmptyAccountant:
      return ErrorClass::RuntimeError;
    default:
      return ErrorClass::ValueError;
  }
}

// Both overflow errors use the Numerical kind, so error_class() reports them as RuntimeError.
AccountingError self_composition_result_overflow_error() {
  return AccountingError::numerical("self-composition result length overflow");
}
AccountingError self_composition_fft_overflow_error() {
  return AccountingError::numerical("self-composition FFT length overflow");
}

// Always throws; the location defaults to the caller's site through the default argument in the
// header, so Fault records where the invariant broke.
void fault(std::string text, std::source_location location) {
  throw Fault(std::move(text), location);
}

}  // namespace zelko
