// The query parser: exact plans for the admitted forms, every refusal with
// its code, phase, path and message, which failure wins when several are
// present, and bounded work for hostile nesting.
#include "graph/query/parser/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrek::graph {
namespace query_parser_parser_test {

// Puts code, phase, path and message on one line, so a failed comparison shows at once which of
// them differs.
std::string describe(const QueryError& error) {
  return fmt::format("{}/{} @{}: {}", to_string(error.code), to_string(error.phase), error.path, error.message);
}

// A plan is only named, not printed: callers use this text to explain a refusal that was not
// expected or that differs from the expected one. Plans themselves are compared in
// expect_same_plan.
std::string describe(const std::expected<QueryPlan, QueryError>& result) {
  return result ? std::string("a plan") : describe(result.error());
}

// Plan pieces, written the way the query reads.
NodePlan node(std::string binding, std::uint64_t ordinal, NodeLabel label) {
  // The ordinal is the node's place within its own part, counted from 0, so a binding that occurs
  // in two parts has a separate ordinal in each: in the first test `c` is 1 in one part and 0 in
  // the other. The label is the resolved one, whether the query wrote it or a relationship's
  // endpoint supplied it.
  return NodePlan{.binding = std::move(binding), .ordinal = ordinal, .label = label};
}

// from and to follow the arrow, not the reading order: `(a)<-[r:contains]-(b)` is expected as
// incoming, from `b` to `a`. An undirected relationship keeps the order in which its ends were
// written. A binding of nullopt stands for a relationship without a name, as in `[:EXPANDS]`.
RelationshipPlan relationship(std::optional<std::string> binding, RelationshipType type, Direction direction,
                              std::string from, std::string to) {
  return RelationshipPlan{.binding = std::move(binding),
                          .relationship_type = type,
                          .direction = direction,
                          .from = std::move(from),
                          .to = std::move(to)};
}

// This and the next helpers each wrap one alternative of Expression, so that a nested expectation
// keeps the shape of the query text: `[c.kind, c.icon]` becomes a list of two properties.
Expression binding(std::string name) { return Expression{Expression::Binding{std::move(name)}}; }
Expression property(std::string binding, std::string name) {
  return Expression{Expression::Property{PropertyRef{.binding = std::move(binding), .property = std::move(name)}}};
}
Expression parameter(std::string name) { return Expression{Expression::Parameter{std::move(name)}}; }
Expression list(std::vector<Expression> items) { return Expression{Expression::List{std::move(items)}}; }
Expression record(std::vector<RecordField> fields) { return Expression{Expression::Record{std::move(fields)}}; }
// An argument of nullopt stands for the star form, so count(*) and count(b) differ only in whether
// an expression is held. The argument goes into a Box because an aggregate is itself one
// alternative of Expression and cannot hold another Expression directly by value.
Expression aggregate(AggregateFunction function, bool distinct, std::optional<Expression> argument) {
  Expression::Aggregate value{.function = function, .distinct = distinct, .argument = {}};
  if (argument) value.argument = Box<Expression>(std::move(*argument));
  return Expression{std::move(value)};
}
Column column(std::string name, Expression expression) {
  return Column{.name = std::move(name), .expression = std::move(expression)};
}

// Sets one limit through a pointer to member and keeps the other defaults. It writes the field
// directly and does not go through a budget, so it can also raise a limit above its default, which
// the queries with three joined hops depend on.
QueryLimits limits_with(std::uint64_t QueryLimits::*field, std::uint64_t value) {
  QueryLimits limits = QueryLimits::defaults();
  limits.*field = value;
  return limits;
}

// Compares field by field, not plan against plan, so that a failure names the part of the plan
// that differs. The kind, the contract version and the empty parameter descriptors are checked
// against fixed values, not against the expected plan; the descriptors stay empty even for a query
// that uses parameters such as `$t`.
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
  // Some labels are left for the parser to find: `x` has none and becomes a layer because EXPANDS
  // ends at one, and the bare `c` of the second part keeps the content label from the first. `$k`
  // is used twice, in a comparison and as the LIMIT, and the plan simply records the name at both
  // places.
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
  // AND is the only connective, so the predicates form a flat list in the order they were written.
  // IS NOT NULL is IsNull with negated set, and IS ABSENT is a predicate of its own, not another
  // spelling of IS NULL.
  expected.predicates = {
      Comparison{.property = {"c", "title"}, .op = ComparisonOperator::equal, .parameter = "t"},
      Comparison{.property = {"r", "order"}, .op = ComparisonOperator::greater_or_equal, .parameter = "o"},
      IsNull{.property = {"c", "detail"}, .negated = true},
      IsAbsent{.property = {"l", "state"}, .negated = false},
      Comparison{.property = {"d", "kind"}, .op = ComparisonOperator::not_equal, .parameter = "k"},
  };
  expected.projection.distinct = true;
  // A column takes its alias when there is one. Without an alias a binding gives its own name and
  // a property gives its last part, so `c.title` becomes `title`, the name that ORDER BY uses
  // further on. The other kinds of expression have no name to fall back on and must be written
  // with AS.
  expected.projection.columns = {
      column("l", binding("l")),
      column("title", property("c", "title")),
      column("position", property("r", "order")),
      column("n", aggregate(AggregateFunction::count, false, std::nullopt)),
      column("pair", list({property("c", "kind"), property("c", "icon")})),
      column("rec", record({RecordField{"t", property("c", "title")}, RecordField{"p", parameter("p")}})),
      column("states", aggregate(AggregateFunction::collect, true, property("x", "state"))),
  };
  // Orderings refer to output columns, not to bindings. Nulls go last unless the query says NULLS
  // FIRST, whatever the direction: `position ASC` says nothing about nulls and still expects
  // nulls_last to be true.
  expected.orderings = {
      Ordering{.column = "n", .descending = true, .nulls_last = false},
      Ordering{.column = "position", .descending = false, .nulls_last = true},
      Ordering{.column = "title", .descending = false, .nulls_last = true},
  };
  // Only the name is kept. The parser has no parameter values, so it cannot hold this LIMIT
  // against the largest row count as it does with a literal.
  expected.limit = LimitParameter{"k"};
  // Both parts share c: two hops of the first and one of the second.
  expected.max_joined_hops = 3;
  // True because `c`, where CONTAINS ends, is also where EXPANDS starts. Having both relationship
  // types in one query is not enough: when they touch unrelated nodes the flag stays false.
  expected.membership_feeds_action = true;

  // Three joined hops exceed the default of two; with three allowed it parses.
  const auto refused = parse(query, QueryLimits::defaults());
  // The path is `query.match` without an index because no single part is too long. The first part
  // has two hops and the second has one; only together, through `c`, do they exceed the limit. A
  // part that is too long by itself is reported with its index.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            QueryError::make(QueryCode::traversal_limit_exceeded, "query.match", "at most 2 traversal hops"));
  // The same text passes once the hop limit alone is raised, so the refusal above came from the
  // joined hops and from nothing else in the query.
  const auto plan = parse(query, limits_with(&QueryLimits::traversal_hops, 3));
  ASSERT_TRUE(plan) << describe(plan);
  expect_same_plan(*plan, expected, query);
}

// One query with the error it must give. The phase has no member here because QueryError::make
// derives it from the code, so an error raised in another phase than its code's cannot be written
// as a row. limits comes last and has an initializer, so rows that run under the defaults leave it
// out.
struct RefusalCase {
  std::string_view query;
  QueryCode code;
  std::string path;
  std::string message;
  QueryLimits limits = QueryLimits::defaults();
};

