/*
 * Rewrites text into plainer forms in which a hidden path or credential can be matched. One group
 * of functions undoes a single layer of escaping and reports whether anything changed, so that
 * callers can repeat it until the text settles. Another group walks Markdown as an array of code
 * points and drops links, images, tags or whole elements, mostly ending in `security_skeleton`,
 * which keeps only letters, digits, white space and a little punctuation.
 * `markdown_candidate_texts` combines these into the readings that the detectors search. There is
 * no state between calls apart from the compiled patterns.
 */
#include "app_server/conversation_export/builder/text_normalisation.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

// One element per code point, so the scanners below can step by index without landing inside a
// multi-byte character. Their indexes are not byte offsets.
std::u32string normalisation_scalars(std::string_view text) {
  std::u32string chars;
  chars.reserve(text.size());
  for (const char32_t c : text::Utf8Scalars(text)) chars.push_back(c);
  return chars;
}

std::string normalisation_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars) text::append_utf8(out, c);
  return out;
}

bool is_invisible_code_point(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // The ranges must stay in ascending order without overlap, because the loop gives up at the
  // first range that starts beyond `c`. For 0x2065 it passes 0x2060 to 0x2064 and stops at 0x2066.
  static constexpr Range ranges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
  };
  if (c < 0xAD) return false;
  for (const auto& range : ranges) {
    if (c < range.first) return false;
    if (c <= range.last) return true;
  }
  return false;
}

bool is_hex_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked the digit, as other characters give a meaningless number. Decimal
// digits go through here too.
unsigned hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Takes 64 bits so that a number too large for a code point can be tested before it is narrowed.
// Surrogates are refused because they have no UTF-8 form.
bool is_scalar_value(std::uint64_t value) { return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF); }

