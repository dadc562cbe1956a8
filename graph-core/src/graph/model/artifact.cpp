/*
 * Decides whether a node's artifact JSON is acceptable and whether a layer may show it, without
 * changing the JSON. A table of kinds drives the work: validate_artifact looks up the kind, and
 * the row found selects the source check and the members a part may have, while further tests on
 * the kind govern server, seed, viewport and fingerprint. Checks run in a fixed order and the
 * first failure is returned with a code, a path and a message, so reordering them changes which
 * error a user sees. The layer rule is separate and works from node ids, an artifact flag and an
 * edge count.
 */
#include "graph/model/artifact.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/node.h"
#include "support/json/compact.h"
#include "support/text/ascii.h"
#include "support/text/digest.h"
#include "support/text/utf8.h"
#include "support/text/web_url.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

namespace {

using Json = nlohmann::json;
using Names = std::span<const std::string_view>;

// The result converts to a failed GraphResult of whatever value type the caller returns, so checks
// yielding void and the path check yielding a view share this helper.
std::unexpected<GraphError> refuse(std::string_view code, std::string_view path, std::string_view message) {
  return std::unexpected(GraphError::validation(code, path, message));
}

// ---- Kinds -------------------------------------------------------------------

constexpr std::array<std::string_view, 2> website_extensions = {".html", ".htm"};
// Extensions are stored in lower case with their dot because validate_file_source lowercases the
// file's ending before comparing; an upper-case entry could never match.
constexpr std::array<std::string_view, 1> pdf_extensions = {".pdf"};
constexpr std::array<std::string_view, 3> video_extensions = {".mp4", ".webm", ".mov"};
constexpr std::array<std::string_view, 6> image_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"};
constexpr std::array<std::string_view, 2> markdown_extensions = {".md", ".markdown"};
constexpr std::array<std::string_view, 1> docx_extensions = {".docx"};
constexpr std::array<std::string_view, 1> xlsx_extensions = {".xlsx"};
constexpr std::array<std::string_view, 1> pptx_extensions = {".pptx"};

// The part arrays name the members that keys_within lets through for a kind; the value of each
// such member is then checked in validate_part.
constexpr std::array<std::string_view, 1> route_part = {"route"};
constexpr std::array<std::string_view, 1> page_part = {"page"};
constexpr std::array<std::string_view, 2> segment_part = {"start", "end"};
constexpr std::array<std::string_view, 1> heading_part = {"heading"};
constexpr std::array<std::string_view, 1> slide_part = {"slide"};

// One row per kind. An empty extension list marks a kind whose source is a URL instead of a file,
// and an empty part list means a part may carry no members.
struct KindRules {
  std::string_view kind;
  Names extensions;
  Names part_members;
};

// Rows hold spans over the arrays above, which have static storage, so the views stay valid for
// the whole run. The kinds must match artifact_kinds in the header, because validate_artifact
// searches this table but lists that array in its error message. A new kind therefore needs an
// entry in both.
constexpr std::array<KindRules, 10> kind_rules = {{
    {"website", website_extensions, route_part},
    {"pdf", pdf_extensions, page_part},
    {"video", video_extensions, segment_part},
    {"image", image_extensions, {}},
    {"markdown", markdown_extensions, heading_part},
    {"url", {}, route_part},
    {"app", {}, route_part},
    {"docx", docx_extensions, {}},
    {"xlsx", xlsx_extensions, {}},
    {"pptx", pptx_extensions, slide_part},
}};

// Matching is exact and case-sensitive, so "PDF" finds nothing. The pointer refers into the static
// table and needs no owner; null means the text is no kind.
const KindRules* find_kind(std::string_view kind) {
  const auto it = std::ranges::find(kind_rules, kind, &KindRules::kind);
  return it == kind_rules.end() ? nullptr : &*it;
}

constexpr std::array<std::string_view, 7> artifact_members = {"kind",        "source", "part", "viewport",
                                                              "fingerprint", "server", "seed"};
constexpr std::array<std::string_view, 2> file_source_members = {"file", "root"};
constexpr std::array<std::string_view, 1> url_source_members = {"url"};
constexpr std::array<std::string_view, 3> server_members = {"command", "readyUrl", "idleTimeoutMinutes"};
constexpr std::array<std::string_view, 2> seed_members = {"localStorage", "cookies"};
constexpr std::array<std::string_view, 3> viewports = {"desktop", "tablet", "phone"};

// The separator goes in front of each name after the first, so {".html", ".htm"} becomes ".html,
// .htm" with nothing trailing.
std::string joined(Names names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// ---- Small value checks ---------------------------------------------------

const Json* member(const Json& object, std::string_view name) {
  // On a JSON value that is not an object, find gives end(), so the answer is null just as for a
  // missing name. A member whose value is JSON null still counts as present and yields a pointer.
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Accepts null so that it can wrap member() directly; absent and wrongly typed members then look
// the same to the caller. The pointer refers into the JSON, which must outlive it.
const std::string* as_string(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// An integer written without fraction or exponent, within [low, high].
bool whole_number_within(const Json& value, std::uint64_t low, std::uint64_t high) {
  std::uint64_t number = 0;
  // Unsigned has to be tested first: is_number_integer is true for unsigned values too, and
  // reading one above 2^63-1 as int64_t would turn it negative.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_number = value.get<std::int64_t>();
    // Without this test the cast below would wrap -1 to 2^64-1, which would pass the lower bound.
    if (signed_number < 0) return false;
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    // A value written as 3.0 is stored as floating point and ends here, although it is numerically
    // whole.
    return false;
  }
  return number >= low && number <= high;
}

template <class Predicate>
bool any_scalar(std::string_view text, Predicate predicate) {
  // Predicates see decoded code points instead of bytes, so a character such as U+00A0, two bytes
  // in UTF-8, can be compared as one number.
  return std::ranges::any_of(text::Utf8Scalars(text), predicate);
}

bool has_white_space(std::string_view text) {
  return any_scalar(text, [](char32_t c) { return text::is_white_space(c); });
}

// Tab and line feed fall in the first range, DEL and the C1 controls in the second.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Characters a one-line shell command may not hide: controls, invisible
// separators, bidirectional and other format characters, tag characters.
bool is_hidden_command_character(char32_t c) {
  // The ordinary space U+0020 is outside these ranges, so "npm run dev" passes, while a line feed
  // is caught by is_control and keeps the command to one line.
  return is_control(c) || c == 0xA0 || c == 0xAD || c == 0x61C || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
         c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

using text::ascii_lowercase;
using text::is_ascii_alpha;
using text::is_ascii_digit;

// Every piece between separators, the empty ones included.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  // The pieces are views into the text, which must outlive them. "a//b" gives "a", "" and "b", and
  // an empty text gives one empty piece.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(separator, start);
    parts.push_back(text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
    if (found == std::string_view::npos) return parts;
    start = found + 1;
  }
}

// ---- Cookies -----------------------------------------------------------------

bool valid_cookie_text(const Json* value) {
  // A missing or non-string value fails, while an empty string passes. The semicolon is refused
  // because it separates attributes in a cookie header, where it would cut the text short.
  const std::string* text = as_string(value);
  return text != nullptr && text->find(';') == std::string::npos && !any_scalar(*text, is_control);
}

// Name and value are required and path is optional, so {"name": "a", "value": ""} passes. The
// answer is a plain bool because validate_seed reports one message for the whole list.
bool valid_cookie(const Json& cookie) {
  constexpr std::array<std::string_view, 3> cookie_members = {"name", "value", "path"};
  if (!cookie.is_object()) return false;
  for (auto it = cookie.begin(); it != cookie.end(); ++it) {
    // An unfamiliar member, such as "domain", fails the cookie instead of being ignored.
    if (std::ranges::find(cookie_members, it.key()) == cookie_members.end()) return false;
  }
  const std::string* name = as_string(member(cookie, "name"));
  if (name == nullptr || name->empty()) return false;
  const bool name_ok = std::ranges::all_of(
      *name, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_' || c == '.'; });
  if (!name_ok || !valid_cookie_text(member(cookie, "value"))) return false;
  // Presence is what counts: a path of JSON null enters this branch and fails as a non-string.
  if (const Json* path = member(cookie, "path")) {
    const std::string* text = as_string(path);
    if (text == nullptr || !text->starts_with('/') || !valid_cookie_text(path)) return false;
  }
  return true;
}

// ---- Sources -------------------------------------------------------------------

GraphResult<void> validate_file_source(const KindRules& rules, const Json& source) {
  if (auto keys = keys_within(source, file_source_members, "artifact.source"); !keys) return keys;
  // A null value stands in for a missing "file", so absent and mistyped take the same error route.
  // Both arms of the conditional below are const Json lvalues, so no temporary is made; that
  // matters because the returned view points into the value passed.
  static const Json absent;
  const Json* file_value = member(source, "file");
  const auto file = validate_relative_path(file_value ? *file_value : absent, "artifact.source.file");
  if (!file) return std::unexpected(file.error());

  // The last dot of the whole path is used, so "site/INDEX.HTML" yields ".html" and is found,
  // while "site.v2/index" yields ".v2/index" and matches no extension.
  const auto dot = file->rfind('.');
  const bool supported =
      dot != std::string_view::npos &&
      std::ranges::find(rules.extensions, ascii_lowercase(file->substr(dot))) != rules.extensions.end();
  if (!supported) {
    return refuse("artifact_type_unsupported", "artifact.source.file",
                  fmt::format("\"{}\" is not a supported {} file ({}).", *file, rules.kind, joined(rules.extensions)));
  }

  // Testing the pointer and not the value means that "root": null is also refused for kinds other
  // than website.
  const Json* root_value = member(source, "root");
  if (rules.kind != "website") {
    if (root_value != nullptr) {
      return refuse("artifact_field_unknown", "artifact.source.root", "Only websites take a site root.");
    }
    return {};
  }
  if (root_value == nullptr) {
    return refuse("artifact_root_required", "artifact.source.root",
                  "A website names its site root folder, the folder its pages, styles and scripts load from.");
  }
  auto root = validate_relative_path(*root_value, "artifact.source.root");
  if (!root) return std::unexpected(root.error());
  // Trailing slashes go so that "site/" and "site" behave alike. The loop cannot empty the folder,
  // because validate_relative_path has already refused blank text and a leading slash.
  std::string_view folder = *root;
  while (folder.ends_with('/')) folder.remove_suffix(1);
  // The character after the folder must be a slash; otherwise root "site" would accept
  // "site2/index.html". A root of "." stands for the thread folder itself and skips the prefix
  // test. The comparison is textual, so "./site" and "site" count as different folders.
  if (folder != "." && !(file->starts_with(folder) && file->substr(folder.size()).starts_with('/'))) {
    return refuse("artifact_entry_outside_root", "artifact.source.file",
                  "The website's entry file must sit inside its site root.");
  }
  return {};
}

GraphResult<void> validate_web_source(const KindRules& rules, const Json& source) {
  if (auto keys = keys_within(source, url_source_members, "artifact.source"); !keys) return keys;
  static const Json absent;
  const Json* url = member(source, "url");
  // A missing URL is passed on as null and fails as an empty text would. The last argument allows
  // https for kind "url" alone, which leaves "app" with plain http on a loopback host.
  return validate_url_allowing(url ? *url : absent, "artifact.source.url", rules.kind == "url");
}

}  // namespace

// ---- Public checks ---------------------------------------------------------------

std::span<const std::string_view> artifact_extensions(std::string_view kind) {
  const KindRules* rules = find_kind(kind);
  // An unknown kind and a URL-based kind both give an empty span, so callers cannot tell them
  // apart from this result.
  return rules == nullptr ? Names{} : rules->extensions;
}

bool is_file_artifact_kind(std::string_view kind) { return !artifact_extensions(kind).empty(); }

GraphResult<void> keys_within(const Json& object, Names accepted, std::string_view path, std::string_view code) {
  // Non-objects pass here, so a caller that needs an object has to test the type itself, as
  // validate_server and validate_seed do beforehand.
  if (!object.is_object()) return {};
  // The object is a std::map, so members come in ascending byte order.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    // With an empty accepted list the first member fails: an image part of {"page": 1} is refused
    // at "artifact.part.page", while {} passes.
    if (std::ranges::find(accepted, name) != accepted.end()) continue;
    return refuse(code, fmt::format("{}.{}", path, name),
                  fmt::format("Remove `{}`; {} accepts only {}.", name, path, joined(accepted)));
  }
  return {};
}

GraphResult<std::string_view> validate_relative_path(const Json& value, std::string_view path) {
  // The type test must come first, since get_ref throws when the stored type differs.
  if (!value.is_string() || text::is_blank(value.get_ref<const std::string&>())) {
    return refuse("artifact_path_invalid", path,
                  "Give a relative path inside the thread folder, such as site/index.html.");
  }
  const std::string_view text = value.get_ref<const std::string&>();
  // The explicit length of 3 is needed because the set contains a NUL, at which a plain C string
  // would end, losing both the NUL and the colon. Refusing backslash and colon rules out Windows
  // separators and drive prefixes on any platform.
  if (text.starts_with('/') || text.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) {
    return refuse("artifact_path_not_relative", path,
                  fmt::format("\"{}\" must be relative to the thread folder, such as site/index.html.", text));
  }
  // Segments are compared whole, so "a..b/x.md" passes. "a/../b.md" is refused even though it
  // would resolve inside the folder, because nothing is normalised here.
  if (std::ranges::any_of(split_on(text, '/'), [](std::string_view segment) { return segment == ".."; })) {
    return refuse("artifact_path_outside_thread", path,
                  fmt::format("\"{}\" leaves the thread folder. Keep artifacts inside it.", text));
  }
  // Length is counted in bytes, not characters, and tested last, so an overlong path containing
  // ".." reports the path escape instead.
  if (text.size() > 512) return refuse("artifact_path_invalid", path, "Artifact paths are limited to 512 bytes.");
  return text;
}

GraphResult<void> validate_url_allowing(const Json& value, std::string_view path, bool allow_https) {
  // Non-string values read as empty text, which has no scheme and fails the first refusal below.
  const std::string_view text = value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : "";
  // Must stay a named local: scheme and authority are views into it. The parser and the length
  // test still get the text as written.
  const std::string lowered = ascii_lowercase(text);
  std::string_view scheme;
  std::string_view authority;
  if (const auto separator = lowered.find("://"); separator != std::string::npos) {
    scheme = std::string_view(lowered).substr(0, separator);
    const std::string_view after = std::string_view(lowered).substr(separator + 3);
    authority = after.substr(0, after.find_first_of("/?#"));
  }
  // Only http and https texts can pass, so only they are parsed.
  const auto url = scheme == "http" || scheme == "https" ? text::parse_web_url(text) : std::nullopt;
  // The url test guards the dereference, since parsing may have produced nothing.
  const bool loopback = scheme == "http" && url && text::is_loopback(url->host);

  const bool scheme_ok = !authority.empty() && authority.find('@') == std::string_view::npos &&
                         (loopback || (allow_https && scheme == "https"));
  if (!scheme_ok) {
    return refuse("artifact_url_scheme", path,
                  allow_https ? "Use an https URL, or plain http only for localhost, 127.0.0.1 or [::1]."
                              : "A web app's address is plain http on localhost, 127.0.0.1 or [::1], such as "
                                "http://127.0.0.1:5173/.");
  }
  // A missing parse result can reach this point for https alone, because loopback already requires
  // a parsed URL.
  if (!url || url->has_username || url->has_password) {
    return refuse("artifact_url_invalid", path,
                  "Give a complete URL with a host, such as https://example.com/ or http://127.0.0.1:5173/.");
  }
  // Both limits apply to the text as given, not to the parsed form.
  if (text.size() > 2048 || has_white_space(text)) {
    return refuse("artifact_url_invalid", path, "Give one URL without spaces, at most 2048 bytes.");
  }
  return {};
}

GraphResult<void> validate_part(std::string_view kind, const Json& part) {
  constexpr std::string_view code = "artifact_part_invalid";
  // An unknown kind accepts no part members. Once keys_within has passed, a member belonging to
  // another kind cannot be present, so the checks below need not look at the kind again. A
  // non-object passes this function; validate_artifact tests for that before calling.
  const KindRules* rules = find_kind(kind);
  if (auto keys = keys_within(part, rules == nullptr ? Names{} : rules->part_members, "artifact.part", code); !keys) {
    return keys;
  }
  if (const Json* value = member(part, "route")) {
    const std::string* route = as_string(value);
    // The emptiness test has to precede front(). Routes opening with "//" or "/\" are refused
    // because URL resolution reads what follows as a host, so "//example.com" would leave the
    // site. "#/cart" passes and "pricing" does not.
    const bool ok = route != nullptr && !route->empty() && route->size() <= 2048 &&
                    std::string_view("/#?").find(route->front()) != std::string_view::npos &&
                    !route->starts_with("//") && !route->starts_with("/\\") && !has_white_space(*route);
    if (!ok) {
      return refuse(code, "artifact.part.route",
                    "A route starts with /, # or ? (for example /pricing or #/cart) and is at most 2048 bytes.");
    }
  }
  // 2^53-1 is 9007199254740991, the top of the range in which a double holds each integer exactly,
  // so the number survives readers that store JSON numbers as doubles.
  constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;
  if (const Json* page = member(part, "page"); page != nullptr && !whole_number_within(*page, 1, max_safe_integer)) {
    return refuse(code, "artifact.part.page", "A PDF page is a whole number from 1.");
  }
  if (const Json* slide = member(part, "slide");
      slide != nullptr && !whole_number_within(*slide, 1, max_safe_integer)) {
    return refuse(code, "artifact.part.slide", "A slide is a whole number from 1.");
  }
  const Json* start = member(part, "start");
  const Json* end = member(part, "end");
  // Either member alone brings in the check for both. Fractions are allowed, so start 0 with end
  // 12.5 passes, while equal times fail. The number tests come before get<double>, which throws on
  // other types.
  if (start != nullptr || end != nullptr) {
    const bool ok = start != nullptr && end != nullptr && start->is_number() && end->is_number() &&
                    start->get<double>() >= 0 && end->get<double>() > start->get<double>();
    if (!ok) {
      return refuse(code, "artifact.part", "A video segment needs start and end in seconds, with end after start.");
    }
  }
  if (const Json* heading = member(part, "heading")) {
    const std::string* text = as_string(heading);
    // The null test protects the two dereferences after it. The limit is 256 bytes, so text
    // outside ASCII reaches it with fewer characters.
    if (text == nullptr || text->size() > 256 || text::is_blank(*text)) {
      return refuse(code, "artifact.part.heading", "Give the heading text to open at.");
    }
  }
  return {};
}

GraphResult<void> validate_server(const Json& server) {
  constexpr std::string_view code = "artifact_server_invalid";
  if (!server.is_object()) return refuse(code, "artifact.server", "artifact.server must be an object with a command.");
  if (auto keys = keys_within(server, server_members, "artifact.server", code); !keys) return keys;

  const std::string* command = as_string(member(server, "command"));
  // A missing or non-string command becomes empty text and is refused as blank, which saves a
  // separate error.
  const std::string_view command_text = command != nullptr ? std::string_view(*command) : "";
  if (command_text.size() > 1024 || text::is_blank(command_text) ||
      any_scalar(command_text, is_hidden_command_character)) {
    return refuse(code, "artifact.server.command",
                  "Give one shell command line that starts the app in the thread folder, such as npm run dev.");
  }
  if (const Json* ready = member(server, "readyUrl")) {
    // With https not allowed, the address must be plain http on a loopback host. A failure keeps
    // its URL code instead of artifact_server_invalid, while the path still points at readyUrl.
    if (auto url = validate_url_allowing(*ready, "artifact.server.readyUrl", false); !url) {
      return url;
    }
  }
  // The upper limit is 24 * 60 minutes, one day. An absent member passes and no default is written
  // into the JSON here.
  if (const Json* idle = member(server, "idleTimeoutMinutes");
      idle != nullptr && !whole_number_within(*idle, 1, 1440)) {
    return refuse(code, "artifact.server.idleTimeoutMinutes",
                  "The idle timeout is a whole number of minutes from 1 to 1440 (default 60).");
  }
  return {};
}

GraphResult<void> validate_seed(std::string_view kind, const Json& seed) {
  constexpr std::string_view code = "artifact_seed_invalid";
  if (!seed.is_object()) {
    return refuse(code, "artifact.seed", "artifact.seed must be an object with localStorage and/or cookies.");
  }
  if (auto keys = keys_within(seed, seed_members, "artifact.seed", code); !keys) return keys;
  // The cap of 16 * 1024 bytes applies to the seed written out as JSON, so names, quotes and
  // brackets count too. It bounds the total, which the 64-entry limits below do not.
  if (json::write_value(seed).size() > 16384) {
    return refuse(code, "artifact.seed", "A starting state is at most 16 KiB. Keep test values small.");
  }
  if (const Json* storage = member(seed, "localStorage")) {
    // Iterating a JSON object yields its values without the keys, so the predicate tests what is
    // stored under each name. An empty object passes.
    const bool ok = storage->is_object() && storage->size() <= 64 &&
                    std::ranges::all_of(*storage, [](const Json& value) { return value.is_string(); });
    if (!ok) {
      return refuse(code, "artifact.seed.localStorage",
                    "localStorage is an object of at most 64 string values, such as {\"cart\": \"[]\"}.");
    }
  }
  if (const Json* cookies = member(seed, "cookies")) {
    // The kind is tested before the content, so even an empty cookie list is refused for a
    // website.
    if (kind != "app") {
      return refuse(code, "artifact.seed.cookies",
                    "Only web apps take seeded cookies; a website can seed localStorage.");
    }
    const bool ok = cookies->is_array() && cookies->size() <= 64 && std::ranges::all_of(*cookies, valid_cookie);
    if (!ok) {
      return refuse(code, "artifact.seed.cookies",
                    "cookies is a list of at most 64 {name, value, path?} objects; names use letters, digits, -, _ "
                    "and .");
    }
  }
  return {};
}

GraphResult<void> validate_artifact(const Json& artifact, bool require_fingerprint) {
  if (!artifact.is_object()) {
    return refuse("artifact_invalid", "artifact", "Artifact details must be one object with kind and source.");
  }
  if (auto keys = keys_within(artifact, artifact_members, "artifact"); !keys) return keys;

  // A missing or non-string kind becomes an empty view, which matches no row, so it gets the same
  // unsupported-kind error as an unknown word.
  const KindRules* rules = find_kind([&] {
    const std::string* kind = as_string(member(artifact, "kind"));
    return kind != nullptr ? std::string_view(*kind) : std::string_view();
  }());
  if (rules == nullptr) {
    return refuse("artifact_kind_unsupported", "artifact.kind",
                  fmt::format("Use one of {} for artifact.kind.", joined(artifact_kinds)));
  }
  const std::string_view kind = rules->kind;
  // Decides both which source check runs and how the fingerprint is treated.
  const bool file_kind = !rules->extensions.empty();

  const Json* source = member(artifact, "source");
  if (source == nullptr || !source->is_object()) {
    return refuse("artifact_source_invalid", "artifact.source", "Artifact details need a source object.");
  }
  if (auto checked = file_kind ? validate_file_source(*rules, *source) : validate_web_source(*rules, *source);
      !checked) {
    return checked;
  }

  // A part of JSON null is present and therefore refused; leaving the member out is the way to
  // have none.
  if (const Json* part = member(artifact, "part")) {
    if (!part->is_object()) return refuse("artifact_part_invalid", "artifact.part", "artifact.part must be an object.");
    if (auto checked = validate_part(kind, *part); !checked) return checked;
  }

  // Three cases: other kinds must not have a server, an app must have one, and an app's server is
  // then checked in detail.
  const Json* server = member(artifact, "server");
  if (kind != "app") {
    if (server != nullptr) {
      return refuse("artifact_field_unknown", "artifact.server", "Only web apps (kind app) take a server invoke.");
    }
  } else if (server == nullptr) {
    return refuse("artifact_server_required", "artifact.server",
                  "A web app names its server invoke: the command that starts it, such as "
                  "{\"command\": \"npm run dev\"}.");
  } else if (auto checked = validate_server(*server); !checked) {
    return checked;
  }

  if (const Json* seed = member(artifact, "seed")) {
    // This test covers the seed as a whole; validate_seed receives the kind as well because
    // cookies are narrower still.
    if (kind != "app" && kind != "website") {
      return refuse("artifact_field_unknown", "artifact.seed", "Only websites and web apps take a starting state.");
    }
    if (auto checked = validate_seed(kind, *seed); !checked) return checked;
  }

  if (const Json* viewport = member(artifact, "viewport")) {
    const std::string* text = as_string(viewport);
    // A wrong kind and an unknown size share one code, so "phone" on a pdf and "watch" on a
    // website give the same message.
    const bool ok = (kind == "website" || kind == "url" || kind == "app") && text != nullptr &&
                    std::ranges::find(viewports, *text) != viewports.end();
    if (!ok) {
      return refuse("artifact_viewport_invalid", "artifact.viewport",
                    "Only websites, web apps and URLs take a viewport: desktop, tablet or phone.");
    }
  }

  // A file kind needs a well-formed digest when one is required, and otherwise its fingerprint is
  // left unread. A URL-based kind must have none in either mode, even as JSON null. The digest is
  // checked for form and not compared with the file.
  const Json* fingerprint = member(artifact, "fingerprint");
  if (require_fingerprint && file_kind) {
    const std::string* text = as_string(fingerprint);
    if (text == nullptr || !text::is_digest_text(*text, "sha256:")) {
      return refuse("artifact_fingerprint_missing", "artifact.fingerprint",
                    "File artifacts are fingerprinted by Vostrek when submitted; resubmit the node.");
    }
  } else if (fingerprint != nullptr && !file_kind) {
    return refuse("artifact_field_unknown", "artifact.fingerprint", "URL and web app artifacts carry no fingerprint.");
  }
  return {};
}

GraphResult<void> validate_renderer_members(std::optional<std::string_view> renderer,
                                            std::span<const RendererMember> members, std::size_t edge_count) {
  if (!renderer) {
    // The data member itself serves as the predicate. The search stops at the first match, so a
    // layer with several artifact nodes names just one.
    const auto found = std::ranges::find_if(members, &RendererMember::has_artifact);
    if (found == members.end()) return {};
    return std::unexpected(GraphError::validation_issues({ValidationIssue(
        "artifact_node_outside_artifact_layer", "renderer",
        fmt::format("Node {} has artifact details. Put it alone in a layer whose renderer is \"artifact\", and open "
                    "that layer with a navigate action.",
                    found->id))}));
  }
  if (*renderer == "artifact") {
    // Membership is judged before edges, so a layer wrong in both respects reports its nodes.
    if (members.size() == 1 && members.front().has_artifact) {
      if (edge_count == 0) return {};
      return refuse("artifact_layer_edges", "edges", "An artifact layer has no edges.");
    }
    // A single member reaching this point must lack artifact details, since the branch above took
    // the other case. The suffix explains why a count of 1 is still refused; an empty layer
    // reports 0 nodes.
    const bool one_plain = members.size() == 1;
    return refuse("artifact_layer_member_count", "nodes",
                  fmt::format("An artifact layer holds exactly one node with artifact details; this one has {} "
                              "node(s){}.",
                              members.size(), one_plain ? " without artifact details" : ""));
  }
  // A present but empty renderer lands here too; only an absent one means a graph.
  return refuse(
      "layer_renderer_unsupported", "renderer",
      fmt::format("Unknown layer renderer \"{}\". Omit renderer for a graph, or use \"artifact\".", *renderer));
}

GraphResult<void> validate_layer_renderer(std::optional<std::string_view> renderer, std::span<const GraphNode> nodes,
                                          std::size_t edge_count) {
  // Nodes are reduced to the two facts the rule needs, which keeps the rule itself in
  // validate_renderer_members for callers that have no GraphNode objects.
  std::vector<RendererMember> members;
  members.reserve(nodes.size());
  for (const GraphNode& node : nodes) members.push_back({node.id.to_string(), node.artifact.has_value()});
  return validate_renderer_members(renderer, members, edge_count);
}

}  // namespace vostrek::graph
