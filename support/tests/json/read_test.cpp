// Typed reading of records: member tables, leaf types, refusals with their
// exact wording, paths and places, from text and from parsed values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace vostrek::json_read_test {

// The default 0 lies outside what the codec below accepts, so a NodeId that was read is at least
// 1. The equality operator lets the tests compare ids, arrays of ids and optional ids directly.
struct NodeId {
  std::int64_t value = 0;
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// The JSON names come from the Enum table further down, not from these identifiers.
enum class RecordState { draft, accepted, stopped };

// The two-element array makes length part of the type: one node or three nodes is a refusal, not a
// shorter or longer list.
struct GraphEdge {
  NodeId id;
  std::array<NodeId, 2> nodes;
  RecordState state = RecordState::draft;
};

// Puts required, optional and defaulted members side by side. std::optional folds an absent member
// and null into nullopt, while json::Presence keeps the two apart.
struct Draft {
  std::string client_key;
  std::optional<std::string> label;
  std::vector<std::string> tags;
  // The initial 0 differs from the 50 in the table, so a missing limit shows that the table's
  // default is applied and not the initializer.
  std::int64_t limit = 0;
  std::string renderer;
  json::Presence<std::string> title;
  std::optional<NodeId> parent;
};

// This and the next three records have three, two, one and no members, because the refusal of an
// unknown member words its list of candidates differently for each of these counts.
struct Strict3 {
  bool a = false;
  bool b = false;
  bool c = false;
};
struct Strict2 {
  bool a = false;
  bool b = false;
};
struct Strict1 {
  bool a = false;
};
struct Strict0 {};

struct EdgeEnd {
  NodeId node;
  std::string side;
};
struct EdgeRoute {
  NodeId edge;
  std::vector<EdgeEnd> ends;
};
struct Point {
  double x = 0;
  double y = 0;
};
// Nested under Layer and above EdgeRoute and EdgeEnd, this gives error paths that mix names and
// indexes, such as layout.edgeRoutes[0].ends[1].node. The map adds path steps that come from the
// document instead of a member table.
struct Layout {
  std::vector<EdgeRoute> edge_routes;
  std::map<std::string, Point> placements;
};
struct Layer {
  Layout layout;
};

// b and c have the same type and differ just in their table entries, which isolates the effect of
// may_be_left_off on arrays that end early.
struct Trailing {
  std::int64_t a = 0;
  std::optional<std::int64_t> b;
  std::optional<std::int64_t> c;
  std::vector<std::int64_t> d;
};

// Has the same single member as a record that could be read from [1], but its table forbids the
// array form.
struct NotPositional {
  std::int64_t a = 0;
};

// One member for each kind of leaf. All are defaulted in the table, so a case can give a single
// member and leave out the rest.
struct Leaves {
  bool flag = false;
  std::int32_t small = 0;
  std::uint32_t count = 0;
  std::uint64_t big = 0;
  double ratio = 0;
  std::pair<std::string, std::int64_t> pair;
  std::tuple<bool, std::string, double> triple;
  // The names in the JSON object are themselves read as RecordState, so an unknown name is an
  // error of the key.
  std::map<RecordState, std::int64_t> by_state;
  nlohmann::json any;
};

// A reader for one member, used in place of the codec for its type. It returns false once a
// failure has been recorded, either by read_string or by fail, and the caller turns that into the
// error with path and position.
bool read_upper(json::Reader& in, std::string& out) {
  if (!in.read_string(out)) return false;
  // Only ASCII a to z is refused; digits, punctuation and the bytes of multi-byte characters pass.
  // "Hi" fails at 'i', by which time out already holds the text.
  for (char c : out) {
    if (c >= 'a' && c <= 'z') return in.fail("shout must be upper case");
  }
  return true;
}
// Handed to json::with together with read_upper. It does not check the case again and writes the
// text as it stands.
void write_upper(json::Writer& out, const std::string& value) { out.write_string(value); }

// echo is optional but shares the reader of text, which takes a plain std::string and so has no
// way to represent null itself.
struct Shout {
  std::string text;
  std::optional<std::string> echo;
};

}  // namespace vostrek::json_read_test

