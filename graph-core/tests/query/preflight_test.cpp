// Preflight of a graph search body: reading, narrowing, the version and
// target checks and planning, in that order, each answered by the first
// failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/query_plan.h"
#include "graph/query/request.h"

namespace vostrek::graph {
namespace query_preflight_test {

using nlohmann::json;
using testing::plans::error;
using testing::plans::shown;

// Sends whole JSON bodies through preflight_public_request_json, which reads the body, narrows the
// default limits by its budget, checks version and target, and plans the query. Success yields the
// request, the plan and the narrowed limits together; failure yields one error from the first step
// that refused. The tables combine faults from different steps to hold that order in place, and
// the last one also checks the phase reported with each code. Each call starts from its body
// alone, so rows can be added or moved freely.
TEST(PreflightTest, TheWorkedRequestRunsUnderItsNarrowedLimits) {
  auto prepared = preflight_public_request_json(R"({"queryContractVersion": 1,
      "target": {"id": 42, "scope": "thread"},
      "query": "MATCH (n:Content) WHERE n.title = $t RETURN n LIMIT $k",
      "parameters": {"t": {"type": "string", "value": "Checkout"}, "k": {"type": "integer", "value": "3"}},
      "budget": {"resultRows": 4, "wallTimeMs": 100}})");
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The target is kept as sent. Whether the caller may search thread 42 is decided later by a read
  // permit, not here.
  EXPECT_EQ(prepared->request.target, (RequestTarget{.id = 42, .scope = TargetScope::thread}));
  EXPECT_EQ(prepared->request.parameters.size(), 2u);
  EXPECT_EQ(prepared->plan.parameters.at("t"), (json{{"kind", "string"}}));
  EXPECT_EQ(prepared->plan.parameters.at("k"), (json{{"kind", "integer"}}));
  QueryLimits expected = QueryLimits::defaults();
  // A budget of 4 rows lowers both row fields, the cap and the default count. The parameter k is 3
  // and so still fits under the narrowed cap.
  expected.max_result_rows = 4;
  expected.default_result_rows = 4;
  expected.wall_time = std::chrono::milliseconds(100);
  // Comparing the whole structure also shows that limits the budget does not name keep their
  // default values.
  EXPECT_EQ(prepared->limits, expected);
}

// A null target reads the same as an absent one, and preflight leaves it empty. The thread to
// search is filled in when a permit binds the prepared query.
TEST(PreflightTest, ANullTargetIsNoTarget) {
  auto prepared =
      preflight_public_request_json(R"({"queryContractVersion":1,"target":null,"query":"MATCH (n:Content) RETURN n"})");
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->request.target, std::nullopt);
  EXPECT_EQ(prepared->limits, QueryLimits::defaults());
}

