#include "graph_server/search_index/query/execute.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <lbug.hpp>
#include <nlohmann/json.hpp>

#include "graph_server/search_index/query/candidates.h"
#include "graph_server/search_index/query/expressions.h"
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

// The visible values and identities of one statement row, and, when
// asked for, the values as normalised before any parameter is put back.
// Values past the identities only fed the endpoint index.
std::expected<NormalizedRow, QueryError> normalized_row(const graph::QueryPlan& plan,
                                                        const graph::QueryParameters& stand_ins,
                                                        const LoweredQuery& lowered, const EngineRow& row,
                                                        const value::EndpointIndex& endpoints, std::uint64_t hidden,
                                                        std::vector<json>* engine_values) {
  const auto& columns = plan.projection.columns;
  NormalizedRow out;
  out.values.reserve(columns.size());
  if (engine_values) engine_values->reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Where the lowering put the column: DISTINCT aggregates sit last.
    const std::size_t position = i < lowered.column_positions.size() ? lowered.column_positions[i] : i;
    // Not a row of the lowered statement; never read past it.
    if (position >= row.size()) return std::unexpected(engine_unusable());
    auto tagged = value::normalize_value(row[position], endpoints);
    if (!tagged) return std::unexpected(normalization_failure(tagged.error()));
    if (engine_values) engine_values->push_back(*tagged);
    out.values.push_back(restore_parameter_values(plan, columns[i].expression, std::move(*tagged), stand_ins));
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

// A parameter has one value in every row, so rows order and de-duplicate
// alike whether it stands in them as itself or as its type alone: two
// stand-ins of one parameter compare equal as two copies of its value do,
// and a null one stays null. Only the rows that are answered get the
// request's values, however many rows the query matched.
constexpr char stand_in_member[] = "vostrek_parameter";

graph::QueryParameters parameter_stand_ins(const graph::QueryParameters& parameters) {
  graph::QueryParameters out;
  for (const auto& [name, tagged] : parameters) {
    const auto type = tagged.is_object() ? tagged.find("type") : tagged.end();
    out.emplace(name, json{{"type", type != tagged.end() ? *type : json()}, {stand_in_member, name}});
  }
  return out;
}

// The compact bytes of each parameter a column uses, as it is answered.
std::map<std::string, std::uint64_t> answered_sizes(const graph::QueryPlan& plan,
                                                    const graph::QueryParameters& parameters) {
  std::set<std::string> used;
  for (const auto& column : plan.projection.columns) collect_expression_parameters(column.expression, used);
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& name : used) {
    const auto found = parameters.find(name);
    if (found == parameters.end()) continue;
    try {
      sizes.emplace(name, canonical_parameter(found->second).dump().size());
    } catch (const json::exception&) {
      // Encoding the row fails then, as it should.
    }
  }
  return sizes;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the request's values put into a value where their stand-ins stand:
// at least this many bytes when it is encoded.
std::uint64_t answered_bytes(const json& value, const std::map<std::string, std::uint64_t>& sizes) {
  std::uint64_t bytes = 0;
  if (value.is_object()) {
    if (const auto marked = value.find(stand_in_member); marked != value.end() && marked->is_string()) {
      const auto size = sizes.find(marked->get_ref<const std::string&>());
      return size == sizes.end() ? 0 : size->second;
    }
    for (const auto& member : value) bytes = saturating_sum(bytes, answered_bytes(member, sizes));
  } else if (value.is_array()) {
    for (const auto& element : value) bytes = saturating_sum(bytes, answered_bytes(element, sizes));
  }
  return bytes;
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

std::vector<std::uint64_t> repeated_hop_counts(const std::vector<EngineRow>& rows) {
  // (from, to, relationship) ids of every distinct first-hop row.
  std::set<std::array<std::string, 3>> hops;
  for (const auto& row : rows) {
    if (row.size() < 3 || row[0].isNull() || row[1].isNull() || row[2].isNull()) continue;
    hops.insert({row[0].toString(), row[1].toString(), row[2].toString()});
  }
  // From each node: how many rows start there, and how many of them over
  // each relationship id.
  struct Starts {
    std::uint64_t rows = 0;
    std::map<std::string_view, std::uint64_t> over;
  };
  std::map<std::string_view, Starts> starts;
  for (const auto& [from, to, relationship] : hops) {
    auto& at = starts[from];
    ++at.rows;
    ++at.over[relationship];
  }
  std::uint64_t second = 0;
  for (const auto& [from, to, relationship] : hops) {
    const auto next = starts.find(to);
    if (next == starts.end()) continue;
    const auto same = next->second.over.find(relationship);
    second += next->second.rows - (same == next->second.over.end() ? 0 : same->second);
  }
  return {hops.size(), second};
}

std::vector<std::uint64_t> expansion_prefix_counts(const ExpansionCount& count, const std::vector<EngineRow>& rows) {
  return count.from_first_hop ? repeated_hop_counts(rows) : hop_prefix_counts(rows, count.hops);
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
        for (const auto prefixes : expansion_prefix_counts(count, *rows)) {
          if (auto held = hold(prefixes); !held) return std::unexpected(std::move(held.error()));
        }
        next += count.hops;
        continue;
      }
      // Those were the rows of the first hop's own probe.
      if (count.from_first_hop) {
        if (auto held = hold(rows->size()); !held) return std::unexpected(std::move(held.error()));
        ++next;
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
  const auto sizes = answered_sizes(plan, parameters);
  // Without a parameter in any column the rows are answered as ordered.
  const bool stand_in = !sizes.empty();
  const auto stand_ins = parameter_stand_ins(parameters);
  std::vector<NormalizedRow> normalized;
  std::vector<std::vector<json>> engine_values(stand_in ? rows->size() : 0);
  normalized.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto kept = normalized_row(plan, stand_ins, *lowered, (*rows)[i], endpoints, hidden,
                               stand_in ? &engine_values[i] : nullptr);
    if (!kept) return std::unexpected(std::move(kept.error()));
    kept->source = i;
    normalized.push_back(std::move(*kept));
  }
  rows->clear();

  if (plan.projection.distinct) distinct_rows(normalized);
  order_rows(plan, normalized);

  std::vector<std::string> columns;
  columns.reserve(plan.projection.columns.size());
  for (const auto& column : plan.projection.columns) columns.push_back(column.name);
  const auto answered = [&](std::size_t i) -> std::expected<std::vector<json>, QueryError> {
    auto& row = normalized[i];
    if (!stand_in) return std::move(row.values);
    std::uint64_t carried = 0;
    for (const auto& value : row.values) carried = saturating_sum(carried, answered_bytes(value, sizes));
    // Too large alone, and never built: the request's values are text it
    // could encode, so the row encodes exactly when it does with stand-ins.
    if (carried > limits.encoded_result_bytes) {
      try {
        (void)json(row.values).dump();
      } catch (const json::exception&) {
        return std::unexpected(
            QueryError::make(QueryCode::invalid_engine_value, "result", "the result envelope could not be encoded"));
      }
      return std::unexpected(
          QueryError::make(QueryCode::result_row_too_large, "result", "a single row exceeds the encoded result cap"));
    }
    std::vector<json> values;
    values.reserve(plan.projection.columns.size());
    for (std::size_t c = 0; c < plan.projection.columns.size(); ++c) {
      values.push_back(restore_parameter_values(plan, plan.projection.columns[c].expression,
                                                std::move(engine_values[row.source][c]), parameters));
    }
    return values;
  };
  return bounded_outcome(std::move(columns), normalized.size(), answered, *limit, limits.encoded_result_bytes);
}

}  // namespace vostrek::graph_server::search_index::query
