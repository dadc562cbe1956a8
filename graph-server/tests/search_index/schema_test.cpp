// The index's tables on a real database, and the elements a publication
// turns into: their identities, their property values and the engine types
// those values take, checked against the columns the engine reports.
#include "fixtures/index_records.h"
#include "graph_server/search_index/schema.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/edge.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server::search_index::schema {

// Readable failures for whole element lists.
void PrintTo(const IndexElement& element, std::ostream* out) {
  *out << table_name(element.table) << ' ' << element.id;
  // Only relationships have ends, so a node element prints its table name, id and properties
  // without the arrow that would otherwise join two empty texts.
  if (is_relationship(element.table)) *out << ' ' << element.from << "->" << element.to;
  const auto names = property_names(element.table);
  // The loop runs over the values rather than the names, so an element that carries too many
  // values still prints: each one past the last column name is labelled "?" instead of being read
  // from beyond the list.
  for (std::size_t i = 0; i < element.properties.size(); ++i) {
    *out << (i < names.size() ? names[i] : "?") << '=';
    std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          // The suffixes keep alternatives apart that would otherwise print alike: the double 2.0
          // comes out as 2d and the integer 2 as 2i. Whatever is not named here falls into the
          // last branch, so a new non-integer alternative of the property variant needs its own
          // branch.
          if constexpr (std::is_same_v<V, NullInt64>) {
            *out << "null";
          } else if constexpr (std::is_same_v<V, std::string>) {
            *out << '"' << value << '"';
          } else if constexpr (std::is_same_v<V, double>) {
            *out << value << 'd';
          } else if constexpr (std::is_same_v<V, bool>) {
            *out << (value ? "true" : "false");
          } else {
            *out << value << 'i';
          }
        },
        element.properties[i]);
    *out << ' ';
  }
}

