// Node-context drafts and their confirmations through the store: saves with
// their replays and conflicts, discards, confirmations and the occurrence
// rule, edits and dismissals of pending confirmations, the ordered state
// read, the restore guard, a raced save and confirm, and rollback when a
// later statement fails.
#include "app_server/storage/sqlite/context_drafts.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "testing/sql_rows.h"

namespace context_drafts_test {

namespace asio = boost::asio;
namespace drafts = vostrek::app_server::storage::sqlite::context_drafts;
using drafts::NodeContextDraft;
using drafts::NodeContextDraftConfirmation;
using drafts::NodeContextDraftSave;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::storage::StorageError;
using Rows = std::vector<std::string>;

// Every store call answers with a value or a StorageError instead of throwing, so one test table
// can hold successes and refusals side by side once describe() has turned both into text.
template <class T>
using Result = std::expected<T, StorageError>;

// Runs one store call to its answer.
template <class T>
T answer(asio::awaitable<T> call) {
  // Each call gets its own io_context. run() returns only when no work is left on it, so the call
  // has finished by the time the result is read, and nothing of it carries over into the next
  // call.
  asio::io_context io;
  // The optional lets T be a type without a default constructor, such as an expected of a draft.
  // The dereference at the end relies on the coroutine having filled it.
  std::optional<T> out;
  // The lambda holds references to call and out. That is sound only because io.run() below blocks
  // in this same frame until the coroutine is done.
  auto run = [&]() -> asio::awaitable<void> { out = co_await std::move(call); };
  asio::co_spawn(io, std::move(run), asio::detached);
  io.run();
  return std::move(*out);
}

// Only the id and title vary. The other values are repeated word for word in the JSON snapshots
// that tests below insert or compare, so a change here must be made there too.
vostrek::graph::InteractionInputNode node(std::int64_t id, std::string title = "Parser") {
  return {.id = vostrek::graph::NodeId::unchecked(id),
          .kind = "task",
          .icon = "circle",
          .title = std::move(title),
          .detail = "Reads the input",
          .state = vostrek::graph::RecordState::accepted};
}

// A draft conflict is shown as "code: message", so the expected strings pin both the
// machine-readable code and the wording. Any other storage error is shown through its own
// display() text.
std::string error_text(const StorageError& error) {
  if (const auto* conflict = error.get_if<StorageError::ContextDraftConflict>()) {
    return conflict->code + ": " + conflict->message;
  }
  return error.display();
}

// Gives "id rREVISION text" for a draft: d1 at revision 2 with text b reads "d1 r2 b". A refusal
// gives its error text instead, so one string comparison covers both outcomes.
std::string describe(const Result<NodeContextDraft>& saved) {
  if (!saved) return error_text(saved.error());
  return saved->id + " r" + std::to_string(saved->revision) + " " + saved->text;
}

// The letter d marks the draft revision that was confirmed and c the composer revision. "d1 d1 c2
// better" is therefore draft id d1, confirmed at draft revision 1, now at composer revision 2 with
// text better.
std::string describe(const Result<NodeContextDraftConfirmation>& confirmed) {
  if (!confirmed) return error_text(confirmed.error());
  return confirmed->draft_id + " d" + std::to_string(confirmed->draft_revision) + " c" +
         std::to_string(confirmed->composer_revision) + " " + confirmed->text;
}

// Keeps three outcomes apart: "true", "false" for a call that found nothing to act on, and the
// error text for a refusal.
std::string describe(const Result<bool>& done) {
  if (!done) return error_text(done.error());
  return *done ? "true" : "false";
}

// The wrappers run one store operation each to its end and hand back its Result unchecked, so a
// test can compare refusals as well as answers. Setup that the store would not produce by itself
// goes through exec() on the same database, and rows() reads the tables back to check what was
// really written.
class ContextDraftsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // A conversation thread with its root message.
  std::int64_t thread(std::string_view title = "thread") {
    // The qualified name is needed because this overload hides the base one; an unqualified call
    // would recurse. Tests that pass extra columns for the thread row have to name the base
    // version for the same reason.
    const auto id = ProductRowsTest::thread(title);
    interaction(id, 0);
    return id;
  }

  // A save of node `target` seen in interaction node 10, layer 20.
  static NodeContextDraftSave save(std::int64_t thread_id, std::string draft_id, std::string text,
                                   std::optional<std::int64_t> expected = std::nullopt, std::int64_t target = 7,
                                   std::int64_t source_node = 10, std::int64_t source_layer = 20) {
    // The snapshot is built from the same target id, so a request agrees with itself by default. A
    // test that wants the two to differ changes the request afterwards.
    return {.thread_id = thread_id,
            .draft_id = std::move(draft_id),
            .expected_revision = expected,
            .target_node_id = target,
            .source_interaction_node_id = source_node,
            .source_layer_id = source_layer,
            .target_node = node(target),
            .text = std::move(text)};
  }

