// Result values as tagged JSON, on an in-memory database holding a small
// index: what each engine value kind becomes (or why it is refused), the
// node and relationship forms, and the one-descriptor rule for lists.
#include "graph_server/search_index/value.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/query/error.h"
#include "graph_server/search_index/query/candidates.h"
#include "graph_server/search_index/schema.h"
#include "graph_server/search_index/statements.h"

namespace vostrek::graph_server::search_index::value {
namespace search_index_value_test {

using lbug::common::LogicalType;
using lbug::common::Value;
using nlohmann::json;
using Kind = NormalizeFailureKind;

// Content 9 (no icon) and 10 joined by an edge stored from 9 to 10; layer 1
// without a layout holding 9 unplaced, layer 2 laid out holding 10 placed;
// an expand from 9 to layer 2 without icon or source layer.
constexpr const char* fill[] = {
    "CREATE (:Content {id: 'content:9', kind: 'note', icon: '', title: 'nine', detail: 'd9', state: 'accepted', "
    "published_targets: ['thread:1']})",
    "CREATE (:Content {id: 'content:10', kind: 'note', icon: 'doc', title: 'ten', detail: 'd10', state: 'draft', "
    "published_targets: ['thread:1']})",
    "CREATE (:Layer {id: 'layer:1', state: 'accepted', has_layout: false, published_targets: ['thread:1']})",
    "CREATE (:Layer {id: 'layer:2', state: 'accepted', layout_version: 3, has_layout: true, "
    "published_targets: ['thread:1']})",
    "MATCH (a:Content), (b:Content) WHERE a.id = 'content:9' AND b.id = 'content:10' "
    "CREATE (a)-[:CONNECTED {id: 'edge:1', state: 'accepted', published_targets: ['thread:1']}]->(b)",
    "MATCH (l:Layer), (n:Content) WHERE l.id = 'layer:1' AND n.id = 'content:9' "
    "CREATE (l)-[:CONTAINS {id: 'membership:1:0:9', member_order: 0, x: 0.0, y: 0.0, has_xy: false, "
    "published_targets: ['thread:1']}]->(n)",
    "MATCH (l:Layer), (n:Content) WHERE l.id = 'layer:2' AND n.id = 'content:10' "
    "CREATE (l)-[:CONTAINS {id: 'membership:2:0:10', member_order: 0, x: 1.5, y: -2.0, has_xy: true, "
    "published_targets: ['thread:1']}]->(n)",
    "MATCH (n:Content), (l:Layer) WHERE n.id = 'content:9' AND l.id = 'layer:2' "
    "CREATE (n)-[:EXPANDS {id: 'action:5', source_layer_id: '', label: 'open', variant: 'chip', icon: '', "
    "description: 'more', relation: 'expand', state: 'accepted', published_targets: ['thread:1']}]->(l)",
    "CREATE (:IndexRevision {target: 'thread:1', revision: 1})",
};

// Google Test builds a fresh fixture for each test, so each one starts from a newly created schema
// and the same rows, and nothing it does to the database reaches another test. The tests reach the
// engine through single() or result(), which pass values to the code under test and hand back its
// failure instead of asserting on it.
class ResultValues : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the connection is already usable here.
  // The checks are EXPECT rather than ASSERT because a fatal assertion needs a function returning
  // void and does not compile in a constructor.
  ResultValues() {
    EXPECT_TRUE(schema::create(connection_));
    // The order of the statements matters. Nodes come before the MATCH ... CREATE statements that
    // join them, and a MATCH that finds nothing creates no edge and reports no error, so a
    // misplaced statement would only show up later as a missing row.
    for (const auto* statement : fill) {
      auto done = exec(connection_, statement);
      EXPECT_TRUE(done) << done.error().full();
    }
  }

