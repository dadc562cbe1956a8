// Removing an imported conversation from the store: every row of its thread
// and its stage go, its publications are withdrawn from the index in the
// order of an indexed write, a missing import is a success, and an action
// of another thread that targets an imported layer blocks the removal.
#include "graph/import/removal.h"

#include "graph/completion/withdrawal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fixtures/db_fixture.h"
#include "fixtures/fake_search_index.h"
#include "fixtures/graph_error_text.h"
#include "fixtures/imported_thread.h"
#include "fixtures/published_completion.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace import_removal_test {

using testing::FakeSearchIndex;
using testing::outcome;

// Tables that hold rows of a thread, directly or through the rows they hang
// off, with the condition that picks the thread's rows.
const std::vector<std::pair<std::string, std::string>> thread_tables = {
    {"nodes", "thread_id={t}"},
    {"edges", "thread_id={t}"},
    {"layers", "thread_id={t}"},
    {"actions", "thread_id={t}"},
    {"layer_nodes", "layer_id NOT IN (SELECT id FROM layers)"},
    {"layer_edges", "layer_id NOT IN (SELECT id FROM layers)"},
    {"layer_actions", "layer_id NOT IN (SELECT id FROM layers)"},
    {"completions", "interaction_node_id NOT IN (SELECT id FROM nodes)"},
    {"completion_states", "interaction_node_id NOT IN (SELECT id FROM nodes)"},
    {"completion_authorities", "interaction_node_id NOT IN (SELECT id FROM nodes)"},
    {"current_revisions", "interaction_node_id NOT IN (SELECT id FROM nodes)"},
    {"graph_projection_outbox", "interaction_node_id NOT IN (SELECT id FROM nodes)"},
    {"imported_node_client_keys", "node_id NOT IN (SELECT id FROM nodes)"},
    {"graph_imports", "thread_id={t}"},
    {"graph_import_turns", "import_id NOT IN (SELECT import_id FROM graph_imports)"},
};

// The tests first call open with a FakeSearchIndex and then write rows, because the removal talks
// to both the store and the index. Each test keeps its own shared_ptr to the fake, so it can
// script failures beforehand and read the call log once the removal is over.
class ImportRemoval : public testing::DbFixture {
 protected:
  // Writes the rows of one imported thread through the fixture's insert and sql helpers, then
  // stages one turn for it. Without the staged turn, the graph_import_turns check in leftovers
  // would pass with nothing to remove.
  vostrek::testing::ImportedThread imported(vostrek::testing::ImportedThreadPlan plan) {
    auto thread = vostrek::testing::write_imported_thread([&](const std::string& s) { return insert(s); },
                                                          [&](const std::string& s) { sql(s); }, plan);
    // fmt reads the doubled braces as an escape, so turn_json is stored as the empty object {}.
    // The import id placeholder has no quotes around it because sql_text supplies the SQL literal.
    sql(fmt::format(
        "INSERT INTO graph_import_turns(import_id,position,source_turn_id,turn_json) VALUES ({},0,'turn-1','{{}}')",
        vostrek::testing::sql_text(plan.import_id)));
    return thread;
  }
  // Publishes a completion that belongs to no import. The tests use such a thread as the neighbour
  // that has to outlive the removal, or as the one that points into the imported thread.
  vostrek::testing::PublishedCompletion native(std::optional<std::int64_t> project, std::int64_t thread) {
    return vostrek::testing::publish_completion([&](const std::string& s) { return insert(s); },
                                                [&](const std::string& s) { sql(s); }, project, thread);
  }

  // "table:count" of every thread table still holding a row of the thread.
  std::vector<std::string> leftovers(std::int64_t thread) {
    // An empty result means that nothing of the thread remains. A thread that still has three
    // nodes and one import row would give "nodes:3" and "graph_imports:1".
    std::vector<std::string> out;
    for (const auto& [table, condition] : thread_tables) {
      // The condition is only known at run time, so fmt::runtime is needed to use it as a format
      // string. Conditions without {t} ignore the argument: they count orphans, rows whose parent
      // is gone, across the whole table. A parent that was left behind is reported by its own
      // table's thread_id condition instead.
      const std::string where = fmt::format(fmt::runtime(condition), fmt::arg("t", thread));
      const auto count = scalar(fmt::format("SELECT count(*) FROM {} WHERE {}", table, where));
      if (count != 0) out.push_back(fmt::format("{}:{}", table, count));
    }
    return out;
  }

  // Passes the removal through run to get a finished GraphResult, which outcome then turns into
  // the text the tests compare.
  GraphResult<void> remove(const std::string& import_id) {
    return run(import::remove_imported_conversation(db(), import_id));
  }
};

