#pragma once
// The graph server's one failure answer: a status and the body
// {"error":{"code","message"[,"issues"][,"path"][,"phase"]}}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"

namespace vostrek::http {
struct Response;
}

namespace vostrek::graph_server {

// The query language's contract error, as the search route hands it over:
// code and phase already in their JSON names.
struct [[nodiscard]] QueryContractError {
  std::string code;
  std::string phase;
  std::string path;
  std::string message;
};

struct [[nodiscard]] ApiError {
  std::uint16_t status = 500;
  std::string code;
  std::string message;
  std::optional<std::string> path;
  std::optional<std::string> phase;
  // Present (possibly one issue) for validation errors only.
  std::optional<std::vector<graph::ValidationIssue>> issues;
  // An outside service's own refusal, passed on as it came: this JSON text
  // is the body, and the members above are not written.
  std::optional<std::string> relayed_body;

  // Any status and code, for the errors a handler words itself.
  static ApiError make(std::uint16_t status, std::string_view code, std::string_view message);
  static ApiError invalid(std::string_view message);
  static ApiError conflict(std::string_view code, std::string_view message);
  static ApiError internal(std::string_view message);
  static ApiError query_contract(const QueryContractError& error);
  static ApiError search_unavailable();
  static ApiError capability_not_granted();
  static ApiError visual_assets_unavailable();
  static ApiError artifact_files_unavailable();
  static ApiError from(const graph::GraphError& error);
  // `status` with `json_text` (already checked to be JSON) as the body.
  static ApiError relayed(std::uint16_t status, std::string json_text);

  nlohmann::json body() const;
  // The answer at the edge: status, compact body, "application/json".
  http::Response response() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace vostrek::graph_server
