// The insert of a sent message's input and the claim of its context
// confirmations, on real product.sqlite3 files: the rows each send writes,
// its replays, its refusals with their texts (each leaving the file as it
// was), identity replays racing on the write road, and a failing later
// statement undoing everything before it.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/storage/sqlite/interaction_contexts.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "product_rows.h"
#include "storage/sqlite/catalog/catalog_fixture.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace interaction_contexts_writes_test {

namespace interaction_contexts = vostrek::app_server::storage::sqlite::interaction_contexts;
namespace interactions = vostrek::app_server::storage::sqlite::interactions;
namespace interaction_moves = vostrek::app_server::storage::sqlite::interaction_moves;
namespace product = vostrek::app_server::product;
namespace graph = vostrek::graph;
namespace json = vostrek::json;
namespace cf = catalog_fixture;
using interaction_contexts::InteractionInputInsert;
using interaction_contexts::InteractionInsertOutcome;
using vostrek::app_server::storage::StorageError;

// `answer` parses this text and `committed` stores it as the action JSON, so the drafts a test
// expects equal the ones read back from the rows.
constexpr std::string_view why_json = R"({"control":"text","prompt":"Why?"})";

// A bad text marks the test as failed and gives a default action, so the builders below can use
// the result without a check of their own.
graph::InputAction action_of(std::string_view text) {
  auto action = json::read_text<graph::InputAction>(text, json::Profile::app);
  EXPECT_TRUE(action) << action.error().with_path();
  return action ? *action : graph::InputAction{};
}

// Serves both as the seed for `committed` and as the expected draft after a read. The value is
// always a text, which `committed` relies on.
graph::SubmittedInputDraft answer(std::int64_t node, std::int64_t layer, std::int64_t action, std::string text) {
  return {graph::NodeId::unchecked(node), graph::LayerId::unchecked(layer), graph::ActionId::unchecked(action),
          action_of(why_json), graph::SubmittedInputValue::text(std::move(text))};
}

// The three ids that identify an answer, without its action or value. A send's scope lists these
// to say which committed answers it takes.
graph::PresentingInputOccurrence occurrence(std::int64_t node, std::int64_t layer, std::int64_t action) {
  return {graph::NodeId::unchecked(node), graph::LayerId::unchecked(layer), graph::ActionId::unchecked(action)};
}

// Confirmations written by the fixture come from node 6, layer 7, so an intent that is meant to
// match one passes 6 and 7 as `source` and `layer`.
product::InteractionContextIntent intent(std::int64_t node, std::int64_t source, std::int64_t layer,
                                         std::vector<std::string> annotations) {
  return {{graph::NodeId::unchecked(node), graph::NodeId::unchecked(source), graph::LayerId::unchecked(layer)},
          std::move(annotations)};
}

// A refusal as one comparable text: the kind's code and its texts.
std::string refusal(const StorageError& error) {
  // The kinds are tried one after another, and a prefix goes in front of the text, so a context
  // conflict and a draft conflict cannot compare equal even with the same code. An error of none
  // of these kinds falls through to its diagnostic, without a prefix.
  if (const auto* found = error.get_if<StorageError::IncompatibleSchema>()) return "incompatible | " + found->text;
  if (const auto* found = error.get_if<StorageError::ContextDraftConflict>()) {
    return "context | " + found->code + " | " + found->message;
  }
  if (const auto* found = error.get_if<StorageError::ActionInputDraftConflict>()) {
    return "draft | " + found->code + " | " + found->message;
  }
  if (const auto* cause = error.catalog_source()) {
    return "catalog | " + std::string(cause->code()) + " | " + cause->display();
  }
  if (const auto* cause = error.database_source()) return "database | " + cause->message;
  return error.diagnostic();
}

template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  return cf::run_async(std::move(operation));
}

