// Tagged parameter values and their descriptors, the typing of RETURN
// expressions, and the checks of a plan's uses of parameters.
#include "graph/query/types.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/query_plan.h"

namespace vostrek::graph {
namespace query_types_test {

using nlohmann::json;
using testing::plans::aggregate;
using testing::plans::binding;
using testing::plans::error;
using testing::plans::list;
using testing::plans::parameter;
using testing::plans::property;
using testing::plans::record;
using testing::plans::shown;

// Runs the tagged-value, typing and parameter-use functions over tables of inputs and expected
// outcomes, with this helper turning JSON text from the rows into values. Tagged values go through
// tagged_descriptor, which yields a descriptor or a located error. Later tests take a ready-made
// plan from the fixtures, alter its parameters, predicates or limit, and compare the type or the
// whole error that comes back. Malformed JSON makes json::parse throw, so a typing slip in a row
// surfaces as an exception and not as a refusal. The tests share no mutable state.
json parsed(const char* text) { return json::parse(text); }

// Pairs a tagged value with the descriptor expected from it. The two use different words for the
// same idea: a tagged value names its type under "type", a descriptor under "kind".
struct Accepted {
  const char* value;
  const char* descriptor;
};

// Success depends on the tag, the payload's JSON form and, for graph values, identities and
// endpoints. A null ignores its payload, a float takes any JSON number, even the unsigned 64-bit
// maximum, and an integer must be a decimal string, so both ends of the signed range survive
// without rounding.
TEST(TaggedDescriptorTest, ValidValuesGiveTheirDescriptors) {
  // An empty list still has a full descriptor because the type comes from the declared
  // elementType, not from the elements. Property names are freer than record field names: "not an
  // identifier" passes on a node. CONNECTED endpoints are ordered as text, so content:10 comes
  // before content:9 because '1' sorts before '9'. In membership:3:0:5 the outer numbers repeat
  // the endpoints layer:3 and content:5, and the middle one may be zero.
  const Accepted cases[] = {
      {R"({"type":"null"})", R"({"kind":"null"})"},
      {R"({"type":"null","value":{"anything":[1]}})", R"({"kind":"null"})"},
      {R"({"type":"boolean","value":false})", R"({"kind":"boolean"})"},
      {R"({"type":"float","value":3})", R"({"kind":"float"})"},
      {R"({"type":"float","value":-2.5e3})", R"({"kind":"float"})"},
      {R"({"type":"float","value":18446744073709551615})", R"({"kind":"float"})"},
      {R"({"type":"string","value":"","extra":1})", R"({"kind":"string"})"},
      {R"({"type":"integer","value":"0"})", R"({"kind":"integer"})"},
      {R"({"type":"integer","value":"-7"})", R"({"kind":"integer"})"},
      {R"({"type":"integer","value":"9223372036854775807"})", R"({"kind":"integer"})"},
      {R"({"type":"integer","value":"-9223372036854775808"})", R"({"kind":"integer"})"},
      {R"({"type":"list","elementType":{"kind":"integer"},"values":[]})",
       R"({"kind":"list","elementType":{"kind":"integer"}})"},
      // Members beyond the kind stay in the descriptor.
      {R"({"type":"list","elementType":{"kind":"integer","note":1},"values":[]})",
       R"({"kind":"list","elementType":{"kind":"integer","note":1}})"},
      {R"({"type":"list","elementType":{"kind":"list","elementType":{"kind":"string"}},
           "values":[{"type":"list","elementType":{"kind":"string"},"values":[{"type":"string","value":"a"}]},
                     {"type":"list","elementType":{"kind":"string"},"values":[]}]})",
       R"({"kind":"list","elementType":{"kind":"list","elementType":{"kind":"string"}}})"},
      {R"({"type":"list","elementType":{"kind":"record","fields":[{"name":"a","type":{"kind":"null"}}]},
           "values":[{"type":"record","fields":[{"name":"a","value":{"type":"null"}}]}]})",
       R"({"kind":"list","elementType":{"kind":"record","fields":[{"name":"a","type":{"kind":"null"}}]}})"},
      {R"({"type":"record","fields":[]})", R"({"kind":"record","fields":[]})"},
      // Field order is kept.
      {R"({"type":"record","fields":[{"name":"b","value":{"type":"string","value":"x"}},
                                      {"name":"_a1","value":{"type":"node","id":"content:3","kind":"Content",
                                                            "properties":[]}}]})",
       R"({"kind":"record","fields":[{"name":"b","type":{"kind":"string"}},{"name":"_a1","type":{"kind":"node"}}]})"},
      {R"({"type":"node","id":"content:12","kind":"Content",
           "properties":[{"name":"x","value":{"type":"null"}},{"name":"not an identifier","value":
             {"type":"list","elementType":{"kind":"float"},"values":[{"type":"float","value":1}]}}]})",
       R"({"kind":"node"})"},
      {R"({"type":"layer","id":"layer:7","kind":"Layer","properties":[]})", R"({"kind":"layer"})"},
      {R"({"type":"relationship","id":"edge:1","kind":"CONNECTED","start":"content:10","end":"content:9",
           "directed":false,"properties":[]})",
       R"({"kind":"relationship"})"},
      {R"({"type":"relationship","id":"membership:3:0:5","kind":"CONTAINS","start":"layer:3","end":"content:5",
           "directed":true,"properties":[{"name":"order","value":{"type":"integer","value":"0"}}]})",
       R"({"kind":"relationship"})"},
      {R"({"type":"relationship","id":"action:4","kind":"EXPANDS","start":"content:1","end":"layer:2",
           "directed":true,"properties":[]})",
       R"({"kind":"relationship"})"},
      {R"({"type":"relationship","id":"action:4","kind":"REFERENCES","start":"content:1","end":"layer:2",
           "directed":true,"properties":[]})",
       R"({"kind":"relationship"})"},
      {R"({"type":"path","vertices":[{"type":"layer","id":"layer:1","kind":"Layer","properties":[]}],
           "relationships":[]})",
       R"({"kind":"path"})"},
      // The relationship runs from the second vertex to the first.
      {R"({"type":"path","vertices":[{"type":"node","id":"content:5","kind":"Content","properties":[]},
                                      {"type":"layer","id":"layer:3","kind":"Layer","properties":[]}],
           "relationships":[{"id":"membership:3:2:5","kind":"CONTAINS","start":"layer:3","end":"content:5",
                             "directed":true,"properties":[]}]})",
       R"({"kind":"path"})"},
  };
  for (const auto& c : cases) {
    // The name "p" plays no part in a successful result; it matters only for the location in an
    // error, as expect_refusals checks.
    auto described = tagged_descriptor("p", parsed(c.value));
    // A fatal check, because the next line dereferences the result. One refused value therefore
    // ends the test and leaves later rows unchecked.
    ASSERT_TRUE(described) << c.value << ": " << described.error().message;
    // JSON objects compare equal whatever the order of their members, but arrays compare element
    // by element. That is why this line can verify the order of record fields, which sit in an
    // array.
    EXPECT_EQ(*described, parsed(c.descriptor)) << c.value;
  }
}