// From `from` (just past an opening parenthesis) with depth 1: the index of
// the parenthesis that closes it, or none when the text ends first.
std::optional<std::size_t> closing_parenthesis(std::u32string_view chars, std::size_t from) {
  int depth = 1;
  for (std::size_t i = from; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == '\\') {
      // Skips the escaped character, so `\)` does not close anything. A backslash at the very end
      // moves past the text and the result is none.
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

// The same scan for square brackets, with `from` just past the opening one. In `a[b]c]` from 0,
// the inner pair raises and lowers the depth, and the result is 5.
std::optional<std::size_t> closing_bracket(std::u32string_view chars, std::size_t from) {
  int depth = 1;
  for (std::size_t i = from; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

std::size_t skip_white_space(std::u32string_view chars, std::size_t at) {
  while (at < chars.size() && text::is_white_space(chars[at])) ++at;
  return at;
}

std::optional<std::size_t> find_sequence(std::u32string_view chars, std::u32string_view what, std::size_t from) {
  const std::size_t found = chars.find(what, from);
  if (found == std::u32string_view::npos) return std::nullopt;
  return found;
}

bool is_tag_name_character(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; }

std::optional<std::size_t> opening_tag_end(std::u32string_view chars, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= chars.size() || !is_ascii_letter(chars[i])) return std::nullopt;
  while (i < chars.size() && is_tag_name_character(chars[i])) ++i;
  while (true) {
    i = skip_white_space(chars, i);
    if (i >= chars.size()) return std::nullopt;
    const char32_t c = chars[i];
    if (c == '/') {
      if (i + 1 < chars.size() && chars[i + 1] == '>') return i + 2;
      return std::nullopt;
    }
    if (c == '>') return i + 1;
    if (!is_ascii_letter(c) && c != '_' && c != ':') return std::nullopt;
    ++i;
    while (i < chars.size() && (is_ascii_letter(chars[i]) || is_ascii_digit(chars[i]) || chars[i] == '_' ||
                                chars[i] == '.' || chars[i] == ':' || chars[i] == '-')) {
      ++i;
    }
    const std::size_t after_name = skip_white_space(chars, i);
    // An attribute without a value: parsing goes on at the next attribute or at the end of the
    // tag.
    if (after_name >= chars.size() || chars[after_name] != '=') {
      i = after_name;
      continue;
    }
    i = skip_white_space(chars, after_name + 1);
    if (i >= chars.size()) return std::nullopt;
    if (chars[i] == '"' || chars[i] == '\'') {
      // Quoted values are jumped over as a unit, so the `>` inside `<a title="x>y">` does not end
      // the tag.
      const std::size_t close = chars.find(chars[i], i + 1);
      if (close == std::u32string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    const std::size_t value_start = i;
    while (i < chars.size()) {
      const char32_t v = chars[i];
      if (text::is_white_space(v) || v == '"' || v == '\'' || v == '<' || v == '=' || v == '>' || v == '`') break;
      ++i;
    }
    // An equals sign must be followed by a value, so `<a b=>` is no tag.
    if (i == value_start) return std::nullopt;
  }
}

// Both patterns run from an opening tag to a closing tag of any listed name; the two names need
// not agree. The greedy one takes the last closing tag and the lazy one the first. On
// `a<script>x</script>b<style>y</style>c` the greedy form leaves `ac` and the lazy form `abc`.
std::string_view dangerous_subtree_pattern(bool shallow) {
  // RE2's \b and \s are ASCII only: the element name ends where a character
  // that is not a Unicode word character follows, and the closing tag takes
  // Unicode white space.
  static const std::string greedy = [] {
    const std::string names = "(?:iframe|math|object|script|style|svg|template)";
    return "(?is)<" + names + R"((?:[^\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}>][^>]*)?>.*</)" + names +
           std::string(unicode_white_space_class) + "*>";
  }();
  static const std::string lazy = [] {
    std::string pattern = greedy;
    // Derives the lazy pattern by swapping the five characters `>.*</`. If an edit of the greedy
    // pattern removes that sequence, `replace` throws `std::out_of_range`.
    pattern.replace(pattern.find(">.*</"), 5, ">.*?</");
    return pattern;
  }();
  return shallow ? lazy : greedy;
}

const RE2& dangerous_subtree_regex() {
  static const RE2 regex(dangerous_subtree_pattern(false));
  if (!regex.ok()) throw std::logic_error("valid dangerous Markdown subtree regex");
  return regex;
}

const RE2& shallow_dangerous_subtree_regex() {
  static const RE2 regex(dangerous_subtree_pattern(true));
  if (!regex.ok()) throw std::logic_error("valid shallow dangerous Markdown subtree regex");
  return regex;
}

}  // namespace

// The two joiners 0x200C and 0x200D count as word characters although they are invisible. ASCII is
// answered without asking ICU.
bool is_unicode_word_character(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(uc);
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK ||
         category == U_DECIMAL_DIGIT_NUMBER || category == U_CONNECTOR_PUNCTUATION;
}

std::string strip_invisible_code_points(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const text::Utf8Scalars scalars(text);
  for (auto it = scalars.begin(); it != scalars.end(); ++it) {
    // Bytes that are not well-formed UTF-8 are kept unchanged. What stays is copied byte for byte,
    // so a caller can detect a removal by comparing sizes, as `redact_share_secrets` does.
    if (it.well_formed() && is_invisible_code_point(*it)) continue;
    out.append(text.substr(it.offset(), it.length()));
  }
  return out;
}

// Reduces a text to the characters that matter for matching, so markup inside a credential no
// longer splits it: `sk-**ab**cd` becomes `sk-abcd`. Brackets, quotes, asterisks and percent signs
// are among what goes, so decoding has to happen before this step.
std::string security_skeleton(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const text::Utf8Scalars scalars(text);
  for (auto it = scalars.begin(); it != scalars.end(); ++it) {
    const char32_t c = *it;
    bool keep = false;
    if (c < 0x80) {
      keep = is_ascii_letter(c) || is_ascii_digit(c) || text::is_white_space(c) || c == '+' || c == '-' || c == '.' ||
             c == '/' || c == ':' || c == '=' || c == '\\' || c == '_';
    } else {
      const auto uc = static_cast<UChar32>(c);
      const auto category = u_charType(uc);
      keep = text::is_white_space(c) || u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) ||
             category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    }
    if (keep) out.append(text.substr(it.offset(), it.length()));
  }
  return out;
}

DecodedText percent_decode_once(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(static_cast<unsigned char>(text[i + 1])) &&
        is_hex_digit(static_cast<unsigned char>(text[i + 2]))) {
      bytes.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                        hex_value(static_cast<unsigned char>(text[i + 2]))));
      // Jumps over the two digits, so a percent sign just produced is not read again: `%2541`
      // becomes `%41` and needs another call to become `A`.
      i += 2;
      changed = true;
    } else {
      bytes.push_back(text[i]);
    }
  }
  if (!changed) return DecodedText{std::string(text), false};
  // Repair waits until the bytes are complete, because one character can be spread over several
  // escapes: `%C3%A9` is a single letter. An unchanged text returns above with its bytes
  // untouched.
  return DecodedText{text::to_utf8_lossy(bytes), true};
}

