/*
 * Drives the storage functions for completion executions against a SQLite database and checks what
 * they leave in the tables. Rows are mostly planted with plain SQL so that a case can start in the
 * state it needs; the function under test then runs on the session or, through a coroutine, on the
 * store, and the rows are read back as text. Most functions answer in three ways: true for a move,
 * false for a guard that matched nothing, or a StorageError, and the tables of cases pin which one
 * applies. The fixtures hand out fresh thread, sequence, completion and action numbers, so cases
 * that share one database do not collide. Refusals are checked for their message and also for
 * having left the rows as they were.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "support/json/shared_value.h"
#include "support/sqlite/session.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace completion_executions_writes_test {

using vostrek::app_server::product::InteractionId;
using vostrek::app_server::storage::CompletionExecution;
using vostrek::app_server::storage::CompletionExecutionPhase;
using vostrek::app_server::storage::StorageError;
namespace executions = vostrek::app_server::storage::sqlite::completion_executions;

// Later than the 1700000000500 that planted execution rows carry as updated_at, so a row showing
// this value was written by the call under test.
constexpr std::string_view moved_at = "1700000009000";

// nlohmann's parse throws on malformed text, so this takes valid JSON only; broken JSON is fed to
// the code as SQL text instead.
vostrek::json::SharedValue parsed(std::string_view text) {
  return vostrek::json::SharedValue(nlohmann::json::parse(text));
}

// Runs one coroutine to its end on an io_context of its own, which lets a plain test body call the
// store's asynchronous functions. The result sits in an optional because T, often a std::expected,
// need not have a default value that makes sense. The lambda refers to locals, which works because
// io.run() returns before they go out of scope.
template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

// A moved row (true), a guard that matched nothing (false), or the
// refusal's display text.
using Outcome = std::variant<bool, std::string>;

// Folds a result into an Outcome so that one EXPECT_EQ covers all three answers. The error is
// looked at first and becomes its display text; a bool passes through, keeping false apart from a
// refusal; a value of another type has no "matched nothing" form and counts as true.
template <class T>
Outcome outcome_of(const std::expected<T, StorageError>& result) {
  if (!result) return result.error().display();
  if constexpr (std::is_same_v<T, bool>) {
    return *result;
  } else {
    return true;
  }
}

// Returns a std::string, so an Outcome built from it holds the text alternative and can never
// equal true or false.
std::string conflict_display(std::string_view text) { return "completion execution conflict: " + std::string(text); }

// What a row holds besides its identity.
struct Stored {
  // The members are views and own nothing: the text they point at has to outlive the Stored. The
  // tests here pass string literals. An absent optional means SQL NULL, which expected_row spells
  // as "NULL".
  std::string_view phase;
  std::optional<std::string_view> attachment;
  std::optional<std::string_view> settlement;
  std::optional<std::string_view> safe_reason;
};

// Base fixture for execution rows. GoogleTest builds a new fixture object per test, so the
// counters below restart with each test but run on across the cases inside one.
class ExecutionWritesTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // The thread is made on first use, with 0 meaning none yet. The sequence is raised before it is
  // used, so interactions made here get 1, 2, 3 and so on within that thread.
  std::int64_t new_interaction() {
    if (thread_id_ == 0) thread_id_ = thread();
    return interaction(thread_id_, ++sequence_);
  }

  // An execution of a new message with the fixture's identity; its id.
  std::int64_t execution(const Stored& stored, std::optional<std::int64_t> interaction_id = std::nullopt) {
    // A given id puts the row on an interaction the caller made itself, as child() needs for one
    // with a chosen status. Without it a new interaction is made first.
    const auto id = interaction_id ? *interaction_id : new_interaction();
    // Inserted directly, not through reserve_execution_on, because a reservation can only produce
    // the reserved phase. The completion number goes up with each row, since the table refuses a
    // completion that is already bound to another interaction.
    auto done = connection->execute(
        "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
        "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,attachment_json,"
        "settlement_json,safe_reason,created_at,updated_at) VALUES (?1,?2,'pellinor','sha256:harness','sha256:model',"
        "'sha256:origin',?3,?4,?5,?6,'1700000000000','1700000000500')",
        id, ++graph_completion_, stored.phase, stored.attachment, stored.settlement, stored.safe_reason);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(done) << done.error().text();
    return id;
  }

  // The row as text: phase, the three optional columns, origin, created,
  // updated.
  std::vector<std::string> row_of(std::int64_t id) {
    // The column order here and the order in expected_row must change together, because rows are
    // compared as joined text.
    return vostrek::testing::rows(*connection,
                                  "SELECT phase,attachment_json,settlement_json,safe_reason,permission_origin_digest,"
                                  "created_at,updated_at FROM completion_executions WHERE interaction_id=" +
                                      std::to_string(id));
  }

  // Builds the text row_of gives. For Stored{"launching"} and moved_at it is
  // "launching|NULL|NULL|NULL|sha256:origin|1700000000000|1700000009000". Origin and creation time
  // are fixed, so a move that altered either would fail the comparison; updated_at is a parameter
  // because it tells a written row from an untouched one.
  static std::vector<std::string> expected_row(const Stored& stored, std::string_view updated_at) {
    return {std::string(stored.phase) + "|" + std::string(stored.attachment.value_or("NULL")) + "|" +
            std::string(stored.settlement.value_or("NULL")) + "|" + std::string(stored.safe_reason.value_or("NULL")) +
            "|sha256:origin|1700000000000|" + std::string(updated_at)};
  }

  std::int64_t thread_id_ = 0;
  std::int64_t sequence_ = 0;
  // Raised before use, so the first planted execution gets 101.
  std::int64_t graph_completion_ = 100;
};

// The same names and digests that execution() plants, with the completion number left open so that
// a case can collide on it or avoid it.
executions::ExecutionBinding binding(std::int64_t graph_completion_id) {
  return {.graph_completion_id = graph_completion_id,
          .harness_configuration_name = "pellinor",
          .harness_configuration_digest = "sha256:harness",
          .model_execution_digest = "sha256:model",
          .permission_origin_digest = "sha256:origin"};
}

// A first reservation is read back in full, then repeats are refused. The collisions surface as
// database errors from the table's keys, while an empty identity field is a conflict with its own
// message.
TEST_F(ExecutionWritesTest, AReservationWritesTheIdentityOnceAndRefusesEveryRepeat) {
  const auto first = new_interaction();
  ASSERT_TRUE(executions::reserve_execution_on(*connection, InteractionId{first}, binding(41), "1700000001000"));
  auto read = executions::fetch_execution(*connection, InteractionId{first});
  ASSERT_TRUE(read && *read);
  // The members not named here keep their defaults, so the equality also shows that a fresh
  // reservation has no attachment. Creation and update time are both the one moment passed in.
  const CompletionExecution expected{.interaction_id = first,
                                     .graph_completion_id = 41,
                                     .harness_configuration_name = "pellinor",
                                     .harness_configuration_digest = "sha256:harness",
                                     .model_execution_digest = "sha256:model",
                                     .permission_origin_digest = "sha256:origin",
                                     .phase = CompletionExecutionPhase::reserved,
                                     .created_at = "1700000001000",
                                     .updated_at = "1700000001000"};
  EXPECT_EQ(**read, expected);

  // An interaction with no execution yet. With completion 41 it can clash only on the completion,
  // and with completion 42, which nobody holds, only the emptied digest can cause the refusal.
  const auto second = new_interaction();
  auto incomplete = binding(42);
  incomplete.model_execution_digest.clear();
  struct Case {
    std::string_view name;
    std::int64_t interaction_id;
    executions::ExecutionBinding binding;
    std::optional<std::string> conflict;  // else Database from the table's keys
  };
  const std::vector<Case> refused = {
      {"the same interaction again", first, binding(41), std::nullopt},
      {"the same interaction, another completion", first, binding(43), std::nullopt},
      {"a completion already bound to another interaction", second, binding(41), std::nullopt},
      {"an incomplete identity", second, incomplete, conflict_display("execution binding identity is incomplete")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.name));
    // Uses moved_at rather than the first reservation's time, so a repeat that overwrote the row
    // would show in the updated_at column read at the end.
    auto reserved = executions::reserve_execution_on(*connection, InteractionId{c.interaction_id}, c.binding, moved_at);
    ASSERT_FALSE(reserved);
    if (c.conflict) {
      EXPECT_EQ(reserved.error().display(), *c.conflict);
    } else {
      // Only the kind is compared, since the message of a key violation comes from SQLite and not
      // from this code.
      EXPECT_EQ(reserved.error().kind(), StorageError::Kind::database) << reserved.error().diagnostic();
    }
  }
  // Nothing of the refusals reached the table.
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT interaction_id,graph_completion_id,updated_at "
                                   "FROM completion_executions ORDER BY interaction_id"),
            std::vector<std::string>{std::to_string(first) + "|41|1700000001000"});
}

// Runs every move against rows in different phases. A guard that does not match the row gives
// false; a request that is wrong by its own arguments gives a conflict. The loop below calls each
// move a second time with another id to tell these two apart.
TEST_F(ExecutionWritesTest, EachPhaseMoveLeavesOnlyThePhaseItNames) {
  using Call = std::function<std::expected<bool, StorageError>(vostrek::sqlite::Session&, InteractionId)>;
  // These helpers bind the arguments of a move now and leave session and interaction id for later,
  // so that the table can list calls before their rows exist. The captured origin is a view of a
  // literal.
  const auto start = [](std::string_view origin) -> Call {
    return [origin](auto& s, InteractionId id) { return executions::start_launch_on(s, id, origin, moved_at); };
  };
  // The phase is the one the caller claims to have read, which need not be the row's. The JSON is
  // written with spaces on purpose: the expected column is {"session":"s-1"}, so what is stored is
  // the value serialized again and not the input text.
  const auto attach = [](CompletionExecutionPhase read) -> Call {
    return [read](auto& s, InteractionId id) {
      return executions::attach_execution_on(s, id, read, parsed(R"({ "session" : "s-1" })"), moved_at);
    };
  };
  // Arguments left as nullopt stay unset in the settlement, which is how the cases with neither
  // result nor reason, or with no origin to check, are formed. An empty reason is different from
  // an absent one and gets a different refusal.
  const auto settle = [](CompletionExecutionPhase expected, std::optional<std::string_view> settlement,
                         std::optional<std::string_view> reason,
                         std::optional<std::string_view> origin = std::nullopt) -> Call {
    executions::ExecutionSettlement move{.expected_phase = expected, .at = std::string(moved_at)};
    if (settlement) move.settlement = parsed(*settlement);
    if (reason) move.safe_reason = std::string(*reason);
    if (origin) move.permission_origin_digest = std::string(*origin);
    // Captured by value: the call runs after settle() has returned, and runs twice per case.
    return [move](auto& s, InteractionId id) { return executions::settle_execution_on(s, id, move); };
  };
  // Takes no expected phase, because this move applies to reserved rows alone; on a launching or
  // settled row it answers false.
  const auto fail_reserved = [](std::string_view reason) -> Call {
    return
        [reason](auto& s, InteractionId id) { return executions::fail_reserved_execution_on(s, id, reason, moved_at); };
  };
  using P = CompletionExecutionPhase;
  // Starting rows. The two settled ones differ in what matters to a late attachment: settled_early
  // has none yet and can still take one, settled_whole already has "s-0" and must keep it.
  const Stored reserved{"reserved"};
  const Stored launching{"launching"};
  const Stored attached{"attached", R"({"session":"s-0"})"};
  const Stored settled_early{"settled", std::nullopt, std::nullopt, "provider exited"};
  const Stored settled_whole{"settled", R"({"session":"s-0"})", R"({"text":"done"})"};

  // One move on one planted row: the answer it must give, and the row it must leave.
  struct Case {
    std::string_view name;
    Stored before;
    Call call;
    Outcome outcome;
    std::optional<Stored> after;  // none: unchanged
  };
  // Two examples. Attaching with the phase read as launching to a row that is attached by now
  // gives false and keeps "s-0", so a stale read cannot overwrite. Attaching to settled_early with
  // the phase read as settled gives true, yet the phase stays settled and the reason "provider
  // exited" stays; only the attachment is added. Settling with settled as the expected phase gives
  // false, so a first settlement is final.
  const std::vector<Case> cases = {
      {"launch of a reserved row by its owner", reserved, start("sha256:origin"), true, Stored{"launching"}},
      {"launch by another origin", reserved, start("sha256:other"), false, std::nullopt},
      {"launch of a launching row", launching, start("sha256:origin"), false, std::nullopt},
      {"launch of a settled row", settled_early, start("sha256:origin"), false, std::nullopt},
      {"attachment of a launching row", launching, attach(P::launching), true,
       Stored{"attached", R"({"session":"s-1"})"}},
      {"attachment read as launching, row attached meanwhile", attached, attach(P::launching), false, std::nullopt},
      {"attachment read as launching, row settled meanwhile", settled_early, attach(P::launching), false, std::nullopt},
      {"late attachment of a settled row keeps it settled", settled_early, attach(P::settled), true,
       Stored{"settled", R"({"session":"s-1"})", std::nullopt, "provider exited"}},
      {"a second attachment", settled_whole, attach(P::settled), false, std::nullopt},
      {"attachment before launch", reserved, attach(P::reserved),
       conflict_display("provider attachment cannot precede launch ownership"), std::nullopt},
      {"settlement of a launching row", launching, settle(P::launching, R"({"text" : "done"})", std::nullopt), true,
       Stored{"settled", std::nullopt, R"({"text":"done"})"}},
      {"failure of an attached row by its owner", attached,
       settle(P::attached, std::nullopt, "provider exited", "sha256:origin"), true,
       Stored{"settled", R"({"session":"s-0"})", std::nullopt, "provider exited"}},
      {"failure by another origin", attached, settle(P::attached, std::nullopt, "provider exited", "sha256:other"),
       false, std::nullopt},
      {"settlement expecting launching, row attached", attached, settle(P::launching, "{}", std::nullopt), false,
       std::nullopt},
      {"settlement of a settled row", settled_early, settle(P::attached, "{}", std::nullopt), false, std::nullopt},
      {"settlement expecting settled", settled_early, settle(P::settled, "{}", std::nullopt), false, std::nullopt},
      {"settlement without result or reason", launching, settle(P::launching, std::nullopt, std::nullopt),
       conflict_display("settlement requires a result or safe failure reason"), std::nullopt},
      {"settlement with an empty reason", launching, settle(P::launching, std::nullopt, ""),
       conflict_display("failed settlement requires a safe reason"), std::nullopt},
      {"settlement of a reserved row", reserved, settle(P::reserved, "{}", std::nullopt),
       conflict_display("completion execution cannot settle before launch ownership"), std::nullopt},
      {"failure of a reserved row", reserved, fail_reserved("never launched"), true,
       Stored{"settled", std::nullopt, std::nullopt, "never launched"}},
      {"failure of a launching row as reserved", launching, fail_reserved("never launched"), false, std::nullopt},
      {"failure of a settled row as reserved", settled_whole, fail_reserved("never launched"), false, std::nullopt},
      {"reserved failure with an empty reason", reserved, fail_reserved(""),
       conflict_display("failed settlement requires a safe reason"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new interaction and row for each case, so no case sees what an earlier one wrote.
    const auto id = execution(c.before);
    const auto outcome = outcome_of(c.call(*connection, InteractionId{id}));
    EXPECT_EQ(outcome, c.outcome);
    // An unchanged row must still show 1700000000500, so a refused move that touched nothing but
    // the timestamp would fail here. The call that follows uses an id 1000 higher: where the row
    // decided the answer it now gives false, while a conflict stays the same conflict, which shows
    // that it comes from the arguments and not from the row.
    EXPECT_EQ(row_of(id), c.after ? expected_row(*c.after, moved_at) : expected_row(c.before, "1700000000500"));
    // Another interaction's row is never touched.
    EXPECT_EQ(outcome_of(c.call(*connection, InteractionId{id + 1000})),
              std::holds_alternative<bool>(c.outcome) ? Outcome(false) : c.outcome);
  }
}

// The read must return executions that are launching or attached and whose invocation both
// requires the graph lease and is authoritative. Each unlisted row below fails at least one of
// these conditions.
TEST_F(ExecutionWritesTest, TheLaunchedRecursiveReadKeepsLeasedAuthoritativeChildrenInFlight) {
  const auto source = new_interaction();
  // Children made first, rows written in reverse, so the order comes from
  // the read.
  std::vector<std::int64_t> children;
  // Eight children for seven rows. The last one gets no execution, so it can serve as the
  // authoritative result of another child's action without turning up in the list.
  for (int i = 0; i < 8; ++i) children.push_back(new_interaction());
  // The invocation columns the read filters on are parameters; the rest is fixed. The source is a
  // parameter too, because one row must come from a source other than the common one.
  const auto invocation = [&](std::int64_t result, std::int64_t action, int lease, int authoritative,
                              std::int64_t from) {
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
        std::to_string(from) + "," + std::to_string(action) + "," + std::to_string(result) + ",'1000'," +
        std::to_string(lease) + "," + std::to_string(authoritative) + ",1,'legacy')");
  };
  struct Child {
    Stored stored;
    int lease;
    int authoritative;
    bool listed;
  };
  // The listed rows are at indexes 0, 1 and 6. The others are, in order: not launched yet, already
  // settled, without a lease, and not authoritative.
  const std::vector<Child> rows = {
      {{"launching"}, 1, 1, true},  {{"attached", R"({"session":"s"})"}, 1, 1, true},
      {{"reserved"}, 1, 1, false},  {{"settled", std::nullopt, std::nullopt, "done"}, 1, 1, false},
      {{"launching"}, 0, 1, false}, {{"attached", "{}"}, 1, 0, false},
      {{"launching"}, 1, 1, true},
  };
  std::vector<std::int64_t> listed;
  // Counts down from 6 to 0; testing i before the decrement keeps the unsigned index from wrapping
  // at zero.
  for (std::size_t i = rows.size(); i-- > 0;) {
    const auto child = children[i];
    // The child is passed in, so the row lands on the interaction made above and not on a new one.
    execution(rows[i].stored, child);
    // Row i gets action 500 + i, so the rows have an action each.
    invocation(child, 500 + static_cast<std::int64_t>(i), rows[i].lease, rows[i].authoritative, source);
    // A non-authoritative row leaves the authoritative one of its action
    // elsewhere.
    if (rows[i].authoritative == 0) invocation(children[7], 500 + static_cast<std::int64_t>(i), 1, 1, children[6]);
    // Inserting at the front undoes the reversed loop: 6, then 1, then 0 ends as 0, 1, 6, the
    // order in which the children were created.
    if (rows[i].listed) listed.insert(listed.begin(), child);
  }
  // An execution without an invocation is no recursive child.
  execution(Stored{"launching"});

  // The same read once on the session and once through the store; the loop below expects the same
  // list from both.
  auto on_session = executions::fetch_launched_recursive_executions(*connection);
  ASSERT_TRUE(on_session) << on_session.error().display();
  auto through_store = run_async(executions::launched_recursive_completion_executions(*store));
  ASSERT_TRUE(through_store) << through_store.error().display();
  for (const auto* read : {&*on_session, &*through_store}) {
    std::vector<std::int64_t> ids;
    for (const auto& e : *read) ids.push_back(e.interaction_id);
    EXPECT_EQ(ids, listed);
    // Stops here on a wrong size, since the next lines index into the list. Element 1 is the
    // attached child from index 1.
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[1].attachment, std::optional(parsed(R"({"session":"s"})")));
    EXPECT_EQ((*read)[1].phase, CompletionExecutionPhase::attached);
  }
}

// One bad row fails the whole list: the caller gets the error and not the rows that could be
// decoded.
TEST_F(ExecutionWritesTest, AListWithOneUndecodableRowYieldsItsErrorAndNothingElse) {
  // Builds a SELECT of constants with the column names the decoder reads, so text that is not JSON
  // can reach it without being stored in the table. The attachment argument is SQL and brings its
  // own quotes.
  const auto row = [](std::string_view id, std::string_view attachment) {
    return "SELECT " + std::string(id) +
           " AS interaction_id,41 AS graph_completion_id,'pellinor' AS harness_configuration_name,'sha256:harness' AS "
           "harness_configuration_digest,'sha256:model' AS model_execution_digest,'sha256:origin' AS "
           "permission_origin_digest,'attached' AS phase," +
           std::string(attachment) +
           " AS attachment_json,NULL AS settlement_json,NULL AS safe_reason,'1700000000000' AS created_at,"
           "'1700000000500' AS updated_at";
  };
  // The expected message is taken from the project's own JSON reader on the same broken text, so
  // the test does not depend on the parser's wording.
  const auto not_json = vostrek::json::read_text<vostrek::json::SharedValue>("{\"session\":").error().with_path();
  // The broken row stands between two good ones, so neither the rows before it nor those after it
  // may be returned.
  auto statement = connection->query(row("1", "'{}'") + " UNION ALL " + row("2", "'{\"session\":'") + " UNION ALL " +
                                     row("3", "'{}'"));
  ASSERT_TRUE(statement) << statement.error().text();
  auto read = executions::executions_from_rows(*statement);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StorageError::Kind::serialization);
  EXPECT_EQ(read.error().display(), "stored product JSON is invalid: " + not_json);

  // An array is valid JSON, so it decodes: reading checks that an attachment parses, not that it
  // is an object.
  auto whole = connection->query(row("1", "'{}'") + " UNION ALL " + row("2", "'[]'"));
  ASSERT_TRUE(whole) << whole.error().text();
  auto both = executions::executions_from_rows(*whole);
  ASSERT_TRUE(both) << both.error().display();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].attachment, std::optional(parsed("[]")));
}

// An agent-invoked child and the rows around it, for the settlement of a
// child whose completion never launched.
class UnlaunchedChildTest : public ExecutionWritesTest {
 protected:
  // What varies between children. The defaults describe one that may be failed: not started, on no
  // graph node, without a harness of its own, without an execution row, and the authoritative
  // result of an agent's invocation. A case names just what differs.
  struct ChildRows {
    std::string_view status = "not_started";
    std::optional<std::int64_t> graph_node;
    std::optional<std::string_view> harness;
    std::optional<std::string_view> execution_phase;
    bool agent_invoked = true;
    bool authoritative = true;
  };

  // Plants the source, the child, the invocation linking them and, if a phase is given, the
  // child's execution; returns the child's id. The source has to come first because
  // new_interaction() also makes the thread that the child is placed in.
  std::int64_t child(const ChildRows& rows) {
    const auto source = new_interaction();
    // These are spliced into the fixture's INSERT as SQL text, so absent values become the word
    // NULL and the harness name gets its quotes here.
    std::string columns = "graph_node_id,harness_configuration_name";
    std::string values = (rows.graph_node ? std::to_string(*rows.graph_node) : std::string("NULL")) + "," +
                         (rows.harness ? "'" + std::string(*rows.harness) + "'" : std::string("NULL"));
    const auto result = interaction(thread_id_, ++sequence_, rows.status, columns, values);
    const auto action = ++action_;
    invocation(source, action, result, rows.authoritative, rows.agent_invoked);
    // The action still needs an authoritative row for this case, so a second invocation of the
    // same action gets one, with a different source and a different result.
    if (!rows.authoritative) {
      // The action's authoritative result lies elsewhere in the scope.
      const auto other_source = new_interaction();
      invocation(other_source, action, new_interaction(), true, rows.agent_invoked);
    }
    if (rows.execution_phase) {
      const bool settled = *rows.execution_phase == "settled";
      const bool attached = *rows.execution_phase == "attached";
      // An attached row gets an empty object as its attachment and a settled one the reason
      // "earlier". That reason is what later shows whether a settled execution was left alone.
      execution(Stored{*rows.execution_phase, attached ? std::optional<std::string_view>("{}") : std::nullopt,
                       std::nullopt, settled ? std::optional<std::string_view>("earlier") : std::nullopt},
                result);
    }
    return result;
  }

  // The lease is always required here; authority and agent invocation are what the cases vary.
  void invocation(std::int64_t source, std::int64_t action, std::int64_t result, bool authoritative,
                  bool agent_invoked) {
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
        std::to_string(source) + "," + std::to_string(action) + "," + std::to_string(result) + ",'1000',1," +
        (authoritative ? "1" : "0") + "," + (agent_invoked ? "1" : "0") + ",'legacy')");
  }

  // A request that would fail a default child. It does not set mark_graph_failure_pending; tests
  // that want the mark switch it on afterwards.
  static executions::UnlaunchedChildFailure failure(std::int64_t id, bool include_started = false,
                                                    std::int64_t graph_node_id = 77) {
    return {.interaction_id = InteractionId{id},
            .graph_node_id = graph_node_id,
            .harness_configuration_name = "pellinor",
            .safe_reason = "launch refused",
            .settled_at = std::string(moved_at),
            .include_started = include_started};
  }

  // A default child that was failed reads "failed|77|pellinor|NULL|launch refused".
  std::vector<std::string> interaction_of(std::int64_t id) {
    return vostrek::testing::rows(*connection,
                                  "SELECT completion_status,graph_node_id,harness_configuration_name,"
                                  "completion_output_json,completion_error FROM interactions WHERE id=" +
                                      std::to_string(id));
  }
  std::vector<std::string> execution_of(std::int64_t id) {
    return vostrek::testing::rows(*connection,
                                  "SELECT phase,safe_reason,updated_at FROM completion_executions "
                                  "WHERE interaction_id=" +
                                      std::to_string(id));
  }
  // Looks at the whole table and not at one child, so a mark set on an unrelated invocation shows
  // up as well.
  std::vector<std::string> pending_marks() {
    return vostrek::testing::rows(*connection,
                                  "SELECT result_interaction_id,graph_failure_pending FROM action_invocations "
                                  "WHERE graph_failure_pending=1 ORDER BY result_interaction_id");
  }

  std::int64_t action_ = 900;
};

// Whether a child may be failed depends on its status, its execution, its graph node and its
// invocation together. Running and waiting children qualify only with include_started, but a
// launching or attached execution rules a child out even then.
TEST_F(UnlaunchedChildTest, FailsOnlyAnAgentChildThatNeverLaunched) {
  struct Case {
    std::string_view name;
    ChildRows rows;
    bool include_started;
    bool failed;
  };
  // Worked through: a running child with a settled execution and include_started is failed, and
  // its execution keeps the reason "earlier". A default child with a settled execution and no
  // include_started is left alone. A child on node 78 is refused although its execution is merely
  // reserved, because the call names another node.
  const std::vector<Case> cases = {
      {"not started, no execution", {}, false, true},
      {"submitted, reserved execution", {.status = "submitted", .execution_phase = "reserved"}, false, true},
      {"running, started children excluded", {.status = "running"}, false, false},
      {"running, started children included", {.status = "running"}, true, true},
      {"waiting for approval, included", {.status = "waiting_for_approval"}, true, true},
      {"waiting for approval, excluded", {.status = "waiting_for_approval"}, false, false},
      {"launching execution", {.execution_phase = "launching"}, true, false},
      {"attached execution", {.status = "running", .execution_phase = "attached"}, true, false},
      {"settled execution, excluded", {.execution_phase = "settled"}, false, false},
      {"settled execution, included", {.status = "running", .execution_phase = "settled"}, true, true},
      {"already failed", {.status = "failed"}, true, false},
      {"accepted", {.status = "accepted"}, true, false},
      {"preparing", {.status = "preparing"}, true, false},
      // Graph nodes are unique: 77 stands for the node the call gives, 78 for
      // another.
      {"on the given node", {.graph_node = 77}, false, true},
      {"on another node", {.graph_node = 78, .execution_phase = "reserved"}, false, false},
      {"with a harness of its own", {.harness = "own-harness"}, false, true},
      {"user-invoked", {.agent_invoked = false}, false, false},
      {"not authoritative", {.authoritative = false}, false, false},
  };
  // Each case gets its own node number, in steps of ten. The 15th case has 1150 as the given node,
  // so 78 becomes 1150 + (78 - 77) = 1151, which no other case uses.
  std::int64_t given = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    given += 10;
    auto rows = c.rows;
    if (rows.graph_node) rows.graph_node = given + (*rows.graph_node - 77);
    // Read the rows after planting and before the call, so that refused cases can be compared as a
    // whole.
    const auto id = child(rows);
    const auto interaction_before = interaction_of(id);
    const auto execution_before = execution_of(id);

    auto failed = executions::fail_unlaunched_recursive_child_on(*connection, failure(id, c.include_started, given));
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_EQ(*failed, c.failed);
    // A refusal here is a plain false and not an error, and both rows must be exactly as before.
    if (!c.failed) {
      EXPECT_EQ(interaction_of(id), interaction_before);
      EXPECT_EQ(execution_of(id), execution_before);
      continue;
    }
    const std::string node = std::to_string(given);
    // The failure fills in the harness name from the call only where the child has none;
    // "own-harness" is kept. The node is written as well, so a child that had NULL ends up on the
    // given node.
    const std::string harness(c.rows.harness.value_or("pellinor"));
    EXPECT_EQ(interaction_of(id), std::vector<std::string>{"failed|" + node + "|" + harness + "|NULL|launch refused"});
    // Only a reserved execution is settled along with the child. Otherwise the earlier reading
    // must still hold, which for a child without an execution means still no row.
    if (c.rows.execution_phase == std::optional<std::string_view>("reserved")) {
      EXPECT_EQ(execution_of(id), std::vector<std::string>{"settled|launch refused|" + std::string(moved_at)});
    } else {
      EXPECT_EQ(execution_of(id), execution_before);
    }
    // A second call finds nothing left to fail.
    auto again = executions::fail_unlaunched_recursive_child_on(*connection, failure(id, c.include_started, given));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_FALSE(*again);
  }
  EXPECT_TRUE(pending_marks().empty());
}

// Follows the mark from being set with the failure to being cleared by a confirmation, and checks
// that a call which fails nothing sets none.
TEST_F(UnlaunchedChildTest, TheGraphFailureMarkIsSetWithTheFailureAndClearedOnce) {
  const auto marked = child({.execution_phase = "reserved"});
  auto with_mark = failure(marked);
  with_mark.mark_graph_failure_pending = true;
  auto failed = run_async(executions::fail_unlaunched_recursive_child(*store, with_mark));
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_TRUE(*failed);
  EXPECT_EQ(pending_marks(), std::vector<std::string>{std::to_string(marked) + "|1"});

  // A call that fails nothing marks nothing.
  const auto launched = child({.execution_phase = "launching"});
  auto refused = failure(launched);
  refused.mark_graph_failure_pending = true;
  auto kept = run_async(executions::fail_unlaunched_recursive_child(*store, refused));
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(pending_marks(), std::vector<std::string>{std::to_string(marked) + "|1"});

  // Confirmation clears a mark whatever the row's authority.
  const auto other = child({.authoritative = false});
  // Set by SQL because a non-authoritative child is never failed by the call, so the call cannot
  // set this mark.
  exec("UPDATE action_invocations SET graph_failure_pending=1 WHERE result_interaction_id=" + std::to_string(other));
  // The order matters. The second confirmation of the same child must find nothing, so clearing
  // reports 1 once and 0 afterwards. A child that was never marked and an id 1000 higher also
  // report 0 and not an error.
  const std::vector<std::pair<std::int64_t, std::int64_t>> confirmations = {
      {marked, 1}, {marked, 0}, {other, 1}, {launched, 0}, {marked + 1000, 0}};
  for (const auto& [id, changed] : confirmations) {
    SCOPED_TRACE(id);
    auto confirmed = run_async(executions::confirm_refused_child_graph_failure(*store, InteractionId{id}));
    ASSERT_TRUE(confirmed) << confirmed.error().display();
    EXPECT_EQ(*confirmed, changed);
  }
  EXPECT_TRUE(pending_marks().empty());
  // The session form of the same confirmation, run when the mark is already gone, so it agrees
  // with the store's 0.
  auto on_session = executions::confirm_refused_child_graph_failure_on(*connection, InteractionId{marked});
  ASSERT_TRUE(on_session) << on_session.error().display();
  EXPECT_EQ(*on_session, 0);
}

// The child is reserved and the mark is asked for, so with a proper reason this call would change
// the interaction, the execution and the invocation. That makes the unchanged rows at the end
// meaningful.
TEST_F(UnlaunchedChildTest, AnEmptyReasonIsRefusedBeforeAnyWrite) {
  const auto id = child({.execution_phase = "reserved"});
  const auto before = interaction_of(id);
  auto empty = failure(id);
  empty.safe_reason.clear();
  empty.mark_graph_failure_pending = true;
  const auto refusal = conflict_display("failed settlement requires a safe reason");
  auto through_store = run_async(executions::fail_unlaunched_recursive_child(*store, empty));
  ASSERT_FALSE(through_store);
  EXPECT_EQ(through_store.error().display(), refusal);
  // Checked on the session too, so the refusal does not depend on going through the store.
  auto on_session = executions::fail_unlaunched_recursive_child_on(*connection, empty);
  ASSERT_FALSE(on_session);
  EXPECT_EQ(on_session.error().display(), refusal);
  EXPECT_EQ(interaction_of(id), before);
  EXPECT_EQ(execution_of(id), std::vector<std::string>{"reserved|NULL|1700000000500"});
  EXPECT_TRUE(pending_marks().empty());
}

// Eight calls for the same child are all started before any result is awaited. Exactly one may
// report true; the others must succeed with false, as a second call does, and not fail with an
// error.
TEST_F(UnlaunchedChildTest, ConcurrentFailuresOfOneChildFailItOnce) {
  const auto id = child({.execution_phase = "reserved"});
  boost::asio::io_context io;
  std::vector<std::expected<bool, StorageError>> results;
  // All eight are queued first and begin to make progress once io.run() is called. The lambda
  // refers to id and results, both of which outlive that run.
  for (int i = 0; i < 8; ++i) {
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto call = executions::fail_unlaunched_recursive_child(*store, failure(id));
      auto failed = co_await std::move(call);
      results.push_back(std::move(failed));
    });
  }
  io.run();
  // Makes sure every call came back before the successes are counted.
  ASSERT_EQ(results.size(), 8u);
  int failed = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().display();
    failed += *result ? 1 : 0;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(interaction_of(id), std::vector<std::string>{"failed|77|pellinor|NULL|launch refused"});
  EXPECT_EQ(execution_of(id), std::vector<std::string>{"settled|launch refused|" + std::string(moved_at)});
}

// Checks that the child's failure is all or nothing, by making a late statement of it fail.
TEST_F(UnlaunchedChildTest, AFailingLaterStatementLeavesTheChildAsItWas) {
  const auto id = child({.execution_phase = "reserved"});
  const auto interaction_before = interaction_of(id);
  // Test-only: the mark, the last statement, aborts.
  exec(
      "CREATE TRIGGER injected_mark_failure BEFORE UPDATE OF graph_failure_pending ON action_invocations "
      "BEGIN SELECT RAISE(ABORT, 'injected mark failure'); END");
  // Without the mark requested the trigger would not fire and the call would succeed.
  auto with_mark = failure(id);
  with_mark.mark_graph_failure_pending = true;
  auto failed = run_async(executions::fail_unlaunched_recursive_child(*store, with_mark));
  // Dropped before the first ASSERT, so an early return cannot leave it in place, and so the retry
  // below runs without it.
  exec("DROP TRIGGER injected_mark_failure");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::database) << failed.error().diagnostic();
  EXPECT_NE(failed.error().display().find("injected mark failure"), std::string::npos) << failed.error().display();
  // SQLite's RAISE(ABORT) undoes the statement that failed and keeps earlier ones of the same
  // transaction. Finding the interaction and the execution unchanged therefore shows that the
  // whole transaction was rolled back.
  EXPECT_EQ(interaction_of(id), interaction_before);
  EXPECT_EQ(execution_of(id), std::vector<std::string>{"reserved|NULL|1700000000500"});
  EXPECT_TRUE(pending_marks().empty());

  // The same call afterwards goes through whole.
  auto retried = run_async(executions::fail_unlaunched_recursive_child(*store, with_mark));
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_TRUE(*retried);
  EXPECT_EQ(pending_marks(), std::vector<std::string>{std::to_string(id) + "|1"});
}

// Start-up's settlement of a launched execution after a stop: the execution
// and its child move together or not at all.
TEST_F(ExecutionWritesTest, ARestartSettlementMovesTheExecutionAndItsChildTogetherOrNotAtAll) {
  using Settlement = executions::RestartSettlement;
  // Aggregate values are given by position, so each entry has to spell out origin and other_node
  // even when it uses their defaults, because outcome comes after them.
  struct Case {
    const char* name;
    std::string_view phase;
    std::string_view status;  // the child's, on the execution's graph node
    Settlement settlement;
    std::string_view origin = "sha256:origin";
    bool other_node = false;  // the child sits on another graph node
    Outcome outcome;
    // The execution's phase and the child's status and error afterwards.
    std::string phase_after;
    std::string child_after;
  };
  // Written without spaces so that it equals the serialized form found in the column.
  const std::string output = R"({"nodeId":7})";
  // A stopped child shows how the two settlements differ. Under a failure the execution is settled
  // and the child stays "stopped|NULL|NULL", which counts as a move. Under an acceptance the call
  // is a conflict and the execution stays attached as well. An execution that is already settled
  // answers false and its running child is not touched.
  const std::vector<Case> cases = {
      {"a failure of a running child", "launching", "running", Settlement::failed("application_restart"),
       "sha256:origin", false, true, "settled|NULL|application_restart", "failed|NULL|application_restart"},
      {"an acceptance of an attached child", "attached", "waiting_for_approval", Settlement::accepted(parsed(output)),
       "sha256:origin", false, true, "settled|" + output + "|NULL", "accepted|" + output + "|NULL"},
      {"a settled execution is left as it is", "settled", "running", Settlement::failed("application_restart"),
       "sha256:origin", false, false, "settled|NULL|earlier", "running|NULL|NULL"},
      {"a reserved execution never launched", "reserved", "running", Settlement::failed("application_restart"),
       "sha256:origin", false, conflict_display("only a launched completion execution can be reconciled after restart"),
       "reserved|NULL|NULL", "running|NULL|NULL"},
      {"another launch's origin", "launching", "running", Settlement::failed("application_restart"), "sha256:other",
       false, conflict_display("execution binding identity does not match"), "launching|NULL|NULL",
       "running|NULL|NULL"},
      {"a failure without a reason", "launching", "running", Settlement::failed(""), "sha256:origin", false,
       conflict_display("restart failure requires a safe reason"), "launching|NULL|NULL", "running|NULL|NULL"},
      {"a stopped child stays stopped under a failure", "attached", "stopped", Settlement::failed("completion_failed"),
       "sha256:origin", false, true, "settled|NULL|completion_failed", "stopped|NULL|NULL"},
      {"a stopped child is never accepted", "attached", "stopped", Settlement::accepted(parsed(output)),
       "sha256:origin", false, conflict_display("product interaction changed during restart reconciliation"),
       "attached|NULL|NULL", "stopped|NULL|NULL"},
      {"a child on another node", "launching", "running", Settlement::failed("application_restart"), "sha256:origin",
       true, conflict_display("product interaction changed during restart reconciliation"), "launching|NULL|NULL",
       "running|NULL|NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One number serves as the execution's completion and as the child's graph node, and that
    // match is what ties them together. In the last of the nine cases it is 109 while the child is
    // put on 1109, so the settlement does not find its child.
    const auto node = ++graph_completion_;
    if (thread_id_ == 0) thread_id_ = thread();
    // Made directly and not through new_interaction(), because the child needs a chosen status and
    // node; hence the thread check just above.
    const auto child = interaction(thread_id_, ++sequence_, c.status, "graph_node_id",
                                   std::to_string(c.other_node ? node + 1000 : node));
    // ?3 is bound once and used three times. A CASE without ELSE gives NULL, so only an attached
    // row has an attachment and only a settled one has a reason.
    auto inserted = connection->execute(
        "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
        "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,attachment_json,"
        "safe_reason,created_at,updated_at) VALUES "
        "(?1,?2,'pellinor','sha256:harness','sha256:model','sha256:origin',?3,"
        "CASE WHEN ?3='attached' THEN '{}' END,CASE WHEN ?3='settled' THEN 'earlier' END,'1700000000000',"
        "'1700000000500')",
        child, node, c.phase);
    ASSERT_TRUE(inserted) << inserted.error().text();

    const auto settled = run_async(executions::reconcile_completion_execution_on_restart(
        *store, InteractionId{child}, std::string(c.origin), c.settlement, std::string(moved_at)));
    EXPECT_EQ(outcome_of(settled), c.outcome);
    const auto id = std::to_string(child);
    // Both rows are read after refusals too, since an error must leave the execution and the child
    // as they were planted.
    EXPECT_EQ(vostrek::testing::rows(*connection,
                                     "SELECT phase,settlement_json,safe_reason FROM completion_executions"
                                     " WHERE interaction_id=" +
                                         id),
              std::vector<std::string>{c.phase_after});
    EXPECT_EQ(vostrek::testing::rows(*connection,
                                     "SELECT completion_status,completion_output_json,completion_error"
                                     " FROM interactions WHERE id=" +
                                         id),
              std::vector<std::string>{c.child_after});
  }
  // The interaction exists here but has no execution row, which is a conflict and not a false.
  const auto missing = run_async(executions::reconcile_completion_execution_on_restart(
      *store, InteractionId{new_interaction()}, "sha256:origin", Settlement::failed("application_restart"),
      std::string(moved_at)));
  EXPECT_EQ(outcome_of(missing), Outcome(conflict_display("completion execution does not exist")));
}

// The refused children still owed their graph failure: failed, on a graph
// node, and marked on their authoritative agent invocation.
TEST_F(ExecutionWritesTest, RefusedChildrenAreTheMarkedFailedAgentChildrenOnAGraphNode) {
  // A thread of its own, as this test picks the sequence numbers itself.
  const auto t = thread();
  const auto source = interaction(t, 1, "accepted", "graph_node_id", "7000");
  // The sequence doubles as the action id, so each child has a separate action. The node is SQL
  // text, which lets one child pass NULL.
  const auto child = [&](std::int64_t sequence, std::string_view status, std::string_view node, int agent,
                         int authoritative, int pending) {
    const auto id = interaction(t, sequence, status, "graph_node_id", node);
    auto inserted = connection->execute(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key,graph_failure_pending)"
        " VALUES (?1,?2,?3,'1000',1,?4,?5,'legacy',?6)",
        source, sequence, id, authoritative, agent, pending);
    EXPECT_TRUE(inserted) << inserted.error().text();
    return id;
  };
  // Made first but with the higher sequence, so ordering by id and ordering by sequence give
  // different lists.
  const auto later = child(5, "failed", "7005", 1, 1, 1);
  const auto first = child(2, "failed", "7002", 1, 1, 1);
  // Each of these four differs from the two expected children in one condition, so a filter that
  // dropped that condition would return an extra child.
  child(3, "failed", "7003", 1, 1, 0);   // unmarked
  child(4, "running", "7004", 1, 1, 1);  // not failed
  child(6, "failed", "NULL", 1, 1, 1);   // no graph node
  child(7, "failed", "7007", 0, 1, 1);   // the user's invocation

  const auto refused = run_async(executions::refused_children_awaiting_graph_failure(*store));
  ASSERT_TRUE(refused) << refused.error().display();
  // By id, whatever the sequence.
  EXPECT_EQ(*refused,
            (std::vector<executions::RefusedChild>{{InteractionId{later}, 7005}, {InteractionId{first}, 7002}}));
}

}  // namespace completion_executions_writes_test