  // Leaving expected_revision empty asks for a new draft, which starts at revision 1; a number
  // asks for an edit of the draft at that revision.
  Result<NodeContextDraft> saved(NodeContextDraftSave request) {
    return answer(drafts::save_node_context_draft(*store, std::move(request)));
  }
  Result<bool> discarded(std::int64_t thread_id, std::string draft_id, std::int64_t expected) {
    return answer(drafts::discard_node_context_draft(*store, thread_id, std::move(draft_id), expected));
  }
  // Here expected is the draft's own revision. Once confirmed, the row moves from
  // node_context_drafts to node_context_draft_resolutions and starts a separate composer revision
  // at 1.
  Result<NodeContextDraftConfirmation> confirmed(std::int64_t thread_id, std::string draft_id, std::int64_t expected) {
    return answer(drafts::confirm_node_context_draft(*store, thread_id, std::move(draft_id), expected));
  }
  // From here on expected means the composer revision, not the draft revision: a draft confirmed
  // at revision 2 is first edited with 1.
  Result<NodeContextDraftConfirmation> edited(std::int64_t thread_id, std::string draft_id, std::int64_t expected,
                                              std::string annotation) {
    return answer(drafts::update_pending_node_context_confirmation(*store, thread_id, std::move(draft_id), expected,
                                                                   std::move(annotation)));
  }
  // Also checked against the composer revision. A mismatch answers false rather than an error,
  // unlike an edit, which refuses with context_confirmation_not_pending.
  Result<bool> dismissed(std::int64_t thread_id, std::string draft_id, std::int64_t expected) {
    return answer(drafts::dismiss_pending_node_context_confirmation(*store, thread_id, std::move(draft_id), expected));
  }

  // A pending confirmation of `target` from the occurrence (source node, layer).
  void confirm_new(std::int64_t thread_id, const std::string& draft_id, std::int64_t target, std::int64_t source_node,
                   std::int64_t source_layer) {
    auto draft = saved(save(thread_id, draft_id, "note", std::nullopt, target, source_node, source_layer));
    // A fatal assertion leaves only this helper, not the test that called it. The test goes on and
    // fails at its later checks, so the first message in the log is the one to read.
    ASSERT_TRUE(draft) << error_text(draft.error());
    auto confirmation = confirmed(thread_id, draft_id, 1);
    ASSERT_TRUE(confirmation) << error_text(confirmation.error());
  }

  // Each row comes back as one string with its columns joined by "|" and a null shown as NULL, for
  // example "d1|discarded|2|7|b|NULL|1".
  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
};

TEST_F(ContextDraftsTest, SavesReplayAndRefuseInOrder) {
  const auto thread_id = thread();
  const auto staged = ProductRowsTest::thread("other");
  interaction(staged, 0);
  // The import is still in state staging, and a thread tied to it refuses drafts with the same
  // message as a thread that does not exist.
  exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
      "VALUES ('imp','00',1,'{}','{}','staging','1000')");
  const auto imported = ProductRowsTest::thread("imported", "conversation_import_id", "'imp'");
  interaction(imported, 0);

  const std::string changed =
      "context_draft_revision_conflict: This node-context draft changed in another renderer state. Reload it before "
      "saving.";
  const std::string identity =
      "context_draft_identity_conflict: This draft identity is already bound to a different node occurrence.";
  // These three requests carry revision 2, which is the current one when their cases run, so the
  // refusal can only come from the changed occurrence or snapshot and not from a stale revision.
  auto moved_layer = save(thread_id, "d1", "b", 2, 7, 10, 21);
  auto other_title = save(thread_id, "d1", "b", 2);
  other_title.target_node.title = "Lexer";
  auto other_target = save(thread_id, "d1", "b", 2, 8);
  // The snapshot is put back to node 7 so that it matches the stored one. What differs from the
  // bound draft is then the target id alone.
  other_target.target_node = node(7);
  auto not_text = save(thread_id, "d4", "x", std::nullopt, 12);
  // The byte 0xff never occurs in valid UTF-8, so the snapshot cannot be written as JSON text.
  // Node 12 has no other draft, which keeps the target conflict out of the way.
  not_text.target_node.title = "\xff";
  struct Case {
    const char* name;
    NodeContextDraftSave request;
    std::string outcome;
  };
  // The order matters, since each case starts from what the earlier ones left. The edit to b at
  // revision 1 makes revision 2. Sending it again, still with 1, finds text b already stored one
  // revision on and answers r2 without a further step, while text c with 1 conflicts. Revision 3
  // conflicts as well, so being ahead is refused like being behind.
  const std::vector<Case> cases = {
      {"a new draft", save(thread_id, "d1", "a"), "d1 r1 a"},
      {"the same save again", save(thread_id, "d1", "a"), "d1 r1 a"},
      {"another text without a revision", save(thread_id, "d1", "b"), changed},
      {"an edit at revision 1", save(thread_id, "d1", "b", 1), "d1 r2 b"},
      {"that edit again", save(thread_id, "d1", "b", 1), "d1 r2 b"},
      {"another edit at the old revision", save(thread_id, "d1", "c", 1), changed},
      {"a revision ahead", save(thread_id, "d1", "c", 3), changed},
      {"another layer", moved_layer, identity},
      {"another snapshot", other_title, identity},
      {"another target id", other_target, identity},
      {"a second draft of the node", save(thread_id, "d2", "x"),
       "context_draft_target_conflict: This node already has an unconfirmed annotation draft."},
      {"an unknown draft at a revision", save(thread_id, "d3", "x", 1, 9),
       "context_draft_revision_conflict: This node-context draft no longer exists. Reload drafts before saving."},
      {"a draft in another thread", save(staged, "s1", "a"), "s1 r1 a"},
      {"a snapshot without JSON text", not_text,
       "stored product JSON is invalid: target node snapshot is not valid UTF-8"},
      {"a missing thread", save(999, "d9", "x"),
       "product database schema is incompatible: thread 999 is missing or immutable"},
      {"an imported thread", save(imported, "d9", "x"),
       "product database schema is incompatible: thread " + std::to_string(imported) + " is missing or immutable"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(saved(c.request)), c.outcome) << c.name;

  // Once resolved, an id never opens a draft again, in any thread.
  ASSERT_EQ(describe(discarded(staged, "s1", 1)), "true");
  // The second request uses node 9, which has no open draft in its thread, so only the resolved id
  // can refuse it. The lookup of resolved ids is thus not limited to the thread that resolved
  // them.
  for (const auto& request : {save(staged, "s1", "a"), save(thread_id, "s1", "a", std::nullopt, 9)}) {
    EXPECT_EQ(describe(saved(request)),
              "context_draft_resolved: This stable node-context draft identity has already been resolved.");
  }
  // Just d1 is left: s1 was discarded, and none of the refused saves wrote a row or touched d1's
  // occurrence, text or revision.
  EXPECT_EQ(rows("SELECT id,thread_id,target_node_id,source_interaction_node_id,source_layer_id,text,revision "
                 "FROM node_context_drafts"),
            (Rows{"d1|" + std::to_string(thread_id) + "|7|10|20|b|2"}));
}