// Pairs a tagged value with the error it must produce. The location is not stored, since
// expect_refusals gives each value the same parameter name.
struct Refused {
  const char* value;
  const char* message;
  // Rows that leave this out expect invalid_request. The ones that set it are lists whose elements
  // are valid by themselves but differ from the declared elementType.
  QueryCode code = QueryCode::invalid_request;
};

// Takes a pointer range so that tables of different lengths can share one loop. It must return
// void because ASSERT_FALSE leaves the function with a plain return. That return ends only this
// helper, not the calling test.
void expect_refusals(const Refused* begin, const Refused* end) {
  for (const Refused* c = begin; c != end; ++c) {
    // The fixed name makes the expected location "parameters.param_1" for each row, however deep
    // in the value the fault lies.
    auto described = tagged_descriptor("param_1", parsed(c->value));
    // Must come before error() is read, since an accepted value has no error to compare.
    ASSERT_FALSE(described) << c->value;
    // Compares the whole error, so a right message with a wrong code or location still fails. The
    // value is printed because a failure is reported at this line, which doesn't tell which row it
    // came from.
    EXPECT_EQ(described.error(), error(c->code, "parameters.param_1", c->message))
        << c->value << " got " << shown(described.error());
  }
}

// Covers two cases: an unknown tag, such as "text" or the wrongly capitalised "Integer", and a
// known scalar tag whose payload has the wrong JSON type or is absent.
constexpr const char* mismatch = "the tagged parameter value does not match its declared type";
// One spelling per number: no plus sign, spaces, leading zeros or "-0", and nothing outside the
// signed 64-bit range. 9223372036854775807 is accepted, and one more gives this message.
constexpr const char* canonical_spelling = "an integer parameter needs canonical signed i64 spelling";
// Applies at any depth of the declared type. An unknown kind, a list without its own elementType,
// or a record with absent, repeated or badly named fields gives this message, even when the list
// has no values.
constexpr const char* incomplete = "the list elementType is not a complete v1 descriptor";

// Several rows break more than one rule and so fix the order of the checks. A list with neither
// elementType nor values reports elementType, so that is looked at first; completeness of the type
// comes next, then values, then the elements.
TEST(TaggedDescriptorTest, ScalarsListsAndRecordsAreRefusedWithTheirRule) {
  // An inner empty list can still mismatch: declared as a list of float inside a list of lists of
  // integer, it is refused although it holds no element to compare. A mismatch inside a record
  // field keeps the list's message and its query_type_mismatch code.
  const Refused cases[] = {
      {R"(5)", "a parameter is a tagged value with a type"},
      {R"({})", "a parameter is a tagged value with a type"},
      {R"({"type":5,"value":"1"})", "a parameter is a tagged value with a type"},
      {R"({"type":"text","value":"a"})", mismatch},
      {R"({"type":"Integer","value":"1"})", mismatch},
      {R"({"type":"boolean","value":"true"})", mismatch},
      {R"({"type":"boolean"})", mismatch},
      {R"({"type":"float","value":"3"})", mismatch},
      {R"({"type":"string","value":3})", mismatch},
      {R"({"type":"integer","value":5})", "an integer parameter travels as a decimal string"},
      {R"({"type":"integer"})", "an integer parameter travels as a decimal string"},
      {R"({"type":"integer","value":""})", canonical_spelling},
      {R"({"type":"integer","value":"-"})", canonical_spelling},
      {R"({"type":"integer","value":"-0"})", canonical_spelling},
      {R"({"type":"integer","value":"00"})", canonical_spelling},
      {R"({"type":"integer","value":"01"})", canonical_spelling},
      {R"({"type":"integer","value":"+5"})", canonical_spelling},
      {R"({"type":"integer","value":" 1"})", canonical_spelling},
      {R"({"type":"integer","value":"1 "})", canonical_spelling},
      {R"({"type":"integer","value":"1.0"})", canonical_spelling},
      {R"({"type":"integer","value":"9223372036854775808"})", canonical_spelling},
      {R"({"type":"integer","value":"-9223372036854775809"})", canonical_spelling},
      {R"({"type":"list"})", "a list parameter needs elementType"},
      {R"({"type":"list","values":[]})", "a list parameter needs elementType"},
      {R"({"type":"list","elementType":{"kind":"list"},"values":[]})", incomplete},
      {R"({"type":"list","elementType":{"kind":"text"},"values":[]})", incomplete},
      {R"({"type":"list","elementType":"integer","values":[]})", incomplete},
      {R"({"type":"list","elementType":{"kind":"record","fields":[{"name":"a","type":{"kind":"text"}}]},
           "values":[]})",
       incomplete},
      {R"({"type":"list","elementType":{"kind":"record","fields":[{"name":"a","type":{"kind":"null"}},
                                                                  {"name":"a","type":{"kind":"null"}}]},"values":[]})",
       incomplete},
      {R"({"type":"list","elementType":{"kind":"record","fields":[{"name":"1a","type":{"kind":"null"}}]},
           "values":[]})",
       incomplete},
      {R"({"type":"list","elementType":{"kind":"record"},"values":[]})", incomplete},
      {R"({"type":"list","elementType":{"kind":"list","elementType":{"kind":"list"}},"values":[]})", incomplete},
      {R"({"type":"list","elementType":{"kind":"integer"}})", "a list parameter needs values"},
      {R"({"type":"list","elementType":{"kind":"integer"},"values":{}})", "a list parameter needs values"},
      {R"({"type":"list","elementType":{"kind":"integer"},"values":[{"type":"string","value":"a"}]})",
       "a list parameter must match its recursive elementType", QueryCode::query_type_mismatch},
      // Extra members of the elementType must be matched too.
      {R"({"type":"list","elementType":{"kind":"integer","note":1},"values":[{"type":"integer","value":"1"}]})",
       "a list parameter must match its recursive elementType", QueryCode::query_type_mismatch},
      {R"({"type":"list","elementType":{"kind":"list","elementType":{"kind":"integer"}},
           "values":[{"type":"list","elementType":{"kind":"float"},"values":[]}]})",
       "a list parameter must match its recursive elementType", QueryCode::query_type_mismatch},
      // A bad element reports its own fault, before any comparison.
      {R"({"type":"list","elementType":{"kind":"integer"},"values":[{"type":"integer","value":"01"}]})",
       canonical_spelling},
      {R"({"type":"record"})", "a record parameter needs fields"},
      {R"({"type":"record","fields":{"a":1}})", "a record parameter needs fields"},
      {R"({"type":"record","fields":[{"name":"1a","value":{"type":"null"}}]})",
       "a record field needs an ASCII identifier name"},
      {R"({"type":"record","fields":[{"name":"é","value":{"type":"null"}}]})",
       "a record field needs an ASCII identifier name"},
      {R"({"type":"record","fields":[{"value":{"type":"null"}}]})", "a record field needs an ASCII identifier name"},
      {R"({"type":"record","fields":[7]})", "a record field needs an ASCII identifier name"},
      {R"({"type":"record","fields":[{"name":"a","value":{"type":"null"}},{"name":"a","value":{"type":"null"}}]})",
       "record field names are unique"},
      {R"({"type":"record","fields":[{"name":"a"}]})", "a record field needs a tagged value"},
      {R"({"type":"record","fields":[{"name":"a","value":{"type":"list","elementType":{"kind":"null"},
                                                           "values":[{"type":"integer","value":"1"}]}}]})",
       "a list parameter must match its recursive elementType", QueryCode::query_type_mismatch},
  };
  expect_refusals(std::begin(cases), std::end(cases));
}