// The neighbour thread 2 shares project 7 with the import, so both publications live under the
// same index target. Only thread 1 may disappear.
TEST_F(ImportRemoval, RemovesTheThreadAndWithdrawsItsPublicationInTheIndexedWriteOrder) {
  auto fake = std::make_shared<FakeSearchIndex>();
  open(fake);
  imported({.import_id = "import-1", .project = 7, .thread = 1});
  const auto kept = native(7, 2);
  const auto rows_before = scalar("SELECT count(*) FROM nodes WHERE thread_id=2");
  const auto target = SearchTarget::project(ProjectId::unchecked(7));
  // The index stands at revision 4 while the store remembers 2. The write has to open at 5, one
  // past the index's revision, and not at 3, which would lie behind what the index already holds.
  fake->set_revision(target, 4);
  sql("INSERT INTO search_index_targets(target_kind,target_id,revision,updated_at) VALUES ('project',7,2,'t')");

  ASSERT_EQ(outcome(remove("import-1")), "ok");

  EXPECT_EQ(leftovers(1), std::vector<std::string>{});
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE thread_id=2"), rows_before);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM completions WHERE interaction_node_id={}", kept.source)), 1);
  const auto log = fake->log();
  // This has to be an assertion that stops the test, since the lines below index the log up to
  // entry 5. The joined log is printed when the count differs.
  ASSERT_EQ(log.size(), 6u) << fmt::format("{}", fmt::join(log, "\n"));
  EXPECT_EQ(log[0], "revision project:7");
  EXPECT_EQ(log[1], "begin project:7 @5");
  EXPECT_EQ(log[2], "remove project:7 @5");
  // The unknown mark comes before the commit, so the index knows of the pending outcome before the
  // write becomes final. Only the prefix is compared here; RemovalIdentity checks how such a
  // digest is formed.
  EXPECT_TRUE(log[3].starts_with("unknown project:7 sha256:")) << log[3];
  EXPECT_EQ(log[4], "commit project:7 @5");
  EXPECT_EQ(log[5], "confirmed project:7");
  // The stored revision jumps from 2 to 5, the revision of the committed write, and the
  // confirmation clears the mark set before the commit.
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='project' AND target_id=7"), 5);
  EXPECT_FALSE(fake->canonical_commit_is_unknown(target));
}

// With no project the index target is the thread itself. Neither the index nor the store has a
// revision for it, so the write opens at 1, and the store then gains a target row with that
// revision.
TEST_F(ImportRemoval, AThreadWithoutAProjectIsWithdrawnUnderItsThreadFromTheFirstRevision) {
  auto fake = std::make_shared<FakeSearchIndex>();
  open(fake);
  imported({.import_id = "import-2", .project = std::nullopt, .thread = 3});

  ASSERT_EQ(outcome(remove("import-2")), "ok");

  EXPECT_EQ(leftovers(3), std::vector<std::string>{});
  const auto log = fake->log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "begin thread:3 @1");
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='thread' AND target_id=3"), 1);
}

TEST_F(ImportRemoval, MissingImportsAndThreadsWithoutACurrentTouchNeitherStoreNorIndex) {
  auto fake = std::make_shared<FakeSearchIndex>();
  open(fake);
  imported({.import_id = "no-current", .project = 5, .thread = 4});
  // Only one thread has been written at this point, so the update needs no condition. Without a
  // current layer the thread has no publication to withdraw.
  sql("UPDATE completion_states SET current_layer_id=NULL");

  // The repeated call shows that removing an unknown import is a success each time. The three
  // nodes of thread 4 must survive it, since they belong to a different import.
  EXPECT_EQ(outcome(remove("never-staged")), "ok");
  EXPECT_EQ(outcome(remove("never-staged")), "ok");
  EXPECT_EQ(fake->log(), std::vector<std::string>{});
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE thread_id=4"), 3);

  // The rows go although nothing was published, and the index sees no call at all, not even a
  // revision query. The second call finds the import already gone and takes the missing-import
  // path.
  EXPECT_EQ(outcome(remove("no-current")), "ok");
  EXPECT_EQ(leftovers(4), std::vector<std::string>{});
  EXPECT_EQ(outcome(remove("no-current")), "ok");
  EXPECT_EQ(fake->log(), std::vector<std::string>{});
  EXPECT_EQ(scalar("SELECT count(*) FROM search_index_targets"), 0);
}

TEST_F(ImportRemoval, AnActionOfAnotherThreadTargetingAnImportedLayerBlocksTheRemovalUntilItIsGone) {
  const auto thread = imported({.import_id = "import-3", .project = 7, .thread = 1});
  const auto other = native(7, 2);
  // The action's thread, source node and owner all belong to thread 2, and only target_layer_id
  // reaches into thread 1. Placeholder {0} fills both the source node and the owner, and {1} is
  // the imported layer.
  const auto pointing = insert(fmt::format(
      "INSERT INTO actions(project_id,thread_id,source_node_id,kind,relation,label,target_layer_id,state,"
      "owner_interaction_id,client_key) VALUES (7,2,{0},'navigate','reference','See',{1},'accepted',{0},'see')",
      other.node, thread.layer));
  const auto nodes_before = scalar("SELECT count(*) FROM nodes WHERE thread_id=1");

  // A refusal must change nothing: the node count stays the same and the import row is still
  // there, so the removal can be tried again later.
  EXPECT_EQ(outcome(remove("import-3")), "forbidden: imported conversation is referenced by another thread");
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE thread_id=1"), nodes_before);
  EXPECT_EQ(scalar("SELECT count(*) FROM graph_imports"), 1);

  // Once the pointing action is deleted the same call succeeds, which shows that the earlier
  // refusal left nothing behind that blocks it.
  sql(fmt::format("DELETE FROM actions WHERE id={}", pointing));
  EXPECT_EQ(outcome(remove("import-3")), "ok");
  EXPECT_EQ(leftovers(1), std::vector<std::string>{});
  EXPECT_GT(scalar("SELECT count(*) FROM nodes WHERE thread_id=2"), 0);
}

