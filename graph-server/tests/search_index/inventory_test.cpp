// The inventory both ways: a real store on disk filled by applying
// closures, each under its targets, read back; and the same closures
// reduced without an index. Equal content must give byte-equal entries.
#include "fixtures/index_records.h"
#include "graph_server/search_index/inventory.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/edge.h"
#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/schema.h"
#include "graph_server/search_index/statements.h"
#include "graph_server/search_index/value.h"
#include "graph_server/search_index/writes.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server::search_index {
namespace search_index_inventory_test {

using namespace graph;
using vostrek::graph_server::testing::navigate;
using vostrek::graph_server::testing::node;
using vostrek::testing::TempDir;

// Each target goes into the entries as its to_string text, such as "project:7". The target list in
// an entry is sorted as text: "project:7", "thread:5", "thread:6", "thread:99". Expected strings
// below rely on that order, whatever order a test passes the targets in.
const SearchTarget project7 = SearchTarget::project(ProjectId::unchecked(7));
const SearchTarget thread5 = SearchTarget::thread(ThreadId::unchecked(5));
const SearchTarget thread6 = SearchTarget::thread(ThreadId::unchecked(6));
const SearchTarget thread99 = SearchTarget::thread(ThreadId::unchecked(99));

// The direction given here is the direction stored. The inventory names a CONNECTED entry's ends
// in one fixed order, so edge(30, 3, 2) and edge(30, 2, 3) give the same entry.
GraphEdge edge(std::int64_t id, std::int64_t from, std::int64_t to) {
  return GraphEdge{.id = EdgeId::unchecked(id),
                   .endpoints = {NodeId::unchecked(from), NodeId::unchecked(to)},
                   .state = RecordState::accepted};
}

// `members` and `nodes` are independent. `members` is the ordered list that becomes memberships,
// one for each position, so a repeated id gives a second membership, while `nodes` holds the
// contents the layer brings along. An id listed in `members` and missing from `nodes` is accepted
// here without complaint; AMemberNobodyWritesMakesTheTwoSidesDiffer depends on that.
ResolvedLayer layer(std::int64_t id, std::vector<std::int64_t> members, std::vector<GraphNode> nodes) {
  ResolvedLayer out;
  out.layer.id = LayerId::unchecked(id);
  // Position in this list matters: it is the middle number of the membership id. Layer 10 with
  // members 2, 3, 2 gives membership:10:0:2, membership:10:1:3 and membership:10:2:2.
  for (const auto member : members) out.layer.nodes.push_back(NodeId::unchecked(member));
  out.layer.state = RecordState::accepted;
  out.nodes = std::move(nodes);
  return out;
}

// Interaction 1; layer 10 (laid out, node 2 placed) lists 2, 3 and 2 again
// with an edge stored from 3 to 2, an expand, a reference and a navigate
// action the index does not hold; layer 11 (a draft, no layout) lists 4;
// root action 60.
AcceptedGraphPublication first() {
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(1);
  publication.interaction = node(1, "ask");
  auto laid_out = layer(10, {2, 3, 2}, {node(2, "two"), node(3, "three")});
  // Only node 2 gets coordinates. The exact-text sample for membership:10:0:2 expects this 1.5 and
  // -2.25 with has_xy true, so changing them here means changing that sample too.
  laid_out.layer.layout = LayerLayout{
      .version = 4, .placements = {{NodeId::unchecked(2), 1.5, -2.25}}, .edge_shape = {}, .edge_routes = {}};
  laid_out.edges = {edge(30, 3, 2)};
  auto expands = navigate(40, 2, NavigateRelation::expand, 11);
  // The source layer is set on this action alone, and it is what the EXPANDS sample expects as
  // source_layer_id "layer:10".
  expands.source_layer_id = LayerId::unchecked(10);
  expands.icon = "arrow";
  // Action 42 has no relation, and that is what keeps it out of the index. Actions 40 and 41 and
  // the root action 60 are held, giving three of the four actions the first test counts.
  laid_out.actions = {expands, navigate(41, 3, NavigateRelation::reference, 10), navigate(42, 2, std::nullopt, 11)};
  auto bare = layer(11, {4}, {node(4, "four")});
  // Draft state together with no layout gives the sample for layer 11 its "draft", its null
  // layout_version and has_layout false.
  bare.layer.state = RecordState::draft;
  publication.layers = {laid_out, bare};
  publication.root_action = navigate(60, 1, NavigateRelation::expand, 10);
  return publication;
}

// Interaction 100; layer 20 lists the first one's node 2, retitled, and
// its own 101, with an edge from 101 to 2; root action 61.
AcceptedGraphPublication second() {
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(100);
  publication.interaction = node(100, "again");
  // Node 2 is also in first(), so applying both leaves one content:2 entry carrying the targets of
  // both closures and the values of whichever comes later.
  auto shared = layer(20, {2, 101}, {node(2, "two, retitled"), node(101, "one-o-one")});
  shared.edges = {edge(31, 101, 2)};
  publication.layers = {shared};
  publication.root_action = navigate(61, 100, NavigateRelation::expand, 20);
  return publication;
}

// Node 2 once more, now as an interaction, with new values.
AcceptedGraphPublication third() {
  AcceptedGraphPublication publication;
  // With no layers and no root action, this closure contributes a single element, content:2.
  // Placed last, it overrides the titles set by first() and second().
  publication.node_id = NodeId::unchecked(2);
  publication.interaction = node(2, "two as interaction");
  return publication;
}

// `targets` must not be empty, because its first element becomes the closure's own target. The
// list is copied into the closure as a whole, so the first target is in both fields.
SearchIndexRebuildClosure closure(AcceptedGraphPublication publication, std::vector<SearchTarget> targets) {
  return SearchIndexRebuildClosure{
      .target = targets.front(), .publication = std::move(publication), .targets = targets};
}

// Both arguments must be sorted, as std::ranges::set_difference requires; inventory entries are.
// Repeated texts are counted: one found twice in `all` and once in `some` is returned once.
std::vector<std::string> without(const std::vector<std::string>& all, const std::vector<std::string>& some) {
  std::vector<std::string> out;
  std::ranges::set_difference(all, some, std::back_inserter(out));
  return out;
}

// The inventory as the JSON writer makes it, element by element: the last
// closure naming an element decides its properties, and it lists every
// target of every closure naming it.
std::vector<std::string> written_inventory(const std::vector<SearchIndexRebuildClosure>& closures) {
  using nlohmann::json;
  const auto written = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
  // Keyed by the serialised identity, so repeated elements from different closures meet in one
  // item. The set removes repeated targets and keeps them in text order, the order an entry needs.
  std::map<std::string, std::pair<json, std::set<std::string>>> by_identity;
  for (const auto& each : closures) {
    for (const auto& element : schema::publication_elements(each.publication)) {
      // A node is identified by kind, table and id; a relationship also by its two ends. The same
      // id between other ends is therefore a separate entry, not a rewrite.
      json identity = {schema::is_relationship(element.table) ? "relationship" : "node",
                       std::string(schema::table_name(element.table)), element.id};
      if (schema::is_relationship(element.table)) {
        // Only CONNECTED is treated as undirected. An edge stored from content:3 to content:2 is
        // named with content:2 first, while CONTAINS and the actions keep their direction because
        // there it carries meaning.
        const bool swap = element.table == schema::Table::connected && element.to < element.from;
        identity.insert(identity.end(), {swap ? element.to : element.from, swap ? element.from : element.to});
      }
      json properties = json::array();
      const auto names = schema::property_names(element.table);
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Each property takes the path an engine value takes: converted to the engine's form,
        // normalised, then written as JSON text. That text is stored as a string inside the entry,
        // which is why the samples show escaped quotes within the property values.
        const auto normalised = value::normalize_value(*schema::engine_value(element.properties[i]), {});
        properties.push_back({std::string(names[i]), written(*normalised)});
      }
      auto& item = by_identity[written(identity)];
      // Assignment replaces the identity and properties of an earlier closure, while the next line
      // only adds targets. With content:2 written for thread:5 and later for project:7, the values
      // of the second remain and both targets are listed.
      item.first = json::array({identity, properties});
      for (const auto& target : each.targets) item.second.insert(target.to_string());
    }
  }
  std::vector<std::string> out;
  // The target list is appended only now, after every closure has been seen, because a later
  // closure can still add targets to an element.
  for (auto& [identity, item] : by_identity) {
    item.first.push_back(std::vector<std::string>(item.second.begin(), item.second.end()));
    out.push_back(written(item.first));
  }
  // The map is ordered by identity text, not by the whole entry, so the finished texts are sorted
  // again to compare with inventories that are sorted by full text.
  std::ranges::sort(out);
  return out;
}

