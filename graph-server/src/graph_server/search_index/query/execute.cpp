#include "graph_server/search_index/query/execute.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <lbug.hpp>
#include <nlohmann/json.hpp>

#include "graph_server/search_index/query/candidates.h"
#include "graph_server/search_index/query/lower.h"
#include "graph_server/search_index/query/ordering.h"
#include "graph_server/search_index/query/parameters.h"
#include "graph_server/search_index/statements.h"
#include "graph_server/search_index/value.h"

namespace vostrek::graph_server::search_index::query {

namespace {

using graph::QueryCode;
using graph::QueryError;
using nlohmann::json;

QueryError wall_time_exceeded() {
  return QueryError::make(QueryCode::wall_time_exceeded, "budget.wall_time_ms",
                          "the query exceeded its wall-time budget");
}

QueryError engine_unusable() {
  return QueryError::make(QueryCode::invalid_engine_value, "result",
                          "the search engine could not produce a valid v1 result");
}

QueryError parameter_error(QueryCode code, const std::string& name, std::string message) {
  return QueryError::make(code, "parameters." + name, std::move(message));
}

// An optional "+", then one or more ASCII digits, nothing else, no overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Every run gets its own copy: the engine takes the parameters over.
EngineParameters copied(const std::vector<std::pair<std::string, lbug::common::Value>>& parameters) {
  EngineParameters out;
  for (const auto& [name, value] : parameters) out.insert_or_assign(name, std::make_unique<lbug::common::Value>(value));
  return out;
}

std::expected<std::vector<EngineRow>, QueryError> run(lbug::main::Connection& connection, const std::string& statement,
                                                      const LoweredQuery& lowered) {
  auto rows = worker_rows_with(connection, statement, copied(lowered.parameters));
  if (!rows) return std::unexpected(engine_failure(rows.error()));
  return std::move(*rows);
}

// A probe without its projection and LIMIT: the MATCH and WHERE that decide
// its rows. Probes hold no literal text, so the last RETURN starts the tail.
std::string_view match_and_conditions(std::string_view probe) {
  const auto at = probe.rfind(" RETURN ");
  return at == std::string_view::npos ? probe : probe.substr(0, at);
}

// The visible values and identities of one statement row. Values past the
// identities only fed the endpoint index.
std::expected<NormalizedRow, QueryError> normalized_row(const graph::QueryPlan& plan,
                                                        const graph::QueryParameters& parameters,
                                                        const LoweredQuery& lowered, const EngineRow& row,
                                                        const value::EndpointIndex& endpoints, std::uint64_t hidden) {
  const auto& columns = plan.projection.columns;
  NormalizedRow out;
  out.values.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Where the lowering put the column: DISTINCT aggregates sit last.
    const std::size_t position = i < lowered.column_positions.size() ? lowered.column_positions[i] : i;
    // Not a row of the lowered statement; never read past it.
    if (position >= row.size()) return std::unexpected(engine_unusable());
    auto tagged = value::normalize_value(row[position], endpoints);
    if (!tagged) return std::unexpected(normalization_failure(tagged.error()));
    out.values.push_back(restore_parameter_values(plan, columns[i].expression, std::move(*tagged), parameters));
  }
  const std::size_t first = columns.size();
  if (row.size() < first || row.size() - first < hidden) return std::unexpected(engine_unusable());
  out.identities.reserve(hidden);
  for (std::size_t j = 0; j < hidden; ++j) {
    auto identity = matched_identity(row[first + j]);
    if (!identity) return std::unexpected(std::move(identity.error()));
    out.identities.push_back(std::move(*identity));
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> hop_prefix_counts(const std::vector<EngineRow>& rows, std::size_t hops) {
  std::vector<std::uint64_t> counts;
  for (std::size_t hop = 1; hop <= hops; ++hop) {
    // Ids of the prefix's nodes and relationships, in row order.
    const std::size_t width = 2 * hop + 1;
    std::set<std::vector<std::string>> prefixes;
    for (const auto& row : rows) {
      if (row.size() < width || row[width - 2].isNull()) continue;
      std::vector<std::string> prefix;
      prefix.reserve(width);
      for (std::size_t i = 0; i < width; ++i) prefix.push_back(row[i].toString());
      prefixes.insert(std::move(prefix));
    }
    counts.push_back(prefixes.size());
  }
  return counts;
}

QueryError engine_failure(const ChainedError& failure) {
  const std::string text = failure.full();
  for (const std::string_view mark : {"nterrupt", "imeout", "deadline"}) {
    if (text.find(mark) != std::string::npos) return wall_time_exceeded();
  }
  return engine_unusable();
}

std::expected<void, QueryError> require_not_cancelled(const QueryCancellation& cancellation) {
  if (cancellation.is_cancelled()) {
    return std::unexpected(
        QueryError::make(QueryCode::query_cancelled, "budget.cancellation", "the query was cancelled"));
  }
  return {};
}

std::uint64_t hidden_identity_count(const graph::QueryPlan& plan) {
  const auto& columns = plan.projection.columns;
  if (std::ranges::any_of(columns, [](const graph::Column& column) { return column.expression.has_aggregate(); })) {
    return 0;
  }
  std::uint64_t count = 0;
  for (const auto& part : plan.parts) count += part.nodes.size() + part.relationships.size();
  return count;
}

std::expected<std::string, QueryError> matched_identity(const lbug::common::Value& value) {
  if (value.isNull() || value.getDataType().getLogicalTypeID() != lbug::common::LogicalTypeID::STRING) {
    return std::unexpected(
        QueryError::make(QueryCode::invalid_engine_value, "result", "matched identity was not a stable string"));
  }
  return value.getValue<std::string>();
}

std::expected<std::uint64_t, QueryError> row_limit(const graph::QueryPlan& plan,
                                                   const graph::QueryParameters& parameters,
                                                   const graph::QueryLimits& limits) {
  std::uint64_t rows = limits.default_result_rows;
  if (plan.limit) {
    if (const auto* given = std::get_if<graph::LimitRows>(&*plan.limit)) {
      rows = given->rows;
    } else {
      const auto& name = std::get<graph::LimitParameter>(*plan.limit).name;
      const auto found = parameters.find(name);
      if (found == parameters.end()) {
        return std::unexpected(
            parameter_error(QueryCode::invalid_request, name,
                            fmt::format("the query uses ${} but the request does not supply it", name)));
      }
      // Read again whatever preflight found; the "type" was its concern.
      const auto value = found->second.is_object() ? found->second.find("value") : found->second.end();
      if (value == found->second.end() || !value->is_string()) {
        return std::unexpected(
            parameter_error(QueryCode::query_type_mismatch, name, "a LIMIT parameter is a tagged integer"));
      }
      const auto parsed = unsigned_decimal(value->get_ref<const std::string&>());
      if (!parsed) {
        return std::unexpected(
            parameter_error(QueryCode::query_type_mismatch, name, "a LIMIT parameter is a nonnegative integer"));
      }
      rows = *parsed;
    }
  }
  if (rows > limits.max_result_rows) {
    return std::unexpected(QueryError::make(QueryCode::row_limit_exceeded, "query.limit",
                                            fmt::format("LIMIT may not exceed {}", limits.max_result_rows)));
  }
  return rows;
}

std::expected<QueryOutcome, QueryError> execute(lbug::main::Connection& connection, const graph::QueryPlan& plan,
                                                const graph::QueryParameters& parameters, graph::SearchTarget target,
                                                const graph::QueryLimits& limits,
                                                const QueryCancellation& cancellation) {
  if (auto live = require_not_cancelled(cancellation); !live) return std::unexpected(std::move(live.error()));
  auto lowered = lower(plan, parameters, target, limits.examined_expansions, limits.intermediate_rows);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  const auto limit = row_limit(plan, parameters, limits);
  if (!limit) return std::unexpected(limit.error());

  // Small probes first, so that a pattern that fans out too far fails
  // before the full match is built.
  std::uint64_t examined = 0;
  const auto hold = [&](std::uint64_t count) -> std::expected<void, QueryError> {
    examined = count > std::numeric_limits<std::uint64_t>::max() - examined ? std::numeric_limits<std::uint64_t>::max()
                                                                            : examined + count;
    if (examined > limits.examined_expansions) {
      return std::unexpected(QueryError::make(
          QueryCode::examined_expansions_exceeded, "budget.examined_expansions",
          fmt::format("the query examined more than {} relationship expansions", limits.examined_expansions)));
    }
    if (count > limits.intermediate_rows) {
      return std::unexpected(
          QueryError::make(QueryCode::intermediate_rows_exceeded, "budget.intermediate_rows",
                           fmt::format("the query produced more than {} intermediate rows", limits.intermediate_rows)));
    }
    return {};
  };
  const auto& probes = lowered->expansion_probes;
  auto counted = lowered->expansion_counts.begin();
  for (std::size_t next = 0; next < probes.size();) {
    if (auto live = require_not_cancelled(cancellation); !live) return std::unexpected(std::move(live.error()));
    // One statement for every prefix of the part, unless it reaches its
    // guard: then the part's probes run one by one.
    if (counted != lowered->expansion_counts.end() && counted->first_probe == next) {
      const auto& count = *counted++;
      auto rows = run(connection, count.statement, *lowered);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->size() <= limits.examined_expansions) {
        for (const auto prefixes : hop_prefix_counts(*rows, count.hops)) {
          if (auto held = hold(prefixes); !held) return std::unexpected(std::move(held.error()));
        }
        next += count.hops;
        continue;
      }
    }
    auto rows = run(connection, probes[next], *lowered);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (auto held = hold(rows->size()); !held) return std::unexpected(std::move(held.error()));
    ++next;
  }

  // The whole-pattern probe of a one-part query matches exactly the rows of
  // the work probe and has already been held to the intermediate rows: the
  // work probe cannot fail then, and each statement costs milliseconds.
  if (lowered->expansion_probes.empty() ||
      match_and_conditions(lowered->expansion_probes.back()) != match_and_conditions(lowered->work_probe)) {
    auto matched = run(connection, lowered->work_probe, *lowered);
    if (!matched) return std::unexpected(std::move(matched.error()));
    if (auto live = require_not_cancelled(cancellation); !live) return std::unexpected(std::move(live.error()));
    if (matched->size() > limits.intermediate_rows) {
      return std::unexpected(QueryError::make(
          QueryCode::intermediate_rows_exceeded, "budget.intermediate_rows",
          fmt::format("the query matched more than {} rows before ordering", limits.intermediate_rows)));
    }
  }

  auto rows = run(connection, lowered->statement, *lowered);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto live = require_not_cancelled(cancellation); !live) return std::unexpected(std::move(live.error()));

