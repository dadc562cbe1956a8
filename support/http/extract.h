#pragma once
// Reading a handler's inputs, and the plain-text refusals when they do not
// read. Handlers read in this order so the first refusal is the one the
// client sees: path parameters, query string, headers, body; the token
// check comes after all of them.
//
//   auto id = http::path_id(req, "id", "NodeId");
//   if (!id) co_return id.error().response();
//   auto body = http::read_json_body<CreateInteractionRequest>(req);
//   if (!body) co_return body.error().response();
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/http/request.h"
#include "support/http/response.h"
#include "support/json/read_error.h"
#include "support/json/record.h"

namespace vostrek::http {

// A request refused before the handler's own work: status and plain text.
struct Refusal {
  unsigned status = 400;
  std::string text;

  Response response() const;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// ---- The fixed texts -----------------------------------------------------
Refusal unsupported_media_type();                   // 415
Refusal body_too_large();                           // 413
Refusal json_syntax(const json::ReadError& error);  // 400
Refusal json_data(const json::ReadError& error);    // 422
Refusal invalid_url(std::string_view reason);       // 400 "Invalid URL: …"
Refusal invalid_query(std::string_view reason);     // 400 "Failed to deserialize query string: …"
// From a json::ReadError of either kind.
Refusal json_refusal(const json::ReadError& error);

// "application/json" and any "application/*+json", parameters allowed.
bool is_json_content_type(std::string_view content_type) noexcept;

// ---- Bodies --------------------------------------------------------------
// The body as bytes (413 when over the route's limit).
[[nodiscard]] std::expected<std::string_view, Refusal> read_raw_body(const Request& request);
// The JSON content type, the limit, then the whole text as one T.
[[nodiscard]] std::expected<std::string_view, Refusal> json_body_text(const Request& request);

template <class T>
[[nodiscard]] std::expected<T, Refusal> read_json_body(const Request& request) {
  auto text = json_body_text(request);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = json::read_text<T>(*text);
  if (!value) return std::unexpected(json_refusal(value.error()));
  return std::move(*value);
}

// ---- Path parameters -----------------------------------------------------
// The decoded text (400 when it is not UTF-8).
[[nodiscard]] std::expected<std::string, Refusal> path_text(const Request& request, std::string_view name);
// A signed 64-bit decimal: optional sign, digits only, leading zeros
// allowed. The refusal names the text, and the segment's position when the
// route has more than one parameter.
[[nodiscard]] std::expected<std::int64_t, Refusal> path_i64(const Request& request, std::string_view name);
// As path_i64 (whose refusal names the text), then zero or less refused
// with "<type_name> must be a positive integer". Read the ids of a route in
// path order and stop at the first refusal, so a pair reports only its
// first bad segment.
[[nodiscard]] std::expected<std::int64_t, Refusal> path_id(const Request& request, std::string_view name,
                                                           std::string_view type_name);

// ---- Query strings -------------------------------------------------------
// Decoded name and value pairs in order ('+' is a blank). A string that does
// not decode is refused.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, Refusal> query_pairs(
    const Request& request);

// A typed form read from the query string, declared as a table:
//
//   struct HistoryQuery { std::optional<std::int64_t> before; std::uint64_t limit = 20; };
//   template <> struct http::QueryShape<HistoryQuery> {
//     static constexpr auto fields = http::query_fields(
//         http::query_field("beforeNodeId", &HistoryQuery::before),   // optional: absent is none
//         http::query_field("limit", &HistoryQuery::limit));           // plain: absent keeps the default
//   };
//   auto query = http::read_query<HistoryQuery>(req);
//
// Members are integers (signed and unsigned, 32 and 64 bits), bool, text,
// or std::optional of one. Refused with 400: a name the form does not know,
// a name given twice, a value that does not parse, and a member marked
// `required` that is absent. Names are case-sensitive.
template <class T>
struct QueryShape;

namespace detail {

// Parses one value; on failure the reason ("invalid digit found in string").
std::optional<std::string> parse_query_value(std::string_view text, std::int64_t& out);
std::optional<std::string> parse_query_value(std::string_view text, std::uint64_t& out);
std::optional<std::string> parse_query_value(std::string_view text, std::int32_t& out);
std::optional<std::string> parse_query_value(std::string_view text, std::uint32_t& out);
std::optional<std::string> parse_query_value(std::string_view text, bool& out);
std::optional<std::string> parse_query_value(std::string_view text, std::string& out);
template <class V>
std::optional<std::string> parse_query_value(std::string_view text, std::optional<V>& out) {
  V value{};
  auto failure = parse_query_value(text, value);
  if (!failure) out = std::move(value);
  return failure;
}

std::string query_unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
std::string query_duplicate_field(std::string_view name);
std::string query_missing_field(std::string_view name);
std::string query_value_failure(std::string_view name, std::string_view reason);

}  // namespace detail

template <class T, class V>
struct QueryField {
  std::string_view name;
  V T::*member;
  bool required = false;
};

template <class T, class V>
constexpr QueryField<T, V> query_field(std::string_view name, V T::*member) {
  return {name, member, false};
}
template <class T, class V>
constexpr QueryField<T, V> query_required(std::string_view name, V T::*member) {
  return {name, member, true};
}
template <class... F>
constexpr auto query_fields(F... fields) {
  return std::tuple<F...>{fields...};
}

template <class T>
[[nodiscard]] std::expected<T, Refusal> read_query(const Request& request) {
  auto pairs = query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  constexpr auto fields = QueryShape<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  T out{};
  bool seen[count > 0 ? count : 1] = {};
  for (const auto& [name, value] : *pairs) {
    std::optional<std::string> failure;
    bool known = false;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const std::size_t at = index++;
                if (known || field.name != name) return;
                known = true;
                if (seen[at]) {
                  failure = detail::query_duplicate_field(name);
                  return;
                }
                seen[at] = true;
                if (auto reason = detail::parse_query_value(value, out.*(field.member))) {
                  failure = detail::query_value_failure(name, *reason);
                }
              }(),
              ...);
        },
        fields);
    if (!known) {
      std::vector<std::string_view> names;
      std::apply([&](const auto&... field) { (names.push_back(field.name), ...); }, fields);
      return std::unexpected(invalid_query(detail::query_unknown_field(name, names)));
    }
    if (failure) return std::unexpected(invalid_query(*failure));
  }
  std::optional<std::string> missing;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const std::size_t at = index++;
              if (!missing && field.required && !seen[at]) missing = detail::query_missing_field(field.name);
            }(),
            ...);
      },
      fields);
  if (missing) return std::unexpected(invalid_query(*missing));
  return out;
}

}  // namespace vostrek::http