  // Every column of every row, normalised as execution does: the endpoint
  // index over the whole result first.
  std::expected<std::vector<json>, NormalizeFailure> result(const std::string& statement) {
    // A statement that fails in the engine is recorded as a test failure here, then the loop is
    // skipped and an empty vector comes back. The error side of the return type is thus kept for
    // normalisation failures alone.
    auto answer = connection_.query(statement);
    EXPECT_TRUE(answer->isSuccess()) << statement << ": " << answer->getErrorMessage();
    std::vector<std::vector<Value>> rows;
    while (answer->isSuccess() && answer->hasNext()) {
      auto tuple = answer->getNext();
      std::vector<Value> row;
      // The value is copied out of the tuple, because the rows are walked twice after the engine's
      // result has been read to its end.
      for (std::uint32_t column = 0; column < tuple->len(); ++column) row.push_back(*tuple->getValue(column));
      rows.push_back(std::move(row));
    }
    // Indexing must finish before any value is normalised, since a relationship may stand in an
    // earlier column than its ends. In "RETURN r, n, l" the relationship is value 0 and its nodes
    // are values 1 and 2, so a single pass would meet r with nothing indexed.
    EndpointIndex endpoints;
    for (const auto& row : rows) {
      for (const auto& each : row) {
        auto indexed = index_endpoint_nodes(each, endpoints);
        // A failure in either pass ends the call with that first failure; no partly normalised
        // result is returned.
        if (!indexed) return std::unexpected(indexed.error());
      }
    }
    // The output is flat, row after row: the value in row i and column j of a result with c
    // columns sits at i * c + j. With three columns, the third column of the second row is at 1 *
    // 3 + 2 = 5, which is how the relationship tests pick their values.
    std::vector<json> out;
    for (const auto& row : rows) {
      for (const auto& each : row) {
        auto tagged = normalize_value(each, endpoints);
        if (!tagged) return std::unexpected(tagged.error());
        out.push_back(std::move(*tagged));
      }
    }
    return out;
  }

  // For statements that return one row with one column. Any other count is a test failure, and
  // with no values at all a JSON null is returned, because front() on an empty vector is
  // undefined.
  std::expected<json, NormalizeFailure> single(const std::string& statement) {
    auto values = result(statement);
    if (!values) return std::unexpected(values.error());
    EXPECT_EQ(values->size(), 1u) << statement;
    return values->empty() ? json() : values->front();
  }

  // The database must stay declared before the connection: members are built in declaration order
  // and destroyed in reverse, so the connection, which holds a pointer to it, never outlives it.
  // The path and the configuration are static, so they can be used in this initialiser before the
  // object is complete.
  lbug::main::Database database_{std::string(in_memory_path), small()};
  lbug::main::Connection connection_{&database_};