  // Every node of the whole result names relationship ends in any row.
  value::EndpointIndex endpoints;
  for (const auto& row : *rows) {
    for (const auto& value : row) {
      if (auto indexed = value::index_endpoint_nodes(value, endpoints); !indexed) {
        return std::unexpected(normalization_failure(indexed.error()));
      }
    }
  }

  const std::uint64_t hidden = hidden_identity_count(plan);
  std::vector<NormalizedRow> normalized;
  normalized.reserve(rows->size());
  for (const auto& row : *rows) {
    auto kept = normalized_row(plan, parameters, *lowered, row, endpoints, hidden);
    if (!kept) return std::unexpected(std::move(kept.error()));
    normalized.push_back(std::move(*kept));
  }
  rows->clear();

  if (plan.projection.distinct) distinct_rows(normalized);
  order_rows(plan, normalized);

  std::vector<std::string> columns;
  columns.reserve(plan.projection.columns.size());
  for (const auto& column : plan.projection.columns) columns.push_back(column.name);
  std::vector<std::vector<json>> values;
  values.reserve(normalized.size());
  for (auto& row : normalized) values.push_back(std::move(row.values));
  return bounded_outcome(std::move(columns), std::move(values), *limit, limits.encoded_result_bytes);
}

}  // namespace vostrek::graph_server::search_index::query
