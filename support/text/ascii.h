#pragma once
// ASCII-only character tests and case mapping, for protocol texts (schemes,
// hosts, extensions) where Unicode rules must not apply.
#include <algorithm>
#include <string>
#include <string_view>

namespace vostrek::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` lower-cased in ASCII is `lower`: keywords and names of a
// query language, where "LAYERß" must not match "layerß" lower-cased.
constexpr bool equals_ascii_lowered(std::string_view text, std::string_view lower) noexcept {
  return text.size() == lower.size() &&
         std::ranges::equal(text, lower, [](char a, char b) { return ascii_lower(a) == b; });
}

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
}
// The value of a hexadecimal digit; only for is_ascii_hex_digit characters.
constexpr int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }

}  // namespace vostrek::text