 private:
  static constexpr std::string_view in_memory_path = ":memory:";
  static lbug::main::SystemConfig small() {
    lbug::main::SystemConfig config;
    // 64u << 20 is 67108864 bytes, or 64 MiB, and applies to the separate database of each test.
    config.bufferPoolSize = 64u << 20;
    config.maxNumThreads = 1;
    return config;
  }
};

// What a case expects: the tagged value's JSON text, or a failure.
struct Outcome {
  // Exactly one of the two optionals is set, and the two factories below keep that rule. The check
  // reads the failure without testing it whenever no tagged text is present, so an Outcome with
  // neither set would be undefined behaviour.
  std::optional<std::string> tagged;
  std::optional<Kind> failure;
  std::string detail_prefix;
};
// The text is stored unparsed. An empty text still counts as present, and the node list test uses
// that as a marker for a value it compares by element type only. Such an outcome must not reach
// expect_outcome, where parsing an empty string would throw.
Outcome yields(std::string text) { return {std::move(text), std::nullopt, {}}; }
// Only the beginning of the failure detail is compared, so a case can leave the engine's own type
// name open, as the UUID and fixed-size array cases do. An empty prefix would match every detail.
Outcome refused(Kind kind, std::string detail_prefix) { return {std::nullopt, kind, std::move(detail_prefix)}; }

// The fatal assertions guard the accesses after them, as reading the value or the error from the
// wrong side of an expected is undefined. They return from this helper only, so a table loop goes
// on to its next case after a failure.
void expect_outcome(const std::expected<json, NormalizeFailure>& got, const Outcome& want, const std::string& label) {
  if (want.tagged) {
    ASSERT_TRUE(got) << label << ": " << got.error().detail;
    // Both sides are compared as parsed JSON, so the order of object members does not matter while
    // the order of arrays does. Numbers compare by value, which makes -0.0 equal to 0.0; the sign
    // of zero therefore needs a check on the dumped text.
    EXPECT_EQ(*got, json::parse(*want.tagged)) << label << ": " << got->dump();
  } else {
    ASSERT_FALSE(got) << label << ": " << got->dump();
    EXPECT_EQ(got.error().kind, *want.failure) << label << ": " << got.error().detail;
    EXPECT_TRUE(got.error().detail.starts_with(want.detail_prefix)) << label << ": " << got.error().detail;
  }
}

// Cases append a type name to this and match the sum as a prefix. A name that begins another is
// therefore loose: "TIMESTAMP" would also accept a detail ending in "TIMESTAMP_TZ".
const std::string unsupported = "unsupported v1 engine value: ";

// Acceptance goes by the engine type and not by whether the number would fit: 1 as INT32 is
// refused, while an INT128 holding 9223372036854775807 passes and the same plus 1 overflows.
// Integers travel as decimal text, which stays exact above 2^53, where a reader that keeps JSON
// numbers as doubles would round.
TEST_F(ResultValues, EachKindTheEngineReturns) {
  // Null has a descriptor of its own, so ['a', NULL] mixes string with null and is refused. In
  // [[true], []] the empty inner list still carries boolean as its element type, so both inner
  // lists are described alike and the outer list passes. Record fields form an array, so b stays
  // ahead of a as written in the statement.
  const std::pair<std::string, Outcome> cases[] = {
      {"RETURN -42", yields(R"({"type":"integer","value":"-42"})")},
      {"RETURN true", yields(R"({"type":"boolean","value":true})")},
      {"RETURN 'text'", yields(R"({"type":"string","value":"text"})")},
      {"RETURN ''", yields(R"({"type":"string","value":""})")},
      {"RETURN NULL", yields(R"({"type":"null"})")},
      {"RETURN CAST(NULL AS DATE)", yields(R"({"type":"null"})")},
      {"RETURN CAST(2.5 AS DOUBLE)", yields(R"({"type":"float","value":2.5})")},
      {"RETURN CAST(1.5 AS FLOAT)", yields(R"({"type":"float","value":1.5})")},
      {"RETURN CAST(9223372036854775807 AS INT128)", yields(R"({"type":"integer","value":"9223372036854775807"})")},
      {"RETURN CAST(9223372036854775807 AS INT128) + 1",
       refused(Kind::integer_overflow, "engine integer exceeded signed 64-bit range")},
      {"RETURN [1, 2]", yields(R"({"elementType":{"kind":"integer"},"type":"list","values":[)"
                               R"({"type":"integer","value":"1"},{"type":"integer","value":"2"}]})")},
      {"RETURN [[true], []]",
       yields(R"({"elementType":{"elementType":{"kind":"boolean"},"kind":"list"},"type":"list","values":[)"
              R"({"elementType":{"kind":"boolean"},"type":"list","values":[{"type":"boolean","value":true}]},)"
              R"({"elementType":{"kind":"boolean"},"type":"list","values":[]}]})")},
      {"RETURN {b: 1, a: 'x'}", yields(R"({"fields":[{"name":"b","value":{"type":"integer","value":"1"}},)"
                                       R"({"name":"a","value":{"type":"string","value":"x"}}],"type":"record"})")},
      {"RETURN [{a: 1}, {a: 2}]",
       yields(R"({"elementType":{"fields":[{"name":"a","type":{"kind":"integer"}}],"kind":"record"},"type":"list",)"
              R"("values":[{"fields":[{"name":"a","value":{"type":"integer","value":"1"}}],"type":"record"},)"
              R"({"fields":[{"name":"a","value":{"type":"integer","value":"2"}}],"type":"record"}]})")},
      // One element type for the whole list, recursively.
      {"RETURN ['a', NULL]", refused(Kind::heterogeneous_list, "engine list values did not match")},
      {"RETURN [{a: 1}, {a: CAST(NULL AS INT64)}]",
       refused(Kind::heterogeneous_list, "engine list values did not match")},
      {"RETURN [[1], [NULL]]", refused(Kind::heterogeneous_list, "engine list values did not match")},
      // Kinds outside the contract.
      {"RETURN CAST(1 AS INT32)", refused(Kind::invalid_engine_value, unsupported + "INT32")},
      {"RETURN CAST(1 AS INT16)", refused(Kind::invalid_engine_value, unsupported + "INT16")},
      {"RETURN CAST(1 AS INT8)", refused(Kind::invalid_engine_value, unsupported + "INT8")},
      {"RETURN CAST(1 AS UINT64)", refused(Kind::invalid_engine_value, unsupported + "UINT64")},
      {"RETURN CAST(1 AS UINT32)", refused(Kind::invalid_engine_value, unsupported + "UINT32")},
      {"RETURN CAST(1 AS UINT16)", refused(Kind::invalid_engine_value, unsupported + "UINT16")},
      {"RETURN CAST(1 AS UINT8)", refused(Kind::invalid_engine_value, unsupported + "UINT8")},
      {"RETURN date('2024-01-02')", refused(Kind::invalid_engine_value, unsupported + "DATE")},
      {"RETURN interval('1 day')", refused(Kind::invalid_engine_value, unsupported + "INTERVAL")},
      {"RETURN timestamp('2024-01-02 03:04:05')", refused(Kind::invalid_engine_value, unsupported + "TIMESTAMP")},
      {"RETURN UUID('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11')", refused(Kind::invalid_engine_value, unsupported)},
      {"RETURN BLOB('abc')", refused(Kind::invalid_engine_value, unsupported + "BLOB")},
      {"RETURN CAST(1.5 AS DECIMAL(5, 2))", refused(Kind::invalid_engine_value, unsupported + "DECIMAL")},
      {"RETURN CAST([1, 2] AS INT64[2])", refused(Kind::invalid_engine_value, unsupported)},
      {"RETURN map([1], ['a'])", refused(Kind::invalid_engine_value, unsupported + "MAP")},
      {"RETURN union_value(a := 1)", refused(Kind::invalid_engine_value, unsupported + "UNION")},
      {"MATCH (n:Content) WHERE n.id = 'content:9' RETURN id(n)",
       refused(Kind::invalid_engine_value, unsupported + "INTERNAL_ID")},
      // A list's element type must be one the contract knows.
      {"RETURN [CAST(1 AS INT32)]", refused(Kind::invalid_engine_value, "unsupported v1 list descriptor: INT32")},
  };
  for (const auto& [statement, outcome] : cases) expect_outcome(single(statement), outcome, statement);
}

// These values are built in memory and given straight to normalize_value, without running a
// statement. An empty endpoint index is enough because none of them is a relationship.
TEST_F(ResultValues, ValuesTheEngineHoldsThatNoLiteralMakes) {
  using lbug::common::int128_t;
  constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
  std::vector<std::unique_ptr<Value>> duplicate_fields;
  duplicate_fields.push_back(std::make_unique<Value>(std::int64_t{1}));
  duplicate_fields.push_back(std::make_unique<Value>(std::int64_t{2}));
  // Two fields share the name "a" but hold 1 and 2, so the refusal concerns the repeated name and
  // not a repeated value.
  std::vector<lbug::common::StructField> fields;
  fields.emplace_back("a", LogicalType::INT64());
  fields.emplace_back("a", LogicalType::INT64());

  // Entry i here belongs to entry i of the outcomes below. A new case has to go in at the same
  // position in both, or every later value is checked against its neighbour's outcome.
  std::vector<std::pair<std::string, Value>> values;
  values.emplace_back("int128 min64", Value(int128_t(min64)));
  // The constructor takes the low 64 bits and then the high 64 bits, so the value is high * 2^64 +
  // low. Here that is -2^64 + (2^63 - 1) = -2^63 - 1, one below the smallest signed 64-bit
  // integer. The next value is 2^63, one above the largest, and (0, 1) is 2^64, whose low half
  // alone would look like 0.
  values.emplace_back("int128 min64 - 1", Value(int128_t(0x7fffffffffffffffULL, -1)));
  values.emplace_back("int128 max64 + 1", Value(int128_t(0x8000000000000000ULL, 0)));
  values.emplace_back("int128 2^64", Value(int128_t(0, 1)));
  values.emplace_back("double -0.0", Value(-0.0));
  values.emplace_back("float -0.0", Value(-0.0f));
  // JSON has no notation for infinity or NaN, and the JSON library would write them as null, so
  // these have to be refused before they are serialised.
  values.emplace_back("double infinity", Value(std::numeric_limits<double>::infinity()));
  values.emplace_back("double nan", Value(std::numeric_limits<double>::quiet_NaN()));
  values.emplace_back("float -infinity", Value(-std::numeric_limits<float>::infinity()));
  values.emplace_back("timestamp_ms", Value(lbug::common::timestamp_ms_t(1)));
  values.emplace_back("timestamp_ns", Value(lbug::common::timestamp_ns_t(1)));
  values.emplace_back("timestamp_sec", Value(lbug::common::timestamp_sec_t(1)));
  values.emplace_back("timestamp_tz", Value(lbug::common::timestamp_tz_t(1)));
  values.emplace_back("uint128", Value(lbug::common::uint128_t(1)));
  // The list has no elements that could be at fault; it is refused for its declared element type
  // alone.
  values.emplace_back("empty list of any",
                      Value(LogicalType::LIST(LogicalType::ANY()), std::vector<std::unique_ptr<Value>>{}));
  values.emplace_back("duplicate field", Value(LogicalType::STRUCT(std::move(fields)), std::move(duplicate_fields)));

  const Outcome outcomes[] = {
      yields(R"({"type":"integer","value":"-9223372036854775808"})"),
      refused(Kind::integer_overflow, "engine integer exceeded signed 64-bit range"),
      refused(Kind::integer_overflow, "engine integer exceeded signed 64-bit range"),
      refused(Kind::integer_overflow, "engine integer exceeded signed 64-bit range"),
      yields(R"({"type":"float","value":0.0})"),
      yields(R"({"type":"float","value":0.0})"),
      refused(Kind::invalid_engine_value, "engine returned a nonfinite float"),
      refused(Kind::invalid_engine_value, "engine returned a nonfinite float"),
      refused(Kind::invalid_engine_value, "engine returned a nonfinite float"),
      refused(Kind::invalid_engine_value, unsupported + "TIMESTAMP_MS"),
      refused(Kind::invalid_engine_value, unsupported + "TIMESTAMP_NS"),
      refused(Kind::invalid_engine_value, unsupported + "TIMESTAMP_SEC"),
      refused(Kind::invalid_engine_value, unsupported + "TIMESTAMP_TZ"),
      refused(Kind::invalid_engine_value, unsupported + "UINT128"),
      refused(Kind::invalid_engine_value, "unsupported v1 list descriptor: ANY"),
      refused(Kind::duplicate_record_field, "engine record contained a duplicate field"),
  };
  // This has to be fatal, because the loop indexes the outcomes by the size of the values and
  // would otherwise read past the array.
  ASSERT_EQ(values.size(), std::size(outcomes));
  for (std::size_t i = 0; i < values.size(); ++i) {
    expect_outcome(normalize_value(values[i].second, {}), outcomes[i], values[i].first);
  }
  // Positive zero on the wire, not "-0.0".
  EXPECT_EQ(normalize_value(Value(-0.0), {})->dump(), R"({"type":"float","value":0.0})");
}

// The stored id becomes the identity instead of a property, and published_targets does not appear
// at all. The outer "kind" is the node's label, while the property named "kind" is the stored
// 'note'. Comparing dumped text also fixes the member order, which a comparison of parsed JSON
// would ignore.
TEST_F(ResultValues, NodesShowTheirIdentityLabelAndVisibleProperties) {
  const auto content = single("MATCH (n:Content) WHERE n.id = 'content:9' RETURN n");
  ASSERT_TRUE(content) << content.error().detail;
  // Members in byte order; the empty icon stays.
  EXPECT_EQ(content->dump(), R"({"id":"content:9","kind":"Content","properties":[)"
                             R"({"name":"kind","value":{"type":"string","value":"note"}},)"
                             R"({"name":"icon","value":{"type":"string","value":""}},)"
                             R"({"name":"title","value":{"type":"string","value":"nine"}},)"
                             R"({"name":"detail","value":{"type":"string","value":"d9"}},)"
                             R"({"name":"state","value":{"type":"string","value":"accepted"}}],"type":"node"})");

  // The layout version only when the layer has a layout.
  expect_outcome(single("MATCH (n:Layer) WHERE n.id = 'layer:1' RETURN n"),
                 yields(R"({"id":"layer:1","kind":"Layer","properties":[)"
                        R"({"name":"state","value":{"type":"string","value":"accepted"}}],"type":"layer"})"),
                 "layer without layout");
  // The stored 3 appears as an integer in decimal text, placed after the state. The has_layout
  // flag itself is not among the properties.
  expect_outcome(single("MATCH (n:Layer) WHERE n.id = 'layer:2' RETURN n"),
                 yields(R"({"id":"layer:2","kind":"Layer","properties":[)"
                        R"({"name":"state","value":{"type":"string","value":"accepted"}},)"
                        R"({"name":"layout_version","value":{"type":"integer","value":"3"}}],"type":"layer"})"),
                 "laid-out layer");

  // A node of a table the contract does not know has no public identity.
  expect_outcome(single("MATCH (r:IndexRevision) RETURN r"),
                 refused(Kind::invalid_engine_value, "missing physical property id"), "revision node");
}

// Content and Layer are both nodes to the engine but are described as "node" and "layer", so
// collecting one of each is refused in whichever order they arrive. The filtered list has no
// element to look at and is described as "node", although it was drawn from layers. [ls] holds a
// single inner list, so its refusal cannot come from two elements disagreeing; the same shape over
// Content passes.
TEST_F(ResultValues, ListsOfNodesTakeTheDescriptorOfTheirFirstElement) {
  const std::pair<std::string, Outcome> cases[] = {
      {"MATCH (l:Layer) WITH collect(l) AS ls RETURN list_filter(ls, x -> x.id = 'none')",
       yields(R"({"elementType":{"kind":"node"},"type":"list","values":[]})")},
      {"MATCH (c:Content) WITH collect(c) AS cs RETURN [cs]", yields("")},
      {"MATCH (n) WHERE n.id IN ['content:9', 'layer:1'] RETURN collect(n)",
       refused(Kind::heterogeneous_list, "engine list values did not match")},
      {"MATCH (l:Layer) WITH collect(l) AS ls RETURN [ls]",
       refused(Kind::heterogeneous_list, "engine list values did not match")},
  };
  for (const auto& [statement, outcome] : cases) {
    const auto got = single(statement);
    // The marker must be caught before expect_outcome tries to parse it. Only the element type is
    // compared, since collect without an ordering promises no order for the nodes.
    if (outcome.tagged && outcome.tagged->empty()) {
      ASSERT_TRUE(got) << statement << ": " << got.error().detail;
      EXPECT_EQ((*got)["elementType"], json::parse(R"({"elementType":{"kind":"node"},"kind":"list"})"));
      continue;
    }
    expect_outcome(got, outcome, statement);
  }

  const auto layers = single("MATCH (l:Layer) RETURN collect(l)");
  ASSERT_TRUE(layers) << layers.error().detail;
  EXPECT_EQ((*layers)["elementType"], json::parse(R"({"kind":"layer"})"));
  EXPECT_EQ((*layers)["values"].size(), 2u);
}

TEST_F(ResultValues, RelationshipsResolveTheirEndsThroughTheResult) {
  // Stored from 9 to 10; undirected, so the smaller identity starts it.
  const auto connected = result("MATCH (a)-[r:CONNECTED]->(b) RETURN a, r, b");
  ASSERT_TRUE(connected) << connected.error().detail;
  ASSERT_EQ(connected->size(), 3u);
  // Identities are compared as text, not as numbers: "content:10" sorts before "content:9" because
  // '1' is less than '9', so 10 becomes the start although the edge was stored from 9.
  EXPECT_EQ(connected->at(1).dump(),
            R"({"directed":false,"end":"content:9","id":"edge:1","kind":"CONNECTED","properties":[)"
            R"({"name":"state","value":{"type":"string","value":"accepted"}}],"start":"content:10",)"
            R"("type":"relationship"})");

  // ORDER BY fixes which membership comes first. Two rows of three columns give six values, with
  // the relationships at 2 and 5.
  const auto memberships = result("MATCH (l)-[r:CONTAINS]->(n) RETURN l, n, r ORDER BY r.id");
  ASSERT_TRUE(memberships) << memberships.error().detail;
  ASSERT_EQ(memberships->size(), 6u);
  // The stored member_order is shown as "order". This membership has has_xy false, so its stored
  // 0.0 coordinates are left out and do not pass for a real position.
  EXPECT_EQ(memberships->at(2), json::parse(R"({"directed":true,"end":"content:9","id":"membership:1:0:9",)"
                                            R"("kind":"CONTAINS","properties":[{"name":"order","value":)"
                                            R"({"type":"integer","value":"0"}}],"start":"layer:1",)"
                                            R"("type":"relationship"})"));
  // With has_xy true both coordinates follow the order, as floats.
  EXPECT_EQ(memberships->at(5)["properties"], json::parse(R"([{"name":"order","value":{"type":"integer","value":"0"}},)"
                                                          R"({"name":"x","value":{"type":"float","value":1.5}},)"
                                                          R"({"name":"y","value":{"type":"float","value":-2.0}}])"));

  // Empty texts of a relationship are left out (icon, source layer).
  const auto expands = result("MATCH (n)-[r:EXPANDS]->(l) RETURN r, n, l");
  ASSERT_TRUE(expands) << expands.error().detail;
  EXPECT_EQ(expands->at(0), json::parse(R"({"directed":true,"end":"layer:2","id":"action:5","kind":"EXPANDS",)"
                                        R"("properties":[{"name":"label","value":{"type":"string","value":"open"}},)"
                                        R"({"name":"variant","value":{"type":"string","value":"chip"}},)"
                                        R"({"name":"description","value":{"type":"string","value":"more"}},)"
                                        R"({"name":"relation","value":{"type":"string","value":"expand"}},)"
                                        R"({"name":"state","value":{"type":"string","value":"accepted"}}],)"
                                        R"("start":"content:9","type":"relationship"})"));

  // Ends that appear nowhere in the result.
  expect_outcome(single("MATCH ()-[r:CONNECTED]->() RETURN r"),
                 refused(Kind::invalid_engine_value, "relationship source identity was not indexed"), "bare edge");
  // Here a is content:9, the stored source, so only the other end is missing. The detail says
  // destination even though a finished CONNECTED value would show content:10 as its start: ends
  // are looked up as stored, the source first, and the bare edge above accordingly reports its
  // source.
  const auto half = result("MATCH (a)-[r:CONNECTED]->() RETURN a, r");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().detail, "relationship destination identity was not indexed");
}

