/*
 * Turns numbers into JSON text with std::to_chars, which ignores the locale. For doubles, the
 * library's scientific form is first taken apart into digits and a decimal exponent, and
 * append_f64 then lays those digits out again by magnitude. Integers go straight from the
 * library's buffer to the output.
 */
#include "support/json/number.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vostrek::json {

namespace {

// Shortest round-trip digits from the standard library in scientific form
// ("1.234e+33", "5e-324"), split into the digit string and the decimal
// exponent of its first digit.
struct ShortestDigits {
  std::array<char, 17> digits{};
  int length = 0;
  int exponent = 0;  // value = 0.d1d2... * 10^(exponent + 1)
};

// Expects a finite, nonnegative magnitude: a minus sign would be stored as a digit. 1234.5 is
// written "1.2345e+03" and becomes digits "12345" with exponent 3. A double needs at most 17
// shortest digits, which is the size of the array.
ShortestDigits shortest_digits(double magnitude) {
  std::array<char, 32> buffer{};
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific);
  if (ec != std::errc{}) std::abort();  // 32 bytes always suffice for a double
  ShortestDigits result;
  const char* p = buffer.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') result.digits[static_cast<std::size_t>(result.length++)] = *p;
  }
  ++p;  // 'e'
  bool negative = *p == '-';
  ++p;  // sign is always written
  int exponent = 0;
  // Reading the exponent as a number drops its padding, so "07" becomes 7 and the output can show
  // 1e-7.
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  result.exponent = negative ? -exponent : exponent;
  return result;
}

}  // namespace

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Tests the sign bit instead of `value < 0` so that negative zero keeps its sign and comes out
  // as "-0.0".
  if (std::signbit(value)) out += '-';
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  const ShortestDigits d = shortest_digits(std::fabs(value));
  const std::string_view digits(d.digits.data(), static_cast<std::size_t>(d.length));
  const int length = d.length;
  const int kk = d.exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;      // value = digits * 10^k

  // Whole numbers below 10^16: 100 has digits "1", kk 3 and k 2, giving "1", "00", ".0". The added
  // ".0" keeps the text a floating-point number when read back.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, so it splits into "12"
    // and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small fractions down to 10^-5: 0.00001 has kk -4, giving "0.", four zeros and "1". For
    // 10^-6, kk is -5 and the exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Everything else takes one digit before the point, and no point at all for a single digit:
    // 1e16, but 1.234e33.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    std::array<char, 8> exponent{};
    // to_chars writes no plus sign and no padding. A double's exponent lies between -324 and 308,
    // so four characters are the most needed.
    auto [end, ec] = std::to_chars(exponent.data(), exponent.data() + exponent.size(), kk - 1);
    (void)ec;
    out.append(exponent.data(), end);
  }
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

namespace {

// Shared by both integer widths below; the type decides whether a minus sign can appear.
template <class Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buffer.data(), end);
}

}  // namespace

void append_i64(std::string& out, std::int64_t value) { append_integer(out, value); }
void append_u64(std::string& out, std::uint64_t value) { append_integer(out, value); }

}  // namespace vostrek::json
