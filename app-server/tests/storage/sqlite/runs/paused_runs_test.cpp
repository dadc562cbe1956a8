// The store's side of Resume and Discard on a migrated file: which runs
// head their chains, what a claim takes and skips, when a failed start goes
// back, and the four ways a Discard ends.
#include "app_server/storage/sqlite/runs/paused_runs.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace paused_runs_test {

using vostrek::app_server::product::InteractionId;
using vostrek::app_server::product::RunStatus;
namespace paused = vostrek::app_server::storage::sqlite::paused_runs;
using Rows = std::vector<std::string>;

// Each call has its own io_context and blocks until the operation is done, so the SQL that a test
// runs next sees the finished state of the store.
template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

std::string id(std::int64_t value) { return std::to_string(value); }

// Keeps the order of the ids, so comparing the result also checks the order in which the store
// returned them.
std::vector<std::int64_t> values(const std::vector<InteractionId>& ids) {
  std::vector<std::int64_t> out;
  for (const auto& one : ids) out.push_back(one.value);
  return out;
}

class PausedRunsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // A failed ASSERT in the base only leaves the base's own SetUp, so the failure has to be asked
  // for here before `thread()` uses the database.
  void SetUp() override {
    ProductRowsTest::SetUp();
    if (HasFatalFailure()) return;
    thread_id = thread();
  }
  // Every run starts with a restart text in `completion_error`, which lets a test see whether an
  // operation cleared, replaced or kept it. Extra columns are appended to that one, so `columns`
  // must not name `completion_error` again.
  std::int64_t run(std::int64_t sequence, std::string_view status = "paused", std::string_view columns = "",
                   std::string_view values = "") {
    std::string all_columns = "completion_error";
    std::string all_values = "'Vostrek restarted before this run started. Resume starts it.'";
    if (!columns.empty()) {
      all_columns += "," + std::string(columns);
      all_values += "," + std::string(values);
    }
    return interaction(thread_id, sequence, status, all_columns, all_values);
  }
  void on_node(std::int64_t run_id, std::int64_t node) {
    exec("INSERT INTO node_runs(result_interaction_id,thread_id,node_id) VALUES (" + id(run_id) + "," + id(thread_id) +
         "," + id(node) + ")");
  }
  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
  // Status and error in one string, with '-' for a NULL error: a claimed run reads `submitted|-`.
  // An id without a row makes `at(0)` throw.
  std::string state(std::int64_t run_id) {
    return rows("SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions WHERE id=" +
                id(run_id))
        .at(0);
  }

  std::int64_t thread_id = 0;
};

// Node 200 carries three runs, of which the earliest open one, at sequence 3, is the head; the run
// at 5 waits behind it and the accepted one heads nothing. Node 100 gives its only run. The
// interrupted run at 4 has no `node_runs` row and still counts as a head.
TEST_F(PausedRunsTest, EachNodeHeadsOneChainAndARunOnNoNodeIsAChainOfItsOwn) {
  const auto a = run(2);
  const auto b_first = run(3);
  const auto plain = run(4, "interrupted");
  const auto b_second = run(5);
  const auto settled = run(6, "accepted");
  on_node(a, 100);
  on_node(b_first, 200);
  on_node(b_second, 200);
  on_node(settled, 200);
  // An agent's child is never resumed by the user.
  const auto child = run(7);
  // The child is paused and on no node, which would make it a head of its own; `agent_invoked` = 1
  // is what keeps it out.
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
      id(settled) + ",9," + id(child) + ",'1000',1,1,1,'legacy')");
  auto heads = run_async(paused::restart_heads(*store, thread_id));
  ASSERT_TRUE(heads) << heads.error().display();
  EXPECT_EQ(values(*heads), (std::vector<std::int64_t>{a, b_first, plain}));
}

