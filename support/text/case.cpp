/*
 * Changes the case of UTF-8 text by way of ICU's UnicodeString, converting in and back out. Text
 * made only of ASCII bytes skips that round trip and is mapped byte by byte.
 */
#include "support/text/case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "support/text/ascii.h"

namespace vostrek::text {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass as ASCII.
// Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString to_unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& unicode) {
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

std::string lowercase_full(std::string_view text) {
  if (is_ascii(text)) return ascii_lowercase(text);
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string uppercase_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toUpper(icu::Locale::getRoot());
  return to_utf8(unicode);
}

}  // namespace vostrek::text