// Reading comes first, then the version, then the target, then the query and its parameters. A
// body with version 2 and a null budget gets the reading error, one with version 2 and target id 0
// gets the version error, and one with target id 0 and a blank query gets the target error.
TEST(PreflightTest, EveryEnvelopeFailureInTheOrderOfTheChecks) {
  // Versions 0 and 2 share this error, so only the exact version 1 passes and an older number is
  // not treated differently from a newer one.
  const QueryError version = error(QueryCode::unsupported_query_contract_version, "queryContractVersion",
                                   "this store serves query contract version 1");
  // Zero and negative ids are refused for either scope before the query is parsed. That is why the
  // row with project -4 can carry the bare text `MATCH` and still get this error.
  const QueryError target = error(QueryCode::invalid_request, "target.id", "a target identity is a positive integer");
  const struct {
    const char* name;
    const char* body;
    // Reading errors name a line and column, so editing such a body means counting again. In the
    // unknown member row the closing quote of `limit` is the 70th character, which is the column
    // reported.
    QueryError refusal;
  } cases[] = {
      {"an unknown member", R"({"queryContractVersion":1,"query":"MATCH (n:Content) RETURN n","limit":3})",
       error(QueryCode::invalid_request, "request",
             "unknown field `limit`, expected one of `queryContractVersion`, `target`, `query`, `parameters`, "
             "`budget` at line 1 column 70")},
      {"an unknown budget member", R"({"queryContractVersion":1,"query":"q","budget":{"rows":1}})",
       error(QueryCode::invalid_request, "request",
             "budget: unknown field `rows`, expected one of `queryBytes`, `astDepth`, `variables`, `patternParts`, "
             "`traversalHops`, `examinedExpansions`, `intermediateRows`, `wallTimeMs`, `resultRows`, "
             "`encodedResultBytes` at line 1 column 54")},
      {"a third target member", R"({"queryContractVersion":1,"query":"q","target":{"id":5,"scope":"thread","x":1}})",
       error(QueryCode::invalid_request, "request",
             "target: unknown field `x`, expected `id` or `scope` at line 1 column 75")},
      {"null parameters", R"({"queryContractVersion":1,"query":"q","parameters":null})",
       error(QueryCode::invalid_request, "request",
             "parameters: invalid type: null, expected an object with unique parameter names at line 1 column 55")},
      {"null budget", R"({"queryContractVersion":1,"query":"q","budget":null})",
       error(QueryCode::invalid_request, "request",
             "budget: invalid type: null, expected struct QueryBudget at line 1 column 51")},
      {"a repeated parameter", R"({"queryContractVersion":1,"query":"q","parameters":{"x":{},"x":{}}})",
       error(QueryCode::invalid_request, "request", "parameters: duplicate parameter name `x` at line 1 column 62")},
      {"no version", R"({"query":"MATCH (n:Content) RETURN n"})",
       error(QueryCode::invalid_request, "request", "missing field `queryContractVersion` at line 1 column 38")},
      {"a scope in the wrong case", R"({"queryContractVersion":1,"query":"q","target":{"id":5,"scope":"Thread"}})",
       error(QueryCode::invalid_request, "request",
             "target.scope: unknown variant `Thread`, expected `project` or `thread` at line 1 column 71")},
      // A malformed body is refused before its version is looked at.
      {"reading before the version", R"({"queryContractVersion":2,"query":"q","budget":null})",
       error(QueryCode::invalid_request, "request",
             "budget: invalid type: null, expected struct QueryBudget at line 1 column 51")},
      {"version 2", R"({"queryContractVersion":2,"query":"MATCH (n:Content) RETURN n"})", version},
      {"version 0", R"({"queryContractVersion":0,"query":"MATCH (n:Content) RETURN n"})", version},
      {"the version before the target",
       R"({"queryContractVersion":2,"target":{"id":0,"scope":"thread"},"query":"MATCH (n:Content) RETURN n"})",
       version},
      {"a zero target", R"({"queryContractVersion":1,"target":{"id":0,"scope":"thread"},"query":"MATCH (n) RETURN n"})",
       target},
      {"a negative project", R"({"queryContractVersion":1,"target":{"id":-4,"scope":"project"},"query":"MATCH"})",
       target},
      {"the target before a blank query",
       R"({"queryContractVersion":1,"target":{"id":0,"scope":"thread"},"query":" "})", target},
      {"the target before a bad parameter",
       R"({"queryContractVersion":1,"target":{"id":0,"scope":"thread"},"query":"MATCH (n:Content) RETURN n",
           "parameters":{"p":{"type":"integer","value":1}}})",
       target},
      {"a blank query", R"({"queryContractVersion":1,"query":"  \n "})",
       error(QueryCode::invalid_request, "query", "a request needs a query")},
      {"a bad parameter", R"({"queryContractVersion":1,"query":"MATCH (n:Content) RETURN n",
           "parameters":{"p":{"type":"integer","value":1}}})",
       error(QueryCode::invalid_request, "parameters.p", "an integer parameter travels as a decimal string")},
  };
  for (const auto& c : cases) {
    auto prepared = preflight_public_request_json(c.body);
    // Stops the test at the first body that is unexpectedly admitted, because the next line needs
    // an error to read.
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error(), c.refusal) << c.name << " got " << shown(prepared.error());
  }
}

