// Publication writes and revision bookkeeping on a real database on disk:
// what an apply leaves in the index is read back table by table and held
// against the elements the publication turns into, with their target lists.
#include "fixtures/index_records.h"
#include "graph_server/search_index/writes.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/model/edge.h"
#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/published_elements.h"
#include "graph_server/search_index/schema.h"
#include "graph_server/search_index/statements.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server::search_index {
namespace search_index_writes_test {

using namespace graph;
using schema::IndexElement;
using schema::PropertyValue;
using schema::Table;
using vostrek::graph_server::testing::navigate;
using vostrek::graph_server::testing::node;
using vostrek::testing::TempDir;

// One element as the index holds it.
struct Stored {
  IndexElement element;
  std::vector<std::string> targets;  // sorted

  friend bool operator==(const Stored&, const Stored&) = default;
  friend bool operator<(const Stored& a, const Stored& b) {
    return std::tie(a.element.table, a.element.id, a.element.from, a.element.to) <
           std::tie(b.element.table, b.element.id, b.element.from, b.element.to);
  }
};

void PrintTo(const Stored& stored, std::ostream* out) {
  *out << schema::table_name(stored.element.table) << ' ' << stored.element.id;
  if (schema::is_relationship(stored.element.table)) *out << ' ' << stored.element.from << "->" << stored.element.to;
  *out << " [" << fmt::format("{}", fmt::join(stored.targets, ",")) << ']';
}

PropertyValue property_value(const lbug::common::Value& value) {
  using lbug::common::LogicalTypeID;
  switch (value.getDataType().getLogicalTypeID()) {
    case LogicalTypeID::STRING:
      return value.getValue<std::string>();
    case LogicalTypeID::INT64:
      if (value.isNull()) return schema::NullInt64{};
      return value.getValue<std::int64_t>();
    case LogicalTypeID::DOUBLE:
      return value.getValue<double>();
    case LogicalTypeID::BOOL:
      return value.getValue<bool>();
    default:
      ADD_FAILURE() << "unexpected column type " << value.getDataType().toString();
      return std::string();
  }
}

std::vector<std::string> string_list(const lbug::common::Value& list) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < lbug::common::NestedVal::getChildrenSize(&list); ++i) {
    out.push_back(lbug::common::NestedVal::getChildVal(&list, i)->getValue<std::string>());
  }
  std::ranges::sort(out);
  return out;
}