// Each test starts with one thread that holds an accepted root at sequence 0, so the first send
// lands at sequence 1. Tests call `insert` for the body on the fixture's connection, or
// `insert_interaction_input` with the store for the whole write road.
class InteractionInputWritesTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    thread_id = thread();
    // Every stored thread has its root.
    interaction(thread_id, 0, "accepted");
  }

  // The body inside a savepoint of the test's connection, undone when it
  // refuses, as the write road runs it.
  std::expected<InteractionInsertOutcome, StorageError> insert(const InteractionInputInsert& input) {
    // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE has to follow on
    // both paths. Without the rollback, a send refused halfway would leave its first rows behind
    // and the before and after comparisons would fail.
    exec("SAVEPOINT send");
    auto outcome = interaction_contexts::insert_interaction_input_on(*connection, input);
    if (!outcome) exec("ROLLBACK TO send");
    exec("RELEASE send");
    return outcome;
  }

  // The digest is made from the identity alone: "send-1" gives "sha256:digest-of-send-1" whatever
  // the text is. It therefore does not cover any committed answers, and a test that takes some
  // must set the digest itself. It is built from the stored member because the parameter has
  // already been moved from.
  InteractionInputInsert send(std::string identity, std::string text = "hello") const {
    InteractionInputInsert input;
    input.thread_id = thread_id;
    input.text = std::move(text);
    input.input_identity = std::move(identity);
    input.input_digest = "sha256:digest-of-" + input.input_identity;
    return input;
  }

  // A pending confirmation of node `node` seen in interaction node 6,
  // layer 7, with `text`.
  void confirmation(std::string_view id, std::int64_t node, std::string_view text, std::int64_t thread = 0,
                    std::string_view extra_columns = "", std::string_view extra_values = "") {
    // `thread` 0 means the fixture's own thread. The text is stored both as `text` and as
    // `composer_text`. Extra columns and their values are added as SQL, in matching order. Id and
    // text are not escaped, so they must hold no single quote.
    std::string sql =
        "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
        "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at,composer_text";
    if (!extra_columns.empty()) sql += "," + std::string(extra_columns);
    sql += ") VALUES ('" + std::string(id) + "'," + std::to_string(thread == 0 ? thread_id : thread) +
           ",'confirmed',1," + std::to_string(node) + ",6,7,'{}','" + std::string(text) + "','1000','" +
           std::string(text) + "'";
    if (!extra_values.empty()) sql += "," + std::string(extra_values);
    exec(sql + ")");
  }

  // The thread's draft at `revision` with one committed text answer per
  // occurrence.
  void committed(std::int64_t revision, const std::vector<graph::SubmittedInputDraft>& answers) {
    // `committed_at` is "100" followed by the action id, so action 2 gets '1002' and rows can be
    // told apart when they are copied. The answers must be text answers, and their words go into
    // JSON and SQL unescaped, so quotes and backslashes do not work here.
    exec("INSERT INTO action_input_drafts(thread_id,revision,updated_at) VALUES (" + std::to_string(thread_id) + "," +
         std::to_string(revision) + ",'1000')");
    for (const auto& a : answers) {
      const auto& text = a.value.as_text()->text;
      exec(
          "INSERT INTO action_input_attachments(thread_id,presenting_interaction_node_id,presenting_layer_id,"
          "action_id,source_node_id,action_json,value_json,committed_at) VALUES (" +
          std::to_string(thread_id) + "," + std::to_string(a.presenting_interaction_node_id.value()) + "," +
          std::to_string(a.presenting_layer_id.value()) + "," + std::to_string(a.action_id.value()) + ",9,'" +
          std::string(why_json) + "','{\"text\":\"" + text + "\"}','100" + std::to_string(a.action_id.value()) + "')");
    }
  }

  // Each row becomes one string with its columns joined by `|` and an SQL NULL written as `NULL`,
  // for example "c-a|NULL".
  std::vector<std::string> rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }

  // Every row a send may write or move, as text.
  std::vector<std::string> written() {
    // Two calls give equal lists when nothing in these tables changed, which is how the tests show
    // that a refusal left no trace. Each query is ordered, so the physical order of rows does not
    // matter. The first 40 characters of the query lead each line to help find a difference. A
    // table that a send newly writes to has to be added here, or its leftovers go unnoticed.
    std::vector<std::string> all;
    for (std::string_view sql : {
             "SELECT id,thread_id,sequence,text,created_at,completion_status,completion_error,input_identity,"
             "input_digest,input_draft_revision,model_provider_id,provider_model_id,model_family_id FROM interactions "
             "ORDER BY id",
             "SELECT * FROM interaction_context_intents ORDER BY 1,2",
             "SELECT * FROM interaction_context_annotations ORDER BY 1,2,3",
             "SELECT draft_id,consumed_interaction_id FROM node_context_draft_resolutions ORDER BY 1",
             "SELECT * FROM action_input_drafts ORDER BY 1",
             "SELECT * FROM action_input_attachments ORDER BY 1,2,3,4",
             "SELECT * FROM interaction_submitted_input_attempts ORDER BY 1",
             "SELECT * FROM interaction_submitted_input_attachments ORDER BY 1,2,3,4",
             "SELECT id,updated_at FROM threads ORDER BY id",
         }) {
      for (auto& row : rows(sql)) all.push_back(std::string(sql.substr(0, 40)) + " -> " + row);
    }
    return all;
  }

  // Nullopt means that the message has no input. After a failed read it is returned too, but then
  // the test has already failed.
  std::optional<product::DurableInteractionInput> stored_input(product::InteractionId id) {
    auto read = interaction_contexts::fetch_interaction_input(*connection, id);
    EXPECT_TRUE(read) << read.error().display();
    return read ? *read : std::nullopt;
  }

  // Set in `SetUp`. Until then it is 0, the value that `confirmation` takes as "no thread given".
  std::int64_t thread_id = 0;
};

TEST_F(InteractionInputWritesTest, ASendWritesItsRowsAndReadsBackAsStored) {
  // The profile is set on the thread and not in the send. The new message has to pick it up from
  // there, which the check on `permission_profile_id` shows.
  exec("UPDATE threads SET permission_profile_id='full' WHERE id=" + std::to_string(thread_id));
  confirmation("c-b", 40, "look here");
  confirmation("c-a", 30, "first");
  auto input = send("send-1", "Please fix it");
  // "second" has an annotation but no confirmation, and node 50 has neither: contexts may go
  // beyond what was confirmed. The other direction is strict, as each confirmation needs its
  // annotation.
  input.contexts = {intent(30, 6, 7, {"first", "second"}), intent(40, 6, 7, {"look here"}), intent(50, 6, 7, {})};
  // Listed against the order of the contexts, since claiming goes by target, source and text and
  // not by place in the list.
  input.context_confirmation_ids = {"c-b", "c-a"};

  auto outcome = insert(input);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(outcome->created());
  const auto& created = outcome->interaction;
  const auto id = std::to_string(created.id.value);

  // The answer is the row as every read maps it.
  auto read = interactions::fetch_visible_interaction(*connection, created.id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, created);
  // The root holds 0, so this message is the next one.
  EXPECT_EQ(created.sequence, 1);
  EXPECT_EQ(created.completion_status, vostrek::app_server::product::RunStatus::not_started);
  EXPECT_EQ(created.permission_profile_id, "full");
  EXPECT_FALSE(created.model_selection);

  EXPECT_EQ(rows("SELECT * FROM interaction_context_intents WHERE interaction_id=" + id + " ORDER BY position"),
            (std::vector<std::string>{id + "|0|30|6|7", id + "|1|40|6|7", id + "|2|50|6|7"}));
  // Both positions are the indexes in the given lists, counted from 0. "second" is annotation 1 of
  // context 0, which gives "0|1|second".
  EXPECT_EQ(rows("SELECT context_position,position,text FROM interaction_context_annotations ORDER BY 1,2"),
            (std::vector<std::string>{"0|0|first", "0|1|second", "1|0|look here"}));
  EXPECT_EQ(rows("SELECT draft_id,consumed_interaction_id FROM node_context_draft_resolutions ORDER BY 1"),
            (std::vector<std::string>{"c-a|" + id, "c-b|" + id}));
  // The send stamps the thread with the message's own creation time, so the two texts are equal.
  EXPECT_EQ(rows("SELECT updated_at FROM threads WHERE id=" + std::to_string(thread_id)),
            (std::vector<std::string>{created.created_at}));
  // No revision was reserved, so NULL is stored. That differs from 0, which a send can reserve
  // explicitly.
  EXPECT_EQ(rows("SELECT input_identity,input_digest,input_draft_revision FROM interactions WHERE id=" + id),
            (std::vector<std::string>{"send-1|sha256:digest-of-send-1|NULL"}));
  EXPECT_TRUE(rows("SELECT 1 FROM interaction_submitted_input_attempts").empty());

  // Read back: no attempt, so no semantic digest and the message's own (absent) revision.
  EXPECT_EQ(stored_input(created.id), (product::DurableInteractionInput{.input_identity = "send-1",
                                                                        .input_digest = "sha256:digest-of-send-1",
                                                                        .input_draft_revision = std::nullopt,
                                                                        .semantic_digest = std::nullopt,
                                                                        .contexts = input.contexts,
                                                                        .submitted_inputs = {}}));

  // The next send follows in sequence.
  auto next = insert(send("send-2"));
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->interaction.sequence, 2);
}

