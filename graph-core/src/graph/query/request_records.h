#pragma once
// The JSON tables of a graph search body: read strictly (unknown and
// repeated members refused, "parameters" with unique names) and written in
// the same member order.
#include <string_view>

#include "graph/query/limits.h"
#include "graph/query/request.h"
#include "support/json/codec.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// Refuses a name given twice ("duplicate parameter name `x`") where a plain
// map would keep the last value; the values are kept as they are.
bool read_unique_parameters(json::Reader& in, QueryParameters& out);
void write_parameters(json::Writer& out, const QueryParameters& parameters);

}  // namespace vostrek::graph

namespace vostrek::json {

// Exactly "project" or "thread"; any other JSON value is no variant name.
template <>
struct Codec<graph::TargetScope> {
  static bool read(Reader& in, graph::TargetScope& out);
  static void write(Writer& out, graph::TargetScope scope);
};

template <>
struct Shape<graph::RequestTarget> {
  using T = graph::RequestTarget;
  static constexpr std::string_view name = "RequestTarget";
  static constexpr auto members = json::members(json::required("id", &T::id), json::required("scope", &T::scope));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::QueryBudget> {
  using T = graph::QueryBudget;
  static constexpr std::string_view name = "QueryBudget";
  static constexpr auto members = json::members(
      json::optional("queryBytes", &T::query_bytes, json::omit), json::optional("astDepth", &T::ast_depth, json::omit),
      json::optional("variables", &T::variables, json::omit),
      json::optional("patternParts", &T::pattern_parts, json::omit),
      json::optional("traversalHops", &T::traversal_hops, json::omit),
      json::optional("examinedExpansions", &T::examined_expansions, json::omit),
      json::optional("intermediateRows", &T::intermediate_rows, json::omit),
      json::optional("wallTimeMs", &T::wall_time_ms, json::omit),
      json::optional("resultRows", &T::result_rows, json::omit),
      json::optional("encodedResultBytes", &T::encoded_result_bytes, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};

// The body of a graph search. "target": null is no target; "parameters"
// and "budget" may be left out but not be null.
template <>
struct Shape<graph::QueryRequest> {
  using T = graph::QueryRequest;
  static constexpr std::string_view name = "PublicQueryRequest";
  static constexpr auto members =
      json::members(json::required("queryContractVersion", &T::query_contract_version),
                    json::optional("target", &T::target, json::omit), json::required("query", &T::query),
                    json::defaulted("parameters", &T::parameters, json::omit,
                                    json::with(&graph::read_unique_parameters, &graph::write_parameters)),
                    json::defaulted("budget", &T::budget, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
