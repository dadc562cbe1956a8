// Planning the query fields of a request: the order of its checks, the
// descriptors it records and the uses of parameters it holds to them.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/query_plan.h"
#include "graph/query/request.h"

namespace vostrek::graph {
namespace query_planning_test {

using nlohmann::json;
using testing::plans::error;
using testing::plans::shown;

// Passes query texts, tagged parameters and limits to plan_query_fields_after_version and checks
// the plan or the one error it returns. The large table gives inputs that are wrong at more than
// one step, so the error returned shows which step runs first. The remaining tests cover what a
// successful plan records, which uses are accepted, and that the limits passed in, not the
// defaults, are the ones applied. The function receives neither a version nor a target, so nothing
// here depends on them.
QueryParameters parameters(const char* object) {
  QueryParameters out;
  // The parsed object needs a name of its own, because items() only refers to it and would dangle
  // in the loop below if called on a temporary.
  const json parsed = json::parse(object);
  for (const auto& [name, value] : parsed.items()) out.emplace(name, value);
  return out;
}

// A single member without its enclosing braces, so it is not valid JSON until the user of it adds
// them.
constexpr const char* text_t = R"("t":{"type":"string","value":"Checkout"})";

// A parameter is described by its kind alone and its value stays out of the plan. The list
// parameter is described too, with its element type nested inside, although the query never
// mentions it.
TEST(RequestPlanningTest, DescribesEverySuppliedParameter) {
  const QueryParameters supplied = parameters(R"({"t":{"type":"string","value":"Checkout"},
      "k":{"type":"integer","value":"8"},
      "unused":{"type":"list","elementType":{"kind":"float"},"values":[{"type":"float","value":1}]}})");
  auto plan = plan_query_fields_after_version("MATCH (n:Content) WHERE n.title = $t RETURN n LIMIT $k", supplied,
                                              QueryLimits::defaults());
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->parameters, (std::map<std::string, json>{
                                  {"k", json{{"kind", "integer"}}},
                                  {"t", json{{"kind", "string"}}},
                                  {"unused", json{{"kind", "list"}, {"elementType", json{{"kind", "float"}}}}},
                              }));
  // The predicate is the comparison of n.title with $t.
  ASSERT_EQ(plan->predicates.size(), 1u);
  // The plan keeps the name k and not the number 8. The value has still been checked by then, and
  // 8 passes because it equals the default cap.
  EXPECT_EQ(plan->limit, LimitValue(LimitParameter{"k"}));
}

struct Case {
  const char* name;
  const char* query;
  std::string parameters;  // a JSON object
  // Compared in full, so a change of code, path or wording in a refusal fails its row.
  QueryError refusal;
};

