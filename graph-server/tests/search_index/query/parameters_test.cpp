// Request parameters into engine values, checked by binding them on a real
// in-memory engine and reading them back as tagged values; and result
// values back to what the request sent: parameters, record field names,
// collected lists in the program's order, minima and maxima.
#include "graph_server/search_index/query/parameters.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/query_plans.h"
#include "graph_server/search_index/statements.h"
#include "graph_server/search_index/value.h"

namespace vostrek::graph_server::search_index::query {
namespace search_index_query_parameters_test {

using lbug::common::LogicalTypeID;
using nlohmann::json;
using namespace testing::plans;

// Each test gets its own in-memory engine, so no state passes from one to the next. A value goes
// in through engine_value, is returned by a query and is read back through normalize_value, so a
// case covers the way in and the way out together.
class EngineValues : public ::testing::Test {
 protected:
  // The value bound as $p, as the engine hands it back, tagged.
  json round_trip(const json& tagged) {
    auto bound = engine_value("p", tagged);
    EXPECT_TRUE(bound) << tagged.dump() << ": " << (bound ? "" : bound.error().message);
    // EXPECT_TRUE only records the failure and goes on, so the early return is what keeps an error
    // from being dereferenced. The bare JSON null returned here equals no expected value, as even
    // a tagged null is an object.
    if (!bound) return json();
    EngineParameters parameters;
    // The value is moved out of bound, which must not be read after this line.
    parameters.emplace("p", std::make_unique<lbug::common::Value>(std::move(*bound)));
    auto rows = rows_with(connection_, "RETURN $p AS v", std::move(parameters));
    EXPECT_TRUE(rows) << tagged.dump() << ": " << (rows ? "" : rows.error().full());
    // The query has one row with one column; any other count would make the front() calls below
    // wrong or undefined.
    if (!rows || rows->size() != 1) return json();
    auto normalized = value::normalize_value(rows->front().front(), {});
    EXPECT_TRUE(normalized) << tagged.dump();
    return normalized ? *normalized : json();
  }

