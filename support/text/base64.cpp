/*
 * Converts bytes to padded Base64 and back. Encoding packs three bytes into a 24-bit group and
 * cuts it into four 6-bit symbols; decoding reverses this through a lookup table. The decoder
 * settles the length and the padding before it reads symbols, and checks the leftover bits last,
 * so a refusal names the first of these rules that fails.
 */
#include "support/text/base64.h"

#include <array>

namespace vostrek::text {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

// Maps each byte value to its 6-bit symbol value. Symbols use 0 to 63, so the 0xFF marker cannot
// be mistaken for one.
constexpr std::array<std::uint8_t, 256> decode_table = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}();

}  // namespace

std::string_view describe(Base64Error error) noexcept {
  switch (error) {
    case Base64Error::Length:
      return "base64 text length is not a multiple of 4";
    case Base64Error::Padding:
      return "base64 padding is misplaced";
    case Base64Error::Character:
      return "base64 text contains a character outside the alphabet";
    case Base64Error::TrailingBits:
      return "base64 text has non-zero trailing bits";
  }
  return "base64 text is invalid";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = alphabet[(group >> 18) & 0x3F];
    out[o++] = alphabet[(group >> 12) & 0x3F];
    out[o++] = alphabet[(group >> 6) & 0x3F];
    out[o++] = alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits, which the decoder relies on: the single byte 0x4D
    // becomes "TQ==".
    std::uint32_t group = std::uint32_t{in[i]} << 16;
    if (rest == 2) group |= std::uint32_t{in[i + 1]} << 8;
    out[o++] = alphabet[(group >> 18) & 0x3F];
    out[o++] = alphabet[(group >> 12) & 0x3F];
    out[o++] = rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::Length);
  // Padding may only close the last group, as one or two '='.
  std::size_t padding = 0;
  // The length is a multiple of 4 here, so non-empty text has at least four characters and size()
  // - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const std::uint8_t value = decode_table[static_cast<unsigned char>(text[i])];
    // Closing padding lies beyond data_end, so an '=' met here is misplaced.
    if (value == invalid) return std::unexpected(text[i] == '=' ? Base64Error::Padding : Base64Error::Character);
    group = (group << 6) | value;
    if (++filled == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      filled = 0;
    }
  }
  if (padding == 0) return out;
  // A third '=' ("A===") leaves a single symbol, which cannot hold a byte.
  if (filled != 4 - padding) return std::unexpected(Base64Error::Padding);
  if (padding == 2) {
    // Two symbols carry 12 bits for one byte. "TQ==" gives 0x4D0, whose low four bits are zero;
    // "TR==" gives 0x4D1 and is refused.
    if ((group & 0x0F) != 0) return std::unexpected(Base64Error::TrailingBits);
    out += static_cast<char>((group >> 4) & 0xFF);
  } else {
    // Three symbols carry 18 bits for two bytes, leaving two that must be zero.
    if ((group & 0x03) != 0) return std::unexpected(Base64Error::TrailingBits);
    out += static_cast<char>((group >> 10) & 0xFF);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

}  // namespace vostrek::text
