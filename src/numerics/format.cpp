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
  // The shortest round-trip significant digits, laid out without exponent and
  // padded with zeros: 1e200 prints as 1 and 200 zeros, not as the exact
  // binary value (which fixed-notation to_chars would give).
  std::array<char, 64> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  (void)ec;
  const std::string text(buffer.data(), end);
  std::size_t pos = 0;
  if (text[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  const int exponent = std::atoi(text.c_str() + e + 1);
  // value = 0.d1 d2 ... dn * 10^(exponent + 1)
  const int point = exponent + 1;
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// A finite value with six digits after the point, in the given form; the
// buffer holds the longest fixed form of a double (309 digits before the
// point).
std::string six_digits(double value, std::chars_format form) {
  std::array<char, 400> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, form, 6);
  (void)ec;
  return std::string(buffer.data(), end);
}

}  // namespace

std::string format_fixed6(double value) {
  std::string out;
  if (format_special(value, out)) return out;
  return six_digits(value, std::chars_format::fixed);
}

std::string format_exp6(double value) {
  std::string out;
  if (format_special(value, out)) return out;
  std::string text = six_digits(value, std::chars_format::scientific);
  // to_chars writes "1.000000e-02" / "1.000000e+03"; the exponent is printed
  // without sign for positive values and without leading zeros.
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  const int exponent = std::atoi(text.c_str() + e + 1);
  return mantissa + "e" + std::to_string(exponent);
}

std::string format_uint128(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::string format_int128(__int128 value) {
  if (value >= 0) return format_uint128(static_cast<unsigned __int128>(value));
  std::string digits = format_uint128(static_cast<unsigned __int128>(-(value + 1)) + 1);
  digits.insert(digits.begin(), '-');
  return digits;
}

}  // namespace zelko