// Rows that pin the order break two steps at once. The text `MATCH (` cannot be parsed, yet the
// bad name `1x` is what gets reported, so names are checked before parsing. When adding a step,
// add a row that also fails its neighbour, or the order is left untested.
TEST(RequestPlanningTest, TheFirstFailingStepAnswers) {
  // Blank includes the ideographic space U+3000 as well as ASCII white space. A text holding only
  // a comment is not blank, so it gets as far as the parser and fails there with a different code.
  const QueryError blank = error(QueryCode::invalid_request, "query", "a request needs a query");
  const Case cases[] = {
      // 1: a blank query, before the names are looked at.
      {"spaces and line feeds", " \n\t\u3000\n ", R"({"1x":{"type":"null"}})", blank},
      {"empty", "", "{}", blank},
      {"only a comment", "// nothing here", "{}",
       error(QueryCode::query_syntax_invalid, "query", "a query begins with MATCH")},
      // 2: names, before the text is parsed.
      {"a name that is no identifier", "MATCH (", R"({"ok":{"type":"null"},"1x":{"type":"null"}})",
       error(QueryCode::invalid_request, "parameters", "`1x` is not an ASCII identifier")},
      {"a name with a dash", "MATCH (n:Content) RETURN n", R"({"a-b":{"type":"null"}})",
       error(QueryCode::invalid_request, "parameters", "`a-b` is not an ASCII identifier")},
      // 3: the parser.
      {"parse failure", "MATCH (n:Foo) RETURN n", "{}",
       error(QueryCode::unknown_label, "query.match[0].nodes[0].label", "`Foo` is not a v1 node label")},
      // 4: every parameter is read, used or not, before any use is checked.
      {"unused and malformed", "MATCH (n:Content) WHERE n.title = $t RETURN n",
       R"({"t":{"type":"integer","value":"1"},"u":{"type":"integer","value":5}})",
       error(QueryCode::invalid_request, "parameters.u", "an integer parameter travels as a decimal string")},
      // 5: comparisons.
      {"compared with the wrong type", "MATCH (n:Content) WHERE n.title = $t RETURN n",
       R"({"t":{"type":"integer","value":"1"}})",
       error(QueryCode::query_type_mismatch, "parameters.t", "`n.title` is string, but $t is integer")},
      {"compared and unsupplied", "MATCH (n:Content) WHERE n.title = $t RETURN n", "{}",
       error(QueryCode::invalid_request, "parameters.t", "the query uses $t but the request does not supply it")},
      {"a layer's version", "MATCH (l:Layer) WHERE l.layout_version >= $v RETURN l",
       R"({"v":{"type":"float","value":1}})",
       error(QueryCode::query_type_mismatch, "parameters.v", "`l.layout_version` is integer, but $v is float")},
      {"a membership's position", "MATCH (l:Layer)-[r:CONTAINS]->(n:Content) WHERE r.x < $x RETURN n",
       R"({"x":{"type":"integer","value":"1"}})",
       error(QueryCode::query_type_mismatch, "parameters.x", "`r.x` is float, but $x is integer")},
      {"comparisons before return items", "MATCH (n:Content) WHERE n.title = $t RETURN sum(n.title) AS s",
       R"({"t":{"type":"null"}})",
       error(QueryCode::query_type_mismatch, "parameters.t", "`n.title` is string, but $t is null")},
      // 6: return items, in order.
      {"sum of text", "MATCH (n:Content) RETURN n, sum(n.title) AS s", "{}",
       error(QueryCode::invalid_aggregate, "query.return[1]", "sum and avg require numeric values")},
      {"avg of a node", "MATCH (n:Content) RETURN avg(n) AS a, sum(n.title) AS s", "{}",
       error(QueryCode::invalid_aggregate, "query.return[0]", "sum and avg require numeric values")},
      {"a parameter beside a property", "MATCH (n:Content) RETURN [n.title, $i] AS x",
       R"({"i":{"type":"integer","value":"1"}})",
       error(QueryCode::query_type_mismatch, "query", "a list expression must be recursively homogeneous")},
      {"a count beside a title", "MATCH (n:Content) RETURN [count(*), n.title] AS x", "{}",
       error(QueryCode::query_type_mismatch, "query", "a list expression must be recursively homogeneous")},
      {"return items before the limit", "MATCH (n:Content) RETURN sum(n.kind) AS s LIMIT $k",
       R"({"k":{"type":"string","value":"1"}})",
       error(QueryCode::invalid_aggregate, "query.return[0]", "sum and avg require numeric values")},
      // 7: the LIMIT parameter.
      {"limit above the largest", "MATCH (n:Content) RETURN n LIMIT $k", R"({"k":{"type":"integer","value":"9"}})",
       error(QueryCode::row_limit_exceeded, "query.limit", "LIMIT may not exceed 8")},
      {"negative limit", "MATCH (n:Content) RETURN n LIMIT $k", R"({"k":{"type":"integer","value":"-1"}})",
       error(QueryCode::query_type_mismatch, "parameters.k", "a LIMIT parameter is a nonnegative integer")},
      {"limit as text", "MATCH (n:Content) RETURN n LIMIT $k", R"({"k":{"type":"string","value":"3"}})",
       error(QueryCode::query_type_mismatch, "parameters.k", "a LIMIT parameter is a tagged integer")},
      // An unsupplied LIMIT is reported before other unsupplied names,
      // even one that sorts first.
      {"limit unsupplied", "MATCH (n:Content) RETURN $a AS a LIMIT $k", "{}",
       error(QueryCode::invalid_request, "parameters.k", "the query uses $k but the request does not supply it")},
      // 8: every other use, in name order.
      {"returned and unsupplied", "MATCH (n:Content) RETURN $b AS b, {x: [$a]} AS a", "{}",
       error(QueryCode::invalid_request, "parameters.a", "the query uses $a but the request does not supply it")},
      {"collected and unsupplied", "MATCH (n:Content) RETURN collect($c) AS c", R"({"b":{"type":"null"}})",
       error(QueryCode::invalid_request, "parameters.c", "the query uses $c but the request does not supply it")},
  };
  for (const auto& c : cases) {
    // The default limits cap LIMIT at 8, which is why the value 9 is the one refused in the rows
    // for step 7.
    auto plan = plan_query_fields_after_version(c.query, parameters(c.parameters.c_str()), QueryLimits::defaults());
    // ASSERT_FALSE leaves the whole test, so a query that unexpectedly plans hides the rows after
    // it. It has to come first, since error() is meaningful only on a refusal. A wrong error is
    // just an EXPECT and lets the loop go on.
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.refusal) << c.name << " got " << shown(plan.error());
  }
}

