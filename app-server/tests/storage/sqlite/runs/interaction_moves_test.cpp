/*
 * Runs status changes of stored messages against a real SQLite schema and reads the rows back
 * after each one. A move answers true when it changed the message, false when the message was not
 * in a state it accepts, and an error when the stored state or the supplied data is inconsistent.
 * The forms ending in _on work on the fixture's own connection, while the others are coroutines on
 * the store that the tests drive with a local io_context. The fixtures insert rows by raw SQL, so
 * that a message can start in a state of the test's choosing. The helpers then flatten rows into
 * strings joined by '|' for one comparison. A message normally goes through claim, then bind, and
 * ends by failure, interruption or recovery, and its submitted-input rows move along with it.
 */
#include "app_server/storage/sqlite/runs/interaction_moves.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "graph/model/input.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace interaction_moves_test {

namespace moves = vostrek::app_server::storage::sqlite::interaction_moves;
namespace graph = vostrek::graph;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::storage::StorageError;
using Rows = std::vector<std::string>;
using Moved = std::expected<bool, StorageError>;

// "true", "false" or the error's display text.
std::string outcome(const Moved& moved) {
  // A refused move and a failed one stay distinguishable: false means nothing was done, while an
  // error appears as its full display text. Tests can therefore compare both kinds with one
  // string.
  if (!moved) return moved.error().display();
  return *moved ? "true" : "false";
}

// Replaces every occurrence from left to right. The search resumes after the inserted value, so a
// value that contains the name is not expanded again and cannot loop. With name "{id}" and value
// "12", "({id},{id})" becomes "(12,12)". The name must not be empty, because an empty one is found
// at each position and the loop would not end.
std::string replaced(std::string text, std::string_view name, std::string_view value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// Builds the display text expected for the errors that report inconsistent stored rows or binding
// data. It takes only the detail, so the common prefix is written once here.
std::string incompatible(std::string_view text) {
  return "product database schema is incompatible: " + std::string(text);
}

// Runs one coroutine to completion on an event loop of its own and returns its result. It blocks
// the calling thread, so it suits test bodies and not code that is already inside a coroutine.
template <class T>
T wait_for(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  // The spawned coroutine counts as outstanding work, so run() returns only once it has finished.
  // The future is then ready, and get() rethrows an exception that escaped the coroutine.
  io.run();
  return done.get();
}

// Stored as the action of each snapshot. It has to describe the same control and prompt as the
// action built in child(), since binding compares the two: a child asking "Why not?" is refused.
constexpr std::string_view why_action = R"({"control":"text","prompt":"Why?"})";

class InteractionMovesTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // A thread whose first message is accepted, so that the message under
  // test can be an invocation's result; the thread's id.
  std::int64_t case_thread(bool imported = false) {
    // Imported threads within one test share a single import row with a fixed id, so it is
    // inserted on the first request only. The case table asks for an imported thread several
    // times.
    if (imported && !import_made_) {
      exec(
          "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
          "created_at) VALUES ('imported','aa',1,'{}','{}','published','1000')");
      import_made_ = true;
    }
    // The quotes inside the last argument are part of it: the helper takes SQL value text, not a
    // plain string. The same holds for the values passed to interaction().
    const auto t = imported ? thread("imported", "conversation_import_id", "'imported'") : thread();
    interaction(t, 1, "accepted", "completion_output_json", "'{}'");
    return t;
  }

  // Adds one execution attempt with times derived from its number: attempt 1 starts at '1001' and,
  // unless it is running, finishes at '2001'. A running attempt has no finish time and an
  // "unknown" effect boundary, while others get "none". The outcome is spliced into the SQL, so it
  // must not contain a quote.
  void attempt(std::int64_t interaction_id, std::int64_t number, std::string_view outcome) {
    const bool running = outcome == "running";
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
        "VALUES (" +
        std::to_string(interaction_id) + "," + std::to_string(number) + ",'" + std::to_string(1000 + number) + "'," +
        (running ? "NULL" : "'" + std::to_string(2000 + number) + "'") +
        ",7,3,'codex-basic',2,'sha256:harness','codex','codex-cli',4,'gpt-5','cli','" + std::string(outcome) + "','" +
        (running ? "unknown" : "none") + "')");
  }

  // Adds the row that tracks the inputs submitted with a message. The two digests must equal those
  // in child(), because binding refuses children that carry other digests.
  void input_attempt(std::int64_t thread_id, std::int64_t interaction_id, std::string_view state) {
    auto done = connection->execute(
        "INSERT INTO interaction_submitted_input_attempts"
        "(interaction_id,thread_id,draft_revision,authority_digest,semantic_digest,state,created_at)"
        " VALUES (?1,?2,1,'sha256:authority','sha256:semantic',?3,'1000')",
        interaction_id, thread_id, state);
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, with
    // the failure recorded.
    ASSERT_TRUE(done) << done.error().text();
  }

  // Stores one submitted answer as it was when sent: where the question was shown (node, layer,
  // action), its source node, the question itself and the value. Binding later compares the
  // graph's children with these rows, and a failure gives them back to the thread's draft.
  void snapshot(std::int64_t interaction_id, std::int64_t node, std::int64_t layer, std::int64_t action,
                std::int64_t source_node, std::string_view value_json) {
    auto done = connection->execute(
        "INSERT INTO interaction_submitted_input_attachments"
        "(interaction_id,presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,"
        "action_json,value_json,committed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,'1000')",
        interaction_id, node, layer, action, source_node, why_action, value_json);
    ASSERT_TRUE(done) << done.error().text();
  }

  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }

  // status|error|bound or unbound|harness configuration name
  Rows state(std::int64_t id) {
    // Nulls are turned into '-' so that a cleared error and a missing configuration name are
    // visible in the comparison. A fresh running message reads "running|-|unbound|-".
    return rows(
        "SELECT completion_status,COALESCE(completion_error,'-'),"
        "CASE WHEN graph_node_id IS NULL THEN 'unbound' ELSE 'bound' END,"
        "COALESCE(harness_configuration_name,'-') FROM interactions WHERE id=" +
        std::to_string(id));
  }

  Rows attempts(std::int64_t id) {
    // The last column is 1 only if the attempt has finished no earlier than it started. Times are
    // stored as text, so they are cast before comparing; as text, '999' would sort after '1001'.
    // For a running attempt the null check is 0, and 0 AND NULL is 0 in SQLite, so the column
    // never reads as null.
    return rows(
        "SELECT attempt_number,outcome,COALESCE(failure_category,'-'),effect_boundary,"
        "finished_at IS NOT NULL AND CAST(finished_at AS INTEGER)>=CAST(started_at AS INTEGER) "
        "FROM interaction_attempts WHERE interaction_id=" +
        std::to_string(id) + " ORDER BY attempt_number");
  }

  Rows input_state(std::int64_t id) {
    // Shows state, root node, stored child receipt and whether a bind time is set. An attempt that
    // was never bound therefore ends in "|-|-|0", whatever its state.
    return rows(
        "SELECT state,COALESCE(graph_root_node_id,'-'),COALESCE(child_receipt_json,'-'),"
        "bound_at IS NOT NULL FROM interaction_submitted_input_attempts WHERE interaction_id=" +
        std::to_string(id));
  }

  // Builds a child that agrees with the rows written by input_attempt() and snapshot(). The parent
  // 77 equals the default node in binding(), and "send-1" equals the input identity in
  // identity_values. The source number serves both as the child's own id and as its source node.
  // Tests obtain a mismatch by editing a single field afterwards.
  static graph::InteractionInputChild child(std::int64_t node, std::int64_t layer, std::int64_t action,
                                            std::int64_t source, std::string text) {
    return graph::InteractionInputChild{
        .id = graph::InteractionInputChildId::unchecked(source),
        .parent_interaction_node_id = graph::NodeId::unchecked(77),
        .occurrence = {graph::NodeId::unchecked(node), graph::LayerId::unchecked(layer),
                       graph::ActionId::unchecked(action)},
        .source_node_id = graph::NodeId::unchecked(source),
        .action = graph::InputAction{.control = graph::InputControl::text, .prompt = "Why?"},
        .value = graph::SubmittedInputValue::text(std::move(text)),
        .attempt_key = "send-1",
        .authority_digest = "sha256:authority",
        .semantic_digest = "sha256:semantic"};
  }

  // Uses names and digests that differ from those in bound_values. A state ending in codex-bound
  // therefore shows that this bind wrote the row, while codex-basic shows that an earlier binding
  // was kept. When children are passed, their parent must equal the node.
  static moves::PreparedBinding binding(std::vector<graph::InteractionInputChild> children = {},
                                        std::int64_t node = 77) {
    return moves::PreparedBinding{.graph_node_id = graph::NodeId::unchecked(node),
                                  .harness_configuration_name = "codex-bound",
                                  .harness_configuration_digest = "sha256:bound-harness",
                                  .effective_execution_digest = "sha256:bound-execution",
                                  .input_children = std::move(children)};
  }

  static const nlohmann::json& receipt() {
    // A function-local static gives the returned reference the lifetime of the program, so callers
    // can hold it across a coroutine's suspensions.
    static const nlohmann::json value = {{"authority", "workspace"}, {"schemaVersion", 1}};
    return value;
  }

  // Encodes first and binds second, as the session form takes an already encoded binding. An
  // encoding error is returned in the same type as a bind error, before the connection is touched,
  // so outcome() can show either.
  Moved bind_on(std::int64_t id, moves::PreparedBinding prepared) {
    auto encoded = moves::encode_binding(std::move(prepared), receipt());
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return moves::bind_prepared_interaction_on(*connection, InteractionId{id}, *encoded);
  }

  // Passes the output both as a value and as its text, which the session form expects to be given
  // together. dump() throws on strings that are not valid UTF-8, so tests of unwritable output use
  // the store form instead.
  Moved recover_on(std::int64_t id, const nlohmann::json& output) {
    return moves::recover_interaction_accepted_on(*connection, InteractionId{id}, output, output.dump());
  }

 private:
  // Starts false for each test, because GoogleTest builds a new fixture object for every TEST_F.
  bool import_made_ = false;
};