// Every content element in the index, sorted by table and identity.
std::vector<Stored> read_index(lbug::main::Connection& connection) {
  std::vector<Stored> out;
  for (const auto table :
       {Table::content, Table::layer, Table::connected, Table::contains, Table::expands, Table::references}) {
    const auto name = schema::table_name(table);
    const bool relationship = schema::is_relationship(table);
    std::string columns = "e.id";
    if (relationship) columns += ", a.id, b.id";
    for (const auto property : schema::property_names(table)) columns += fmt::format(", e.{}", property);
    columns += ", e.published_targets";
    const auto statement = relationship ? fmt::format("MATCH (a)-[e:{}]->(b) RETURN {}", name, columns)
                                        : fmt::format("MATCH (e:{}) RETURN {}", name, columns);
    auto result = connection.query(statement);
    EXPECT_TRUE(result->isSuccess()) << statement << ": " << result->getErrorMessage();
    while (result->isSuccess() && result->hasNext()) {
      auto row = result->getNext();
      Stored stored;
      stored.element.table = table;
      std::uint32_t column = 0;
      stored.element.id = row->getValue(column++)->getValue<std::string>();
      if (relationship) {
        stored.element.from = row->getValue(column++)->getValue<std::string>();
        stored.element.to = row->getValue(column++)->getValue<std::string>();
      }
      for (std::size_t i = 0; i < schema::property_names(table).size(); ++i) {
        stored.element.properties.push_back(property_value(*row->getValue(column++)));
      }
      stored.targets = string_list(*row->getValue(column));
      out.push_back(std::move(stored));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The publication's elements as the index should hold them: one per
// identity, the last one written winning, all under the given targets.
std::vector<Stored> expected_index(const std::vector<IndexElement>& elements, std::vector<std::string> targets) {
  std::ranges::sort(targets);
  std::map<std::pair<Table, std::string>, IndexElement> last;
  for (const auto& element : elements) last.insert_or_assign({element.table, element.id}, element);
  std::vector<Stored> out;
  for (auto& [key, element] : last) out.push_back(Stored{.element = element, .targets = targets});
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ids(const std::vector<Stored>& stored) {
  std::vector<std::string> out;
  for (const auto& each : stored) out.push_back(each.element.id);
  std::ranges::sort(out);
  return out;
}

GraphEdge edge(std::int64_t id, std::int64_t from, std::int64_t to) {
  return GraphEdge{.id = EdgeId::unchecked(id),
                   .endpoints = {NodeId::unchecked(from), NodeId::unchecked(to)},
                   .state = RecordState::accepted};
}

// Interaction 1; layer 10 (laid out) lists 2, 3 and 2 again, with an edge,
// an expand, a reference and a navigate action without relation; layer 11
// (no layout) lists 4; root action 60.
AcceptedGraphPublication first_publication() {
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(1);
  publication.interaction = node(1, "ask");
  publication.root_layer_id = LayerId::unchecked(10);

  ResolvedLayer laid_out;
  laid_out.layer.id = LayerId::unchecked(10);
  laid_out.layer.nodes = {NodeId::unchecked(2), NodeId::unchecked(3), NodeId::unchecked(2)};
  laid_out.layer.layout = LayerLayout{
      .version = 4, .placements = {{NodeId::unchecked(2), 1.5, -2.25}}, .edge_shape = {}, .edge_routes = {}};
  laid_out.layer.state = RecordState::accepted;
  laid_out.nodes = {node(2, "two"), node(3, "three")};
  laid_out.edges = {edge(30, 3, 2)};
  auto expands = navigate(40, 2, NavigateRelation::expand, 11);
  expands.source_layer_id = LayerId::unchecked(10);
  laid_out.actions = {expands, navigate(41, 3, NavigateRelation::reference, 10), navigate(42, 2, std::nullopt, 11)};

  ResolvedLayer bare;
  bare.layer.id = LayerId::unchecked(11);
  bare.layer.nodes = {NodeId::unchecked(4)};
  bare.layer.state = RecordState::draft;
  bare.nodes = {node(4, "four")};

  publication.layers = {laid_out, bare};
  publication.root_action = navigate(60, 1, NavigateRelation::expand, 10);
  return publication;
}

// Interaction 100; layer 20 lists the first publication's node 2 (with a
// new title), its own 101, and 999, which no node list of this
// publication holds; an edge from 101 to 2.
AcceptedGraphPublication second_publication() {
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(100);
  publication.interaction = node(100, "again");
  publication.root_layer_id = LayerId::unchecked(20);
  ResolvedLayer layer;
  layer.layer.id = LayerId::unchecked(20);
  layer.layer.nodes = {NodeId::unchecked(2), NodeId::unchecked(101), NodeId::unchecked(999)};
  layer.layer.state = RecordState::accepted;
  layer.nodes = {node(2, "two, retitled"), node(101, "one-o-one")};
  layer.edges = {edge(31, 101, 2)};
  publication.layers = {layer};
  publication.root_action = navigate(61, 100, NavigateRelation::expand, 20);
  return publication;
}

const SearchTarget project7 = SearchTarget::project(ProjectId::unchecked(7));
const SearchTarget thread5 = SearchTarget::thread(ThreadId::unchecked(5));
const SearchTarget thread6 = SearchTarget::thread(ThreadId::unchecked(6));

class IndexWrites : public ::testing::Test {
 protected:
  IndexWrites() { open(); }

  void open() {
    statements_.reset();
    connection_.reset();
    database_.reset();
    const bool fresh = !std::filesystem::exists(dir_ / "store");
    lbug::main::SystemConfig config;
    config.bufferPoolSize = 64u << 20;
    config.maxNumThreads = 1;
    database_ = std::make_unique<lbug::main::Database>((dir_ / "store").string(), config);
    connection_ = std::make_unique<lbug::main::Connection>(database_.get());
    if (fresh) {
      EXPECT_TRUE(schema::create(*connection_));
    }
    statements_ = std::make_unique<PreparedStatements>(*connection_);
  }

  // An empty store, with nothing prepared yet.
  void start_afresh() {
    statements_.reset();
    connection_.reset();
    database_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path)) std::filesystem::remove_all(entry.path());
    open();
  }

  void begin() { ASSERT_TRUE(exec(*connection_, "BEGIN TRANSACTION")); }

  // One whole write: begin, apply, commit with the revision.
  void publish(const AcceptedGraphPublication& publication, const std::vector<SearchTarget>& targets,
               SearchTarget target, SearchIndexRevision revision, std::uint64_t batch_up_to = batch_content_limit) {
    begin();
    auto applied = apply_closure(*statements_, targets, publication, batch_up_to);
    ASSERT_TRUE(applied) << applied.error().full();
    auto committed = commit_revision(*statements_, target, revision);
    ASSERT_TRUE(committed) << committed.error().full();
  }

  std::vector<Stored> index() { return read_index(*connection_); }

  TempDir dir_{"vostrek-writes"};
  std::unique_ptr<lbug::main::Database> database_;
  std::unique_ptr<lbug::main::Connection> connection_;
  std::unique_ptr<PreparedStatements> statements_;
};

TEST_F(IndexWrites, ApplyWritesEveryElementUnderEveryTargetAndAgainChangesNothing) {
  const auto expected = expected_index(schema::publication_elements(first_publication()), {"project:7", "thread:5"});
  ASSERT_EQ(expected.size(), 14u) << "4 contents, 2 layers, 4 memberships, an edge, 3 actions";

  publish(first_publication(), {project7, thread5}, thread5, 1);
  EXPECT_EQ(index(), expected);

  // The relationships have no key: only the MERGE on endpoints and id keeps
  // a second apply from doubling them.
  publish(first_publication(), {project7, thread5}, thread5, 2);
  EXPECT_EQ(index(), expected);

  // Survives closing and reopening the database.
  open();
  EXPECT_EQ(index(), expected);
}

// Interaction `interaction` with one layer listing `count` nodes from
// `first` on, a node twice, joined in a chain of edges.
AcceptedGraphPublication large_publication(std::int64_t interaction, std::int64_t first, std::int64_t count) {
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(interaction);
  publication.interaction = node(interaction, "large");
  publication.root_layer_id = LayerId::unchecked(interaction + 1);
  ResolvedLayer layer;
  layer.layer.id = LayerId::unchecked(interaction + 1);
  layer.layer.state = RecordState::accepted;
  for (std::int64_t id = first; id < first + count; ++id) {
    layer.layer.nodes.push_back(NodeId::unchecked(id));
    layer.nodes.push_back(node(id, fmt::format("node {}", id)));
    if (id > first) layer.edges.push_back(edge(interaction * 1000 + id, id - 1, id));
  }
  layer.layer.nodes.push_back(NodeId::unchecked(first));
  publication.layers = {layer};
  return publication;
}

// Tables with many elements are written as one batch each while the index
// is small, element by element once it is large; tables with few always
// element by element. Every way leaves what the elements say, and adds a
// target to an element that is already there.
TEST_F(IndexWrites, LargeAndSmallTablesOfOnePublicationLeaveTheSameIndex) {
  const auto count = static_cast<std::int64_t>(batch_rows) + 4;
  const auto large = large_publication(500, 1000, count);
  const auto elements = schema::publication_elements(large);
  ASSERT_GE(std::ranges::count(elements, Table::content, &IndexElement::table), count);
  ASSERT_LT(std::ranges::count(elements, Table::layer, &IndexElement::table), static_cast<long>(batch_rows));

  struct Case {
    const char* name;
    std::uint64_t batch_up_to;
    bool batched;
  };
  for (const auto& c : {Case{"a small index", batch_content_limit, true},
                        // The empty index already holds "too many".
                        Case{"a large index", 0, false}}) {
    SCOPED_TRACE(c.name);
    start_afresh();
    publish(large, {thread5}, thread5, 1, c.batch_up_to);
    EXPECT_EQ(index(), expected_index(elements, {"thread:5"}));

    // The same closure under a second target: every element, batched or
    // not, gains it; a third apply changes nothing.
    publish(large, {thread6}, thread6, 1, c.batch_up_to);
    EXPECT_EQ(index(), expected_index(elements, {"thread:5", "thread:6"}));
    publish(large, {thread6}, thread6, 2, c.batch_up_to);
    EXPECT_EQ(index(), expected_index(elements, {"thread:5", "thread:6"}));

    const auto held = statements_->held();
    EXPECT_EQ(std::ranges::any_of(held, [](const std::string& text) { return text.starts_with("UNWIND"); }), c.batched);
  }
}

// A relationship with a new end is created, not merged: nothing can hold it
// yet. Within one write a second apply of the same publication (as a
// publication set whose members share nodes does) finds those ends and
// merges, so nothing is doubled; nor when a fresh node meets an old one.
TEST_F(IndexWrites, RelationshipsOfNewNodesAreWrittenOnceWhateverAppliesThemAgain) {
  const auto first = expected_index(schema::publication_elements(first_publication()), {"project:7", "thread:5"});
  begin();
  for (int apply = 0; apply < 2; ++apply) {
    auto applied = apply_closure(*statements_, std::vector{project7, thread5}, first_publication());
    ASSERT_TRUE(applied) << applied.error().full();
  }
  ASSERT_TRUE(commit_revision(*statements_, thread5, 1));
  EXPECT_EQ(index(), first);

  // The second publication's new nodes join content:2, which is old.
  publish(second_publication(), {thread6}, thread6, 1);
  publish(second_publication(), {thread6}, thread6, 2);
  std::map<std::string, int> copies;
  for (const auto& each : index()) ++copies[each.element.id];
  for (const auto& [id, count] : copies) EXPECT_EQ(count, 1) << id;
  EXPECT_TRUE(copies.contains("membership:20:0:2"));
}

TEST_F(IndexWrites, ASecondPublicationSharesANodeAndOnlyItsTargetIsAdded) {
  publish(first_publication(), {project7, thread5}, thread5, 1);
  publish(second_publication(), {thread6}, thread6, 1);

  std::map<std::string, Stored> by_id;
  for (auto& each : index()) by_id.emplace(each.element.id, std::move(each));

  // The shared node: every target it was published under, the last values.
  EXPECT_EQ(by_id.at("content:2").targets, (std::vector<std::string>{"project:7", "thread:5", "thread:6"}));
  EXPECT_EQ(by_id.at("content:2").element.property("title"), PropertyValue(std::string("two, retitled")));
  // The first publication's other elements keep their two targets only.
  for (const auto* id : {"content:1", "content:3", "layer:10", "membership:10:0:2", "edge:30", "action:60"}) {
    EXPECT_EQ(by_id.at(id).targets, (std::vector<std::string>{"project:7", "thread:5"})) << id;
  }
  for (const auto* id : {"content:100", "content:101", "layer:20", "membership:20:0:2", "edge:31", "action:61"}) {
    EXPECT_EQ(by_id.at(id).targets, (std::vector<std::string>{"thread:6"})) << id;
  }
  // Member 999 has no Content node, so its membership matched nothing.
  EXPECT_FALSE(by_id.contains("membership:20:2:999"));
  EXPECT_TRUE(by_id.contains("membership:20:1:101"));
}

TEST_F(IndexWrites, RemoveDeletesThePublicationsElementsWithEverythingAttachedToThem) {
  publish(first_publication(), {project7, thread5}, thread5, 1);
  publish(second_publication(), {thread6}, thread6, 1);

  begin();
  auto removed = remove_closure(*statements_, first_publication());
  ASSERT_TRUE(removed) << removed.error().full();
  ASSERT_TRUE(commit_revision(*statements_, thread5, 2));

  // content:2 goes although the second publication holds it too, and with
  // it that publication's membership and edge that reached it.
  EXPECT_EQ(ids(index()),
            (std::vector<std::string>{"action:61", "content:100", "content:101", "layer:20", "membership:20:1:101"}));

  // Removing what is no longer there deletes nothing and does not fail.
  begin();
  ASSERT_TRUE(remove_closure(*statements_, first_publication()));
  ASSERT_TRUE(remove_closure(*statements_, second_publication()));
  ASSERT_TRUE(remove_closure(*statements_, second_publication()));
  ASSERT_TRUE(commit_revision(*statements_, thread6, 2));
  EXPECT_EQ(index(), std::vector<Stored>());
}

TEST_F(IndexWrites, AnActionIsRemovedByItsRelationEvenWithoutATargetLayer) {
  publish(first_publication(), {thread5}, thread5, 1);
  // The same action, as a later publication holds it: its target layer is
  // gone, but its relationship must still be deleted.
  // Its source node stays (another interaction), so no DETACH takes it.
  auto later = first_publication();
  later.interaction = node(500, "elsewhere");
  later.layers.clear();
  later.root_action->target_layer_id.reset();
  begin();
  ASSERT_TRUE(remove_closure(*statements_, later));
  ASSERT_TRUE(commit_revision(*statements_, thread5, 2));
  const auto left = ids(index());
  EXPECT_EQ(std::ranges::count(left, "action:60"), 0);
  EXPECT_EQ(std::ranges::count(left, "content:1"), 1);
  EXPECT_EQ(std::ranges::count(left, "layer:10"), 1);
}

TEST_F(IndexWrites, ARolledBackWriteLeavesNothing) {
  begin();
  ASSERT_TRUE(apply_closure(*statements_, std::vector{thread5}, first_publication()));
  ASSERT_TRUE(write_revision(*statements_, thread5, 3));
  ASSERT_TRUE(rollback_write(*statements_));
  EXPECT_EQ(index(), std::vector<Stored>());
  EXPECT_EQ(revision_count(*statements_), 0u);
  EXPECT_EQ(read_revision(*statements_, thread5), std::nullopt);

  // The connection goes on to a write that commits.
  publish(first_publication(), {thread5}, thread5, 4);
  EXPECT_EQ(read_revision(*statements_, thread5), 4u);
}

TEST_F(IndexWrites, CommittedRevisionsAreReadBackPerTarget) {
  publish(first_publication(), {project7, thread5}, thread5, 3);
  publish(second_publication(), {project7, thread6}, project7, 9);
  publish(second_publication(), {project7, thread6}, project7, 10);

  EXPECT_EQ(read_revision(*statements_, thread5), 3u);
  EXPECT_EQ(read_revision(*statements_, project7), 10u) << "the later commit replaces the revision";
  EXPECT_EQ(read_revision(*statements_, thread6), std::nullopt) << "published to, never committed as the target";
  EXPECT_EQ(revision_count(*statements_), 2u);
  auto targets = revision_targets(*statements_);
  ASSERT_TRUE(targets);
  std::ranges::sort(*targets);
  EXPECT_EQ(*targets, (std::vector<std::string>{"project:7", "thread:5"}));

  open();
  EXPECT_EQ(read_revision(*statements_, project7), 10u) << "durable";
}

TEST_F(IndexWrites, StoredRevisionsThatAreNotPositiveIntegers) {
  ASSERT_TRUE(exec(*connection_, "CREATE (:IndexRevision {target: 'thread:1', revision: 0})"));
  ASSERT_TRUE(exec(*connection_, "CREATE (:IndexRevision {target: 'thread:2', revision: -3})"));
  ASSERT_TRUE(exec(*connection_, "CREATE (:IndexRevision {target: 'thread:3'})"));

  EXPECT_EQ(read_revision(*statements_, SearchTarget::thread(ThreadId::unchecked(1))), std::nullopt);
  EXPECT_EQ(read_revision(*statements_, SearchTarget::thread(ThreadId::unchecked(2))), std::nullopt);
  const auto missing = read_revision(*statements_, SearchTarget::thread(ThreadId::unchecked(3)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "stored revision was not an integer: null INT64");
  EXPECT_EQ(revision_count(*statements_), 3u);
}

TEST_F(IndexWrites, AFailedCommitRollsTheWholeWriteBack) {
  // The revision write fails once its table is gone; the rollback that
  // follows takes the applied elements (and the drop) with it.
  begin();
  ASSERT_TRUE(apply_closure(*statements_, std::vector{thread5}, first_publication()));
  ASSERT_TRUE(exec(*connection_, "DROP TABLE IndexRevision"));
  const auto committed = commit_revision(*statements_, thread5, 1);
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().full().starts_with("prepare " + std::string(write_statements::update_revision)))
      << committed.error().full();
  EXPECT_EQ(index(), std::vector<Stored>());
}

// Each node a statement names by a parameter is looked up through its
// table's primary key ("Key: $name" in the engine's plan). A key the engine
// cannot look up is matched against a scan of the whole table, so every
// publication would cost more as the index grows.
TEST_F(IndexWrites, EveryStatementLooksTheNodesItNamesUpByKey) {
  const auto elements = schema::publication_elements(first_publication());
  struct Case {
    std::string_view statement;
    std::optional<Table> writes;  // the table of the element whose values it binds
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {write_statements::content, Table::content, {"id"}},
      {write_statements::layer, Table::layer, {"id"}},
      {write_statements::contains, Table::contains, {"layer", "content"}},
      {write_statements::connected, Table::connected, {"from", "to"}},
      {write_statements::expands, Table::expands, {"source", "target"}},
      {write_statements::references, Table::references, {"source", "target"}},
      {write_statements::fresh_content, Table::content, {"id"}},
      {write_statements::fresh_layer, Table::layer, {"id"}},
      {write_statements::create_statement(Table::contains), Table::contains, {"layer", "content"}},
      {write_statements::create_statement(Table::connected), Table::connected, {"from", "to"}},
      {write_statements::create_statement(Table::expands), Table::expands, {"source", "target"}},
      {write_statements::create_statement(Table::references), Table::references, {"source", "target"}},
      {write_statements::update_statement(Table::contains), Table::contains, {"layer", "content"}},
      {write_statements::update_statement(Table::connected), Table::connected, {"from", "to"}},
      {write_statements::update_statement(Table::expands), Table::expands, {"source", "target"}},
      {write_statements::update_statement(Table::references), Table::references, {"source", "target"}},
      {write_statements::delete_layer, std::nullopt, {"id"}},
      {write_statements::delete_content, std::nullopt, {"id"}},
      {write_statements::write_revision, std::nullopt, {"target"}},
      {write_statements::update_revision, std::nullopt, {"target"}},
      {write_statements::read_revision, std::nullopt, {"target"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.statement);
    EngineParameters parameters;
    if (each.writes) {
      const auto element = std::ranges::find(elements, *each.writes, &IndexElement::table);
      ASSERT_NE(element, elements.end());
      parameters.emplace("id", std::make_unique<lbug::common::Value>(element->id));
      if (schema::is_relationship(element->table)) {
        parameters.emplace(each.keys.at(0), std::make_unique<lbug::common::Value>(element->from));
        parameters.emplace(each.keys.at(1), std::make_unique<lbug::common::Value>(element->to));
      }
      const auto names = schema::property_names(element->table);
      for (std::size_t i = 0; i < names.size(); ++i) {
        parameters.emplace(std::string(names[i]), schema::engine_value(element->properties.at(i)));
      }
      parameters.emplace("targets", schema::published_targets(std::vector{thread5}));
    } else {
      for (const auto& key : each.keys)
        parameters.emplace(key, std::make_unique<lbug::common::Value>(std::string("thread:5")));
      if (each.statement == write_statements::write_revision || each.statement == write_statements::update_revision) {
        parameters.emplace("revision", std::make_unique<lbug::common::Value>(std::int64_t{1}));
      }
    }
    auto explained = statements_->execute(fmt::format("EXPLAIN {}", each.statement), std::move(parameters));
    ASSERT_TRUE(explained) << explained.error().full();
    std::string plan;
    while ((*explained)->hasNext()) plan += (*explained)->getNext()->toString();
    for (const auto& key : each.keys) EXPECT_NE(plan.find("Key: $" + key), std::string::npos) << key << '\n' << plan;
  }
}

// A relationship between two nodes there is set by walking its first end's
// relationships: no node table is read whole, which the merge does (its
// cost grows with the index).
TEST_F(IndexWrites, ARelationshipIsSetFromItsEndsWithoutReadingATableWhole) {
  publish(first_publication(), {thread5}, thread5, 1);
  const auto elements = schema::publication_elements(first_publication());
  for (const auto table : {Table::contains, Table::connected, Table::expands, Table::references}) {
    SCOPED_TRACE(schema::table_name(table));
    const auto element = std::ranges::find(elements, table, &IndexElement::table);
    ASSERT_NE(element, elements.end());
    const auto bind = [&] {
      EngineParameters parameters;
      const auto [from, to] = std::pair{table == Table::contains    ? "layer"
                                        : table == Table::connected ? "from"
                                                                    : "source",
                                        table == Table::contains    ? "content"
                                        : table == Table::connected ? "to"
                                                                    : "target"};
      parameters.emplace("id", std::make_unique<lbug::common::Value>(element->id));
      parameters.emplace(from, std::make_unique<lbug::common::Value>(element->from));
      parameters.emplace(to, std::make_unique<lbug::common::Value>(element->to));
      const auto names = schema::property_names(table);
      for (std::size_t i = 0; i < names.size(); ++i) {
        parameters.emplace(std::string(names[i]), schema::engine_value(element->properties.at(i)));
      }
      parameters.emplace("targets", schema::published_targets(std::vector{thread6}));
      return parameters;
    };
    const auto statement = write_statements::update_statement(table);
    auto explained = statements_->execute(fmt::format("EXPLAIN {}", statement), bind());
    ASSERT_TRUE(explained) << explained.error().full();
    std::string plan;
    while ((*explained)->hasNext()) plan += (*explained)->getNext()->toString();
    std::size_t scans = 0;
    for (auto at = plan.find("SCAN_NODE_TABLE"); at != std::string::npos; at = plan.find("SCAN_NODE_TABLE", at + 1)) {
      EXPECT_TRUE(at >= 12 && plan.compare(at - 12, 12, "PRIMARY_KEY_") == 0) << plan;
      ++scans;
    }
    EXPECT_EQ(scans, 2u) << plan;

    // It answers the relationship it set, and nothing for one not there.
    begin();
    auto set = statements_->execute(statement, bind());
    ASSERT_TRUE(set) << set.error().full();
    EXPECT_TRUE((*set)->hasNext());
    auto missing = bind();
    missing.insert_or_assign("id", std::make_unique<lbug::common::Value>(std::string("nowhere")));
    auto none = statements_->execute(statement, std::move(missing));
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_FALSE((*none)->hasNext());
    ASSERT_TRUE(exec(*connection_, "ROLLBACK"));
  }
}

std::string_view merge_text(Table table) {
  switch (table) {
    case Table::contains:
      return write_statements::contains;
    case Table::connected:
      return write_statements::connected;
    case Table::expands:
      return write_statements::expands;
    default:
      return write_statements::references;
  }
}

bool holds_text(const std::vector<std::string>& held, std::string_view text) {
  return std::ranges::find(held, text) != held.end();
}

bool is_look_up(const std::string& text) { return text.starts_with("MATCH (n:Content {id: $k0}) RETURN 0 AS slot"); }

TEST_F(IndexWrites, EachStatementIsPreparedOncePerConnection) {
  // Into an empty index: every node is new, so the publication is one
  // look-up of its nodes and one statement that creates them all with
  // every relationship.
  publish(first_publication(), {thread5}, thread5, 1);
  ASSERT_TRUE(read_revision(*statements_, thread5));
  auto held = statements_->held();
  ASSERT_EQ(held.size(), 5u);
  EXPECT_EQ(std::ranges::count_if(held, is_look_up), 1);
  // New nodes are created with their key alone and then set: created with
  // every value at once, they make the engine's data file grow much faster.
  EXPECT_EQ(std::ranges::count_if(
                held, [](const std::string& text) { return text.starts_with("CREATE (v0:Content {id: $k0}), "); }),
            1);
  EXPECT_TRUE(holds_text(held, write_statements::write_revision));
  EXPECT_TRUE(holds_text(held, write_statements::update_revision));
  EXPECT_TRUE(holds_text(held, write_statements::read_revision));

  // Published again, nodes there are matched and set, and relationships
  // between them set with the statements whose plans are checked above,
  // each prepared once however often it runs. Each time under one more
  // target, which every element still lacks, so that none is known to be
  // held already.
  const auto republish = [&](SearchIndexRevision from, SearchIndexRevision to) {
    for (SearchIndexRevision revision = from; revision < to; ++revision) {
      const auto more = static_cast<std::int64_t>(revision) * 10;
      publish(second_publication(), {thread6, SearchTarget::thread(ThreadId::unchecked(more))}, thread6, revision);
      publish(first_publication(), {thread5, SearchTarget::thread(ThreadId::unchecked(more + 1))}, thread5, revision);
      ASSERT_TRUE(read_revision(*statements_, thread5));
    }
  };
  republish(2, 6);
  held = statements_->held();
  for (const auto table : {Table::contains, Table::connected, Table::expands, Table::references}) {
    EXPECT_TRUE(holds_text(held, write_statements::update_statement(table))) << schema::table_name(table);
    EXPECT_FALSE(holds_text(held, merge_text(table))) << schema::table_name(table);
  }
  // Each publication's look-up, and its write with its nodes new and there;
  // published again, only member 999, never there, is looked up.
  EXPECT_EQ(std::ranges::count_if(held, is_look_up), 2);
  EXPECT_TRUE(holds_text(held, "MATCH (n:Content {id: $k4}) RETURN 4 AS slot"));
  EXPECT_EQ(statements_->size(), 14u);
  republish(6, 10);
  EXPECT_EQ(statements_->held(), held);

  // A statement the engine refuses is reported and not kept.
  const auto refused = statements_->execute("MATCH (n:Nowhere) RETURN n", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().brief(), "prepare MATCH (n:Nowhere) RETURN n");
  EXPECT_EQ(statements_->size(), 14u);
}

// Texts that follow a publication's shape are bounded per connection; once
// the bound is reached, a publication of a new shape is written with the
// fixed statements, and one of a known shape still with its own.
TEST_F(IndexWrites, ShapedStatementsAreBoundedPerConnection) {
  publish(second_publication(), {thread6}, thread6, 1);
  const auto known = statements_->held();
  for (std::size_t i = 0; statements_->admits_shape(fmt::format("RETURN {}", i)); ++i) {
    ASSERT_LT(i, PreparedStatements::shapes_held);
  }
  for (const auto& text : known) EXPECT_TRUE(statements_->admits_shape(text)) << "a held text is always admitted";
  EXPECT_FALSE(statements_->admits_shape("RETURN -1"));

  publish(first_publication(), {thread5}, thread5, 1);
  EXPECT_TRUE(holds_text(statements_->held(), write_statements::fresh_content));
  EXPECT_EQ(std::ranges::count_if(statements_->held(), is_look_up), 1);
}

// What a connection knows the index to hold spares a republication the
// writes of elements it would leave as they are; it must never leave the
// index other than writing everything would. Each case runs once on a
// connection that knows (as the worker's does) and once on one that
// forgets everything, each on a store of its own, and both indexes must be
// the same, and what the last publication's elements say.
class KnownElements : public ::testing::Test {
 protected:
  struct Store {
    Store(const std::filesystem::path& path, bool knows) {
      lbug::main::SystemConfig config;
      config.bufferPoolSize = 64u << 20;
      config.maxNumThreads = 1;
      database = std::make_unique<lbug::main::Database>(path.string(), config);
      connection = std::make_unique<lbug::main::Connection>(database.get());
      EXPECT_TRUE(schema::create(*connection));
      statements = std::make_unique<PreparedStatements>(*connection);
      if (!knows) statements->adopt_published(std::make_unique<PublishedElements>(0));
    }

    void publish(const AcceptedGraphPublication& publication, std::vector<SearchTarget> targets) {
      ASSERT_TRUE(exec(*connection, "BEGIN TRANSACTION"));
      auto applied = apply_closure(*statements, targets, publication);
      ASSERT_TRUE(applied) << applied.error().full();
      ASSERT_TRUE(commit_revision(*statements, targets.front(), ++revision));
    }
    void remove(const AcceptedGraphPublication& publication) {
      ASSERT_TRUE(exec(*connection, "BEGIN TRANSACTION"));
      ASSERT_TRUE(remove_closure(*statements, publication));
      ASSERT_TRUE(commit_revision(*statements, thread5, ++revision));
    }
    // Applied, then rolled back by `end`.
    void abandon(const AcceptedGraphPublication& publication, std::vector<SearchTarget> targets,
                 const std::function<void(Store&)>& end) {
      ASSERT_TRUE(exec(*connection, "BEGIN TRANSACTION"));
      ASSERT_TRUE(apply_closure(*statements, targets, publication));
      end(*this);
      ASSERT_FALSE(exec(*connection, "COMMIT")) << "the transaction was still open";
    }

    std::unique_ptr<lbug::main::Database> database;
    std::unique_ptr<lbug::main::Connection> connection;
    std::unique_ptr<PreparedStatements> statements;
    SearchIndexRevision revision = 0;
  };

  TempDir dir_{"vostrek-known-elements"};
};

// The first publication with node 2 retitled, its placement moved, the
// edge between 3 and 2 a draft and the expand relabelled.
AcceptedGraphPublication changed_first_publication() {
  auto publication = first_publication();
  auto& laid_out = publication.layers.at(0);
  laid_out.nodes.at(0).title = "two, changed";
  laid_out.layer.layout->placements.at(0).x = 9.0;
  laid_out.edges.at(0).state = RecordState::draft;
  laid_out.actions.at(0).label = "changed";
  return publication;
}

// Interaction 300 with an expand of layer 11, which only the first
// publication holds.
AcceptedGraphPublication reaching_publication() {
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(300);
  publication.interaction = node(300, "reaching");
  publication.root_action = navigate(62, 300, NavigateRelation::expand, 11);
  return publication;
}

TEST_F(KnownElements, NoRepublicationLeavesTheIndexOtherThanWritingEverything) {
  struct Case {
    const char* name;
    std::function<void(Store&)> steps;
    AcceptedGraphPublication last;  // what the index must hold at the end
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"published again unchanged",
       [](Store& s) {
         s.publish(first_publication(), {thread5, project7});
         s.publish(first_publication(), {thread5, project7});
       },
       first_publication(),
       {"project:7", "thread:5"}},
      {"published again with changed elements",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.publish(changed_first_publication(), {thread5});
       },
       changed_first_publication(),
       {"thread:5"}},
      {"published again with the first values back",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.publish(changed_first_publication(), {thread5});
         s.publish(first_publication(), {thread5});
       },
       first_publication(),
       {"thread:5"}},
      {"published again under one more target",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.publish(first_publication(), {thread6});
       },
       first_publication(),
       {"thread:5", "thread:6"}},
      // Removing the second takes node 2 and everything of the first on it.
      {"published again after a removal took some of its elements",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.publish(second_publication(), {thread5});
         s.remove(second_publication());
         s.publish(first_publication(), {thread5});
       },
       first_publication(),
       {"thread:5"}},
      {"changed, rolled back, and published changed",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.abandon(changed_first_publication(), {thread5},
                   [](Store& s) { ASSERT_TRUE(rollback_write(*s.statements)); });
         s.publish(changed_first_publication(), {thread5});
       },
       changed_first_publication(),
       {"thread:5"}},
      {"changed, ended by a statement that fails, and published changed",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.abandon(changed_first_publication(), {thread5}, [](Store& s) {
           EngineParameters duplicate;
           duplicate.emplace("id", std::make_unique<lbug::common::Value>(std::string("content:1")));
           ASSERT_FALSE(s.statements->execute("CREATE (:Content {id: $id})", std::move(duplicate)));
         });
         s.publish(changed_first_publication(), {thread5});
       },
       changed_first_publication(),
       {"thread:5"}},
      {"changed, ended by another job's failing read, and published changed",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.abandon(changed_first_publication(), {thread5}, [](Store& s) {
           EngineParameters text;
           text.emplace("x", std::make_unique<lbug::common::Value>(std::string("not a number")));
           ASSERT_FALSE(worker_rows_with(*s.connection, "RETURN CAST($x AS INT64)", std::move(text)));
           release_prepared_statements();
         });
         s.publish(changed_first_publication(), {thread5});
       },
       changed_first_publication(),
       {"thread:5"}},
  };
  int store = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store knowing(dir_ / fmt::format("store{}", store++), true);
    Store forgetting(dir_ / fmt::format("store{}", store++), false);
    c.steps(knowing);
    c.steps(forgetting);
    const auto held = read_index(*knowing.connection);
    EXPECT_EQ(held, read_index(*forgetting.connection));
    EXPECT_EQ(held, expected_index(schema::publication_elements(c.last), c.targets));
  }
}