DecodedText decode_css_escapes_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // A lone backslash at the end is kept without setting `changed`. If it reported a change, such
    // a text would never settle, and `redact_share_secrets` would replace it whole after 16
    // cycles.
    if (i + 1 == text.size()) {
      out.push_back('\\');
      break;
    }
    changed = true;
    const char next = text[i + 1];
    // A backslash before a line break is a continuation, and both vanish. CR LF counts as one
    // break, so this test must come before the one for a single CR.
    if (next == '\r' && i + 2 < text.size() && text[i + 2] == '\n') {
      i += 2;
    } else if (next == '\n' || next == '\f' || next == '\r') {
      i += 1;
    } else if (!is_hex_digit(static_cast<unsigned char>(next))) {
      // The escaped character itself; its further bytes are copied by the loop.
      out.push_back(next);
      i += 1;
    } else {
      std::uint32_t value = 0;
      std::size_t j = i + 1;
      // Takes at most six digits, which cannot overflow 32 bits. `\41b` is read as the one number
      // 0x41B, while `\000041b` stops after six digits and gives `Ab`.
      while (j < text.size() && j < i + 7 && is_hex_digit(static_cast<unsigned char>(text[j]))) {
        value = value * 16 + hex_value(static_cast<unsigned char>(text[j]));
        ++j;
      }
      text::append_utf8(out, value == 0 || !is_scalar_value(value) ? text::replacement_character : value);
      // One white space after the digits belongs to the escape, so `\41 b` gives `Ab`. CR LF again
      // counts as one.
      if (j + 1 < text.size() && text[j] == '\r' && text[j + 1] == '\n') {
        j += 2;
      } else if (j < text.size() &&
                 (text[j] == '\n' || text[j] == '\f' || text[j] == '\r' || text[j] == ' ' || text[j] == '\t')) {
        j += 1;
      }
      // `j` is the first unread byte; the loop's own increment makes up for the one taken off.
      i = j - 1;
    }
  }
  return DecodedText{std::move(out), changed};
}

