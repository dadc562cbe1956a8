// A run's approval log against a real product.sqlite3: snapshots checked
// and stored event by event, the interaction's moves between running,
// waiting for approval, stopped and failed, the user's resolutions against
// the decisions in flight, the final acknowledgement, the abort of what a
// run left open, and the end of an attempt's native wait.
#include "app_server/runs/approval_snapshots.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_server/product/service.h"
#include "app_server/records/approval/approval_request.h"
#include "app_server/records/approval/approval_resolution.h"
#include "app_server/runs/interaction_execution.h"
#include "app_server/runtime/harness/approval_events.h"
#include "app_server/storage/sqlite/runs/approval_records.h"
#include "runs/capacity_fixture.h"
#include "testing/sql_rows.h"

namespace approval_snapshots_test {

namespace runs = vostrek::app_server::runs;
namespace product = vostrek::app_server::product;
namespace approval = vostrek::app_server::approval;
namespace runtime = vostrek::app_server::runtime;
namespace approvals = vostrek::app_server::storage::sqlite::approval_records;

// These tests feed hand-built snapshots to `persist_approval_snapshot` and read the outcome back
// from the database with plain SQL. One `ApprovalState` is carried from call to call within a
// test, so each snapshot has to follow on from the last: the cursor, the session and the
// completion call that earlier ones left behind decide whether the next is accepted. The builders
// give requests and resolutions that fit the fixture's own thread, interaction and session, and a
// test then spoils just the part it is about. The later tests call the approval records and the
// end of the native wait directly, without a snapshot.
class ApprovalLog : public run_capacity_fixture::CapacityTest {
 protected:
  void SetUp() override {
    CapacityTest::SetUp();
    // A failed ASSERT in the base's SetUp returns only from that function. Without this check the
    // inserts below would go on with a store that may not have opened.
    if (HasFatalFailure()) return;
    thread_id = thread();
    // This interaction takes sequence 1 of the thread, so tests that add further interactions to
    // it start from 2.
    interaction_id = interaction(thread_id, 1, "running");
    state.thread_id = thread_id;
    state.interaction_id = interaction_id;
  }

  // An interaction of 0 means the fixture's own one. The session "hs-1" is also the default of
  // `snapshot`, so an event built here and a snapshot built there agree unless a test changes one
  // of them.
  approval::ApprovalCorrelation correlation(std::int64_t interaction = 0) const {
    return {thread_id, interaction == 0 ? interaction_id : interaction, "call-1", "hs-1"};
  }
  // Everything but the ID and the interaction is constant, so two calls with the same ID give
  // equal content. The test that sends "r1" twice relies on this to tell a repeat from a reuse
  // with other content.
  approval::ApprovalRequest request(std::string id, std::int64_t interaction = 0) const {
    approval::ApprovalRequest out;
    out.request_id = std::move(id);
    out.correlation = correlation(interaction);
    out.title = "Run the tests";
    out.reason = "needs a shell";
    out.action.value = approval::ApprovalAction::Command{"make test", "/work"};
    out.scope_keys = {"command:make"};
    out.scope_description = "make";
    out.created_at = "t1";
    return out;
  }
  // The actor asked for is not always the one returned: an approval asked of the harness or the
  // host becomes one of a session grant. `resolution("r1", approved)` therefore carries
  // `session_grant`, `approve_once` and the source "grant-0", and is stored as
  // "approved/session_grant".
  approval::ApprovalResolution resolution(std::string id, approval::ApprovalOutcome outcome,
                                          approval::ApprovalActor actor = approval::ApprovalActor::harness,
                                          std::int64_t interaction = 0) const {
    approval::ApprovalResolution out;
    out.request_id = std::move(id);
    out.correlation = correlation(interaction);
    out.outcome = outcome;
    out.actor = actor;
    out.resolved_at = "t2";
    // A user's resolution carries a decision whatever its outcome: deny for denied, approve_once
    // for the rest. For the other actors only an approval has one, so an expired or aborted
    // resolution leaves the field unset.
    if (actor == approval::ApprovalActor::user) {
      out.decision = outcome == approval::ApprovalOutcome::denied ? approval::ApprovalDecision::deny
                                                                  : approval::ApprovalDecision::approve_once;
    } else if (outcome == approval::ApprovalOutcome::approved) {
      // Only the user or a grant of the session approves.
      out.actor = approval::ApprovalActor::session_grant;
      out.decision = approval::ApprovalDecision::approve_once;
      out.source_request_id = "grant-0";
    }
    return out;
  }
  static runtime::ApprovalEvent requested(std::uint64_t sequence, approval::ApprovalRequest r) {
    return {runtime::ApprovalRequestedEvent{sequence, std::move(r)}};
  }
  static runtime::ApprovalEvent resolved(std::uint64_t sequence, approval::ApprovalResolution r) {
    return {runtime::ApprovalResolvedEvent{sequence, std::move(r)}};
  }
  // `latest` is passed apart from the events so that a test can make the two disagree, as with
  // events ending at 3 and a latest of 5. `pending` lists requests reported as open without any
  // sequence number of their own.
  runtime::ApprovalEventSnapshot snapshot(std::vector<runtime::ApprovalEvent> events, std::uint64_t latest,
                                          std::vector<approval::ApprovalRequest> pending = {},
                                          std::string session = "hs-1") const {
    return {std::move(session), latest, std::move(pending), std::move(events)};
  }