// The expected prefix follows from the value's tag or from the relationship kind, and it is
// case-sensitive. Endpoints obey it too: a CONNECTED relationship ending at layer:2 gives this
// message, as does an EXPANDS or REFERENCES that starts at a layer.
constexpr const char* wrong_prefix = "a graph identity has the wrong public prefix";
// Reported once the prefix is right but the rest is not a single positive decimal: content:0,
// content:01, content: with nothing after it, content:1:2, and a number one past the signed 64-bit
// maximum.
constexpr const char* bad_decimal = "a graph identity needs canonical decimal components";
// Used both when the member is absent and when it is not a string, as with a node whose id is the
// number 5. A layer without a kind gets the vertex kind message instead.
constexpr const char* missing_string = "a graph value is missing a required string field";
// One message stands for the whole rule. A malformed identity, endpoints that disagree with it and
// a false directed flag all give it, so even the wrong prefix in member:3:0:5 is reported this way
// and not as wrong_prefix.
constexpr const char* contains_rule =
    "CONTAINS needs its canonical membership identity and directed Layer-to-Content endpoints";

// Each relationship kind has its own rule for identity, endpoints and direction, and a path
// applies these rules to its members before looking at how they join. Keep the other parts of a
// row valid when adding one, or an earlier check may answer first.
TEST(TaggedDescriptorTest, GraphValuesAreRefusedWithTheirRule) {
  // The layer inside a path with id content:1 and kind Content breaks both the prefix and the kind
  // rule, and the prefix is reported, so identity is checked before kind. A path with no vertices
  // and no relationships fails because 0 is not 0 + 1. The reused edge:1 does join its neighbours
  // both times, from 1 to 2 and from 2 to 3, which leaves the repeated identity as the fault.
  const Refused cases[] = {
      {R"({"type":"node","kind":"Content","properties":[]})", missing_string},
      {R"({"type":"node","id":5,"kind":"Content","properties":[]})", missing_string},
      {R"({"type":"node","id":"content:0","kind":"Content","properties":[]})", bad_decimal},
      {R"({"type":"node","id":"content:01","kind":"Content","properties":[]})", bad_decimal},
      {R"({"type":"node","id":"content:","kind":"Content","properties":[]})", bad_decimal},
      {R"({"type":"node","id":"content:1:2","kind":"Content","properties":[]})", bad_decimal},
      {R"({"type":"node","id":"content:9223372036854775808","kind":"Content","properties":[]})", bad_decimal},
      {R"({"type":"node","id":"Content:1","kind":"Content","properties":[]})", wrong_prefix},
      {R"({"type":"node","id":"content1","kind":"Content","properties":[]})", wrong_prefix},
      {R"({"type":"node","id":"layer:1","kind":"Content","properties":[]})", wrong_prefix},
      {R"({"type":"layer","id":"content:1","kind":"Layer","properties":[]})", wrong_prefix},
      {R"({"type":"node","id":"content:1","kind":"content","properties":[]})",
       "a vertex kind must match its tagged graph type"},
      {R"({"type":"layer","id":"layer:1","kind":"Content","properties":[]})",
       "a vertex kind must match its tagged graph type"},
      {R"({"type":"layer","id":"layer:1","properties":[]})", "a vertex kind must match its tagged graph type"},
      {R"({"type":"layer","id":"layer:1","kind":"Layer"})", "a graph value needs a property field array"},
      {R"({"type":"layer","id":"layer:1","kind":"Layer","properties":{}})",
       "a graph value needs a property field array"},
      {R"({"type":"layer","id":"layer:1","kind":"Layer","properties":[{"value":{"type":"null"}}]})",
       "a graph property needs a name"},
      {R"({"type":"layer","id":"layer:1","kind":"Layer","properties":[{"name":1,"value":{"type":"null"}}]})",
       "a graph property needs a name"},
      {R"({"type":"layer","id":"layer:1","kind":"Layer",
           "properties":[{"name":"x","value":{"type":"null"}},{"name":"x","value":{"type":"null"}}]})",
       "graph property names are unique"},
      {R"({"type":"layer","id":"layer:1","kind":"Layer","properties":[{"name":"x"}]})",
       "a graph property needs a tagged value"},
      {R"({"type":"layer","id":"layer:1","kind":"Layer","properties":[{"name":"x","value":{"type":"integer",
                                                                                            "value":3}}]})",
       "an integer parameter travels as a decimal string"},
      {R"({"type":"relationship","id":"edge:1","kind":"CONNECTED","start":"content:1","directed":false,
           "properties":[]})",
       missing_string},
      {R"({"type":"relationship","id":"edge:1","start":"content:1","end":"content:2","directed":false,
           "properties":[]})",
       missing_string},
      {R"({"type":"relationship","id":"edge:1","kind":"CONNECTED","start":"content:1","end":"content:2",
           "directed":"false","properties":[]})",
       "a relationship needs a directed boolean"},
      {R"({"type":"relationship","id":"edge:1","kind":"CONNECTED","start":"content:9","end":"content:10",
           "directed":false,"properties":[]})",
       "CONNECTED is undirected with canonically ordered Content endpoints"},
      {R"({"type":"relationship","id":"edge:1","kind":"CONNECTED","start":"content:10","end":"content:9",
           "directed":true,"properties":[]})",
       "CONNECTED is undirected with canonically ordered Content endpoints"},
      {R"({"type":"relationship","id":"edge:1","kind":"CONNECTED","start":"content:4","end":"content:4",
           "directed":false,"properties":[]})",
       "CONNECTED is undirected with canonically ordered Content endpoints"},
      {R"({"type":"relationship","id":"action:1","kind":"CONNECTED","start":"content:1","end":"content:2",
           "directed":false,"properties":[]})",
       wrong_prefix},
      {R"({"type":"relationship","id":"edge:1","kind":"CONNECTED","start":"content:1","end":"layer:2",
           "directed":false,"properties":[]})",
       wrong_prefix},
      {R"({"type":"relationship","id":"edge:1","kind":"CONNECTED","start":"content:1","end":"content:2",
           "directed":false})",
       "a graph value needs a property field array"},
      {R"({"type":"relationship","id":"membership:3:0:5:1","kind":"CONTAINS","start":"layer:3","end":"content:5",
           "directed":true,"properties":[]})",
       contains_rule},
      {R"({"type":"relationship","id":"membership:3:00:5","kind":"CONTAINS","start":"layer:3","end":"content:5",
           "directed":true,"properties":[]})",
       contains_rule},
      {R"({"type":"relationship","id":"membership:0:1:5","kind":"CONTAINS","start":"layer:0","end":"content:5",
           "directed":true,"properties":[]})",
       contains_rule},
      {R"({"type":"relationship","id":"member:3:0:5","kind":"CONTAINS","start":"layer:3","end":"content:5",
           "directed":true,"properties":[]})",
       contains_rule},
      {R"({"type":"relationship","id":"membership:3:0:5","kind":"CONTAINS","start":"layer:4","end":"content:5",
           "directed":true,"properties":[]})",
       contains_rule},
      {R"({"type":"relationship","id":"membership:3:0:5","kind":"CONTAINS","start":"layer:3","end":"content:6",
           "directed":true,"properties":[]})",
       contains_rule},
      {R"({"type":"relationship","id":"membership:3:0:5","kind":"CONTAINS","start":"layer:3","end":"content:5",
           "directed":false,"properties":[]})",
       contains_rule},
      {R"({"type":"relationship","id":"action:1","kind":"EXPANDS","start":"content:1","end":"layer:2",
           "directed":false,"properties":[]})",
       "navigation relationships are directed Content-to-Layer"},
      {R"({"type":"relationship","id":"action:1","kind":"REFERENCES","start":"layer:2","end":"content:1",
           "directed":true,"properties":[]})",
       wrong_prefix},
      {R"({"type":"relationship","id":"action:1","kind":"contains","start":"content:1","end":"layer:2",
           "directed":true,"properties":[]})",
       "a relationship kind is CONNECTED, CONTAINS, EXPANDS, or REFERENCES"},
      {R"({"type":"path","relationships":[]})", "a path needs vertices"},
      {R"({"type":"path","vertices":[]})", "a path needs relationships"},
      {R"({"type":"path","vertices":[],"relationships":[]})", "a path needs one more vertex than relationship"},
      {R"({"type":"path","vertices":[{"type":"node","id":"content:1","kind":"Content","properties":[]}],
           "relationships":[{"id":"edge:1","kind":"CONNECTED","start":"content:1","end":"content:2",
                             "directed":false,"properties":[]}]})",
       "a path needs one more vertex than relationship"},
      {R"({"type":"path","vertices":[{"id":"content:1","kind":"Content","properties":[]}],"relationships":[]})",
       "a path vertex must be a tagged node or layer"},
      {R"({"type":"path","vertices":[{"type":"relationship","id":"content:1","kind":"Content","properties":[]}],
           "relationships":[]})",
       "a path vertex must be a tagged node or layer"},
      {R"({"type":"path","vertices":[{"type":"layer","id":"content:1","kind":"Content","properties":[]}],
           "relationships":[]})",
       wrong_prefix},
      {R"({"type":"path","vertices":[{"type":"node","id":"content:1","kind":"Content","properties":[]},
                                      {"type":"node","id":"content:2","kind":"Content","properties":[]},
                                      {"type":"node","id":"content:3","kind":"Content","properties":[]}],
           "relationships":[{"id":"edge:1","kind":"CONNECTED","start":"content:1","end":"content:2",
                             "directed":false,"properties":[]},
                            {"id":"edge:1","kind":"CONNECTED","start":"content:2","end":"content:3",
                             "directed":false,"properties":[]}]})",
       "a path cannot reuse a relationship identity"},
      {R"({"type":"path","vertices":[{"type":"node","id":"content:1","kind":"Content","properties":[]},
                                      {"type":"node","id":"content:3","kind":"Content","properties":[]}],
           "relationships":[{"id":"edge:1","kind":"CONNECTED","start":"content:1","end":"content:2",
                             "directed":false,"properties":[]}]})",
       "a path relationship must connect adjacent vertices"},
      {R"({"type":"path","vertices":[{"type":"node","id":"content:1","kind":"Content","properties":[]},
                                      {"type":"node","id":"content:2","kind":"Content","properties":[]}],
           "relationships":[{"id":"edge:1","kind":"CONNECTED","start":"content:1","end":"content:2",
                             "directed":true,"properties":[]}]})",
       "CONNECTED is undirected with canonically ordered Content endpoints"},
  };
  expect_refusals(std::begin(cases), std::end(cases));
}

