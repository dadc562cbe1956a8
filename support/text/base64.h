#pragma once
// Standard Base64 (RFC 4648 alphabet with '+' and '/', padded), decoded
// strictly so that every byte string has exactly one accepted text.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vostrek::text {

enum class Base64Error {
  Length,        // not a multiple of 4
  Padding,       // '=' in the middle, or more than two
  Character,     // outside the alphabet, white space included
  TrailingBits,  // the bits that padding drops are not zero
};

// Short English text for a refusal.
std::string_view describe(Base64Error error) noexcept;

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace vostrek::text
