#include "support/text/case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "support/text/ascii.h"

namespace vostrek::text {

std::string lowercase_full(std::string_view text) {
  const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lowercase(text);
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace vostrek::text