  // "" on success, else the error.
  std::string persist(runtime::ApprovalEventSnapshot taken) {
    // `state` is updated in place by the call, also by one that returns an error after it has
    // taken some events, so the next `persist` of a test starts from whatever this one left.
    auto done = await(runs::persist_approval_snapshot(std::move(taken), *service, decisions, state));
    return done ? "" : done.error();
  }
  // The row read is that of the current `interaction_id`, so a test that replaces the member moves
  // this helper along with it. A NULL error shows as "-", and `at(0)` throws if the interaction
  // has no row.
  std::string row() {
    return vostrek::testing::rows(*connection,
                                  "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions "
                                  "WHERE id=" +
                                      std::to_string(interaction_id))
        .at(0);
  }
  // The LEFT JOIN keeps requests that have no resolution. For those the joined text is NULL and
  // COALESCE turns it into "open", which gives "r2:open" next to "r1:approved/session_grant".
  std::vector<std::string> stored() {
    return vostrek::testing::rows(*connection,
                                  "SELECT request.request_id||':'||COALESCE(resolution.outcome||'/'||resolution.actor,"
                                  "'open') FROM approval_requests request LEFT JOIN approval_resolutions resolution "
                                  "ON resolution.request_id=request.request_id ORDER BY request.request_id");
  }

  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
  // Holds the thread and interaction that events must name, and the session, completion call and
  // cursor gathered from the snapshots taken so far.
  runs::ApprovalState state;
  // Maps a request ID to the user's decision that is still on its way to the harness. Its mutex
  // guards the map, so tests lock it to add an entry.
  std::shared_ptr<runs::ApprovalDecisionsInFlight> decisions = std::make_shared<runs::ApprovalDecisionsInFlight>();
};

using approval::ApprovalActor;
using approval::ApprovalOutcome;

TEST_F(ApprovalLog, AnEmptySnapshotOnlySetsTheSessionAndABlankOneStoresNothing) {
  // Blanks and tabs count as empty, and the refusal comes before the session is set, so the valid
  // snapshot that follows can still choose it.
  EXPECT_EQ(persist(snapshot({}, 0, {}, " \t ")), "harness returned an empty approval session ID");
  EXPECT_FALSE(state.session);
  EXPECT_EQ(persist(snapshot({}, 0)), "");
  EXPECT_EQ(state.session, "hs-1");
  // The first accepted snapshot fixes the session for good: another ID is refused even though this
  // snapshot has no events to be in conflict with.
  EXPECT_EQ(persist(snapshot({}, 0, {}, "hs-2")), "harness approval session changed while completion was active");
  EXPECT_EQ(row(), "running|-");
}

// Each case opens one request and then resolves it with its outcome. Approved and denied both let
// the run go on, since a denial answers the request without ending the run; the other outcomes
// settle it, unless a stop was already requested.
TEST_F(ApprovalLog, ARequestWaitsAndItsResolutionsMoveTheRunByOutcome) {
  struct Case {
    std::string name;
    ApprovalOutcome outcome;
    bool stop_requested;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"approved", ApprovalOutcome::approved, false, "running|-"},
      {"denied", ApprovalOutcome::denied, false, "running|-"},
      {"cancelled", ApprovalOutcome::cancelled, false, "stopped|Approval request was cancelled."},
      {"expired", ApprovalOutcome::expired, false, "failed|Approval request expired at the provider."},
      {"aborted", ApprovalOutcome::aborted, false,
       "failed|Approval request was aborted because its harness session ended."},
      {"cancelled while a stop is requested", ApprovalOutcome::cancelled, true, "running|-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sequence comes from the case's index in the vector: the first case gets 2, the sixth
    // gets 7, all clear of the fixture's 1.
    interaction_id = interaction(thread_id, 2 + static_cast<std::int64_t>(&c - cases.data()), "running");
    // Each case needs a new state, because the previous one ended with its cursor at 2 and event 1
    // would be refused as a jump.
    state = {.thread_id = thread_id, .interaction_id = interaction_id};
    // The stop request has to be stored before the resolution arrives. With it in place the
    // cancelled outcome puts the run back to running instead of marking it stopped itself.
    if (c.stop_requested) stop_request(interaction_id);
    // Request IDs are durable across the cases, and the content includes the interaction, so a
    // shared ID would be refused as reused with different content.
    const std::string id = "r-" + std::to_string(interaction_id);
    ASSERT_EQ(persist(snapshot({requested(1, request(id))}, 1)), "");
    EXPECT_EQ(row(), "waiting_for_approval|-");
    const bool denied = c.outcome == ApprovalOutcome::denied;
    // The denial is sent as the user's, and a user's resolution is accepted only with a matching
    // decision in flight. The inner scope gives the lock back before `persist` looks at the same
    // map.
    if (denied) {
      std::lock_guard lock(decisions->mutex);
      decisions->decisions.emplace(id, approval::ApprovalDecision::deny);
    }
    const auto resolving = resolution(id, c.outcome, denied ? ApprovalActor::user : ApprovalActor::harness);
    ASSERT_EQ(persist(snapshot({resolved(2, resolving)}, 2)), "");
    EXPECT_EQ(row(), c.after);
    EXPECT_EQ(state.cursor, 2U);
  }
}

TEST_F(ApprovalLog, TheSequenceMustContinueTheCursorAndEndAtTheReportedLatest) {
  ASSERT_EQ(persist(snapshot({requested(1, request("r1"))}, 1)), "");
  // With the cursor at 1 only 2 may follow. A gap (3) and a repeat (1) get the same kind of error,
  // and the second message still says "from 1", which shows that the first refusal did not move
  // the cursor.
  EXPECT_EQ(persist(snapshot({requested(3, request("r3"))}, 3)), "harness approval event sequence jumped from 1 to 3");
  EXPECT_EQ(persist(snapshot({requested(1, request("r1"))}, 1)), "harness approval event sequence jumped from 1 to 1");
  // Events 2 and 3 stay stored; the pending request of that snapshot does not.
  EXPECT_EQ(persist(snapshot({requested(2, request("r2")), requested(3, request("r3"))}, 5, {request("r9")})),
            "harness approval event snapshot ended at 3 but reported latest sequence 5");
  // The cursor went forward with each stored event although the call as a whole failed. The next
  // snapshot would have to begin at 4, not at 2.
  EXPECT_EQ(state.cursor, 3U);
  EXPECT_EQ(stored(), (std::vector<std::string>{"r1:open", "r2:open", "r3:open"}));
}

TEST_F(ApprovalLog, ARequestIsStoredOnceAndItsIdNeverNamesOtherContent) {
  // The same request arrives twice in one snapshot, once as event 1 and once in the pending list,
  // and must end as a single row.
  ASSERT_EQ(persist(snapshot({requested(1, request("r1"))}, 1, {request("r1")})), "");
  // A snapshot without events is valid when its latest equals the cursor, here 1. The pending
  // request is compared with the stored one and passes because nothing in it differs.
  ASSERT_EQ(persist(snapshot({}, 1, {request("r1")})), "");
  EXPECT_EQ(stored(), (std::vector<std::string>{"r1:open"}));
  // Only the title differs from the stored "r1", which is enough for a conflict: the ID stands for
  // the whole content.
  auto other = request("r1");
  other.title = "Something else";
  EXPECT_EQ(
      persist(snapshot({}, 1, {other})),
      "stored approval conflicts with an existing durable record: request ID r1 was reused with different content");
}

// Each case differs from a valid correlation in exactly one field, so each message can only come
// from the check of that field.
TEST_F(ApprovalLog, CorrelationsAreCheckedInOrderAndFixTheCompletionCall) {
  struct Case {
    std::string name;
    approval::ApprovalCorrelation correlation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"thread",
       {thread_id + 100, interaction_id, "call-1", "hs-1"},
       "harness approval event belongs to a different thread"},
      {"interaction",
       {thread_id, interaction_id + 100, "call-1", "hs-1"},
       "harness approval event belongs to a different interaction"},
      {"session",
       {thread_id, interaction_id, "call-1", "hs-other"},
       "harness approval event belongs to a different live session"},
      {"call",
       {thread_id, interaction_id, "call-2", "hs-1"},
       "harness approval event belongs to a different completion call"},
  };
  ASSERT_EQ(persist(snapshot({requested(1, request("r1"))}, 1)), "");
  // The state starts without a completion call; the first accepted event supplies it. From then on
  // "call-2" is foreign, which is why this request has to be stored before the cases run.
  EXPECT_EQ(state.completion_call, "call-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = request("r-" + c.name);
    taken.correlation = c.correlation;
    // Every case can use sequence 2 again, since a refused event leaves the cursor at 1. The check
    // after the loop confirms that.
    EXPECT_EQ(persist(snapshot({requested(2, taken)}, 2)), c.error);
  }
  EXPECT_EQ(state.cursor, 1U);
}