std::optional<char32_t> decode_named_html_character(std::string_view name) {
  struct Named {
    std::string_view name;
    char32_t character;
  };
  static constexpr Named table[] = {
      {"amp", U'&'},
      {"apos", U'\''},
      {"ast", U'*'},
      {"bsol", U'\\'},
      {"colon", U':'},
      {"comma", U','},
      {"commat", U'@'},
      {"dollar", U'$'},
      {"equals", U'='},
      {"excl", U'!'},
      {"grave", U'`'},
      {"gt", U'>'},
      {"hyphen", U'-'},
      {"lbrack", U'['},
      {"lowbar", U'_'},
      {"lpar", U'('},
      {"lrm", U'\u200E'},
      {"lsqb", U'['},
      {"lt", U'<'},
      {"minus", U'-'},
      {"nbsp", U'\u00A0'},
      {"nobreak", U'\u2060'},
      {"num", U'#'},
      {"percnt", U'%'},
      {"period", U'.'},
      {"plus", U'+'},
      {"quest", U'?'},
      {"quot", U'"'},
      {"rbrack", U']'},
      {"rlm", U'\u200F'},
      {"rpar", U')'},
      {"rsqb", U']'},
      {"semi", U';'},
      {"shy", U'\u00AD'},
      {"sol", U'/'},
      {"vert", U'|'},
      {"wj", U'\u2060'},
      {"zwj", U'\u200D'},
      {"zwnj", U'\u200C'},
      {"zerowidthspace", U'\u200B'},
      {"negativethinspace", U'\u200B'},
      {"negativemediumspace", U'\u200B'},
      {"negativethickspace", U'\u200B'},
      {"negativeverythinspace", U'\u200B'},
  };
  // The match is exact and the caller lowers ASCII letters first, so a new entry must be written
  // in lower case. Names longer than 31 characters would never be looked up.
  for (const auto& named : table) {
    if (named.name == name) return named.character;
  }
  return std::nullopt;
}

DecodedText decode_html_character_references_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '#') {
      std::size_t j = i + 2;
      const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
      if (hex) ++j;
      const std::size_t digits_start = j;
      std::uint64_t value = 0;
      bool too_large = false;
      while (j < text.size() && (hex ? is_hex_digit(static_cast<unsigned char>(text[j]))
                                     : is_ascii_digit(static_cast<unsigned char>(text[j])))) {
        value = value * (hex ? 16 : 10) + hex_value(static_cast<unsigned char>(text[j]));
        if (value > 0xFFFFFFFFu) too_large = true;
        // Pins the number just above 32 bits, so a long run of digits cannot wrap around to a
        // valid code point while the loop still consumes it.
        if (too_large) value = 0x100000000u;
        ++j;
      }
      // Without digits or with an impossible number, only the ampersand is copied, and the rest is
      // read again as ordinary text.
      if (j == digits_start || too_large || !is_scalar_value(value)) {
        out.push_back('&');
        ++i;
        continue;
      }
      // The semicolon is optional, so both `&#47;` and `&#47` give a slash.
      if (j < text.size() && text[j] == ';') ++j;
      text::append_utf8(out, static_cast<char32_t>(value));
      changed = true;
      i = j;
      continue;
    }
    // The next 32 characters, ASCII letters lowered.
    std::string window;
    std::size_t taken = 0;
    const std::string_view rest = text.substr(i + 1);
    const text::Utf8Scalars scalars(rest);
    for (auto it = scalars.begin(); it != scalars.end() && taken < 32; ++it, ++taken) {
      for (const char byte : rest.substr(it.offset(), it.length())) {
        window.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte);
      }
    }
    const std::size_t semicolon = window.find(';');
    if (semicolon != std::string::npos && semicolon <= 31) {
      if (const auto character = decode_named_html_character(std::string_view(window).substr(0, semicolon))) {
        text::append_utf8(out, *character);
        changed = true;
        // Covers the ampersand, the name and the semicolon, five bytes for `&sol;`. Lowering
        // letters does not change byte counts, so the position in `window` also holds in `text`.
        i += semicolon + 2;
        continue;
      }
    }
    struct Bare {
      std::string_view name;
      char32_t character;
      std::size_t minimum_window;
    };
    // These names are also decoded without a semicolon and even as the start of a longer word:
    // `&ltb` becomes `<b`. No name is a prefix of another, so their order does not matter.
    static constexpr Bare bare[] = {
        {"amp", U'&', 0}, {"lt", U'<', 0}, {"gt", U'>', 0}, {"quot", U'"', 4}, {"nbsp", U'\u00A0', 4}};
    bool decoded = false;
    for (const auto& reference : bare) {
      if (window.size() >= reference.minimum_window && window.starts_with(reference.name)) {
        text::append_utf8(out, reference.character);
        changed = true;
        i += reference.name.size() + 1;
        decoded = true;
        break;
      }
    }
    if (decoded) continue;
    out.push_back('&');
    ++i;
  }
  return DecodedText{std::move(out), changed};
}