// A caller learns which parameter is bad but not where inside it: the location stops at the
// parameter's name, and the message comes unchanged from the innermost check.
TEST(TaggedDescriptorTest, NestedFaultsAreReportedAtTheTopLevelParameter) {
  // The bad integer "-0" lies inside a node property, inside a record field, inside a list
  // element. The outer layers are valid and the declared elementType fits, so nothing else can be
  // refused first.
  const json value = parsed(R"({"type":"list","elementType":{"kind":"record","fields":[{"name":"a","type":
      {"kind":"node"}}]},"values":[{"type":"record","fields":[{"name":"a","value":{"type":"node","id":"content:1",
      "kind":"Content","properties":[{"name":"deep","value":{"type":"integer","value":"-0"}}]}}]}]})");
  auto described = tagged_descriptor("outer", value);
  ASSERT_FALSE(described);
  // The code stays invalid_request although the fault is inside a list: the element fails its own
  // validation, so the list never reaches the comparison that gives query_type_mismatch.
  EXPECT_EQ(described.error(), error(QueryCode::invalid_request, "parameters.outer", canonical_spelling))
      << shown(described.error());
}

// Checks the two word rules directly, without a tagged value around them. The decimal rule here is
// unsigned, unlike the spelling of integer parameters, which may start with a minus sign.
TEST(QueryWordsTest, DecimalsAndIdentifiers) {
  const struct {
    const char* text;
    // Matters for the exact text "0" alone. With the flag set, "00" and "01" are still refused
    // because a leading zero is not canonical, and the empty text is refused as well.
    bool zero_allowed;
    // The upper bound is the signed 64-bit maximum, although no sign is accepted:
    // 9223372036854775807 passes and 9223372036854775808 does not. A digit from outside ASCII is
    // refused like a letter.
    bool canonical;
  } decimals[] = {
      {"1", false, true},
      {"0", true, true},
      {"0", false, false},
      {"10", false, true},
      {"", true, false},
      {"00", true, false},
      {"01", true, false},
      {"-1", true, false},
      {"+1", true, false},
      {"1a", true, false},
      {"٣", true, false},
      {"9223372036854775807", false, true},
      {"9223372036854775808", false, false},
  };
  // Only the text is printed on failure, so the two "0" rows look alike there; the expected value
  // tells them apart.
  for (const auto& d : decimals) EXPECT_EQ(canonical_decimal(d.text, d.zero_allowed), d.canonical) << d.text;

  const struct {
    const char* text;
    // A digit may follow the first character but not be it: "_9" is an identifier and "1x" is not.
    // The dollar sign is not part of a name either, so "$a" is refused.
    bool identifier;
  } names[] = {{"a", true},   {"_", true},    {"_9", true},   {"Zz_09", true}, {"", false},
               {"1x", false}, {"a-b", false}, {"a b", false}, {"é", false},    {"$a", false}};
  for (const auto& n : names) EXPECT_EQ(ascii_identifier(n.text), n.identifier) << n.text;
}