namespace search_index_schema_test {

using namespace graph;
using vostrek::graph_server::testing::navigate;
using vostrek::graph_server::testing::node;
using vostrek::testing::TempDir;

// Starts from a navigate action that has both a relation and a target layer, so that the kind
// alone can be the reason why the result is not indexed.
GraphAction of_kind(std::int64_t id, ActionKind kind) {
  auto out = navigate(id, 2, NavigateRelation::expand, 11);
  out.kind = kind;
  return out;
}

// Layer 10 is laid out and lists node 2 twice (with two placements for it,
// the first counting) and node 3 without a placement; layer 11 has no
// layout. Of the actions only 40, 41 and the root action 60 are indexed.
AcceptedGraphPublication small_publication() {
  // Nodes are numbered from 1, layers from 10, the edge is 30 and actions start at 40, so an
  // element built from the wrong kind of record shows up in its id.
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(1);
  publication.interaction = node(1, "ask", RecordState::stopped);
  publication.root_layer_id = LayerId::unchecked(10);

  ResolvedLayer laid_out;
  laid_out.layer.id = LayerId::unchecked(10);
  // The position in this list becomes both member_order and a part of the membership id. Node 2 at
  // positions 0 and 2 therefore gives membership:10:0:2 and membership:10:2:2, two relationships
  // between the same ends.
  laid_out.layer.nodes = {NodeId::unchecked(2), NodeId::unchecked(3), NodeId::unchecked(2)};
  laid_out.layer.layout = LayerLayout{.version = 2,
                                      .placements = {{NodeId::unchecked(2), 1.5, -2.25}, {NodeId::unchecked(2), 9, 9}},
                                      .edge_shape = std::nullopt,
                                      .edge_routes = {}};
  laid_out.layer.state = RecordState::accepted;
  // Two records stand behind the three list entries. Content elements come from these records, so
  // node 2 appears once as content although it is a member twice.
  laid_out.nodes = {node(2, "two"), node(3, "three", RecordState::draft)};
  // The endpoints run from 3 to 2, against the numeric order, so a swapped or sorted pair would be
  // noticed in edge:30.
  laid_out.edges = {GraphEdge{.id = EdgeId::unchecked(30),
                              .endpoints = {NodeId::unchecked(3), NodeId::unchecked(2)},
                              .state = RecordState::stopped}};

  // Action 40 fills every optional text, while 41 leaves out source layer, icon and description,
  // which must then come out as empty text and not as null.
  auto expands = navigate(40, 2, NavigateRelation::expand, 11);
  expands.source_layer_id = LayerId::unchecked(10);
  expands.variant = ActionVariant::Kind::card;
  expands.icon = "arrow.right";
  expands.description = "open the detail";
  auto references = navigate(41, 3, NavigateRelation::reference, 10);
  references.variant = ActionVariant::from_text("hero");
  references.state = RecordState::draft;
  // After 40 and 41, each action misses one condition: 42 has no relation, 43 has no target layer,
  // and 44 to 46 are of another kind although they keep both.
  laid_out.actions = {expands,
                      references,
                      navigate(42, 2, std::nullopt, 11),
                      navigate(43, 2, NavigateRelation::expand, std::nullopt),
                      of_kind(44, ActionKind::invoke),
                      of_kind(45, ActionKind::input),
                      of_kind(46, ActionKind::interaction_context)};

  // Without a layout the version becomes a typed null and has_layout false, and the member's x and
  // y fall back to 0.0 with has_xy false. A reader must look at the flag, since 0.0 alone could
  // also be a real position.
  ResolvedLayer bare;
  bare.layer.id = LayerId::unchecked(11);
  bare.layer.nodes = {NodeId::unchecked(4)};
  bare.layer.state = RecordState::draft;
  bare.nodes = {node(4, "four")};

  publication.layers = {laid_out, bare};
  // The root action belongs to the publication and not to a layer's action list. It starts at the
  // interaction, node 1, and leads to the root layer 10.
  publication.root_action = navigate(60, 1, NavigateRelation::expand, 10);
  return publication;
}

// Builds an expected element in one line. Node elements pass empty text for both ends, just as the
// elements under test hold them.
IndexElement element(Table table, std::string id, std::string from, std::string to,
                     std::vector<PropertyValue> properties) {
  return IndexElement{
      .table = table, .id = std::move(id), .from = std::move(from), .to = std::move(to), .properties = properties};
}

TEST(SchemaElements, APublicationGivesEveryIndexedElementInWriteOrder) {
  using T = Table;
  const std::string s;  // the empty text of an absent optional
  // All nodes stand before the first relationship, because a relationship needs both its ends in
  // the store. Going layer by layer would not do: action:40 belongs to layer 10 but ends at
  // layer:11. Within the relationships each layer gives its memberships, then edges, then actions,
  // and the root action closes the list.
  const std::vector<IndexElement> expected = {
      element(T::content, "content:1", s, s, {"note", "doc.text", "ask", "detail of ask", "stopped"}),
      element(T::layer, "layer:10", s, s, {"accepted", std::int64_t{2}, true}),
      element(T::content, "content:2", s, s, {"note", "doc.text", "two", "detail of two", "accepted"}),
      element(T::content, "content:3", s, s, {"note", "doc.text", "three", "detail of three", "draft"}),
      element(T::layer, "layer:11", s, s, {"draft", NullInt64{}, false}),
      element(T::content, "content:4", s, s, {"note", "doc.text", "four", "detail of four", "accepted"}),
      element(T::contains, "membership:10:0:2", "layer:10", "content:2", {std::int64_t{0}, 1.5, -2.25, true}),
      element(T::contains, "membership:10:1:3", "layer:10", "content:3", {std::int64_t{1}, 0.0, 0.0, false}),
      element(T::contains, "membership:10:2:2", "layer:10", "content:2", {std::int64_t{2}, 1.5, -2.25, true}),
      element(T::connected, "edge:30", "content:3", "content:2", {"stopped"}),
      element(T::expands, "action:40", "content:2", "layer:11",
              {"layer:10", "go 40", "card", "arrow.right", "open the detail", "expand", "accepted"}),
      element(T::references, "action:41", "content:3", "layer:10", {s, "go 41", "hero", s, s, "reference", "draft"}),
      element(T::contains, "membership:11:0:4", "layer:11", "content:4", {std::int64_t{0}, 0.0, 0.0, false}),
      element(T::expands, "action:60", "content:1", "layer:10", {s, "go 60", "pill", s, s, "expand", "accepted"}),
  };
  // Comparing the whole vector checks the order, the values and the absence of actions 42 to 46 at
  // once.
  EXPECT_EQ(publication_elements(small_publication()), expected);
}

TEST(SchemaElements, OnlyNavigateActionsWithARelationAndATargetLayerAreIndexed) {
  // Table and indexed are separate expectations because an action can have a table to be deleted
  // from and still give no element: an expand without a target layer maps to the expands table but
  // is not written.
  struct Case {
    GraphAction action;
    std::optional<Table> table;  // what removal deletes by
    bool indexed;
  };
  const Case cases[] = {
      {navigate(1, 2, NavigateRelation::expand, 3), Table::expands, true},
      {navigate(1, 2, NavigateRelation::reference, 3), Table::references, true},
      {navigate(1, 2, NavigateRelation::expand, std::nullopt), Table::expands, false},
      {navigate(1, 2, std::nullopt, 3), std::nullopt, false},
      {of_kind(1, ActionKind::invoke), std::nullopt, false},
      {of_kind(1, ActionKind::input), std::nullopt, false},
      {of_kind(1, ActionKind::interaction_context), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("kind {} relation {} target {}", to_string(c.action.kind),
                             c.action.relation ? to_string(*c.action.relation) : "none",
                             c.action.target_layer_id.has_value()));
    EXPECT_EQ(action_table(c.action), c.table);
    // The element is missing whenever the table is, but not the other way round, as the third case
    // shows.
    EXPECT_EQ(action_element(c.action).has_value(), c.indexed);
  }
}

TEST(SchemaElements, NamedPropertiesAndNamedVariants) {
  auto action = navigate(7, 2, NavigateRelation::reference, 3);
  // The named kinds come out as their own words, and a free text passes through with its capitals
  // and quotation marks intact.
  const std::pair<ActionVariant, std::string> variants[] = {{ActionVariant::Kind::chip, "chip"},
                                                            {ActionVariant::Kind::pill, "pill"},
                                                            {ActionVariant::Kind::wide, "wide"},
                                                            {ActionVariant::Kind::card, "card"},
                                                            {ActionVariant::from_text("Hero \"x\""), "Hero \"x\""}};
  for (const auto& [variant, text] : variants) {
    action.variant = variant;
    // Dereferencing the optional element relies on action 7 being indexable, which its kind,
    // relation and target layer ensure for every variant.
    EXPECT_EQ(action_element(action)->property("variant"), PropertyValue(text));
  }
  EXPECT_EQ(action_element(action)->property("relation"), PropertyValue(std::string("reference")));
  // A name that the element's table does not have is a programming error and throws, so a misspelt
  // property cannot pass as an empty value.
  EXPECT_THROW((void)content_element(node(1, "x")).property("variant"), std::logic_error);
}

TEST(SchemaTargets, TextAndJsonFormsAndTheEngineList) {
  const std::vector<SearchTarget> targets = {SearchTarget::project(ProjectId::unchecked(7)),
                                             SearchTarget::thread(ThreadId::unchecked(-5)),
                                             SearchTarget::thread(ThreadId::unchecked(12))};
  EXPECT_EQ(target_texts(targets), (std::vector<std::string>{"project:7", "thread:-5", "thread:12"}));
  EXPECT_EQ(targets[0].to_json().dump(), R"({"project":7})");
  EXPECT_EQ(targets[1].to_json().dump(), R"({"thread":-5})");

  const auto list = published_targets(targets);
  EXPECT_EQ(list->getDataType().toString(), "STRING[]");
  // Stops the test when the count is wrong, since the next line reads the child at index 1.
  ASSERT_EQ(lbug::common::NestedVal::getChildrenSize(list.get()), 3u);
  EXPECT_EQ(lbug::common::NestedVal::getChildVal(list.get(), 1)->getValue<std::string>(), "thread:-5");
  // An empty list has no child from which a type could be taken, yet it has to be STRING[] to fit
  // the published_targets column.
  EXPECT_EQ(published_targets({})->getDataType().toString(), "STRING[]");
}

TEST(SchemaWire, StringEncodingsAsPlainTextAndEverythingElseRefused) {
  EXPECT_EQ(wire(RecordState::draft), "draft");
  EXPECT_EQ(wire(RecordState::accepted), "accepted");
  EXPECT_EQ(wire(RecordState::stopped), "stopped");
  // Decoded, not unquoted: escapes come back as the characters they stand for.
  EXPECT_EQ(wire(ActionVariant::from_text("a\"b\\c")), "a\"b\\c");

  // A number has a JSON form but not a string one, so wire gives an error that quotes the encoding
  // it met instead of turning 5 into the text "5".
  const auto number = wire(std::int64_t{5});
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().full(), "expected a string encoding, got 5");
  // An edge encodes as a JSON object, which is refused the same way; the message carries the
  // object's complete JSON text.
  const auto edge = wire(
      GraphEdge{.id = EdgeId::unchecked(3), .endpoints = {NodeId::unchecked(1), NodeId::unchecked(2)}, .state = {}});
  ASSERT_FALSE(edge);
  EXPECT_EQ(
      edge.error().full(),
      "expected a string encoding, got " +
          json::write_text(GraphEdge{
              .id = EdgeId::unchecked(3), .endpoints = {NodeId::unchecked(1), NodeId::unchecked(2)}, .state = {}}));
}

