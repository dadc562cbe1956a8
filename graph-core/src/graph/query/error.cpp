/*
 * Maps query codes and phases to their wire texts and derives a code's phase from its position in
 * the enum. The lookups and phase_of() all work on the enumerator's number, so the two text
 * tables, the block bounds and the enum declarations have to change together. QueryError::make()
 * goes through phase_of(), so a caller gives only the code.
 */
#include "graph/query/error.h"

#include <array>
#include <utility>

namespace vostrek::graph {

namespace {

constexpr std::array<std::string_view, 7> phase_texts = {"envelope", "parse",     "plan",  "authorize",
                                                         "execute",  "normalize", "encode"};

// Entry i is the text of the enumerator numbered i; a swapped pair would still compile and send
// the wrong text.
constexpr std::array<std::string_view, 30> code_texts = {
    "invalid_request",
    "unsupported_query_contract_version",
    "query_bytes_exceeded",
    "query_syntax_invalid",
    "query_construct_forbidden",
    "query_construct_unsupported",
    "unknown_label",
    "unknown_relationship_type",
    "unknown_property",
    "dynamic_schema_forbidden",
    "query_type_mismatch",
    "duplicate_output_column",
    "invalid_aggregate",
    "ast_depth_exceeded",
    "variable_limit_exceeded",
    "pattern_part_limit_exceeded",
    "traversal_limit_exceeded",
    "row_limit_exceeded",
    "inaccessible_or_missing",
    "scope_not_granted",
    "foreign_draft",
    "query_cancelled",
    "wall_time_exceeded",
    "examined_expansions_exceeded",
    "intermediate_rows_exceeded",
    "invalid_engine_value",
    "heterogeneous_list",
    "integer_overflow",
    "duplicate_record_field",
    "result_row_too_large",
};

}  // namespace

// A value outside the enum makes at() throw, which under noexcept ends the program instead of
// reading past the table.
std::string_view to_string(QueryPhase phase) noexcept { return phase_texts.at(static_cast<std::size_t>(phase)); }

std::string_view to_string(QueryCode code) noexcept { return code_texts.at(static_cast<std::size_t>(code)); }

QueryPhase phase_of(QueryCode code) noexcept {
  // Codes run in blocks per phase: 3 envelope, 3 parse, 12 plan,
  // 3 authorize, 4 execute, 4 normalize, then encode.
  const auto index = static_cast<int>(code);
  // Each bound is the running sum of the block sizes: 3, 6, 18, 21, 25, 29. So row_limit_exceeded,
  // number 17, is still plan, and inaccessible_or_missing, number 18, is authorize.
  if (index < 3) return QueryPhase::envelope;
  if (index < 6) return QueryPhase::parse;
  if (index < 18) return QueryPhase::plan;
  if (index < 21) return QueryPhase::authorize;
  if (index < 25) return QueryPhase::execute;
  if (index < 29) return QueryPhase::normalize;
  return QueryPhase::encode;
}

QueryError QueryError::make(QueryCode code, std::string path, std::string message) {
  return QueryError{.code = code, .phase = phase_of(code), .path = std::move(path), .message = std::move(message)};
}

}  // namespace vostrek::graph