TEST_F(InteractionInputWritesTest, TimesNeverGoBackAndStaleReturnedMessagesFail) {
  // A thread stamped in the future gives the message that same time.
  exec("UPDATE threads SET updated_at='99999999999999' WHERE id=" + std::to_string(thread_id));
  // A message handed to a harness that never got an attempt is stale once a later one is sent.
  const auto returned = interaction(thread_id, 1, "not_started", "harness_configuration_name", "'codex-basic'");
  auto outcome = insert(send("later"));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The thread's stamp lies ahead of the clock, so the message takes the stamp. With the clock's
  // own time it would appear older than the thread's last change.
  EXPECT_EQ(outcome->interaction.created_at, "99999999999999");
  EXPECT_EQ(outcome->interaction.sequence, 2);
  // The stale message is failed by the same send that overtakes it, with the shared error text,
  // and no separate cleanup call is made.
  EXPECT_EQ(rows("SELECT completion_status,completion_error FROM interactions WHERE id=" + std::to_string(returned)),
            (std::vector<std::string>{"failed|" + std::string(interaction_moves::stale_returned_message_error)}));
}

TEST_F(InteractionInputWritesTest, ReplaysReturnTheStoredMessageOrRefuse) {
  confirmation("c-1", 30, "note");
  confirmation("c-2", 40, "other");
  confirmation("c-3", 50, "third");
  auto first = send("send-1");
  // All three contexts are stored although the first send claims just "c-1". That leaves "c-2" and
  // "c-3" pending with a context they match, so later replays can try to add them.
  first.contexts = {intent(30, 6, 7, {"note"}), intent(40, 6, 7, {"other"}), intent(50, 6, 7, {"third"})};
  first.context_confirmation_ids = {"c-1"};
  auto created = insert(first);
  ASSERT_TRUE(created && created->created());
  const auto id = created->interaction.id;

  struct Case {
    std::string name;
    InteractionInputInsert input;
    std::string refused;  // empty: Existing
  };
  // Copies the first request and changes one part, so each case keeps the identity "send-1" and is
  // treated as a replay.
  const auto with = [&](auto change) {
    auto input = first;
    change(input);
    return input;
  };
  const std::string different_confirmations =
      "incompatible | interaction input identity was reused with different context confirmations";
  // Dropping "c-1" is refused because the message already consumed it. Adding "c-9" is a different
  // matter: the message has not started, so the larger set is let through to the claim, and the
  // claim finds no such pending row. Hence the two different texts. A blank or repeated id is
  // refused for the list itself, and " \t" counts as blank.
  const std::vector<Case> cases = {
      {"same request", first, ""},
      {"other digest", with([](auto& i) { i.input_digest = "sha256:other"; }),
       "incompatible | interaction input identity was reused with different content"},
      {"a selection for a message stored without one", with([](auto& i) {
         i.model_selection = product::InteractionModelSelection{.family_id = product::ModelFamilyId::unchecked(1),
                                                                .provider_id = product::ProviderId("p"),
                                                                .model_id = "m"};
       }),
       "incompatible | interaction input identity was reused with a different model selection"},
      {"blank confirmation id", with([](auto& i) {
         i.context_confirmation_ids = {"c-1", " \t"};
       }),
       "incompatible | context confirmation IDs must be non-empty and unique"},
      {"repeated confirmation id", with([](auto& i) {
         i.context_confirmation_ids = {"c-1", "c-1"};
       }),
       "incompatible | context confirmation IDs must be non-empty and unique"},
      {"dropping a consumed confirmation", with([](auto& i) { i.context_confirmation_ids = {}; }),
       different_confirmations},
      {"adding an unknown one", with([](auto& i) {
         i.context_confirmation_ids = {"c-1", "c-9"};
       }),
       "context | context_confirmation_not_pending | A submitted context confirmation is no longer pending."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `written` includes the thread's update time, so the accepted replay is also shown to write
    // nothing, not even a new time stamp.
    const auto before = written();
    auto outcome = insert(c.input);
    if (c.refused.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_FALSE(outcome->created());
      EXPECT_EQ(outcome->interaction, created->interaction);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(refusal(outcome.error()), c.refused);
    }
    EXPECT_EQ(written(), before);
  }

  // While the message has not started, a replay may add confirmations.
  auto added = insert(with([](auto& i) { i.context_confirmation_ids = {"c-2", "c-1"}; }));
  // "c-1" already belongs to this message and "c-2" was pending. The replay accepts the first as
  // it is and claims the second, and the answer still says that no message was created.
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_FALSE(added->created());
  EXPECT_EQ(rows("SELECT draft_id FROM node_context_draft_resolutions WHERE consumed_interaction_id=" + id.to_string()),
            (std::vector<std::string>{"c-1", "c-2"}));

  // What a replay adds is matched against the contexts stored with the
  // message, not against the replay's own.
  confirmation("c-4", 60, "elsewhere");
  // "c-4" is pending and matches a context in the replay's own request. The digest is unchanged,
  // so the request passes as the same content, and the refusal can only come from comparing with
  // the stored contexts 30, 40 and 50.
  const auto before_foreign = written();
  auto foreign = insert(with([](auto& i) {
    i.contexts.push_back(intent(60, 6, 7, {"elsewhere"}));
    i.context_confirmation_ids = {"c-1", "c-2", "c-4"};
  }));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(refusal(foreign.error()),
            "context | context_confirmation_payload_mismatch | A submitted context confirmation does not match the "
            "interaction contexts.");
  EXPECT_EQ(written(), before_foreign);

  // Once it left "not_started" the same kind of replay is refused.
  exec("UPDATE interactions SET completion_status='failed',completion_error='gone' WHERE id=" + id.to_string());
  // "c-3" is pending and matches the stored context 50, so the message's status is the one thing
  // that stands in its way.
  const auto before = written();
  auto late = insert(with([](auto& i) { i.context_confirmation_ids = {"c-1", "c-2", "c-3"}; }));
  ASSERT_FALSE(late);
  EXPECT_EQ(refusal(late.error()), different_confirmations);
  EXPECT_EQ(written(), before);
  // The exact set still replays.
  auto exact = insert(with([](auto& i) { i.context_confirmation_ids = {"c-2", "c-1"}; }));
  // The ids are compared as a set: "c-2","c-1" equals the stored pair in either order, and nothing
  // has to be claimed.
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_FALSE(exact->created());
}

TEST_F(InteractionInputWritesTest, RefusedSendsLeaveTheFileAsItWas) {
  exec(R"sql(
    INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at)
      VALUES ('imported','aa',1,'{}','{}','published','1000');
  )sql");
  // A thread tied to a conversation import counts as immutable and gives the same text as a thread
  // that does not exist.
  const auto imported = thread("imported", "conversation_import_id", "'imported'");
  const auto other_thread = thread("other");
  const auto archived = thread("archived");
  // The roots go in before the archive stamp below, because the database refuses a message in an
  // archived thread, as the "archived thread" case shows.
  for (const auto root : {imported, other_thread, archived}) interaction(root, 0, "accepted");
  exec("UPDATE threads SET archived_at='1500' WHERE id=" + std::to_string(archived));
  // Exists to own the confirmation "consumed", so that a new send finds it taken by another
  // message.
  const auto earlier = interaction(thread_id, 1, "accepted");
  // "pending" is in order, and the others up to "consumed" each differ from it in one respect
  // besides their target: a leading blank, another thread, a dismissal or an owner. The twins
  // share target and text, so they compete for the same annotation.
  confirmation("pending", 30, "note");
  confirmation("spaced", 31, " note");
  confirmation("elsewhere", 32, "note", other_thread);
  confirmation("dismissed", 33, "note", 0, "dismissed_at", "'1100'");
  confirmation("consumed", 34, "note", 0, "consumed_interaction_id", std::to_string(earlier));
  confirmation("twin-1", 35, "same");
  confirmation("twin-2", 35, "same");
  // Written by hand because `confirmation` always fills `composer_text`. Here the column stays
  // NULL.
  exec(
      "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
      "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at) VALUES ('textless'," +
      std::to_string(thread_id) + ",'confirmed',1,36,6,7,'{}','x','1000')");
  // The helper always writes the outcome 'confirmed', so this row with 'discarded' is spelled out
  // as well.
  exec(
      "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
      "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at,composer_text) VALUES "
      "('discarded'," +
      std::to_string(thread_id) + ",'discarded',1,37,6,7,'{}','note','1000','note')");
  // Sends that reserve no revision pass this draft by. It matters in the two cases that set
  // `input_draft_revision`.
  committed(3, {answer(5, 1, 1, "yes")});

  struct Case {
    std::string name;
    InteractionInputInsert input;
    std::string refused;
  };
  const auto with = [&](auto change) {
    // Almost every seeded confirmation has a context here that matches it, so a case about state
    // fails for that state and not for want of a context. The exceptions are deliberate: node 31
    // expects "note" without the leading blank, and node 35 has one "same" for two twins.
    auto input = send("refused");
    input.contexts = {intent(30, 6, 7, {"note"}), intent(31, 6, 7, {"note"}), intent(32, 6, 7, {"note"}),
                      intent(33, 6, 7, {"note"}), intent(34, 6, 7, {"note"}), intent(35, 6, 7, {"same"}),
                      intent(36, 6, 7, {"x"}),    intent(37, 6, 7, {"note"})};
    change(input);
    return input;
  };
  const std::string not_pending =
      "context | context_confirmation_not_pending | A submitted context confirmation is no longer pending.";
  const std::string mismatch =
      "context | context_confirmation_payload_mismatch | A submitted context confirmation does not match the "
      "interaction contexts.";
  // The two draft refusals come from two checks. Revision 2 against the stored 3 fails at once.
  // Revision 3 passes, but then "sha256:digest-of-refused" does not cover the committed answer
  // "yes". For the twins, one annotation can back one confirmation, so the second has nothing left
  // to match. In "unknown confirmation" the good id "pending" comes first, and it must not stay
  // consumed when the second id fails.
  const std::vector<Case> cases = {
      {"missing thread", with([](auto& i) { i.thread_id = 4242; }),
       "incompatible | thread 4242 is missing or immutable"},
      {"imported thread", with([&](auto& i) { i.thread_id = imported; }),
       "incompatible | thread " + std::to_string(imported) + " is missing or immutable"},
      {"archived thread", with([&](auto& i) { i.thread_id = archived; }), "database | thread_archived"},
      {"reserved revision moved", with([](auto& i) { i.input_draft_revision = 2; }),
       "draft | input_draft_revision_conflict | The committed interaction inputs changed while Send was reserving "
       "them. Reload the draft and send again."},
      {"committed answers differ from the digest", with([](auto& i) { i.input_draft_revision = 3; }),
       "draft | input_draft_revision_conflict | The committed interaction inputs no longer match the Send "
       "snapshot. Reload the draft and send again."},
      {"no selection to inherit", with([](auto& i) { i.require_model_selection = true; }),
       "catalog | model_selection_required | The previous interaction has no model selection to inherit."},
      {"blank confirmation id", with([](auto& i) { i.context_confirmation_ids = {""}; }),
       "incompatible | context confirmation IDs must be non-empty and unique"},
      {"unknown confirmation", with([](auto& i) {
         i.context_confirmation_ids = {"pending", "unknown"};
       }),
       not_pending},
      {"of another thread", with([](auto& i) { i.context_confirmation_ids = {"elsewhere"}; }), not_pending},
      {"dismissed", with([](auto& i) { i.context_confirmation_ids = {"dismissed"}; }), not_pending},
      {"discarded", with([](auto& i) { i.context_confirmation_ids = {"discarded"}; }), not_pending},
      {"consumed by another message", with([](auto& i) { i.context_confirmation_ids = {"consumed"}; }), not_pending},
      {"text differs by white space", with([](auto& i) { i.context_confirmation_ids = {"spaced"}; }), mismatch},
      {"two confirmations on one annotation", with([](auto& i) {
         i.context_confirmation_ids = {"twin-1", "twin-2"};
       }),
       mismatch},
      {"other target", with([](auto& i) {
         i.contexts = {intent(99, 6, 7, {"note"})};
         i.context_confirmation_ids = {"pending"};
       }),
       mismatch},
      {"other source layer", with([](auto& i) {
         i.contexts = {intent(30, 6, 8, {"note"})};
         i.context_confirmation_ids = {"pending"};
       }),
       mismatch},
      {"stored without composer text", with([](auto& i) { i.context_confirmation_ids = {"textless"}; }), "database | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = written();
    auto outcome = insert(c.input);
    ASSERT_FALSE(outcome);
    auto text = refusal(outcome.error());
    // The decoding failure's own text is the SQL layer's.
    if (c.refused == "database | ") text = text.substr(0, c.refused.size());
    EXPECT_EQ(text, c.refused);
    // This also covers refusals that come late, after the message row or a first claim may already
    // have been written: the savepoint takes them back.
    EXPECT_EQ(written(), before);
  }

  // One annotation per twin lets both through, and the pending one is consumed.
  auto both = insert(with([](auto& i) {
    i.contexts = {intent(30, 6, 7, {"note"}), intent(35, 6, 7, {"same", "same"})};
    i.context_confirmation_ids = {"twin-2", "pending", "twin-1"};
  }));
  // With "same" listed twice, each twin finds an annotation of its own. The same rows that were
  // refused above now pass, so those refusals had changed nothing in them.
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(rows("SELECT draft_id FROM node_context_draft_resolutions WHERE consumed_interaction_id=" +
                 both->interaction.id.to_string() + " ORDER BY 1"),
            (std::vector<std::string>{"pending", "twin-1", "twin-2"}));
  // Leave a file that validates.
  exec("DELETE FROM node_context_draft_resolutions WHERE draft_id='textless'");
}

TEST_F(InteractionInputWritesTest, CommittedAnswersMoveIntoTheMessagesSnapshot) {
  const std::vector<graph::SubmittedInputDraft> answers = {answer(5, 1, 1, "one"), answer(5, 1, 2, "two"),
                                                           answer(8, 2, 1, "three")};
  // The draft stands at revision 4 with three answers, two on node 5 and one on node 8.
  committed(4, answers);
  // Sorted by node, layer and action, so indexes 0, 1 and 2 line up with `answers`, and the checks
  // below can name a row by its answer.
  const auto draft_before = rows("SELECT * FROM action_input_attachments ORDER BY 2,3,4");

  // Scoped to the first and the last answer.
  auto input = send("scoped");
  input.input_draft_revision = 4;
  // The order of the scope has no effect, and (9,9,9), for which no answer was committed, is
  // passed over without an error.
  input.submitted_input_scope = {{occurrence(8, 2, 1), occurrence(5, 1, 1), occurrence(9, 9, 9)}};
  // In stored order, not in the order of the scope: the digest is computed over the answers as the
  // draft sorts them.
  const std::vector<graph::SubmittedInputDraft> taken = {answers[0], answers[2]};
  // The digest must cover the text and exactly the answers that will be taken. With the one that
  // `send` made up, this message would be refused as no longer matching the snapshot.
  input.input_digest = graph::interaction_input_authority_digest(input.text, taken);
  auto outcome = insert(input);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto id = outcome->interaction.id;
  const auto created_at = outcome->interaction.created_at;

  // The attempt keeps the reserved revision 4 and the request's digest as authority digest. The
  // semantic digest is not part of the request, so the insert works it out from the same text and
  // answers.
  EXPECT_EQ(rows("SELECT thread_id,draft_revision,authority_digest,semantic_digest,state,created_at FROM "
                 "interaction_submitted_input_attempts WHERE interaction_id=" +
                 id.to_string()),
            (std::vector<std::string>{std::to_string(thread_id) + "|4|" + input.input_digest + "|" +
                                      graph::interaction_input_semantic_digest(input.text, taken) + "|reserved|" +
                                      created_at}));
  // The snapshot holds the taken rows byte for byte; the draft keeps the rest, one revision on.
  EXPECT_EQ(rows("SELECT " + std::to_string(thread_id) +
                 ",presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,action_json,value_json,"
                 "committed_at FROM interaction_submitted_input_attachments ORDER BY 2,3,4"),
            (std::vector<std::string>{draft_before[0], draft_before[2]}));
  // Only the answer outside the scope, "two", is still in the draft.
  EXPECT_EQ(rows("SELECT * FROM action_input_attachments"), (std::vector<std::string>{draft_before[1]}));
  // Taking answers moves the draft from 4 to 5 and stamps it with the message's time. Any other
  // send that still holds 4 will then be refused.
  EXPECT_EQ(rows("SELECT revision,updated_at FROM action_input_drafts"), (std::vector<std::string>{"5|" + created_at}));
  // The message reports the revision it reserved, 4, and not the draft's new one.
  EXPECT_EQ(stored_input(id), (product::DurableInteractionInput{
                                  .input_identity = "scoped",
                                  .input_digest = input.input_digest,
                                  .input_draft_revision = 4,
                                  .semantic_digest = graph::interaction_input_semantic_digest(input.text, taken),
                                  .contexts = {},
                                  .submitted_inputs = taken}));

  // Without a scope the rest goes, at the draft's new revision.
  auto rest = send("rest");
  // Has to be the 5 left by the scoped send. The digest covers the one answer that remains.
  rest.input_draft_revision = 5;
  rest.input_digest = graph::interaction_input_authority_digest(rest.text, std::vector{answers[1]});
  auto second = insert(rest);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(rows("SELECT * FROM action_input_attachments").empty());
  // The draft row outlives its last answer and still counts on, from 5 to 6.
  EXPECT_EQ(rows("SELECT revision FROM action_input_drafts"), (std::vector<std::string>{"6"}));

  // A reserved revision with nothing left in scope takes nothing and keeps the draft.
  auto empty = send("nothing");
  // The made-up digest from `send` is accepted here: with no answers to take there is nothing to
  // compare it with.
  empty.input_draft_revision = 6;
  auto third = insert(empty);
  ASSERT_TRUE(third) << third.error().display();
  // Nothing was taken, so the revision stays at 6 and no attempt row is written.
  EXPECT_EQ(rows("SELECT revision FROM action_input_drafts"), (std::vector<std::string>{"6"}));
  EXPECT_TRUE(rows("SELECT 1 FROM interaction_submitted_input_attempts WHERE interaction_id=" +
                   third->interaction.id.to_string())
                  .empty());
  // Without an attempt row the revision can only come from the message itself, so a reservation
  // that took nothing is still on record.
  EXPECT_EQ(stored_input(third->interaction.id)->input_draft_revision, 6);
}

TEST_F(InteractionInputWritesTest, RevisionZeroPassesWithoutADraftAndASendWithoutOneNeverTouchesIt) {
  auto zero = send("zero");
  // A thread without a draft row counts as revision 0, so this reservation matches. It writes no
  // draft row either.
  zero.input_draft_revision = 0;
  auto outcome = insert(zero);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(rows("SELECT * FROM action_input_drafts").empty());
  // The explicit 0 is stored as 0 and not as NULL, which keeps it apart from a send that reserved
  // nothing.
  EXPECT_EQ(rows("SELECT input_draft_revision FROM interactions WHERE id=" + outcome->interaction.id.to_string()),
            (std::vector<std::string>{"0"}));

  committed(2, {answer(5, 1, 1, "kept")});
  const auto before = rows("SELECT * FROM action_input_attachments");
  auto plain = insert(send("plain"));
  ASSERT_TRUE(plain) << plain.error().display();
  // A send that gives no revision leaves the committed answers in place, and the next check shows
  // the draft's revision and time unchanged as well.
  EXPECT_EQ(rows("SELECT * FROM action_input_attachments"), before);
  EXPECT_EQ(rows("SELECT revision,updated_at FROM action_input_drafts"), (std::vector<std::string>{"2|1000"}));
}

TEST_F(InteractionInputWritesTest, TheDraftAdvanceIsGuardedByTheReservedRevision) {
  committed(2, {answer(5, 1, 1, "yes")});
  // Another writer bumps the revision between the reservation read and the advance.
  exec(
      "CREATE TRIGGER test_bump_draft AFTER INSERT ON interaction_submitted_input_attempts BEGIN "
      "UPDATE action_input_drafts SET revision=revision+1 WHERE thread_id=NEW.thread_id; END");
  auto input = send("raced");
  input.input_draft_revision = 2;
  // Revision and digest are both right, so the send passes its first checks. Its attempt row then
  // sets off the trigger, which moves the draft from 2 to 3, and the guarded advance no longer
  // finds revision 2.
  input.input_digest = graph::interaction_input_authority_digest(input.text, std::vector{answer(5, 1, 1, "yes")});
  const auto before = written();
  auto outcome = insert(input);
  // Dropped before the assertions, since a failed ASSERT leaves the test at once and the trigger
  // would stay in the file.
  exec("DROP TRIGGER test_bump_draft");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(refusal(outcome.error()), "incompatible | submitted input reservation lost its draft revision");
  // The trigger's own change is undone along with the send's, so the draft is back at 2.
  EXPECT_EQ(written(), before);
}

TEST_F(InteractionInputWritesTest, ClaimingConfirmationsDirectly) {
  // The claim is called here without an insert. The message has no stored contexts, so what counts
  // is the list passed in.
  const auto id = product::InteractionId{interaction(thread_id, 1)};
  confirmation("a", 30, "note");
  const std::vector<product::InteractionContextIntent> contexts = {intent(30, 6, 7, {"note"})};
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"a"};
  // An empty list of ids succeeds and claims nothing, although "a" is pending and matches the
  // context. A confirmation is consumed only when it is named.
  EXPECT_TRUE(interaction_contexts::claim_context_confirmations(*connection, contexts, none, id, thread_id));
  EXPECT_EQ(rows("SELECT consumed_interaction_id FROM node_context_draft_resolutions"),
            (std::vector<std::string>{"NULL"}));
  // Sets the owner of "a" to this message. The next call depends on it, because a row owned by the
  // same message is accepted again.
  ASSERT_TRUE(interaction_contexts::claim_context_confirmations(*connection, contexts, one, id, thread_id));
  // Claiming it again for the same message changes nothing.
  auto again = interaction_contexts::claim_context_confirmations(*connection, contexts, one, id, thread_id);
  EXPECT_TRUE(again) << again.error().display();
  EXPECT_EQ(rows("SELECT consumed_interaction_id FROM node_context_draft_resolutions"),
            (std::vector<std::string>{id.to_string()}));
  // Another message finds it taken.
  const auto other = product::InteractionId{interaction(thread_id, 2)};
  // Same contexts and same id, but another message. The owner is looked at, so a match in content
  // is not enough.
  auto taken = interaction_contexts::claim_context_confirmations(*connection, contexts, one, other, thread_id);
  ASSERT_FALSE(taken);
  EXPECT_EQ(refusal(taken.error()),
            "context | context_confirmation_not_pending | A submitted context confirmation is no longer pending.");
}