TEST(RequestPlanningTest, WellTypedUsesPass) {
  const struct {
    const char* query;
    std::string parameters;
  } cases[] = {
      {"MATCH (n:Content) WHERE n.title = $t RETURN n", fmt::format("{{{}}}", text_t)},
      {"MATCH (n:Content) RETURN n LIMIT $k", R"({"k":{"type":"integer","value":"8"}})"},
      {"MATCH (n:Content) RETURN n LIMIT $k", R"({"k":{"type":"integer","value":"0"}})"},
      {"MATCH (l:Layer)-[r:CONTAINS]->(n:Content) WHERE r.order > $o AND r.y <= $y RETURN avg(r.order) AS a, "
       "sum(r.x) AS s, [avg(r.order), r.y] AS both",
       R"({"o":{"type":"integer","value":"2"},"y":{"type":"float","value":0.5}})"},
      {"MATCH (n:Content) RETURN [$l, collect(n.title)] AS lists, count(*) AS c",
       R"({"l":{"type":"list","elementType":{"kind":"string"},"values":[]}})"},
      // Null and absence tests use no parameter.
      {"MATCH (n:Content) WHERE n.detail IS NULL AND n.icon IS NOT ABSENT RETURN n", "{}"},
  };
  for (const auto& c : cases) {
    auto plan = plan_query_fields_after_version(c.query, parameters(c.parameters.c_str()), QueryLimits::defaults());
    // The message operands are evaluated only when the expectation fails, so error() is not called
    // on a plan that succeeded.
    EXPECT_TRUE(plan) << c.query << ": " << plan.error().message;
  }
}

TEST(RequestPlanningTest, RunsTheParserUnderTheGivenLimits) {
  QueryLimits limits = QueryLimits::defaults();
  limits.max_result_rows = 2;
  // The text below is 26 bytes long, so a limit of 20 refuses it before the row limit can matter.
  limits.query_bytes = 20;
  auto long_text = plan_query_fields_after_version("MATCH (n:Content) RETURN n", {}, limits);
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error(), error(QueryCode::query_bytes_exceeded, "query", "query exceeds 20 bytes"))
      << shown(long_text.error());

  // The second text has 35 bytes and would also fail a limit of 20, so the byte limit is raised to
  // let the row limit of 2 answer.
  limits.query_bytes = 8192;
  auto too_many = plan_query_fields_after_version("MATCH (n:Content) RETURN n LIMIT $k",
                                                  parameters(R"({"k":{"type":"integer","value":"3"}})"), limits);
  ASSERT_FALSE(too_many);
  // The value 3 would pass under the default cap of 8, so this refusal can come only from the
  // limits handed in.
  EXPECT_EQ(too_many.error(), error(QueryCode::row_limit_exceeded, "query.limit", "LIMIT may not exceed 2"))
      << shown(too_many.error());
}

}  // namespace query_planning_test
}  // namespace vostrek::graph