// The budget takes effect before planning, so the planner's own messages quote the narrowed
// numbers. A text of 26 bytes fails a budget of 10, and LIMIT 4 fails a budget of 3 although the
// default cap is 8. A budget above the default is accepted without an error.
TEST(PreflightTest, PlanningSeesTheNarrowedLimits) {
  const struct {
    const char* name;
    const char* body;
    // Empty means the body must be admitted. Zero is a real budget and not a missing one: with
    // resultRows 0 a LIMIT of 1 is refused, yet the same query without a LIMIT is admitted.
    std::optional<QueryError> refusal;
  } cases[] = {
      {"a text over its byte budget",
       R"({"queryContractVersion":1,"query":"MATCH (n:Content) RETURN n","budget":{"queryBytes":10}})",
       error(QueryCode::query_bytes_exceeded, "query", "query exceeds 10 bytes")},
      {"a raised byte budget stays at the default",
       R"({"queryContractVersion":1,"query":"MATCH (n:Content) RETURN n","budget":{"queryBytes":100000}})",
       std::nullopt},
      {"a written limit over the row budget",
       R"({"queryContractVersion":1,"query":"MATCH (n:Content) RETURN n LIMIT 4","budget":{"resultRows":3}})",
       error(QueryCode::row_limit_exceeded, "query.limit", "LIMIT may not exceed 3")},
      {"a limit parameter over the row budget",
       R"({"queryContractVersion":1,"query":"MATCH (n:Content) RETURN n LIMIT $k",
           "parameters":{"k":{"type":"integer","value":"1"}},"budget":{"resultRows":0}})",
       error(QueryCode::row_limit_exceeded, "query.limit", "LIMIT may not exceed 0")},
      {"no rows and no limit",
       R"({"queryContractVersion":1,"query":"MATCH (n:Content) RETURN n","budget":{"resultRows":0}})", std::nullopt},
      {"hops over their budget",
       R"({"queryContractVersion":1,"query":"MATCH (l:Layer)-[:CONTAINS]->(n:Content) RETURN n",
           "budget":{"traversalHops":0}})",
       error(QueryCode::traversal_limit_exceeded, "query.match[0]", "at most 0 traversal hops")},
  };
  for (const auto& c : cases) {
    auto prepared = preflight_public_request_json(c.body);
    // Tests the expectation and not the outcome, so a row is judged by what it asks for even when
    // preflight answers the other way.
    if (!c.refusal) {
      EXPECT_TRUE(prepared) << c.name << ": " << prepared.error().message;
    } else {
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_EQ(prepared.error(), *c.refusal) << c.name << " got " << shown(prepared.error());
    }
  }
}

