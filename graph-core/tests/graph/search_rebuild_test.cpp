/*
 * Checks how the data for rebuilding the search index is read from a store and how a finished
 * rebuild is recorded. The fixture writes completions through a graph writer, and the tests
 * compare the snapshot read back with the closures and revisions those writes should give. Rows
 * are then edited with plain SQL to reach states such as an unrecorded target or an id of 0. The
 * receipt tests run the other way: they hand in revisions and component versions and read the two
 * bookkeeping tables afterwards. Within a test the steps share one store, so the order of writes,
 * deletes and snapshots matters.
 */
#include "graph/completion/current.h"
#include "graph/interaction_handle.h"
#include "graph/search_rebuild.h"
#include "graph/writer/actions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"

namespace vostrek::graph {
namespace graph_search_rebuild_test {

using testing::outcome;

// Shorthands for expected values. The ids are wrapped without a check, so they can be compared
// with whatever the store returns.
SearchTarget project(std::int64_t id) { return SearchTarget::project(ProjectId::unchecked(id)); }
SearchTarget thread(std::int64_t id) { return SearchTarget::thread(ThreadId::unchecked(id)); }

// Rows no writer produces: checks and keys off for the statements.
std::string damaged(std::string_view statements) {
  return fmt::format(
      "PRAGMA ignore_check_constraints=ON; PRAGMA foreign_keys=OFF; {} PRAGMA ignore_check_constraints=OFF; "
      "PRAGMA foreign_keys=ON;",
      statements);
}

// Supplies one published completion per call to answered(), plus two ways to look at the result:
// the snapshot itself and the raw bookkeeping rows. Thread and project ids are chosen by the
// tests, so an expected order can be read straight from the numbers.
class SearchRebuildTest : public testing::WriterFixture {
 protected:
  // Ids of one completion: the interaction node is what a publication is keyed by, the node and
  // the layer are its content.
  struct Answered {
    NodeId interaction;
    NodeId node;
    LayerId layer;
  };

  // An interaction whose completion drafted one node in one layer; advanced
  // onto that layer unless `advance` is false.
  Answered answered(std::int64_t in_thread, std::optional<std::int64_t> in_project, bool advance = true) {
    // The root of the writer's scope is the interaction node itself, so it serves both as source
    // of the root action and as the id returned to the test.
    GraphWriter writer = agent(interaction(in_thread, in_project));
    const NodeId root = writer.scope().root;
    GraphNode node = submit_node(writer, "answer");
    GraphLayer drafted = layer(writer, layer_draft("response", {node.id}, {}));
    // This action starts at the interaction node, which lies in no layer, hence the empty source
    // layer. It can only be added once the layer exists, because it names the layer's id as its
    // target.
    auto action = run(writer::add_action_with_prepared_icon(writer,
                                                            ActionDraft{.client_key = "root",
                                                                        .source_node_id = root,
                                                                        .source_layer_id = std::nullopt,
                                                                        .kind = ActionKind::navigate,
                                                                        .relation = NavigateRelation::expand,
                                                                        .label = "Answer",
                                                                        .target_layer_id = drafted.id},
                                                            std::nullopt));
    // EXPECT is used here because the fatal ASSERT macros need a function that returns void. The
    // message after it is evaluated only on failure, so error() is not touched when the action
    // succeeded.
    EXPECT_TRUE(action) << action.error().display();
    // Without this step the layer stays a draft result that no completion points to as current,
    // and the snapshot leaves the completion out.
    if (advance) {
      auto moved = run_boxed(
          completion::transition_current(writer, "advance", 0, current_transition::Advance{.layer_id = drafted.id}));
      EXPECT_TRUE(moved) << moved.error().display();
    }
    return {root, node.id, drafted.id};
  }

  GraphResult<SearchIndexRebuildSnapshot> snapshot() { return run(search_index_rebuild_snapshot(db())); }

  // Unwraps the snapshot for tests that expect success. On an error it records a failure and
  // returns an empty snapshot, so a comparison with an empty one still cannot pass unnoticed.
  SearchIndexRebuildSnapshot taken() {
    auto taken = snapshot();
    if (!taken) {
      ADD_FAILURE() << taken.error().display();
      return {};
    }
    return std::move(*taken);
  }

