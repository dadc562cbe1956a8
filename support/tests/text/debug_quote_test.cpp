/*
 * Checks the quoted form of a string against a table: printable text stays raw, while controls,
 * invisible or unassigned code points and broken UTF-8 come out as escapes. Each row is
 * independent and carries a name that labels its failure.
 */
#include "support/text/debug_quote.h"

#include <gtest/gtest.h>

namespace text_debug_quote_test {

using vostrek::text::debug_quote;

TEST(DebugQuote, QuotesLikeRustDebugOfStr) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"single quote stays", "it's", R"("it's")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"tab cr lf", "\t\r\n", R"("\t\r\n")"},
      {"nul", std::string("a\0b", 3), R"("a\0b")"},
      {"escape", "\x1b[0m", R"("\u{1b}[0m")"},
      {"other controls", "\x01\x7f\xc2\x85", R"("\u{1}\u{7f}\u{85}")"},
      {"accented raw", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"cjk and emoji raw", "\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"combining mark", "e\xcc\x81", R"("e\u{301}")"},
      {"variation selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},
      {"zero width space", "a\xe2\x80\x8b", R"("a\u{200b}")"},
      {"zero width joiner", "\xe2\x80\x8d", R"("\u{200d}")"},
      {"soft hyphen", "\xc2\xad", R"("\u{ad}")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
      {"tag character", "\xf3\xa0\x80\x81", R"("\u{e0001}")"},
      {"no-break space", "\xc2\xa0", R"("\u{a0}")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u{3000}")"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
      {"private use", "\xee\x80\x80", R"("\u{e000}")"},
      {"unassigned", "\xcd\xb8", R"("\u{378}")"},
      {"noncharacter", "\xef\xbf\xbf", R"("\u{ffff}")"},
      {"replacement character raw", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"ill-formed bytes", "a\xff\xe2\x82z", R"("a\xFF\xE2\x82z")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.quoted) << c.name;
  }
}

}  // namespace text_debug_quote_test