// Runs the rows independently: a row that goes wrong is recorded and the loop moves on, so one run
// shows all rows that differ. The query is printed with both errors because the assertion's own
// position is the same for each row.
void expect_refusals(std::initializer_list<RefusalCase> cases) {
  for (const RefusalCase& each : cases) {
    const auto result = parse(each.query, each.limits);
    const QueryError expected = QueryError::make(each.code, each.path, each.message);
    // This has to be settled before error() is called below, since reading the error of a
    // std::expected that holds a value is undefined behaviour.
    if (result) {
      ADD_FAILURE() << each.query << " parsed";
      continue;
    }
    EXPECT_EQ(result.error(), expected) << each.query << "\n  got " << describe(result.error()) << "\n  want "
                                        << describe(expected);
  }
}

// Every failure the parser raises, with a query that raises it. The phase
// follows from the code (the dynamic-schema pair in the next test).
TEST(QueryParserTest, RefusesEachFaultWithItsCodePathAndMessage) {
  using enum QueryCode;
  // The limit rows sit just past their edge. `MATCH (n:Content) RETURN n` has 26 bytes against a
  // limit of 25, and 18446744073709551616 is one more than 64 bits can hold. The row for 16
  // variables names twelve nodes and eight relationships, twenty in all, spread over four
  // unconnected parts of two hops each, so that neither the part limit nor the hop limit is
  // reported first. Faults inside a RETURN item carry its index from 0, so `query.return[1]` is
  // the second item.
  expect_refusals({
      {"MATCH (n:Content) RETURN n", query_bytes_exceeded, "query", "query exceeds 25 bytes",
       limits_with(&QueryLimits::query_bytes, 25)},
      // Checked before tokens: a string literal in a long text is not reached.
      {"MATCH (n:Content) WHERE n.title = 'x' RETURN n", query_bytes_exceeded, "query", "query exceeds 8 bytes",
       limits_with(&QueryLimits::query_bytes, 8)},
      {"MATCH (n:Content) WHERE n.title = 'x' RETURN n", query_construct_forbidden, "query",
       "string literals are not admitted; pass values as parameters"},
      {"CREATE (n {title: \"x\"})", query_construct_forbidden, "query",
       "string literals are not admitted; pass values as parameters"},
      {"MATCH (n:Content) WHERE n.title = $1x RETURN n", query_syntax_invalid, "query",
       "a parameter name begins with an ASCII letter or underscore"},
      {"MATCH (n:Content) RETURN n LIMIT $", query_syntax_invalid, "query",
       "a parameter name begins with an ASCII letter or underscore"},
      {"MATCH (n:Content) RETURN n LIMIT 18446744073709551616", query_syntax_invalid, "query",
       "integer literal is out of range"},
      {"CREATE (n)", query_construct_forbidden, "query", "`CREATE` is forbidden by query contract version 1"},
      {"MATCH (n:Content) DeTach DELETE n", query_construct_forbidden, "query",
       "`DeTach` is forbidden by query contract version 1"},
      {"MATCH (n:Content) RETURN n SET n.title = $t", query_construct_forbidden, "query",
       "`SET` is forbidden by query contract version 1"},
      {"Optional MATCH (n:Content) RETURN n", query_construct_unsupported, "query",
       "`Optional` is not admitted by query contract version 1"},
      {"MATCH (n:Content) WITH n RETURN n", query_construct_unsupported, "query",
       "`WITH` is not admitted by query contract version 1"},
      {"MATCH (n:Content) RETURN n UNION MATCH (m:Content) RETURN m", query_construct_unsupported, "query",
       "`UNION` is not admitted by query contract version 1"},
      {"MATCH (n:Content) RETURN exists(n.title) AS e", query_construct_unsupported, "query.return[0]",
       "`exists` is not admitted by query contract version 1"},
      {"MATCH (n:Content) RETURN n, CASE AS c", query_construct_unsupported, "query.return[1]",
       "`CASE` is not admitted by query contract version 1"},
      {"MATCH (a)-[*]->(b) RETURN a", query_construct_forbidden, "query",
       "variable-length relationships are forbidden"},
      {"MATCH (n:Content) RETURN sum(*) AS s", query_construct_forbidden, "query",
       "variable-length relationships are forbidden"},
      {"RETURN n", query_syntax_invalid, "query", "a query begins with MATCH"},
      {"// only a comment", query_syntax_invalid, "query", "a query begins with MATCH"},
      {"MATCH n RETURN n", query_syntax_invalid, "query", "expected `(`"},
      {"MATCH (n:Content {title: $t}) RETURN n", query_syntax_invalid, "query", "expected `)`"},
      {"MATCH (a:Layer)<-(b) RETURN a", query_syntax_invalid, "query", "expected `[`"},
      {"MATCH (a:Layer)-[:CONTAINS->(b) RETURN a", query_syntax_invalid, "query", "expected `]`"},
      {"MATCH (a:Layer)-[r]->(b) RETURN a", query_syntax_invalid, "query", "expected `:`"},
      {"MATCH (a:Content)<-[:EXPANDS]->(b) RETURN a", query_syntax_invalid, "query", "expected `-`"},
      {"MATCH (n:Content) WHERE n = $x RETURN n", query_syntax_invalid, "query", "expected `.`"},
      {"MATCH (n:Content) RETURN {a: n b: n} AS r", query_syntax_invalid, "query.return[0]", "expected `}`"},
      {"MATCH (n:Content) RETURN n, [n AS x", query_syntax_invalid, "query.return[1]", "expected `]`"},
      {"MATCH (n:Content) RETURN count(n AS c", query_syntax_invalid, "query.return[0]", "expected `)`"},
      {"MATCH () RETURN n", query_syntax_invalid, "query", "expected an identifier"},
      {"MATCH (n:Content) RETURN n, 1 AS x", query_syntax_invalid, "query.return[1]", "expected an identifier"},
      {"MATCH (n:Content) RETURN n AS", query_syntax_invalid, "query.return[0]", "expected an identifier"},
      {"MATCH (n:Content) RETURN {} AS r", query_syntax_invalid, "query.return[0]", "expected an identifier"},
      {"MATCH (a:Layer)-[:CONTAINS]->(n:Foo) RETURN n", unknown_label, "query.match[0].nodes[1].label",
       "`Foo` is not a v1 node label"},
      // The part index stays 0 in this path.
      {"MATCH (a:Content), (b:Layer)-[:CONTAINS]->(n:foo) RETURN n", unknown_label, "query.match[0].nodes[1].label",
       "`foo` is not a v1 node label"},
      {"MATCH p = (a:Layer)-[:CONTAINS]->(b), (p:Content) RETURN a", query_type_mismatch, "query.match",
       "node binding `p` collides with a path binding"},
      {"MATCH (a:Layer)-[r:CONTAINS]->(b), (r:Content) RETURN a", query_type_mismatch, "query.match",
       "node binding `r` collides with a relationship binding"},
      {"MATCH (a:Content), (a:Layer) RETURN a", query_type_mismatch, "query",
       "binding `a` is used with two different labels"},
      {"MATCH (a:Layer)-[:CONTAINS]=(b) RETURN a", query_syntax_invalid, "query",
       "expected `-` or `->` after a relationship"},
      {"MATCH (a:Layer)-[:CONTAINS](b) RETURN a", query_syntax_invalid, "query",
       "expected `-` or `->` after a relationship"},
      {"MATCH (a:Content)-[:LIKES]->(b:Content) RETURN a", unknown_relationship_type, "query",
       "`LIKES` is not a v1 relationship type"},
      {"MATCH (a:Content)-[:contains]-(b) RETURN a", query_construct_forbidden, "query",
       "CONTAINS is directed and needs an arrow"},
      {"MATCH (a:Content)-[:Expands]-(b) RETURN a", query_construct_forbidden, "query",
       "EXPANDS is directed and needs an arrow"},
      {"MATCH (a:Content)-[:references]-(b) RETURN a", query_construct_forbidden, "query",
       "REFERENCES is directed and needs an arrow"},
      {"MATCH (a)-[:connected]->(b) RETURN a", query_construct_forbidden, "query",
       "CONNECTED is undirected and cannot be written with an arrow"},
      {"MATCH (a)<-[:CONNECTED]-(b) RETURN a", query_construct_forbidden, "query",
       "CONNECTED is undirected and cannot be written with an arrow"},
      {"MATCH (a:Layer)-[a:CONTAINS]->(b) RETURN b", query_type_mismatch, "query.match",
       "relationship binding `a` collides with another MATCH binding"},
      {"MATCH (a:Layer)-[r:CONTAINS]->(b)-[r:EXPANDS]->(c) RETURN b", query_type_mismatch, "query.match",
       "relationship binding `r` collides with another MATCH binding"},
      {"MATCH (a:Content)-[:CONTAINS]->(b) RETURN a", query_type_mismatch, "query.match",
       "binding `a` contradicts the endpoint type required by its relationship"},
      {"MATCH (b:Layer), (a:Layer)-[:CONTAINS]->(b) RETURN a", query_type_mismatch, "query.match",
       "binding `b` contradicts the endpoint type required by its relationship"},
      {"MATCH p = (n:Content) RETURN p", query_type_mismatch, "query.match",
       "a path binding requires at least one relationship"},
      {"MATCH (a:Layer)-[p:CONTAINS]->(b), p = (c:Layer)-[:CONTAINS]->(d) RETURN a", query_type_mismatch, "query.match",
       "path binding `p` collides with another MATCH binding"},
      {"MATCH (a:Content), (b:Content), (c:Content), (d:Content), (e:Content) RETURN a", pattern_part_limit_exceeded,
       "query", "at most 4 pattern parts"},
      {"MATCH (a:Content), (b:Content) RETURN a", pattern_part_limit_exceeded, "query", "at most 1 pattern parts",
       limits_with(&QueryLimits::pattern_parts, 1)},
      {"MATCH (n) RETURN n", query_type_mismatch, "query.match[0].nodes[0]", "`n` needs a node label"},
      {"MATCH (a:Content), (n) RETURN n", query_type_mismatch, "query.match[1].nodes[0]", "`n` needs a node label"},
      {"MATCH (a:Layer)-[:CONTAINS]->(b), (b)-[:CONNECTED]-(c), (x:Content), (a)-[:CONTAINS]->(c), (y) RETURN a",
       query_type_mismatch, "query.match[4].nodes[0]", "`y` needs a node label",
       limits_with(&QueryLimits::pattern_parts, 5)},
      {"MATCH (a:Layer)-[:CONTAINS]->(b)-[:EXPANDS]->(c)-[:CONTAINS]->(d) RETURN a", traversal_limit_exceeded,
       "query.match[0]", "at most 2 traversal hops"},
      {"MATCH (a:Layer)-[:CONTAINS]->(b), (b)-[:EXPANDS]->(c), (c)-[:CONTAINS]->(d) RETURN a", traversal_limit_exceeded,
       "query.match", "at most 2 traversal hops"},
      {"MATCH (a:Layer)-[:CONTAINS]->(b) RETURN a", traversal_limit_exceeded, "query.match[0]",
       "at most 0 traversal hops", limits_with(&QueryLimits::traversal_hops, 0)},
      {"MATCH (a:Layer)-[r:CONTAINS]->(b)-[s:EXPANDS]->(c), (d:Layer)-[t:CONTAINS]->(e)-[u:EXPANDS]->(f), "
       "(g:Layer)-[v:CONTAINS]->(h)-[w:EXPANDS]->(i), (j:Layer)-[x:CONTAINS]->(k)-[y:EXPANDS]->(l) RETURN a",
       variable_limit_exceeded, "query", "at most 16 variables"},
      // Path bindings count too: p, a, b, r.
      {"MATCH p = (a:Layer)-[r:CONTAINS]->(b) RETURN a", variable_limit_exceeded, "query", "at most 3 variables",
       limits_with(&QueryLimits::variables, 3)},
      {"MATCH (n:Content) WHERE vector_similarity(n.title, $v) > $s RETURN n", query_construct_unsupported,
       "query.where", "vector search is deferred from query contract version 1"},
      {"MATCH (n:Content) WHERE n.title = VECTOR_SIMILARITY($v) RETURN n", query_construct_unsupported, "query.where",
       "vector search is deferred from query contract version 1"},
      {"MATCH (n:Content) WHERE EXISTS(n.title) RETURN n", query_construct_unsupported, "query",
       "`exists` is not admitted by query contract version 1"},
      {"MATCH (n:Content) WHERE n.title IS EMPTY RETURN n", query_syntax_invalid, "query",
       "expected NULL or ABSENT after IS"},
      {"MATCH (n:Content) WHERE n.title IS NOT RETURN n", query_syntax_invalid, "query",
       "expected NULL or ABSENT after IS"},
      {"MATCH (n:Content) WHERE n.title LIKE $t RETURN n", query_syntax_invalid, "query",
       "expected a comparison operator"},
      {"MATCH (n:Content) WHERE n.title", query_syntax_invalid, "query", "expected a comparison operator"},
      {"MATCH (n:Content) WHERE n.title = n.kind RETURN n", query_construct_forbidden, "query",
       "a comparison compares a property with a parameter"},
      {"MATCH (n:Content) WHERE n.title >= 3 RETURN n", query_construct_forbidden, "query",
       "a comparison compares a property with a parameter"},
      {"MATCH (n:Content) WHERE n.id = $i RETURN n", unknown_property, "query",
       "`id` is not a visible property of `n`"},
      {"MATCH (n:Content) RETURN n.id", unknown_property, "query.return[0]", "`id` is not a visible property of `n`"},
      {"MATCH (a:Layer)-[r:CONTAINS]->(b) RETURN r.state", unknown_property, "query.return[0]",
       "`state` is not a visible property of `r`"},
      {"MATCH (a:Layer) RETURN a.Layout_version", unknown_property, "query.return[0]",
       "`Layout_version` is not a visible property of `a`"},
      {"MATCH (N:Content) RETURN n", dynamic_schema_forbidden, "query.return[0]",
       "`n` is not bound by the MATCH clause"},
      {"MATCH (n:Content) RETURN union", dynamic_schema_forbidden, "query.return[0]",
       "`union` is not bound by the MATCH clause"},
      {"MATCH (n:Content) WHERE m.title = $t RETURN n", dynamic_schema_forbidden, "query",
       "`m` is not bound by the MATCH clause"},
      {"MATCH (n:Content) RETURN n, m", dynamic_schema_forbidden, "query.return[1]",
       "`m` is not bound by the MATCH clause"},
      {"MATCH p = (a:Layer)-[:CONTAINS]->(b) RETURN p.state AS s", dynamic_schema_forbidden, "query.return[0]",
       "`p` is not bound by the MATCH clause"},
      {"MATCH (n:Content) WHERE n.title = $a OR n.kind = $b RETURN n", query_syntax_invalid, "query",
       "a query needs a RETURN clause"},
      {"MATCH (n:Content)", query_syntax_invalid, "query", "a query needs a RETURN clause"},
      {"MATCH (n:Content) RETURN [[n]] AS x", ast_depth_exceeded, "query.return[0]", "expressions nest at most 1 deep",
       limits_with(&QueryLimits::ast_depth, 1)},
      {"MATCH (n:Content) RETURN n, count(n) AS c", ast_depth_exceeded, "query.return[1]",
       "expressions nest at most 0 deep", limits_with(&QueryLimits::ast_depth, 0)},
      {"MATCH (n:Content) RETURN {a: n, b: n, a: n.title} AS r", duplicate_output_column, "query.return[0]",
       "record field `a` appears twice"},
      {"MATCH (n:Content) RETURN toUpper(n.title) AS t", query_construct_forbidden, "query.return[0]",
       "`toUpper` is not an admitted function"},
      {"MATCH (n:Content) RETURN min(*) AS s", invalid_aggregate, "query.return[0]",
       "only count(*) takes a star, and it does not take DISTINCT"},
      {"MATCH (n:Content) RETURN n, count(DISTINCT *) AS c", invalid_aggregate, "query.return[1]",
       "only count(*) takes a star, and it does not take DISTINCT"},
      {"MATCH (n:Content) RETURN count(count(n)) AS c", invalid_aggregate, "query.return[0]", "aggregates do not nest"},
      {"MATCH (n:Content) RETURN collect([n, max(n.title)]) AS c", invalid_aggregate, "query.return[0]",
       "aggregates do not nest"},
      {"MATCH (n:Content) RETURN [] AS x", query_type_mismatch, "query.return[0]",
       "an empty list literal has no element type"},
      {"MATCH (n:Content) RETURN [n.title, n] AS x", query_type_mismatch, "query.return[0]",
       "a list cannot mix string and node elements"},
      {"MATCH (n:Content) RETURN count(*)", query_syntax_invalid, "query.return[0]",
       "parameter, aggregate, list, and record expressions require AS aliases"},
      {"MATCH (n:Content) RETURN n, $p", query_syntax_invalid, "query.return[1]",
       "parameter, aggregate, list, and record expressions require AS aliases"},
      {"MATCH (n:Content) RETURN [n]", query_syntax_invalid, "query.return[0]",
       "parameter, aggregate, list, and record expressions require AS aliases"},
      {"MATCH (n:Content) RETURN {a: n}", query_syntax_invalid, "query.return[0]",
       "parameter, aggregate, list, and record expressions require AS aliases"},
      {"MATCH (n:Content) RETURN n.title, n.title", duplicate_output_column, "query.return[1]",
       "output column `title` appears twice"},
      {"MATCH (n:Content) RETURN n.title AS n, n, n.kind AS n", duplicate_output_column, "query.return[1]",
       "output column `n` appears twice"},
      {"MATCH (n:Content) RETURN n ORDER n", query_syntax_invalid, "query", "expected BY after ORDER"},
      {"MATCH (n:Content) RETURN n.title ORDER BY n", dynamic_schema_forbidden, "query",
       "ORDER BY `n` is not an output column"},
      {"MATCH (n:Content) RETURN n ORDER BY n NULLS LATER", query_syntax_invalid, "query",
       "expected FIRST or LAST after NULLS"},
      {"MATCH (n:Content) RETURN n LIMIT -1", query_syntax_invalid, "query",
       "LIMIT takes a nonnegative integer or a parameter"},
      {"MATCH (n:Content) RETURN n LIMIT", query_syntax_invalid, "query",
       "LIMIT takes a nonnegative integer or a parameter"},
      {"MATCH (n:Content) RETURN n LIMIT 9", row_limit_exceeded, "query.limit", "LIMIT may not exceed 8"},
      {"MATCH (n:Content) RETURN n LIMIT 1", row_limit_exceeded, "query.limit", "LIMIT may not exceed 0",
       limits_with(&QueryLimits::max_result_rows, 0)},
      {"MATCH (n:Content) RETURN n SKIP 1", query_syntax_invalid, "query", "unexpected trailing input"},
      {"MATCH (n:Content) RETURN n;;", query_syntax_invalid, "query", "unexpected trailing input"},
      {"MATCH (n:Content) RETURN n LIMIT 1 LIMIT 2", query_syntax_invalid, "query", "unexpected trailing input"},
  });
}