// Returns the index just past the construct that starts at `at`, or none if it is not closed, in
// which case callers keep the `<` as text.
std::optional<std::size_t> inline_html_end(std::u32string_view chars, std::size_t at) {
  if (at >= chars.size() || chars[at] != '<') return std::nullopt;
  if (chars.size() - at >= 4 && chars.substr(at, 4) == U"<!--") {
    const auto close = find_sequence(chars, U"-->", at + 4);
    // An unclosed comment ends here and does not fall through to the `<!` case, which would accept
    // any later `>`.
    if (!close) return std::nullopt;
    return *close + 3;
  }
  if (at + 1 >= chars.size()) return std::nullopt;
  const char32_t second = chars[at + 1];
  if (second == '?') {
    const auto close = find_sequence(chars, U"?>", at + 2);
    if (!close) return std::nullopt;
    return *close + 2;
  }
  if (second == '!') {
    const auto close = find_sequence(chars, U">", at + 2);
    if (!close) return std::nullopt;
    return *close + 1;
  }
  if (second == '/') {
    std::size_t i = at + 2;
    if (i >= chars.size() || !is_ascii_letter(chars[i])) return std::nullopt;
    while (i < chars.size() && is_tag_name_character(chars[i])) ++i;
    i = skip_white_space(chars, i);
    // A closing tag may hold white space after its name but no attributes, so `</b x>` is kept as
    // text.
    if (i < chars.size() && chars[i] == '>') return i + 1;
    return std::nullopt;
  }
  return opening_tag_end(chars, at);
}

// Approximates what a reader sees, and drops emphasis and code marks even where Markdown would
// show them. Underscores stay, since some provider keys contain them. A link keeps its label and
// loses its destination, so `[sk-ab](u)cd` becomes `sk-abcd`.
std::string markdown_rendered_text(std::string_view markdown) {
  const std::u32string chars = normalisation_scalars(markdown);
  std::u32string out;
  out.reserve(chars.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == '!' || c == '*' || c == '[' || c == '`' || c == '~') {
      ++i;
    } else if (c == '<') {
      if (const auto end = inline_html_end(chars, i)) {
        i = *end;
      } else {
        out.push_back(c);
        ++i;
      }
    } else if (c == ']') {
      if (i + 1 == chars.size()) {
        ++i;
      } else if (chars[i + 1] == '(') {
        const auto close = i + 2 < chars.size() ? closing_parenthesis(chars, i + 2) : std::nullopt;
        if (close) {
          i = *close + 1;
        } else {
          // A destination that never closes is not dropped. The bracket is copied and the rest is
          // read as text, so nothing after it is hidden from the search.
          out.push_back(c);
          ++i;
        }
      } else if (chars[i + 1] == '[') {
        // A reference label ends at the first closing bracket, with no nesting or escapes, unlike
        // a destination in parentheses.
        const std::size_t close = chars.find(U']', i + 2);
        if (close != std::u32string::npos) {
          i = close + 1;
        } else {
          out.push_back(c);
          ++i;
        }
      } else {
        ++i;
      }
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return normalisation_utf8(out);
}

// Removes an image with its alternative text and its target, so that the text on both sides meets:
// `a![x](y)b` becomes `ab`. If the target does not close, only the part up to the alternative
// text's bracket goes.
std::string strip_markdown_images(std::string_view markdown) {
  const std::u32string chars = normalisation_scalars(markdown);
  std::u32string out;
  out.reserve(chars.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] == '!' && i + 1 < chars.size() && chars[i + 1] == '[') {
      const auto alt_close = i + 2 < chars.size() ? closing_bracket(chars, i + 2) : std::nullopt;
      if (!alt_close) {
        out.push_back(chars[i]);
        ++i;
        continue;
      }
      std::size_t end = *alt_close + 1;
      if (end < chars.size() && chars[end] == '(' && end + 1 < chars.size()) {
        if (const auto close = closing_parenthesis(chars, end + 1)) end = *close + 1;
      } else if (end < chars.size() && chars[end] == '[') {
        const std::size_t close = chars.find(U']', end + 1);
        if (close != std::u32string::npos) end = close + 1;
      }
      i = end;
      continue;
    }
    out.push_back(chars[i]);
    ++i;
  }
  return normalisation_utf8(out);
}