TEST_F(InteractionInputWritesTest, ConfirmationsTakenBetweenReadAndUpdateAreConcurrentConsumption) {
  const auto id = product::InteractionId{interaction(thread_id, 1)};
  const auto other = interaction(thread_id, 2);
  confirmation("a", 30, "note");
  // A view of the pending row that still shows it after another message took it: the update's guard decides.
  exec(
      "CREATE TRIGGER test_take_first BEFORE UPDATE OF consumed_interaction_id ON node_context_draft_resolutions "
      "WHEN NEW.consumed_interaction_id=" +
      id.to_string() + " BEGIN UPDATE node_context_draft_resolutions SET consumed_interaction_id=" +
      std::to_string(other) + " WHERE draft_id=OLD.draft_id; SELECT RAISE(IGNORE); END");
  const std::vector<product::InteractionContextIntent> contexts = {intent(30, 6, 7, {"note"})};
  const std::vector<std::string> one = {"a"};
  // The claim first reads "a" as pending. Its update then fires the trigger, which gives the row
  // to `other` and skips the claim's own change with RAISE(IGNORE), so no row counts as updated.
  // The inner update sets another id, and the WHEN clause keeps it from firing the trigger again.
  // The text ends in "consumed concurrently", unlike the one for a row that was already taken when
  // it was read.
  auto claimed = interaction_contexts::claim_context_confirmations(*connection, contexts, one, id, thread_id);
  exec("DROP TRIGGER test_take_first");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(refusal(claimed.error()),
            "context | context_confirmation_not_pending | A submitted context confirmation was consumed "
            "concurrently.");
}

