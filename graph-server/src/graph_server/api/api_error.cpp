/*
 * Turns failures into HTTP answers with a status, a code and a message. The named constructors and
 * from() fill an ApiError, body() builds its JSON under the key "error", and response() sends it.
 * A relayed error takes another path: it carries finished JSON text, which replaces the other
 * fields apart from the status.
 */
#include "graph_server/api/api_error.h"

#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/http/response.h"

namespace vostrek::graph_server {

ApiError ApiError::make(std::uint16_t status, std::string_view code, std::string_view message) {
  return ApiError{.status = status, .code = std::string(code), .message = std::string(message)};
}

ApiError ApiError::invalid(std::string_view message) { return make(422, "invalid_request", message); }

ApiError ApiError::conflict(std::string_view code, std::string_view message) { return make(409, code, message); }

ApiError ApiError::internal(std::string_view message) { return make(500, "internal", message); }

// Unlike the plain constructors, this one also passes on the path and the phase, so the caller can
// see where the query failed.
ApiError ApiError::query_contract(const QueryContractError& error) {
  auto out = make(422, error.code, error.message);
  out.path = error.path;
  out.phase = error.phase;
  return out;
}

ApiError ApiError::search_unavailable() {
  return make(503, "search_unavailable", "Graph search is temporarily unavailable.");
}

ApiError ApiError::capability_not_granted() {
  return make(403, "capability_not_granted", "This graph capability does not grant search access.");
}

ApiError ApiError::visual_assets_unavailable() {
  return make(503, "visual_assets_unavailable", "Visual assets are temporarily unavailable.");
}

ApiError ApiError::artifact_files_unavailable() {
  return make(503, "artifact_files_unavailable",
              "Vostrek cannot check artifact files right now. Try submitting the node again.");
}

// Maps the alternatives of a graph error: validation becomes 422, not found 404, forbidden 403,
// and the remaining kinds 500.
ApiError ApiError::from(const graph::GraphError& error) {
  using graph::GraphError;
  return std::visit(
      [&](const auto& variant) -> ApiError {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, GraphError::Validation>) {
          auto out = make(422, variant.code, variant.message);
          out.path = variant.path;
          // A single validation error also fills the issue list, so clients can read `issues` in
          // the same way for one problem or several.
          out.issues = std::vector{graph::ValidationIssue(variant.code, variant.path, variant.message)};
          return out;
        } else if constexpr (std::is_same_v<V, GraphError::ValidationIssues>) {
          // The core never builds an empty list; a fault there still answers.
          if (variant.issues.empty()) return internal(variant.message);
          const auto& first = variant.issues.front();
          // Code and path come from the first issue, while the message is the one for the whole
          // list. With two issues, the second appears only in `issues`.
          auto out = make(422, first.code, variant.message);
          out.path = first.path;
          out.issues = variant.issues;
          return out;
        } else if constexpr (std::is_same_v<V, GraphError::NotFound>) {
          return make(404, "not_found", variant.what);
        } else if constexpr (std::is_same_v<V, GraphError::Forbidden>) {
          return make(403, "forbidden", variant.what);
        } else {
          // Storage, Migration and Internal answer their display text.
          return internal(error.display());
        }
      },
      error.value());
}

// Code and message stay empty because body() and response() look at the relayed text first.
ApiError ApiError::relayed(std::uint16_t status, std::string json_text) {
  ApiError out{.status = status, .code = {}, .message = {}};
  out.relayed_body = std::move(json_text);
  return out;
}

nlohmann::json ApiError::body() const {
  // The text must be valid JSON, since parse throws on malformed input.
  if (relayed_body) return nlohmann::json::parse(*relayed_body);
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = code;
  inner["message"] = message;
  // Absent optional fields are left out of the object, not written as null.
  if (path) inner["path"] = *path;
  if (phase) inner["phase"] = *phase;
  if (issues) {
    auto list = nlohmann::json::array();
    for (const auto& issue : *issues) {
      list.push_back({{"code", issue.code}, {"message", issue.message}, {"path", issue.path}});
    }
    inner["issues"] = std::move(list);
  }
  return nlohmann::json{{"error", std::move(inner)}};
}

http::Response ApiError::response() const {
  // Sends the relayed text as it stands, without parsing it and writing it out again.
  if (relayed_body) return http::Response::json_text(status, *relayed_body);
  return http::Response::json(status, body());
}

}  // namespace vostrek::graph_server
