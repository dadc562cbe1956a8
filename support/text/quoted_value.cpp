/*
 * Quotes a value for a message by decoding it step by step and choosing an escape or a raw copy
 * for each step. Every step moves the position by its own length, so ill-formed bytes are shown
 * and passed over without ending the loop.
 */
#include "support/text/quoted_value.h"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "support/text/utf8.h"

namespace vostrek::text {

namespace {

// Narrower than the test in debug_quote.cpp: combining marks, private-use and unassigned
// characters fall to the default and stay raw.
bool is_unprintable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string quote_value(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_front(text.substr(i));
    if (!step.scalar) {
      for (std::size_t j = 0; j < step.length; ++j) {
        fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(text[i + j]));
      }
    } else {
      const char32_t c = *step.scalar;
      // Both characters are ASCII, so the cast to char loses nothing.
      if (c == U'"' || c == U'\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == U'\t') {
        out += "\\t";
      } else if (c == U'\r') {
        out += "\\r";
      } else if (c == U'\n') {
        out += "\\n";
      } else if (c == U'\0') {
        out += "\\0";
      } else if (is_unprintable(c)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        out.append(text.substr(i, step.length));
      }
    }
    i += step.length;
  }
  out += '"';
  return out;
}

}  // namespace vostrek::text