// Gives each test its own empty store in a temporary directory. Tests fill it with apply() and
// read it with physical(), or run statements on connection_ directly to build states that apply()
// would not produce.
class Inventory : public ::testing::Test {
 protected:
  Inventory() {
    lbug::main::SystemConfig config;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB.
    config.bufferPoolSize = 64u << 20;
    config.maxNumThreads = 1;
    database_ = std::make_unique<lbug::main::Database>((dir_ / "store").string(), config);
    connection_ = std::make_unique<lbug::main::Connection>(database_.get());
    // The schema is created before the statements object is built on the same connection, so the
    // statements meet tables that exist. EXPECT is used because ASSERT macros return from the
    // function and can't be used in a constructor.
    EXPECT_TRUE(schema::create(*connection_));
    statements_ = std::make_unique<PreparedStatements>(*connection_);
  }

  // As a rebuild writes a snapshot: every closure in order, under its
  // targets.
  void apply(const std::vector<SearchIndexRebuildClosure>& closures) {
    for (const auto& each : closures) {
      // One transaction for each closure, committed before the next begins, so later closures find
      // the nodes of earlier ones already stored. A failed ASSERT leaves only apply(), not the
      // test that called it: the test goes on with whatever was committed.
      ASSERT_TRUE(exec(*connection_, "BEGIN TRANSACTION"));
      auto applied = apply_closure(*statements_, each.targets, each.publication);
      ASSERT_TRUE(applied) << applied.error().full();
      ASSERT_TRUE(exec(*connection_, "COMMIT"));
    }
  }

  SearchInventory physical() {
    // A failed read marks the test as failed and yields an empty inventory, so the caller's
    // comparison still runs. ASSERT can't be used here since the function returns a value.
    auto read = physical_inventory(*connection_);
    EXPECT_TRUE(read) << read.error().full();
    return read ? *read : SearchInventory{};
  }