// Selects the session call made for a table case. A new enumerator needs its own branch in the
// switch below; without one, the case would compare the initial value of the result and not the
// answer of a move.
enum class Move { claim, bind, fail, fail_interrupted, interrupt_unidentified, interrupt_identified, recover };

// The columns of a message bound with its full execution identity; {node}
// is the case's own graph node.
constexpr std::string_view bound_columns =
    "graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest,"
    "effective_permission_receipt_json";
// Gives one value for each name in bound_columns, in the same order. Recovery needs the whole set:
// the case that leaves out the receipt is refused even though its message has a node.
constexpr std::string_view bound_values = "{node},'codex-basic','sha256:harness','sha256:execution','{}'";
constexpr std::string_view identity_columns = "input_identity,input_digest";
// The identity "send-1" is what children must carry as their attempt key; one with "send-2" is
// refused. Having an identity also decides which of the two interrupt moves accepts the message.
constexpr std::string_view identity_values = "'send-1','sha256:input'";

// Describes one message, one move and the row expected afterwards. The fields are views, so text
// that is not a literal must outlive the table.
struct MoveCase {
  std::string_view name;
  std::string_view status;  // of the message before the move
  // Extra columns of the message, paired by position with the SQL values below. Both are empty
  // when the status alone is enough.
  std::string_view columns;
  std::string_view values;
  // SQL run after the message exists: {id} the message, {root} the
  // thread's first message, {thread} the thread.
  std::string_view setup;
  bool imported;
  Move move;
  // Compared after {id} is replaced, because the id is known only once the row exists.
  std::string_view result;  // "true", "false" or the error text ({id} for the message)
  // Given in the format of state(). For a refused move it must repeat the message as it was
  // inserted, which is how an unwanted write would show.
  std::string_view after;   // status|error|bound|harness configuration name
};

// The presence of this row is enough to keep a running message from being interrupted as
// unidentified, although the row carries no error.
constexpr std::string_view stop_request =
    "INSERT INTO interaction_stop_requests(interaction_id,error) VALUES ({id},NULL)";
// Makes the message the result of an action taken on the thread's first message. This is why
// case_thread() puts an accepted message before the one under test.
constexpr std::string_view invocation_result =
    "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) "
    "VALUES ({root},5,{id},'1000')";
// The three input rows differ in how far they got. Failing an interrupted run goes ahead with a
// running or bound row and answers false for an accepted one.
constexpr std::string_view unfinished_input =
    "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
    "semantic_digest,state,created_at) VALUES ({id},{thread},1,'sha256:a','sha256:s','running','1000')";