// Harness "h" runs provider "p"; family "Work" orchestrates with "p/lead",
// family "Hidden" with the hidden "p/hidden".
class InteractionInputSelectionTest : public InteractionInputWritesTest {
 protected:
  // The base set-up runs first, since the catalog rows go through its connection and the later
  // statements use its `thread_id`. The thread is moved to harness "h", which is allowed provider
  // "p", so family "Work" can be resolved for it.
  void SetUp() override {
    InteractionInputWritesTest::SetUp();
    cf::insert_harness(*connection, {.name = "h"});
    cf::insert_provider(*connection, {.id = "p"});
    cf::insert_model(*connection, {.provider_id = "p", .model_id = "lead"});
    cf::insert_model(*connection, {.provider_id = "p", .model_id = "hidden", .visible = false});
    cf::allow_provider(*connection, "h", "p");
    family = cf::insert_family(*connection, {.name = "Work"});
    cf::insert_member(*connection, family, 0, "p", "lead", cf::orchestrator_roles);
    hidden_family = cf::insert_family(*connection, {.name = "Hidden"});
    cf::insert_member(*connection, hidden_family, 0, "p", "hidden", cf::orchestrator_roles);
    exec("UPDATE threads SET harness_configuration_name='h' WHERE id=" + std::to_string(thread_id));
    // A root without a recorded route would block the conversation: the
    // thread starts empty here and each test leaves a message in it.
    exec("DELETE FROM interactions WHERE thread_id=" + std::to_string(thread_id));
  }