  // Declaration order matters. Members are destroyed in reverse, so the statements go before their
  // connection, the connection before its database, and the directory holding the store last.
  TempDir dir_{"vostrek-inventory"};
  std::unique_ptr<lbug::main::Database> database_;
  std::unique_ptr<lbug::main::Connection> connection_;
  std::unique_ptr<PreparedStatements> statements_;
};

TEST_F(Inventory, ClosuresSharingNodesAcrossTargetsGiveTheSameInventoryBothWays) {
  // The order of the closures decides the values: content:2 is written by all three, and third()
  // gives it the final title. The targets differ, so the same entry ends with project:7, thread:5
  // and thread:6.
  const std::vector closures = {closure(first(), {thread5, project7}), closure(second(), {thread6}),
                                closure(third(), {project7})};
  apply(closures);
  const auto canonical = canonical_inventory(closures);
  const auto read = physical();
  EXPECT_EQ(read.entries, canonical.entries);
  // 6 contents, 3 layers, 6 memberships, 2 edges, 4 actions.
  EXPECT_EQ(canonical.entries.size(), 21u);
  EXPECT_TRUE(std::ranges::is_sorted(canonical.entries));

  // The exact texts: the later closure's values, every target in order;
  // a layer without layout; a placed member; an edge by its smaller end.
  const std::vector<std::string> samples = {
      R"([["node","Content","content:2"],[["kind","{\"type\":\"string\",\"value\":\"note\"}"],)"
      R"(["icon","{\"type\":\"string\",\"value\":\"doc.text\"}"],)"
      R"(["title","{\"type\":\"string\",\"value\":\"two as interaction\"}"],)"
      R"(["detail","{\"type\":\"string\",\"value\":\"detail of two as interaction\"}"],)"
      R"(["state","{\"type\":\"string\",\"value\":\"accepted\"}"]],["project:7","thread:5","thread:6"]])",
      R"([["node","Layer","layer:11"],[["state","{\"type\":\"string\",\"value\":\"draft\"}"],)"
      R"(["layout_version","{\"type\":\"null\"}"],["has_layout","{\"type\":\"boolean\",\"value\":false}"]],)"
      R"(["project:7","thread:5"]])",
      R"([["relationship","CONTAINS","membership:10:0:2","layer:10","content:2"],)"
      R"([["member_order","{\"type\":\"integer\",\"value\":\"0\"}"],["x","{\"type\":\"float\",\"value\":1.5}"],)"
      R"(["y","{\"type\":\"float\",\"value\":-2.25}"],["has_xy","{\"type\":\"boolean\",\"value\":true}"]],)"
      R"(["project:7","thread:5"]])",
      R"([["relationship","CONNECTED","edge:30","content:2","content:3"],)"
      R"([["state","{\"type\":\"string\",\"value\":\"accepted\"}"]],["project:7","thread:5"]])",
      R"([["relationship","EXPANDS","action:40","content:2","layer:11"],)"
      R"([["source_layer_id","{\"type\":\"string\",\"value\":\"layer:10\"}"],)"
      R"(["label","{\"type\":\"string\",\"value\":\"go 40\"}"],["variant","{\"type\":\"string\",\"value\":\"pill\"}"],)"
      R"(["icon","{\"type\":\"string\",\"value\":\"arrow\"}"],["description","{\"type\":\"string\",\"value\":\"\"}"],)"
      R"(["relation","{\"type\":\"string\",\"value\":\"expand\"}"],)"
      R"(["state","{\"type\":\"string\",\"value\":\"accepted\"}"]],["project:7","thread:5"]])",
  };
  // Exactly one match also rules out an entry duplicated by a rewrite, which a plain search would
  // miss.
  for (const auto& sample : samples) {
    EXPECT_EQ(std::ranges::count(canonical.entries, sample), 1) << sample;
  }

  // Per target, both sides agree; a target nobody names projects to nothing.
  for (const auto target : {project7, thread5, thread6, thread99}) {
    const auto from_index = read.projection(target);
    const auto from_closures = canonical.projection(target);
    // Both projections can fail, and they are dereferenced on the next lines, so the test stops
    // here if either has no value.
    ASSERT_TRUE(from_index && from_closures);
    EXPECT_EQ(*from_index, *from_closures) << target.to_string();
    EXPECT_TRUE(std::ranges::is_sorted(*from_closures));
  }
  // All at once, the same projections, and only of the targets named.
  const auto all = canonical.projections();
  ASSERT_TRUE(all);
  // Three, not four: thread99 is in no closure, so it has no key in the result. Asking for it
  // directly with projection() still succeeds and gives an empty list.
  EXPECT_EQ(all->size(), 3u);
  for (const auto target : {project7, thread5, thread6})
    EXPECT_EQ(all->at(target.to_string()), *canonical.projection(target));
  EXPECT_EQ(*read.projections(), *all);
  EXPECT_EQ(canonical.projection(thread99), std::vector<std::string>());
  // A projection holds an element that any closure wrote under the target. For thread:6 that is
  // what second() wrote: contents 100, 2 and 101, layer 20, its two memberships, edge 31 and
  // action 61, making 8.
  EXPECT_EQ(canonical.projection(thread6)->size(), 8u) << "3 contents, a layer, 2 memberships, an edge, an action";
  EXPECT_EQ(canonical.target_names(), (std::set<std::string>{"project:7", "thread:5", "thread:6"}));
  EXPECT_EQ(*read.target_names(), *canonical.target_names());
}