 private:
  // Static because it runs in a member initializer, before the fixture is complete. 64u << 20 is
  // 67,108,864 bytes, which sets the buffer pool to 64 MiB.
  static lbug::main::SystemConfig small() {
    lbug::main::SystemConfig config;
    config.bufferPoolSize = 64u << 20;
    config.maxNumThreads = 1;
    return config;
  }
  // Must stay declared before the connection, which takes its address. Members are built in this
  // order and destroyed in reverse, so the database is there for the connection's whole life.
  lbug::main::Database database_{std::string(":memory:"), small()};
  lbug::main::Connection connection_{&database_};
};

// Throws on malformed JSON, so the faults tested below are all faults of the tagged value and not
// of its syntax.
json parse(const char* text) { return json::parse(text); }

// The expected text is what the engine gives back, not always what was sent: "+5" returns as "5",
// the float 3 as 3.0, and 18446744073709551615 as 1.8446744073709552e19, the nearest double. An
// empty list keeps its element type, and a null inside a record keeps its field.
TEST_F(EngineValues, ScalarsListsAndRecordsReachTheEngineAsTyped) {
  struct Case {
    const char* sent;
    const char* returned;
  };
  // One graph value anywhere inside turns the whole parameter into a single string. A list holding
  // a node arrives as the text of that list, not as a list of texts, and the same goes for a
  // record with a node in a field.
  const auto cases = std::vector<Case>{
      {R"({"type":"string","value":"Checkout"})", R"({"type":"string","value":"Checkout"})"},
      {R"({"type":"integer","value":"9223372036854775807"})", R"({"type":"integer","value":"9223372036854775807"})"},
      {R"({"type":"integer","value":"-9223372036854775808"})", R"({"type":"integer","value":"-9223372036854775808"})"},
      {R"({"type":"integer","value":"+5"})", R"({"type":"integer","value":"5"})"},
      {R"({"type":"float","value":3})", R"({"type":"float","value":3.0})"},
      {R"({"type":"float","value":-2.5})", R"({"type":"float","value":-2.5})"},
      {R"({"type":"float","value":18446744073709551615})", R"({"type":"float","value":1.8446744073709552e19})"},
      {R"({"type":"boolean","value":false})", R"({"type":"boolean","value":false})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":"list","elementType":{"kind":"integer"},"values":[]})",
       R"({"elementType":{"kind":"integer"},"type":"list","values":[]})"},
      {R"({"type":"list","elementType":{"kind":"string"},"values":[{"type":"string","value":"a"},{"type":"string","value":"b"}]})",
       R"({"elementType":{"kind":"string"},"type":"list","values":[{"type":"string","value":"a"},{"type":"string","value":"b"}]})"},
      {R"({"type":"list","elementType":{"kind":"list","elementType":{"kind":"float"}},"values":[{"type":"list","elementType":{"kind":"float"},"values":[{"type":"float","value":1}]}]})",
       R"({"elementType":{"elementType":{"kind":"float"},"kind":"list"},"type":"list","values":[{"elementType":{"kind":"float"},"type":"list","values":[{"type":"float","value":1.0}]}]})"},
      {R"({"type":"record","fields":[{"name":"b","value":{"type":"boolean","value":true}},{"name":"a","value":{"type":"integer","value":"1"}}]})",
       R"({"fields":[{"name":"b","value":{"type":"boolean","value":true}},{"name":"a","value":{"type":"integer","value":"1"}}],"type":"record"})"},
      {R"({"type":"list","elementType":{"kind":"record","fields":[{"name":"x","type":{"kind":"string"}}]},"values":[{"type":"record","fields":[{"name":"x","value":{"type":"string","value":"v"}}]}]})",
       R"({"elementType":{"fields":[{"name":"x","type":{"kind":"string"}}],"kind":"record"},"type":"list","values":[{"fields":[{"name":"x","value":{"type":"string","value":"v"}}],"type":"record"}]})"},
      {R"({"type":"record","fields":[{"name":"a","value":{"type":"null"}},{"name":"b","value":{"type":"record","fields":[{"name":"c","value":{"type":"null"}}]}}]})",
       R"({"fields":[{"name":"a","value":{"type":"null"}},{"name":"b","value":{"fields":[{"name":"c","value":{"type":"null"}}],"type":"record"}}],"type":"record"})"},
      {R"({"type":"record","fields":[]})", R"({"fields":[],"type":"record"})"},
      // Graph values travel as their compact JSON text, members in byte order.
      {R"({"type":"layer","properties":[],"kind":"Layer","id":"layer:7"})",
       R"({"type":"string","value":"{\"id\":\"layer:7\",\"kind\":\"Layer\",\"properties\":[],\"type\":\"layer\"}"})"},
      {R"({"type":"list","elementType":{"kind":"node"},"values":[{"type":"node","id":"content:1","kind":"Content","properties":[]}]})",
       R"({"type":"string","value":"{\"elementType\":{\"kind\":\"node\"},\"type\":\"list\",\"values\":[{\"id\":\"content:1\",\"kind\":\"Content\",\"properties\":[],\"type\":\"node\"}]}"})"},
      {R"({"type":"record","fields":[{"name":"n","value":{"type":"node","id":"content:1","kind":"Content","properties":[]}}]})",
       R"({"type":"string","value":"{\"fields\":[{\"name\":\"n\",\"value\":{\"id\":\"content:1\",\"kind\":\"Content\",\"properties\":[],\"type\":\"node\"}}],\"type\":\"record\"}"})"},
  };
  // Both sides are compared as parsed JSON, so the order of members in the written cases does not
  // matter, while the order of list values and record fields does.
  for (const auto& [sent, returned] : cases) EXPECT_EQ(round_trip(parse(sent)), parse(returned)) << sent;
}