  // A `family_id` of 0 means the visible family "Work". The model name is free, so a test can also
  // ask for one that the family does not have.
  product::InteractionModelSelection selection(std::string model = "lead", std::int64_t family_id = 0) const {
    return {.family_id = product::ModelFamilyId::unchecked(family_id == 0 ? family : family_id),
            .provider_id = product::ProviderId("p"),
            .model_id = std::move(model)};
  }

  // Both ids are handed out by the database in `SetUp`. Tests derive an unused one by adding 100.
  std::int64_t family = 0;
  std::int64_t hidden_family = 0;
};

TEST_F(InteractionInputSelectionTest, AGivenSelectionIsResolvedCheckedAndStored) {
  auto input = send("chosen");
  input.model_selection = selection();
  auto outcome = insert(input);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The answer and the three columns in the row must agree, so the selection is stored with the
  // message and not just echoed.
  EXPECT_EQ(outcome->interaction.model_selection, selection());
  EXPECT_EQ(rows("SELECT model_provider_id,provider_model_id,model_family_id FROM interactions WHERE id=" +
                 outcome->interaction.id.to_string()),
            (std::vector<std::string>{"p|lead|" + std::to_string(family)}));

  // The family decides: the stored selection is the one the catalog resolves.
  auto member = send("member");
  member.model_selection = selection("not-a-member");
  auto resolved = insert(member);
  ASSERT_TRUE(resolved) << resolved.error().display();
  // The request named "not-a-member" and the stored model is "lead", the orchestrator of family
  // "Work".
  EXPECT_EQ(resolved->interaction.model_selection, selection());

  // A replay compares the family only.
  auto replay = input;
  replay.model_selection = selection("other");
  auto replayed = insert(replay);
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(replayed->created());
  // The model name is right this time but the family is not, and the replay is refused. Together
  // with the replay before it, this shows which of the two is compared.
  replay.model_selection = selection("lead", family + 100);
  auto refused = insert(replay);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal(refused.error()),
            "incompatible | interaction input identity was reused with a different model selection");
}