TEST_F(Inventory, ManyClosuresRewritingSharedElementsGiveTheIndexsInventory) {
  // Enough entries that the reduction's ordering and merging run at full
  // size: every closure rewrites the shared nodes 2 and 3 (the last one's
  // texts win) under targets that come and go, some of them twice.
  const std::vector<SearchTarget> targets[] = {{thread5}, {thread6, project7}, {thread5}, {thread99, thread5}};
  std::vector<SearchIndexRebuildClosure> closures;
  // Each round adds its own interaction, content, layer, three memberships, two edges and a root
  // action, while nodes 2 and 3 are shared. That makes 82 contents, 40 layers, 120 memberships, 80
  // edges and 40 actions, or 362 entries.
  for (std::int64_t i = 0; i < 40; ++i) {
    AcceptedGraphPublication publication;
    publication.node_id = NodeId::unchecked(1000 + i);
    publication.interaction = node(1000 + i, "ask " + std::to_string(i));
    const std::string title =
        i % 3 == 1 ? "Gr\xc3\xbc\xc3\x9f\xc3\xa9 " + std::to_string(i) : "plain " + std::to_string(i);
    auto shared =
        layer(5000 + i, {2, 3, 2000 + i}, {node(2, title), node(3, title + " \"quoted\""), node(2000 + i, title)});
    // The edge between 2 and 3 runs from 2 to 3 in even rounds and back in odd ones, so both sides
    // must settle on the same order of ends for stored edges of either direction.
    shared.edges = {edge(7000 + i, i % 2 == 0 ? 2 : 3, i % 2 == 0 ? 3 : 2), edge(8000 + i, 2000 + i, 2)};
    publication.layers = {shared};
    publication.root_action = navigate(9000 + i, 1000 + i, NavigateRelation::expand, 5000 + i);
    closures.push_back(closure(std::move(publication), targets[i % 4]));
  }
  apply(closures);
  const auto canonical = canonical_inventory(closures);
  EXPECT_EQ(physical().entries, canonical.entries);
  EXPECT_TRUE(std::ranges::is_sorted(canonical.entries));
  const auto shared = std::ranges::find_if(
      canonical.entries, [](const auto& e) { return e.starts_with(R"([["node","Content","content:2"],)"); });
  ASSERT_NE(shared, canonical.entries.end());
  // The last round is i = 39. Since 39 % 3 is 0 its title is "plain 39", and it must replace the
  // 39 titles written before it.
  EXPECT_NE(shared->find("plain 39"), std::string::npos) << *shared;
  // Targets accumulate where values are replaced. The last round writes only under thread:99 and
  // thread:5, yet thread:6 and project:7 from earlier rounds stay listed.
  EXPECT_TRUE(shared->ends_with(R"(,["project:7","thread:5","thread:6","thread:99"]])")) << *shared;
}

TEST_F(Inventory, AnElementUnderTwoTargetsIsOneEntryInBothProjections) {
  const std::vector closures = {closure(first(), {thread5, project7})};
  const auto canonical = canonical_inventory(closures);
  const std::string content1 = R"([["node","Content","content:1"],)";
  const auto entry = std::ranges::find_if(canonical.entries, [&](const auto& e) { return e.starts_with(content1); });
  ASSERT_NE(entry, canonical.entries.end());
  EXPECT_TRUE(entry->ends_with(R"(,["project:7","thread:5"]])")) << *entry;

  // Its projection entry: the entry without its targets.
  const auto projected = entry->substr(0, entry->size() - std::string(R"(,["project:7","thread:5"])").size() - 1) + "]";
  for (const auto target : {thread5, project7}) {
    const auto projection = canonical.projection(target);
    ASSERT_TRUE(projection);
    EXPECT_EQ(std::ranges::count(*projection, projected), 1) << target.to_string();
    // One closure writes everything under both targets, so each projection has as many entries as
    // the whole inventory.
    EXPECT_EQ(projection->size(), canonical.entries.size());
  }
}

TEST_F(Inventory, AnEdgeStoredEitherWayIsTheSameEntry) {
  auto forward = first();
  auto backward = first();
  // Edge 30 is in layers[0], layer 10; replacing that list reverses the edge and leaves the rest
  // of the publication equal.
  backward.layers[0].edges = {edge(30, 2, 3)};
  apply({closure(forward, {thread5})});
  // Stored from 3 to 2, computed from 2 to 3.
  EXPECT_EQ(physical(), canonical_inventory({closure(backward, {thread5})}));
  EXPECT_EQ(canonical_inventory({closure(forward, {thread5})}), canonical_inventory({closure(backward, {thread5})}));
}

TEST_F(Inventory, AMemberNobodyWritesMakesTheTwoSidesDiffer) {
  auto publication = second();
  // Node 999 is listed as a member, but no content with that id is in the publication or the
  // store. It lands at position 2 after 2 and 101, hence the id membership:20:2:999.
  publication.layers[0].layer.nodes.push_back(NodeId::unchecked(999));
  const std::vector closures = {closure(publication, {thread6})};
  apply(closures);
  const auto canonical = canonical_inventory(closures);
  const auto read = physical();
  // The write matched no member 999; the canonical side cannot know.
  ASSERT_NE(read, canonical);
  // The difference is taken in both directions. Here the canonical side must have just one entry
  // more; the reverse check below shows that the store holds nothing the closures lack.
  const auto extra = without(canonical.entries, read.entries);
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_TRUE(extra[0].starts_with(R"([["relationship","CONTAINS","membership:20:2:999","layer:20","content:999"],)"))
      << extra[0];
  EXPECT_EQ(without(read.entries, canonical.entries), std::vector<std::string>());
  EXPECT_NE(*read.projection(thread6), *canonical.projection(thread6));
}

