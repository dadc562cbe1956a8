/*
 * Turns a submitted icon into the one text a record stores, and moves such texts to and from JSON.
 * canonical_icon tries the text as an image icon first, otherwise as a symbol name, which is
 * normalised and looked up among the aliases and then the names. The wire readers skip all of
 * this, so a text they deliver is canonical only after canonical_icon has accepted it.
 */
#include "graph/model/icon.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "graph/model/image_icon.h"
#include "support/json/compact.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

namespace {

// Full lower-case mapping with the root locale (no Turkish or Lithuanian
// special rules); a character may grow into several.
std::string to_lower_full(std::string_view text) {
  // ICU puts U+FFFD in place of malformed UTF-8, so bad input gives a changed text rather than an
  // error.
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

constexpr std::string_view unsupported_icon_message =
    "Use a supported symbol such as compass or box, a registered image icon, or discover icons through "
    "graph.icons.discover.";
constexpr std::string_view invalid_image_icon_message =
    "Use a registered image asset with contain/cover fit and none/circle/rounded framing.";

// An absent fit or framing passes; a present one must match byte for byte, so "Cover" is refused.
bool valid_image_icon(const ImageIcon& icon) {
  if (icon.kind != "image") return false;
  if (text::is_blank(icon.asset_id)) return false;
  if (icon.fit && *icon.fit != "contain" && *icon.fit != "cover") return false;
  if (icon.framing && *icon.framing != "none" && *icon.framing != "circle" && *icon.framing != "rounded") {
    return false;
  }
  return true;
}

// Strings and objects are icons; other values fail with `refusal` once read,
// so the error stands after the whole value.
bool read_icon_value(json::Reader& in, std::string& out, std::string_view refusal) {
  if (in.kind() == json::Kind::string) return in.read_string(out);
  nlohmann::json value;
  if (!in.read_any(value)) return false;
  if (!value.is_object()) return in.fail(std::string(refusal));
  out = json::write_value(value);
  return true;
}

bool is_separator(char32_t c) { return c == U'-' || c == U'_' || text::is_white_space(c); }

}  // namespace

std::string normalize_icon_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  // ASCII names, nearly all of them, need no ICU and no second buffer.
  std::string lowered;
  // This views either the caller's text or `lowered`, so `lowered` has to live until the loop
  // below is done.
  std::string_view lower = trimmed;
  if (!std::ranges::all_of(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    lowered = to_lower_full(trimmed);
    lower = lowered;
  }
  std::string out;
  out.reserve(lower.size());
  // A separator is only noted here and written once another character follows, which drops leading
  // and trailing ones: "Light__Bulb-" becomes "light-bulb".
  bool pending_break = false;
  for (auto it = text::Utf8Scalars(lower).begin(), end = text::Utf8Scalars(lower).end(); it != end; ++it) {
    if (is_separator(*it)) {
      if (!out.empty()) pending_break = true;
      continue;
    }
    // back() has a character to look at, because the flag is set only when `out` is not empty.
    if (pending_break && out.back() != '-') out.push_back('-');
    pending_break = false;
    // Capitals get this far only when the text was all ASCII and skipped ICU.
    if (*it >= U'A' && *it <= U'Z') {
      out.push_back(static_cast<char>(*it - U'A' + U'a'));
    } else {
      out.append(lower, it.offset(), it.length());
    }
  }
  return out;
}

// Both lookups return the table's own view, since one into `normalized` would dangle. A table name
// that is not in normalised form, such as one with capitals, can be reached only through an alias.
std::optional<std::string_view> resolve_icon_name(std::string_view name) {
  const std::string normalized = normalize_icon_name(name);
  for (const IconAlias& alias : icon_alias_table()) {
    if (alias.name == normalized) return alias.canonical;
  }
  // string_view equality compares lengths before bytes.
  for (const std::string_view entry : symbol_name_table()) {
    if (entry == normalized) return entry;
  }
  return std::nullopt;
}

GraphResult<std::string> canonical_icon(std::string_view icon) {
  const auto image = image_icon(icon);
  if (!image) {
    if (const auto name = resolve_icon_name(icon)) return std::string(*name);
    return std::unexpected(GraphError::validation("unsupported_icon", "icon", unsupported_icon_message));
  }
  // A text that reads as an image icon but breaks a rule fails here and is not tried as a symbol
  // name.
  if (!valid_image_icon(*image)) {
    return std::unexpected(GraphError::validation("invalid_image_icon", "icon", invalid_image_icon_message));
  }
  return image_icon_text(*image);
}

namespace icon {

bool read_wire(json::Reader& in, std::string& out) {
  return read_icon_value(in, out, "icon must be a symbol string or typed image reference");
}

bool read_optional_wire(json::Reader& in, std::string& out) { return read_icon_value(in, out, "invalid icon"); }

// An object stored by read_wire that does not read as an ImageIcon goes out as a string holding
// its JSON text, not as an object.
void write_wire(json::Writer& out, const std::string& icon) {
  if (const auto image = image_icon(icon)) {
    json::write(out, *image);
  } else {
    out.write_string(icon);
  }
}

}  // namespace icon

}  // namespace vostrek::graph
