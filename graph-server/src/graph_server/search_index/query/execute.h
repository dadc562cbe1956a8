#pragma once
// One graph query run as a job on the index worker, under its budget: the
// plan lowered, the expansion probes and the work probe counted against the
// budget, the statement run, every value normalised, DISTINCT and ORDER BY
// applied by the program, and the rows cut to the row limit and the size
// cap. `DodovadSearchIndex::execute_prepared` submits it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "graph/query/error.h"
#include "graph/query/limits.h"
#include "graph/query/plan.h"
#include "graph/query/request.h"
#include "graph/search_index.h"
#include "graph_server/search_index/chained_error.h"
#include "graph_server/search_index/query/cancellation.h"
#include "graph_server/search_index/query/lower.h"
#include "graph_server/search_index/query/outcome.h"
#include "graph_server/search_index/search_index.h"

namespace lbug::common {
class Value;
}
namespace lbug::main {
class Connection;
}

namespace vostrek::graph_server::search_index::query {

struct GraphQueryResult {
  // The target the permit authorized.
  graph::SearchTarget target;
  QueryOutcome outcome;
};

struct GraphQueryFailure {
  // Authorization, budget, engine, normalisation or encoding.
  struct Query {
    graph::QueryError error;
  };
  // The target was not ready before or after the run.
  struct Unavailable {
    SearchTargetReadiness readiness;
  };

  static GraphQueryFailure query(graph::QueryError error) { return GraphQueryFailure{Query{std::move(error)}}; }
  static GraphQueryFailure unavailable(SearchTargetReadiness readiness) {
    return GraphQueryFailure{Unavailable{readiness}};
  }

  std::variant<Query, Unavailable> value;
};

// The matches of each hop prefix (1 to `hops`) in the rows of an
// `ExpansionCount` statement: the distinct id tuples of the rows that
// reached that hop.
std::vector<std::uint64_t> hop_prefix_counts(const std::vector<std::vector<lbug::common::Value>>& rows,
                                             std::size_t hops);
// The same from the rows of an `ExpansionCount` that counts its second hop
// from its first: the distinct first-hop rows (from, to, relationship),
// then, for each, the rows that start at its `to` over another id.
std::vector<std::uint64_t> repeated_hop_counts(const std::vector<std::vector<lbug::common::Value>>& rows);
// Whichever of the two the count's statement is read with.
std::vector<std::uint64_t> expansion_prefix_counts(const ExpansionCount& count,
                                                   const std::vector<std::vector<lbug::common::Value>>& rows);

// An engine or store failure as the caller sees it: the wall-time error when
// the chain names an interrupt, a time-out or a deadline, else the generic
// engine error. The engine's own text never reaches the caller.
graph::QueryError engine_failure(const ChainedError& failure);

// "query_cancelled" once the search is cancelled.
[[nodiscard]] std::expected<void, graph::QueryError> require_not_cancelled(const QueryCancellation& cancellation);

// The identity columns after the visible ones in a statement row: none when
// the query aggregates, else one per node and relationship pattern.
std::uint64_t hidden_identity_count(const graph::QueryPlan& plan);

// A hidden identity must be an engine text.
[[nodiscard]] std::expected<std::string, graph::QueryError> matched_identity(const lbug::common::Value& value);

// The rows the query may return: its LIMIT (read again from the request's
// parameters when it is one), else the default, never above the maximum.
[[nodiscard]] std::expected<std::uint64_t, graph::QueryError> row_limit(const graph::QueryPlan& plan,
                                                                        const graph::QueryParameters& parameters,
                                                                        const graph::QueryLimits& limits);

// The job itself, on the worker's connection. Checks the cancellation at
// entry, before every expansion probe, after the work probe and after the
// statement; a running engine statement is stopped only by an interrupt or
// by the connection's time-out.
[[nodiscard]] std::expected<QueryOutcome, graph::QueryError> execute(
    lbug::main::Connection& connection, const graph::QueryPlan& plan, const graph::QueryParameters& parameters,
    graph::SearchTarget target, const graph::QueryLimits& limits, const QueryCancellation& cancellation);

}  // namespace vostrek::graph_server::search_index::query