constexpr std::string_view bound_input =
    "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
    "semantic_digest,state,created_at) VALUES ({id},{thread},1,'sha256:a','sha256:s','bound','1000')";
constexpr std::string_view accepted_input =
    "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
    "semantic_digest,state,created_at,finished_at) VALUES ({id},{thread},1,'sha256:a','sha256:s','accepted',"
    "'1000','2000')";
// The state name is appended to this prefix. A stopped message with id 12 gives "interaction 12
// has unexpected failure-transition state stopped", after the schema prefix from incompatible().
constexpr std::string_view unexpected_state = "interaction {id} has unexpected failure-transition state ";

// Takes each move through statuses it accepts and ones it refuses. The cases share one database
// but not their threads, so the rows left by one case do not decide the next.
TEST_F(InteractionMovesTest, EveryGuardedMoveLeavesOnlyTheStatesItNames) {
  // These strings back the views in the table, so they have to stay alive until the loop ends. The
  // imported text names "running", a status that can otherwise fail: there it is the import that
  // makes the failure an error.
  const std::string stopped_text = incompatible(std::string(unexpected_state) + "stopped");
  const std::string queued_text = incompatible(std::string(unexpected_state) + "queued");
  const std::string imported_text = incompatible(std::string(unexpected_state) + "running");
  // Reads as name, status, columns, values, setup, imported, move, answer, row afterwards. "claim
  // unsent" starts as not_started with the error 'earlier' and ends as "submitted|-|unbound|-", so
  // a claim clears the old error as well. The plain failure accepts an interrupted message, but
  // the failure for submitted inputs does not. Recovery accepts a failed message only when its
  // error marks a pending reconciliation; 'Harness failed' is left alone.
  const std::vector<MoveCase> cases = {
      // Claim for preparation.
      {"claim unsent", "not_started", "completion_error", "'earlier'", "", false, Move::claim, "true",
       "submitted|-|unbound|-"},
      {"claim unsent with a node", "not_started", bound_columns, bound_values, "", false, Move::claim, "false",
       "not_started|-|bound|codex-basic"},
      {"claim submitted", "submitted", "", "", "", false, Move::claim, "false", "submitted|-|unbound|-"},
      {"claim running", "running", "", "", "", false, Move::claim, "false", "running|-|unbound|-"},
      {"claim failed", "failed", "completion_error", "'earlier'", "", false, Move::claim, "false",
       "failed|earlier|unbound|-"},
      // Bind without submitted inputs.
      {"bind claimed", "submitted", "completion_error", "'earlier'", "", false, Move::bind, "true",
       "submitted|-|bound|codex-bound"},
      {"bind bound", "submitted", bound_columns, bound_values, "", false, Move::bind, "false",
       "submitted|-|bound|codex-basic"},
      {"bind unsent", "not_started", "", "", "", false, Move::bind, "false", "not_started|-|unbound|-"},
      {"bind running", "running", "", "", "", false, Move::bind, "false", "running|-|unbound|-"},
      // Fail a message.
      {"fail unsent", "not_started", "", "", "", false, Move::fail, "true", "failed|boom|unbound|codex-failed"},
      {"fail running", "running", "", "", "", false, Move::fail, "true", "failed|boom|unbound|codex-failed"},
      {"fail submitted", "submitted", "", "", "", false, Move::fail, "true", "failed|boom|unbound|codex-failed"},
      {"fail waiting", "waiting_for_approval", "", "", "", false, Move::fail, "true",
       "failed|boom|unbound|codex-failed"},
      {"fail interrupted", "interrupted", "", "", "", false, Move::fail, "true", "failed|boom|unbound|codex-failed"},
      {"fail keeps a stored name", "running", "harness_configuration_name", "'codex-basic'", "", false, Move::fail,
       "true", "failed|boom|unbound|codex-basic"},
      {"fail failed", "failed", "completion_error", "'earlier'", "", false, Move::fail, "false",
       "failed|earlier|unbound|-"},
      {"fail accepted", "accepted", "completion_output_json", "'{}'", "", false, Move::fail, "false",
       "accepted|-|unbound|-"},
      {"fail stopped", "stopped", "", "", "", false, Move::fail, stopped_text, "stopped|-|unbound|-"},
      {"fail queued", "queued", "", "", "", false, Move::fail, queued_text, "queued|-|unbound|-"},
      {"fail imported", "running", "", "", "", true, Move::fail, imported_text, "running|-|unbound|-"},
      // Fail an interrupted run that carried submitted inputs.
      {"fail interrupted input running", "running", "", "", unfinished_input, false, Move::fail_interrupted, "true",
       "failed|boom|unbound|codex-failed"},
      {"fail interrupted input waiting", "waiting_for_approval", "harness_configuration_name", "'codex-basic'",
       bound_input, false, Move::fail_interrupted, "true", "failed|boom|unbound|codex-basic"},
      {"fail interrupted without inputs", "running", "", "", "", false, Move::fail_interrupted, "false",
       "running|-|unbound|-"},
      {"fail interrupted accepted inputs", "submitted", "", "", accepted_input, false, Move::fail_interrupted, "false",
       "submitted|-|unbound|-"},
      {"fail interrupted from interrupted", "interrupted", "", "", unfinished_input, false, Move::fail_interrupted,
       "false", "interrupted|-|unbound|-"},
      {"fail interrupted imported", "running", "", "", unfinished_input, true, Move::fail_interrupted, "false",
       "running|-|unbound|-"},
      // Interrupt a message sent before input identities.
      {"unidentified running", "running", "", "", "", false, Move::interrupt_unidentified, "true",
       "interrupted|cut off|unbound|-"},
      {"unidentified submitted", "submitted", "", "", "", false, Move::interrupt_unidentified, "true",
       "interrupted|cut off|unbound|-"},
      {"unidentified waiting", "waiting_for_approval", "", "", "", false, Move::interrupt_unidentified, "true",
       "interrupted|cut off|unbound|-"},
      {"unidentified unsent", "not_started", "", "", "", false, Move::interrupt_unidentified, "false",
       "not_started|-|unbound|-"},
      {"unidentified with identity", "running", identity_columns, identity_values, "", false,
       Move::interrupt_unidentified, "false", "running|-|unbound|-"},
      {"unidentified stop requested", "running", "", "", stop_request, false, Move::interrupt_unidentified, "false",
       "running|-|unbound|-"},
      {"unidentified with inputs", "running", "", "", unfinished_input, false, Move::interrupt_unidentified, "false",
       "running|-|unbound|-"},
      {"unidentified invocation result", "running", "", "", invocation_result, false, Move::interrupt_unidentified,
       "false", "running|-|unbound|-"},
      {"unidentified imported", "running", "", "", "", true, Move::interrupt_unidentified, "false",
       "running|-|unbound|-"},
      // Interrupt a message with an input identity.
      {"identified unsent", "not_started", identity_columns, identity_values, "", false, Move::interrupt_identified,
       "true", "interrupted|cut off|unbound|-"},
      {"identified running", "running", identity_columns, identity_values, "", false, Move::interrupt_identified,
       "true", "interrupted|cut off|unbound|-"},
      {"identified submitted", "submitted", identity_columns, identity_values, "", false, Move::interrupt_identified,
       "true", "interrupted|cut off|unbound|-"},
      {"identified waiting", "waiting_for_approval", identity_columns, identity_values, "", false,
       Move::interrupt_identified, "true", "interrupted|cut off|unbound|-"},
      {"identified interrupted", "interrupted", identity_columns, identity_values, "", false,
       Move::interrupt_identified, "false", "interrupted|-|unbound|-"},
      {"identified failed", "failed", identity_columns, identity_values, "", false, Move::interrupt_identified, "false",
       "failed|-|unbound|-"},
      {"identified without identity", "running", "", "", "", false, Move::interrupt_identified, "false",
       "running|-|unbound|-"},
      // Recover an accepted run.
      {"recover unsent", "not_started", bound_columns, bound_values, "", false, Move::recover, "true",
       "accepted|-|bound|codex-basic"},
      {"recover running", "running", bound_columns, bound_values, "", false, Move::recover, "true",
       "accepted|-|bound|codex-basic"},
      {"recover submitted", "submitted", bound_columns, bound_values, "", false, Move::recover, "true",
       "accepted|-|bound|codex-basic"},
      {"recover waiting", "waiting_for_approval", bound_columns, bound_values, "", false, Move::recover, "true",
       "accepted|-|bound|codex-basic"},
      {"recover interrupted", "interrupted", bound_columns, bound_values, "", false, Move::recover, "true",
       "accepted|-|bound|codex-basic"},
      {"recover pending reconciliation", "failed",
       std::string_view("graph_node_id,harness_configuration_name,"
                        "harness_configuration_digest,effective_execution_digest,"
                        "effective_permission_receipt_json,completion_error"),
       "{node},'codex-basic','sha256:harness','sha256:execution','{}','Canonical reconciliation pending: graph'", "",
       false, Move::recover, "true", "accepted|-|bound|codex-basic"},
      {"recover failed otherwise", "failed",
       "graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest,"
       "effective_permission_receipt_json,completion_error",
       "{node},'codex-basic','sha256:harness','sha256:execution','{}','Harness failed'", "", false, Move::recover,
       "false", "failed|Harness failed|bound|codex-basic"},
      {"recover stopped", "stopped", bound_columns, bound_values, "", false, Move::recover, "false",
       "stopped|-|bound|codex-basic"},
      {"recover without a receipt", "running",
       "graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest",
       "{node},'codex-basic','sha256:harness','sha256:execution'", "", false, Move::recover, "false",
       "running|-|bound|codex-basic"},
      {"recover unbound", "running", "", "", "", false, Move::recover, "false", "running|-|unbound|-"},
  };

  // Graph node numbers are counted up across the whole table so that no two cases use the same
  // one. The five claim cases take 501 to 505; the first bind case then uses 506 for its {node}
  // and 507 for the binding.
  std::int64_t node = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = case_thread(c.imported);
    // Must run before the message under test is inserted: the thread then holds just its first
    // message, so the first row is the right one without an ordering.
    const auto root = std::stoll(rows("SELECT id FROM interactions WHERE thread_id=" + std::to_string(t))[0]);
    const auto values = replaced(std::string(c.values), "{node}", std::to_string(++node));
    const auto id = interaction(t, 2, c.status, c.columns, values);
    // Setup text refers to the message by id, so it can run only after the insert above. Each
    // placeholder is replaced in turn, and a setup that lacks one is left unchanged by that step.
    if (!c.setup.empty()) {
      exec(
          replaced(replaced(replaced(std::string(c.setup), "{id}", std::to_string(id)), "{root}", std::to_string(root)),
                   "{thread}", std::to_string(t)));
    }
    const InteractionId message{id};
    // Starts out holding false, the default value of the expected type. Each branch overwrites it.
    Moved moved;
    switch (c.move) {
      case Move::claim:
        moved = moves::claim_interaction_preparing_on(*connection, message);
        break;
      case Move::bind:
        // Binds to a node different from the one a bound message already has. If a refused bind
        // wrote anything, the configuration name would change from codex-basic to codex-bound.
        moved = bind_on(id, binding({}, ++node));
        break;
      case Move::fail:
        moved = moves::fail_interaction_completion_on(*connection, message, "codex-failed", "boom");
        break;
      case Move::fail_interrupted:
        moved = moves::fail_interrupted_submitted_input_on(*connection, message, "codex-failed", "boom");
        break;
      case Move::interrupt_unidentified:
        moved = moves::interrupt_unidentified_message_on(*connection, message, "cut off");
        break;
      case Move::interrupt_identified:
        moved = moves::interrupt_identified_interaction_on(*connection, message, "cut off");
        break;
      case Move::recover:
        moved = recover_on(id, {{"summary", "done"}});
        break;
    }
    EXPECT_EQ(outcome(moved), replaced(std::string(c.result), "{id}", std::to_string(id)));
    EXPECT_EQ(state(id), Rows{std::string(c.after)});
  }
  // Refusals and errors in the table must end their transaction as well. One left open would
  // otherwise carry over into the next case on this connection.
  EXPECT_FALSE(connection->in_transaction());
}