TEST_F(ApprovalLog, AnAcceptedInteractionRefusesRequestsUnlessItIsALiveAgentsChild) {
  // The status is changed behind the service's back, because the fixture creates its interaction
  // as running.
  exec("UPDATE interactions SET completion_status='accepted' WHERE id=" + std::to_string(interaction_id));
  EXPECT_EQ(persist(snapshot({requested(1, request("r1"))}, 1)),
            "stored approval conflicts with an existing durable record: interaction " + std::to_string(interaction_id) +
                " cannot request approval while accepted");
  // The refusal leaves no request row behind, so the same ID and sequence can be sent again below
  // once the interaction is an agent's child.
  EXPECT_TRUE(stored().empty());
  // The invocation row links this accepted source to the fixture's interaction as its result, with
  // `agent_invoked` set to 1. That link alone changes the answer to the same request from a
  // refusal to success.
  const auto source = interaction(thread_id, 2, "accepted", "graph_node_id", "7000");
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
      std::to_string(source) + ",9," + std::to_string(interaction_id) + ",'1000',1,1,1,'legacy')");
  EXPECT_EQ(persist(snapshot({requested(1, request("r1"))}, 1)), "");
  // The request is stored as open, but the status stays accepted and does not change to waiting
  // for approval as a running interaction's would.
  EXPECT_EQ(row(), "accepted|-");
  EXPECT_EQ(stored(), (std::vector<std::string>{"r1:open"}));
}

