// The query parser: exact plans for the admitted forms, every refusal with
// its code, phase, path and message, which failure wins when several are
// present, and bounded work for hostile nesting.
#include "graph/query/parser/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrek::graph {
namespace {

std::string describe(const QueryError& error) {
  return fmt::format("{}/{} @{}: {}", to_string(error.code), to_string(error.phase), error.path, error.message);
}

std::string describe(const std::expected<QueryPlan, QueryError>& result) {
  return result ? std::string("a plan") : describe(result.error());
}

// Plan pieces, written the way the query reads.
NodePlan node(std::string binding, std::uint64_t ordinal, NodeLabel label) {
  return NodePlan{.binding = std::move(binding), .ordinal = ordinal, .label = label};
}

RelationshipPlan relationship(std::optional<std::string> binding, RelationshipType type, Direction direction,
                              std::string from, std::string to) {
  return RelationshipPlan{.binding = std::move(binding),
                          .relationship_type = type,
                          .direction = direction,
                          .from = std::move(from),
                          .to = std::move(to)};
}

Expression binding(std::string name) { return Expression{Expression::Binding{std::move(name)}}; }
Expression property(std::string binding, std::string name) {
  return Expression{Expression::Property{PropertyRef{.binding = std::move(binding), .property = std::move(name)}}};
}
Expression parameter(std::string name) { return Expression{Expression::Parameter{std::move(name)}}; }
Expression list(std::vector<Expression> items) { return Expression{Expression::List{std::move(items)}}; }
Expression record(std::vector<RecordField> fields) { return Expression{Expression::Record{std::move(fields)}}; }
Expression aggregate(AggregateFunction function, bool distinct, std::optional<Expression> argument) {
  Expression::Aggregate value{.function = function, .distinct = distinct, .argument = {}};
  if (argument) value.argument = Box<Expression>(std::move(*argument));
  return Expression{std::move(value)};
}
Column column(std::string name, Expression expression) {
  return Column{.name = std::move(name), .expression = std::move(expression)};
}

QueryLimits limits_with(std::uint64_t QueryLimits::*field, std::uint64_t value) {
  QueryLimits limits = QueryLimits::defaults();
  limits.*field = value;
  return limits;
}

void expect_same_plan(const QueryPlan& actual, const QueryPlan& expected, std::string_view query) {
  SCOPED_TRACE(query);
  EXPECT_EQ(actual.kind, "structural");
  EXPECT_EQ(actual.parts, expected.parts);
  EXPECT_EQ(actual.predicates, expected.predicates);
  EXPECT_EQ(actual.projection, expected.projection);
  EXPECT_EQ(actual.orderings, expected.orderings);
  EXPECT_EQ(actual.limit, expected.limit);
  EXPECT_EQ(actual.max_joined_hops, expected.max_joined_hops);
  EXPECT_TRUE(actual.parameters.empty());
  EXPECT_EQ(actual.contract_version, 1u);
  EXPECT_EQ(actual.membership_feeds_action, expected.membership_feeds_action);
}

TEST(QueryParserTest, ReadsEveryClauseIntoThePlan) {
  const std::string_view query =
      "MATCH (l:Layer)-[r:CONTAINS]->(c:Content)-[:EXPANDS]->(x), (c)-[:CONNECTED]-(d:Content) "
      "WHERE c.title = $t AND r.order >= $o AND c.detail IS NOT NULL AND l.state IS ABSENT AND d.kind <> $k "
      "RETURN DISTINCT l, c.title, r.order AS position, count(*) AS n, [c.kind, c.icon] AS pair, "
      "{t: c.title, p: $p} AS rec, collect(DISTINCT x.state) AS states "
      "ORDER BY n DESC NULLS FIRST, position ASC, title NULLS LAST LIMIT $k;";
  QueryPlan expected;
  expected.parts = {
      PatternPart{
          .path = std::nullopt,
          .nodes = {node("l", 0, NodeLabel::layer), node("c", 1, NodeLabel::content), node("x", 2, NodeLabel::layer)},
          .relationships = {relationship("r", RelationshipType::contains, Direction::outgoing, "l", "c"),
                            relationship(std::nullopt, RelationshipType::expands, Direction::outgoing, "c", "x")}},
      PatternPart{
          .path = std::nullopt,
          .nodes = {node("c", 0, NodeLabel::content), node("d", 1, NodeLabel::content)},
          .relationships = {relationship(std::nullopt, RelationshipType::connected, Direction::undirected, "c", "d")}},
  };
  expected.predicates = {
      Comparison{.property = {"c", "title"}, .op = ComparisonOperator::equal, .parameter = "t"},
      Comparison{.property = {"r", "order"}, .op = ComparisonOperator::greater_or_equal, .parameter = "o"},
      IsNull{.property = {"c", "detail"}, .negated = true},
      IsAbsent{.property = {"l", "state"}, .negated = false},
      Comparison{.property = {"d", "kind"}, .op = ComparisonOperator::not_equal, .parameter = "k"},
  };
  expected.projection.distinct = true;
  expected.projection.columns = {
      column("l", binding("l")),
      column("title", property("c", "title")),
      column("position", property("r", "order")),
      column("n", aggregate(AggregateFunction::count, false, std::nullopt)),
      column("pair", list({property("c", "kind"), property("c", "icon")})),
      column("rec", record({RecordField{"t", property("c", "title")}, RecordField{"p", parameter("p")}})),
      column("states", aggregate(AggregateFunction::collect, true, property("x", "state"))),
  };
  expected.orderings = {
      Ordering{.column = "n", .descending = true, .nulls_last = false},
      Ordering{.column = "position", .descending = false, .nulls_last = true},
      Ordering{.column = "title", .descending = false, .nulls_last = true},
  };
  expected.limit = LimitParameter{"k"};
  // Both parts share c: two hops of the first and one of the second.
  expected.max_joined_hops = 3;
  expected.membership_feeds_action = true;

  // Three joined hops exceed the default of two; with three allowed it parses.
  const auto refused = parse(query, QueryLimits::defaults());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            QueryError::make(QueryCode::traversal_limit_exceeded, "query.match", "at most 2 traversal hops"));
  const auto plan = parse(query, limits_with(&QueryLimits::traversal_hops, 3));
  ASSERT_TRUE(plan) << describe(plan);
  expect_same_plan(*plan, expected, query);
}

}  // namespace
}  // namespace vostrek::graph
