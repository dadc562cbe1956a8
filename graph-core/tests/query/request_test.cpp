// Reading a graph search body: strict members, unique parameter names, and
// every refusal answered as "invalid_request" at "request" with the
// reader's text.
#include "graph/query/request.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/query_plan.h"
#include "graph/query/request_records.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace query_request_test {

using nlohmann::json;
using testing::plans::error;
using testing::plans::shown;

// Reads request bodies with parse_public_request_json and checks the resulting request or the
// refusal. This step judges only the shape of a body: member names, JSON types, integer ranges and
// repeats. Positive target ids, the served version and well-formed parameter values are left to
// the later checks, so bodies that preflight would refuse are read successfully here. The final
// test goes the other way, writing a request as text and reading it back to the same value.
TEST(PublicRequestTest, ReadsEveryMember) {
  auto request = parse_public_request_json(R"({
    "queryContractVersion": 1,
    "target": {"id": 42, "scope": "thread"},
    "query": "MATCH (n:Content) WHERE n.title = $t RETURN n LIMIT $k",
    "parameters": {"t": {"type": "string", "value": "Checkout"}, "k": {"type": "integer", "value": "3"}},
    "budget": {"resultRows": 4, "wallTimeMs": 100}
  })");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->query_contract_version, 1u);
  EXPECT_EQ(request->target, (RequestTarget{.id = 42, .scope = TargetScope::thread}));
  EXPECT_EQ(request->query, "MATCH (n:Content) WHERE n.title = $t RETURN n LIMIT $k");
  // nlohmann turns a braced list into an object when each element is a pair starting with a
  // string, so these initializers are objects and not arrays.
  EXPECT_EQ(request->parameters, (QueryParameters{{"k", json{{"type", "integer"}, {"value", "3"}}},
                                                  {"t", json{{"type", "string"}, {"value", "Checkout"}}}}));
  // Only the two budget members that were sent are set; comparing the whole budget shows the
  // others stayed unset.
  EXPECT_EQ(request->budget, (QueryBudget{.wall_time_ms = 100, .result_rows = 4}));
}

TEST(PublicRequestTest, AbsentAndNullMembersTakeTheirDefaults) {
  // What a body with just the two required members reads as. The bodies below must all equal it,
  // whatever order or nulls they use.
  const QueryRequest bare{.query_contract_version = 1, .target = {}, .query = "q", .parameters = {}, .budget = {}};
  // Null counts as absent for the target and for single budget members only. A null in place of
  // the whole budget or the whole parameters object is refused, as the table of refusals shows.
  const char* bodies[] = {
      R"({"queryContractVersion":1,"query":"q"})",
      R"({"query":"q","target":null,"queryContractVersion":1})",
      R"({"queryContractVersion":1,"query":"q","parameters":{},"budget":{}})",
      R"({"queryContractVersion":1,"query":"q","budget":{"queryBytes":null,"astDepth":null,"variables":null,
          "patternParts":null,"traversalHops":null,"examinedExpansions":null,"intermediateRows":null,
          "wallTimeMs":null,"resultRows":null,"encodedResultBytes":null}})",
  };
  for (const char* body : bodies) {
    auto request = parse_public_request_json(body);
    ASSERT_TRUE(request) << body << ": " << request.error().message;
    EXPECT_EQ(*request, bare) << body;
  }
}

// Each member gets a different number, so two fields swapped in the reader cannot go unnoticed.
// The last one is the largest 64-bit unsigned value, which must arrive without passing through a
// float.
TEST(PublicRequestTest, EveryBudgetMemberReachesItsField) {
  auto request = parse_public_request_json(R"({"queryContractVersion":1,"query":"q","budget":{"queryBytes":1,
      "astDepth":2,"variables":3,"patternParts":4,"traversalHops":5,"examinedExpansions":6,"intermediateRows":7,
      "wallTimeMs":8,"resultRows":9,"encodedResultBytes":18446744073709551615}})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->budget, (QueryBudget{.query_bytes = 1,
                                          .ast_depth = 2,
                                          .variables = 3,
                                          .pattern_parts = 4,
                                          .traversal_hops = 5,
                                          .examined_expansions = 6,
                                          .intermediate_rows = 7,
                                          .wall_time_ms = 8,
                                          .result_rows = 9,
                                          .encoded_result_bytes = 18446744073709551615u}));
}

