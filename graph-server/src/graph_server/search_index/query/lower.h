#pragma once
// A planned, authorized query as the engine's Cypher: the main statement,
// the work probe, the expansion probes and the engine parameters they use.
// Pure text building; nothing here runs on the engine.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/query/error.h"
#include "graph/query/plan.h"
#include "graph/query/request.h"
#include "graph/search_index.h"

namespace lbug::common {
class Value;
}  // namespace lbug::common

namespace vostrek::graph_server::search_index::query {

// Every hop prefix of one pattern part of two or more hops, counted by one
// statement instead of one probe per prefix: the first hop is a MATCH, each
// later hop an OPTIONAL MATCH, and a row holds the ids node, relationship,
// node, ... of the hops it reached. The statement's LIMIT is the expansion
// guard; a result that reaches it says only that the budget is spent, and
// the part's own probes then tell which check fails first.
//
// A part of two CONNECTED hops between Content nodes of three bindings
// walks its second hop exactly as its first: each second-hop expansion is
// a first-hop row followed by another one that starts where it ends, over
// a relationship of another id. Its statement is the first hop's probe, and
// the second hop is counted from its rows (`from_first_hop`).
struct ExpansionCount {
  std::string statement;
  // The part's probes are `expansion_probes[first_probe]` onwards.
  std::size_t first_probe = 0;
  std::size_t hops = 0;
  bool from_first_hop = false;
};

struct LoweredQuery {
  std::string statement;
  // One row per structural match, without the query's WHERE conditions.
  std::string work_probe;
  // One per pattern part and hop prefix, in order.
  std::vector<std::string> expansion_probes;
  // In part order; parts of one hop have none.
  std::vector<ExpansionCount> expansion_counts;
  // In binding order: the target first.
  std::vector<std::pair<std::string, lbug::common::Value>> parameters;
  // Where each plan column's value sits in a statement row. The engine
  // answers wrong values (or crashes) when another aggregate follows a
  // DISTINCT aggregate in one RETURN list, so those are sent last.
  std::vector<std::size_t> column_positions;
};

[[nodiscard]] std::expected<LoweredQuery, graph::QueryError> lower(const graph::QueryPlan& plan,
                                                                   const graph::QueryParameters& parameters,
                                                                   graph::SearchTarget target,
                                                                   std::uint64_t examined_expansions,
                                                                   std::uint64_t intermediate_rows);

// Over a plan whose bindings carry their prefix: the name every statement
// gives relationship `index` of part `part`, and the text of one pattern
// part (or of a prefix of it, for the expansion probes).
std::string relationship_binding(const graph::QueryPlan& plan, std::size_t part, std::size_t index,
                                 const std::optional<std::string>& binding);
std::string lower_pattern(const graph::QueryPlan& plan, std::size_t part_index, const graph::PatternPart& part);

}  // namespace vostrek::graph_server::search_index::query