namespace vostrek::json {

using namespace vostrek::json_read_test;

// The specializations in this namespace must be declared before a read that needs them is
// instantiated; otherwise the primary template would be chosen and the program ill-formed.
template <>
struct Codec<NodeId> {
  static bool read(Reader& in, NodeId& out) {
    // The kind and the 64-bit range are settled first, so "3" or 1.0 is reported as an invalid
    // type for i64. The positive rule sees only real integers: 0 and -1 reach it and get its own
    // message.
    if (!in.read_i64(out.value)) return false;
    if (out.value <= 0) return in.fail("NodeId must be a positive integer");
    return true;
  }
  static void write(Writer& out, const NodeId& id) { out.write_i64(id.value); }
};

// Names match exactly, so "Draft" is refused. The order of the entries is also the order in which
// refusals list the variants.
template <>
struct Enum<RecordState> {
  static constexpr std::pair<std::string_view, RecordState> values[] = {
      {"draft", RecordState::draft}, {"accepted", RecordState::accepted}, {"stopped", RecordState::stopped}};
};

// The order of the members has effects beyond looks. The array form [3,[1,2],"accepted"] is
// matched to it by position, and among several missing members the first in this order is
// reported. No rule for unknown members is given, and those are skipped.
template <>
struct Shape<GraphEdge> {
  static constexpr std::string_view name = "GraphEdge";
  static constexpr auto members =
      json::members(json::required("id", &GraphEdge::id), json::required("nodes", &GraphEdge::nodes),
                    json::required("state", &GraphEdge::state));
};

// The JSON names stand on their own, as clientKey for client_key shows. A defaulted member takes
// the value given here, 50 or "svg", and with none given, as for tags, it stays empty.
template <>
struct Shape<Draft> {
  static constexpr std::string_view name = "Draft";
  static constexpr auto members =
      json::members(json::required("clientKey", &Draft::client_key), json::optional("label", &Draft::label),
                    json::defaulted("tags", &Draft::tags), json::defaulted("limit", &Draft::limit, 50),
                    json::defaulted("renderer", &Draft::renderer, "svg"), json::optional("title", &Draft::title),
                    json::optional("parent", &Draft::parent));
};

template <>
struct Shape<Strict3> {
  static constexpr std::string_view name = "Strict3";
  static constexpr auto members = json::members(json::required("a", &Strict3::a), json::required("b", &Strict3::b),
                                                json::required("c", &Strict3::c));
  // With refuse, an unknown name ends the read at the name itself, before its value is looked at.
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Shape<Strict2> {
  static constexpr std::string_view name = "Strict2";
  static constexpr auto members = json::members(json::required("a", &Strict2::a), json::required("b", &Strict2::b));
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Shape<Strict1> {
  static constexpr std::string_view name = "Strict1";
  static constexpr auto members = json::members(json::required("a", &Strict1::a));
  static constexpr auto unknown = Unknown::refuse;
};
// An empty table is valid: {} reads as this record, and whatever name appears is unknown.
template <>
struct Shape<Strict0> {
  static constexpr std::string_view name = "Strict0";
  static constexpr auto members = json::members();
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<EdgeEnd> {
  static constexpr std::string_view name = "EdgeEnd";
  static constexpr auto members =
      json::members(json::required("node", &EdgeEnd::node), json::required("side", &EdgeEnd::side));
};
template <>
struct Shape<EdgeRoute> {
  static constexpr std::string_view name = "EdgeRoute";
  static constexpr auto members =
      json::members(json::required("edge", &EdgeRoute::edge), json::required("ends", &EdgeRoute::ends));
};
template <>
struct Shape<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto members = json::members(json::required("x", &Point::x), json::required("y", &Point::y));
};
// Both members are defaulted, so an empty layout object is complete.
template <>
struct Shape<Layout> {
  static constexpr std::string_view name = "Layout";
  static constexpr auto members = json::members(json::defaulted("edgeRoutes", &Layout::edge_routes),
                                                json::defaulted("placements", &Layout::placements));
};
template <>
struct Shape<Layer> {
  static constexpr std::string_view name = "Layer";
  static constexpr auto members = json::members(json::required("layout", &Layer::layout));
};

// An array may end early only where each position left off has an absent value to take. b lacks
// may_be_left_off, so [1] is too short, while [1,null] is enough because c is marked and d is
// defaulted.
template <>
struct Shape<Trailing> {
  static constexpr std::string_view name = "Trailing";
  static constexpr auto members =
      json::members(json::required("a", &Trailing::a), json::optional("b", &Trailing::b),
                    json::optional("c", &Trailing::c, json::may_be_left_off), json::defaulted("d", &Trailing::d));
};

template <>
struct Shape<NotPositional> {
  static constexpr std::string_view name = "NotPositional";
  static constexpr auto members = json::members(json::required("a", &NotPositional::a));
  // Turns the array form off, so an array is refused by its type before its length matters.
  static constexpr bool positional = false;
};

template <>
struct Shape<Leaves> {
  static constexpr std::string_view name = "Leaves";
  static constexpr auto members =
      json::members(json::defaulted("flag", &Leaves::flag), json::defaulted("small", &Leaves::small),
                    json::defaulted("count", &Leaves::count), json::defaulted("big", &Leaves::big),
                    json::defaulted("ratio", &Leaves::ratio), json::defaulted("pair", &Leaves::pair),
                    json::defaulted("triple", &Leaves::triple), json::defaulted("byState", &Leaves::by_state),
                    json::defaulted("any", &Leaves::any));
};

// The same pair of functions serves a required string and an optional one. Null for echo is dealt
// with outside read_upper, which would refuse it as not a string.
template <>
struct Shape<Shout> {
  static constexpr std::string_view name = "Shout";
  static constexpr auto members =
      json::members(json::required("text", &Shout::text, json::with(&read_upper, &write_upper)),
                    json::optional("echo", &Shout::echo, json::with(&read_upper, &write_upper)));
};

}  // namespace vostrek::json

namespace vostrek::json_read_test {
namespace json_read_test {

// Reduces a read to one string, so that the tables below can hold successes and refusals alike and
// a mismatch prints the whole message. T has to be named by the caller, as nothing in the
// arguments determines it.
template <class T>
std::string failure(std::string_view text) {
  const auto read = json::read_text<T>(text);
  if (read) return "ok";
  return read.error().with_path();
}

// The same for a value parsed beforehand. The text must be well-formed here, since parse throws
// otherwise. A parsed value no longer knows where it stood in the text, so each error is also
// checked to carry no position.
template <class T>
std::string value_failure(std::string_view text) {
  const auto read = json::read_value<T>(nlohmann::json::parse(text));
  if (read) return "ok";
  EXPECT_FALSE(read.error().position.has_value());
  return read.error().with_path();
}

struct Case {
  std::string text;
  std::string expected;  // "ok" or the error with path and position
};

TEST(JsonRead, ReadsARecordFromItsMembersInAnyOrder) {
  // The members come in reverse table order, with an unknown one in between whose nested content
  // has to be passed over to reach id.
  const auto edge = json::read_text<GraphEdge>(R"( {"state":"accepted","nodes":[1,2],"extra":{"x":[1]},"id":3} )");
  ASSERT_TRUE(edge) << edge.error().with_path();
  EXPECT_EQ(edge->id, NodeId{3});
  EXPECT_EQ(edge->nodes, (std::array<NodeId, 2>{NodeId{1}, NodeId{2}}));
  EXPECT_EQ(edge->state, RecordState::accepted);
}

TEST(JsonRead, RefusesRecordsThatDoNotFit) {
  // Columns count from 1. A refused scalar is placed at its last character, so -1 in {"id":-1}
  // gives column 8. A refused array or object is placed just before its opening bracket: in
  // {"id":[3]} the bracket is at column 7 and the error says 6. A missing member or a short array
  // is placed at the closing bracket, and a surplus element at its first character.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct GraphEdge at line 1 column 1"},
      {"\"edge\"", "invalid type: string \"edge\", expected struct GraphEdge at line 1 column 6"},
      {"null", "invalid type: null, expected struct GraphEdge at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct GraphEdge at line 1 column 4"},
      {"1.5", "invalid type: floating point `1.5`, expected struct GraphEdge at line 1 column 3"},
      // Missing members: the first in table order, at the closing brace.
      {R"({"nodes":[1,2]})", "missing field `id` at line 1 column 15"},
      {R"({"id":3,"nodes":[1,2]})", "missing field `state` at line 1 column 22"},
      {"{\n}", "missing field `id` at line 2 column 1"},
      // A member that fails ends the read before absent members are looked for.
      {R"({"id":-1})", "id: NodeId must be a positive integer at line 1 column 8"},
      {R"({"id":0,"state":"x"})", "id: NodeId must be a positive integer at line 1 column 7"},
      {R"({"id":1.0,"nodes":[1,2],"state":"draft"})",
       "id: invalid type: floating point `1.0`, expected i64 at line 1 column 9"},
      {R"({"id":9223372036854775807,"nodes":[1,2],"state":"draft"})", "ok"},
      {R"({"id":9223372036854775808})",
       "id: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {R"({"id":"3"})", "id: invalid type: string \"3\", expected i64 at line 1 column 9"},
      {R"({"id":[3]})", "id: invalid type: sequence, expected i64 at line 1 column 6"},
      {R"({"id": {"a":1}})", "id: invalid type: map, expected i64 at line 1 column 7"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"nodes":[1,2,3]})", "nodes: trailing characters at line 1 column 22"},
      {R"({"id":1,"nodes":[1]})", "nodes: invalid length 1, expected an array of length 2 at line 1 column 19"},
      {R"({"id":1,"nodes":[1,0]})", "nodes[1]: NodeId must be a positive integer at line 1 column 20"},
      {R"({"id":1,"nodes":{}})", "nodes: invalid type: map, expected an array of length 2 at line 1 column 16"},
      {R"({"id":1,"nodes":[1,2],"state":"Draft"})",
       "state: unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped` at line 1 column 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<GraphEdge>(c.text), c.expected) << c.text;
}

TEST(JsonRead, UnknownMembersAreSkippedOrRefusedPerTable) {
  // The column is the closing quote of the unknown name. Names are case-sensitive, so "A" is as
  // unknown as "z".
  const Case cases[] = {
      {R"({"a":true,"b":true,"c":true,"z":{"deep":[1,{"x":null}]}})",
       "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 31"},
      {R"({"A":true})", "unknown field `A`, expected one of `a`, `b`, `c` at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Strict3>(c.text), c.expected) << c.text;
  // Two candidates are joined by "or", one stands alone, and none gets a sentence of its own.
  EXPECT_EQ(failure<Strict2>(R"({"z":1})"), "unknown field `z`, expected `a` or `b` at line 1 column 4");
  EXPECT_EQ(failure<Strict1>(R"({"z":1})"), "unknown field `z`, expected `a` at line 1 column 4");
  EXPECT_EQ(failure<Strict0>(R"({"z":1})"), "unknown field `z`, there are no fields at line 1 column 4");
  EXPECT_EQ(failure<Strict0>(R"({})"), "ok");
  // Ignored unknown members may hold anything, even a repeated name.
  EXPECT_EQ(failure<EdgeEnd>(R"({"x":[{"y":{}}],"node":1,"x":null,"side":"left"})"), "ok");
}

TEST(JsonRead, AbsentNullAndDefaultedMembers) {
  // Only the required member is present, so each other member shows its absent value.
  const auto minimal = json::read_text<Draft>(R"({"clientKey":"k"})");
  ASSERT_TRUE(minimal) << minimal.error().with_path();
  EXPECT_EQ(minimal->label, std::nullopt);
  EXPECT_TRUE(minimal->tags.empty());
  EXPECT_EQ(minimal->limit, 50);
  EXPECT_EQ(minimal->renderer, "svg");
  EXPECT_TRUE(minimal->title.absent());
  EXPECT_EQ(minimal->parent, std::nullopt);

  // Null counts as nullopt for a std::optional, but Presence reports it as null and not as absent.
  const auto nulls = json::read_text<Draft>(R"({"clientKey":"k","label":null,"title":null,"parent":null})");
  ASSERT_TRUE(nulls) << nulls.error().with_path();
  EXPECT_EQ(nulls->label, std::nullopt);
  EXPECT_TRUE(nulls->title.is_null());

  // Zero and the empty string are real values and must not be replaced by the defaults 50 and
  // "svg".
  const auto full = json::read_text<Draft>(
      R"({"clientKey":"k","label":"L","tags":["a"],"limit":0,"renderer":"","title":"T","parent":4})");
  ASSERT_TRUE(full) << full.error().with_path();
  EXPECT_EQ(full->label, "L");
  EXPECT_EQ(full->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(full->limit, 0);
  EXPECT_EQ(full->renderer, "");
  ASSERT_TRUE(full->title.has_value());
  EXPECT_EQ(full->title.value(), "T");
  EXPECT_EQ(full->parent, NodeId{4});

  // Only optional members accept null. A defaulted member may be left out, but tags or limit given
  // as null is refused like a required one.
  const Case refusals[] = {
      {R"({"label":"L"})", "missing field `clientKey` at line 1 column 13"},
      {R"({"clientKey":null})", "clientKey: invalid type: null, expected a string at line 1 column 17"},
      {R"({"clientKey":"k","tags":null})", "tags: invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"clientKey":"k","limit":null})", "limit: invalid type: null, expected i64 at line 1 column 29"},
      {R"({"clientKey":"k","parent":0})", "parent: NodeId must be a positive integer at line 1 column 27"},
      {R"({"clientKey":"k","label":5})", "label: invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"clientKey":"k","tags":["a",7]})",
       "tags[1]: invalid type: integer `7`, expected a string at line 1 column 30"},
  };
  for (const auto& c : refusals) EXPECT_EQ(failure<Draft>(c.text), c.expected) << c.text;
}

TEST(JsonRead, PathsNameNestedMembersAndPositions) {
  // A path ends at the value that holds the fault. A missing side is reported on ends[0], since
  // there is no side to point to, and a trailing comma on the object it stands in. Map keys go
  // into the path unquoted, as in "n 2". In the array form positions replace names:
  // edgeRoutes[1][1][0] is the second route, its ends, the first of them. Text after the complete
  // value belongs to no member and has no path.
  const Case cases[] = {
      {R"({"layout":{"edgeRoutes":[{"edge":1,"ends":[{"node":2,"side":"left"},{"node":0,"side":"top"}]}]}})",
       "layout.edgeRoutes[0].ends[1].node: NodeId must be a positive integer at line 1 column 77"},
      {R"({"layout":{"edgeRoutes":[{"edge":1,"ends":[{"node":2}]}]}})",
       "layout.edgeRoutes[0].ends[0]: missing field `side` at line 1 column 53"},
      {R"({"layout":{"placements":{"n1":{"x":1,"y":2},"n 2":{"x":"1","y":2}}}})",
       "layout.placements.n 2.x: invalid type: string \"1\", expected f64 at line 1 column 58"},
      {R"({"layout":{"edgeRoutes":[[1,[[3,"left"]]],[2,[[4]]]]}})",
       "layout.edgeRoutes[1][1][0]: invalid length 1, expected struct EdgeEnd with 2 elements at line 1 column 49"},
      {R"({"layout":{"edgeRoutes":[{"edge":1,"ends":[{"node":2,"side":"left"}]}],})",
       "layout: trailing comma at line 1 column 72"},
      {R"({"layout":{"edgeRoutes":[{"edge":1,"ends":[{"node":2,"side":tru}]}]}})",
       "layout.edgeRoutes[0].ends[0].side: expected ident at line 1 column 64"},
      {"{\"layout\":{\"edgeRoutes\":[]}} \n x", "trailing characters at line 2 column 2"},
      {R"({"layout":{}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Layer>(c.text), c.expected) << c.text;
  // A path that starts at an array has no name and no dot in front of its index.
  const auto top = json::read_text<std::vector<Point>>(R"([{"x":1,"y":2},{"x":1}])");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().path, "[1]");
  EXPECT_EQ(top.error().with_path(), "[1]: missing field `y` at line 1 column 22");
}

TEST(JsonRead, TheFirstFaultInDocumentOrderWinsBetweenTypeAndSyntax) {
  // Adds the kind to the text and message, since a caller can tell badly formed JSON from
  // well-formed JSON of the wrong content only by that.
  struct KindCase {
    std::string text;
    json::ReadError::Kind kind;
    std::string expected;
  };
  // Several texts are wrong twice. In the first, the string id comes before the cut-off "tru", so
  // the data fault is reported; with a valid id the second text gets as far as the syntax fault. A
  // skipped member is still checked for syntax and still named in the path. A repeated name is
  // refused at once, before the unfinished array behind it is reached.
  const KindCase cases[] = {
      {R"({"id":"x","nodes": tru)", json::ReadError::Kind::data,
       "id: invalid type: string \"x\", expected i64 at line 1 column 9"},
      {R"({"id":3,"nodes": tru)", json::ReadError::Kind::syntax,
       "nodes: EOF while parsing a value at line 1 column 20"},
      {R"({"id":0} x)", json::ReadError::Kind::data, "id: NodeId must be a positive integer at line 1 column 7"},
      {R"({"id":3,"nodes":[1,2],"state":"draft"} x)", json::ReadError::Kind::syntax,
       "trailing characters at line 1 column 40"},
      {R"({"id":3 "nodes":[1,2]})", json::ReadError::Kind::syntax, "expected `,` or `}` at line 1 column 9"},
      {R"({"id":3,"nodes":[1,2)", json::ReadError::Kind::syntax, "nodes: EOF while parsing a list at line 1 column 20"},
      {R"({"id":3,"skip":[1,2)", json::ReadError::Kind::syntax, "skip: EOF while parsing a list at line 1 column 19"},
      {R"({"id":3,"id":[)", json::ReadError::Kind::data, "duplicate field `id` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    const auto read = json::read_text<GraphEdge>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text;
    EXPECT_EQ(read.error().with_path(), c.expected) << c.text;
  }
}

TEST(JsonRead, PositionalFormFollowsTheTableOrder) {
  // Values are assigned by position: 3 to id, [1,2] to nodes, "accepted" to state.
  const auto edge = json::read_text<GraphEdge>(R"([3,[1,2],"accepted"])");
  ASSERT_TRUE(edge) << edge.error().with_path();
  EXPECT_EQ(edge->id, NodeId{3});
  EXPECT_EQ(edge->state, RecordState::accepted);

  // Too few elements are noticed at the closing bracket, too many at the first surplus element.
  // The wording differs as well: a short array names the record and its length, a long one has
  // trailing characters.
  EXPECT_EQ(failure<GraphEdge>(R"([3,[1,2]])"),
            "invalid length 2, expected struct GraphEdge with 3 elements at line 1 column 9");
  EXPECT_EQ(failure<GraphEdge>(R"([3,[1,2],"accepted",null])"), "trailing characters at line 1 column 21");
  EXPECT_EQ(failure<GraphEdge>(R"([])"),
            "invalid length 0, expected struct GraphEdge with 3 elements at line 1 column 2");
  // The path names positions and not members: [1][1] is the second node of the second element.
  EXPECT_EQ(failure<GraphEdge>(R"([3,[1,0],"accepted"])"),
            "[1][1]: NodeId must be a positive integer at line 1 column 7");
  EXPECT_EQ(failure<NotPositional>("[1]"), "invalid type: sequence, expected struct NotPositional at line 1 column 0");

  // Absent positions at the end: defaults and members marked may_be_left_off
  // take their absent value; other optional members must keep their place.
  EXPECT_EQ(failure<Trailing>("[1]"), "invalid length 1, expected struct Trailing with 4 elements at line 1 column 3");
  // The null fills b's place, and the two positions after it are left off.
  const auto kept = json::read_text<Trailing>("[1,null]");
  ASSERT_TRUE(kept) << kept.error().with_path();
  EXPECT_EQ(kept->b, std::nullopt);
  EXPECT_EQ(kept->c, std::nullopt);
  EXPECT_TRUE(kept->d.empty());
  const auto full = json::read_text<Trailing>("[1,2,3,[4]]");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->c, 3);
  EXPECT_EQ(full->d, std::vector<std::int64_t>{4});
}

TEST(JsonRead, LeafTypesCheckKindAndRange) {
  // An integer outside the target's range is an invalid value, while another kind of number is an
  // invalid type. 1e2 is therefore refused for count although it is whole. 18446744073709551616 is
  // one more than 64 bits hold and -0 has no integer form, so both arrive as floating point and
  // are refused for big. A double accepts integers as well, but not a string of digits. For
  // byState a bad key is reported on the map itself, a bad value under its key.
  const Case cases[] = {
      {R"({"small":2147483647,"count":4294967295,"big":18446744073709551615})", "ok"},
      {R"({"small":-2147483648})", "ok"},
      {R"({"small":2147483648})", "small: invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {R"({"small":-2147483649})", "small: invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
      {R"({"count":-1})", "count: invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"count":4294967296})", "count: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"count":1e2})", "count: invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
      {R"({"big":-1})", "big: invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"big":18446744073709551616})",
       "big: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"big":-0})", "big: invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {R"({"flag":1})", "flag: invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"flag":"true"})", "flag: invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"ratio":-0})", "ok"},
      {R"({"ratio":18446744073709551615})", "ok"},
      {R"({"ratio":"1.5"})", "ratio: invalid type: string \"1.5\", expected f64 at line 1 column 14"},
      {R"({"pair":["a",1]})", "ok"},
      {R"({"pair":["a"]})", "pair: invalid length 1, expected a tuple of size 2 at line 1 column 13"},
      {R"({"pair":["a",1,2]})", "pair: trailing characters at line 1 column 16"},
      {R"({"triple":[true,"b",1]})", "ok"},
      {R"({"triple":[true,2,1]})", "triple[1]: invalid type: integer `2`, expected a string at line 1 column 17"},
      {R"({"byState":{"draft":1,"stopped":2}})", "ok"},
      {R"({"byState":{"draft":1,"gone":2}})",
       "byState: unknown variant `gone`, expected one of `draft`, `accepted`, `stopped` at line 1 column 28"},
      {R"({"byState":{"draft":"1"}})", "byState.draft: invalid type: string \"1\", expected i64 at line 1 column 23"},
      {R"({"byState":[]})", "byState: invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"any":{"b":[1,{"x":null}],"a":"\u00e9"}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Leaves>(c.text), c.expected) << c.text;

  // "draft" and "k" are repeated on purpose. In maps and in free JSON values the last one wins,
  // unlike in a record, where a repeated member is an error.
  const auto leaves = json::read_text<Leaves>(
      R"({"ratio":-5,"pair":["p",-7],"byState":{"stopped":2,"draft":1,"draft":3},"any":{"k":[1,2.5,"s"],"k":true}})");
  ASSERT_TRUE(leaves) << leaves.error().with_path();
  EXPECT_EQ(leaves->ratio, -5.0);
  EXPECT_EQ(leaves->pair, (std::pair<std::string, std::int64_t>{"p", -7}));
  EXPECT_EQ(leaves->by_state,
            (std::map<RecordState, std::int64_t>{{RecordState::draft, 3}, {RecordState::stopped, 2}}));
  EXPECT_EQ(leaves->any, nlohmann::json::parse(R"({"k":true})"));
}

TEST(JsonRead, IntegerEdgesKeepTheirExactValue) {
  // The two ends are not symmetric. One above the largest i64 still fits an unsigned 64-bit
  // integer and is shown with its digits as an invalid value. One below the smallest fits no
  // integer type, becomes floating point and is shown rounded as an invalid type. Space around the
  // number is allowed.
  const Case i64_cases[] = {
      {"9223372036854775807", "ok"},
      {"-9223372036854775808", "ok"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected i64 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {" 0 ", "ok"},
  };
  for (const auto& c : i64_cases) EXPECT_EQ(failure<std::int64_t>(c.text), c.expected) << c.text;
  // These limits would not survive a detour through a double, which has 53 bits of precision.
  EXPECT_EQ(json::read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(json::read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(json::read_text<std::uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(failure<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  // A negative number is still an integer, so for an unsigned target it is out of range and not of
  // the wrong type.
  EXPECT_EQ(failure<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2");
}

TEST(JsonRead, ChoiceListsNameNoneOneTwoOrMoreCandidates) {
  const std::string_view names[] = {"draft", "accepted", "stopped"};
  // The span takes the first 0, 1 or 2 names, and the whole array gives the form for three or
  // more. The records above reach the same wordings through their tables; this calls the functions
  // directly.
  EXPECT_EQ(json::unknown_variant("x", std::span(names, 0)), "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::unknown_variant("x", std::span(names, 1)), "unknown variant `x`, expected `draft`");
  EXPECT_EQ(json::unknown_variant("x", std::span(names, 2)), "unknown variant `x`, expected `draft` or `accepted`");
  EXPECT_EQ(json::unknown_variant("x", names), "unknown variant `x`, expected one of `draft`, `accepted`, `stopped`");
  EXPECT_EQ(json::unknown_field("x", std::span(names, 0)), "unknown field `x`, there are no fields");
}

TEST(JsonRead, FoundStringsAreQuotedLikeDebugText) {
  EXPECT_EQ(failure<std::int64_t>(R"("a\"b\\c\n\u0001")"),
            "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected i64 at line 1 column 17");
}

TEST(JsonRead, EnumsReadFromANameOrASingleMemberObject) {
  // A variant without content may be written as its name or as an object whose only member has
  // that name and the value null. Other content is reported under the name, as in "draft:". An
  // object with no member or with two is refused at its closing brace, so both members of the
  // second have been passed by then.
  const Case cases[] = {
      {R"("draft")", "ok"},
      {R"({"stopped":null})", "ok"},
      {R"( { "accepted" : null } )", "ok"},
      {R"({"draft":true})", "draft: invalid type: boolean `true`, expected unit at line 1 column 13"},
      {R"({"draft":{}})", "draft: invalid type: map, expected unit at line 1 column 9"},
      {R"("Draft")", "unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped` at line 1 column 7"},
      {R"({"Draft":null})",
       "unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped` at line 1 column 8"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"draft":null,"stopped":null})", "invalid value: map, expected map with a single key at line 1 column 29"},
      {R"(5)", "invalid type: integer `5`, expected string or map at line 1 column 1"},
      {R"(["draft"])", "invalid type: sequence, expected string or map at line 1 column 0"},
      {R"(null)", "invalid type: null, expected string or map at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<RecordState>(c.text), c.expected) << c.text;
  EXPECT_EQ(json::read_text<RecordState>(R"({"stopped":null})"), RecordState::stopped);
}

TEST(JsonRead, MemberWithItsOwnReader) {
  EXPECT_EQ(failure<Shout>(R"({"text":"HI","echo":"HO"})"), "ok");
  // Null is accepted although read_upper reads only strings, so it never gets that far.
  EXPECT_EQ(failure<Shout>(R"({"text":"HI","echo":null})"), "ok");
  // A failure raised by the member's own reader gets the path and the position of the string's end
  // just as the built-in ones do.
  EXPECT_EQ(failure<Shout>(R"({"text":"Hi"})"), "text: shout must be upper case at line 1 column 12");
  EXPECT_EQ(failure<Shout>(R"({"text":"HI","echo":"ho"})"), "echo: shout must be upper case at line 1 column 24");
}

TEST(JsonRead, FromAParsedValueMembersComeInByteOrderWithoutPosition) {
  // Both members are wrong: text reports the first in the document, a
  // value the first in byte order of the names.
  const std::string text = R"({"side":5,"node":0})";
  // In the text side comes first and fails first; in the parsed object node sorts before side.
  EXPECT_EQ(failure<EdgeEnd>(text), "side: invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(value_failure<EdgeEnd>(text), "node: NodeId must be a positive integer");

  // The messages match those for text, except that a surplus element is counted: "invalid length
  // 4" in place of "trailing characters", as there are no characters to speak of.
  const Case cases[] = {
      {R"({"id":3,"nodes":[1,2],"state":"accepted"})", "ok"},
      {R"({"nodes":[1,2]})", "missing field `id`"},
      {R"({"id":-1})", "id: NodeId must be a positive integer"},
      {R"({"id":1.0})", "id: invalid type: floating point `1.0`, expected i64"},
      {R"({"id":9223372036854775808})", "id: invalid value: integer `9223372036854775808`, expected i64"},
      {R"([3,[1,2]])", "invalid length 2, expected struct GraphEdge with 3 elements"},
      {R"([3,[1,2],"accepted",null])", "invalid length 4, expected fewer elements in array"},
      {R"({"id":3,"nodes":[1,2],"state":{"draft":true}})", "state.draft: invalid type: boolean `true`, expected unit"},
      {R"({"id":3,"nodes":[1,2],"state":{}})", "state: invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected struct GraphEdge"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_failure<GraphEdge>(c.text), c.expected) << c.text;

  // A name repeated in the answer text was reduced to its last value.
  const auto edge =
      json::read_value<GraphEdge>(nlohmann::json::parse(R"({"id":1,"nodes":[1,2],"state":"draft","id":9})"));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->id, NodeId{9});
  EXPECT_EQ(failure<GraphEdge>(R"({"id":1,"nodes":[1,2],"state":"draft","id":9})"),
            "duplicate field `id` at line 1 column 42");
}

// Names from outside that are not UTF-8 are shown with U+FFFD in their
// place, so that the message stays text.
TEST(JsonRead, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  // The object is built in code because the parser would reject such a name. The bytes FF and FE
  // can never occur in UTF-8, and each gets its own replacement character.
  nlohmann::json unknown_member = nlohmann::json::object();
  unknown_member["a"] = true;
  unknown_member["z\xff\xfez"] = 1;
  EXPECT_EQ(json::read_value<Strict3>(unknown_member).error().message,
            "unknown field `z\uFFFD\uFFFDz`, expected one of `a`, `b`, `c`");
  // The literal is split because "a" and "f" are hex digits and would be taken into the \xc3
  // escape. C3 announces a second byte, but 'a' cannot be one, so only C3 is replaced and "aft" is
  // kept.
  const nlohmann::json unknown_state = {{"id", 3},
                                        {"nodes", {1, 2}},
                                        {"state",
                                         "dr\xc3"
                                         "aft"}};
  EXPECT_EQ(json::read_value<GraphEdge>(unknown_state).error().message,
            "unknown variant `dr\uFFFDaft`, expected one of `draft`, `accepted`, `stopped`");
  // Well-formed names come out unchanged.
  EXPECT_EQ(failure<Strict1>(R"({"\u00e9t\u00e9":1})"),
            "unknown field `\u00e9t\u00e9`, expected `a` at line 1 column 16");
}

// The value at one token of a tape that is already made: read in place,
// faults placed in the whole text and named from that value down.
TEST(JsonRead, ReadsTheValueAtATokenOfAnExistingTape) {
  const std::string text = R"({"edges":[{"id":3,"nodes":[1,2],"state":"draft"},{"id":0},[4]],"after":1})";
  const json::ScratchTape scratch(text);
  const json::Tape& tape = scratch.tape();
  std::vector<std::size_t> elements;  // the three elements of "edges"
  // Token 3 is the first element, after the outer object, the name "edges" and its array. For an
  // object or array, box.next is the index of the token behind it, so one step passes over all
  // nested tokens. All three elements are of that sort, which makes box the right view for each.
  for (std::size_t i = 3, left = 3; left > 0; --left) {
    elements.push_back(i);
    i = tape.tokens[i].as.box.next;
  }
  const auto first = json::read_tape_at<GraphEdge>(tape, elements[0]);
  ASSERT_TRUE(first) << first.error().with_path();
  EXPECT_EQ(first->id, NodeId{3});
  // The path starts at the value asked for, "id" and not "edges[1].id", while column 56 counts
  // from the start of the whole text.
  EXPECT_EQ(json::read_tape_at<GraphEdge>(tape, elements[1]).error().with_path(),
            "id: NodeId must be a positive integer at line 1 column 56");
  // The same element [4] is read twice. As a GraphEdge it is two elements short; as a Strict1 its
  // length fits, and the fault moves to the number at [0].
  EXPECT_EQ(json::read_tape_at<GraphEdge>(tape, elements[2]).error().with_path(),
            "invalid length 1, expected struct GraphEdge with 3 elements at line 1 column 61");
  EXPECT_EQ(json::read_tape_at<Strict1>(tape, elements[2]).error().with_path(),
            "[0]: invalid type: integer `4`, expected a boolean at line 1 column 60");
  // Only that value is read: what follows it is not looked at.
  EXPECT_EQ(json::read_tape_at<std::int64_t>(tape, tape.tokens.size() - 1).value(), 1);
  // The valid indexes end at size() - 1, and one past that throws instead of returning an error,
  // since it is the caller's mistake and not the document's.
  EXPECT_THROW(static_cast<void>(json::read_tape_at<std::int64_t>(tape, tape.tokens.size())), std::out_of_range);

  // A tape made from a value: no positions.
  const nlohmann::json value = nlohmann::json::parse(text);
  const json::ScratchTape from_value(value);
  // The fixed index from above does not work here: the parsed object holds its members in byte
  // order, so "after" comes before "edges". The search for the first array token finds the value
  // of "edges" either way.
  std::size_t at = 0;
  while (at < from_value.tape().tokens.size() && from_value.tape().tokens[at].kind != json::Kind::array) ++at;
  // Stops the test if no array was found, because the index would then be out of range for the
  // read below.
  ASSERT_LT(at, from_value.tape().tokens.size());
  EXPECT_EQ(json::read_tape_at<std::vector<GraphEdge>>(from_value.tape(), at).error().with_path(),
            "[1].id: NodeId must be a positive integer");
}

TEST(JsonRead, DisplayFormsOfAnError) {
  // Built by hand to test the formatting apart from reading. With an empty path, with_path adds
  // neither a name nor a colon and equals message_with_position.
  json::ReadError error{json::ReadError::Kind::data, "missing field `state`", "", json::Position{1, 15}};
  EXPECT_EQ(error.message_with_position(), "missing field `state` at line 1 column 15");
  EXPECT_EQ(error.with_path(), "missing field `state` at line 1 column 15");
  error.path = "layout.edgeRoutes[0].ends";
  EXPECT_EQ(error.with_path(), "layout.edgeRoutes[0].ends: missing field `state` at line 1 column 15");
  // Without a position, as for values that were already parsed, the "at line" part has to vanish
  // completely from both forms, and the path stays.
  error.position.reset();
  EXPECT_EQ(error.with_path(), "layout.edgeRoutes[0].ends: missing field `state`");
  EXPECT_EQ(error.message_with_position(), "missing field `state`");
}

}  // namespace json_read_test
}  // namespace vostrek::json_read_test