// Neither the bare 5 nor the null is a tagged parameter, yet both are kept. Reading stores values
// untouched and leaves judging them to planning.
TEST(PublicRequestTest, ParameterValuesAreKeptAsSentInNameOrder) {
  auto request = parse_public_request_json(
      R"({"queryContractVersion":1,"query":"q","parameters":{"b":5,"a":{"type":"x","nested":[null]},"B":null}})");
  ASSERT_TRUE(request) << request.error().message;
  // Stops here on a wrong count, since the iterator below is advanced twice and dereferenced
  // without comparing it with the end.
  ASSERT_EQ(request->parameters.size(), 3u);
  auto it = request->parameters.begin();
  // Names sort by byte value, so the capital `B` comes before `a`, and `b` comes last.
  EXPECT_EQ(it->first, "B");
  EXPECT_TRUE(it->second.is_null());
  // The increment inside the macro is sound because EXPECT_EQ evaluates its arguments once; the
  // line after it relies on the iterator having moved.
  EXPECT_EQ((++it)->first, "a");
  EXPECT_EQ(it->second, (json{{"type", "x"}, {"nested", json::array({nullptr})}}));
  EXPECT_EQ((++it)->first, "b");
  EXPECT_EQ(it->second, json(5));
}

// Failures inside a member begin with its path, such as `budget.wallTimeMs:`, while a missing,
// unknown or repeated member of the body itself has no prefix. A repeated parameter name has its
// own wording, apart from that of a repeated field.
TEST(PublicRequestTest, RefusalsCarryTheReadersText) {
  const struct {
    const char* body;
    // Integers are tried just past their range: 4294967296 for 32 unsigned bits and
    // 9223372036854775808 for 64 signed ones. Columns point at the last character read, so a null
    // budget ends at 51. An array or object of the wrong type is reported one column before its
    // opening bracket, as with `[]` for parameters, also at 51.
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"nonsense", "expected ident at line 1 column 2"},
      {R"({"queryContractVersion":1,"query":"q"} {})", "trailing characters at line 1 column 40"},
      {R"("text")", "invalid type: string \"text\", expected struct PublicQueryRequest at line 1 column 6"},
      {R"({"query":"q"})", "missing field `queryContractVersion` at line 1 column 13"},
      {R"({"queryContractVersion":1})", "missing field `query` at line 1 column 26"},
      {R"({"queryContractVersion":1,"query":"q","limit":3})",
       "unknown field `limit`, expected one of `queryContractVersion`, `target`, `query`, `parameters`, `budget` at "
       "line 1 column 45"},
      {R"({"queryContractVersion":1,"query":"q","query":"r"})", "duplicate field `query` at line 1 column 45"},
      {R"({"queryContractVersion":-1,"query":"q"})",
       "queryContractVersion: invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"({"queryContractVersion":4294967296,"query":"q"})",
       "queryContractVersion: invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"queryContractVersion":"1","query":"q"})",
       "queryContractVersion: invalid type: string \"1\", expected u32 at line 1 column 27"},
      {R"({"queryContractVersion":1,"query":7})",
       "query: invalid type: integer `7`, expected a string at line 1 column 35"},
      {R"({"queryContractVersion":1,"query":"q","parameters":null})",
       "parameters: invalid type: null, expected an object with unique parameter names at line 1 column 55"},
      {R"({"queryContractVersion":1,"query":"q","parameters":[]})",
       "parameters: invalid type: sequence, expected an object with unique parameter names at line 1 column 51"},
      {R"({"queryContractVersion":1,"query":"q","parameters":{"x":1,"y":2,"x":3}})",
       "parameters: duplicate parameter name `x` at line 1 column 67"},
      {R"({"queryContractVersion":1,"query":"q","budget":null})",
       "budget: invalid type: null, expected struct QueryBudget at line 1 column 51"},
      {R"({"queryContractVersion":1,"query":"q","budget":{"rows":1}})",
       "budget: unknown field `rows`, expected one of `queryBytes`, `astDepth`, `variables`, `patternParts`, "
       "`traversalHops`, `examinedExpansions`, `intermediateRows`, `wallTimeMs`, `resultRows`, "
       "`encodedResultBytes` at line 1 column 54"},
      {R"({"queryContractVersion":1,"query":"q","budget":{"wallTimeMs":-5}})",
       "budget.wallTimeMs: invalid value: integer `-5`, expected u64 at line 1 column 63"},
      {R"({"queryContractVersion":1,"query":"q","budget":{"wallTimeMs":1.5}})",
       "budget.wallTimeMs: invalid type: floating point `1.5`, expected u64 at line 1 column 64"},
      // Beyond 64 bits the number reads as a float.
      {R"({"queryContractVersion":1,"query":"q","budget":{"resultRows":18446744073709551616}})",
       "budget.resultRows: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 81"},
      {R"({"queryContractVersion":1,"query":"q","target":{"id":5,"scope":"thread","kind":1}})",
       "target: unknown field `kind`, expected `id` or `scope` at line 1 column 78"},
      {R"({"queryContractVersion":1,"query":"q","target":{"id":5}})",
       "target: missing field `scope` at line 1 column 55"},
      {R"({"queryContractVersion":1,"query":"q","target":{"id":5,"scope":"Thread"}})",
       "target.scope: unknown variant `Thread`, expected `project` or `thread` at line 1 column 71"},
      {R"({"queryContractVersion":1,"query":"q","target":{"id":5,"scope":1}})",
       "target.scope: invalid type: integer `1`, expected variant identifier at line 1 column 64"},
      {R"({"queryContractVersion":1,"query":"q","target":{"id":5,"scope":{"thread":null}}})",
       "target.scope: invalid type: map, expected variant identifier at line 1 column 63"},
      {R"({"queryContractVersion":1,"query":"q","target":{"id":9223372036854775808,"scope":"thread"}})",
       "target.id: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 72"},
      {R"({"queryContractVersion":1,"query":"q","target":"thread"})",
       "target: invalid type: string \"thread\", expected struct RequestTarget at line 1 column 55"},
  };
  for (const auto& c : cases) {
    auto request = parse_public_request_json(c.body);
    ASSERT_FALSE(request) << c.body;
    // The path is `request` whatever member failed; the member's own path appears only in the
    // message.
    EXPECT_EQ(request.error(), error(QueryCode::invalid_request, "request", c.message))
        << c.body << " got " << shown(request.error());
  }
}

