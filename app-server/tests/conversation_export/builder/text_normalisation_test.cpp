#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/builder/text_normalisation.h"

namespace text_normalisation_test {

using namespace vostrek::app_server::conversation_export_service;

struct DecodeCase {
  const char* name;
  std::string input;
  std::string output;
  bool changed;
};

void expect_decodes(DecodedText (*decode)(std::string_view), const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.input), (DecodedText{c.output, c.changed}));
  }
}

TEST(TextNormalisation, PercentDecodingUndoesOneLayer) {
  expect_decodes(&percent_decode_once, {
                                           {"valid escapes of either case", "%41%4a%zz%", "AJ%zz%", true},
                                           {"a lone byte is no UTF-8", "%E9", "\xEF\xBF\xBD", true},
                                           {"nothing to decode", "50% of /x", "50% of /x", false},
                                           {"a sign in the last two places", "a%4", "a%4", false},
                                           {"one layer only", "%252F", "%2F", true},
                                           {"a two-byte character", "%C3%A9", "\xC3\xA9", true},
                                       });
}

TEST(TextNormalisation, CssEscapesTakeUpToSixDigitsAndOneSpace) {
  expect_decodes(&decode_css_escapes_once,
                 {
                     {"the space after the digits goes with them", "\\2f Users", "/Users", true},
                     {"zero is the replacement character", "\\0", "\xEF\xBF\xBD", true},
                     {"a final backslash stays", "path\\", "path\\", false},
                     {"the first backslash escapes the second", "\\\\2f", "\\2f", true},
                     {"a letter that is no hex digit", "\\z", "z", true},
                     {"a line break is removed with it", "a\\\r\nb", "ab", true},
                     {"six digits at most", "\\00002fx", "/x", true},
                     {"a surrogate", "\\d800", "\xEF\xBF\xBD", true},
                     {"above the last scalar", "\\110000", "\xEF\xBF\xBD", true},
                 });
  // A backslash that an escape produced waits for the next pass.
  EXPECT_EQ(decode_css_escapes_once(decode_css_escapes_once("\\\\2f").text), (DecodedText{"/", true}));
}

TEST(TextNormalisation, HtmlReferencesDecodeNumbersAndTheKnownNames) {
  expect_decodes(&decode_html_character_references_once,
                 {
                     {"decimal", "&#47;", "/", true},
                     {"hexadecimal, small x", "&#x2F;", "/", true},
                     {"hexadecimal, capital X, no semicolon", "&#X2f", "/", true},
                     {"named", "&sol;", "/", true},
                     {"named in capitals", "&SOL;", "/", true},
                     {"a bare lt", "&ltb", "<b", true},
                     {"amp then lt takes two passes", "&amplt;", "&lt;", true},
                     {"a surrogate", "&#xD800;", "&#xD800;", false},
                     {"above the last scalar", "&#x110000;", "&#x110000;", false},
                     {"more than 32 bits", "&#99999999999;", "&#99999999999;", false},
                     {"no digits", "&#;", "&#;", false},
                     {"an unknown name", "&bogus;", "&bogus;", false},
                     {"zero is allowed", "&#0;", std::string(1, '\0'), true},
                     {"minus is the ASCII hyphen", "&minus;", "-", true},
                     {"a quot cut short", "&quo", "&quo", false},
                     {"a bare nbsp", "&nbspx", "\xC2\xA0x", true},
                 });
  EXPECT_EQ(decode_html_character_references_once("&lt;").text, "<");
  // A name of 32 bytes before its semicolon is never looked up.
  const std::string long_name = "&" + std::string(32, 'a') + ";";
  EXPECT_EQ(decode_html_character_references_once(long_name), (DecodedText{long_name, false}));
  EXPECT_EQ(decode_named_html_character("zerowidthspace"), U'\u200B');
  EXPECT_EQ(decode_named_html_character("Sol"), std::nullopt);
}

TEST(TextNormalisation, InvisibleCodePointsAndTheSkeleton) {
  EXPECT_EQ(strip_invisible_code_points("/Us\u200Bers/\u00ADana\U000E0020"), "/Users/ana");
  EXPECT_EQ(strip_invisible_code_points("plain é"), "plain é");
  EXPECT_EQ(security_skeleton("~(\"/Users/ana/my-app_1.2\")`*#@<>"), "/Users/ana/my-app_1.2");
  EXPECT_EQ(security_skeleton("key = a+b:c\\d\n\u00E9\u0663\u2167\u00BD \U0001F600"),
            "key = a+b:c\\d\n\u00E9\u0663\u2167\u00BD ");
}