TEST_F(Inventory, EmptyIndexAndEmptySnapshot) {
  EXPECT_EQ(physical(), SearchInventory{});
  EXPECT_EQ(canonical_inventory({}), SearchInventory{});
  EXPECT_EQ(SearchInventory{}.projection(thread5), std::vector<std::string>());
  EXPECT_EQ(SearchInventory{}.target_names(), std::set<std::string>());
  // Revision bookkeeping has no entries.
  ASSERT_TRUE(exec(*connection_, "CREATE (:IndexRevision {target: 'thread:5', revision: 1})"));
  EXPECT_EQ(physical(), SearchInventory{});
}

TEST_F(Inventory, StoredElementsOfTheWrongShapeAreRefused) {
  struct Case {
    const char* statement;
    const char* error;
  };
  // Three places where a null can sit: the whole target list, one item of the list, and the id of
  // a relationship. In the last case both end nodes are well formed, so the missing edge id is
  // what gets refused.
  const Case cases[] = {
      {"CREATE (:Content {id: 'content:1', kind: 'note', icon: '', title: 't', detail: '', state: 'accepted'})",
       "search inventory publication list was not a string list: null STRING[]"},
      {"CREATE (:Layer {id: 'layer:1', state: 'accepted', has_layout: false, published_targets: ['thread:5', NULL]})",
       "search inventory identity was not a string: null STRING"},
      {"CREATE (a:Content {id: 'content:2', published_targets: ['thread:5']})-[:CONNECTED {state: 'accepted', "
       "published_targets: ['thread:5']}]->(b:Content {id: 'content:3', published_targets: ['thread:5']})",
       "search inventory identity was not a string: null STRING"},
  };
  for (const auto& each : cases) {
    // Clears the previous case first. A malformed row left behind could be the one refused, and
    // its error would be compared with the wrong expectation.
    ASSERT_TRUE(exec(*connection_, "MATCH (n) DETACH DELETE n"));
    ASSERT_TRUE(exec(*connection_, each.statement));
    const auto read = physical_inventory(*connection_);
    // One malformed element makes the entire read fail; no partial inventory comes back.
    ASSERT_FALSE(read) << each.statement;
    EXPECT_EQ(read.error().full(), each.error);
  }
}