// The path is the only column, so the ends of its relationship can be found only through the nodes
// inside the path itself.
TEST_F(ResultValues, APathCarriesItsOwnEnds) {
  const auto path = single("MATCH p = (a:Content)-[:CONNECTED*1..1]->(b:Content) RETURN p");
  ASSERT_TRUE(path) << path.error().detail;
  EXPECT_EQ((*path)["type"], "path");
  ASSERT_EQ((*path)["vertices"].size(), 2u);
  EXPECT_EQ((*path)["vertices"][0]["id"], "content:9");
  EXPECT_EQ((*path)["vertices"][1]["id"], "content:10");
  ASSERT_EQ((*path)["relationships"].size(), 1u);
  EXPECT_EQ((*path)["relationships"][0]["id"], "edge:1");
  // The vertices follow the walk from 9 to 10, while the undirected relationship still starts at
  // the smaller identity. The start of a relationship therefore does not tell in which direction a
  // path crossed it.
  EXPECT_EQ((*path)["relationships"][0]["start"], "content:10");
}

// The descriptor is derived from the tagged JSON alone, so no database is needed. A list passes on
// its elementType, or null when it has none, and a record describes each field's value under
// "type". A type that is not a string, or a value that is not an object, gives "invalid" instead
// of throwing.
TEST(NormalizedDescriptor, DescribesATaggedValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"null"})", R"({"kind":"null"})"},
      {R"({"type":"integer","value":"1"})", R"({"kind":"integer"})"},
      {R"({"id":"layer:1","type":"layer"})", R"({"kind":"layer"})"},
      {R"({"elementType":{"kind":"string"},"type":"list","values":[]})",
       R"({"elementType":{"kind":"string"},"kind":"list"})"},
      {R"({"type":"list","values":[]})", R"({"elementType":null,"kind":"list"})"},
      {R"({"fields":[{"name":"a","value":{"type":"null"}}],"type":"record"})",
       R"({"fields":[{"name":"a","type":{"kind":"null"}}],"kind":"record"})"},
      {R"({"type":1})", R"({"kind":"invalid"})"},
      {R"("text")", R"({"kind":"invalid"})"},
  };
  for (const auto& [tagged, descriptor] : cases) {
    EXPECT_EQ(normalized_descriptor(json::parse(tagged)), json::parse(descriptor)) << tagged;
  }
}