// For an ordinary run an expired request means failure. Here the interaction is the result of an
// agent's invocation, so the expiry only closes that one request and the status depends on what is
// still open.
TEST_F(ApprovalLog, AnExpiredRequestOfAnAgentsChildDoesNotFailItAndItRunsOnceNothingIsOpen) {
  const auto source = interaction(thread_id, 2, "accepted", "graph_node_id", "7000");
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
      std::to_string(source) + ",9," + std::to_string(interaction_id) + ",'1000',1,1,1,'legacy')");
  ASSERT_EQ(persist(snapshot({requested(1, request("r1")), requested(2, request("r2"))}, 2)), "");
  EXPECT_EQ(row(), "waiting_for_approval|-");
  // After the expiry of "r1" the request "r2" is still open, so the run neither fails nor resumes.
  // Only the approval of "r2" leaves nothing open and sets it running.
  ASSERT_EQ(persist(snapshot({resolved(3, resolution("r1", ApprovalOutcome::expired, ApprovalActor::host))}, 3)), "");
  EXPECT_EQ(row(), "waiting_for_approval|-");
  ASSERT_EQ(persist(snapshot({resolved(4, resolution("r2", ApprovalOutcome::approved))}, 4)), "");
  EXPECT_EQ(row(), "running|-");
}

TEST_F(ApprovalLog, TwoOpenRequestsKeepTheRunWaitingUntilBothAreApproved) {
  ASSERT_EQ(persist(snapshot({requested(1, request("r1")), requested(2, request("r2"))}, 2)), "");
  // An approval alone does not resume the run: event 3 closes "r1" while "r2" is open, and the
  // status changes only with event 4.
  ASSERT_EQ(persist(snapshot({resolved(3, resolution("r1", ApprovalOutcome::approved))}, 3)), "");
  EXPECT_EQ(row(), "waiting_for_approval|-");
  ASSERT_EQ(persist(snapshot({resolved(4, resolution("r2", ApprovalOutcome::approved))}, 4)), "");
  EXPECT_EQ(row(), "running|-");
}

