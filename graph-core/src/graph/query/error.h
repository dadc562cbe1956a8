#pragma once
// What a graph query tells its caller went wrong: a stable code, the phase
// it follows from, the offending member of the request or result, and one
// sentence. Answered with status 422 whatever the phase.
#include <string>
#include <string_view>

namespace vostrek::graph {

// In this order: the order fixes the phase of each code.
enum class QueryPhase { envelope, parse, plan, authorize, execute, normalize, encode };

enum class QueryCode {
  invalid_request,
  unsupported_query_contract_version,
  query_bytes_exceeded,
  query_syntax_invalid,
  query_construct_forbidden,
  query_construct_unsupported,
  unknown_label,
  unknown_relationship_type,
  unknown_property,
  dynamic_schema_forbidden,
  query_type_mismatch,
  duplicate_output_column,
  invalid_aggregate,
  ast_depth_exceeded,
  variable_limit_exceeded,
  pattern_part_limit_exceeded,
  traversal_limit_exceeded,
  row_limit_exceeded,
  inaccessible_or_missing,
  scope_not_granted,
  foreign_draft,
  query_cancelled,
  wall_time_exceeded,
  examined_expansions_exceeded,
  intermediate_rows_exceeded,
  invalid_engine_value,
  heterogeneous_list,
  integer_overflow,
  duplicate_record_field,
  result_row_too_large,
};

// The wire texts: "envelope", ...; "invalid_request", ...
std::string_view to_string(QueryPhase phase) noexcept;
std::string_view to_string(QueryCode code) noexcept;
// The phase a code raises in; the parser alone overrides it afterwards.
QueryPhase phase_of(QueryCode code) noexcept;

struct QueryError {
  QueryCode code = QueryCode::invalid_request;
  QueryPhase phase = QueryPhase::envelope;
  // Dotted member names with zero-based indexes: "query.return[0]".
  std::string path;
  // One sentence without a final full stop.
  std::string message;

  // The phase follows from the code.
  static QueryError make(QueryCode code, std::string path, std::string message);

  friend bool operator==(const QueryError&, const QueryError&) = default;
};

}  // namespace vostrek::graph