// A missing row is an error, unlike a message that has already failed or been accepted, which
// gives false. A caller can thus tell "nothing left to do" from an id that leads nowhere.
TEST_F(InteractionMovesTest, FailingAMissingMessageNamesIt) {
  const Moved moved = moves::fail_interaction_completion_on(*connection, InteractionId{4242}, "codex", "boom");
  EXPECT_EQ(outcome(moved), incompatible("interaction 4242 disappeared before failure transition"));
}

// A claim changes two rows: the message becomes submitted and its reserved input attempt becomes
// preparing. Binding depends on the second change, as it refuses an attempt still in "reserved".
TEST_F(InteractionMovesTest, ClaimingMovesTheReservedSubmittedInputAttemptToPreparing) {
  const auto t = case_thread();
  const auto sent = interaction(t, 2, "not_started", identity_columns, identity_values);
  input_attempt(t, sent, "reserved");
  EXPECT_EQ(outcome(moves::claim_interaction_preparing_on(*connection, InteractionId{sent})), "true");
  EXPECT_EQ(input_state(sent), Rows{"preparing|-|-|0"});
}

// A claimed message with two reserved answers, and the children the graph
// returns for them in occurrence order.
class BindingTest : public InteractionMovesTest {
 protected:
  // The inherited set-up runs first, since the rows below are written through the connection of
  // the base fixture.
  void SetUp() override {
    InteractionMovesTest::SetUp();
    t = case_thread();
    sent = interaction(t, 2, "submitted", identity_columns, identity_values);
    input_attempt(t, sent, "preparing");
    // The answers are inserted in the reverse of the order binding expects. Occurrence order puts
    // node 10 before node 20, whereas insertion order, action ids (3 before 9) and source nodes
    // (40 before 42) would each give the opposite. A comparison using one of those orders would
    // refuse the valid children. The value of three spaces must survive untrimmed.
    snapshot(sent, 20, 1, 3, 40, R"({"text":"   "})");
    snapshot(sent, 10, 1, 9, 42, R"({"text":"because"})");
    children = {child(10, 1, 9, 42, "because"), child(20, 1, 3, 40, "   ")};
  }