// Looks at the engine types directly, which the round trip cannot show. Null has no type of its
// own and becomes ANY.
TEST(EngineValue, TypesNullAsAnyAndIntegersAsInt64) {
  const auto null = engine_value("p", parse(R"({"type":"null"})"));
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->isNull());
  EXPECT_EQ(null->getDataType().getLogicalTypeID(), LogicalTypeID::ANY);
  const auto number = engine_value("p", parse(R"({"type":"integer","value":"-42"})"));
  ASSERT_TRUE(number);
  EXPECT_EQ(number->getDataType().getLogicalTypeID(), LogicalTypeID::INT64);
  EXPECT_EQ(number->getValue<std::int64_t>(), -42);
  // With no value to take a type from, BOOL[] can only come from the descriptor in elementType.
  const auto empty = engine_value("p", parse(R"({"type":"list","elementType":{"kind":"boolean"},"values":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->getDataType().toString(), "BOOL[]");
}

// The path of the error is parameters.top in every case, also when the fault lies deeper. A record
// whose field "a" holds a float without a value reports the float's message, but still at the
// parameter and not at the field.
TEST(EngineValue, RefusesAtTheTopLevelParameterWithTheFirstFault) {
  struct Case {
    const char* sent;
    const char* message;
  };
  // A missing member and one of the wrong type give the same message. 9223372036854775808 is one
  // above the largest 64-bit integer and -9223372036854775809 one below the smallest; "1.5", "+-1"
  // and the empty text share their message. An empty list of nodes is refused because nothing in
  // it can travel as JSON text, so its element type would have to be bound, and node is not
  // bindable.
  const auto cases = std::vector<Case>{
      {R"({"value":"x"})", "a parameter is a tagged value with a type"},
      {R"({"type":7})", "a parameter is a tagged value with a type"},
      {R"("text")", "a parameter is a tagged value with a type"},
      {R"({"type":"string","value":1})", "a string parameter needs a string value"},
      {R"({"type":"string"})", "a string parameter needs a string value"},
      {R"({"type":"integer","value":5})", "an integer parameter travels as a string"},
      {R"({"type":"integer","value":"9223372036854775808"})", "an integer parameter is out of 64-bit range"},
      {R"({"type":"integer","value":"-9223372036854775809"})", "an integer parameter is out of 64-bit range"},
      {R"({"type":"integer","value":"1.5"})", "an integer parameter is out of 64-bit range"},
      {R"({"type":"integer","value":"+-1"})", "an integer parameter is out of 64-bit range"},
      {R"({"type":"integer","value":""})", "an integer parameter is out of 64-bit range"},
      {R"({"type":"float","value":"1"})", "a float parameter needs a number"},
      {R"({"type":"boolean","value":"true"})", "a boolean parameter needs true or false"},
      {R"({"type":"list"})", "a list parameter needs elementType"},
      {R"({"type":"list","elementType":{"kind":"integer"}})", "a list parameter needs values"},
      {R"({"type":"list","elementType":{"kind":"integer"},"values":{}})", "a list parameter needs values"},
      {R"({"type":"list","elementType":{"kind":"node"},"values":[]})", "the parameter type is not bindable in v1"},
      {R"({"type":"list","elementType":{"kind":"integer"},"values":[{"type":"integer","value":1}]})",
       "an integer parameter travels as a string"},
      {R"({"type":"record"})", "a record parameter needs fields"},
      {R"({"type":"record","fields":[{"value":{"type":"null"}}]})", "a record field needs a name"},
      {R"({"type":"record","fields":[{"name":"a"}]})", "a record field needs a value"},
      {R"({"type":"record","fields":[{"name":"a","value":{"type":"float"}}]})", "a float parameter needs a number"},
      {R"({"type":"date","value":"2024-01-01"})", "`date` is not an admitted parameter type"},
  };
  for (const auto& [sent, message] : cases) {
    const auto converted = engine_value("top", parse(sent));
    // Stops the test here, since error() may only be read when there is no value.
    ASSERT_FALSE(converted) << sent;
    EXPECT_EQ(converted.error(), graph::QueryError::make(graph::QueryCode::invalid_request, "parameters.top", message))
        << sent;
  }
}

// A graph value is written out as JSON text on its way to the engine, and a text that is not UTF-8
// makes that fail. The failure has to come back as an ordinary refusal, not as an exception from
// the JSON library.
TEST(EngineValue, RefusesAGraphValueItCannotWriteAsJson) {
  json node = parse(R"({"type":"node","id":"content:1","kind":"Content","properties":[]})");
  // Added after parsing because the JSON parser itself refuses the byte \xff, so it could not
  // stand in the text above.
  node["properties"].push_back(json{{"name", "title"}, {"value", {{"type", "string"}, {"value", "\xff"}}}});
  const auto converted = engine_value("n", node);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), graph::QueryError::make(graph::QueryCode::invalid_request, "parameters.n",
                                                       "a graph parameter could not be encoded"));
}