TEST(PublicRequestTest, ParameterNestingIsBoundedByTheReader) {
  // Later checks walk parameter values recursively; the reader keeps them
  // shallow.
  const auto body = [](int depth) {
    // Brackets are balanced, so depth is the only thing wrong with the long body. Parentheses are
    // needed in the string constructor, because braces would make a string of two characters.
    return R"({"queryContractVersion":1,"query":"q","parameters":{"deep":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  // A depth of 100 is still accepted, which keeps ordinary nested lists clear of the bound.
  EXPECT_TRUE(parse_public_request_json(body(100)));
  auto refused = parse_public_request_json(body(100000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, QueryCode::invalid_request);
  EXPECT_EQ(refused.error().path, "request");
  // The text before the brackets is 59 characters long, so column 185 lies 126 brackets in. With
  // the request and parameters objects around them that makes 128 levels, and the reader stops
  // there instead of descending through 100000.
  EXPECT_TRUE(refused.error().message.ends_with(": recursion limit exceeded at line 1 column 185"))
      << refused.error().message;
}

// The request sets only some members, so the text shows that unset budget members are left out and
// not written as null. Parameters come out in name order, `a` before `z`, although they are given
// the other way round.
TEST(PublicRequestTest, WritingAndReadingAgainGivesTheSameRequest) {
  const QueryRequest request{
      .query_contract_version = 1,
      .target = RequestTarget{.id = 3, .scope = TargetScope::project},
      .query = "MATCH (n:Content) RETURN n",
      .parameters = {{"z", json{{"type", "null"}}}, {"a", json{{"type", "float"}, {"value", 0.5}}}},
      .budget = QueryBudget{.traversal_hops = 1, .wall_time_ms = 20},
  };
  // The namespace is written in full because plain `json` names the nlohmann type in this scope.
  const std::string text = vostrek::json::write_text(request);
  EXPECT_EQ(text,
            R"({"queryContractVersion":1,"target":{"id":3,"scope":"project"},"query":"MATCH (n:Content) RETURN n",)"
            R"("parameters":{"a":{"type":"float","value":0.5},"z":{"type":"null"}},)"
            R"("budget":{"traversalHops":1,"wallTimeMs":20}})");
  auto read = parse_public_request_json(text);
  ASSERT_TRUE(read) << read.error().message;
  // Equality of the whole request also covers the members left out of the text, which must read
  // back as unset.
  EXPECT_EQ(*read, request);
}

}  // namespace query_request_test
}  // namespace vostrek::graph