TEST_F(ContextDraftsTest, TimesNeverGoBackAndTheSnapshotReadsBack) {
  const auto thread_id = thread();
  // A thread stamped far ahead of the clock: every later time takes it.
  const std::string ahead = "9000000000000";
  // The stamp is set by hand because times are compared within the store: a new draft takes the
  // later of the clock and the thread's own time.
  exec("UPDATE threads SET updated_at='" + ahead + "' WHERE id=" + std::to_string(thread_id));
  auto first = saved(save(thread_id, "d1", "a"));
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_EQ(first->created_at, ahead);
  EXPECT_EQ(first->updated_at, ahead);
  EXPECT_EQ(first->target_node, node(7));
  // The column text is compared as a whole, so this also fixes the key order and the spelling of
  // the state, not just that the snapshot can be parsed again.
  EXPECT_EQ(rows("SELECT target_node_json FROM node_context_drafts"),
            (Rows{R"({"id":7,"kind":"task","icon":"circle","title":"Parser","detail":"Reads the input",)"
                  R"("state":"accepted"})"}));
  const std::string later = "9000000000500";
  // The draft is now 500 ahead of its thread. The edit below must keep the draft's later time, not
  // fall back to the thread's, while created_at stays at the first value.
  exec("UPDATE node_context_drafts SET updated_at='" + later + "'");
  auto second = saved(save(thread_id, "d1", "b", 1));
  ASSERT_TRUE(second) << error_text(second.error());
  EXPECT_EQ(second->created_at, ahead);
  EXPECT_EQ(second->updated_at, later);
  // The draft's last time also limits the steps after it: resolved_at may not fall before
  // updated_at, and dismissed_at may not fall before resolved_at. Both end up equal to later here,
  // since the clock is behind.
  auto confirmation = confirmed(thread_id, "d1", 2);
  ASSERT_TRUE(confirmation) << error_text(confirmation.error());
  EXPECT_EQ(confirmation->resolved_at, later);
  EXPECT_EQ(confirmation->target_node, node(7));
  ASSERT_EQ(describe(dismissed(thread_id, "d1", 1)), "true");
  EXPECT_EQ(rows("SELECT resolved_at,dismissed_at FROM node_context_draft_resolutions"), (Rows{later + "|" + later}));

  // A fresh draft on a thread with an ordinary time gets the clock's time.
  const auto now_thread = thread("now");
  auto fresh = saved(save(now_thread, "d2", "a"));
  ASSERT_TRUE(fresh) << error_text(fresh.error());
  // A lower bound is used because the clock's value is not fixed. It also shows that the far-ahead
  // time of the first thread does not leak into another thread.
  EXPECT_GT(std::stoll(fresh->created_at), 1'700'000'000'000LL);
}