// Works on type descriptors, which name their type under "kind", whereas tagged values use "type".
// A descriptor with "type" alone is therefore refused as having no kind.
TEST(LogicalType, BindsScalarsListsAndRecordsOnly) {
  struct Case {
    const char* descriptor;
    // Holds the printed engine type when the descriptor is bindable and the error message when it
    // is not.
    const char* type_or_message;
    bool bindable;
  };
  // Lists and records are resolved from the inside out: a list of lists of integers prints as
  // INT64[][], and record fields keep their order in the STRUCT. A fault at depth, such as the
  // empty field type inside a list of records, gives the same message as at the top. A known kind
  // like layer and an unknown one like decimal are refused alike.
  const auto cases = std::vector<Case>{
      {R"({"kind":"boolean"})", "BOOL", true},
      {R"({"kind":"integer"})", "INT64", true},
      {R"({"kind":"float"})", "DOUBLE", true},
      {R"({"kind":"string"})", "STRING", true},
      {R"({"kind":"list","elementType":{"kind":"list","elementType":{"kind":"integer"}}})", "INT64[][]", true},
      {R"({"kind":"record","fields":[{"name":"a","type":{"kind":"string"}},{"name":"b","type":{"kind":"float"}}]})",
       "STRUCT(a STRING, b DOUBLE)", true},
      {R"({"type":"integer"})", "a type descriptor needs a kind", false},
      {R"({"kind":"list"})", "a list descriptor needs elementType", false},
      {R"({"kind":"record","fields":{}})", "a record descriptor needs fields", false},
      {R"({"kind":"record","fields":[{"type":{"kind":"string"}}]})", "a record descriptor field needs a name", false},
      {R"({"kind":"record","fields":[{"name":"a"}]})", "a record descriptor field needs a type", false},
      {R"({"kind":"list","elementType":{"kind":"record","fields":[{"name":"a","type":{}}]}})",
       "a type descriptor needs a kind", false},
      {R"({"kind":"null"})", "the parameter type is not bindable in v1", false},
      {R"({"kind":"layer"})", "the parameter type is not bindable in v1", false},
      {R"({"kind":"path"})", "the parameter type is not bindable in v1", false},
      {R"({"kind":"decimal"})", "the parameter type is not bindable in v1", false},
  };
  for (const auto& [descriptor, type_or_message, bindable] : cases) {
    const auto type = logical_type("d", parse(descriptor));
    // Must end the test on a mismatch, because the branches below read either the type or the
    // error without asking again.
    ASSERT_EQ(type.has_value(), bindable) << descriptor;
    if (bindable) {
      EXPECT_EQ(type->toString(), type_or_message) << descriptor;
    } else {
      EXPECT_EQ(type.error(),
                graph::QueryError::make(graph::QueryCode::invalid_request, "parameters.d", type_or_message))
          << descriptor;
    }
  }
}