// The two constructs a query names at run time are refused while parsing,
// though their code belongs to the plan phase.
TEST(QueryParserTest, DynamicSchemaConstructsAreParseFailures) {
  // The expected error is built member by member because QueryError::make would fill in the plan
  // phase, which is what phase_of gives for this code. The parser has to set the parse phase
  // itself here.
  const auto label = parse("MATCH (a:Content), (n:$l) RETURN n", QueryLimits::defaults());
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), (QueryError{QueryCode::dynamic_schema_forbidden, QueryPhase::parse, "query.match[0].label",
                                       "dynamic node labels are forbidden"}));

  // The index is 1 because `n.title` is item 0. The lookup is refused although `n` is bound: it is
  // the form that is forbidden, whatever `$k` may hold.
  const auto lookup = parse("MATCH (n:Content) RETURN n.title, n[$k] AS v", QueryLimits::defaults());
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), (QueryError{QueryCode::dynamic_schema_forbidden, QueryPhase::parse, "query.return[1]",
                                        "dynamic property lookup is forbidden"}));

  // The contrast to the two cases above: the same code, raised for a name that MATCH does not
  // bind, keeps its ordinary phase. A reader of these errors therefore cannot tell the phase from
  // this code alone.
  const auto unbound = parse("MATCH (n:Content) RETURN m", QueryLimits::defaults());
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().phase, QueryPhase::plan);
}