// The detail passed in is the same for every kind and occurs in none of the expected messages. As
// messages are compared in full, a detail leaking into one would fail the test. Phase and path do
// not depend on the kind.
TEST(NormalizationFailure, EachKindBecomesItsQueryErrorWithoutTheDetail) {
  const std::tuple<Kind, graph::QueryCode, const char*> cases[] = {
      {Kind::invalid_engine_value, graph::QueryCode::invalid_engine_value,
       "the search engine returned a value outside the v1 wire algebra"},
      {Kind::heterogeneous_list, graph::QueryCode::heterogeneous_list,
       "the search engine returned a list without one recursive element type"},
      {Kind::integer_overflow, graph::QueryCode::integer_overflow,
       "the search engine returned an integer outside signed 64-bit range"},
      {Kind::duplicate_record_field, graph::QueryCode::duplicate_record_field,
       "the search engine returned a record with a duplicate field"},
  };
  for (const auto& [kind, code, message] : cases) {
    const auto error = normalization_failure(NormalizeFailure{.kind = kind, .detail = "secret detail"});
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.phase, graph::QueryPhase::normalize);
    EXPECT_EQ(error.path, "result");
    EXPECT_EQ(error.message, message);
  }
}

}  // namespace search_index_value_test
}  // namespace vostrek::graph_server::search_index::value
