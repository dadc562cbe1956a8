// The one order over tagged values and the order and DISTINCT of result
// rows: ranks across types, each type's own order, a total order over any
// JSON, and stable row sorts that end on the identities.
#include "graph_server/search_index/query/ordering.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/query_plans.h"

namespace vostrek::graph_server::search_index::query {
namespace search_index_query_ordering_test {

using nlohmann::json;
using namespace testing::plans;

json null_value() { return json{{"type", "null"}}; }
json boolean(bool b) { return json{{"type", "boolean"}, {"value", b}}; }
// Takes the number as text, since that is how an integer travels. A test can then write a plus
// sign, "1x" or 9223372036854775808, none of which a 64-bit argument could carry.
json integer(const char* text) { return json{{"type", "integer"}, {"value", text}}; }
json floating(double x) { return json{{"type", "float"}, {"value", x}}; }
json text(const char* s) { return json{{"type", "string"}, {"value", s}}; }
// The element type is fixed whatever the values are, so string_list({}) and integer_list({})
// differ in that member alone. The tie-break on the element type rests on this.
json string_list(std::vector<json> values) {
  return json{{"elementType", {{"kind", "string"}}}, {"type", "list"}, {"values", std::move(values)}};
}
json integer_list(std::vector<json> values) {
  return json{{"elementType", {{"kind", "integer"}}}, {"type", "list"}, {"values", std::move(values)}};
}
// Two vertices with the same id and different titles differ only in their properties, which is how
// the tests reach the comparison behind the id.
json vertex(const char* id, const char* title = "t") {
  return json{{"id", id},
              {"kind", "Content"},
              {"properties", json::array({{{"name", "title"}, {"value", text(title)}}})},
              {"type", "node"}};
}
json layer_vertex(const char* id) {
  return json{{"id", id}, {"kind", "Layer"}, {"properties", json::array()}, {"type", "layer"}};
}
// The default kind lets a case vary id, start and end one at a time; each member has to be equal
// before the next one can decide.
json edge(const char* id, const char* start, const char* end, const char* kind = "CONNECTED") {
  return json{{"directed", false},
              {"end", end},
              {"id", id},
              {"kind", kind},
              {"properties", json::array()},
              {"start", start},
              {"type", "relationship"}};
}
json path(std::vector<json> vertices, std::vector<json> relationships) {
  return json{{"relationships", std::move(relationships)}, {"type", "path"}, {"vertices", std::move(vertices)}};
}
// The entries become an array of name and value pairs, in the order given. A JSON object would
// sort its names, and the case about stored field order could not be written.
json fields(std::vector<std::pair<const char*, json>> entries) {
  json out = json::array();
  for (auto& [name, value] : entries) out.push_back(json{{"name", name}, {"value", std::move(value)}});
  return json{{"fields", std::move(out)}, {"type", "record"}};
}

// Known types take the ranks 0 to 10. Rank 11 gathers an unknown type name, a type that is not a
// string, an object without a type, an array and a bare string, so a rank exists even for JSON
// that is no tagged value.
TEST(TypeRank, FollowsTheTypeTableAndPutsEverythingElseLast) {
  const auto cases = std::vector<std::pair<json, int>>{
      {null_value(), 0},
      {boolean(true), 1},
      {integer("1"), 2},
      {floating(1), 3},
      {text("a"), 4},
      {vertex("content:1"), 5},
      {layer_vertex("layer:1"), 6},
      {edge("edge:1", "content:1", "content:2"), 7},
      {path({vertex("content:1")}, {}), 8},
      {string_list({}), 9},
      {fields({}), 10},
      {json{{"type", "date"}}, 11},
      {json{{"type", 3}}, 11},
      {json{{"value", "x"}}, 11},
      {json::array({1}), 11},
      {json("string"), 11},
  };
  // The dumped value names the failing case, as the table has no names of its own.
  for (const auto& [value, rank] : cases) EXPECT_EQ(type_rank(value), rank) << value.dump();
}

// The first value must come strictly before the second; pairs that tie belong to the test of equal
// values further down.
struct OrderCase {
  const char* name;
  json less;
  json greater;
};

// Each pair is asked in both directions, because a comparison that answered "less" both times
// would pass the first check and still break a sort.
TEST(CompareValues, OrdersEveryPairStrictlyBothWays) {
  // Many pairs are picked so that a simpler rule gives the opposite answer. As text "10" comes
  // before "9", yet integers order 9 first, while node ids are texts and put content:10 before
  // content:2. The first byte of "\xc3\xa9" is above "z" only when bytes compare as unsigned. The
  // list 1, 2, 0 comes before 1, 3 although it is longer, since the second element decides. A
  // value that cannot be read sorts before the readable ones of its own type and does not leave
  // its rank.
  const auto cases = std::vector<OrderCase>{
      {"null before everything", null_value(), boolean(false)},
      {"booleans", boolean(false), boolean(true)},
      {"a boolean before every integer", boolean(true), integer("-9223372036854775808")},
      {"integers as numbers", integer("9"), integer("10")},
      {"negative integers", integer("-10"), integer("-9")},
      {"a plus sign reads", integer("+1"), integer("2")},
      {"integer before float whatever the size", integer("5"), floating(1.5)},
      {"floats", floating(-0.5), floating(0.25)},
      {"strings by bytes: upper before lower", text("B"), text("a")},
      {"a proper prefix first", text("a"), text("ab")},
      {"bytes, not letters", text("z"), text("\xc3\xa9")},
      {"node ids as texts", vertex("content:10"), vertex("content:2")},
      {"equal node ids: properties", vertex("content:1", "a"), vertex("content:1", "b")},
      {"a node before a layer", vertex("content:9"), layer_vertex("layer:1")},
      {"relationship kind first", edge("edge:9", "content:9", "content:9", "CONNECTED"),
       edge("action:1", "content:1", "layer:1", "EXPANDS")},
      {"then id", edge("edge:1", "content:9", "content:9"), edge("edge:2", "content:1", "content:1")},
      {"then start", edge("edge:1", "content:1", "content:9"), edge("edge:1", "content:2", "content:1")},
      {"then end", edge("edge:1", "content:1", "content:1"), edge("edge:1", "content:1", "content:2")},
      {"a shorter list first", integer_list({integer("1"), integer("2")}),
       integer_list({integer("1"), integer("2"), integer("0")})},
      {"lists element by element", integer_list({integer("1"), integer("2"), integer("0")}),
       integer_list({integer("1"), integer("3")})},
      {"equal values: element type text", integer_list({}), string_list({})},
      {"a missing element type reads as null", json{{"type", "list"}, {"values", json::array()}}, integer_list({})},
      {"record fields by name", fields({{"a", text("z")}}), fields({{"b", text("a")}})},
      {"record fields by value", fields({{"a", text("a")}}), fields({{"a", text("b")}})},
      {"record fields in stored order", fields({{"b", text("a")}, {"a", text("a")}}), fields({{"b", text("b")}})},
      {"a path of one vertex before a longer one", path({vertex("content:1")}, {}),
       path({vertex("content:1"), vertex("content:2")}, {edge("edge:1", "content:1", "content:2")})},
      {"paths vertex then relationship",
       path({vertex("content:1"), vertex("content:2")}, {edge("edge:1", "content:1", "content:2")}),
       path({vertex("content:1"), vertex("content:2")}, {edge("edge:2", "content:1", "content:2")})},
      {"unreadable integer before readable", integer("1x"), integer("-5")},
      {"integer overflow is unreadable", integer("9223372036854775808"), integer("0")},
      {"a doubled sign is unreadable", integer("+-1"), integer("-5")},
      {"unreadable string value first", json{{"type", "string"}, {"value", 5}}, text("")},
      {"unreadable float first", json{{"type", "float"}, {"value", "1"}}, floating(-1e300)},
      {"an unreadable id first", json{{"id", 1}, {"type", "node"}}, vertex("content:1")},
      {"a node without properties before one with", json{{"id", "content:1"}, {"type", "node"}}, vertex("content:1")},
      {"a record field without a name first",
       json{{"fields", json::array({json{{"value", text("a")}}})}, {"type", "record"}}, fields({{"a", text("a")}})},
  };
  // The bindings are references into the table, and the case name is printed when either direction
  // fails.
  for (const auto& [name, less, greater] : cases) {
    EXPECT_TRUE(compare_values(less, greater) < 0) << name;
    EXPECT_TRUE(compare_values(greater, less) > 0) << name;
  }
}

// Equal here means a result of 0, not the same JSON. "+7" reads as 7, both float zeros tie, two
// integers without a readable value tie, and values of rank 11 are not compared any further, so an
// array ties with a bare string.
TEST(CompareValues, CallsEqualWhatTheTableDoesNotTellApart) {
  const auto cases = std::vector<std::pair<json, json>>{
      {null_value(), null_value()},
      {integer("7"), integer("+7")},
      {floating(0.0), json{{"type", "float"}, {"value", -0.0}}},
      {floating(2), json{{"type", "float"}, {"value", 2}}},
      // A node's kind takes no part; a relationship's direction neither.
      {vertex("content:1"),
       [] {
         auto v = vertex("content:1");
         // Only the kind changes. Two nodes can therefore tie while their JSON differs, and which
         // of them is kept must come from their position, not from this comparison.
         v["kind"] = "Other";
         return v;
       }()},
      {edge("edge:1", "content:1", "content:2"),
       [] {
         auto e = edge("edge:1", "content:1", "content:2");
         // Direction is the one difference to the edge on the left; kind, id, start and end all
         // agree.
         e["directed"] = true;
         return e;
       }()},
      {json{{"type", "date"}, {"value", 1}}, json{{"type", "date"}, {"value", 2}}},
      {json::array({1}), json("x")},
      {json{{"type", "integer"}}, json{{"type", "integer"}, {"value", 5}}},
  };
  // A tie has to hold both ways round, or a sort could treat the same two values as ordered in one
  // call and equal in the next.
  for (const auto& [a, b] : cases) {
    EXPECT_TRUE(compare_values(a, b) == 0) << a.dump() << " vs " << b.dump();
    EXPECT_TRUE(compare_values(b, a) == 0) << a.dump() << " vs " << b.dump();
  }
}

// Values stand in column order. Identities are the last tie-break of the row order and are left
// empty where a test does not need them.
NormalizedRow row(std::vector<json> values, std::vector<std::string> identities = {}) {
  return NormalizedRow{std::move(values), std::move(identities)};
}

// Reads front() of each row, so every row passed in needs at least one value.
std::vector<json> first_column(const std::vector<NormalizedRow>& rows) {
  std::vector<json> out;
  for (const auto& each : rows) out.push_back(each.values.front());
  return out;
}

// Column x is at index 0 and y at index 1. An ordering gives only a column name, which order_rows
// has to turn into a position in each row's values; the test rows may hold any values there,
// whatever the plan's expressions say.
graph::QueryPlan ordered_by(std::vector<graph::Ordering> orderings) {
  auto out = plan({chain({content("n")})}, {}, {column("x", property("n", "title")), column("y", binding("n"))});
  out.orderings = std::move(orderings);
  return out;
}

// Null has the lowest rank, so merely reversing the comparison for a descending item would move
// nulls to the end. Descending reverses only the other values: with nulls_last false the result is
// null, b, a, and not b, a, null.
TEST(OrderRows, NullsKeepTheirPlaceWhateverTheDirection) {
  struct Case {
    bool descending;
    bool nulls_last;
    std::vector<json> expected;
  };
  const auto cases = std::vector<Case>{
      {false, true, {text("a"), text("b"), null_value()}},
      {true, true, {text("b"), text("a"), null_value()}},
      {false, false, {null_value(), text("a"), text("b")}},
      {true, false, {null_value(), text("b"), text("a")}},
  };
  for (const auto& [descending, nulls_last, expected] : cases) {
    // Built anew in each round because order_rows sorts in place.
    std::vector<NormalizedRow> rows{row({null_value()}), row({text("b")}), row({text("a")})};
    order_rows(ordered_by({graph::Ordering{"x", descending, nulls_last}}), rows);
    EXPECT_EQ(first_column(rows), expected) << descending << nulls_last;
  }
}

// Ordering by y descending puts the row with 2 first and leaves four rows tied at 1. The item
// "missing" names no column and decides nothing. Comparing all values then moves the row with "b"
// to the end, and the three equal rows fall to their identities: content:10, then content:10 with
// edge:1 as the longer list, then content:9, since identities compare as text.
TEST(OrderRows, TiesFallToLaterItemsThenAllValuesThenIdentities) {
  std::vector<NormalizedRow> rows{
      row({text("a"), integer("2")}, {"content:2"}),
      row({text("b"), integer("1")}, {"content:1"}),
      row({text("a"), integer("1")}, {"content:9"}),
      row({text("a"), integer("1")}, {"content:10"}),
      row({text("a"), integer("1")}, {"content:10", "edge:1"}),
  };
  order_rows(ordered_by({graph::Ordering{"y", true, true}, graph::Ordering{"missing", false, true}}), rows);
  std::vector<std::vector<std::string>> identities;
  for (const auto& each : rows) identities.push_back(each.identities);
  EXPECT_EQ(identities, (std::vector<std::vector<std::string>>{
                            {"content:2"}, {"content:10"}, {"content:10", "edge:1"}, {"content:9"}, {"content:1"}}));

  // Without ORDER BY the rows are still fully ordered.
  order_rows(ordered_by({}), rows);
  // Emptied first, or the second order would be appended to the first.
  identities.clear();
  for (const auto& each : rows) identities.push_back(each.identities);
  // With no items the values decide from the first column on: the three rows a, 1 come first, then
  // a, 2, then b, 1. The row content:2, first under the descending y, is now fourth.
  EXPECT_EQ(identities, (std::vector<std::vector<std::string>>{
                            {"content:10"}, {"content:10", "edge:1"}, {"content:9"}, {"content:2"}, {"content:1"}}));
}

// The plan ends up with the columns x, y, x. Descending by the first x puts "b" on top, while the
// last column holds "z" and "a" and would give the reverse, so the result shows which of the two
// was used.
TEST(OrderRows, AnOrderByNamesTheFirstColumnOfItsName) {
  auto plan_with_twin = ordered_by({graph::Ordering{"x", true, true}});
  plan_with_twin.projection.columns.push_back(column("x", binding("n")));
  std::vector<NormalizedRow> rows{row({text("a"), null_value(), text("z")}), row({text("b"), null_value(), text("a")})};
  order_rows(plan_with_twin, rows);
  EXPECT_EQ(first_column(rows), (std::vector<json>{text("b"), text("a")}));
}

// These rows carry no identities, so when their values tie nothing is left to compare and only a
// stable sort keeps the incoming order. Forty rows matter: common std::sort implementations handle
// short ranges by insertion, which keeps ties in place by chance.
TEST(OrderRows, AggregateRowsOfEqualValuesKeepTheirEngineOrder) {
  auto counted = plan({chain({content("n")})}, {}, {column("c", count_star())});
  std::vector<NormalizedRow> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(row({integer(i % 2 == 0 ? "1" : "0"), integer("0")}));
  // The extra member n records the starting position. The comparison of integers does not look at
  // it, so the second column still ties in all rows while the test can read off where each row
  // came from.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].values[1] = json{{"type", "integer"}, {"value", "0"}, {"n", i}};
  order_rows(counted, rows);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& before = rows[i - 1].values;
    const auto& after = rows[i].values;
    // Only neighbours with the same first value are checked. If n rises from neighbour to
    // neighbour it rises through the whole group, and the one border between the groups is
    // skipped.
    if (before[0] == after[0]) {
      EXPECT_LT(before[1]["n"].get<int>(), after[1]["n"].get<int>());
    }
  }
  // The first row went in with "1", so a "0" in front shows that the rows were sorted at all and
  // not just left as they were.
  EXPECT_EQ(rows.front().values[0], integer("0"));
}

// The rows come out in value order: 0, b; then the one-value row 1, shorter and so before 1, a.
// "1" and "+1" are equal, so content:7 and content:3 are one row, and content:7 stays because it
// came first in the input, although content:3 is the smaller identity.
TEST(DistinctRows, KeepsTheFirstOfEachRunWithItsIdentities) {
  std::vector<NormalizedRow> rows{
      row({integer("1"), text("a")}, {"content:7"}),
      row({integer("0"), text("b")}, {"content:8"}),
      row({integer("+1"), text("a")}, {"content:3"}),
      row({integer("1")}, {"content:4"}),
  };
  distinct_rows(rows);
  // Stops the test on a wrong count, since the lines below index up to rows[2].
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].identities, std::vector<std::string>{"content:8"});
  EXPECT_EQ(rows[1].identities, std::vector<std::string>{"content:4"});
  EXPECT_EQ(rows[2].identities, std::vector<std::string>{"content:7"});
  EXPECT_EQ(rows[2].values[1], text("a"));
}

}  // namespace search_index_query_ordering_test
}  // namespace vostrek::graph_server::search_index::query