TEST_F(ContextDraftsTest, DiscardsOnceAndReportsWhatIsLeft) {
  const auto thread_id = thread();
  ASSERT_EQ(describe(saved(save(thread_id, "d1", "a"))), "d1 r1 a");
  // Bringing d1 to revision 2 gives the table an old revision to refuse. c1 is confirmed on node 8
  // because d1 still holds the one open draft allowed for node 7.
  ASSERT_EQ(describe(saved(save(thread_id, "d1", "b", 1))), "d1 r2 b");
  confirm_new(thread_id, "c1", 8, 10, 20);
  struct Case {
    const char* name;
    std::string draft_id;
    std::int64_t expected;
    std::string outcome;
  };
  // After the discard at revision 2, a repeat answers true whatever revision it names, so a client
  // that lost the first answer may simply ask again. An id that was never there answers false, and
  // a confirmed one is an error, because its text is already in the composer.
  const std::vector<Case> cases = {
      {"an id that never existed", "nope", 1, "false"},
      {"an old revision", "d1", 1,
       "context_draft_revision_conflict: This node-context draft changed before it could be discarded."},
      {"the current revision", "d1", 2, "true"},
      {"a repeat", "d1", 2, "true"},
      {"a repeat at another revision", "d1", 7, "true"},
      {"a confirmed id", "c1", 1, "context_draft_resolved: This node-context draft was already confirmed."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(discarded(thread_id, c.draft_id, c.expected)), c.outcome) << c.name;
  // The discarded id is only recognised in its own thread; asked from elsewhere it looks like an
  // id that never existed.
  EXPECT_EQ(describe(discarded(thread("other"), "d1", 2)), "false") << "another thread's id";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM node_context_drafts"), (Rows{"0"}));
  // A discard keeps the last text and draft revision but has no composer text. Its
  // composer_revision of 1 means nothing has been edited.
  EXPECT_EQ(rows("SELECT draft_id,outcome,draft_revision,target_node_id,text,composer_text,composer_revision FROM "
                 "node_context_draft_resolutions ORDER BY draft_id"),
            (Rows{"c1|confirmed|1|8|note|note|1", "d1|discarded|2|7|b|NULL|1"}));
}

TEST_F(ContextDraftsTest, ConfirmsTheTrimmedTextOnceAtItsRevision) {
  const auto thread_id = thread();
  // Saving keeps the text exactly as typed, with its spaces and newline. Trimming happens at
  // confirmation, so an open draft does not change under the user's hands.
  ASSERT_EQ(describe(saved(save(thread_id, "d1", "  keep this\n"))), "d1 r1   keep this\n");
  // U+3000 is white space outside ASCII. It must count as blank too, or a draft that looks empty
  // could be confirmed.
  ASSERT_EQ(describe(saved(save(thread_id, "blank", " \t\u3000", std::nullopt, 8))), "blank r1  \t\u3000");
  ASSERT_EQ(describe(saved(save(thread_id, "moved", "a", std::nullopt, 9))), "moved r1 a");
  ASSERT_EQ(describe(saved(save(thread_id, "moved", "b", 1, 9))), "moved r2 b");
  // Each draft has its own target node, since a second open draft of one node in a thread would be
  // refused at the save.
  ASSERT_EQ(describe(saved(save(thread_id, "gone", "a", std::nullopt, 11))), "gone r1 a");
  ASSERT_EQ(describe(discarded(thread_id, "gone", 1)), "true");
  const std::string other_revision =
      "context_draft_revision_conflict: This node-context draft was confirmed at a different revision.";
  struct Case {
    const char* name;
    std::string draft_id;
    std::int64_t expected;
    std::string outcome;
  };
  // The replay is answered from the stored resolution, as the draft row is gone by then, and gives
  // the same result. Naming revision 2 afterwards is refused, because the caller believes it
  // confirmed something other than what was kept.
  const std::vector<Case> cases = {
      {"a draft", "d1", 1, "d1 d1 c1 keep this"},
      {"its replay", "d1", 1, "d1 d1 c1 keep this"},
      {"another revision after it", "d1", 2, other_revision},
      {"white space only", "blank", 1,
       "product database schema is incompatible: node-context draft confirmation requires non-empty text"},
      {"an old revision", "moved", 1,
       "context_draft_revision_conflict: This node-context draft changed before it could be confirmed."},
      {"a discarded id", "gone", 1, "context_draft_resolved: This node-context draft was already discarded."},
      {"an unknown id", "nope", 1,
       "context_draft_revision_conflict: This node-context draft no longer exists. Reload drafts before confirming."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(confirmed(thread_id, c.draft_id, c.expected)), c.outcome) << c.name;
  // The trimmed text goes into both columns. They part only when the pending confirmation is
  // edited, which changes composer_text alone.
  EXPECT_EQ(rows("SELECT draft_id,outcome,draft_revision,text,composer_text,composer_revision,dismissed_at,"
                 "consumed_interaction_id FROM node_context_draft_resolutions WHERE outcome='confirmed'"),
            (Rows{"d1|confirmed|1|keep this|keep this|1|NULL|NULL"}));
  // The refused confirmations left their drafts open at the same revision, so the user can still
  // fix or discard them.
  EXPECT_EQ(rows("SELECT id,revision FROM node_context_drafts ORDER BY id"), (Rows{"blank|1", "moved|2"}));
}

// A node confirmed from one occurrence blocks confirming it from another
// while the first is live: pending, or consumed by a message that has not
// reached the graph.
TEST_F(ContextDraftsTest, ANodeIsAttachedFromOneOccurrenceAtATime) {
  const std::string refused =
      "context_target_already_confirmed: This node is already attached from another occurrence.";
  // Each row describes the state of the first confirmation, made from (10, 20), and the occurrence
  // from which the second one is tried.
  struct Case {
    const char* name;
    std::int64_t source_node;  // of the second confirmation; the first is (10, 20)
    std::int64_t source_layer;
    const char* first_state;  // "pending", "dismissed", or the consumer's status
    bool consumer_on_graph;
    bool refused;
  };
  // Status alone does not decide. A failed message without a graph node still blocks, since its
  // confirmations may yet be given back to the composer, while one that failed with a graph node
  // does not. A running message blocks even with a graph node. The same occurrence is never
  // refused.
  const std::vector<Case> cases = {
      {"pending, other interaction node", 11, 20, "pending", false, true},
      {"pending, other layer", 10, 21, "pending", false, true},
      {"pending, same occurrence", 10, 20, "pending", false, false},
      {"dismissed", 11, 20, "dismissed", false, false},
      {"consumed by a running message", 11, 20, "running", true, true},
      {"consumed by a queued message", 11, 20, "queued", false, true},
      {"consumed by a message failed before the graph", 11, 20, "failed", false, true},
      {"consumed by a message failed on the graph", 11, 20, "failed", true, false},
      {"consumed by an accepted message", 11, 20, "accepted", true, false},
      {"consumed by a stopped message", 11, 20, "stopped", true, false},
  };
  // Counted up before each use, so the consumers get 501, 502 and so on, and no two messages share
  // a graph node.
  std::int64_t graph_node = 500;
  for (const auto& c : cases) {
    const auto thread_id = thread(c.name);
    confirm_new(thread_id, "first", 7, 10, 20);
    const std::string state = c.first_state;
    if (state == "dismissed") {
      ASSERT_EQ(describe(dismissed(thread_id, "first", 1)), "true");
    } else if (state != "pending") {
      const auto consumer = c.consumer_on_graph
                                ? interaction(thread_id, 1, state, "graph_node_id", std::to_string(++graph_node))
                                : interaction(thread_id, 1, state);
      // The link is written directly because no message is really sent here; the store sees just
      // the consumer's row and its status.
      exec("UPDATE node_context_draft_resolutions SET consumed_interaction_id=" + std::to_string(consumer) +
           " WHERE draft_id='first'");
    }
    // Saving the second draft succeeds in every case, as the first left the drafts table when it
    // was confirmed. The occurrence rule applies at confirmation, not at saving.
    auto draft = saved(save(thread_id, "second", "again", std::nullopt, 7, c.source_node, c.source_layer));
    ASSERT_TRUE(draft) << c.name << ": " << error_text(draft.error());
    EXPECT_EQ(describe(confirmed(thread_id, "second", 1)), c.refused ? refused : "second d1 c1 again") << c.name;
    // Both tables are emptied because the next case uses the ids first and second again, and a
    // resolved id can never open a draft again, even in another thread.
    exec("DELETE FROM node_context_draft_resolutions; DELETE FROM node_context_drafts;");
  }
  // Another thread's confirmation never blocks.
  const auto one = thread("one");
  const auto two = thread("two");
  confirm_new(one, "first", 7, 10, 20);
  ASSERT_TRUE(saved(save(two, "second", "again", std::nullopt, 7, 11, 20)));
  EXPECT_EQ(describe(confirmed(two, "second", 1)), "second d1 c1 again");
}

TEST_F(ContextDraftsTest, EditsAndDismissalsNeedThePendingComposerRevision) {
  const auto thread_id = thread();
  confirm_new(thread_id, "c1", 7, 10, 20);
  confirm_new(thread_id, "sent", 8, 10, 20);
  const auto consumer = interaction(thread_id, 1);
  // Marking sent as consumed leaves its composer revision at 1, so the cases below are refused for
  // being consumed and not for a stale revision.
  exec("UPDATE node_context_draft_resolutions SET consumed_interaction_id=" + std::to_string(consumer) +
       " WHERE draft_id='sent'");
  const std::string not_pending =
      "context_confirmation_not_pending: This confirmed annotation is no longer in the composer.";
  struct Case {
    const char* name;
    bool edit;  // else dismiss
    std::string draft_id;
    std::int64_t expected;
    std::string outcome;
  };
  // c1 goes from 1 to 2 by the edit and from 2 to 3 by the dismissal. The last two cases name 3,
  // the current revision, so what refuses them is the dismissal itself.
  const std::vector<Case> cases = {
      {"edit at 1", true, "c1", 1, "c1 d1 c2 better"},
      {"edit at the old 1", true, "c1", 1, not_pending},
      {"dismiss at the old 1", false, "c1", 1, "false"},
      {"edit of a consumed one", true, "sent", 1, not_pending},
      {"dismiss of a consumed one", false, "sent", 1, "false"},
      {"edit of an unknown id", true, "nope", 1, not_pending},
      {"edit in another thread", true, "c1", 2, not_pending},
      {"dismiss at 2", false, "c1", 2, "true"},
      {"dismiss again", false, "c1", 3, "false"},
      {"edit after dismissal", true, "c1", 3, not_pending},
  };
  const auto other_thread = thread("other");
  for (const auto& c : cases) {
    // The thread is picked by the case's name, so renaming that case here or in the table alone
    // would run it on the wrong thread.
    const auto on = std::string(c.name) == "edit in another thread" ? other_thread : thread_id;
    const auto outcome = c.edit ? describe(edited(on, c.draft_id, c.expected, "better"))
                                : describe(dismissed(on, c.draft_id, c.expected));
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // The edit changed composer_text and left text as it was confirmed. The row sent is untouched,
  // still at composer revision 1.
  EXPECT_EQ(rows("SELECT draft_id,text,composer_text,composer_revision,dismissed_at IS NOT NULL,"
                 "consumed_interaction_id IS NOT NULL FROM node_context_draft_resolutions ORDER BY draft_id"),
            (Rows{"c1|note|better|3|1|0", "sent|note|note|1|0|1"}));
}

TEST_F(ContextDraftsTest, StateListsOpenDraftsAndPendingConfirmationsInOrder) {
  const auto thread_id = thread();
  const auto other = thread("other");
  const auto consumer = interaction(thread_id, 1);
  const std::string snapshot =
      R"({"id":7,"kind":"task","icon":"circle","title":"Parser","detail":"Reads the input","state":"accepted"})";
  // Rows are inserted directly so that times and ids are exact, including ties that saves by the
  // clock could not promise.
  const auto draft_row = [&](std::int64_t thread, const std::string& id, std::int64_t target, const std::string& at) {
    exec(
        "INSERT INTO node_context_drafts(id,thread_id,target_node_id,source_interaction_node_id,source_layer_id,"
        "target_node_json,text,revision,created_at,updated_at) VALUES ('" +
        id + "'," + std::to_string(thread) + "," + std::to_string(target) + ",10,20,'" + snapshot + "','t',1,'" + at +
        "','" + at + "')");
  };
  // The extra columns and values are appended as they are, so both strings must begin with a comma
  // and list the same number of entries, or both be empty.
  const auto resolution_row = [&](std::int64_t thread, const std::string& id, const std::string& outcome,
                                  const std::string& at, const std::string& rest_columns,
                                  const std::string& rest_values) {
    exec(
        "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
        "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at" +
        rest_columns + ") VALUES ('" + id + "'," + std::to_string(thread) + ",'" + outcome + "',1,7,10,20,'" +
        snapshot + "','t','" + at + "'" + rest_values + ")");
  };
  // The rows go in out of order on purpose. The two at 2000 tie, and the expected list puts a
  // before b, so the id settles equal times.
  draft_row(thread_id, "b", 1, "2000");
  draft_row(thread_id, "a", 2, "2000");
  draft_row(thread_id, "z", 3, "1000");
  draft_row(other, "elsewhere", 1, "1000");
  resolution_row(thread_id, "r2", "confirmed", "5000", ",composer_text", ",'shown'");
  resolution_row(thread_id, "r1", "confirmed", "5000", ",composer_text", ",'shown'");
  resolution_row(thread_id, "r0", "confirmed", "4000", ",composer_text,composer_revision", ",'edited',3");
  // None of the next five rows may be listed: dismissed, consumed, discarded or from another
  // thread. Their time of 1000 is earlier than that of any pending confirmation, so one that
  // slipped through would head the list.
  resolution_row(thread_id, "gone", "confirmed", "1000", ",composer_text,dismissed_at", ",'x','1000'");
  resolution_row(thread_id, "used", "confirmed", "1000", ",composer_text,consumed_interaction_id",
                 ",'x'," + std::to_string(consumer));
  resolution_row(thread_id, "thrown", "discarded", "1000", "", "");
  resolution_row(other, "theirs", "confirmed", "1000", ",composer_text", ",'x'");

  auto state = answer(drafts::node_context_draft_state(*store, thread_id));
  ASSERT_TRUE(state) << error_text(state.error());
  std::vector<std::string> listed;
  for (const auto& d : state->drafts) listed.push_back(d.id + "@" + d.created_at);
  EXPECT_EQ(listed, (Rows{"z@1000", "a@2000", "b@2000"}));
  listed.clear();
  // The text must be what the composer shows, not the text column, which is t in every row. The
  // rows that name no composer_revision read as 1.
  for (const auto& c : state->confirmations) {
    listed.push_back(c.draft_id + "@" + c.resolved_at + " " + c.text + " c" + std::to_string(c.composer_revision));
  }
  EXPECT_EQ(listed, (Rows{"r0@4000 edited c3", "r1@5000 shown c1", "r2@5000 shown c1"}));
  EXPECT_EQ(state->confirmations[0].target_node, node(7));

  // A thread with nothing open gives an empty state, not an error.
  auto empty = answer(drafts::node_context_draft_state(*store, thread("empty")));
  ASSERT_TRUE(empty) << error_text(empty.error());
  EXPECT_EQ(*empty, drafts::NodeContextDraftState{});
}

// The first row that cannot be read ends the state read with its error.
TEST_F(ContextDraftsTest, StateReadStopsAtAnUnreadableRow) {
  struct Case {
    const char* name;
    std::string sql;
    std::string error_prefix;
  };
  // The first two fail while the snapshot is parsed, once as broken JSON and once as valid JSON
  // without a title. The third has a good snapshot but a null composer_text, which is reported as
  // a database error instead.
  const std::vector<Case> cases = {
      {"a draft snapshot that is not JSON",
       "INSERT INTO node_context_drafts(id,thread_id,target_node_id,source_interaction_node_id,source_layer_id,"
       "target_node_json,text,revision,created_at,updated_at) VALUES ('d',THREAD,7,10,20,'{not json','t',1,'1','1')",
       "stored product JSON is invalid: "},
      {"a draft snapshot without a title",
       "INSERT INTO node_context_drafts(id,thread_id,target_node_id,source_interaction_node_id,source_layer_id,"
       "target_node_json,text,revision,created_at,updated_at) VALUES ('d',THREAD,7,10,20,"
       "'{\"id\":7,\"kind\":\"task\",\"icon\":\"circle\",\"detail\":\"\",\"state\":\"accepted\"}','t',1,'1','1')",
       "stored product JSON is invalid: "},
      {"a pending confirmation without composer text",
       "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
       "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at) VALUES ('r',THREAD,"
       "'confirmed',1,7,10,20,'{\"id\":7,\"kind\":\"task\",\"icon\":\"circle\",\"title\":\"\",\"detail\":\"\","
       "\"state\":\"accepted\"}','t','1')",
       "database operation failed: "},
  };
  for (const auto& c : cases) {
    const auto thread_id = thread(c.name);
    std::string sql = c.sql;
    // The search is case-sensitive, so it passes over the thread_id column and finds the
    // placeholder. 6 is the length of THREAD.
    sql.replace(sql.find("THREAD"), 6, std::to_string(thread_id));
    exec(sql);
    auto state = answer(drafts::node_context_draft_state(*store, thread_id));
    ASSERT_FALSE(state) << c.name;
    // A match of rfind at position 0 means the text starts with the prefix. The rest of the
    // message is left open.
    EXPECT_EQ(state.error().display().rfind(c.error_prefix, 0), 0U) << c.name << ": " << state.error().display();
    // Without this the unreadable rows would stay behind, and the ids d and r would clash in later
    // cases.
    exec("DELETE FROM node_context_drafts; DELETE FROM node_context_draft_resolutions;");
  }
}

// Giving back the confirmations of a failed send must not leave one node
// attached from two occurrences.
TEST_F(ContextDraftsTest, RestoreGuardRefusesOnlyALiveConfirmationFromAnotherOccurrence) {
  const std::string unsafe =
      "product database schema is incompatible: restoring context confirmations would attach one node from multiple "
      "occurrences";
  struct Case {
    const char* name;
    std::int64_t other_target;
    std::int64_t other_source_node;
    const char* other_state;  // "pending", "dismissed", "discarded", "same send", "other send", "none"
    bool restored_dismissed;
    bool refused;
  };
  // The confirmation to be restored always comes from (10, 20) on node 7. A clash needs another
  // one of node 7, from elsewhere, that would be pending after the restore: either it is pending
  // now, or the same send gives it back too. One consumed by another send stays consumed, and a
  // restored one that was dismissed does not return to the composer.
  const std::vector<Case> cases = {
      {"nothing else", 7, 11, "none", false, false},
      {"pending from another occurrence", 7, 11, "pending", false, true},
      {"pending from the same occurrence", 7, 10, "pending", false, false},
      {"pending of another node", 8, 11, "pending", false, false},
      {"dismissed from another occurrence", 7, 11, "dismissed", false, false},
      {"discarded from another occurrence", 7, 11, "discarded", false, false},
      {"consumed by the same send", 7, 11, "same send", false, true},
      {"consumed by another send", 7, 11, "other send", false, false},
      {"the restored one was dismissed", 7, 11, "pending", true, false},
  };
  const std::string snapshot =
      R"({"id":7,"kind":"task","icon":"circle","title":"Parser","detail":"Reads the input","state":"accepted"})";
  for (const auto& c : cases) {
    const auto thread_id = thread(c.name);
    const auto send = interaction(thread_id, 1, "failed");
    const auto other_send = interaction(thread_id, 2, "failed");
    const auto resolution = [&](const std::string& id, std::int64_t target, std::int64_t source_node,
                                const std::string& outcome, const std::string& dismissed_at,
                                const std::string& consumed) {
      exec(
          "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
          "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at,composer_text,dismissed_at,"
          "consumed_interaction_id) VALUES ('" +
          id + "'," + std::to_string(thread_id) + ",'" + outcome + "',1," + std::to_string(target) + "," +
          std::to_string(source_node) + ",20,'" + snapshot + "','t','1','t'," + dismissed_at + "," + consumed + ")");
    };
    // This row is consumed by send, so it is what a restore of that message would give back.
    resolution("restored", 7, 10, "confirmed", c.restored_dismissed ? "'1'" : "NULL", std::to_string(send));
    const std::string state = c.other_state;
    if (state != "none") {
      resolution("other", c.other_target, c.other_source_node, state == "discarded" ? "discarded" : "confirmed",
                 state == "dismissed" ? "'1'" : "NULL",
                 state == "same send"    ? std::to_string(send)
                 : state == "other send" ? std::to_string(other_send)
                                         : "NULL");
    }
    // The guard runs directly on the connection and returns at once, so it needs no answer(). It
    // only checks; the rows are the same afterwards.
    auto checked = drafts::ensure_context_confirmation_restore_safe(*connection, InteractionId{send});
    EXPECT_EQ(checked ? "safe" : checked.error().display(), c.refused ? unsafe : "safe") << c.name;
    // The other send's own restore meets a confirmation that stays consumed.
    auto unrelated = drafts::ensure_context_confirmation_restore_safe(*connection, InteractionId{other_send});
    EXPECT_EQ(unrelated ? "safe" : unrelated.error().display(), "safe") << c.name;
    exec("DELETE FROM node_context_draft_resolutions");
  }
}

// Racing writers on one store share its transaction, each in a savepoint:
// of two saves at one expected revision one wins and the other conflicts;
// two confirms at one revision give one resolution and the same answer.
TEST_F(ContextDraftsTest, RacedSavesAndConfirmsSerialise) {
  const auto thread_id = thread();
  ASSERT_EQ(describe(saved(save(thread_id, "d1", "a"))), "d1 r1 a");
  // The starting text matches neither check below, so a racer that never finished would make the
  // test fail.
  Rows outcomes(2, "unanswered");
  {
    asio::io_context io;
    for (int k = 0; k < 2; ++k) {
      // k is captured by value because the loop has moved on before the coroutine runs. Both
      // coroutines share one io_context and one thread, so they can interleave only where they
      // wait.
      auto run = [&, k]() -> asio::awaitable<void> {
        auto request = save(thread_id, "d1", "racer " + std::to_string(k), 1);
        auto done = co_await drafts::save_node_context_draft(*store, std::move(request));
        outcomes[k] = describe(done);
      };
      asio::co_spawn(io, std::move(run), asio::detached);
    }
    io.run();
  }
  // Either racer may win. Sorting puts the conflict first, since "context" comes before "d1", and
  // the winner second.
  std::ranges::sort(outcomes);
  ASSERT_EQ(outcomes[0].rfind("context_draft_revision_conflict: ", 0), 0U) << outcomes[0];
  ASSERT_TRUE(outcomes[1] == "d1 r2 racer 0" || outcomes[1] == "d1 r2 racer 1") << outcomes[1];

  std::vector<Result<NodeContextDraftConfirmation>> confirmations;
  {
    asio::io_context io;
    for (int k = 0; k < 2; ++k) {
      auto run = [&]() -> asio::awaitable<void> {
        // Revision 2 is what the winning save left, so both confirmations name the current
        // revision. The later one finds the draft gone and is answered from the resolution, as a
        // replay.
        auto done = co_await drafts::confirm_node_context_draft(*store, thread_id, "d1", 2);
        confirmations.push_back(std::move(done));
      };
      asio::co_spawn(io, std::move(run), asio::detached);
    }
    io.run();
  }
  ASSERT_EQ(confirmations.size(), 2U);
  ASSERT_TRUE(confirmations[0] && confirmations[1]);
  EXPECT_EQ(*confirmations[0], *confirmations[1]);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM node_context_draft_resolutions"), (Rows{"1"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM node_context_drafts"), (Rows{"0"}));
}

// A statement that fails after the resolution is written takes the
// resolution with it: the draft stays as it was.
TEST_F(ContextDraftsTest, AFailedDeleteLeavesTheDraftAsItWas) {
  const auto thread_id = thread();
  ASSERT_EQ(describe(saved(save(thread_id, "d1", "a"))), "d1 r1 a");
  // Confirming and discarding both write the resolution and then delete the draft. Aborting the
  // delete therefore hits the second step, when there is already something to undo.
  exec(
      "CREATE TRIGGER test_refuse_draft_delete BEFORE DELETE ON node_context_drafts BEGIN "
      "SELECT RAISE(ABORT,'injected'); END");
  const Rows before = rows("SELECT id,revision,text,updated_at FROM node_context_drafts");
  const std::string injected = "database operation failed: injected";
  EXPECT_EQ(describe(confirmed(thread_id, "d1", 1)).rfind(injected, 0), 0U);
  EXPECT_EQ(describe(discarded(thread_id, "d1", 1)).rfind(injected, 0), 0U);
  // No resolution may remain: with one left over, the id would count as resolved while its draft
  // is still open.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM node_context_draft_resolutions"), (Rows{"0"}));
  EXPECT_EQ(rows("SELECT id,revision,text,updated_at FROM node_context_drafts"), before);
  exec("DROP TRIGGER test_refuse_draft_delete");
  // With the trigger gone the same confirmation succeeds at revision 1, so the failed attempts
  // neither used up the revision nor left the store stuck in a transaction.
  EXPECT_EQ(describe(confirmed(thread_id, "d1", 1)), "d1 d1 c1 a");
}

}  // namespace context_drafts_test