// The first id decides for the whole list. If it can be claimed, later ids that no longer can are
// passed over; if it cannot, nothing is claimed, even when later ids could be.
TEST_F(PausedRunsTest, AClaimSkipsALaterRunThatChangedButClaimsNothingWhenTheFirstDid) {
  const auto first = run(1);
  const auto changed = run(2, "stopped");
  const auto last = run(3, "interrupted");
  auto claimed = run_async(paused::claim_restart_runs(
      *store, thread_id, {InteractionId{first}, InteractionId{changed}, InteractionId{last}}));
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(values(claimed->claimed), (std::vector<std::int64_t>{first, last}));
  EXPECT_EQ(state(first), "submitted|-");
  EXPECT_EQ(state(changed), "stopped|Vostrek restarted before this run started. Resume starts it.");
  // A claim leaves a row in `run_resumptions` for each run it took and none for the one it
  // skipped.
  EXPECT_EQ(rows("SELECT interaction_id FROM run_resumptions ORDER BY 1"), (Rows{id(first), id(last)}));

  // The claimed first run now answers as already resumed; a never resumed
  // one that changed does not, and nothing of the chain is written.
  const auto fresh = run(4);
  auto again = run_async(paused::claim_restart_runs(*store, thread_id, {InteractionId{first}, InteractionId{fresh}}));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->claimed.empty());
  EXPECT_TRUE(again->first_resumed);
  EXPECT_EQ(state(fresh), "paused|Vostrek restarted before this run started. Resume starts it.");
  // This run cannot be claimed either, but it was never resumed, so `first_resumed` stays false:
  // the flag tells a repeated request from a run that changed for another reason.
  auto other = run_async(paused::claim_restart_runs(*store, thread_id, {InteractionId{changed}}));
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_TRUE(other->claimed.empty());
  EXPECT_FALSE(other->first_resumed);
  // Another thread's run is not this thread's to claim.
  const auto elsewhere = thread("elsewhere");
  interaction(elsewhere, 1, "accepted");
  // `fresh` is still paused and would be claimable under its own thread, so only the thread id
  // passed here can be what refuses it.
  auto foreign = run_async(paused::claim_restart_runs(*store, elsewhere, {InteractionId{fresh}}));
  ASSERT_TRUE(foreign) << foreign.error().display();
  EXPECT_TRUE(foreign->claimed.empty());
  EXPECT_EQ(state(fresh), "paused|Vostrek restarted before this run started. Resume starts it.");
}

TEST_F(PausedRunsTest, AFailedStartGoesBackOnlyWhileNothingElseTookTheRunOn) {
  struct Case {
    std::string name;
    std::string setup;  // with {id}
    bool restored;
  };
  const std::vector<Case> cases = {
      {"untouched", "", true},
      {"a stop was asked for", "INSERT INTO interaction_stop_requests(interaction_id,error) VALUES ({id},NULL)", false},
      {"it was stopped meanwhile", "UPDATE interactions SET completion_status='stopped' WHERE id={id}", false},
  };
  std::int64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto one = run(++sequence, "interrupted");
    // The claim has to succeed first: it moves the run to `submitted` and writes the
    // `run_resumptions` row that the restore is to take back.
    auto claimed = run_async(paused::claim_restart_runs(*store, thread_id, {InteractionId{one}}));
    ASSERT_TRUE(claimed && claimed->claimed.size() == 1U);
    std::string setup = c.setup;
    // Replaces the first `{id}` only, which is enough as each setup names it at most once; 4 is
    // the length of the mark.
    if (const auto at = setup.find("{id}"); at != std::string::npos) setup.replace(at, 4, id(one));
    if (!setup.empty()) exec(setup);
    auto restored = run_async(paused::restore_restart_run(*store, InteractionId{one}, RunStatus::interrupted,
                                                          std::string("Resume runs it again.")));
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, c.restored);
    // A restore removes the resumption row along with the status change; a refused one leaves the
    // row, and the count stays 1.
    EXPECT_EQ(rows("SELECT count(*) FROM run_resumptions WHERE interaction_id=" + id(one)),
              Rows{c.restored ? "0" : "1"});
    if (c.restored) {
      EXPECT_EQ(state(one), "interrupted|Resume runs it again.");
    }
  }
}

