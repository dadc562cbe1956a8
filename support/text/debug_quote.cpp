#include "support/text/debug_quote.h"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "support/text/utf8.h"

namespace vostrek::text {

namespace {

bool needs_unicode_escape(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code_point, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(code_point)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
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

void append_debug_quote(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Printable ASCII is by far the common case.
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '"' || byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const Utf8Step step = decode_front(text.substr(i));
    if (!step.scalar) {
      // Each byte of the bad step is written by itself: E2 82 at the end of the text becomes
      // \xE2\x82.
      for (std::size_t j = 0; j < step.length; ++j) {
        fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(text[i + j]));
      }
    } else {
      switch (const char32_t c = *step.scalar) {
        case U'\0':
          out += "\\0";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\n':
          out += "\\n";
          break;
        default:
          if (needs_unicode_escape(c)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
          } else {
            out.append(text.data() + i, step.length);
          }
      }
    }
    i += step.length;
  }
  out += '"';
}

std::string debug_quote(std::string_view text) {
  std::string out;
  // Covers the text and its two quotes; escapes may make the string grow further.
  out.reserve(text.size() + 2);
  append_debug_quote(out, text);
  return out;
}

}  // namespace vostrek::text