  std::int64_t t = 0;
  std::int64_t sent = 0;
  // Matches the stored snapshots exactly and in the expected order. Tests pass it as it is or
  // change a copy.
  std::vector<graph::InteractionInputChild> children;
};

// Covers three refusals: a wrong number of children, children that differ from the stored
// questions and answers, and children that belong to another parent, source or submission. Each
// must leave both the message and its input attempt as they were.
TEST_F(BindingTest, ChildrenThatAreNotTheReservedSnapshotAreRefusedAndChangeNothing) {
  using Children = std::vector<graph::InteractionInputChild>;
  // Edits a copy, so each refusal starts from the valid children and differs from them only in
  // what its edit changes.
  auto changed = [&](auto edit) {
    Children edited = children;
    edit(edited);
    return edited;
  };
  struct Refusal {
    std::string_view name;
    Children children;
    std::string_view text;
  };
  // The expected text shows which comparison caught the edit. Two spaces in place of three count
  // as a changed snapshot, so whitespace is significant. Swapping two otherwise valid children is
  // refused too, because they are compared by position. In "another source" only the source node
  // becomes 40, while the child's id stays 42.
  const std::vector<Refusal> refusals = {
      {"none", {}, moves::binding_text::count_mismatch},
      {"one of two", {children[0]}, moves::binding_text::count_mismatch},
      {"three", changed([&](Children& c) { c.push_back(child(30, 1, 1, 43, "more")); }),
       moves::binding_text::count_mismatch},
      {"another order", {children[1], children[0]}, moves::binding_text::snapshot_changed},
      {"another value", changed([](Children& c) { c[1].value = graph::SubmittedInputValue::text("  "); }),
       moves::binding_text::snapshot_changed},
      {"another question", changed([](Children& c) { c[0].action.prompt = "Why not?"; }),
       moves::binding_text::snapshot_changed},
      {"another occurrence",
       changed([](Children& c) { c[0].occurrence.presenting_layer_id = graph::LayerId::unchecked(2); }),
       moves::binding_text::snapshot_changed},
      {"another parent", changed([](Children& c) { c[1].parent_interaction_node_id = graph::NodeId::unchecked(78); }),
       moves::binding_text::binding_changed},
      {"another source", changed([](Children& c) { c[0].source_node_id = graph::NodeId::unchecked(40); }),
       moves::binding_text::binding_changed},
      {"another attempt key", changed([](Children& c) { c[1].attempt_key = "send-2"; }),
       moves::binding_text::binding_changed},
      {"another authority digest", changed([](Children& c) { c[0].authority_digest = "sha256:other"; }),
       moves::binding_text::binding_changed},
      {"another semantic digest", changed([](Children& c) { c[1].semantic_digest = "sha256:other"; }),
       moves::binding_text::binding_changed},
  };
  // The same message serves all refusals. This works only because a refusal changes nothing, which
  // the checks after each one confirm.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(outcome(bind_on(sent, binding(r.children))), incompatible(r.text));
    EXPECT_EQ(state(sent), Rows{"submitted|-|unbound|-"});
    EXPECT_EQ(input_state(sent), Rows{"preparing|-|-|0"});
  }
  EXPECT_FALSE(connection->in_transaction());
}

// Checks what a successful bind writes to the message and to its input attempt, then that
// repeating the bind cannot alter either.
TEST_F(BindingTest, TheReservedChildrenBindOnceWithTheirReceipt) {
  EXPECT_EQ(outcome(bind_on(sent, binding(children))), "true");
  // The stored child receipt is the JSON text of the children in the order they were passed, so
  // the same encoder gives the expected string.
  const auto receipt_json = vostrek::json::write_text(children);
  EXPECT_EQ(state(sent), Rows{"submitted|-|bound|codex-bound"});
  EXPECT_EQ(input_state(sent), Rows{"bound|77|" + receipt_json + "|1"});
  // The permission receipt is compared as text. The order of its keys is stable because
  // nlohmann::json keeps object keys sorted: "authority" comes before "schemaVersion".
  EXPECT_EQ(rows("SELECT graph_node_id,harness_configuration_digest,effective_execution_digest,"
                 "effective_permission_receipt_json FROM interactions WHERE id=" +
                 std::to_string(sent)),
            Rows{R"(77|sha256:bound-harness|sha256:bound-execution|{"authority":"workspace","schemaVersion":1})"});

  // A repeat, even for another node, finds the message bound.
  EXPECT_EQ(outcome(bind_on(sent, binding(children))), "false");
  auto other = binding(children, 78);
  // Moves the parents to node 78 as well. With 77 left in place, the children would contradict
  // their own binding, and the repeat would no longer test just the message being bound already.
  for (auto& c : other.input_children) c.parent_interaction_node_id = graph::NodeId::unchecked(78);
  EXPECT_EQ(outcome(bind_on(sent, std::move(other))), "false");
  // Still shows node 77 and the first receipt, so the later attempt with 78 has replaced neither.
  EXPECT_EQ(input_state(sent), Rows{"bound|77|" + receipt_json + "|1"});
  EXPECT_EQ(rows("SELECT graph_node_id FROM interactions WHERE id=" + std::to_string(sent)), Rows{"77"});
}