// The title with a NUL is built with an explicit length of 14, since a plain literal would end at
// the NUL. The non-ASCII title is split into two literals because the "e" after \x9f is a hex
// digit and would be taken into the escape.
TEST_F(Inventory, TextsThatNeedEscapingAndUnusualNumbersGiveTheTextsOfTheJsonWriter) {
  // Each entry, and each property text in it, is exactly what the JSON
  // writer makes of it, on both sides.
  const std::string titles[] = {
      "quote \" and backslash \\",
      "tab\tnew\nline\rback\bfeed\f",
      std::string("nul \0, \x01 and \x1f", 14),
      "delete \x7f",
      "non-ASCII: Gr\xc3\xbc\xc3\x9f"
      "e \xe6\x97\xa5 \xf0\x9f\x99\x82",
      "",
  };
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(1);
  publication.interaction = node(1, titles[0]);
  std::vector<std::int64_t> members;
  std::vector<GraphNode> nodes;
  // titles[0] belongs to the interaction, node 1, so the loop starts at 1 and node 1 + i carries
  // titles[i]: members 2 to 6.
  for (std::int64_t i = 1; i < std::ssize(titles); ++i) {
    members.push_back(1 + i);
    nodes.push_back(node(1 + i, titles[i]));
  }
  auto laid_out = layer(10, members, nodes);
  // One pair for each of the five members. Among them are whole numbers that must still read as
  // floats, exponents of either sign, negative zero and the smallest subnormal double.
  const double coordinates[][2] = {{3.0, 1e21}, {1e-7, -0.0}, {-123456.789, 0.1}, {1e300, -5e-324}, {0.0, 2.5}};
  std::vector<NodePlacement> placements;
  for (std::size_t i = 0; i < std::size(coordinates); ++i) {
    placements.push_back({NodeId::unchecked(members[i]), coordinates[i][0], coordinates[i][1]});
  }
  laid_out.layer.layout = LayerLayout{.version = 1, .placements = placements, .edge_shape = {}, .edge_routes = {}};
  publication.layers = {laid_out};
  const std::vector closures = {closure(publication, {thread5})};
  apply(closures);
  const auto canonical = canonical_inventory(closures);
  EXPECT_EQ(physical().entries, canonical.entries);
  // One layer, six contents and five memberships make 12 entries. The publication has no edges and
  // no actions.
  ASSERT_EQ(canonical.entries.size(), 1u + std::size(titles) + members.size());

  using nlohmann::json;
  const auto written = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
  for (const auto& entry : canonical.entries) {
    const auto parsed = json::parse(entry);
    // Parsing and writing again must give the same bytes, first for the whole entry and then for
    // each property text, which is itself a JSON document held in a string.
    EXPECT_EQ(written(parsed), entry);
    for (const auto& pair : parsed[1]) {
      const auto text = pair[1].get<std::string>();
      EXPECT_EQ(written(json::parse(text)), text) << entry;
    }
  }
  // And they are the texts of the normalised values, element by element,
  // also for bytes that are not UTF-8 (which only the canonical side sees).
  const auto reference = [&written](const AcceptedGraphPublication& published) {
    std::vector<std::string> out;
    for (const auto& element : schema::publication_elements(published)) {
      json identity = {schema::is_relationship(element.table) ? "relationship" : "node",
                       std::string(schema::table_name(element.table)), element.id};
      // The ends are taken as they stand, without the swap that written_inventory makes: the
      // relationships in this publication are memberships, whose direction is fixed.
      if (schema::is_relationship(element.table)) identity.insert(identity.end(), {element.from, element.to});
      json properties = json::array();
      const auto names = schema::property_names(element.table);
      for (std::size_t i = 0; i < names.size(); ++i) {
        const auto normalised = value::normalize_value(*schema::engine_value(element.properties[i]), {});
        properties.push_back({std::string(names[i]), written(*normalised)});
      }
      out.push_back(written(json::array({identity, properties, json::array({"thread:5"})})));
    }
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(canonical.entries, reference(publication));
  // Changed after apply(), so these bytes never go to the store; only the reduction and the
  // reference writer see them.
  publication.interaction = node(1, "invalid \xff\xfe bytes \xc3");
  EXPECT_EQ(canonical_inventory({closure(publication, {thread5})}).entries, reference(publication));
}

TEST_F(Inventory, EveryKindOfValueIsWrittenAsTheJsonWriterWritesIt) {
  // Texts of every escaping rule, well-formed UTF-8 of each length, and
  // byte sequences that are not UTF-8 (which the writer replaces).
  static constexpr char controls[] = "nul \0 and \x01, \x1f, \x1e";
  std::string accents;
  // Two bytes for each character, 300 bytes in all. Together with 300 plain bytes and a quote this
  // makes the last valid text 601 bytes long.
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  const std::vector<std::string> valid = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\"\\\"\\\\",
      "tab\tnew\nline\rback\bfeed\f",
      std::string(controls, sizeof controls - 1),
      "delete \x7f",
      "two Gr\xc3\xbc\xc3\x9f, three \xe6\x97\xa5 \xe2\x82\xac, four \xf0\x9f\x99\x82 \xf4\x8f\xbf\xbf",
      "edges \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80",
      "\xc3\xa9\"\xc3\xa9\\\n\xc3\xa9",
      std::string(300, 'x') + "\"" + accents,
  };
  const std::vector<std::string> invalid = {
      "lone continuation \x80",
      "overlong \xc0\x80 and \xc1\xbf",
      "overlong three \xe0\x80\x80",
      "surrogate \xed\xa0\x80",
      "above the last code point \xf4\x90\x80\x80 \xf5\x80\x80\x80",
      "cut short \xe6\x97",
      "cut at the end \xf0\x9f\x99",
      "\xff\xfe",
      "mixed \xc3\xbc then \xc3 then \" and \n",
  };
  const double coordinates[] = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                3.0,
                                0.1,
                                1e21,
                                1e-7,
                                1e300,
                                -1e300,
                                5e-324,
                                -5e-324,
                                2.5e-10,
                                123456.789,
                                9007199254740992.0,
                                1.7976931348623157e308};
  // Spreads the texts over kind, icon, title, detail, label and description. At least two texts
  // are needed because titles[1] is read; the 16 coordinates set the number of members, and titles
  // wrap around by modulo when there are fewer.
  const auto publication_of = [&coordinates](const std::vector<std::string>& titles) {
    AcceptedGraphPublication publication;
    publication.node_id = NodeId::unchecked(1);
    publication.interaction = node(1, titles.front());
    publication.interaction.kind = titles.back();
    publication.interaction.icon = titles[titles.size() / 2];
    std::vector<std::int64_t> members;
    std::vector<GraphNode> nodes;
    for (std::size_t i = 0; i < std::size(coordinates); ++i) {
      // The first member has the largest 64-bit id, the others 11 to 25. With the layer id one
      // below the maximum, ids of full length appear in contents, in both parts of the membership
      // ids and in the ends of relationships.
      const auto id = i == 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(10 + i);
      members.push_back(id);
      nodes.push_back(node(id, titles[i % titles.size()]));
      nodes.back().detail = titles[(i + 1) % titles.size()];
    }
    const auto layer_id = std::numeric_limits<std::int64_t>::max() - 1;
    auto laid_out = layer(layer_id, members, nodes);
    std::vector<NodePlacement> placements;
    for (std::size_t i = 0; i < std::size(coordinates); ++i) {
      placements.push_back(
          {NodeId::unchecked(members[i]), coordinates[i], coordinates[std::size(coordinates) - 1 - i]});
    }
    laid_out.layer.layout = LayerLayout{.version = std::numeric_limits<std::uint32_t>::max(),
                                        .placements = placements,
                                        .edge_shape = {},
                                        .edge_routes = {}};
    laid_out.edges = {edge(30, members[1], members[0])};
    auto action = navigate(40, members[2], NavigateRelation::reference, layer_id);
    action.label = titles.back();
    action.description = titles.front();
    action.icon = titles[1];
    laid_out.actions = {action};
    publication.layers = {laid_out};
    return publication;
  };

  const std::vector closures = {closure(publication_of(valid), {thread5, project7})};
  apply(closures);
  const auto canonical = canonical_inventory(closures);
  // Three results are compared: the reduction with the JSON writer's texts, then the store with
  // the reduction, and last the direct match, which compares the reduced form with the store's
  // entries without texts() being called here.
  EXPECT_EQ(canonical.entries, written_inventory(closures));
  EXPECT_EQ(physical().entries, canonical.entries);
  EXPECT_TRUE(reduce_canonical_inventory(closures).matches(physical()));

  // Each text that is not UTF-8 on its own, where every property can hold it.
  for (const auto& text : invalid) {
    const std::vector<std::string> titles = {text, "ok", text};
    // The text is first and last in the list, so it becomes the interaction's title and kind and
    // the action's description and label. The titles and details of the members cycle through all
    // three texts.
    const std::vector one = {closure(publication_of(titles), {thread5})};
    EXPECT_EQ(canonical_inventory(one).entries, written_inventory(one)) << text;
  }
  auto mixed = valid;
  mixed.insert(mixed.end(), invalid.begin(), invalid.end());
  const std::vector all = {closure(publication_of(mixed), {thread6})};
  EXPECT_EQ(canonical_inventory(all).entries, written_inventory(all));
}