TEST_F(InteractionInputSelectionTest, ASendWithoutOneInheritsThePreviousOrdinaryTurn) {
  auto first = send("first");
  first.model_selection = selection();
  auto chosen = insert(first);
  ASSERT_TRUE(chosen) << chosen.error().display();
  // The result of an agent's invocation is skipped; one the user invoked is not.
  const auto agent_child = interaction(thread_id, 2);
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "agent_invoked) VALUES (" +
      chosen->interaction.id.to_string() + ",7," + std::to_string(agent_child) + ",'1000',1)");

  auto inheriting = send("inheriting");
  // Makes a missing selection an error, so a success here means that one was found: the "lead" of
  // the first message, behind the skipped child.
  inheriting.require_model_selection = true;
  auto inherited = insert(inheriting);
  ASSERT_TRUE(inherited) << inherited.error().display();
  EXPECT_EQ(inherited->interaction.model_selection, selection());

  // After a turn without a selection nothing is inherited; not required, nothing is checked
  // (the default harness does not run family "Work").
  exec("UPDATE threads SET harness_configuration_name='codex-basic' WHERE id=" + std::to_string(thread_id));
  // An ordinary turn without a selection at sequence 4, now the latest. The search stops at it and
  // does not go further back to the messages that have one.
  interaction(thread_id, 4);
  auto bare = insert(send("bare"));
  ASSERT_TRUE(bare) << bare.error().display();
  // The send goes through with no selection at all. Had it inherited family "Work", the harness
  // set just above could not have run it.
  EXPECT_FALSE(bare->interaction.model_selection);
}