// One table as the engine reports it.
struct TableShape {
  std::string type;                                          // NODE or REL
  std::vector<std::pair<std::string, std::string>> columns;  // name, type, in order
  std::string from, to;                                      // REL only
};

// Keeps each test's engine small: 64u << 20 is 67,108,864 bytes of buffer pool, with a single
// worker thread. The connection holds a plain pointer to the database, so callers declare the
// database first and let it outlive the connection.
std::unique_ptr<lbug::main::Database> open_database(const std::filesystem::path& path) {
  lbug::main::SystemConfig config;
  config.bufferPoolSize = 64u << 20;
  config.maxNumThreads = 1;
  return std::make_unique<lbug::main::Database>(path.string(), config);
}

// Runs a statement and returns each value in its text form, so callers compare plain strings. A
// failed statement is reported and gives no rows; the fatal ASSERT macros cannot be used in a
// function that returns a value, which is why the loop tests for success again.
std::vector<std::vector<std::string>> rows(lbug::main::Connection& connection, const std::string& statement) {
  auto result = connection.query(statement);
  EXPECT_TRUE(result->isSuccess()) << statement << ": " << result->getErrorMessage();
  std::vector<std::vector<std::string>> out;
  while (result->isSuccess() && result->hasNext()) {
    auto tuple = result->getNext();
    auto& row = out.emplace_back();
    for (std::uint32_t i = 0; i < tuple->len(); ++i) row.push_back(tuple->getValue(i)->toString());
  }
  return out;
}

