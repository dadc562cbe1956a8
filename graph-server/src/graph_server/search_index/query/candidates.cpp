#include "graph_server/search_index/query/candidates.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <lbug.hpp>

#include "graph_server/search_index/statements.h"
#include "support/text/case.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::graph_server::search_index {

namespace {

using lbug::common::LogicalType;
using lbug::common::StructField;
using lbug::common::Value;

LogicalType record_type() {
  std::vector<StructField> fields;
  for (const char* name : {"id", "name", "aliases", "metadata"}) fields.emplace_back(name, LogicalType::STRING());
  return LogicalType::STRUCT(std::move(fields));
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += separator;
    out += texts[i];
  }
  return out;
}

// Every alias enclosed in bars, so that "|alias|" matches one whole alias;
// no aliases at all give "||".
std::string alias_text(const std::vector<std::string>& aliases) { return "|" + join(aliases, "|") + "|"; }

std::string metadata_text(const graph::TextCandidate& candidate) {
  return fmt::format("{} {} {} {}", candidate.description, join(candidate.categories, " "), join(candidate.tags, " "),
                     join(candidate.use_cases, " "));
}

Value engine_record(const LogicalType& type, const graph::TextCandidate& candidate) {
  std::vector<std::unique_ptr<Value>> fields;
  fields.reserve(4);
  fields.push_back(std::make_unique<Value>(candidate.id));
  fields.push_back(std::make_unique<Value>(text::lowercase_full(candidate.name)));
  fields.push_back(std::make_unique<Value>(text::lowercase_full(alias_text(candidate.aliases))));
  fields.push_back(std::make_unique<Value>(text::lowercase_full(metadata_text(candidate))));
  return Value(type.copy(), std::move(fields));
}

std::unique_ptr<Value> engine_records(const std::vector<graph::TextCandidate>& candidates) {
  const LogicalType type = record_type();
  std::vector<std::unique_ptr<Value>> records;
  records.reserve(candidates.size());
  for (const auto& candidate : candidates) records.push_back(std::make_unique<Value>(engine_record(type, candidate)));
  return std::make_unique<Value>(LogicalType::LIST(type.copy()), std::move(records));
}

// Runs of Unicode white space separate tokens; none at either end.
std::vector<std::string> tokens_of(std::string_view phrase) {
  std::vector<std::string> tokens;
  std::string current;
  const text::Utf8Scalars scalars(phrase);
  for (auto it = scalars.begin(); it != scalars.end(); ++it) {
    if (it.well_formed() && text::is_white_space(*it)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(phrase.substr(it.offset(), it.length()));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string statement_for(std::size_t tokens, std::uint64_t limit) {
  std::string score =
      "CASE WHEN candidate.name = $phrase OR candidate.aliases CONTAINS $aliasPhrase THEN 1000 ELSE 0 END";
  std::string filter;
  for (std::size_t i = 0; i < tokens; ++i) {
    score += fmt::format(
        " + CASE WHEN candidate.name = $token{0} OR candidate.aliases CONTAINS $alias{0} THEN 100 "
        "WHEN candidate.name CONTAINS $token{0} OR candidate.aliases CONTAINS $token{0} THEN 50 ELSE 10 END",
        i);
    filter += fmt::format(
        "{0}(candidate.name CONTAINS $token{1} OR candidate.aliases CONTAINS $token{1} OR "
        "candidate.metadata CONTAINS $token{1})",
        i == 0 ? " WHERE " : " AND ", i);
  }
  return fmt::format(
      "UNWIND $records AS candidate WITH candidate{} RETURN candidate.id, {} AS score "
      "ORDER BY score DESC, candidate.id ASC LIMIT {}",
      filter, score, limit);
}

}  // namespace

std::expected<std::vector<graph::TextCandidate>, ChainedError> discover_candidates(
    lbug::main::Connection& connection, const std::vector<graph::TextCandidate>& candidates, std::string_view phrase,
    std::uint64_t limit) {
  if (candidates.empty()) return std::vector<graph::TextCandidate>{};

  const std::string lowered = text::lowercase_full(phrase);
  const auto tokens = tokens_of(lowered);
  EngineParameters parameters;
  parameters.emplace("records", engine_records(candidates));
  parameters.emplace("phrase", std::make_unique<Value>(lowered));
  parameters.emplace("aliasPhrase", std::make_unique<Value>("|" + lowered + "|"));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    parameters.emplace(fmt::format("token{}", i), std::make_unique<Value>(tokens[i]));
    parameters.emplace(fmt::format("alias{}", i), std::make_unique<Value>("|" + tokens[i] + "|"));
  }

  auto rows = worker_rows_with(connection, statement_for(tokens.size(), limit), std::move(parameters));
  if (!rows) return std::unexpected(std::move(rows.error()));

  // A later candidate of the same id replaces an earlier one.
  std::unordered_map<std::string_view, const graph::TextCandidate*> by_id;
  by_id.reserve(candidates.size());
  for (const auto& candidate : candidates) by_id.insert_or_assign(candidate.id, &candidate);

  std::vector<graph::TextCandidate> ranked;
  ranked.reserve(rows->size());
  for (const auto& row : *rows) {
    if (row.empty() || row.front().isNull() ||
        row.front().getDataType().getLogicalTypeID() != lbug::common::LogicalTypeID::STRING) {
      return std::unexpected(ChainedError("catalog engine returned invalid candidate"));
    }
    const auto found = by_id.find(row.front().getValue<std::string>());
    if (found == by_id.end()) return std::unexpected(ChainedError("catalog engine returned unknown candidate"));
    ranked.push_back(*found->second);
  }
  return ranked;
}

graph::QueryError normalization_failure(const value::NormalizeFailure& failure) {
  using graph::QueryCode;
  using value::NormalizeFailureKind;
  switch (failure.kind) {
    case NormalizeFailureKind::heterogeneous_list:
      return graph::QueryError::make(QueryCode::heterogeneous_list, "result",
                                     "the search engine returned a list without one recursive element type");
    case NormalizeFailureKind::integer_overflow:
      return graph::QueryError::make(QueryCode::integer_overflow, "result",
                                     "the search engine returned an integer outside signed 64-bit range");
    case NormalizeFailureKind::duplicate_record_field:
      return graph::QueryError::make(QueryCode::duplicate_record_field, "result",
                                     "the search engine returned a record with a duplicate field");
    case NormalizeFailureKind::invalid_engine_value:
      break;
  }
  return graph::QueryError::make(QueryCode::invalid_engine_value, "result",
                                 "the search engine returned a value outside the v1 wire algebra");
}

}  // namespace vostrek::graph_server::search_index