// The type depends on what the binding name stands for in the plan's parts as well as on the
// property name: "state" is a string on several bindings, while "title" has a type on one binding
// and none on another.
TEST(PropertyTypeTest, TheFirstPartThatBindsTheNameDecides) {
  const QueryPlan plan = testing::plans::every_binding();
  const struct {
    const char* binding;
    const char* property;
    // No value means that nothing is known about the property's type, which is not an error. The
    // comparison check relies on this and skips parameters compared with such a property.
    std::optional<std::string_view> type;
  } cases[] = {
      {"n", "title", "string"},
      {"n", "anything", "string"},
      {"m", "state", "string"},
      {"l", "state", "string"},
      {"l", "layout_version", "integer"},
      {"l", "title", std::nullopt},
      {"t", "layout_version", "integer"},
      {"r", "x", "float"},
      {"r", "y", "float"},
      {"r", "order", "integer"},
      {"r", "state", "string"},
      {"e", "state", "string"},
      {"a", "source_layer_id", "string"},
      {"u", "title", std::nullopt},
      {"p", "title", std::nullopt},
      {"nobody", "title", std::nullopt},
  };
  // Unknown names end the table: a binding that occurs nowhere in the plan gives no type, the same
  // answer as a bound name whose property is untyped.
  for (const auto& c : cases) {
    EXPECT_EQ(property_type(plan.parts, PropertyRef{c.binding, c.property}), c.type) << c.binding << "." << c.property;
  }

  // A later part's label does not override the first binding of the name.
  QueryPlan relabelled = plan;
  // Needs the fixture to have at least three parts. Changing a copy keeps the original plan as the
  // table used it.
  relabelled.parts[2].nodes.push_back(testing::plans::node("n", 1, NodeLabel::layer));
  // The property name is chosen to tell the two readings apart. Had the new layer label decided,
  // layout_version would be "integer", as it is for "l" in the table; "string" shows that the
  // first binding still holds.
  EXPECT_EQ(property_type(relabelled.parts, PropertyRef{"n", "layout_version"}), "string");
}

