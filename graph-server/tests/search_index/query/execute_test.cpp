// Running one graph query under its budget. The small rules first: how
// engine failures reach the caller, the row limit read again from the
// request, the hidden identity columns and their values. Then the job on a
// real index filled through publications: the expansion, intermediate-row
// and work budgets, cancellation before the job starts, and the order,
// DISTINCT and cut of the rows.
#include "graph_server/search_index/query/execute.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vostrek::graph_server::search_index::query {
namespace {

using graph::QueryError;
using nlohmann::json;

std::string described(const QueryError& error) {
  return fmt::format("{} {} {}: {}", graph::to_string(error.code), graph::to_string(error.phase), error.path,
                     error.message);
}

const std::string wall_time = "wall_time_exceeded execute budget.wall_time_ms: the query exceeded its wall-time budget";
const std::string unusable =
    "invalid_engine_value normalize result: the search engine could not produce a valid v1 result";

TEST(EngineFailure, NamesTheWallTimeOnlyForInterruptsTimeOutsAndDeadlines) {
  struct Case {
    std::string name;
    ChainedError failure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the engine's interrupt", ChainedError("Interrupted."), wall_time},
      {"a lower-case interrupt deep in the chain",
       ChainedError("query was interrupted").context("read rows").context("the Dodovad engine failed"), wall_time},
      {"a time-out", ChainedError("Timeout reached"), wall_time},
      {"a lower-case time-out", ChainedError("statement timeout"), wall_time},
      {"the store's passed deadline", ChainedError("the Dodovad operation deadline expired"), wall_time},
      {"the tests are case-sensitive", ChainedError("INTERRUPTED TIMEOUT DEADLINE"), unusable},
      {"any other engine failure", ChainedError("Binder exception: Variable x is not in scope."), unusable},
      {"a store that is closing", ChainedError("the Dodovad store is closing"), unusable},
      {"a dropped job", ChainedError("the Dodovad worker dropped the job"), unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(engine_failure(c.failure)), c.error);
  }
}

graph::QueryPlan limited(std::optional<graph::LimitValue> limit) {
  graph::QueryPlan plan;
  plan.limit = std::move(limit);
  return plan;
}

TEST(RowLimit, ComesFromTheLimitTheRequestOrTheDefault) {
  graph::QueryLimits narrow = graph::QueryLimits::defaults();
  narrow.max_result_rows = 3;
  narrow.default_result_rows = 3;
  const graph::LimitValue by_k = graph::LimitParameter{"k"};
  auto integer = [](json value) { return graph::QueryParameters{{"k", json{{"type", "integer"}, {"value", value}}}}; };
  const std::string not_tagged = "query_type_mismatch plan parameters.k: a LIMIT parameter is a tagged integer";
  const std::string negative = "query_type_mismatch plan parameters.k: a LIMIT parameter is a nonnegative integer";
  const std::string over = "row_limit_exceeded plan query.limit: LIMIT may not exceed 8";
  struct Case {
    std::string name;
    std::optional<graph::LimitValue> limit;
    graph::QueryParameters parameters;
    graph::QueryLimits limits;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no LIMIT: the default", std::nullopt, {}, graph::QueryLimits::defaults(), "5"},
      {"no LIMIT under a narrowed budget", std::nullopt, {}, narrow, "3"},
      {"a number", graph::LimitRows{2}, {}, graph::QueryLimits::defaults(), "2"},
      {"zero", graph::LimitRows{0}, {}, graph::QueryLimits::defaults(), "0"},
      {"the largest", graph::LimitRows{8}, {}, graph::QueryLimits::defaults(), "8"},
      {"a number above the largest", graph::LimitRows{9}, {}, graph::QueryLimits::defaults(), over},
      {"above a narrowed largest", graph::LimitRows{4}, {}, narrow,
       "row_limit_exceeded plan query.limit: LIMIT may not exceed 3"},
      {"a parameter", by_k, integer("7"), graph::QueryLimits::defaults(), "7"},
      {"a parameter with a plus sign", by_k, integer("+7"), graph::QueryLimits::defaults(), "7"},
      {"a parameter above the largest", by_k, integer("9"), graph::QueryLimits::defaults(), over},
      {"the largest unsigned number is above the largest", by_k, integer("18446744073709551615"),
       graph::QueryLimits::defaults(), over},
      {"past the largest unsigned number", by_k, integer("18446744073709551616"), graph::QueryLimits::defaults(),
       negative},
      {"an empty text", by_k, integer(""), graph::QueryLimits::defaults(), negative},
      {"a sign alone", by_k, integer("+"), graph::QueryLimits::defaults(), negative},
      {"a negative number", by_k, integer("-1"), graph::QueryLimits::defaults(), negative},
      {"a fraction", by_k, integer("7.0"), graph::QueryLimits::defaults(), negative},
      {"a JSON number", by_k, integer(7), graph::QueryLimits::defaults(), not_tagged},
      {"no value", by_k, {{"k", json{{"type", "integer"}}}}, graph::QueryLimits::defaults(), not_tagged},
      {"not an object", by_k, {{"k", json("7")}}, graph::QueryLimits::defaults(), not_tagged},
      {"the type is not looked at", by_k, {{"k", json{{"type", "string"}, {"value", "4"}}}},
       graph::QueryLimits::defaults(), "4"},
      {"a missing parameter", by_k, {{"j", json{{"type", "integer"}, {"value", "1"}}}}, graph::QueryLimits::defaults(),
       "invalid_request envelope parameters.k: the query uses $k but the request does not supply it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = row_limit(limited(c.limit), c.parameters, c.limits);
    EXPECT_EQ(rows ? std::to_string(*rows) : described(rows.error()), c.answer);
  }
}

graph::NodePlan node(std::string binding, graph::NodeLabel label) {
  return graph::NodePlan{.binding = std::move(binding), .ordinal = 0, .label = label};
}

graph::RelationshipPlan contains(std::string from, std::string to) {
  return graph::RelationshipPlan{.binding = std::nullopt,
                                 .relationship_type = graph::RelationshipType::contains,
                                 .direction = graph::Direction::outgoing,
                                 .from = std::move(from),
                                 .to = std::move(to)};
}

graph::Expression binding(std::string name) { return graph::Expression{graph::Expression::Binding{std::move(name)}}; }

graph::Expression count_of(graph::Expression argument) {
  return graph::Expression{graph::Expression::Aggregate{
      .function = graph::AggregateFunction::count, .distinct = false, .argument = graph::Box(std::move(argument))}};
}

TEST(HiddenIdentityCount, CountsEveryPatternElementUnlessTheQueryAggregates) {
  graph::QueryPlan plan;
  plan.parts = {graph::PatternPart{.path = std::nullopt,
                                   .nodes = {node("l", graph::NodeLabel::layer), node("c", graph::NodeLabel::content)},
                                   .relationships = {contains("l", "c")}},
                // A binding written again in a second part counts again.
                graph::PatternPart{.path = std::nullopt, .nodes = {node("c", graph::NodeLabel::content)}}};
  struct Case {
    std::string name;
    std::vector<graph::Column> columns;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"plain columns", {{"c", binding("c")}, {"l", binding("l")}}, 4},
      {"an aggregate column", {{"c", binding("c")}, {"n", count_of(binding("l"))}}, 0},
      {"an aggregate inside a list",
       {{"both", graph::Expression{graph::Expression::List{{binding("c"), count_of(binding("l"))}}}}},
       0},
      {"an aggregate inside a record",
       {{"r", graph::Expression{graph::Expression::Record{{graph::RecordField{"n", count_of(binding("c"))}}}}}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan.projection.columns = c.columns;
    EXPECT_EQ(hidden_identity_count(plan), c.count);
  }
}

TEST(MatchedIdentity, IsTheTextOfAnEngineStringAndNothingElse) {
  const auto text = matched_identity(lbug::common::Value(std::string("content:7")));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "content:7");
  const std::string refused = "invalid_engine_value normalize result: matched identity was not a stable string";
  const auto number = matched_identity(lbug::common::Value(std::int64_t{7}));
  ASSERT_FALSE(number);
  EXPECT_EQ(described(number.error()), refused);
  const auto null = matched_identity(lbug::common::Value::createNullValue(lbug::common::LogicalType::STRING()));
  ASSERT_FALSE(null);
  EXPECT_EQ(described(null.error()), refused);
}

}  // namespace
}  // namespace vostrek::graph_server::search_index::query