// When a text has several faults: syntax anywhere beats any plan failure,
// and among plan failures the first met in reading order wins.
TEST(QueryParserTest, ReportsTheFailureThatWins) {
  using enum QueryCode;
  // In the first row the unknown label `Foo` is met long before the trailing SKIP, yet the SKIP is
  // reported. The parser therefore has to remember a plan failure and read on to the end before it
  // may return it, and must keep the first one it met. The row with a variable limit of 2 names
  // seven variables and joins three hops; the hop failure wins because hops are checked before
  // variables. For nested lists the outer list is judged before the inner one, hence `string and
  // list`.
  expect_refusals({
      {"MATCH (n:Foo) RETURN n SKIP", query_syntax_invalid, "query", "unexpected trailing input"},
      {"MATCH (n:Foo) RETURN m, n.title, n.title LIMIT 1 LIMIT", query_syntax_invalid, "query",
       "unexpected trailing input"},
      {"MATCH (n:Foo) WHERE n.bar = $p RETURN n", unknown_label, "query.match[0].nodes[0].label",
       "`Foo` is not a v1 node label"},
      // Forbidden words at the start come before the star scan, the star scan
      // before MATCH.
      {"CREATE (a)-[*]->(b)", query_construct_forbidden, "query", "`CREATE` is forbidden by query contract version 1"},
      {"(a)-[*]->(b) RETURN a", query_construct_forbidden, "query", "variable-length relationships are forbidden"},
      // A query naming count passes the scan and the grammar refuses the star.
      {"MATCH (a)-[*]->(b) RETURN count(a) AS c", query_syntax_invalid, "query", "expected `:`"},
      {"MATCH (n:Content) RETURN n ORDER BY count LIMIT 2 * 3", query_syntax_invalid, "query",
       "unexpected trailing input"},
      // Failures met inside the patterns come before the checks after MATCH,
      // which run in the order parts, labels, hops, variables.
      {"MATCH (a:Content), (b:Content), (c:Content), (d:Content), (e:Foo) RETURN a", unknown_label,
       "query.match[0].nodes[0].label", "`Foo` is not a v1 node label"},
      {"MATCH (a), (b:Content), (c:Content), (d:Content), (e:Content) RETURN a", pattern_part_limit_exceeded, "query",
       "at most 4 pattern parts"},
      {"MATCH (x), (a:Layer)-[:CONTAINS]->(b)-[:EXPANDS]->(c)-[:CONTAINS]->(d) RETURN a", query_type_mismatch,
       "query.match[0].nodes[0]", "`x` needs a node label"},
      {"MATCH (a:Layer)-[r:CONTAINS]->(b)-[s:EXPANDS]->(c)-[t:CONTAINS]->(d) RETURN a", traversal_limit_exceeded,
       "query.match[0]", "at most 2 traversal hops", limits_with(&QueryLimits::variables, 2)},
      // After MATCH: WHERE, then RETURN items in order, then repeated
      // columns, then ORDER BY, then LIMIT.
      {"MATCH (a:Content), (b:Content), (c:Content), (d:Content), (e:Content) WHERE a.id = $i RETURN a",
       pattern_part_limit_exceeded, "query", "at most 4 pattern parts"},
      {"MATCH (n:Content) WHERE n.id = $i RETURN m", unknown_property, "query",
       "`id` is not a visible property of `n`"},
      {"MATCH (n:Content) RETURN n.title, n.title, m", dynamic_schema_forbidden, "query.return[2]",
       "`m` is not bound by the MATCH clause"},
      {"MATCH (n:Content) RETURN n.title, n.title ORDER BY x", duplicate_output_column, "query.return[1]",
       "output column `title` appears twice"},
      {"MATCH (n:Content) RETURN n ORDER BY x LIMIT 9", dynamic_schema_forbidden, "query",
       "ORDER BY `x` is not an output column"},
      // Inside one item: the first nested failure, then the empty list and
      // list checks of the whole item.
      {"MATCH (n:Content) RETURN [n.id, n.title, n] AS x", unknown_property, "query.return[0]",
       "`id` is not a visible property of `n`"},
      {"MATCH (n:Content) RETURN {a: m, a: n} AS r", dynamic_schema_forbidden, "query.return[0]",
       "`m` is not bound by the MATCH clause"},
      {"MATCH (n:Content) RETURN [n.title, [n, n.title]] AS x", query_type_mismatch, "query.return[0]",
       "a list cannot mix string and list elements"},
      {"MATCH (n:Content) RETURN [[n, n.title], n.title] AS x", query_type_mismatch, "query.return[0]",
       "a list cannot mix list and string elements"},
      {"MATCH (n:Content) RETURN count(min(*)) AS c", invalid_aggregate, "query.return[0]",
       "only count(*) takes a star, and it does not take DISTINCT"},
      // A syntax failure inside an over-deep expression beats the depth failure.
      {"MATCH (n:Content) RETURN [[toUpper(n)]] AS x", query_construct_forbidden, "query.return[0]",
       "`toUpper` is not an admitted function", limits_with(&QueryLimits::ast_depth, 1)},
  });
}