  // Both bookkeeping tables, every column, as one text.
  std::string bookkeeping() {
    // A target row becomes a line such as "thread:1@3 2000-01-01 00:00:00", a version row one such
    // as "engine=old". The ORDER BY clauses make two readings comparable as plain strings.
    std::string out;
    auto connection = db().store().acquire_sync();
    EXPECT_TRUE(connection);
    if (!connection) return out;
    for (std::string_view query :
         {"SELECT target_kind||':'||target_id||'@'||revision||' '||updated_at FROM search_index_targets "
          "ORDER BY target_kind,target_id",
          "SELECT component||'='||version FROM search_index_versions ORDER BY component"}) {
      auto statement = connection->prepare(query);
      EXPECT_TRUE(statement);
      if (!statement) return out;
      for (;;) {
        auto row = statement->step();
        if (!row || !*row) break;
        out += (*row)->get<std::string>(0).value_or("?") + "\n";
      }
    }
    return out;
  }
};

// An empty store and a store with unpublished completions must give the same default snapshot.
// That covers the revisions too: drafting alone records no target.
TEST_F(SearchRebuildTest, CompletionsWithoutCurrentLayerGiveNothing) {
  EXPECT_EQ(taken(), SearchIndexRebuildSnapshot{});
  // Drafted but never advanced, and not even drafted.
  answered(1, std::nullopt, false);
  // Here an agent is opened for thread 2 in project 4 but nothing is submitted, so even a thread
  // with a project adds no entry.
  agent(interaction(2, 4));
  EXPECT_EQ(taken(), SearchIndexRebuildSnapshot{});
}

// A completion in a project has the project as its primary target, while its list of targets names
// both the project and the thread.
TEST_F(SearchRebuildTest, ProjectCompletionPublishesUnderProjectAndThread) {
  const Answered a = answered(5, 3);
  // Advancing has already recorded a revision for the project. Removing it brings up the case
  // where a closure's target has no row.
  sql("DELETE FROM search_index_targets");

  SearchIndexRebuildSnapshot got = taken();
  ASSERT_EQ(got.closures.size(), 1u);
  const auto& closure = got.closures.front();
  EXPECT_EQ(closure.target, project(3));
  EXPECT_EQ(closure.targets, (std::vector<SearchTarget>{project(3), thread(5)}));
  EXPECT_EQ(closure.publication.node_id, a.interaction);
  EXPECT_EQ(closure.publication.interaction.id, a.interaction);
  EXPECT_EQ(closure.publication.root_layer_id, a.layer);
  // Advanced, not yet returned: no completions row, so no root action.
  EXPECT_EQ(closure.publication.root_action, std::nullopt);
  ASSERT_EQ(closure.publication.layers.size(), 1u);
  ASSERT_EQ(closure.publication.layers.front().nodes.size(), 1u);
  EXPECT_EQ(closure.publication.layers.front().nodes.front().id, a.node);
  // The unrecorded primary target starts at 1; the thread has no row of its own.
  EXPECT_EQ(got.revisions, (SearchIndexRevisions{{project(3), 1}}));

  // The thread is inserted first, yet the project is expected first, so the order comes from the
  // snapshot and not from the insert. The recorded 7 replaces the starting value of 1, and the
  // thread now appears because it has a row.
  sql("INSERT INTO search_index_targets(target_kind,target_id,revision,updated_at) VALUES "
      "('thread',5,4,'2024-01-01 00:00:00'),('project',3,7,'2024-01-01 00:00:00')");
  EXPECT_EQ(taken().revisions, (SearchIndexRevisions{{project(3), 7}, {thread(5), 4}}));
}

// The expected order is project 3 before 8, within project 3 thread 5 before 6, and then the
// threads without a project, 9 before 10. Within thread 5 the completion created first comes
// first, although it is advanced last.
TEST_F(SearchRebuildTest, ClosuresComeProjectsFirstThenStandaloneThreads) {
  // Authored out of order; within thread 5 the later completion advances first.
  const Answered standalone_10 = answered(10, std::nullopt);
  const Answered project_8 = answered(4, 8);
  const Answered standalone_9 = answered(9, std::nullopt);
  const Answered project_3_thread_6 = answered(6, 3);
  const Answered first_in_5 = answered(5, 3, false);
  const Answered second_in_5 = answered(5, 3);
  // The writer that drafted this layer ended with answered(), so a second one is opened on the
  // same interaction to advance it after all the others.
  GraphWriter late = agent(first_in_5.interaction);
  ASSERT_TRUE(run_boxed(
      completion::transition_current(late, "advance", 0, current_transition::Advance{.layer_id = first_in_5.layer})));

  SearchIndexRebuildSnapshot got = taken();
  std::vector<NodeId> order;
  for (const auto& closure : got.closures) order.push_back(closure.publication.node_id);
  EXPECT_EQ(order, (std::vector<NodeId>{first_in_5.interaction, second_in_5.interaction, project_3_thread_6.interaction,
                                        project_8.interaction, standalone_9.interaction, standalone_10.interaction}));
  // Three completions were advanced under project 3, which gives revision 3; the other targets saw
  // one advance each. Threads 5 and 6 have no entry since their project is the primary target.
  EXPECT_EQ(got.revisions, (SearchIndexRevisions{{project(3), 3}, {project(8), 1}, {thread(9), 1}, {thread(10), 1}}));

  // Recorded rows first, the added ones after them: sorting puts each in place.
  sql("DELETE FROM search_index_targets; INSERT INTO search_index_targets(target_kind,target_id,revision,updated_at) "
      "VALUES ('thread',99,2,'x'),('thread',10,6,'x')");
  EXPECT_EQ(taken().revisions,
            (SearchIndexRevisions{{project(3), 1}, {project(8), 1}, {thread(9), 1}, {thread(10), 6}, {thread(99), 2}}));
}

// Equality of two snapshots is what tells whether published content changed between two reads, so
// it must hold over unrelated writes and break on a change deep inside a layer.
TEST_F(SearchRebuildTest, SnapshotsAreEqualUntilPublishedContentChanges) {
  const Answered a = answered(1, std::nullopt);
  const SearchIndexRebuildSnapshot first = taken();
  // Taking a snapshot must not itself alter a revision, or this second read would differ.
  EXPECT_EQ(taken(), first);
  // A write that publishes nothing leaves it equal.
  answered(2, std::nullopt, false);
  EXPECT_EQ(taken(), first);

  answered(3, std::nullopt);
  const SearchIndexRebuildSnapshot advanced = taken();
  // Only the closures are compared, because the advance also adds a revision for thread 3 and that
  // alone would make the whole snapshots unequal.
  EXPECT_NE(advanced.closures, first.closures);

  // Publications compare down to the layers' nodes.
  sql(fmt::format("UPDATE nodes SET title='Renamed' WHERE id={}", a.node.value()));
  const SearchIndexRebuildSnapshot renamed = taken();
  // The title was changed with plain SQL, which leaves the revisions alone, so the difference must
  // be found in the publications.
  EXPECT_EQ(renamed.revisions, advanced.revisions);
  EXPECT_NE(renamed.closures, advanced.closures);
}

// One bad row is enough to refuse the whole snapshot; no partial list is returned. The cases share
// a store, so each repair has to undo its damage before the next case starts.
TEST_F(SearchRebuildTest, DamagedStoreFailsTheWholeSnapshot) {
  const Answered a = answered(1, std::nullopt);
  struct Case {
    std::string name;
    std::string damage;
    std::string repair;
    std::string error;
  };
  const std::string insert = "INSERT INTO search_index_targets(target_kind,target_id,revision,updated_at) VALUES ";
  // The first four cases spoil a target row, the last two the completion's state. The final one
  // fails with a "forbidden" error instead of an engine error, because the id is valid but belongs
  // to an ordinary node.
  const std::vector<Case> cases = {
      {"thread id 0", insert + "('thread',0,1,'x');", "DELETE FROM search_index_targets WHERE target_id<=0;",
       "graph engine failed: database returned an invalid search thread"},
      {"negative project id", insert + "('project',-2,1,'x');", "DELETE FROM search_index_targets WHERE target_id<=0;",
       "graph engine failed: database returned an invalid search project"},
      {"unknown kind", insert + "('space',4,1,'x');", "DELETE FROM search_index_targets WHERE target_kind='space';",
       "graph engine failed: database returned an invalid search target kind"},
      {"revision 0", insert + "('project',4,0,'x');", "DELETE FROM search_index_targets WHERE revision<=0;",
       "graph engine failed: database returned an invalid search revision"},
      {"current layer 0",
       fmt::format("UPDATE completion_states SET current_layer_id=0 WHERE interaction_node_id={};",
                   a.interaction.value()),
       fmt::format("UPDATE completion_states SET current_layer_id={} WHERE interaction_node_id={};", a.layer.value(),
                   a.interaction.value()),
       "graph engine failed: database returned an invalid completion current layer"},
      {"completion of a node that is no interaction",
       fmt::format("UPDATE completion_states SET interaction_node_id={} WHERE interaction_node_id={};", a.node.value(),
                   a.interaction.value()),
       fmt::format("UPDATE completion_states SET interaction_node_id={} WHERE interaction_node_id={};",
                   a.interaction.value(), a.node.value()),
       "forbidden: graph writer requires an accepted user-interaction node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(damaged(c.damage));
    EXPECT_EQ(outcome(snapshot()), c.error);
    sql(damaged(c.repair));
    // Success after the repair shows that the refusal came from this damage, and that the next
    // case starts from a readable store.
    EXPECT_EQ(outcome(snapshot()), "ok");
  }
}

// Covers the three fates of a row: project 4 is inserted at 2, thread 1 goes from 3 to 5, and
// thread 2 is absent from the receipt and keeps its 9. The versions follow the same rule.
TEST_F(SearchRebuildTest, ReceiptUpsertsAndNeverDeletes) {
  sql("INSERT INTO search_index_targets(target_kind,target_id,revision,updated_at) VALUES "
      "('thread',1,3,'2000-01-01 00:00:00'),('thread',2,9,'2000-01-01 00:00:00');"
      "INSERT INTO search_index_versions(component,version) VALUES ('engine','old'),('derived_index','kept')");
  auto recorded = run(record_search_index_rebuild_receipt(db(), {{project(4), 2}, {thread(1), 5}},
                                                          {{SearchIndexComponent::engine, "lbug 0.14.3"}}));
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='project' AND target_id=4"), 2);
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='thread' AND target_id=1"), 5);
  // Timestamps in this form sort as text in order of time, so a later value proves that the update
  // also renewed updated_at. The new project row has target id 4 and does not count here.
  EXPECT_EQ(scalar("SELECT count(*) FROM search_index_targets WHERE target_id=1 AND updated_at>'2000-01-01 00:00:00'"),
            1);
  // Not in the receipt: left as it was.
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='thread' AND target_id=2"), 9);
  EXPECT_EQ(run(stored_search_index_version(db(), SearchIndexComponent::engine)).value(), "lbug 0.14.3");
  EXPECT_EQ(run(stored_search_index_version(db(), SearchIndexComponent::derived_index)).value(), "kept");
}

// A receipt is written whole or not at all. Thread 1 must read 3 again and the engine version
// "old", although the first revision of the receipt was valid.
TEST_F(SearchRebuildTest, FailingReceiptLeavesBothTablesAsTheyWere) {
  sql("INSERT INTO search_index_targets(target_kind,target_id,revision,updated_at) VALUES "
      "('thread',1,3,'2000-01-01 00:00:00');"
      "INSERT INTO search_index_versions(component,version) VALUES ('engine','old')");
  // Taken with every column, so a changed updated_at would show up as well as a changed revision.
  const std::string before = bookkeeping();
  // The second revision breaks the table's check after the first was written.
  auto recorded = run(record_search_index_rebuild_receipt(db(), {{thread(1), 5}, {thread(2), 0}},
                                                          {{SearchIndexComponent::engine, "new"}}));
  ASSERT_FALSE(recorded);
  // The refusal must be a storage error, meaning that the failure came from the database.
  EXPECT_NE(recorded.error().get_if<GraphError::Storage>(), nullptr) << recorded.error().display();
  EXPECT_EQ(bookkeeping(), before);
}

TEST_F(SearchRebuildTest, StoredVersionsByComponent) {
  const std::vector<std::pair<SearchIndexComponent, std::string>> components = {
      {SearchIndexComponent::engine, "engine"},
      {SearchIndexComponent::storage_format, "storage_format"},
      {SearchIndexComponent::vostrek_schema, "vostrek_schema"},
      {SearchIndexComponent::query_contract, "query_contract"},
      {SearchIndexComponent::derived_index, "derived_index"},
  };
  SearchIndexVersions versions;
  for (const auto& [component, text] : components) {
    EXPECT_EQ(component_text(component), text);
    // A component without a row is a successful read with an empty optional, not an error.
    EXPECT_EQ(run(stored_search_index_version(db(), component)).value(), std::nullopt) << text;
    // Each value contains its component's own text, so two components that shared or swapped rows
    // would be noticed below.
    versions.emplace_back(component, "v-" + text);
  }
  // An empty list of revisions is allowed; the versions are still written and no target row
  // appears.
  ASSERT_TRUE(run(record_search_index_rebuild_receipt(db(), {}, versions)));
  // Each component lands in its own row, under the text the table accepts.
  for (const auto& [component, text] : components) {
    EXPECT_EQ(run(stored_search_index_version(db(), component)).value(), "v-" + text);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM search_index_targets"), 0);
}

}  // namespace graph_search_rebuild_test
}  // namespace vostrek::graph
