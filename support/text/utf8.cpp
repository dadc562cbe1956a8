/*
 * Decodes, checks, cuts and writes UTF-8. decode_front is the core: the validity check, the
 * counting, both truncations and the lossy copy walk the text by the length it reports, and
 * decode_back calls it on a start found by looking backwards. On non-empty text that length is at
 * least 1 even for ill-formed bytes, which is what makes the walking loops end. The string_view
 * results point into the caller's text, so that text must outlive them.
 */
#include "support/text/utf8.h"

namespace vostrek::text {

namespace {

constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

// Reads the first byte without a size check, so callers test for empty text first.
Utf8Step decode_front(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return {lead, 1};

  // Length and the allowed range of the second byte, which is where
  // overlongs, surrogates and values above U+10FFFF are excluded.
  std::size_t length = 0;
  // The defaults admit any continuation byte; four leads narrow them. E0 80 fails because 80 is
  // below A0, and ED A0 fails because A0 is above 9F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }

  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. On a bad or absent byte
  // the length is the count accepted so far, so the offending byte is left to start the next step.
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= size) return {std::nullopt, i};
    const unsigned char byte = bytes[i];
    const bool fits = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!fits) return {std::nullopt, i};
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, length};
}

Utf8Step decode_back(std::string_view text) noexcept {
  const std::size_t size = text.size();
  // A scalar is at most 4 bytes: look back for its lead byte.
  std::size_t start = size - 1;
  const std::size_t limit = size >= 4 ? size - 4 : 0;
  while (start > limit && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  // The forward decode must end exactly at the end of the text. For 41 80 the search stops at 41,
  // which decodes to length 1 rather than 2, so the 80 is reported alone as ill-formed.
  const Utf8Step step = decode_front(text.substr(start));
  if (step.length == size - start) return step;
  // The last byte does not end the sequence that starts before it.
  return {std::nullopt, 1};
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_front(text.substr(i));
    if (!step.scalar) return false;
    i += step.length;
  }
  return true;
}

std::size_t count_scalars(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_front(text.substr(i)).length;
    ++count;
  }
  return count;
}

// Looks at the first byte that would be dropped. For 61 E2 82 AC and a limit of 3, the search goes
// from AC back to E2, whose length 3 exceeds the 2 bytes kept, so the result is just 61.
std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  std::size_t start = cut;
  const std::size_t limit = cut >= 3 ? cut - 3 : 0;
  while (start > limit && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  // Back off only when the byte at the cut really continues a sequence
  // that begins before it; a stray continuation byte is a unit of its own.
  if (start < cut && decode_front(text.substr(start)).length > cut - start) return text.substr(0, start);
  return text.substr(0, cut);
}

std::string_view truncate_to_scalars(std::string_view text, std::size_t max_scalars) noexcept {
  std::size_t i = 0;
  for (std::size_t count = 0; count < max_scalars && i < text.size(); ++count) {
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_front(text.substr(i)).length;
  }
  return text.substr(0, i);
}

std::string to_utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // The extra 8 bytes are a guess at growth, not a bound: one bad byte becomes the three bytes of
  // U+FFFD.
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const Utf8Step step = decode_front(text);
    if (step.scalar) {
      out.append(text.substr(0, step.length));
    } else {
      append_utf8(out, replacement_character);
    }
    text.remove_prefix(step.length);
  }
  return out;
}

void append_utf8(std::string& out, char32_t scalar) {
  // Replacing bad values first lets the branches below rely on a scalar that fits in four bytes.
  // U+20AC takes the three-byte branch and becomes E2 82 AC.
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = replacement_character;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (scalar >> 6)), static_cast<char>(0x80 | (scalar & 0x3F))};
    out.append(bytes, 2);
  } else if (scalar < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (scalar >> 12)), static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (scalar & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (scalar >> 18)), static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)), static_cast<char>(0x80 | (scalar & 0x3F))};
    out.append(bytes, 4);
  }
}

}  // namespace vostrek::text