TEST_F(PausedRunsTest, ADiscardStopsAnUnpreparedRunAtOnceAndHandsAPreparedOneToItsStop) {
  struct Case {
    std::string name;
    std::string status;
    std::string columns, values;
    bool runtime;
    paused::DiscardOutcome outcome;
    std::string state;
    std::string stop_request;  // "-" for none
    std::string discards;
  };
  // Node and runtime decide together. Without a node the run is stopped at once and needs no
  // runtime; with a node the runtime is needed, and lacking it the run is left untouched, with no
  // discard recorded. A running run is refused although a runtime is there.
  const std::vector<Case> cases = {
      {"never prepared", "interrupted", "", "", false, paused::DiscardOutcome::stopped,
       "stopped|Discarded after Vostrek restarted.", "-", "1"},
      {"prepared", "paused", "graph_node_id", "7001", true, paused::DiscardOutcome::stop_pending, "submitted|-", "NULL",
       "1"},
      {"prepared without runtime", "paused", "graph_node_id", "7002", false, paused::DiscardOutcome::runtime_needed,
       "paused|Vostrek restarted before this run started. Resume starts it.", "-", "0"},
      {"running", "running", "", "", true, paused::DiscardOutcome::not_discardable,
       "running|Vostrek restarted before this run started. Resume starts it.", "-", "0"},
  };
  std::int64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto one = run(++sequence, c.status, c.columns, c.values);
    // A failed stop of the past is made live again by a prepared run's discard.
    if (c.name == "prepared") {
      // The prepared case expects `NULL` for the stop request, as against '-' for no row: after
      // the discard a request is there and its old error is gone.
      exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + id(one) + ",'old failure')");
    }
    auto outcome = run_async(paused::discard_restart_run(*store, thread_id, InteractionId{one}, c.runtime));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(state(one), c.state);
    const auto stop =
        rows("SELECT COALESCE(error,'NULL') FROM interaction_stop_requests WHERE interaction_id=" + id(one));
    EXPECT_EQ(stop.empty() ? "-" : stop[0], c.stop_request);
    EXPECT_EQ(rows("SELECT count(*) FROM run_discards WHERE interaction_id=" + id(one)), Rows{c.discards});
    // `was_discarded` must agree with the rows in `run_discards`, also for the run whose stop is
    // still pending.
    auto discarded = run_async(paused::was_discarded(*store, InteractionId{one}));
    ASSERT_TRUE(discarded);
    EXPECT_EQ(*discarded, c.discards == "1");
  }
  // An archived thread's runs stay as they are.
  const auto archived_thread = thread("archived");
  interaction(archived_thread, 1, "accepted");
  const auto archived = interaction(archived_thread, 2, "paused");
  exec("UPDATE threads SET archived_at='2026-01-01T00:00:00.000Z' WHERE id=" + id(archived_thread));
  // A runtime is given and the run is paused, so the thread's `archived_at` is what turns the
  // discard away.
  auto outcome = run_async(paused::discard_restart_run(*store, archived_thread, InteractionId{archived}, true));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, paused::DiscardOutcome::not_discardable);
  EXPECT_EQ(rows("SELECT completion_status FROM interactions WHERE id=" + id(archived)), Rows{"paused"});
}

TEST_F(PausedRunsTest, TheDiscardTextReplacesOnlyASettledStopsText) {
  struct Case {
    std::string status, error;
    bool marked;
    std::string after;
  };
  // Both the status and the opening words must fit. The known stop text is swapped and what
  // follows it stays, so ` (late)` is still there after the new text. The same text on a failed
  // run, or another text on a stopped one, is left alone and answers false, not an error.
  const std::vector<Case> cases = {
      {"stopped", "Stopped. Send a follow-up to continue.", true, "Discarded after Vostrek restarted."},
      {"stopped", "Stopped. Send a follow-up to continue. (late)", true, "Discarded after Vostrek restarted. (late)"},
      {"failed", "Stopped. Send a follow-up to continue.", false, "Stopped. Send a follow-up to continue."},
      {"stopped", "The graph ended this run as Failed before its Stop landed.", false,
       "The graph ended this run as Failed before its Stop landed."},
  };
  std::int64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.error);
    const auto one = interaction(thread_id, ++sequence, c.status, "completion_error", "'" + c.error + "'");
    auto marked =
        run_async(paused::mark_restart_discarded(*store, InteractionId{one}, std::string(paused::discarded_text)));
    ASSERT_TRUE(marked) << marked.error().display();
    EXPECT_EQ(*marked, c.marked);
    EXPECT_EQ(rows("SELECT completion_error FROM interactions WHERE id=" + id(one)), Rows{c.after});
  }
}

}  // namespace paused_runs_test