// What a body can be refused with before anything touches the index: every
// code of the envelope, parse and plan phases, one body each.
TEST(PreflightTest, EveryCodeOfTheEarlyPhases) {
  // The query is pasted into the JSON string unescaped, so it must hold no double quote, backslash
  // or line break. Further members go in rest, which has to begin with its own comma; left empty,
  // it closes the body straight after the query.
  const auto body = [](std::string query, std::string rest = "") {
    return R"({"queryContractVersion":1,"query":")" + query + "\"" + rest + "}";
  };
  const struct {
    // A string and not a pointer, because most rows build their body at run time and a pointer
    // into that temporary would dangle.
    std::string body;
    QueryCode code;
    // The phase is listed separately because the code does not determine it.
    // dynamic_schema_forbidden belongs to the parse phase for a label written as `$l`, but to the
    // plan phase for a returned name that MATCH never bound. Names are case sensitive, so binding
    // `N` does not bind `n`.
    QueryPhase phase;
    const char* path;
    // Several messages carry numbers from the limits in force. Three hops exceed the default of 2
    // and LIMIT 9 exceeds the default of 8, while rows with a budget quote the budget's number, so
    // changing a default means changing the rows that rely on it.
    const char* message;
  } cases[] = {
      {R"({"queryContractVersion":1})", QueryCode::invalid_request, QueryPhase::envelope, "request",
       "missing field `query` at line 1 column 26"},
      {R"({"queryContractVersion":7,"query":"MATCH (n:Content) RETURN n"})",
       QueryCode::unsupported_query_contract_version, QueryPhase::envelope, "queryContractVersion",
       "this store serves query contract version 1"},
      {body("MATCH (n:Content) RETURN n", R"(,"budget":{"queryBytes":5})"), QueryCode::query_bytes_exceeded,
       QueryPhase::envelope, "query", "query exceeds 5 bytes"},

      {body("RETURN n"), QueryCode::query_syntax_invalid, QueryPhase::parse, "query", "a query begins with MATCH"},
      {body("MATCH (n:Content) WHERE n.title = 'x' RETURN n"), QueryCode::query_construct_forbidden, QueryPhase::parse,
       "query", "string literals are not admitted; pass values as parameters"},
      {body("MATCH (n:Content) RETURN n UNION MATCH (m:Content) RETURN m"), QueryCode::query_construct_unsupported,
       QueryPhase::parse, "query", "`UNION` is not admitted by query contract version 1"},
      {body("MATCH (n:$l) RETURN n"), QueryCode::dynamic_schema_forbidden, QueryPhase::parse, "query.match[0].label",
       "dynamic node labels are forbidden"},

      {body("MATCH (n:Foo) RETURN n"), QueryCode::unknown_label, QueryPhase::plan, "query.match[0].nodes[0].label",
       "`Foo` is not a v1 node label"},
      {body("MATCH (a:Content)-[:LINKS]->(b:Content) RETURN a"), QueryCode::unknown_relationship_type, QueryPhase::plan,
       "query", "`LINKS` is not a v1 relationship type"},
      {body("MATCH (n:Content) RETURN n.id"), QueryCode::unknown_property, QueryPhase::plan, "query.return[0]",
       "`id` is not a visible property of `n`"},
      {body("MATCH (N:Content) RETURN n"), QueryCode::dynamic_schema_forbidden, QueryPhase::plan, "query.return[0]",
       "`n` is not bound by the MATCH clause"},
      {body("MATCH (n:Content) WHERE n.title = $t RETURN n", R"(,"parameters":{"t":{"type":"boolean","value":true}})"),
       QueryCode::query_type_mismatch, QueryPhase::plan, "parameters.t", "`n.title` is string, but $t is boolean"},
      {body("MATCH (n:Content) RETURN n.title, n.title"), QueryCode::duplicate_output_column, QueryPhase::plan,
       "query.return[1]", "output column `title` appears twice"},
      {body("MATCH (n:Content) RETURN n, avg(n.title) AS a"), QueryCode::invalid_aggregate, QueryPhase::plan,
       "query.return[1]", "sum and avg require numeric values"},
      {body("MATCH (n:Content) RETURN [[n]] AS x", R"(,"budget":{"astDepth":1})"), QueryCode::ast_depth_exceeded,
       QueryPhase::plan, "query.return[0]", "expressions nest at most 1 deep"},
      {body("MATCH (a:Layer)-[:CONTAINS]->(b:Content) RETURN a", R"(,"budget":{"variables":1})"),
       QueryCode::variable_limit_exceeded, QueryPhase::plan, "query", "at most 1 variables"},
      {body("MATCH (a:Content), (b:Content) RETURN a", R"(,"budget":{"patternParts":1})"),
       QueryCode::pattern_part_limit_exceeded, QueryPhase::plan, "query", "at most 1 pattern parts"},
      {body("MATCH (a:Layer)-[:CONTAINS]->(b:Content)-[:EXPANDS]->(c:Layer)-[:CONTAINS]->(d:Content) RETURN a"),
       QueryCode::traversal_limit_exceeded, QueryPhase::plan, "query.match[0]", "at most 2 traversal hops"},
      {body("MATCH (n:Content) RETURN n LIMIT 9"), QueryCode::row_limit_exceeded, QueryPhase::plan, "query.limit",
       "LIMIT may not exceed 8"},
  };
  for (const auto& c : cases) {
    auto prepared = preflight_public_request_json(c.body);
    // The rows have no names, so the body itself identifies a failure.
    ASSERT_FALSE(prepared) << c.body;
    // Spelled out with its phase, which the error helper used in the other tables is not given.
    const QueryError expected{.code = c.code, .phase = c.phase, .path = c.path, .message = c.message};
    EXPECT_EQ(prepared.error(), expected) << c.body << " got " << shown(prepared.error());
  }
}

}  // namespace query_preflight_test
}  // namespace vostrek::graph
