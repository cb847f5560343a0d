#include "numerics/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelko {
namespace {

// Non-finite values print the same way in every form.
bool format_special(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

}  // namespace

std::string format_float(double value) {
  std::string out;
  if (format_special(value, out)) return out;
  // Fixed notation of the shortest round-trip digits; 1e308 needs 309 digits.
  std::array<char, 400> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed);
  (void)ec;
  return std::string(buffer.data(), end);
}

std::string format_fixed6(double value) {
  std::string out;
  if (format_special(value, out)) return out;
  std::array<char, 400> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed, 6);
  (void)ec;
  return std::string(buffer.data(), end);
}

std::string format_exp6(double value) {
  std::string out;
  if (format_special(value, out)) return out;
  std::array<char, 64> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific, 6);
  (void)ec;
  std::string text(buffer.data(), end);
  // to_chars writes "1.000000e-02" / "1.000000e+03"; the exponent is printed
  // without sign for positive values and without leading zeros.
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  const int exponent = std::atoi(text.c_str() + e + 1);
  return mantissa + "e" + std::to_string(exponent);
}

}  // namespace zelko