TEST_F(Inventory, ManyClosuresReducedTogetherKeepTheLastWritersValuesAndEveryTarget) {
  // Enough closures that the reduction runs on several threads: shared
  // contents, memberships, edges and actions are rewritten over and over,
  // under targets that come and go, each closure's texts different.
  const std::vector<SearchTarget> targets[] = {
      {thread5}, {thread6, project7}, {thread5}, {thread99}, {project7, thread6}};
  std::vector<SearchIndexRebuildClosure> closures;
  // The moduli decide how often things are rewritten: 7 interactions, 11 layers, 5 shared edges
  // and 13 shared actions over 80 rounds, with one own content and one own edge in each round.
  for (std::int64_t i = 0; i < 80; ++i) {
    AcceptedGraphPublication publication;
    publication.node_id = NodeId::unchecked(1000 + i % 7);  // interactions written again too
    publication.interaction = node(1000 + i % 7, "ask " + std::to_string(i));
    const std::string title =
        i % 3 == 1 ? "Gr\xc3\xbc\xc3\x9f\xc3\xa9 \"" + std::to_string(i) + "\"" : "plain\t" + std::to_string(i);
    const std::int64_t own = 2000 + i;
    // Positions 0, 1 and 3 of a layer hold the same nodes each time it returns, so those
    // memberships are rewritten. Position 2 holds a new node each round: layer 5000 gains one
    // membership there at i = 0, 11, 22 and so on up to 77.
    auto shared = layer(5000 + i % 11, {2, 3, own, 2}, {node(2, title), node(3, title + " 3"), node(own, title)});
    shared.layer.layout = LayerLayout{.version = static_cast<std::uint32_t>(i),
                                      .placements = {{NodeId::unchecked(2), 0.5 * static_cast<double>(i), -1.0}},
                                      .edge_shape = {},
                                      .edge_routes = {}};
    const auto shared_edge = i % 5;
    // The direction follows from the shared edge number, not from i, so an edge id that comes back
    // always has the same stored ends.
    shared.edges = {edge(7000 + shared_edge, shared_edge % 2 == 0 ? 2 : 3, shared_edge % 2 == 0 ? 3 : 2),
                    edge(8000 + i, own, 2)};
    const auto shared_action = i % 13;
    // Relation and target layer also depend only on the action number, so a repeated id is the
    // same element with a new label. The target layer is written by then: at i = 13 action 9000
    // leads to layer 5000, written at i = 0.
    auto action = navigate(9000 + shared_action, 2,
                           shared_action % 2 == 0 ? NavigateRelation::expand : NavigateRelation::reference,
                           5000 + shared_action % 11);
    action.label = "label " + std::to_string(i);
    shared.actions = {action};
    publication.layers = {shared};
    // Here the id repeats while the ends change: at i = 0 action 9500 runs from 1000 to 5000, at i
    // = 3 from 1003 to 5003. Since the ends are part of the identity, these stay separate entries.
    publication.root_action = navigate(9500 + i % 3, 1000 + i % 7, NavigateRelation::expand, 5000 + i % 11);
    closures.push_back(closure(std::move(publication), targets[i % std::size(targets)]));
  }
  apply(closures);
  const auto canonical = canonical_inventory(closures);
  EXPECT_EQ(canonical.entries, written_inventory(closures));
  const auto read = physical();
  EXPECT_EQ(read.entries, canonical.entries);
  EXPECT_TRUE(reduce_canonical_inventory(closures).matches(read));
  // The same closures in fewer steps, on one thread: the same texts.
  std::vector<SearchIndexRebuildClosure> last(closures.end() - 40, closures.end());
  EXPECT_EQ(canonical_inventory(last).entries, written_inventory(last));
}