// Rebuilds the schema from the engine's own catalog calls: the list of tables, then the columns of
// each, then the two ends of each relationship table. Nothing here comes from the statements under
// test.
std::map<std::string, TableShape> read_tables(lbug::main::Connection& connection) {
  std::map<std::string, TableShape> out;
  for (const auto& table : rows(connection, "CALL show_tables() RETURN name, type")) {
    auto& shape = out[table[0]];
    shape.type = table[1];
    for (const auto& column : rows(connection, "CALL table_info('" + table[0] + "') RETURN name, type")) {
      shape.columns.emplace_back(column[0], column[1]);
    }
    if (shape.type == "REL") {
      const auto ends = rows(connection, "CALL show_connection('" + table[0] + "') RETURN *");
      // The ends are filled in only when the engine reports exactly one pair. Otherwise they stay
      // empty and fail the comparison with the expected tables.
      if (ends.size() == 1) {
        shape.from = ends[0][0];
        shape.to = ends[0][1];
      }
    }
  }
  return out;
}

TEST(SchemaCreate, MakesTheSevenTablesWithTheirColumnsOnAFreshDatabase) {
  TempDir dir("vostrek-schema");
  auto database = open_database(dir / "store");
  lbug::main::Connection connection(database.get());
  ASSERT_TRUE(create(connection)) << "fresh database";

  using Columns = std::vector<std::pair<std::string, std::string>>;
  // EXPANDS and REFERENCES share one column list and differ just in name, so a column added to one
  // has to be added to the other.
  const auto action_columns = Columns{{"id", "STRING"},
                                      {"source_layer_id", "STRING"},
                                      {"label", "STRING"},
                                      {"variant", "STRING"},
                                      {"icon", "STRING"},
                                      {"description", "STRING"},
                                      {"relation", "STRING"},
                                      {"state", "STRING"},
                                      {"published_targets", "STRING[]"}};
  // Column order counts, since the shapes are compared as vectors. IndexRevision stands apart: it
  // is keyed by target and has neither an id nor a published_targets column.
  const std::map<std::string, TableShape> expected = {
      {"Content",
       {"NODE",
        {{"id", "STRING"},
         {"kind", "STRING"},
         {"icon", "STRING"},
         {"title", "STRING"},
         {"detail", "STRING"},
         {"state", "STRING"},
         {"published_targets", "STRING[]"}},
        "",
        ""}},
      {"Layer",
       {"NODE",
        {{"id", "STRING"},
         {"state", "STRING"},
         {"layout_version", "INT64"},
         {"has_layout", "BOOL"},
         {"published_targets", "STRING[]"}},
        "",
        ""}},
      {"CONNECTED",
       {"REL", {{"id", "STRING"}, {"state", "STRING"}, {"published_targets", "STRING[]"}}, "Content", "Content"}},
      {"CONTAINS",
       {"REL",
        {{"id", "STRING"},
         {"member_order", "INT64"},
         {"x", "DOUBLE"},
         {"y", "DOUBLE"},
         {"has_xy", "BOOL"},
         {"published_targets", "STRING[]"}},
        "Layer",
        "Content"}},
      {"EXPANDS", {"REL", action_columns, "Content", "Layer"}},
      {"REFERENCES", {"REL", action_columns, "Content", "Layer"}},
      {"IndexRevision", {"NODE", {{"target", "STRING"}, {"revision", "INT64"}}, "", ""}},
  };
  const auto tables = read_tables(connection);
  // Equal sizes, together with every expected name being found below, also rule out additional
  // tables.
  ASSERT_EQ(tables.size(), expected.size());
  for (const auto& [name, shape] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tables.contains(name));
    const auto& seen = tables.at(name);
    EXPECT_EQ(seen.type, shape.type);
    EXPECT_EQ(seen.columns, shape.columns);
    EXPECT_EQ(seen.from, shape.from);
    EXPECT_EQ(seen.to, shape.to);
  }
  // The engine's column is named with a space, hence the backticks.
  const auto keys = rows(connection, "CALL table_info('Content') WHERE `primary key` RETURN name");
  EXPECT_EQ(keys, (std::vector<std::vector<std::string>>{{"id"}}));
}