// The message has no submitted-input row, so there is nothing to compare the children with. They
// also name parent 77 while the binding uses node 90, yet the absent snapshot is the error
// reported.
TEST_F(BindingTest, ChildrenForAMessageWithoutReservedInputsAreRefused) {
  const auto plain = interaction(t, 3, "submitted");
  EXPECT_EQ(outcome(bind_on(plain, binding(children, 90))),
            incompatible(moves::binding_text::children_without_snapshot));
  EXPECT_EQ(state(plain), Rows{"submitted|-|unbound|-"});
}

// The message is submitted and its children match, so the state of the input attempt is the only
// obstacle. It must stop the bind of the message too, or the message would be bound while its
// inputs were not.
TEST_F(BindingTest, AnAttemptThatIsNotPreparingUndoesTheWholeBind) {
  exec("UPDATE interaction_submitted_input_attempts SET state='reserved' WHERE interaction_id=" + std::to_string(sent));
  const std::string refused = incompatible(moves::binding_text::attempt_not_preparing);
  // On a bare connection and as a queued write of the store alike.
  EXPECT_EQ(outcome(bind_on(sent, binding(children))), refused);
  // The bare connection has no surrounding store write to end a transaction for it, so the session
  // form has to leave none open itself.
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(state(sent), Rows{"submitted|-|unbound|-"});
  // The store form takes the unencoded binding and receipt, unlike the session form, which needs
  // encode_binding() first.
  const Moved through_store =
      wait_for(moves::bind_prepared_interaction(*store, InteractionId{sent}, binding(children), receipt()));
  EXPECT_EQ(outcome(through_store), refused);
  EXPECT_EQ(state(sent), Rows{"submitted|-|unbound|-"});
  EXPECT_EQ(input_state(sent), Rows{"reserved|-|-|0"});
}

// Forces a failure in the database itself, in the statement that updates the input attempt, to
// show that the update of the message does not survive alone.
TEST_F(BindingTest, ABindFailingOnItsLaterStatementLeavesTheMessageUnbound) {
  // In SQLite, RAISE(ABORT) undoes only the statement that fired the trigger and keeps the
  // transaction with its earlier statements. The message row therefore stays unchanged only if the
  // bind is rolled back as a whole. The trigger belongs to the database schema, so it also fires
  // for writes made through the store.
  exec(
      "CREATE TRIGGER injected_bind_failure BEFORE UPDATE ON interaction_submitted_input_attempts "
      "BEGIN SELECT RAISE(ABORT,'injected failure'); END");
  // Takes whole rows, so a leftover change in a column that state() does not show is noticed too.
  const auto before = rows("SELECT * FROM interactions ORDER BY id");
  const Moved moved =
      wait_for(moves::bind_prepared_interaction(*store, InteractionId{sent}, binding(children), receipt()));
  // Dropped before the assertions, since a failed ASSERT leaves the test at once.
  exec("DROP TRIGGER injected_bind_failure");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().display().find("injected failure"), std::string::npos) << moved.error().display();
  EXPECT_EQ(rows("SELECT * FROM interactions ORDER BY id"), before);
  EXPECT_EQ(state(sent), Rows{"submitted|-|unbound|-"});
  EXPECT_EQ(input_state(sent), Rows{"preparing|-|-|0"});
}

// The byte 0xff cannot occur in UTF-8, so the receipt has no JSON text. The move must report this
// as a serialization error in its result, not as an exception out of wait_for().
TEST_F(BindingTest, AReceiptWithoutJsonTextIsRefusedBeforeAnyWrite) {
  const nlohmann::json unwritable = {{"label", std::string("\xff")}};
  const Moved moved =
      wait_for(moves::bind_prepared_interaction(*store, InteractionId{sent}, binding(children), unwritable));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), StorageError::Kind::serialization);
  EXPECT_EQ(state(sent), Rows{"submitted|-|unbound|-"});
}

// Expects the same rows as the session form for the same binding, so callers can use either
// without a difference in what is stored.
TEST_F(BindingTest, TheStoreFormBindsAsTheSessionFormDoes) {
  const Moved moved =
      wait_for(moves::bind_prepared_interaction(*store, InteractionId{sent}, binding(children), receipt()));
  EXPECT_EQ(outcome(moved), "true");
  EXPECT_EQ(state(sent), Rows{"submitted|-|bound|codex-bound"});
  EXPECT_EQ(input_state(sent), Rows{"bound|77|" + vostrek::json::write_text(children) + "|1"});
}

// A thread with an action-input draft and a message whose two answers were
// taken from it, so that a failure gives them back.
class SubmittedInputRecoveryTest : public InteractionMovesTest {
 protected:
  // Builds a run cut off midway: the message, its input attempt and its execution attempt 1 are
  // all running. The draft starts at revision 4 without attachments, so answers that come back
  // later are visible as a change from "4|0".
  void SetUp() override {
    InteractionMovesTest::SetUp();
    t = case_thread();
    exec("INSERT INTO action_input_drafts(thread_id,revision,updated_at) VALUES (" + std::to_string(t) + ",4,'1000')");
    sent = interaction(t, 2, "running", identity_columns, identity_values);
    input_attempt(t, sent, "running");
    snapshot(sent, 20, 1, 3, 40, R"({"text":"   "})");
    snapshot(sent, 10, 1, 9, 42, R"({"text":"because"})");
    attempt(sent, 1, "running");
  }

  // Gives the revision and the number of attachments in the thread's draft. "5|2" means that both
  // answers were returned and the revision went up by one.
  Rows draft() {
    return rows("SELECT (SELECT revision FROM action_input_drafts WHERE thread_id=" + std::to_string(t) +
                "),(SELECT COUNT(*) FROM action_input_attachments WHERE thread_id=" + std::to_string(t) + ")");
  }