// Parameter names are gathered by walking the expression tree, including the arguments of
// aggregates and the values of record fields.
TEST(CollectParametersTest, ReachesThroughListsRecordsAndAggregates) {
  // The parameters sit at different depths: "a" directly in the list, "b" in a record, "c" in a
  // list within that record, "d" under collect. The count without an argument shows that an absent
  // operand is passed over.
  const Expression expression =
      list({parameter("a"), record({{"f", parameter("b")}, {"g", list({parameter("c")})}}),
            aggregate(AggregateFunction::collect, parameter("d")), aggregate(AggregateFunction::count, std::nullopt),
            property("n", "title"), binding("n")});
  // Starting with a name already present shows that the function adds to the caller's set and does
  // not clear it, so several expressions can be collected into one set.
  std::set<std::string> names{"z"};
  collect_parameters(expression, names);
  // Neither the property nor the plain binding adds a name: "n" and "title" are absent from the
  // result.
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "d", "z"}));
}

// A successful check may still give no type. Unknown parts drop out of lists and records, and a
// container gets a type from what remains, so an empty list or one made of unknowns has none.
TEST(ExpressionTypesTest, EachFormHasItsType) {
  QueryPlan plan = testing::plans::every_binding();
  // The plan holds descriptors, with "kind", and not tagged values. An expression can thus be
  // typed without the parameters' actual values; a name absent here, such as "gone", has no known
  // type.
  plan.parameters = {{"s", parsed(R"({"kind":"string"})")},
                     {"nil", parsed(R"({"kind":"null"})")},
                     {"ints", parsed(R"({"kind":"list","elementType":{"kind":"integer"}})")}};
  using F = AggregateFunction;
  // Aggregates differ in how they use their operand. count is an integer and avg a float whatever
  // is known of the operand, while sum, min and max take the operand's type and collect wraps it
  // in a list. So avg of an integer property is a float and can stand beside "x" in one list.
  const struct {
    const char* name;
    Expression expression;
    // An empty value means the expression is valid but its type is unknown, which is different
    // from a refusal.
    std::optional<json> type;
  } cases[] = {
      {"content node", binding("n"), parsed(R"({"kind":"node"})")},
      {"layer node", binding("l"), parsed(R"({"kind":"layer"})")},
      {"unlabelled node", binding("u"), parsed(R"({"kind":"node"})")},
      {"relationship", binding("r"), parsed(R"({"kind":"relationship"})")},
      {"path", binding("p"), parsed(R"({"kind":"path"})")},
      {"unbound name", binding("x"), parsed(R"({"kind":"node"})")},
      {"content property", property("n", "title"), parsed(R"({"kind":"string"})")},
      {"layer version", property("l", "layout_version"), parsed(R"({"kind":"integer"})")},
      {"membership x", property("r", "x"), parsed(R"({"kind":"float"})")},
      {"unlabelled property", property("u", "title"), std::nullopt},
      {"supplied parameter", parameter("ints"), parsed(R"({"kind":"list","elementType":{"kind":"integer"}})")},
      {"unsupplied parameter", parameter("gone"), std::nullopt},
      {"empty list", list({}), std::nullopt},
      {"list of unknowns", list({parameter("gone"), property("u", "x")}), std::nullopt},
      {"unknowns are skipped", list({parameter("gone"), property("n", "title"), parameter("s")}),
       parsed(R"({"kind":"list","elementType":{"kind":"string"}})")},
      {"nested lists", list({list({property("r", "order")}), list({property("l", "layout_version")})}),
       parsed(R"({"kind":"list","elementType":{"kind":"list","elementType":{"kind":"integer"}}})")},
      {"record leaves out unknown fields",
       record({{"b", property("n", "title")}, {"gone", parameter("gone")}, {"a", binding("r")}}),
       parsed(R"({"kind":"record","fields":[{"name":"b","type":{"kind":"string"}},
                                             {"name":"a","type":{"kind":"relationship"}}]})")},
      {"count(*)", aggregate(F::count, std::nullopt), parsed(R"({"kind":"integer"})")},
      {"count of a node", aggregate(F::count, binding("n"), true), parsed(R"({"kind":"integer"})")},
      {"avg of integers", aggregate(F::avg, property("l", "layout_version")), parsed(R"({"kind":"float"})")},
      {"avg of floats", aggregate(F::avg, property("r", "y")), parsed(R"({"kind":"float"})")},
      {"avg of unknown", aggregate(F::avg, parameter("gone")), parsed(R"({"kind":"float"})")},
      {"sum of integers", aggregate(F::sum, property("r", "order")), parsed(R"({"kind":"integer"})")},
      {"sum of floats", aggregate(F::sum, property("r", "x")), parsed(R"({"kind":"float"})")},
      {"sum of null", aggregate(F::sum, parameter("nil")), parsed(R"({"kind":"null"})")},
      {"sum of unknown", aggregate(F::sum, parameter("gone")), std::nullopt},
      {"min of titles", aggregate(F::min, property("n", "title")), parsed(R"({"kind":"string"})")},
      {"max of layers", aggregate(F::max, binding("t"), true), parsed(R"({"kind":"layer"})")},
      {"collect of titles", aggregate(F::collect, property("n", "title")),
       parsed(R"({"kind":"list","elementType":{"kind":"string"}})")},
      {"collect of unknown", aggregate(F::collect, parameter("gone")), std::nullopt},
      // Typed as the engine returns them: these lists are homogeneous.
      {"avg beside a float", list({aggregate(F::avg, property("r", "order")), property("r", "x")}),
       parsed(R"({"kind":"list","elementType":{"kind":"float"}})")},
      {"counts beside an integer", list({aggregate(F::count, std::nullopt), property("l", "layout_version")}),
       parsed(R"({"kind":"list","elementType":{"kind":"integer"}})")},
      {"collect beside a list", list({aggregate(F::collect, property("r", "order")), parameter("ints")}),
       parsed(R"({"kind":"list","elementType":{"kind":"list","elementType":{"kind":"integer"}}})")},
  };
  for (const auto& c : cases) {
    // The location is passed in by the caller and appears only in errors, so it has no effect on
    // these successful rows.
    auto typed = validate_expression_types(c.expression, plan, "query.return[3]");
    // Tests the outer result alone. An unknown type is an empty optional inside a success and
    // passes here; the next line then compares that inner value.
    ASSERT_TRUE(typed) << c.name << ": " << typed.error().message;
    EXPECT_EQ(*typed, c.type) << c.name;
  }
}

