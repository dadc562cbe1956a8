/*
 * Turns parts of a request into values, or into a Refusal with the status and text to answer. The
 * body readers hand out views into the request. The path readers go through param_text, which
 * looks the parameter up and checks its encoding, before any number is parsed. query_pairs splits
 * and decodes the query for read_query in the header, which then calls the detail functions to
 * parse values and word failures. Bad input comes back as the error side of std::expected, while a
 * parameter name the route lacks throws.
 */
#include "support/http/extract.h"

#include <fmt/format.h>

#include <boost/url/parse_query.hpp>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "support/json/messages.h"
#include "support/text/utf8.h"

namespace vostrek::http {

namespace {

// Explicit ASCII ranges keep the locale out of it, and bytes above 127 are refused.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// The size test must come first: with a shorter text the subtraction would wrap and substr would
// throw.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Rust's integer parse: optional sign (no '-' for unsigned), digits only.
template <class I>
std::optional<std::string> parse_integer(std::string_view text, I& out) {
  // The return value is the failure reason, so nullopt means success, and `out` is written only
  // then.
  if (text.empty()) return std::string("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
    // Refused by the sign alone, so even "-0" fails for an unsigned type.
    if (negative && !std::numeric_limits<I>::is_signed) return std::string("invalid digit found in string");
  }
  // Scanning before the conversion makes a stray character win over overflow: a number too long
  // for the type with an "x" at its end is reported as an invalid digit.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  }
  // from_chars takes '-' but not '+'; overflow shows as result_out_of_range.
  const std::string_view number = negative ? text : digits;
  I value{};
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // For a 32-bit signed type "2147483648" is too large and "-2147483649" too small; the sign picks
  // the wording.
  if (ec == std::errc::result_out_of_range) {
    return std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return std::string("invalid digit found in string");
  }
  out = value;
  return std::nullopt;
}

// Invalid UTF-8 becomes U+FFFD, as form decoding elsewhere does.
std::string lossy_utf8(std::string&& decoded) {
  // Valid text is moved out whole; only broken text pays for the rebuild below.
  if (text::is_valid_utf8(decoded)) return std::move(decoded);
  std::string_view bytes = decoded;
  std::string out;
  while (!bytes.empty()) {
    // Each step must consume at least one byte, for a bad sequence too, or the loop would not end.
    // One failed step yields one replacement character.
    const text::Utf8Step step = text::decode_front(bytes);
    if (step.scalar) {
      out.append(bytes.substr(0, step.length));
    } else {
      text::append_utf8(out, text::replacement_character);
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace

Response Refusal::response() const { return Response::text(status, text); }

Refusal unsupported_media_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

Refusal body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Refusal json_syntax(const json::ReadError& error) {
  return {400, "Failed to parse the request body as JSON: " + error.message_with_position()};
}

Refusal json_data(const json::ReadError& error) {
  return {422, "Failed to deserialize the JSON body into the target type: " + error.with_path()};
}

Refusal invalid_url(std::string_view reason) { return {400, fmt::format("Invalid URL: {}", reason)}; }

Refusal invalid_query(std::string_view reason) {
  return {400, fmt::format("Failed to deserialize query string: {}", reason)};
}

// Any kind other than syntax counts as a data error, so text that is well-formed JSON but does not
// fit the type gets 422 and not 400.
Refusal json_refusal(const json::ReadError& error) {
  return error.kind == json::ReadError::Kind::syntax ? json_syntax(error) : json_data(error);
}

bool is_json_content_type(std::string_view content_type) noexcept {
  // Without a ';' find gives npos and substr keeps the whole value. "application/problem+json;
  // charset=utf-8" is cut to "application/problem+json", whose subtype passes by its suffix.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  // The token test also refuses a second slash, as in "application/json/x", and a blank before the
  // type, since neither character is allowed in a token.
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  return iequals(subtype, "json") || ends_with_ci(subtype, "+json");
}

std::expected<std::string_view, Refusal> read_raw_body(const Request& request) {
  if (request.body_too_large) return std::unexpected(body_too_large());
  // A view into the request: it holds only while the request lives and its body is not changed.
  return std::string_view(request.body);
}

std::expected<std::string_view, Refusal> json_body_text(const Request& request) {
  const auto content_type = request.header("content-type");
  // Tested before the size, so an oversized body of the wrong type is answered with 415, not 413.
  if (!content_type || !is_json_content_type(*content_type)) return std::unexpected(unsupported_media_type());
  return read_raw_body(request);
}

namespace {

// The decoded text without a copy; it lives as long as the request.
std::expected<std::string_view, Refusal> param_text(const Request& request, std::string_view name) {
  const PathParam* param = request.param(name);
  if (param == nullptr) {
    // The handler asked for a parameter its pattern does not have.
    throw std::logic_error(fmt::format("no path parameter named {}", name));
  }
  // The message quotes the parameter's name, not its value, which is not valid text here.
  if (!param->valid_utf8) return std::unexpected(invalid_url(fmt::format("Invalid UTF-8 in `{}`", name)));
  return std::string_view(param->value);
}

}  // namespace

// Returns a copy, so the result may outlive the request.
std::expected<std::string, Refusal> path_text(const Request& request, std::string_view name) {
  auto text = param_text(request, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

std::expected<std::int64_t, Refusal> path_i64(const Request& request, std::string_view name) {
  auto text = param_text(request, name);
  if (!text) return std::unexpected(std::move(text.error()));
  std::int64_t value = 0;
  // A set optional is the failure. Its reason is dropped, and the refusal quotes the text instead.
  if (parse_integer(*text, value)) {
    if (request.params.size() <= 1) {
      return std::unexpected(invalid_url(fmt::format("Cannot parse `{}` to a `i64`", *text)));
    }
    // Counts from zero, so a bad second parameter is reported at index 1. The search needs no
    // bound because param_text has already found the name.
    std::size_t index = 0;
    while (request.params[index].name != name) ++index;
    return std::unexpected(
        invalid_url(fmt::format("Cannot parse value at index {} with value `{}` to a `i64`", index, *text)));
  }
  return value;
}

std::expected<std::int64_t, Refusal> path_id(const Request& request, std::string_view name,
                                             std::string_view type_name) {
  // Text that is no 64-bit integer keeps the parse refusal, which names it;
  // only a number of zero or less gets the id type's own text.
  auto value = path_i64(request, name);
  if (!value) return value;
  // "0" and "-3" end here; "abc" was refused above.
  if (*value <= 0) return std::unexpected(invalid_url(fmt::format("{} must be a positive integer", type_name)));
  return value;
}

std::expected<std::vector<std::pair<std::string, std::string>>, Refusal> query_pairs(const Request& request) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (request.query.empty()) return pairs;
  auto parsed = boost::urls::parse_query(request.query);
  if (!parsed) return std::unexpected(invalid_query("invalid percent-encoding"));
  boost::urls::encoding_opts options;
  // Only a literal '+' turns into a blank: "a+b%2Bc" decodes to "a b+c".
  options.space_as_plus = true;
  for (const auto param : *parsed) {
    // "a=1&&b=2": empty pieces carry nothing.
    if (param.key.empty() && !param.has_value) continue;
    std::string key;
    std::string value;
    param.key.decode(options, boost::urls::string_token::assign_to(key));
    // "a" and "a=" both give an empty value.
    if (param.has_value) param.value.decode(options, boost::urls::string_token::assign_to(value));
    // Checked after decoding, since escapes can produce any byte: "%FF" becomes U+FFFD. Repeated
    // names stay as separate pairs, which lets read_query refuse them.
    pairs.emplace_back(lossy_utf8(std::move(key)), lossy_utf8(std::move(value)));
  }
  return pairs;
}

namespace detail {

// parse_integer is local to this file, so the header's templates reach it through these overloads,
// chosen by the member's type.
std::optional<std::string> parse_query_value(std::string_view text, std::int64_t& out) {
  return parse_integer(text, out);
}
std::optional<std::string> parse_query_value(std::string_view text, std::uint64_t& out) {
  return parse_integer(text, out);
}
std::optional<std::string> parse_query_value(std::string_view text, std::int32_t& out) {
  return parse_integer(text, out);
}
std::optional<std::string> parse_query_value(std::string_view text, std::uint32_t& out) {
  return parse_integer(text, out);
}
std::optional<std::string> parse_query_value(std::string_view text, bool& out) {
  // Exact match only: "True", "1" and an empty value are refused and leave `out` alone.
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return std::string("provided string was not `true` or `false`");
  }
  return std::nullopt;
}
std::optional<std::string> parse_query_value(std::string_view text, std::string& out) {
  out = std::string(text);
  return std::nullopt;
}

std::string query_unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
  return json::unknown_field(name, expected);
}
std::string query_duplicate_field(std::string_view name) { return json::duplicate_field(name); }
std::string query_missing_field(std::string_view name) { return json::missing_field(name); }
// Gives for example "limit: invalid digit found in string", which invalid_query then puts behind
// its own prefix.
std::string query_value_failure(std::string_view name, std::string_view reason) {
  return fmt::format("{}: {}", name, reason);
}

}  // namespace detail

}  // namespace vostrek::http