// List element kinds: what each expression counts as, and what has none.
TEST(QueryParserTest, ListElementsShareOneKind) {
  using enum QueryCode;
  // Provides bindings of the four kinds a name can have in a list: `c` and `d` are nodes, `l` and
  // `t` are layers, `r` and `e` are relationships and `p` is a path. `t` carries no label and
  // becomes a layer as the end of EXPANDS.
  const std::string_view match =
      "MATCH (l:Layer)-[r:CONTAINS]->(c:Content)-[e:EXPANDS]->(t), p = (c)-[:CONNECTED]-(d:Content) ";
  // Returns an owned string, which Case then stores, so no row keeps a view into a temporary that
  // is gone by the time the loop runs.
  const auto with_match = [&](std::string_view rest) { return std::string(match) + std::string(rest); };
  // When set, mixed gives the two kinds in the order the message names them: the kind of the first
  // element that has one, then the first kind that differs from it. `[l, t, r]` gives `layer and
  // relationship`, because `l` and `t` agree.
  struct Case {
    std::string query;
    std::optional<std::string> mixed;  // the two kinds, or admitted
  };
  // A property counts as the type of its value, not as a property, so `r.order` and `r.x` clash as
  // integer and float although both are numbers of one relationship. A layer and a content node
  // clash too, although both are nodes in the pattern. In `[$a, c.title, collect(c), l]` the first
  // and third elements are passed over, which leaves a string against a layer.
  const Case cases[] = {
      {with_match("RETURN [c, d] AS x"), std::nullopt},
      {with_match("RETURN [c, l] AS x"), "node and layer"},
      {with_match("RETURN [l, t, r] AS x"), "layer and relationship"},
      {with_match("RETURN [r, p] AS x"), "relationship and path"},
      {with_match("RETURN [r.order, r.x] AS x"), "integer and float"},
      {with_match("RETURN [l.layout_version, e.label] AS x"), "integer and string"},
      {with_match("RETURN [{a: c}, [c]] AS x"), "record and list"},
      // Parameters and aggregates have no kind and are skipped.
      {with_match("RETURN [$a, c, count(*), c, $b] AS x"), std::nullopt},
      {with_match("RETURN [$a, c.title, collect(c), l] AS x"), "string and layer"},
      // Nested lists and record fields are checked too.
      {with_match("RETURN {a: [c.title, c.kind], b: {c: [c, l]}} AS x"), "node and layer"},
      {with_match("RETURN [[], [c]] AS x"), std::nullopt},
      // An aggregate's argument is not a list element.
      {with_match("RETURN collect([c.title, c]) AS x"), std::nullopt},
  };
  // The match joins three hops.
  const QueryLimits limits = limits_with(&QueryLimits::traversal_hops, 3);
  // Rows without a mixed pair only have to parse; their plans are not compared here, since this
  // test is about kinds.
  for (const Case& each : cases) {
    const auto result = parse(each.query, limits);
    if (!each.mixed) {
      EXPECT_TRUE(result) << each.query << ": " << describe(result);
      continue;
    }
    ASSERT_FALSE(result) << each.query;
    // The path stops at the RETURN item even when the mixed list lies deeper: for `{a: [...], b:
    // {c: [c, l]}}` it is still `query.return[0]`, with nothing about fields `b` or `c`.
    EXPECT_EQ(result.error(), QueryError::make(query_type_mismatch, "query.return[0]",
                                               fmt::format("a list cannot mix {} elements", *each.mixed)))
        << each.query << ": " << describe(result.error());
  }
}

// Relationships and path have defaults, so a part made of a single node needs only its node. The
// path binding comes last because few of the expected parts carry one.
PatternPart part(std::vector<NodePlan> nodes, std::vector<RelationshipPlan> relationships = {},
                 std::optional<std::string> path = std::nullopt) {
  return PatternPart{.path = std::move(path), .nodes = std::move(nodes), .relationships = std::move(relationships)};
}

// Leaves DISTINCT off, so a plan that needs it has to set the flag itself, as the first test does.
Projection columns(std::vector<Column> each) { return Projection{.columns = std::move(each), .distinct = false}; }