// A relationship whose end the index lacks is not written; once another
// publication brings the end, publishing it again writes it.
TEST_F(KnownElements, ARelationshipWithoutItsEndIsWrittenOnceTheEndArrives) {
  Store knowing(dir_ / "knowing", true);
  Store forgetting(dir_ / "forgetting", false);
  for (auto* s : {&knowing, &forgetting}) {
    s->publish(reaching_publication(), {thread6});
    EXPECT_EQ(ids(read_index(*s->connection)), std::vector<std::string>{"content:300"});
    s->publish(first_publication(), {thread5});
    s->publish(reaching_publication(), {thread6});
  }
  const auto held = read_index(*knowing.connection);
  EXPECT_EQ(held, read_index(*forgetting.connection));
  EXPECT_EQ(std::ranges::count(ids(held), "action:62"), 1);
}

// Writing a small publication in a look-up and one statement must leave
// exactly what a statement per element leaves: every case runs on a store
// whose connection may prepare shaped texts and on one whose bound is
// already reached, and both indexes are compared element by element.
TEST_F(KnownElements, OneStatementPerPublicationLeavesWhatAStatementPerElementLeaves) {
  const auto exhaust = [](Store& s) {
    for (std::size_t i = 0; s.statements->admits_shape(fmt::format("RETURN {}", i)); ++i) {
    }
  };
  struct Case {
    const char* name;
    std::function<void(Store&)> steps;
  };
  const std::vector<Case> cases = {
      {"every kind, new",
       [](Store& s) {
         s.publish(first_publication(), {thread5, project7});
       }},
      // Node 2 is there already, member 999 never is, edge 31 joins a new
      // node to an old one.
      {"sharing a node",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.publish(second_publication(), {thread6});
       }},
      {"changed values and more targets",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.publish(changed_first_publication(), {thread5, thread6});
         s.publish(first_publication(), {project7});
       }},
      {"an action to a layer not there, then there",
       [](Store& s) {
         s.publish(reaching_publication(), {thread6});
         s.publish(first_publication(), {thread5});
         s.publish(reaching_publication(), {thread6});
       }},
      // Nodes that nothing has written yet: their relationships are merged
      // rather than created, with the same outcome.
      {"nodes there without values",
       [](Store& s) {
         ASSERT_TRUE(exec(*s.connection, "CREATE (:Content {id: 'content:2'}), (:Layer {id: 'layer:11'})"));
         s.publish(first_publication(), {thread5});
       }},
      // Edge 32 and action 43 join nodes there already.
      {"a new relationship between nodes there",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         auto more = first_publication();
         more.layers.at(0).edges.push_back(edge(32, 2, 3));
         more.layers.at(0).actions.push_back(navigate(43, 3, NavigateRelation::expand, 11));
         s.publish(more, {thread5, thread6});
       }},
      {"published again unchanged",
       [](Store& s) {
         s.publish(first_publication(), {thread5, project7});
         s.publish(first_publication(), {thread5, project7});
         s.publish(second_publication(), {project7});
       }},
      {"after a removal",
       [](Store& s) {
         s.publish(first_publication(), {thread5});
         s.publish(second_publication(), {thread5});
         s.remove(first_publication());
         s.publish(second_publication(), {thread6});
         s.publish(first_publication(), {thread6});
       }},
      {"applied twice in one write",
       [](Store& s) {
         ASSERT_TRUE(exec(*s.connection, "BEGIN TRANSACTION"));
         ASSERT_TRUE(apply_closure(*s.statements, std::vector{thread5}, first_publication()));
         ASSERT_TRUE(apply_closure(*s.statements, std::vector{thread6}, second_publication()));
         ASSERT_TRUE(apply_closure(*s.statements, std::vector{thread5}, changed_first_publication()));
         ASSERT_TRUE(commit_revision(*s.statements, thread5, ++s.revision));
       }},
  };
  int store = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool knows : {true, false}) {
      Store shaped(dir_ / fmt::format("store{}", store++), knows);
      Store fixed(dir_ / fmt::format("store{}", store++), knows);
      exhaust(fixed);
      c.steps(shaped);
      c.steps(fixed);
      const auto held = read_index(*shaped.connection);
      EXPECT_FALSE(held.empty());
      EXPECT_EQ(held, read_index(*fixed.connection));
      EXPECT_GT(std::ranges::count_if(shaped.statements->held(), is_look_up), 0);
      EXPECT_EQ(std::ranges::count_if(fixed.statements->held(), is_look_up), 0);
    }
  }
}

}  // namespace search_index_writes_test
}  // namespace vostrek::graph_server::search_index
