/*
 * Reads a search body through the JSON tables and supplies the two conversions they need by hand:
 * the parameter map and the target scope. Reader failures inside the body become one
 * invalid_request error that carries the reader's message and path.
 */
#include "graph/query/request.h"

#include <utility>

#include <fmt/format.h>

#include "graph/query/request_records.h"
#include "support/json/messages.h"
#include "support/json/record.h"

namespace vostrek::graph {

bool read_unique_parameters(json::Reader& in, QueryParameters& out) {
  if (in.kind() != json::Kind::object) return in.fail_invalid_type("an object with unique parameter names");
  // An entry left from before would be taken for a duplicate.
  out.clear();
  const json::Reader::Scope scope = in.enter();
  while (in.more(scope)) {
    const std::string_view name = in.take_key();
    // The slot is made before the value is read, so a repeated name is refused without reading its
    // second value, and the first value is not overwritten.
    auto [slot, inserted] = out.try_emplace(std::string(name));
    if (!inserted) return in.fail(fmt::format("duplicate parameter name `{}`", name));
    if (!in.read_any(slot->second)) return in.fail_in_member(name);
  }
  return in.leave(scope);
}

void write_parameters(json::Writer& out, const QueryParameters& parameters) {
  out.begin_object();
  for (const auto& [name, value] : parameters) {
    out.key(name);
    out.write_any(value);
  }
  out.end_object();
}

std::expected<QueryRequest, QueryError> parse_public_request_json(std::string_view body) {
  auto request = json::read_text<QueryRequest>(body);
  if (!request) {
    return std::unexpected(QueryError::make(QueryCode::invalid_request, "request", request.error().with_path()));
  }
  return std::move(*request);
}

}  // namespace vostrek::graph

namespace vostrek::json {

bool Codec<graph::TargetScope>::read(Reader& in, graph::TargetScope& out) {
  static constexpr std::string_view names[] = {"project", "thread"};
  if (in.kind() != Kind::string) return in.fail_invalid_type(phrase::variant_identifier);
  std::string_view name;
  in.read_string_view(name);
  if (name == names[0]) {
    out = graph::TargetScope::project;
  } else if (name == names[1]) {
    out = graph::TargetScope::thread;
  } else {
    // The match is exact and case counts, so "Project" ends here as an unknown variant.
    return in.fail(unknown_variant(name, names));
  }
  return true;
}

void Codec<graph::TargetScope>::write(Writer& out, graph::TargetScope scope) {
  out.write_string(scope == graph::TargetScope::project ? "project" : "thread");
}

}  // namespace vostrek::json