TEST_F(InteractionInputSelectionTest, CatalogRefusalsComeBackUnchanged) {
  struct Case {
    std::string name;
    product::InteractionModelSelection selection;
    std::string code;
  };
  // The first id belongs to neither family in the catalog. The second family exists, but its
  // orchestrator was inserted with `visible = false`.
  const std::vector<Case> cases = {
      {"removed family", selection("lead", family + 100), "model_family_removed"},
      {"hidden orchestrator", selection("hidden", hidden_family), "model_hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = send("refused");
    input.model_selection = c.selection;
    const auto before = written();
    auto outcome = insert(input);
    ASSERT_FALSE(outcome);
    // Checked first because the next line goes through the pointer: an error that does not come
    // from the catalog has none.
    ASSERT_NE(outcome.error().catalog_source(), nullptr) << outcome.error().display();
    EXPECT_EQ(outcome.error().catalog_source()->code(), c.code);
    EXPECT_EQ(written(), before);
  }
  // Both sends were refused and `SetUp` had emptied the thread, so it gets its root back before
  // the test ends.
  interaction(thread_id, 0, "accepted");
}

TEST_F(InteractionInputWritesTest, EightSendsOfOneIdentityMakeOneMessage) {
  boost::asio::io_context io;
  std::vector<std::expected<InteractionInsertOutcome, StorageError>> outcomes;
  for (int n = 0; n < 8; ++n) {
    // The eight sends go through the store and not through the fixture's savepoint, so they meet
    // on the real write road. The list of outcomes needs no lock, because one thread runs the loop
    // and the coroutines resume on it.
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto outcome = co_await interaction_contexts::insert_interaction_input(*store, send("same"));
      outcomes.push_back(std::move(outcome));
    });
  }
  io.run();
  ASSERT_EQ(outcomes.size(), 8U);
  int created = 0;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error().display();
    // One send creates the message and the other seven must find it and answer with an equal
    // interaction. It does not matter which of them finishes first.
    if (outcome->created()) ++created;
    EXPECT_EQ(outcome->interaction, outcomes.front()->interaction);
  }
  EXPECT_EQ(created, 1);
  // Counts in the table as well, since eight equal answers alone would not rule out a second row.
  EXPECT_EQ(
      rows("SELECT COUNT(*) FROM interactions WHERE input_identity='same' AND thread_id=" + std::to_string(thread_id)),
      (std::vector<std::string>{"1"}));
}

TEST_F(InteractionInputWritesTest, AFailingLaterStatementUndoesTheWholeSend) {
  confirmation("c", 30, "note");
  committed(2, {answer(5, 1, 1, "yes")});
  // This request writes an annotation, claims a confirmation and takes a committed answer, so each
  // trigger in the list below has a statement to fire on.
  auto input = send("injected");
  input.contexts = {intent(30, 6, 7, {"note"})};
  input.context_confirmation_ids = {"c"};
  input.input_draft_revision = 2;
  input.input_digest = graph::interaction_input_authority_digest(input.text, std::vector{answer(5, 1, 1, "yes")});

  // Each trigger aborts one statement of the send, later than the interaction's own insert.
  const std::vector<std::pair<std::string, std::string>> points = {
      {"annotation", "AFTER INSERT ON interaction_context_annotations"},
      {"confirmation", "AFTER UPDATE OF consumed_interaction_id ON node_context_draft_resolutions"},
      {"snapshot", "AFTER INSERT ON interaction_submitted_input_attachments"},
      {"draft removal", "AFTER DELETE ON action_input_attachments"},
      {"draft advance", "AFTER UPDATE OF revision ON action_input_drafts"},
      {"thread time", "AFTER UPDATE OF updated_at ON threads"},
  };
  for (const auto& [name, when] : points) {
    SCOPED_TRACE(name);
    // RAISE(ABORT) takes back just the statement that fired it. The rows written by the statements
    // before it are still there at that moment, so undoing them is left to the transaction around
    // the send.
    exec("CREATE TRIGGER test_abort_send " + when + " BEGIN SELECT RAISE(ABORT,'injected'); END");
    const auto before = written();
    // Runs through the store, so the rollback under test is the write road's own and not the
    // savepoint in `insert`.
    auto outcome = run_async(interaction_contexts::insert_interaction_input(*store, input));
    // Gone before the assertions, and before the next round creates a trigger of the same name.
    exec("DROP TRIGGER test_abort_send");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(refusal(outcome.error()), "database | injected");
    // Because each round leaves nothing behind, the same identity, confirmation and revision can
    // be used again at the next point.
    EXPECT_EQ(written(), before);
  }
  // With no trigger left the unchanged request creates its message. It would be answered as a
  // replay if one of the failed rounds had left a row with this identity. The draft then moves
  // from 2 to 3, one step for the one send that succeeded.
  auto outcome = run_async(interaction_contexts::insert_interaction_input(*store, input));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->created());
  EXPECT_EQ(rows("SELECT revision FROM action_input_drafts"), (std::vector<std::string>{"3"}));
}

TEST(SubmittedInputsFromChildren, TakeOccurrenceActionAndValueInOrder) {
  // The parent, the source node, the attempt key and the digests are filled in so that the child
  // is complete. None of them appears in the resulting draft.
  const auto child = [](graph::PresentingInputOccurrence at, std::string text) {
    return graph::InteractionInputChild{.id = graph::InteractionInputChildId::unchecked(1),
                                        .parent_interaction_node_id = graph::NodeId::unchecked(4),
                                        .occurrence = at,
                                        .source_node_id = graph::NodeId::unchecked(9),
                                        .action = action_of(why_json),
                                        .value = graph::SubmittedInputValue::text(std::move(text)),
                                        .attempt_key = "attempt",
                                        .authority_digest = "sha256:a",
                                        .semantic_digest = "sha256:s"};
  };
  const std::vector<graph::InteractionInputChild> children = {child(occurrence(8, 2, 1), "later"),
                                                              child(occurrence(5, 1, 1), "earlier")};
  // The order of the children is kept: node 8 stays before node 5. Nothing is sorted here, unlike
  // the read from the tables, which orders by occurrence.
  EXPECT_EQ(interaction_contexts::submitted_inputs_from_children(children),
            (std::vector<graph::SubmittedInputDraft>{answer(8, 2, 1, "later"), answer(5, 1, 1, "earlier")}));
}

}  // namespace interaction_contexts_writes_test