TEST(QueryParserTest, AdmittedFormsGiveExactPlans) {
  using enum NodeLabel;
  using enum RelationshipType;
  using enum Direction;
  using enum AggregateFunction;
  // An expected plan spells out only what its query adds. Members left out of the designated
  // initializers keep their defaults: no predicates, no orderings, no limit, no hops, and
  // membership that feeds no action. Those members are still compared, so a query that sets one of
  // them unexpectedly fails. The initializers have to follow the order in which QueryPlan declares
  // its members.
  struct Case {
    std::string query;
    QueryPlan expected;
    QueryLimits limits = QueryLimits::defaults();
  };
  // The smallest plan, one labelled node returned under its own name. Rows that vary only letter
  // case, spacing, comments or the closing semicolon all expect this same plan, which shows that
  // none of these leave a trace in it.
  const QueryPlan content_n{.parts = {part({node("n", 0, content)})},
                            .projection = columns({column("n", binding("n"))})};
  // Works on a copy, so the shared plan stays without a limit. A literal is stored as a number and
  // not as text, which is why `0008` and `8` expect the same plan. Zero is a valid LIMIT and
  // passes even when the largest allowed count is itself 0, because only a greater number is
  // refused.
  const auto content_n_with_limit = [&](std::uint64_t rows) {
    QueryPlan plan = content_n;
    plan.limit = LimitRows{rows};
    return plan;
  };
  // The expected labels follow from the relationship types: CONTAINS runs from a layer to content,
  // EXPANDS and REFERENCES run from content to a layer, and CONNECTED joins two content nodes.
  // max_joined_hops is the largest connected group and not a total: the CONTAINS and EXPANDS parts
  // that share no node have one hop each and expect 1, while the CONTAINS and REFERENCES parts
  // that share `c` expect 2.
  const Case cases[] = {
      // Keywords and labels in any letter case.
      {"match (n:content) return n", content_n},
      {"MATCH (n:Content) RETURN n;", content_n},
      {"MATCH (n:Content) RETURN n // last line", content_n},
      {"MATCH (n:Content) // the nodes\nRETURN n", content_n},
      {"MATCH(n:Content)RETURN n", content_n},
      // Unicode white space separates tokens.
      {"MATCH\u00a0(n:Content)\u3000RETURN\u2028n\t;\r\n\u0085", content_n},
      {"MATCH (n:Content) RETURN n LIMIT 8", content_n_with_limit(8)},
      {"MATCH (n:Content) RETURN n LIMIT 0", content_n_with_limit(0)},
      {"MATCH (n:Content) RETURN n LIMIT 0008;", content_n_with_limit(8)},
      {"MATCH (n:Content) RETURN n LIMIT 0", content_n_with_limit(0), limits_with(&QueryLimits::max_result_rows, 0)},
      // Endpoints give unlabelled nodes their labels.
      {"MATCH (l)-[:CONTAINS]->(c) RETURN l, c",
       QueryPlan{.parts = {part({node("l", 0, layer), node("c", 1, content)},
                                {relationship(std::nullopt, contains, outgoing, "l", "c")})},
                 .projection = columns({column("l", binding("l")), column("c", binding("c"))}),
                 .max_joined_hops = 1}},
      {"MATCH (a)<-[r:contains]-(b) RETURN r",
       QueryPlan{.parts = {part({node("a", 0, content), node("b", 1, layer)},
                                {relationship("r", contains, incoming, "b", "a")})},
                 .projection = columns({column("r", binding("r"))}),
                 .max_joined_hops = 1}},
      {"MATCH (c:Content)<-[:CONTAINS]-(l)-[:CONTAINS]->(d) RETURN d",
       QueryPlan{.parts = {part({node("c", 0, content), node("l", 1, layer), node("d", 2, content)},
                                {relationship(std::nullopt, contains, incoming, "l", "c"),
                                 relationship(std::nullopt, contains, outgoing, "l", "d")})},
                 .projection = columns({column("d", binding("d"))}),
                 .max_joined_hops = 2}},
      {"MATCH (a:Layer)-[:CONTAINS]->(b)-[:EXPANDS]->(c) RETURN a",
       QueryPlan{.parts = {part({node("a", 0, layer), node("b", 1, content), node("c", 2, layer)},
                                {relationship(std::nullopt, contains, outgoing, "a", "b"),
                                 relationship(std::nullopt, expands, outgoing, "b", "c")})},
                 .projection = columns({column("a", binding("a"))}),
                 .max_joined_hops = 2,
                 .membership_feeds_action = true}},
      // The membership and the action may sit in different parts, and the
      // second part's c takes the label recorded for it.
      {"MATCH (l:Layer)-[:CONTAINS]->(c), (t)<-[:REFERENCES]-(c) RETURN t",
       QueryPlan{.parts = {part({node("l", 0, layer), node("c", 1, content)},
                                {relationship(std::nullopt, contains, outgoing, "l", "c")}),
                           part({node("t", 0, layer), node("c", 1, content)},
                                {relationship(std::nullopt, references, incoming, "c", "t")})},
                 .projection = columns({column("t", binding("t"))}),
                 .max_joined_hops = 2,
                 .membership_feeds_action = true}},
      {"MATCH (l:Layer)-[:CONTAINS]->(c), (d)-[:EXPANDS]->(t) RETURN t",
       QueryPlan{.parts = {part({node("l", 0, layer), node("c", 1, content)},
                                {relationship(std::nullopt, contains, outgoing, "l", "c")}),
                           part({node("d", 0, content), node("t", 1, layer)},
                                {relationship(std::nullopt, expands, outgoing, "d", "t")})},
                 .projection = columns({column("t", binding("t"))}),
                 .max_joined_hops = 1}},
      {"MATCH (a:Content), (a)-[e:CONNECTED]-(b) RETURN e.state",
       QueryPlan{.parts = {part({node("a", 0, content)}), part({node("a", 0, content), node("b", 1, content)},
                                                               {relationship("e", connected, undirected, "a", "b")})},
                 .projection = columns({column("state", property("e", "state"))}),
                 .max_joined_hops = 1}},
      {"MATCH p = (a:Layer)-[:CONTAINS]->(b) RETURN p",
       QueryPlan{.parts = {part({node("a", 0, layer), node("b", 1, content)},
                                {relationship(std::nullopt, contains, outgoing, "a", "b")}, "p")},
                 .projection = columns({column("p", binding("p"))}),
                 .max_joined_hops = 1}},
      // Keywords serve as names, and bindings may carry unsupported words.
      {"MATCH (match:Content), (with:Content), (case:Content) RETURN match AS return, with, case",
       QueryPlan{.parts = {part({node("match", 0, content)}), part({node("with", 0, content)}),
                           part({node("case", 0, content)})},
                 .projection = columns({column("return", binding("match")), column("with", binding("with")),
                                        column("case", binding("case"))})}},
      {"MATCH (n:Content) WHERE n.title = $a AND n.title <> $b AND n.title < $c AND n.title <= $d and n.title > $e "
       "AND n.title >= $_f AND n.kind IS NULL AND n.icon is absent AND n.detail IS NOT ABSENT RETURN n",
       QueryPlan{.parts = content_n.parts,
                 .predicates = {Comparison{{"n", "title"}, ComparisonOperator::equal, "a"},
                                Comparison{{"n", "title"}, ComparisonOperator::not_equal, "b"},
                                Comparison{{"n", "title"}, ComparisonOperator::less, "c"},
                                Comparison{{"n", "title"}, ComparisonOperator::less_or_equal, "d"},
                                Comparison{{"n", "title"}, ComparisonOperator::greater, "e"},
                                Comparison{{"n", "title"}, ComparisonOperator::greater_or_equal, "_f"},
                                IsNull{{"n", "kind"}, false}, IsAbsent{{"n", "icon"}, false},
                                IsAbsent{{"n", "detail"}, true}},
                 .projection = content_n.projection}},
      {"MATCH (a:Layer)-[r:CONTAINS]->(b) WHERE r.x<$x RETURN r.y AS y, min(b.title) AS lo, "
       "Max(DISTINCT b.kind) AS hi, SUM(a.layout_version) AS s, avg(r.order) AS m, collect(b) AS all, "
       "count(DISTINCT b) AS n, count(*) AS c",
       QueryPlan{
           .parts = {part({node("a", 0, layer), node("b", 1, content)},
                          {relationship("r", contains, outgoing, "a", "b")})},
           .predicates = {Comparison{{"r", "x"}, ComparisonOperator::less, "x"}},
           .projection = columns(
               {column("y", property("r", "y")), column("lo", aggregate(min, false, property("b", "title"))),
                column("hi", aggregate(max, true, property("b", "kind"))),
                column("s", aggregate(sum, false, property("a", "layout_version"))),
                column("m", aggregate(avg, false, property("r", "order"))),
                column("all", aggregate(collect, false, binding("b"))),
                column("n", aggregate(count, true, binding("b"))), column("c", aggregate(count, false, std::nullopt))}),
           .max_joined_hops = 1}},
      {"MATCH (n:Content) RETURN [[], [n]] AS x, {a: {b: [$p, n.kind]}, c: $q} AS r, $p AS p",
       QueryPlan{.parts = content_n.parts,
                 .projection = columns({
                     column("x", list({list({}), list({binding("n")})})),
                     column("r", record({RecordField{"a", record({RecordField{
                                                              "b", list({parameter("p"), property("n", "kind")})}})},
                                         RecordField{"c", parameter("q")}})),
                     column("p", parameter("p")),
                 })}},
      {"MATCH (n:Content) RETURN n.title AS t ORDER BY t desc, t ASC NULLS first, t nulls last",
       QueryPlan{.parts = content_n.parts,
                 .projection = columns({column("t", property("n", "title"))}),
                 .orderings = {Ordering{"t", true, true}, Ordering{"t", false, false}, Ordering{"t", false, true}}}},
  };
  for (const Case& each : cases) {
    const auto result = parse(each.query, each.limits);
    // Reported without ending the test, so the remaining rows still run. The continue is needed
    // because the plan is dereferenced right after, which is only allowed when there is one.
    if (!result) {
      ADD_FAILURE() << each.query << ": " << describe(result);
      continue;
    }
    expect_same_plan(*result, each.expected, each.query);
  }
}