// Zeros are found at every depth: in a list, in record fields, and in the properties of a path's
// vertices and relationships. Only values tagged as float change, so the integer "0" and the
// string "-0.0" stay as they are, and so does the float -1.5.
TEST(CanonicalParameter, WritesEveryFloatZeroAsZeroPointZero) {
  // The two spellings of zero parse differently: -0.0 becomes a negative floating zero and 0 an
  // integer. Both have to end as 0.0.
  const auto sent = parse(R"({"type":"list","elementType":{"kind":"record"},"values":[
      {"type":"float","value":-0.0},
      {"type":"record","fields":[{"name":"z","value":{"type":"float","value":0}},
                                 {"name":"w","value":{"type":"float","value":-1.5}}]},
      {"type":"path","vertices":[{"type":"node","id":"content:1","properties":[
          {"name":"x","value":{"type":"float","value":-0.0}}]}],
       "relationships":[{"type":"relationship","properties":[{"name":"y","value":{"type":"float","value":0}}]}]},
      {"type":"integer","value":"0"},
      {"type":"string","value":"-0.0"}]})");
  const auto canonical = canonical_parameter(sent);
  // Compared as text on purpose, since as JSON values -0.0, 0 and 0.0 are all equal and the check
  // would pass without any rewriting.
  EXPECT_EQ(
      canonical.dump(),
      R"({"elementType":{"kind":"record"},"type":"list","values":[{"type":"float","value":0.0},)"
      R"({"fields":[{"name":"z","value":{"type":"float","value":0.0}},{"name":"w","value":{"type":"float","value":-1.5}}],"type":"record"},)"
      R"({"relationships":[{"properties":[{"name":"y","value":{"type":"float","value":0.0}}],"type":"relationship"}],"type":"path",)"
      R"("vertices":[{"id":"content:1","properties":[{"name":"x","value":{"type":"float","value":0.0}}],"type":"node"}]},)"
      R"({"type":"integer","value":"0"},{"type":"string","value":"-0.0"}]})");
}

json tagged_string(const char* s) { return json{{"type", "string"}, {"value", s}}; }
// The list as the engine returns it: graph values come back as plain strings, so the element type
// says string until the values are restored.
json strings(std::vector<json> values) {
  return json{{"elementType", {{"kind", "string"}}}, {"type", "list"}, {"values", std::move(values)}};
}

// c a Content node, l a Layer, m its CONTAINS, k a CONNECTED to d.
graph::QueryPlan restoring_plan() {
  // The binding c stands in both chains, and p names the path of the second one. The plan has no
  // columns because the tests hand their expressions over directly and use the plan only to look
  // up names.
  auto restoring = plan({chain({layer("l"), content("c")}, {out(RelationshipType::contains, "m")}),
                         chain({content("c"), content("d")}, {both("k")}, "p")},
                        {}, {});
  // Only a declared type, with no value in any request here; expression_descriptor reads it when a
  // parameter is asked for by name.
  restoring.parameters["extra"] = json{{"elementType", {{"kind", "integer"}}}, {"kind", "list"}};
  return restoring;
}