// Two rules can refuse an expression, and they differ in code and location. Both also hold for
// parts nested inside lists and records.
TEST(ExpressionTypesTest, MixedListsAndNonNumericSumsAreRefused) {
  QueryPlan plan = testing::plans::every_binding();
  plan.parameters = {{"s", parsed(R"({"kind":"string"})")}, {"b", parsed(R"({"kind":"boolean"})")}};
  using F = AggregateFunction;
  // The location is "query" and not the one passed to the call, unlike the numeric refusal below.
  // Changing the reported place of mixed lists means changing this expectation.
  const QueryError mixed =
      error(QueryCode::query_type_mismatch, "query", "a list expression must be recursively homogeneous");
  // Raised for a known type that is not a number. An unknown operand is not refused, and neither
  // is a null one under sum, as the preceding test shows.
  const QueryError not_numeric =
      error(QueryCode::invalid_aggregate, "query.return[3]", "sum and avg require numeric values");
  // Types must be equal, with no widening: an integer beside a float is refused. An unknown item
  // neither sets nor breaks the type, so in the row with "gone", "s" and "b" the first is skipped,
  // the second makes it a list of strings and the boolean then conflicts. Records must agree in
  // field names as well as field types.
  const struct {
    const char* name;
    Expression expression;
    QueryError refusal;
  } cases[] = {
      {"string and integer", list({property("n", "title"), property("l", "layout_version")}), mixed},
      {"float and integer", list({property("r", "x"), property("r", "order")}), mixed},
      {"node and layer", list({binding("n"), binding("l")}), mixed},
      {"mismatch after an unknown", list({parameter("gone"), parameter("s"), parameter("b")}), mixed},
      {"inner lists differ", list({list({property("n", "title")}), list({property("r", "x")})}), mixed},
      {"records differ", list({record({{"a", property("n", "title")}}), record({{"b", property("n", "title")}})}),
       mixed},
      // count is an integer whatever it counts.
      {"count beside a string", list({aggregate(F::count, std::nullopt), property("n", "title")}), mixed},
      {"collect beside its element", list({aggregate(F::collect, property("n", "title")), property("n", "title")}),
       mixed},
      {"sum of strings", aggregate(F::sum, property("n", "title")), not_numeric},
      {"avg of strings", aggregate(F::avg, property("n", "kind")), not_numeric},
      {"sum of nodes", aggregate(F::sum, binding("n")), not_numeric},
      {"avg of booleans", aggregate(F::avg, parameter("b")), not_numeric},
      {"sum of a list", aggregate(F::sum, list({property("r", "x")})), not_numeric},
      {"inside a record", record({{"a", aggregate(F::avg, property("n", "title"))}}), not_numeric},
      {"inside a list", list({aggregate(F::sum, binding("e"))}), not_numeric},
  };
  for (const auto& c : cases) {
    auto typed = validate_expression_types(c.expression, plan, "query.return[3]");
    // The error is read on the next line, so an accepted expression has to stop the test here.
    ASSERT_FALSE(typed) << c.name;
    EXPECT_EQ(typed.error(), c.refusal) << c.name << " got " << shown(typed.error());
  }
}

// Takes its comparisons by value and builds a new plan on each call, so moving the items out
// leaves the caller's table row intact.
QueryPlan comparing(std::vector<Comparison> comparisons) {
  QueryPlan plan = testing::plans::every_binding();
  for (auto& comparison : comparisons) plan.predicates.emplace_back(std::move(comparison));
  // A predicate that compares no parameter goes last, so the comparison check meets another
  // predicate form whenever it gets to the end and has to pass over it without marking a name.
  plan.predicates.emplace_back(IsNull{PropertyRef{"n", "title"}, false});
  return plan;
}

// The operator is fixed to equality because these cases vary the property and the parameter, not
// the comparison itself.
Comparison compare(const char* binding_name, const char* property_name, const char* parameter_name) {
  return Comparison{PropertyRef{binding_name, property_name}, ComparisonOperator::equal, parameter_name};
}