// What the element functions produce must fit the columns the engine made:
// every property name is a column, every value has the column's type.
TEST(SchemaCreate, EveryElementValueHasItsColumnsType) {
  TempDir dir("vostrek-schema");
  auto database = open_database(dir / "store");
  lbug::main::Connection connection(database.get());
  ASSERT_TRUE(create(connection));
  const auto tables = read_tables(connection);

  // Collects which tables the publication reached, so that the loop cannot pass for a table it
  // never saw.
  std::set<Table> seen_tables;
  for (const auto& element : publication_elements(small_publication())) {
    const auto& columns = tables.at(std::string(table_name(element.table))).columns;
    const auto names = property_names(element.table);
    // The two further columns are id in front and published_targets at the end, neither of which
    // is among an element's properties. For Layer that is 3 names and 5 columns. Stopping here
    // also keeps the index i + 1 below within range.
    ASSERT_EQ(columns.size(), names.size() + 2) << table_name(element.table);
    EXPECT_EQ(columns.front(), (std::pair<std::string, std::string>{"id", "STRING"}));
    EXPECT_EQ(columns.back(), (std::pair<std::string, std::string>{"published_targets", "STRING[]"}));
    ASSERT_EQ(element.properties.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}.{}", table_name(element.table), names[i]));
      EXPECT_EQ(columns[i + 1].first, names[i]);
      // Property i belongs to column i + 1. For layer 11 the layout_version is null, and even that
      // null must report INT64, because an untyped one would not match the column.
      EXPECT_EQ(engine_value(element.properties[i])->getDataType().toString(), columns[i + 1].second);
    }
    seen_tables.insert(element.table);
  }
  // Six is the seven created tables less IndexRevision, which holds revisions and no elements.
  EXPECT_EQ(seen_tables.size(), 6u) << "the publication reaches every content table";
  EXPECT_TRUE(engine_value(NullInt64{})->isNull());
}

TEST(SchemaCreate, AStoreThatHoldsTheTablesIsRefusedAndKeepsThem) {
  TempDir dir("vostrek-schema");
  {
    // The inner scope closes the connection and the database before the same directory is opened
    // again below.
    auto database = open_database(dir / "store");
    lbug::main::Connection connection(database.get());
    ASSERT_TRUE(create(connection));
    auto again = create(connection);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().brief(), "create the Dodovad search schema");
    // The error chain names the step, then the statement that failed, then the engine's own
    // message, whose wording is left open. Naming statements[0] pins that the refusal comes at the
    // very first statement, before anything else is tried.
    EXPECT_TRUE(again.error().full().starts_with(
        "create the Dodovad search schema: Dodovad statement failed: " + std::string(statements[0]) + ": "))
        << again.error().full();
  }
  // Reopened from disk: still refused, and the seven tables are intact.
  auto database = open_database(dir / "store");
  lbug::main::Connection connection(database.get());
  auto reopened = create(connection);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().brief(), "create the Dodovad search schema");
  // Two refused attempts, one of them after reopening, have neither dropped nor added a table.
  EXPECT_EQ(read_tables(connection).size(), 7u);
}

}  // namespace search_index_schema_test
}  // namespace vostrek::graph_server::search_index::schema