// The expression is walked along with the returned value and decides what is done to it: a
// parameter is replaced from the request, record fields are renamed by position, and collect, min
// and max are worked out from the list of collected values.
TEST(RestoreParameterValues, PutsBackWhatTheRequestSentAndWhatTheProgramChooses) {
  const auto schema = restoring_plan();
  // The float is sent as -0.0 so that the restored 0.0 tells the canonical form from a plain copy.
  // The node n is what stands behind the text "{}" in the cases.
  const graph::QueryParameters request{
      {"f", parse(R"({"type":"float","value":-0.0})")},
      {"n", parse(R"({"type":"node","id":"content:3","kind":"Content","properties":[]})")},
  };
  struct Case {
    const char* name;
    Expression expression;
    json returned;
    json restored;
  };
  // The strings b, B, a sort by bytes to B, a, b. Min and max arrive as lists and leave as one
  // value, or as null when the list is empty. A collect that comes back as null becomes an empty
  // list, typed from its argument: layer for the binding l. Where the returned value does not have
  // the expected shape, or the request lacks the parameter, the value passes through unchanged.
  const auto cases = std::vector<Case>{
      {"a parameter comes back as sent, zero canonical", parameter("f"), tagged_string("carrier"),
       parse(R"({"type":"float","value":0.0})")},
      {"a graph parameter replaces its carrier text", parameter("n"), tagged_string("{}"), request.at("n")},
      {"an unsupplied parameter stays", parameter("gone"), tagged_string("x"), tagged_string("x")},
      {"record fields get the query's names in order", record({{"b", property("c", "title")}, {"a", parameter("n")}}),
       parse(R"({"type":"record","fields":[{"name":"vostrek_field_0","value":{"type":"string","value":"t"}},
                                           {"name":"vostrek_field_1","value":{"type":"string","value":"{}"}}]})"),
       json{{"fields", json::array({json{{"name", "b"}, {"value", tagged_string("t")}},
                                    json{{"name", "a"}, {"value", request.at("n")}}})},
            {"type", "record"}}},
      {"a list takes its element type from its restored values", list({parameter("n"), parameter("n")}),
       strings({tagged_string("{}"), tagged_string("{}")}),
       json{{"elementType", {{"kind", "node"}}},
            {"type", "list"},
            {"values", json::array({request.at("n"), request.at("n")})}}},
      {"collect sorts by the program's order", aggregate(AggregateFunction::collect, property("c", "title")),
       strings({tagged_string("b"), tagged_string("B"), tagged_string("a")}),
       strings({tagged_string("B"), tagged_string("a"), tagged_string("b")})},
      {"an empty collect takes the argument's descriptor",
       aggregate(AggregateFunction::collect, property("m", "order")), strings({}),
       json{{"elementType", {{"kind", "integer"}}}, {"type", "list"}, {"values", json::array()}}},
      {"a collect of nothing comes back from the engine as null", aggregate(AggregateFunction::collect, binding("l")),
       json{{"type", "null"}}, json{{"elementType", {{"kind", "layer"}}}, {"type", "list"}, {"values", json::array()}}},
      {"min picks the least", aggregate(AggregateFunction::min, property("c", "title")),
       strings({tagged_string("b"), tagged_string("B"), tagged_string("c")}), tagged_string("B")},
      {"max picks the greatest", aggregate(AggregateFunction::max, property("c", "title"), true),
       strings({tagged_string("b"), tagged_string("B"), tagged_string("c")}), tagged_string("c")},
      {"min of no rows is null", aggregate(AggregateFunction::min, property("c", "title")), strings({}),
       json{{"type", "null"}}},
      {"a count stays", aggregate(AggregateFunction::count, binding("c")), json{{"type", "integer"}, {"value", "3"}},
       json{{"type", "integer"}, {"value", "3"}}},
      {"a value without its members stays", aggregate(AggregateFunction::min, property("c", "title")),
       json{{"type", "null"}}, json{{"type", "null"}}},
      {"a record without fields stays", record({{"a", parameter("f")}}), tagged_string("x"), tagged_string("x")},
  };
  // The name tells the cases apart in a failure, as many of them share the same expression.
  for (const auto& [name, expression, returned, restored] : cases) {
    EXPECT_EQ(restore_parameter_values(schema, expression, returned, request), restored) << name;
  }
}