// The refused resolutions all use sequence 3, because none of them moves the cursor from 2. The
// order of the steps matters: each adds one more thing that the resolution before it lacked.
TEST_F(ApprovalLog, AUsersResolutionNeedsItsDecisionInFlightOrItsStoredTwin) {
  ASSERT_EQ(persist(snapshot({requested(1, request("r1")), requested(2, request("r2"))}, 2)), "");
  // Neither a request nor a decision exists for "r9"; the message names the missing request, so
  // that is looked up first.
  EXPECT_EQ(persist(snapshot({resolved(3, resolution("r9", ApprovalOutcome::approved, ApprovalActor::user))}, 3)),
            "not found: approval request r9");
  EXPECT_EQ(persist(snapshot({resolved(3, resolution("r1", ApprovalOutcome::approved, ApprovalActor::user))}, 3)),
            "harness returned a user approval resolution without a product decision in flight");
  {
    std::lock_guard lock(decisions->mutex);
    decisions->decisions.emplace("r1", approval::ApprovalDecision::deny);
  }
  // The helper would pair approved with approve_once. Here the decision agrees with the entry in
  // flight, deny, while the outcome says approved, and that contradiction is refused too.
  auto mismatched = resolution("r1", ApprovalOutcome::approved, ApprovalActor::user);
  mismatched.decision = approval::ApprovalDecision::deny;
  EXPECT_EQ(persist(snapshot({resolved(3, mismatched)}, 3)),
            "harness approval resolution did not match the user's decision");
  // The refusal before this left the entry for "r1" in the map, otherwise this resolution would
  // fail for want of a decision. Once accepted it uses the entry up, and the map is empty.
  ASSERT_EQ(persist(snapshot({resolved(3, resolution("r1", ApprovalOutcome::denied, ApprovalActor::user))}, 3)), "");
  EXPECT_TRUE(decisions->decisions.empty());
  // The decision route stored this one already: it passes without an entry.
  const auto answered = resolution("r2", ApprovalOutcome::approved, ApprovalActor::user);
  // Storing the resolution directly gives it a row but no entry in flight. The snapshot then
  // brings an identical resolution, which is recognised by its stored twin.
  ASSERT_TRUE(await(approvals::record_approval_resolution(service->store(), answered)));
  EXPECT_EQ(persist(snapshot({resolved(4, answered)}, 4)), "");
  // "r1" was denied and "r2" approved, so nothing is open and the run goes on; a denial among the
  // answers does not hold it back.
  EXPECT_EQ(row(), "running|-");
}

// This calls the records directly. Through a snapshot, a user's resolution of an unknown request
// is reported as not found instead, before it gets this far.
TEST_F(ApprovalLog, AResolutionOfAnUnknownRequestIsAConflictWithItsId) {
  auto stored_resolution =
      await(approvals::record_approval_resolution(service->store(), resolution("r7", ApprovalOutcome::approved)));
  ASSERT_FALSE(stored_resolution);
  EXPECT_EQ(stored_resolution.error().display(),
            "stored approval conflicts with an existing durable record: resolution references unknown request r7");
}

// The answer has three forms. True means the latest equals the cursor, as with 5 and 5 or 0 and 0;
// false means a cursor of 5 was met with a latest of 0; a different number such as 4, or any event
// in the snapshot, is an error.
TEST(ApprovalAcknowledgement, TheFinalCursorMustBeAcknowledgedExactly) {
  struct Case {
    std::uint64_t cursor;
    std::uint64_t latest;
    bool event;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {0, 0, false, "true"},
      {5, 0, false, "false"},
      {5, 5, false, "true"},
      {5, 4, false, "harness did not acknowledge the exact final approval event cursor"},
      {0, 1, true, "harness did not return an empty final approval acknowledgement"},
  };
  for (const Case& c : cases) {
    runtime::ApprovalEventSnapshot taken{"hs", c.latest, {}, {}};
    // In this case the latest, 1, differs from the cursor, 0, as well. The message is the one
    // about emptiness, so the events are looked at before the numbers are compared.
    if (c.event) taken.events.push_back({runtime::ApprovalRequestedEvent{1, {}}});
    const auto answer = runs::final_approval_acknowledgement(c.cursor, taken);
    EXPECT_EQ(answer ? (*answer ? "true" : "false") : answer.error(), c.answer) << c.cursor << "/" << c.latest;
  }
}