  std::int64_t t = 0;
  std::int64_t sent = 0;
};

// One call changes four things: the message fails, its running attempt closes with the restart
// category, the input attempt fails, and the two snapshots return to the draft. The effect
// boundary stays "unknown", as the interruption does not tell how far the run got.
TEST_F(SubmittedInputRecoveryTest, FailingAnInterruptedRunClosesItsAttemptAndGivesTheInputsBack) {
  EXPECT_EQ(outcome(moves::fail_interrupted_submitted_input_on(*connection, InteractionId{sent}, "codex-failed",
                                                               "Interrupted by a restart")),
            "true");
  EXPECT_EQ(state(sent), Rows{"failed|Interrupted by a restart|unbound|codex-failed"});
  EXPECT_EQ(attempts(sent), Rows{"1|execution_failed|application_restart|unknown|1"});
  EXPECT_EQ(input_state(sent), Rows{"failed|-|-|0"});
  EXPECT_EQ(draft(), Rows{"5|2"});
}

// The accepted input makes the move answer false although the message itself is running. The
// execution attempt must then stay open, since closing it alone would leave a running message
// without a running attempt.
TEST_F(SubmittedInputRecoveryTest, ARefusedInterruptedFailureLeavesTheRunningAttemptRunning) {
  exec("UPDATE interaction_submitted_input_attempts SET state='accepted',finished_at='3000' WHERE interaction_id=" +
       std::to_string(sent));
  EXPECT_EQ(outcome(moves::fail_interrupted_submitted_input_on(*connection, InteractionId{sent}, "codex", "boom")),
            "false");
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(attempts(sent), Rows{"1|running|-|unknown|0"});
  // Repeats the refusal through the store, which must also leave the attempt unfinished.
  const Moved through_store =
      wait_for(moves::fail_interrupted_submitted_input(*store, InteractionId{sent}, "codex", "boom"));
  EXPECT_EQ(outcome(through_store), "false");
  EXPECT_EQ(attempts(sent), Rows{"1|running|-|unknown|0"});
  EXPECT_EQ(state(sent), Rows{"running|-|unbound|-"});
}

// The error text decides what happens to the inputs. After an ordinary failure they go back to the
// draft for another send. With a pending reconciliation the message may still be recovered as
// accepted, so its inputs stay running and the draft stays at "4|0".
TEST_F(SubmittedInputRecoveryTest, FailingGivesTheInputsBackUnlessReconciliationIsPending) {
  struct Case {
    std::string_view error;
    std::string_view input_state;
    std::string_view draft;
  };
  const std::vector<Case> cases = {
      {"Harness failed", "failed|-|-|0", "5|2"},
      {"Canonical reconciliation pending: graph unreachable", "running|-|-|0", "4|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Puts the message, its inputs and the draft back to the start before each case. Without this
    // the second case would begin at "5|2", left by the first, and its expected "4|0" could not
    // show that the draft was untouched. The WHERE clause limits only the update of interactions;
    // the other statements cover their whole tables, which hold just this fixture's rows.
    exec(
        "DELETE FROM action_input_attachments; UPDATE action_input_drafts SET revision=4;"
        "UPDATE interactions SET completion_status='running',completion_error=NULL WHERE id=" +
        std::to_string(sent) + ";UPDATE interaction_submitted_input_attempts SET state='running',finished_at=NULL");
    EXPECT_EQ(outcome(moves::fail_interaction_completion_on(*connection, InteractionId{sent}, "codex", c.error)),
              "true");
    EXPECT_EQ(input_state(sent), Rows{std::string(c.input_state)});
    EXPECT_EQ(draft(), Rows{std::string(c.draft)});
  }
}

// Starts from the state that a pending reconciliation leaves: a failed message with its full
// binding, and attempts still running. Recovery has to complete all of them together.
TEST_F(SubmittedInputRecoveryTest, RecoveringAPendingMessageAcceptsItsAttemptsAndItsInputs) {
  exec(
      "UPDATE interactions SET graph_node_id=77,harness_configuration_name='codex-basic',"
      "harness_configuration_digest='sha256:h',effective_execution_digest='sha256:e',"
      "effective_permission_receipt_json='{}',completion_status='failed',"
      "completion_error='Canonical reconciliation pending: graph unreachable' WHERE id=" +
      std::to_string(sent));
  EXPECT_EQ(outcome(recover_on(sent, {{"summary", "done"}})), "true");
  EXPECT_EQ(state(sent), Rows{"accepted|-|bound|codex-basic"});
  EXPECT_EQ(rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(sent)),
            Rows{R"({"summary":"done"})"});
  // The attempt ends as accepted with the boundary "graph_write" and no failure category. The
  // draft checked below stays at "4|0", because accepted answers are used up and must not be
  // offered again.
  EXPECT_EQ(attempts(sent), Rows{"1|accepted|-|graph_write|1"});
  EXPECT_EQ(input_state(sent), Rows{"accepted|-|-|0"});
  EXPECT_EQ(draft(), Rows{"4|0"});
  // Accepted once: a second recovery changes nothing.
  EXPECT_EQ(outcome(recover_on(sent, {{"summary", "again"}})), "false");
  // The first output is kept. "again" would appear here if the second recovery had written before
  // it noticed the accepted status.
  EXPECT_EQ(rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(sent)),
            Rows{R"({"summary":"done"})"});
}

// An icon proposal in the output is optional extra data: an unknown name or a value of the wrong
// type is ignored, and the message is accepted all the same. An icon the thread already has is
// never replaced in these cases.
TEST_F(InteractionMovesTest, RecoveryAdoptsOnlyAKnownIconForAThreadWithoutOne) {
  struct Case {
    std::string_view name;
    std::string_view icon;  // the thread's before, or empty
    nlohmann::json output;
    std::string_view after;
  };
  const std::vector<Case> cases = {
      {"a known name", "", {{"threadIconProposal", "compass"}}, "compass"},
      {"an unknown name", "", {{"threadIconProposal", "no-such-icon"}}, "-"},
      {"not a string", "", {{"threadIconProposal", 3}}, "-"},
      {"a thread with an icon", "flag", {{"threadIconProposal", "compass"}}, "flag"},
  };
  std::int64_t node = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The icon is put in as SQL text: an empty one gives "1,NULL" and "flag" gives "1,'flag'". The
    // thread is marked eligible in each case, so only the existing icon and the proposal vary.
    const auto t =
        thread("iconic", "icon_selection_eligible,icon", c.icon.empty() ? "1,NULL" : "1,'" + std::string(c.icon) + "'");
    // Recovery needs a bound message, hence the full set of columns. Each case takes a new node,
    // from 701 to 704.
    const auto id = interaction(t, 1, "running", bound_columns,
                                replaced(std::string(bound_values), "{node}", std::to_string(++node)));
    attempt(id, 1, "running");
    EXPECT_EQ(outcome(recover_on(id, c.output)), "true");
    EXPECT_EQ(state(id), Rows{"accepted|-|bound|codex-basic"});
    EXPECT_EQ(rows("SELECT COALESCE(icon,'-') FROM threads WHERE id=" + std::to_string(t)), Rows{std::string(c.after)});
  }
}