TEST(TextNormalisation, InlineHtmlConstructs) {
  struct Case {
    const char* name;
    std::u32string text;
    std::optional<std::size_t> end;
  };
  const std::vector<Case> cases = {
      {"an empty comment", U"<!---->x", 7},
      {"a comment opener and one greater-than sign", U"<!-->x", std::nullopt},
      {"a quoted value holding a greater-than sign", U"<a href=\"x>y\">z", 14},
      {"a self-closing tag", U"<br/>", 5},
      {"a closing tag with spaces", U"</b  >x", 6},
      {"a name starting with a digit", U"<1a>", std::nullopt},
      {"a tag the text ends in", U"<a href='x'", std::nullopt},
      {"a processing instruction", U"<?php ?>!", 8},
      {"a declaration", U"<!DOCTYPE html>", 15},
      {"attributes without white space between", U"<a b='1'c=2 d>", 14},
      {"an unquoted value must not be empty", U"<a b=>", std::nullopt},
      {"a slash not before the end", U"<a / b>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inline_html_end(c.text, 0), c.end);
  }
}

TEST(TextNormalisation, MarkdownRenderingAndImages) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string rendered;
  };
  const std::vector<Case> rendered = {
      {"a link keeps its text", "see [the app](https://x/(a)) now", "see the app now"},
      {"emphasis", "/Users/ana/**app**/x", "/Users/ana/app/x"},
      {"a reference link drops its label", "[text][label] more", "text more"},
      {"a lone bracket before a letter", "a]b", "ab"},
      {"a bracket before an unclosed parenthesis", "a](b", "a](b"},
      {"inline html goes, a lone less-than stays", "x <b>y</b> < z", "x y < z"},
      {"underscores, hashes and quotes stay", "# a_b > c", "# a_b > c"},
  };
  for (const auto& c : rendered) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown_rendered_text(c.markdown), c.rendered);
  }
  EXPECT_EQ(strip_markdown_images("a ![alt [nested]](x/(y)) b"), "a  b");
  EXPECT_EQ(strip_markdown_images("a ![unclosed b"), "a ![unclosed b");
  EXPECT_EQ(strip_markdown_images("![alt][ref] c"), " c");
  EXPECT_EQ(markdown_security_skeleton("[x](/a/(b)) /Users/~ana"), "x /Users/ana");
}

TEST(TextNormalisation, DangerousSubtrees) {
  const std::string two = "a<script>x</script>keep<SCRIPT type=x>y</script >b";
  EXPECT_EQ(strip_dangerous_markdown_subtrees(two), "ab");
  EXPECT_EQ(strip_shallow_dangerous_markdown_subtrees(two), "akeepb");
  // The element name ends at a word boundary: <scripts> is no script.
  EXPECT_EQ(strip_dangerous_markdown_subtrees("<scripts>x</script>"), "<scripts>x</script>");
  EXPECT_EQ(strip_dangerous_markdown_subtrees("<scripté>x</script>"), "<scripté>x</script>");
  // Names need not match; line breaks are inside the subtree.
  EXPECT_EQ(strip_dangerous_markdown_subtrees("1<svg>\n2</style\u3000>3"), "13");
  // What a removal leaves is no new element here.
  EXPECT_EQ(strip_dangerous_markdown_subtrees("<style><</style>/style>>x"), "/style>>x");
}

TEST(TextNormalisation, TheSevenCandidates) {
  const auto candidates = markdown_candidate_texts("a<script>x</script>k<style>y</style>![i](p)b");
  const std::array<std::string, 7> expected = {
      "ascriptx/scriptkstyley/styleib",  // the link destination goes, then the skeleton
      "ab",                              // deep strip, images, html, skeleton
      "aipb",                            // deep strip, skeleton
      "ab",
      "akipb",                          // shallow strip, skeleton
      "akb",                            // shallow strip, images, html, skeleton
      "ascriptx/scriptkstyley/styleb",  // images removed, skeleton
  };
  EXPECT_EQ(candidates, expected);
}

}  // namespace text_normalisation_test