TEST_F(ImportRemoval, AFailedWithdrawalLeavesTheStoreAsItWasAndNoIndexWriteOpen) {
  using Call = FakeSearchIndex::Call;
  struct Case {
    const char* name;
    std::function<void(FakeSearchIndex&)> script;
    std::string outcome;
  };
  // The cases break the withdrawal at different steps: the removal call, the unknown mark, the
  // commit, and a removal that gets no answer. The script runs on a fresh fake before the removal
  // starts.
  const std::vector<Case> cases = {
      {"the index refuses a removal",
       [](FakeSearchIndex& fake) { fake.script(Call::remove, {.failure = GraphError::internal("index refused")}); },
       "graph engine failed: index refused"},
      {"the index refuses the announcement",
       [](FakeSearchIndex& fake) { fake.refuse_canonical_mark(GraphError::internal("mark refused")); },
       "graph engine failed: mark refused"},
      {"the index refuses the commit",
       [](FakeSearchIndex& fake) { fake.script(Call::commit, {.failure = GraphError::internal("commit refused")}); },
       "graph engine failed: commit refused"},
      {"the index never answers a removal",
       [](FakeSearchIndex& fake) { fake.script(Call::remove, {.never_answers = true}); },
       "graph engine failed: the search index did not answer within its budget; the write was not saved"},
  };
  // The thread is written in the first round only, because std::exchange returns false once and
  // true from then on. Later rounds work on the rows that earlier failures left in place, so a
  // round that lost rows would also show up in those after it.
  bool written = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSearchIndex>();
    // A removal that is never answered can end only when a budget runs out, so these limits bound
    // how long that case waits.
    open(fake, SearchBudgets{.expiry = std::chrono::seconds(5), .import_expiry = std::chrono::milliseconds(300)});
    if (!std::exchange(written, true)) imported({.import_id = "import-4", .project = 7, .thread = 1});
    c.script(*fake);

    EXPECT_EQ(outcome(remove("import-4")), c.outcome);
    EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE thread_id=1"), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM graph_imports"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM search_index_targets"), 0);
    // A write that was begun must also be closed on failure. With no committed revision in the
    // index and no target row in the store, the two sides still agree.
    EXPECT_EQ(fake->open_writes(), 0);
    EXPECT_EQ(fake->committed_revision(SearchTarget::project(ProjectId::unchecked(7))), std::nullopt);
  }
}

TEST(RemovalIdentity, IsTheDigestOfTheRemovedPublicationsInTheirOrder) {
  // Derives the fields from the id, so that publications differ in their text: id 1 gets the title
  // "Question 1" and root layer 101.
  auto publication = [](std::int64_t id) {
    AcceptedGraphPublication out;
    out.node_id = NodeId::unchecked(id);
    out.interaction.id = NodeId::unchecked(id);
    out.interaction.title = "Question " + std::to_string(id);
    out.root_layer_id = LayerId::unchecked(id + 100);
    return out;
  };
  const std::vector<AcceptedGraphPublication> two = {publication(1), publication(2)};
  const auto identity = completion::removal_identity(two);
  ASSERT_TRUE(identity.has_value());
  // The length is 7 characters for "sha256:" plus 64 hex digits. The search below starts at offset
  // 7 to skip the prefix, and it would also catch upper-case digits.
  EXPECT_EQ(identity->size(), 7u + 64u);
  EXPECT_TRUE(identity->starts_with("sha256:")) << *identity;
  EXPECT_EQ(identity->find_first_not_of("0123456789abcdef", 7), std::string::npos) << *identity;
  // The digested text is a JSON array holding the word remove and the list of publications:
  // ["remove",[first,second]].
  EXPECT_EQ(*identity, "sha256:" + text::sha256_hex(R"(["remove",[)" + json::write_text(two[0]) + "," +
                                                    json::write_text(two[1]) + "]]"));
  // Turns a failure into text as well, so the comparisons below work on plain strings and print
  // the error when they do not hold.
  auto identity_of = [](const std::vector<AcceptedGraphPublication>& publications) {
    auto out = completion::removal_identity(publications);
    return out ? *out : "failed: " + out.error().display();
  };
  EXPECT_EQ(identity_of(two), *identity);
  // Swapping the publications or dropping one changes the digested text, so the order and the full
  // list are both part of the identity.
  EXPECT_NE(identity_of({publication(2), publication(1)}), *identity);
  EXPECT_NE(identity_of({publication(1)}), *identity);
}

}  // namespace import_removal_test
}  // namespace vostrek::graph