TEST_F(ApprovalLog, TheAbortResolvesWhatIsOpenAsTheHostsAndFailsTheWaitingRun) {
  ASSERT_EQ(persist(snapshot({requested(1, request("r1")), requested(2, request("r2"))}, 2)), "");
  ASSERT_EQ(persist(snapshot({resolved(3, resolution("r1", ApprovalOutcome::approved))}, 3)), "");
  auto aborted = await(approvals::abort_pending_approvals(service->store(), product::InteractionId{interaction_id},
                                                          "Aborted.", false, product::service::now()));
  ASSERT_TRUE(aborted);
  // Only "r2" was open, so one is counted. "r1" keeps its earlier approval, and the run takes the
  // text passed in as its error.
  EXPECT_EQ(*aborted, 1U);
  EXPECT_EQ(stored(), (std::vector<std::string>{"r1:approved/session_grant", "r2:aborted/host"}));
  EXPECT_EQ(row(), "failed|Aborted.");
  // A second abort finds nothing open and reports 0 as a success, so repeating it does no harm.
  aborted = await(approvals::abort_pending_approvals(service->store(), product::InteractionId{interaction_id},
                                                     "Aborted.", false, product::service::now()));
  ASSERT_TRUE(aborted);
  EXPECT_EQ(*aborted, 0U);
}

// The interaction is the authoritative, leased result of an invocation, with `agent_invoked` 0.
// The restart's abort then puts it back to submitted with the given text, where the abort above
// left an ordinary run failed.
TEST_F(ApprovalLog, TheRestartsAbortGivesAnAuthoritativeLeasedResultBackToSubmitted) {
  const auto source = interaction(thread_id, 2, "accepted", "graph_node_id", "7000");
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
      std::to_string(source) + ",9," + std::to_string(interaction_id) + ",'1000',1,1,0,'legacy')");
  ASSERT_EQ(persist(snapshot({requested(1, request("r1"))}, 1)), "");
  // No interaction is named here, so the abort has to find the open request itself, and the flag
  // that was false in the test above is true.
  auto aborted = await(
      approvals::abort_pending_approvals(service->store(), std::nullopt, "Restarted.", true, product::service::now()));
  ASSERT_TRUE(aborted);
  EXPECT_EQ(row(), "submitted|Restarted.");
}

// The end of the wait reads the interaction's status and error to choose between two results. An
// attempt of a failed or stopped run gets an outcome and a category, and its wait mark stays NULL;
// otherwise the attempt stays running and only the mark is set. A failed run whose error starts
// with "Canonical reconciliation pending:" belongs to the second group.
TEST_F(ApprovalLog, TheEndOfANativeWaitFinishesAFailedOrStoppedRunsAttemptAndOnlyMarksTheOthers) {
  struct Case {
    std::string status;
    std::string error;
    std::string attempt;  // outcome|category|native wait ended
  };
  // The category follows from the error text: the full expiry, abort and cancel messages each have
  // their own, while the bare "Approval request" or no text at all falls back to
  // `execution_failed`.
  const std::vector<Case> cases = {
      {"failed", "Approval request expired at the provider.", "execution_failed|approval_expired|-"},
      {"failed", "Approval request was aborted because its harness session ended.",
       "execution_failed|approval_aborted|-"},
      {"failed", "Approval request", "execution_failed|execution_failed|-"},
      // A failure without any text.
      {"failed", "", "execution_failed|execution_failed|-"},
      {"stopped", "Approval request was cancelled.", "cancelled|approval_cancelled|-"},
      {"failed", "Canonical reconciliation pending: later.", "running|-|ended"},
      {"running", "", "running|-|ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.error);
    // The error is spliced into the INSERT as SQL text, so the quotes are added here and an empty
    // error becomes a NULL column, not an empty string. Sequences start at 100.
    const auto id = interaction(thread_id, 100 + static_cast<std::int64_t>(&c - cases.data()), c.status,
                                "completion_error", c.error.empty() ? "NULL" : "'" + c.error + "'");
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,family_id,family_revision,"
        "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,"
        "adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) VALUES (" +
        std::to_string(id) + ",1,'1000',1,1,'h',1,'sha256:h','p','openai-api',1,'m','secret@1','running','none')");
    // Read straight after the insert, as a later insert on this connection would replace the
    // value.
    const auto attempt = connection->last_insert_rowid();
    auto ended = await(approvals::end_attempt_native_wait(service->store(), attempt, product::service::now()));
    ASSERT_TRUE(ended) << ended.error().display();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(vostrek::testing::rows(*connection,
                                     "SELECT outcome||'|'||COALESCE(failure_category,'-')||'|'||CASE WHEN "
                                     "native_wait_ended_at IS NULL THEN '-' ELSE 'ended' END FROM "
                                     "interaction_attempts WHERE id=" +
                                         std::to_string(attempt))
                  .at(0),
              c.attempt);
    // The second call returns false for every case, both where the attempt was finished and where
    // only the mark was set, so a caller can repeat it without a second change.
    ended = await(approvals::end_attempt_native_wait(service->store(), attempt, product::service::now()));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
  }
}