// Only link destinations are cut here; the brackets, marks and angle brackets fall to
// `security_skeleton`. Tag names therefore remain as letters, and `a<b>c` gives `abc`.
std::string markdown_security_skeleton(std::string_view markdown) {
  const std::u32string chars = normalisation_scalars(markdown);
  std::u32string out;
  out.reserve(chars.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] == ']' && i + 2 < chars.size() && chars[i + 1] == '(') {
      if (const auto close = closing_parenthesis(chars, i + 2)) {
        i = *close + 1;
        continue;
      }
    }
    out.push_back(chars[i]);
    ++i;
  }
  return security_skeleton(normalisation_utf8(out));
}

std::string strip_dangerous_markdown_subtrees(std::string_view markdown) {
  std::string text(markdown);
  // Repeats until a pass removes nothing, at most eight times; what is left after that is returned
  // as it stands.
  for (int pass = 0; pass < 8; ++pass) {
    if (RE2::GlobalReplace(&text, dangerous_subtree_regex(), "") == 0) break;
  }
  return text;
}

// A single pass with the lazy pattern, which keeps text standing between two such elements.
std::string strip_shallow_dangerous_markdown_subtrees(std::string_view markdown) {
  std::string text(markdown);
  RE2::GlobalReplace(&text, shallow_dangerous_subtree_regex(), "");
  return text;
}

// Elements are cut before single tags, since their pattern needs the tags to find them.
// `x<style>y</style>z` thus gives `xz`, where removing tags alone would give `xyz`. Link
// destinations stay in this form.
std::string markdown_html_stripped_skeleton(std::string_view markdown) {
  const std::u32string chars =
      normalisation_scalars(strip_markdown_images(strip_dangerous_markdown_subtrees(markdown)));
  std::u32string out;
  out.reserve(chars.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] == '<') {
      if (const auto end = inline_html_end(chars, i)) {
        i = *end;
        continue;
      }
    }
    out.push_back(chars[i]);
    ++i;
  }
  return security_skeleton(normalisation_utf8(out));
}

// A credential may come together in one reading only. For
// `sk-ab<style>x</style>cd<style>y</style>e` the deep form yields `sk-abe` and the shallow one
// `sk-abcde`. The array size is part of the return type, so a new reading changes the declaration
// too.
std::array<std::string, 7> markdown_candidate_texts(std::string_view markdown) {
  const std::string deep = strip_dangerous_markdown_subtrees(markdown);
  const std::string shallow = strip_shallow_dangerous_markdown_subtrees(markdown);
  return {
      markdown_security_skeleton(markdown),
      markdown_html_stripped_skeleton(markdown),
      security_skeleton(deep),
      markdown_html_stripped_skeleton(deep),
      security_skeleton(shallow),
      markdown_html_stripped_skeleton(shallow),
      security_skeleton(strip_markdown_images(markdown)),
  };
}

}  // namespace vostrek::app_server::conversation_export_service