// Text the tokenizer splits in ways worth pinning down.
TEST(QueryParserTest, TokensFollowTheirCharacters) {
  using enum QueryCode;
  // Symbols are read as long as they can be: in `n.title<-$t` the two characters `<-` form an
  // arrow, so no `<` is left to compare with, whereas `r.x<$x` is admitted. In `]- >` the space
  // cuts the arrow apart and leaves an undirected CONTAINS. 18446744073709551615 is the largest
  // 64-bit value, so it is read as a number and then fails against the row limit, while twenty
  // nines do not fit and fail as a literal. The bytes `\xe2\x80` begin a three-byte character that
  // is never completed.
  expect_refusals({
      // "- [" is two symbols, so no relationship starts there.
      {"MATCH (a:Layer)- [:CONTAINS]->(b) RETURN a", query_syntax_invalid, "query", "a query needs a RETURN clause"},
      {"MATCH (a:Content)--(b:Content) RETURN a", query_syntax_invalid, "query", "a query needs a RETURN clause"},
      {"MATCH (a:Layer)-[:CONTAINS]- >(b) RETURN a", query_construct_forbidden, "query",
       "CONTAINS is directed and needs an arrow"},
      {"MATCH (n:Content) WHERE n.title<-$t RETURN n", query_syntax_invalid, "query", "expected a comparison operator"},
      {"MATCH (n:Content:Layer) RETURN n", query_syntax_invalid, "query", "expected `)`"},
      // Letters outside ASCII are symbols, not word characters.
      {"MATCH (é:Content) RETURN é", query_syntax_invalid, "query", "expected an identifier"},
      {"MATCH (n:Contentα) RETURN n", query_syntax_invalid, "query", "expected `)`"},
      // A byte that is not UTF-8 is a one-byte symbol.
      {"MATCH (n:Content) RETURN n \xff", query_syntax_invalid, "query", "unexpected trailing input"},
      {"MATCH (n:Content) RETURN n\xc3", query_syntax_invalid, "query", "unexpected trailing input"},
      {"MATCH (n:Content) RETURN [\xe2\x80 n] AS x", query_syntax_invalid, "query.return[0]", "expected an identifier"},
      {"MATCH (n:Content) RETURN n / 2", query_syntax_invalid, "query", "unexpected trailing input"},
      {"MATCH (n:Content) RETURN n LIMIT 18446744073709551615", row_limit_exceeded, "query.limit",
       "LIMIT may not exceed 8"},
      {"MATCH (n:Content) RETURN n LIMIT 99999999999999999999", query_syntax_invalid, "query",
       "integer literal is out of range"},
      {"MATCH (n:Content) WHERE n.title = $ t RETURN n", query_syntax_invalid, "query",
       "a parameter name begins with an ASCII letter or underscore"},
      // A string literal is refused wherever it stands, even after a syntax fault.
      {"MATCH n RETURN 'x'", query_construct_forbidden, "query",
       "string literals are not admitted; pass values as parameters"},
      // A comment hides the rest of its line only.
      {"MATCH (n:Content) RETURN n // 'not a literal'\nLIMIT 9", row_limit_exceeded, "query.limit",
       "LIMIT may not exceed 8"},
  });
}

// Wraps the inner text in balanced brackets: nested(2, "n") gives `[[n]]`. Text with unclosed
// brackets has to be built separately, as the tests below do.
std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(QueryParserTest, ExpressionsNestUpToTheDepthLimit) {
  const std::string prefix = "MATCH (n:Content) RETURN ";
  // The limit is inclusive: 32 is the default depth and still passes, and 33 is the first depth
  // refused. Only the lists around the name count as levels, not the name itself.
  const auto at_32 = parse(prefix + nested(32, "n") + " AS x", QueryLimits::defaults());
  ASSERT_TRUE(at_32) << describe(at_32);
  Expression expected = binding("n");
  // Builds the expected value from the inside out. It starts as the bare binding, and each pass
  // makes the previous value the only element of a new list, so 32 passes match 32 brackets. The
  // moved-from value is assigned again in the same statement and is not read in between.
  for (int level = 0; level < 32; ++level) expected = list({std::move(expected)});
  EXPECT_EQ(at_32->projection.columns, std::vector<Column>{column("x", expected)});

  const QueryError too_deep =
      QueryError::make(QueryCode::ast_depth_exceeded, "query.return[1]", "expressions nest at most 32 deep");
  // The plain `n` in front moves the deep expression to the second place, so the expected path
  // also shows that the index follows the item and is not fixed at 0.
  const auto at_33 = parse(prefix + "n, " + nested(33, "n") + " AS x", QueryLimits::defaults());
  ASSERT_FALSE(at_33);
  EXPECT_EQ(at_33.error(), too_deep) << describe(at_33.error());

  // Well-formed text below the limit is read to its end: the syntax after it
  // still counts, and the depth failure wins over later plan failures.
  const auto long_tail = parse(prefix + "n, " + nested(4000, "n") + " AS x, m LIMIT 9", QueryLimits::defaults());
  // The tail holds two more plan failures, the unbound `m` and a LIMIT above 8, and neither
  // replaces the depth failure met before them. The text has 8045 bytes, 25 + 3 + 8001 + 16, so it
  // stays under the limit of 8192 and is really parsed, not refused for its size.
  ASSERT_FALSE(long_tail);
  EXPECT_EQ(long_tail.error(), too_deep) << describe(long_tail.error());
  const auto bad_tail = parse(prefix + "n, " + nested(4000, "n") + " AS x SKIP", QueryLimits::defaults());
  // The trailing SKIP comes after some 8000 brackets and still replaces the depth failure.
  // Stopping at the first level that is too deep would report the wrong error here.
  ASSERT_FALSE(bad_tail);
  EXPECT_EQ(bad_tail.error(), QueryError::make(QueryCode::query_syntax_invalid, "query", "unexpected trailing input"));

  // With 25 + 8000 bytes this also passes the size check. The text ends where an expression should
  // begin, so the depth limit was passed long before, yet the missing expression is a syntax
  // failure and takes its place.
  const auto open = parse(prefix + std::string(8000, '['), QueryLimits::defaults());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(),
            QueryError::make(QueryCode::query_syntax_invalid, "query.return[0]", "expected an identifier"));
}

