#pragma once
// The body of a graph search and its preflight: read strictly, the limits
// narrowed by its budget, the version and target checked, the query parsed
// and planned against its parameters. No engine, no store, no reader.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "graph/query/error.h"
#include "graph/query/limits.h"
#include "graph/query/plan.h"

namespace vostrek::graph {

// The text of the contract this store serves.
inline constexpr std::string_view query_contract_identifier = "vostrek.graph-query 1";
inline constexpr std::uint32_t query_contract_version = 1;

enum class TargetScope { project, thread };

struct RequestTarget {
  std::int64_t id = 0;
  TargetScope scope = TargetScope::thread;

  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

// Parameter values by name, in byte order of the names.
using QueryParameters = std::map<std::string, nlohmann::json>;

struct QueryRequest {
  std::uint32_t query_contract_version = 0;
  std::optional<RequestTarget> target;
  std::string query;
  QueryParameters parameters;
  QueryBudget budget;

  friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

// A request that passed preflight; binding it to the reader's permit sets
// the request's target to the authorized one.
struct PreparedQuery {
  QueryRequest request;
  QueryPlan plan;
  QueryLimits limits;
};

// "invalid_request" at "request" with the reader's message on any failure.
[[nodiscard]] std::expected<QueryRequest, QueryError> parse_public_request_json(std::string_view body);

// The query fields after the version check: blank query, parameter names,
// parse, parameter descriptors, uses against supplies.
[[nodiscard]] std::expected<QueryPlan, QueryError> plan_query_fields_after_version(std::string_view query,
                                                                                   const QueryParameters& parameters,
                                                                                   const QueryLimits& limits);

// Pure: bytes to a prepared query or the first error.
[[nodiscard]] std::expected<PreparedQuery, QueryError> preflight_public_request_json(std::string_view body);

}  // namespace vostrek::graph