TEST_F(Inventory, TheReducedInventoryMatchesExactlyWhereItsTextsAreEqual) {
  const std::vector closures = {closure(first(), {thread5, project7}), closure(second(), {thread6}),
                                closure(third(), {project7})};
  const auto reduced = reduce_canonical_inventory(closures);
  const auto texts = reduced.texts();
  ASSERT_EQ(texts, canonical_inventory(closures));
  // The size is known from the reduced form and must agree with the number of texts it writes.
  ASSERT_EQ(reduced.size(), texts.entries.size());
  ASSERT_GE(texts.entries.size(), 3u);

  using Change = std::function<void(std::vector<std::string>&)>;
  static constexpr auto with_two_targets = [](std::vector<std::string>& entries) -> std::string& {
    // The comma before "thread:5" is what makes this an entry with several targets; an entry with
    // thread:5 alone has a bracket there. The throw stops the test if the data no longer holds
    // such an entry.
    const auto found = std::ranges::find_if(entries, [](const auto& e) { return e.ends_with(R"(,"thread:5"]])"); });
    if (found == entries.end()) throw std::logic_error("no entry with two targets");
    return *found;
  };
  // Makes a change of one byte. The entry index wraps around and the offset is capped at the last
  // byte, so npos means the last byte. With the 21 entries here, entry 1 at offset 20 turns
  // "content:100" into "Qontent:100".
  const auto at = [](std::size_t entry, std::size_t offset, char byte) -> Change {
    return [=](std::vector<std::string>& entries) {
      auto& text = entries[entry % entries.size()];
      text[std::min(offset, text.size() - 1)] = byte;
    };
  };
  // The changes reach up to entries[9], so the closures must give at least ten entries; they give
  // 21. Between them the cases alter each part of an entry, its length, the order of entries and
  // their number.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"unchanged", [](auto&) {}},
      {"first byte", at(0, 0, '{')},
      {"in the identity", at(1, 20, 'Q')},
      {"in the properties", at(2, 60, 'Q')},
      {"last byte", at(3, std::string::npos, '}')},
      {"a target",
       [](auto& entries) {
         with_two_targets(entries).replace(with_two_targets(entries).rfind("thread:5"), 8, "thread:6");
       }},
      {"a target less",
       [](auto& entries) {
         auto& text = with_two_targets(entries);
         // Removes 11 characters: the comma, two quotes and the eight of thread:5. The brackets
         // stay, so the entry is still well-formed JSON with one target.
         text.replace(text.rfind(",\"thread:5\""), 11, "");
       }},
      {"one byte more", [](auto& entries) { entries[6].insert(entries[6].size() - 1, " "); }},
      {"one byte less", [](auto& entries) { entries[7].erase(1, 1); }},
      {"the properties of the next entry",
       [](auto& entries) {
         const auto swap_properties = [](std::string& text) { return text.substr(text.find("],[") + 1); };
         // Cuts both entries behind the first "],[", which ends the identity. Entry 8 keeps its
         // own identity and takes everything after it from entry 9, properties and targets alike.
         entries[8] = entries[8].substr(0, entries[8].find("],[") + 1) + swap_properties(entries[9]);
       }},
      {"two entries exchanged", [](auto& entries) { std::swap(entries[0], entries[1]); }},
      {"an entry missing", [](auto& entries) { entries.erase(entries.begin() + 3); }},
      {"an entry twice", [](auto& entries) { entries.insert(entries.begin() + 3, entries[3]); }},
      {"an entry more", [](auto& entries) { entries.push_back(entries.back() + " "); }},
      {"the last entry missing", [](auto& entries) { entries.pop_back(); }},
      {"nothing", [](auto& entries) { entries.clear(); }},
  };
  for (const auto& [name, change] : changes) {
    auto entries = texts.entries;
    change(entries);
    const SearchInventory read{entries};
    // The expectation is computed by comparing the full texts, not written down for each case, so
    // matches() is held to plain equality both where it should agree and where it should not.
    EXPECT_EQ(reduced.matches(read), read == texts) << name;
  }
  // A default-constructed reduction counts as empty: it matches an empty inventory and nothing
  // else tried here.
  EXPECT_TRUE(CanonicalInventory().matches(SearchInventory{}));
  EXPECT_FALSE(CanonicalInventory().matches(texts));
  EXPECT_FALSE(reduced.matches(SearchInventory{}));
  EXPECT_EQ(reduce_canonical_inventory({}).texts(), SearchInventory{});
}

TEST(SearchInventoryEntries, AnEntryThatDoesNotDecodeEndsProjectionAndTargetNames) {
  const std::string good = R"([["node","Content","content:1"],[],["thread:5"]])";
  // In turn: text that is not JSON, targets given as a string and not a list, a property with a
  // name but no value, and an object where an array is needed.
  for (const auto* bad : {"not json", R"([["node"],[],"thread:5"])", R"([["node"],[["kind"]],[]])", R"({})"}) {
    // The bad entry comes after a good one, so a result already begun must be dropped: the call
    // returns the error, not the part decoded before it.
    const SearchInventory inventory{{good, bad}};
    const auto projection = inventory.projection(thread5);
    ASSERT_FALSE(projection) << bad;
    EXPECT_EQ(projection.error().brief(), "decode search inventory entry");
    const auto names = inventory.target_names();
    ASSERT_FALSE(names) << bad;
    EXPECT_EQ(names.error().brief(), "decode search inventory entry");
    const auto all = inventory.projections();
    ASSERT_FALSE(all) << bad;
    EXPECT_EQ(all.error().brief(), "decode search inventory entry");
  }
  // Targets are sorted when encoded, whatever order they come in.
  EXPECT_EQ(encode_inventory_entry({"node", "Layer", "layer:1"}, {{"state", "{}"}}, {"thread:5", "project:7"}),
            R"([["node","Layer","layer:1"],[["state","{}"]],["project:7","thread:5"]])");
}

}  // namespace search_index_inventory_test
}  // namespace vostrek::graph_server::search_index