// Both nodes tie in compare_values, so max may replace its candidate only on a strictly greater
// value. With "greater or equal" it would return the second node and the answer would differ from
// that of min.
TEST(RestoreParameterValues, AmongEqualExtremesTheFirstWins) {
  const auto schema = restoring_plan();
  // Equal by the value order (the node kind takes no part), told apart here.
  const auto first = parse(R"({"type":"node","id":"content:1","kind":"first","properties":[]})");
  const auto second = parse(R"({"type":"node","id":"content:1","kind":"second","properties":[]})");
  // Two objects in braces make a JSON array here; the library builds an object only from pairs
  // that start with a string.
  const auto collected = json{{"elementType", {{"kind", "node"}}}, {"type", "list"}, {"values", {first, second}}};
  // The request is empty, which is enough because the argument is a binding and no parameter has
  // to be looked up.
  EXPECT_EQ(restore_parameter_values(schema, aggregate(AggregateFunction::min, binding("c")), collected, {}), first);
  EXPECT_EQ(restore_parameter_values(schema, aggregate(AggregateFunction::max, binding("c")), collected, {}), first);
}

// Finds the type from the plan and the expression alone, with no value at hand. An empty collect
// depends on it, because there is no element to read the type from.
TEST(ExpressionDescriptor, TypesEveryExpressionForm) {
  const auto schema = restoring_plan();
  struct Case {
    Expression expression;
    const char* descriptor;
  };
  // Some forms have nothing to go by and take a fixed answer: an unbound name is a node, an
  // unknown parameter a string, an empty list a list of strings, a collect without an argument a
  // list of null, and a min without an argument an integer. Avg is a float even over the integer
  // order, while sum and max keep the type of their argument. Record fields stay in the order
  // written, b before a.
  const auto cases = std::vector<Case>{
      {binding("l"), R"({"kind":"layer"})"},
      {binding("c"), R"({"kind":"node"})"},
      {binding("m"), R"({"kind":"relationship"})"},
      {binding("p"), R"({"kind":"path"})"},
      {binding("nowhere"), R"({"kind":"node"})"},
      {property("m", "order"), R"({"kind":"integer"})"},
      {property("m", "x"), R"({"kind":"float"})"},
      {property("k", "state"), R"({"kind":"string"})"},
      {property("l", "layout_version"), R"({"kind":"integer"})"},
      {property("c", "title"), R"({"kind":"string"})"},
      {parameter("extra"), R"({"elementType":{"kind":"integer"},"kind":"list"})"},
      {parameter("unknown"), R"({"kind":"string"})"},
      {list({}), R"({"elementType":{"kind":"string"},"kind":"list"})"},
      {list({property("m", "y")}), R"({"elementType":{"kind":"float"},"kind":"list"})"},
      {record({{"b", binding("l")}, {"a", property("m", "order")}}),
       R"({"fields":[{"name":"b","type":{"kind":"layer"}},{"name":"a","type":{"kind":"integer"}}],"kind":"record"})"},
      {aggregate(AggregateFunction::count, binding("c"), true), R"({"kind":"integer"})"},
      {count_star(), R"({"kind":"integer"})"},
      {aggregate(AggregateFunction::avg, property("m", "order")), R"({"kind":"float"})"},
      {aggregate(AggregateFunction::collect, binding("l")), R"({"elementType":{"kind":"layer"},"kind":"list"})"},
      {Expression{Expression::Aggregate{AggregateFunction::collect, false, {}}},
       R"({"elementType":{"kind":"null"},"kind":"list"})"},
      {aggregate(AggregateFunction::sum, property("m", "x")), R"({"kind":"float"})"},
      {aggregate(AggregateFunction::max, property("c", "title")), R"({"kind":"string"})"},
      {Expression{Expression::Aggregate{AggregateFunction::min, false, {}}}, R"({"kind":"integer"})"},
  };
  // The expected descriptor serves as the message as well, since an expression has no printed form
  // in this table.
  for (const auto& [expression, descriptor] : cases) {
    EXPECT_EQ(expression_descriptor(schema, expression), parse(descriptor)) << descriptor;
  }
}

}  // namespace search_index_query_parameters_test
}  // namespace vostrek::graph_server::search_index::query
