#pragma once
// The steps that undo the disguises an author can put on a path or a
// credential: four decoders of one layer each, a filter of invisible code
// points, the security skeleton, a small Markdown renderer, the inline HTML
// recogniser, the removal of images and of dangerous HTML subtrees, and the
// seven Markdown candidate texts. They serve detection only: nothing they
// produce is ever written into an export.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vostrek::app_server::conversation_export_service {

// A decoder's output; `changed` when at least one escape was decoded.
struct DecodedText {
  std::string text;
  bool changed = false;

  friend bool operator==(const DecodedText&, const DecodedText&) = default;
};

// Format characters, the combining grapheme joiner and the variation
// selectors removed; the text is shorter when any was there.
std::string strip_invisible_code_points(std::string_view text);
// Letters, numbers, white space and + - . / : = \ _ kept; all else dropped.
std::string security_skeleton(std::string_view text);

DecodedText percent_decode_once(std::string_view text);
DecodedText decode_css_escapes_once(std::string_view text);
DecodedText decode_html_character_references_once(std::string_view text);
// The named references the detection knows, by their lower-case name.
std::optional<char32_t> decode_named_html_character(std::string_view name);

// The index just past the comment, processing instruction, declaration or
// tag that starts at `at` (a less-than sign), or none.
std::optional<std::size_t> inline_html_end(std::u32string_view chars, std::size_t at);

std::string markdown_rendered_text(std::string_view markdown);
std::string strip_markdown_images(std::string_view markdown);
std::string markdown_security_skeleton(std::string_view markdown);
// The greedy subtree pattern removed again while a pass changes the text,
// at most 8 passes.
std::string strip_dangerous_markdown_subtrees(std::string_view markdown);
// Each dangerous element with its own content removed, in one pass.
std::string strip_shallow_dangerous_markdown_subtrees(std::string_view markdown);
std::string markdown_html_stripped_skeleton(std::string_view markdown);

// The seven readings of a Markdown text in which a disguised path or
// credential is looked for, in their fixed order.
std::array<std::string, 7> markdown_candidate_texts(std::string_view markdown);

// The Unicode white space class written out, for patterns: RE2's \s is
// ASCII only.
inline constexpr std::string_view unicode_white_space_class =
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

// A character of a Unicode word (letters, marks, digits, connector
// punctuation, joiners): what a Unicode word boundary looks at.
bool is_unicode_word_character(char32_t c);

}  // namespace vostrek::app_server::conversation_export_service