TEST_F(ApprovalLog, AFailingStoreIsTriedFourTimesThenInTheBackgroundUntilTheWaitEnds) {
  exec(
      "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,family_id,family_revision,"
      "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,"
      "adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) VALUES (" +
      std::to_string(interaction_id) +
      ",1,'1000',1,1,'h',1,'sha256:h','p','openai-api',1,'m','secret@1','running',"
      "'none')");
  const auto attempt = connection->last_insert_rowid();
  // The trigger is created after the attempt is inserted and blocks only updates, so the wait can
  // be read but not ended until the trigger is dropped.
  exec(
      "CREATE TRIGGER native_wait_fault BEFORE UPDATE ON interaction_attempts "
      "BEGIN SELECT RAISE(ABORT,'injected fault'); END");
  runs::InteractionExecutionService execution{.product = *service};
  // Shortens the first pause of the background retries so that they fit into the two seconds the
  // test gives them at the end.
  execution.waits.background_first_pause = std::chrono::milliseconds(50);
  const std::string id = std::to_string(attempt);
  const std::string fault = "database operation failed: injected fault (SQLite code 1811)";
  {
    run_capacity_fixture::StderrFile err(dir / "stderr.txt");
    // Only the foreground: the background task it leaves keeps trying.
    bool ended = false;
    // The fixture's `await` runs the io_context until no work is left. With the trigger still in
    // place the background task would never run out of work, so the test watches a flag set when
    // the foreground returns.
    auto foreground = [&]() -> boost::asio::awaitable<void> {
      co_await runs::end_native_wait(execution, attempt);
      ended = true;
    };
    boost::asio::co_spawn(io, std::move(foreground), boost::asio::detached);
    // Earlier awaits ran the io_context until it stopped, and a stopped one runs no handlers
    // before it is restarted.
    io.restart();
    // Runs one handler at a time so that it can stop as soon as the flag is set. A result of 0
    // means that nothing ran within five seconds, which ends the loop and lets the assertion below
    // fail instead of hanging.
    while (!ended && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ASSERT_TRUE(ended);
    // Four tries leave four lines: the first three announce another try, and the fourth hands over
    // to the background.
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{"could not end the native wait of attempt " + id + ": " + fault + "; retrying",
                                        "could not end the native wait of attempt " + id + ": " + fault + "; retrying",
                                        "could not end the native wait of attempt " + id + ": " + fault + "; retrying",
                                        "could not end the native wait of attempt " + id +
                                            " after bounded retries: " + fault + "; retrying in the background"}));
  }
  // The background task keeps trying; once the store heals, it ends the wait.
  exec("DROP TRIGGER native_wait_fault");
  io.restart();
  io.run_for(std::chrono::seconds(2));
  // The interaction is still running, so the healed store gets only the mark, and the attempt's
  // outcome stays running.
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT count(*) FROM interaction_attempts WHERE id=" + id +
                                                    " AND native_wait_ended_at IS NOT NULL AND outcome='running'"),
            (std::vector<std::string>{"1"}));
}

// Without an attempt there is nothing to retry, so the plain `await` can be used here and comes
// back with nothing written to standard error.
TEST_F(ApprovalLog, AnEmptyAttemptSlotEndsNothing) {
  runs::InteractionExecutionService execution{.product = *service};
  run_capacity_fixture::StderrFile err(dir / "stderr.txt");
  await(runs::end_native_wait(execution, std::nullopt));
  EXPECT_EQ(err.text(), "");
}

}  // namespace approval_snapshots_test