// Past the limit the expression is only read: names, stars and nesting are
// not judged, but its syntax is.
TEST(QueryParserTest, OverDeepExpressionsAreReadForSyntaxOnly) {
  using enum QueryCode;
  // With a depth of 0 a bare name still passes, but one bracket, brace or aggregate is already too
  // deep. Short queries can therefore reach the path that reads an expression without judging it.
  const QueryLimits flat = limits_with(&QueryLimits::ast_depth, 0);
  const std::string too_deep = "expressions nest at most 0 deep";
  // The first two rows are full of plan failures, such as min(*), the unbound `m`, an aggregate
  // inside another, field `a` given twice and a mixed list, and still give only the depth failure.
  // The other rows break the grammar, or use a function or word that is refused while parsing, and
  // these win over the depth failure. The code that skips over a deep expression must therefore
  // check names such as `toUpper` and `Case` just as the ordinary code does.
  expect_refusals({
      {"MATCH (n:Content) RETURN [{a: count(DISTINCT n.title), b: [$p, [], min(*)], c: m.id}] AS x", ast_depth_exceeded,
       "query.return[0]", too_deep, flat},
      {"MATCH (n:Content) RETURN [sum(count(*)), {a: n, a: n}, [n, n.title], with] AS x", ast_depth_exceeded,
       "query.return[0]", too_deep, flat},
      {"MATCH (n:Content) RETURN [[n] AS x", query_syntax_invalid, "query.return[0]", "expected `]`", flat},
      {"MATCH (n:Content) RETURN [{a: n b}] AS x", query_syntax_invalid, "query.return[0]", "expected `}`", flat},
      {"MATCH (n:Content) RETURN [{a n}] AS x", query_syntax_invalid, "query.return[0]", "expected `:`", flat},
      {"MATCH (n:Content) RETURN [{}] AS x", query_syntax_invalid, "query.return[0]", "expected an identifier", flat},
      {"MATCH (n:Content) RETURN [count(n] AS x", query_syntax_invalid, "query.return[0]", "expected `)`", flat},
      {"MATCH (n:Content) RETURN [count(* n)] AS x", query_syntax_invalid, "query.return[0]", "expected `)`", flat},
      {"MATCH (n:Content) RETURN [n.] AS x", query_syntax_invalid, "query.return[0]", "expected an identifier", flat},
      {"MATCH (n:Content) RETURN [1] AS x", query_syntax_invalid, "query.return[0]", "expected an identifier", flat},
      {"MATCH (n:Content) RETURN [toUpper(n)] AS x", query_construct_forbidden, "query.return[0]",
       "`toUpper` is not an admitted function", flat},
      {"MATCH (n:Content) RETURN [Case] AS x", query_construct_unsupported, "query.return[0]",
       "`Case` is not admitted by query contract version 1", flat},
      {"MATCH (n:Content) RETURN [unwind(n)] AS x", query_construct_unsupported, "query.return[0]",
       "`unwind` is not admitted by query contract version 1", flat},
  });
  // A lookup by parameter is a parse failure, so it too wins over the depth failure. It stands
  // apart from the rows above because its phase differs from the one QueryError::make would give.
  const auto lookup = parse("MATCH (n:Content) RETURN [n[$k]] AS x", flat);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), (QueryError{QueryCode::dynamic_schema_forbidden, QueryPhase::parse, "query.return[0]",
                                        "dynamic property lookup is forbidden"}));
}

// A text of brackets is read with a stack on the heap: the parse fits in a
// thread stack far smaller than the recursion it would otherwise take.
TEST(QueryParserTest, BracketsAreReadWithoutDeepRecursion) {
  // Carries the query into the thread and the result out of it through the single pointer that a
  // thread body receives. The optional starts empty, so a body that never stored a result can be
  // told from one that stored an error.
  struct Run {
    std::string query;
    std::optional<std::expected<QueryPlan, QueryError>> result;
  };
  // The text has 25 + 8000 + 150 = 8175 bytes, just under the limit of 8192, so the parser has to
  // work through the brackets and cannot refuse the text by size. The first `{` then wants a field
  // name and finds another `{`, which gives the expected error.
  Run run{.query = "MATCH (n:Content) RETURN " + std::string(8000, '[') + std::string(150, '{'), .result = {}};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 512 KiB leaves about 65 bytes for each of the 8000 brackets, too little for a call frame per
  // bracket in practice, so a parser that recursed would overrun the stack and crash the test. The
  // test uses pthreads because std::thread has no way to choose a stack size. The size must be set
  // before the thread is created.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, which lets it convert to the plain function pointer that
  // pthread_create takes; all it needs comes through the argument. It makes no assertions itself
  // and leaves the checks to the thread that waits for it.
  const auto body = [](void* argument) -> void* {
    auto* each = static_cast<Run*>(argument);
    each->result = parse(each->query, QueryLimits::defaults());
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &run), 0);
  // `run` lives on this test's stack and the thread writes to it, so the join has to come before
  // the result is read. It also makes the thread's write visible here.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_TRUE(run.result.has_value());
  // Two layers are opened in turn: the optional says that the thread stored something, and the
  // expected inside it says whether that is a plan or an error.
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error(),
            QueryError::make(QueryCode::query_syntax_invalid, "query.return[0]", "expected an identifier"));
}

// Parts of the given bindings and hop count; the relationships' ends do not
// matter to the measure.
PatternPart hops_part(std::vector<std::string> bindings, std::size_t hops) {
  // The hop count is given separately from the bindings, so a part may have more hops than its
  // nodes would allow, as in hops_part({"a", "b"}, 2). Label, type and direction are fillers,
  // there only to make complete parts.
  PatternPart each;
  for (std::size_t index = 0; index < bindings.size(); ++index) {
    each.nodes.push_back(node(bindings[index], index, NodeLabel::content));
  }
  // bindings must not be empty, because front() and back() are evaluated even when hops is 0 and
  // no relationship is added.
  each.relationships.assign(hops, relationship(std::nullopt, RelationshipType::connected, Direction::undirected,
                                               bindings.front(), bindings.back()));
  return each;
}

TEST(JoinedTraversalHopsTest, SumsTheHopsOfPartsThatShareANodeBinding) {
  struct Case {
    std::string_view name;
    std::vector<PatternPart> parts;
    std::uint64_t hops;
  };
  // In `bridged after a merge`, {a, b} with 1 hop and {b, x} with 1 join into a group of 2; {c, d}
  // has 2 and {e} has none. The last part touches both groups through d, x and a, so the sum is 2
  // + 2 + 1 = 5, and the group shared through two names is added once. In `two groups`, a, b and f
  // give 2 + 1 = 3 while c, d and e give 1 + 1 = 2, and the larger one is the answer.
  const Case cases[] = {
      {"no parts", {}, 0},
      {"parts without relationships", {hops_part({"a"}, 0), hops_part({"a"}, 0)}, 0},
      {"joined through b", {hops_part({"a", "b"}, 1), hops_part({"b", "c"}, 1)}, 2},
      {"unjoined", {hops_part({"a", "b"}, 1), hops_part({"c", "d"}, 1)}, 1},
      {"the largest unjoined group", {hops_part({"a", "b"}, 1), hops_part({"c", "d", "e"}, 2)}, 2},
      // An earlier group shared through two bindings counts once.
      {"shared twice", {hops_part({"a", "b"}, 1), hops_part({"a", "b"}, 1)}, 2},
      // A later part bridges two earlier groups into one.
      {"bridged", {hops_part({"a", "b"}, 1), hops_part({"c", "d"}, 1), hops_part({"b", "c"}, 1)}, 3},
      {"bridged after a merge",
       {hops_part({"a", "b"}, 1), hops_part({"c", "d"}, 2), hops_part({"e"}, 0), hops_part({"b", "x"}, 1),
        hops_part({"d", "x", "a"}, 1)},
       5},
      // A group joins only parts that share with it.
      {"two groups",
       {hops_part({"a", "b"}, 2), hops_part({"c", "d"}, 1), hops_part({"d", "e"}, 1), hops_part({"b", "f"}, 1)},
       3},
  };
  // Calls the measure on hand-built parts without going through parse, so the groupings are tested
  // apart from the grammar and from the limits on parts and hops.
  for (const Case& each : cases) EXPECT_EQ(joined_traversal_hops(each.parts), each.hops) << each.name;
}

}  // namespace query_parser_parser_test
}  // namespace vostrek::graph