// A lone 0xc3 byte opens a two-byte UTF-8 sequence that never continues, so the output cannot be
// written as JSON. The message is otherwise ready for recovery, which leaves the output as the
// only reason for the refusal.
TEST_F(InteractionMovesTest, AnOutputWithoutJsonTextIsRefusedBeforeAnyWrite) {
  const auto t = case_thread();
  const auto id = interaction(t, 2, "running", bound_columns, replaced(std::string(bound_values), "{node}", "88"));
  const nlohmann::json unwritable = {{"summary", std::string("\xc3")}};
  const Moved moved = wait_for(moves::recover_interaction_accepted(*store, InteractionId{id}, unwritable));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), StorageError::Kind::serialization);
  EXPECT_EQ(state(id), Rows{"running|-|bound|codex-basic"});
}

// Sends each move through the store, one after another, and then reads the thread from the
// fixture's connection. The rows are visible there only if the writes were committed.
TEST_F(InteractionMovesTest, EachStoreMoveAnswersAfterItsCommit) {
  const auto t = case_thread();
  const auto claimed = interaction(t, 2, "not_started");
  const auto failed = interaction(t, 3, "running");
  // This message has no input identity and the next one has. Each interrupt move accepts just its
  // own kind, so swapping the two would give false twice.
  const auto unidentified = interaction(t, 4, "running");
  const auto identified = interaction(t, 5, "running", identity_columns, identity_values);
  const auto recovered =
      interaction(t, 6, "running", bound_columns, replaced(std::string(bound_values), "{node}", "91"));
  const InteractionId id{claimed};
  // The claim has to come before the bind: it takes the message from not_started to submitted, the
  // status in which a bind is accepted. The row therefore ends as "2|submitted|92".
  EXPECT_EQ(outcome(wait_for(moves::claim_interaction_preparing(*store, id))), "true");
  EXPECT_EQ(outcome(wait_for(moves::bind_prepared_interaction(*store, id, binding({}, 92), receipt()))), "true");
  EXPECT_EQ(outcome(wait_for(moves::fail_interaction_completion(*store, InteractionId{failed}, "codex", "boom"))),
            "true");
  EXPECT_EQ(outcome(wait_for(moves::interrupt_unidentified_message(*store, InteractionId{unidentified}, "cut"))),
            "true");
  EXPECT_EQ(outcome(wait_for(moves::interrupt_identified_interaction(*store, InteractionId{identified}, "cut"))),
            "true");
  EXPECT_EQ(outcome(wait_for(moves::recover_interaction_accepted(*store, InteractionId{recovered}, {{"a", 1}}))),
            "true");
  // Read on the held connection, after each answer.
  EXPECT_EQ(
      rows("SELECT sequence,completion_status,COALESCE(graph_node_id,'-') FROM interactions WHERE thread_id=" +
           std::to_string(t) + " ORDER BY sequence"),
      (Rows{"1|accepted|-", "2|submitted|92", "3|failed|-", "4|interrupted|-", "5|interrupted|-", "6|accepted|91"}));
}

// Starts eight claims of one message and eight failures of another on one event loop. The status
// check and the update must act as one step, or two callers could both see the old status and both
// answer true.
TEST_F(InteractionMovesTest, ConcurrentMovesOfOneMessageLeaveOneWinner) {
  const auto t = case_thread();
  const auto claimed = interaction(t, 2, "not_started");
  const auto failed = interaction(t, 3, "running");
  constexpr int tasks = 8;
  // The coroutines append to these vectors without a lock. That holds as long as a single thread
  // calls io.run(), since appends then never overlap.
  std::vector<std::string> claims;
  std::vector<std::string> failures;
  boost::asio::io_context io;
  for (int i = 0; i < tasks; ++i) {
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto claim = moves::claim_interaction_preparing(*store, InteractionId{claimed});
      claims.push_back(outcome(co_await std::move(claim)));
    });
    // The number is captured by copy because the coroutine can run after the loop has moved on.
    // The vectors are captured by reference and must outlive io.run().
    vostrek::testing::spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      auto fail =
          moves::fail_interaction_completion(*store, InteractionId{failed}, "codex", "boom " + std::to_string(i));
      failures.push_back(outcome(co_await std::move(fail)));
    });
  }
  io.run();
  // Sixteen coroutines must have finished, eight for each message. Checking the sizes first keeps
  // a lost answer from being mistaken for a wrong count of winners.
  ASSERT_EQ(claims.size(), static_cast<std::size_t>(tasks));
  ASSERT_EQ(failures.size(), static_cast<std::size_t>(tasks));
  // One caller wins and the other seven get false. Comparing both counts also rules out errors,
  // such as a busy database, which would show up as neither text.
  EXPECT_EQ(std::count(claims.begin(), claims.end(), "true"), 1);
  EXPECT_EQ(std::count(claims.begin(), claims.end(), "false"), tasks - 1);
  EXPECT_EQ(std::count(failures.begin(), failures.end(), "true"), 1);
  EXPECT_EQ(std::count(failures.begin(), failures.end(), "false"), tasks - 1);
  EXPECT_EQ(state(claimed), Rows{"submitted|-|unbound|-"});
  // The first failure to commit keeps its text.
  const auto stored = state(failed);
  ASSERT_EQ(stored.size(), 1U);
  // Which failure wins is not fixed, so only the start of the text is checked, not its number.
  EXPECT_TRUE(stored[0].starts_with("failed|boom ")) << stored[0];
}

}  // namespace interaction_moves_test