// A comparison is checked in two steps: the property's type is looked up in the plan, and if there
// is one, the parameter must be supplied and have that same type. The message names both sides, so
// it depends on the binding, the property and the parameter.
TEST(ParameterUseTest, ComparedParametersMustBeSuppliedWithThePropertysType) {
  // These are tagged values, with "type", as a request supplies them, and not the descriptors that
  // a plan carries in its parameters.
  const QueryParameters supplied = {
      {"s", parsed(R"({"type":"string","value":"a"})")},
      {"i", parsed(R"({"type":"integer","value":"2"})")},
      {"f", parsed(R"({"type":"float","value":2})")},
      {"nil", parsed(R"({"type":"null"})")},
  };
  // Types must match exactly: an integer is refused for a float property, and null for a string
  // one. In the last row $s passes, $t is not supplied and stops the check, so the mismatch of $i
  // with n.icon is never reported. With an untyped property even an unsupplied parameter goes
  // unreported here.
  const struct {
    const char* name;
    std::vector<Comparison> comparisons;
    // No value means that the comparisons must pass.
    std::optional<QueryError> refusal;
  } cases[] = {
      {"matching types",
       {compare("n", "title", "s"), compare("l", "layout_version", "i"), compare("r", "x", "f")},
       std::nullopt},
      {"untyped property skips the parameter",
       {compare("u", "title", "missing"), compare("l", "other", "i")},
       std::nullopt},
      {"integer for a string",
       {compare("n", "title", "i")},
       error(QueryCode::query_type_mismatch, "parameters.i", "`n.title` is string, but $i is integer")},
      {"string for an integer",
       {compare("l", "layout_version", "s")},
       error(QueryCode::query_type_mismatch, "parameters.s", "`l.layout_version` is integer, but $s is string")},
      {"integer for a float",
       {compare("r", "y", "i")},
       error(QueryCode::query_type_mismatch, "parameters.i", "`r.y` is float, but $i is integer")},
      {"null for a string",
       {compare("e", "state", "nil")},
       error(QueryCode::query_type_mismatch, "parameters.nil", "`e.state` is string, but $nil is null")},
      {"unsupplied",
       {compare("n", "title", "t")},
       error(QueryCode::invalid_request, "parameters.t", "the query uses $t but the request does not supply it")},
      {"the first failing comparison wins",
       {compare("n", "title", "s"), compare("n", "kind", "t"), compare("n", "icon", "i")},
       error(QueryCode::invalid_request, "parameters.t", "the query uses $t but the request does not supply it")},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that names marked by one row do not carry over to the next. The
    // marks are not compared here but after the loop.
    std::set<std::string> used;
    auto checked = check_parameter_types::comparisons(comparing(c.comparisons), supplied, used);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.refusal) << c.name << " got " << shown(checked.error());
    }
  }

  // Every compared parameter is marked, typed property or not.
  std::set<std::string> used;
  ASSERT_TRUE(check_parameter_types::comparisons(
      comparing({compare("n", "title", "s"), compare("u", "title", "missing")}), supplied, used));
  // The name "missing" is marked although no such parameter was supplied, so the set records what
  // the query uses and not what the request contains.
  EXPECT_EQ(used, (std::set<std::string>{"missing", "s"}));
}

// The two kinds of refusal point to different places. A value that cannot be a row count, such as
// -1 or a string, is blamed on the parameter; a valid count that is too large is blamed on the
// query's limit.
TEST(ParameterUseTest, ALimitParameterIsAnIntegerUpToTheLargestLimit) {
  // Lowers the bound to show that it comes from the limits passed in: 4 is refused here with a
  // message naming 3, though it would pass under the defaults.
  QueryLimits narrow;
  narrow.max_result_rows = 3;
  const QueryLimits defaults = QueryLimits::defaults();
  // With the defaults the bound is inclusive: 8 passes and 9 is refused. Zero is a valid count.
  // The largest signed 64-bit integer gives the ordinary "too large" error, so it must not wrap
  // round to a small or negative number on the way. A tagged float is refused even when its value
  // is whole.
  const struct {
    const char* name;
    const char* value;  // none: not supplied
    QueryLimits limits;
    std::optional<QueryError> refusal;
  } cases[] = {
      {"zero", R"({"type":"integer","value":"0"})", defaults, std::nullopt},
      {"at the limit", R"({"type":"integer","value":"8"})", defaults, std::nullopt},
      {"above the limit", R"({"type":"integer","value":"9"})", defaults,
       error(QueryCode::row_limit_exceeded, "query.limit", "LIMIT may not exceed 8")},
      {"above a narrowed limit", R"({"type":"integer","value":"4"})", narrow,
       error(QueryCode::row_limit_exceeded, "query.limit", "LIMIT may not exceed 3")},
      {"largest integer", R"({"type":"integer","value":"9223372036854775807"})", defaults,
       error(QueryCode::row_limit_exceeded, "query.limit", "LIMIT may not exceed 8")},
      {"negative", R"({"type":"integer","value":"-1"})", defaults,
       error(QueryCode::query_type_mismatch, "parameters.k", "a LIMIT parameter is a nonnegative integer")},
      {"a string", R"({"type":"string","value":"3"})", defaults,
       error(QueryCode::query_type_mismatch, "parameters.k", "a LIMIT parameter is a tagged integer")},
      {"a float", R"({"type":"float","value":3})", defaults,
       error(QueryCode::query_type_mismatch, "parameters.k", "a LIMIT parameter is a tagged integer")},
      {"unsupplied", nullptr, defaults,
       error(QueryCode::invalid_request, "parameters.k", "the query uses $k but the request does not supply it")},
  };
  QueryPlan plan = testing::plans::every_binding();
  // Set once and shared by the rows, which differ in the supplied value and the limits, not in the
  // plan.
  plan.limit = LimitParameter{"k"};
  for (const auto& c : cases) {
    QueryParameters supplied;
    // A null pointer leaves the map empty, which is how a row says that the parameter is not
    // supplied; it must not reach the JSON parser.
    if (c.value != nullptr) supplied.emplace("k", parsed(c.value));
    std::set<std::string> used;
    auto checked = check_parameter_types::limit(plan, supplied, c.limits, used);
    // Expected for refused rows too, even when "k" is not supplied, so the name has to be marked
    // before any check that can fail.
    EXPECT_EQ(used, std::set<std::string>{"k"}) << c.name;
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.refusal) << c.name << " got " << shown(checked.error());
    }
  }

  // A written row count is the parser's to check.
  plan.limit = LimitRows{100};
  std::set<std::string> used;
  EXPECT_TRUE(check_parameter_types::limit(plan, {}, defaults, used));
  // Without a limit parameter there is no name to mark, so the set stays as it was passed in.
  EXPECT_TRUE(used.empty());
}

}  // namespace query_types_test
}  // namespace vostrek::graph
