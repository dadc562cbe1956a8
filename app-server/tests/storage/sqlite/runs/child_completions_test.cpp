// The durable record of a recursive child completion as its launch,
// settlement and attempt end move it: every repeat of an identical call
// succeeds without writing, every other call is refused with its text and
// leaves the rows as they were.
#include "app_server/storage/sqlite/runs/child_completions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runs/children/completion_record.h"
#include "storage/sqlite/product_rows.h"
#include "support/text/digest.h"
#include "testing/sql_rows.h"

namespace child_completions_test {

using vostrek::app_server::product::InteractionId;
namespace children = vostrek::app_server::storage::sqlite::child_completions;
namespace executions = vostrek::app_server::storage::sqlite::completion_executions;
namespace runs = vostrek::app_server::runs;

// The calls match it as plain text, so it need not be the digest of anything. child() writes no
// origin into the interaction, so the reservation is what first stores it for an execution, and
// later calls have to repeat it: a claim under "sha256:x" is refused below.
constexpr std::string_view origin = "sha256:origin";
constexpr std::string_view at = "1700000009000";

vostrek::json::SharedValue shared(nlohmann::json value) { return vostrek::json::SharedValue(std::move(value)); }

// Builds the full display text of a refusal, so the cases hold only the part that tells one
// conflict from another.
std::string conflict(std::string_view text) { return "completion execution conflict: " + std::string(text); }

// Flattens a result to one comparable string: "ok" for success, the error's display text
// otherwise. The success value is dropped, so a case that cares about it, such as created against
// found or true against false, has to unpack the result itself.
template <class T>
std::string refusal(const std::expected<T, vostrek::app_server::storage::StorageError>& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST(CompletionPermissionOriginDigest, HashesTheSortedCompactInputOfTheExample) {
  // The keys are given as b, then a, so the expected text below, with a before b, shows that the
  // input is sorted and not copied in the order received.
  const auto receipt = shared(nlohmann::json::parse(R"({"b":1,"a":true})"));
  const std::string input = runs::completion_permission_origin_input(receipt, 3, 7);
  EXPECT_EQ(input,
            R"({"origin":{"actionId":7,"kind":"invoke","sourceCompletionId":3},"permissionReceipt":{"a":true,"b":1}})");
  // Pins the byte length as well, so a stray space or newline in the hashed input shows up as a
  // plain number. The digest is the "sha256:" prefix followed by the hex hash of exactly these
  // bytes.
  EXPECT_EQ(input.size(), 101U);
  EXPECT_EQ(runs::completion_permission_origin_digest(receipt, 3, 7), "sha256:" + vostrek::text::sha256_hex(input));
  // Two receipts that differ only in key order are the same permission and must give the same
  // digest.
  EXPECT_EQ(runs::completion_permission_origin_digest(shared(nlohmann::json::parse(R"({"a":true,"b":1})")), 3, 7),
            runs::completion_permission_origin_digest(receipt, 3, 7));
  // The action id and the source completion id each take part in the hash. Changing 7 to 8, or 3
  // to 4 in the next check, must change the digest even though the receipt is the same.
  EXPECT_NE(runs::completion_permission_origin_digest(receipt, 3, 8),
            runs::completion_permission_origin_digest(receipt, 3, 7));
  EXPECT_NE(runs::completion_permission_origin_digest(receipt, 4, 7),
            runs::completion_permission_origin_digest(receipt, 3, 7));
  // The count is divided by 1,000,000 and the rest is cut off, not rounded: 1,500,000,000 gives
  // 1500, and 1,500,999,999 still gives 1500, not 1501.
  EXPECT_EQ(runs::completion_timestamp_of(1'500'000'000), "1500");
  EXPECT_EQ(runs::completion_timestamp_of(1'500'999'999), "1500");
}

// Builds children in the state a real invocation would leave them and reads their rows back as
// text. The helpers agree on one identity ("pellinor", "sha256:harness", "sha256:model", "{}"),
// held in child(), binding() and child_binding(); a change to one of them needs the same change in
// the others, or the calls are refused for a mismatch the test did not intend.
class ChildCompletionsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // A child of an agent's invocation, bound to `node` and standing in
  // `status`; its id.
  std::int64_t child(std::int64_t node, std::string_view status = "running") {
    // The thread and the parent are made on the first call and shared by later children of the
    // same test. The parent takes sequence 1, so the first child gets 2. Its node 7000 stays clear
    // of the node numbers the tests use for children.
    if (thread_ == 0) {
      thread_ = thread("thread", "harness_configuration_name", "'pellinor'");
      parent_ = interaction(thread_, ++sequence_, "running", "graph_node_id", "7000");
    }
    // These columns are the durable binding that a reservation is checked against. The value
    // called effective_execution_digest here is the one the execution row and ExecutionBinding
    // call model_execution_digest.
    const auto id = interaction(thread_, ++sequence_, status,
                                "graph_node_id,harness_configuration_name,harness_configuration_digest,"
                                "effective_execution_digest,effective_permission_receipt_json",
                                std::to_string(node) + ",'pellinor','sha256:harness','sha256:model','{}'");
    // Links the child to its parent as the result of an agent's invocation. The node serves as the
    // action id too, so children with different nodes get different invocations under the one
    // parent.
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
        std::to_string(parent_) + "," + std::to_string(node) + "," + std::to_string(id) + ",'1000',1,1,1,'legacy')");
    return id;
  }

  // The identity that matches child(node). Callers pass another node, or change a field of the
  // copy, to get a binding that must be refused.
  static executions::ExecutionBinding binding(std::int64_t node) {
    return {.graph_completion_id = node,
            .harness_configuration_name = "pellinor",
            .harness_configuration_digest = "sha256:harness",
            .model_execution_digest = "sha256:model",
            .permission_origin_digest = std::string(origin)};
  }

  // A child whose execution stands launched (reserved, then claimed).
  std::int64_t launched(std::int64_t node) {
    const auto id = child(node);
    // Expectations are used here and not assertions, because a fatal assertion can only stand in a
    // function that returns void. A failed reservation is reported, and the claim after it still
    // runs.
    EXPECT_TRUE(children::reserve_completion_execution_on(*connection, InteractionId{id}, binding(node), at));
    EXPECT_TRUE(children::claim_completion_execution_launching_on(*connection, InteractionId{id}, origin, at));
    return id;
  }

  // Gives one string for each row, with the columns joined by "|" and an SQL NULL written as NULL.
  // An interaction without an execution gives an empty list, which the tests use to show that
  // nothing was written.
  std::vector<std::string> execution_row(std::int64_t id) {
    return vostrek::testing::rows(*connection,
                                  "SELECT phase,attachment_json,settlement_json,safe_reason FROM completion_executions "
                                  "WHERE interaction_id=" +
                                      std::to_string(id));
  }
  std::vector<std::string> interaction_row(std::int64_t id) {
    return vostrek::testing::rows(*connection,
                                  "SELECT completion_status,completion_output_json,completion_error FROM interactions "
                                  "WHERE id=" +
                                      std::to_string(id));
  }

  // The fuller identity that an accepted settlement takes. It carries the permission receipt as
  // text besides the origin digest, and "{}" is what child() stored.
  children::ChildBinding child_binding(std::int64_t id, std::int64_t node) {
    return {.interaction_id = InteractionId{id},
            .permission_origin_digest = std::string(origin),
            .graph_completion_id = node,
            .harness_configuration_name = "pellinor",
            .harness_configuration_digest = "sha256:harness",
            .effective_execution_digest = "sha256:model",
            .permission_receipt_json = "{}"};
  }

  // Zero means that child() has not made the thread yet. A test that uses thread_ directly has to
  // call child() first.
  std::int64_t thread_ = 0;
  std::int64_t parent_ = 0;
  // Last sequence number handed out in thread_. It is raised before use, so the parent, the
  // children and any message a test adds itself get different positions.
  std::int64_t sequence_ = 0;
};

// The cases form one history and not a set of separate checks: each starts from the rows the ones
// before it left, so moving or removing a case changes what the later ones meet. The first child
// goes through reserved, launching, attached and settled, with the refusals placed at the phase in
// which they apply.
TEST_F(ChildCompletionsTest, TheExecutionRecordTakesEachMoveOnceAndRefusesWhatDoesNotMatchItsHistory) {
  struct Case {
    std::string_view name;
    std::function<std::string()> call;
    std::string answer;
  };
  const auto first = child(41);
  // Returns the whole result, so the first two cases can look at the created flag while the others
  // pass it to refusal().
  const auto reserve = [this](std::int64_t id, executions::ExecutionBinding b) {
    return children::reserve_completion_execution_on(*connection, InteractionId{id}, b, at);
  };
  auto other_digest = binding(41);
  other_digest.harness_configuration_digest = "sha256:other";
  // Sits in a thread of its own and has none of the harness or node columns, so a reservation has
  // no durable binding to compare with.
  const auto unbound = interaction(thread(), 1, "not_started");
  // Properly bound to node 42, yet it never gets an execution: its reservations are refused for
  // different reasons, and the claim case later relies on the row still being absent.
  const auto second = child(42);
  const std::vector<Case> cases = {
      {"the first reservation creates the row",
       [&] {
         auto r = reserve(first, binding(41));
         return r ? (r->created ? std::string("created") : std::string("found")) : r.error().display();
       },
       "created"},
      {"the same reservation again finds it",
       [&] {
         auto r = reserve(first, binding(41));
         return r ? (r->created ? std::string("created") : std::string("found")) : r.error().display();
       },
       "found"},
      {"a changed binding", [&] { return refusal(reserve(first, other_digest)); },
       conflict("execution binding identity does not match durable history")},
      {"a graph completion another interaction's row holds",
       [&] {
         // The competing row is written with plain SQL because the interface would refuse it: this
         // child is bound to node 45 while its execution row names 42.
         const auto third = child(45);
         exec(
             "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
             "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,created_at,"
             "updated_at) VALUES (" +
             std::to_string(third) +
             ",42,'pellinor','sha256:harness','sha256:model','sha256:origin','reserved','1',"
             "'1')");
         // The binding agrees with the second child's own interaction, so the only thing left to
         // refuse is that graph completion 42 is already taken.
         return refusal(reserve(second, binding(42)));
       },
       conflict("graph completion is already bound to another product interaction")},
      {"an interaction not bound for execution", [&] { return refusal(reserve(unbound, binding(43))); },
       conflict("interaction is not durably bound for execution")},
      {"an interaction bound to another node", [&] { return refusal(reserve(second, binding(44))); },
       conflict("execution identity does not match the durable interaction binding")},
      {"a settlement before the claim",
       [&] {
         // The row is still only reserved here. Nobody owns the launch yet, so there is no run
         // whose end could be recorded.
         return refusal(children::settle_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 std::nullopt, std::string("stopped"), at));
       },
       conflict("completion execution cannot settle before launch ownership")},
      {"an attachment before the claim",
       [&] {
         return refusal(children::attach_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 shared({{"session", "s"}}), at));
       },
       conflict("provider attachment cannot precede launch ownership")},
      {"a claim under another origin",
       [&] {
         // Tried while the row is still reserved, so the refusal comes from the origin alone. The
         // row must stay unclaimed, or the next case could not answer true.
         return refusal(
             children::claim_completion_execution_launching_on(*connection, InteractionId{first}, "sha256:x", at));
       },
       conflict("execution binding identity does not match")},
      {"the first claim",
       [&] {
         // True tells the caller that this call moved the row to launching, so the launch is its
         // own to carry out.
         auto r = children::claim_completion_execution_launching_on(*connection, InteractionId{first}, origin, at);
         return r ? std::string(*r ? "true" : "false") : r.error().display();
       },
       "true"},
      {"the second claim",
       [&] {
         // Losing the claim is an answer and not an error: false means the launch already belongs
         // to an earlier call, and the caller must not launch again.
         auto r = children::claim_completion_execution_launching_on(*connection, InteractionId{first}, origin, at);
         return r ? std::string(*r ? "true" : "false") : r.error().display();
       },
       "false"},
      {"a claim of no row",
       [&] {
         return refusal(
             children::claim_completion_execution_launching_on(*connection, InteractionId{second}, origin, at));
       },
       conflict("completion execution does not exist")},
      {"the attachment",
       [&] {
         return refusal(children::attach_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 shared({{"session", "s"}}), at));
       },
       "ok"},
      {"the same attachment again",
       [&] {
         return refusal(children::attach_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 shared({{"session", "s"}}), at));
       },
       "ok"},
      {"another attachment",
       [&] {
         return refusal(children::attach_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 shared({{"session", "t"}}), at));
       },
       conflict("provider attachment does not match durable history")},
      {"a settlement of nothing",
       [&] {
         // The row is attached and could settle, so the missing result and reason are what is
         // refused. Either one alone is enough: the next case gives only a reason.
         return refusal(children::settle_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 std::nullopt, std::nullopt, at));
       },
       conflict("settlement requires a result or safe failure reason")},
      {"the settlement",
       [&] {
         return refusal(children::settle_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 std::nullopt, std::string("stopped"), at));
       },
       "ok"},
      {"the same settlement again",
       [&] {
         return refusal(children::settle_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 std::nullopt, std::string("stopped"), at));
       },
       "ok"},
      {"another settlement",
       [&] {
         // Only the reason differs from the stored one. A settled row keeps its first outcome, so
         // "failed" must not replace "stopped".
         return refusal(children::settle_completion_execution_on(*connection, InteractionId{first}, origin,
                                                                 std::nullopt, std::string("failed"), at));
       },
       conflict("settlement does not match durable history")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The cases go on after a mismatch, since this is an expectation. When several fail, read the
    // first one, because the later ones build on its rows.
    EXPECT_EQ(c.call(), c.answer);
  }
  // Shows the sum of the whole history: the attachment is still "s" and the reason still
  // "stopped", so neither the refused values nor the settlement overwrote what was stored before.
  EXPECT_EQ(execution_row(first), std::vector<std::string>{R"(settled|{"session":"s"}|NULL|stopped)"});
  EXPECT_TRUE(execution_row(second).empty());
}

// A provider can report its session after the run has been settled. Losing that report would lose
// the session, while taking it as an ordinary attachment would move the row back from settled to
// attached.
TEST_F(ChildCompletionsTest, AnAttachmentThatComesAfterTheSettlementIsKeptAndTheRowStaysSettled) {
  const auto id = launched(51);
  ASSERT_EQ(refusal(children::settle_completion_execution_on(*connection, InteractionId{id}, origin, std::nullopt,
                                                             std::string("stopped"), at)),
            "ok");
  EXPECT_EQ(refusal(children::attach_completion_execution_on(*connection, InteractionId{id}, origin,
                                                             shared({{"session", "late"}}), at)),
            "ok");
  // The attachment column was empty at the settlement and is filled now, but phase and reason are
  // the ones the settlement wrote.
  EXPECT_EQ(execution_row(id), std::vector<std::string>{R"(settled|{"session":"late"}|NULL|stopped)"});
}

TEST_F(ChildCompletionsTest, TerminalSettlementsAreDoneOnceAndAnswerARepeatAsDone) {
  // The icon proposal is deliberately not a usable one. The output must be stored as it came and
  // must not be refused or trimmed because of that field.
  const auto output = shared(nlohmann::json::parse(R"({"rootLayer":{"id":3},"threadIconProposal":"not-an-icon"})"));
  const auto accepted = launched(61);
  ASSERT_EQ(refusal(children::finalize_completion_execution_accepted_on(*connection, child_binding(accepted, 61),
                                                                        output, at)),
            "ok");
  EXPECT_EQ(refusal(children::finalize_completion_execution_accepted_on(*connection, child_binding(accepted, 61),
                                                                        output, at)),
            "ok");
  // The binding is right and only the output differs, so the refusal is about the content. The
  // check of the interaction below shows that the first output survived.
  EXPECT_EQ(refusal(children::finalize_completion_execution_accepted_on(
                *connection, child_binding(accepted, 61), shared(nlohmann::json::parse(R"({"rootLayer":null})")), at)),
            conflict("accepted settlement does not match durable history"));
  EXPECT_EQ(interaction_row(accepted),
            std::vector<std::string>{R"(accepted|{"rootLayer":{"id":3},"threadIconProposal":"not-an-icon"}|NULL)"});

  // A user's stop that came first counts as the failure's settlement.
  const auto stopped = launched(62);
  // Sets the status directly, as a stop would leave it, while the execution is still launching.
  // The failure that follows then finds an interaction that is already final but an execution that
  // is not.
  exec("UPDATE interactions SET completion_status='stopped' WHERE id=" + std::to_string(stopped));
  EXPECT_EQ(refusal(children::finalize_completion_execution_failed_on(*connection, InteractionId{stopped}, origin,
                                                                      "pellinor", "cancelled_by_user", at)),
            "ok");
  EXPECT_EQ(execution_row(stopped), std::vector<std::string>{"settled|NULL|NULL|cancelled_by_user"});

  const auto failed = launched(63);
  // The origin is right and the harness name is not. The refusal must leave the row open, because
  // the next call settles the same execution with the correct name.
  EXPECT_EQ(refusal(children::finalize_completion_execution_failed_on(*connection, InteractionId{failed}, origin,
                                                                      "other-harness", "completion_failed", at)),
            conflict("failed completion does not match its durable harness binding"));
  EXPECT_EQ(refusal(children::finalize_completion_execution_failed_on(*connection, InteractionId{failed}, origin,
                                                                      "pellinor", "completion_failed", at)),
            "ok");
  EXPECT_EQ(refusal(children::finalize_completion_execution_failed_on(*connection, InteractionId{failed}, origin,
                                                                      "pellinor", "completion_failed", at)),
            "ok");
  EXPECT_EQ(interaction_row(failed), std::vector<std::string>{"failed|NULL|completion_failed"});

  // Reserved but never claimed, in contrast to launched() above.
  const auto reserved = child(64);
  ASSERT_TRUE(children::reserve_completion_execution_on(*connection, InteractionId{reserved}, binding(64), at));
  EXPECT_EQ(refusal(children::finalize_completion_execution_failed_on(*connection, InteractionId{reserved}, origin,
                                                                      "pellinor", "completion_failed", at)),
            conflict("completion execution cannot settle before launch ownership"));
  // The interaction must not turn to failed when the execution refuses to settle; otherwise the
  // two rows would tell different stories.
  EXPECT_EQ(interaction_row(reserved), std::vector<std::string>{"running|NULL|NULL"});
}

// Each round walks one attempt through refusal, settlement, unwinding and end. Only the
// interaction's final status differs between the rounds, so it alone decides the outcome.
TEST_F(ChildCompletionsTest, AnAttemptEndsOnlyAfterItsExecutionSettledWithTheOutcomeOfTheFinalStatus) {
  struct Case {
    std::string_view name;
    std::string_view final_status;
    // Expected outcome, failure category and effect boundary, joined as the row reader prints
    // them. Only the failed case has a category.
    std::string attempt;
  };
  const std::vector<Case> cases = {
      {"stopped", "stopped", "cancelled|NULL|unknown"},
      {"accepted", "accepted", "accepted|NULL|graph_write"},
      {"failed", "failed", "execution_failed|recursive_completion|unknown"},
  };
  // Raised before use, so the rounds get nodes 71, 72 and 73; a graph completion can be held by
  // only one execution.
  std::int64_t node = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto id = launched(++node);
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,family_id,family_revision,"
        "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,"
        "adapter_id,adapter_implementation_version,model_id,access_contract,outcome) VALUES (" +
        std::to_string(id) + ",1,'1000',1,1,'pellinor',1,'sha256:harness','p','a',1,'m','c','running')");
    // The execution is launching at this point, so the attempt has to stay running. Ending it now
    // would record an outcome before the run has one.
    EXPECT_EQ(refusal(children::end_completion_execution_attempt_on(*connection, InteractionId{id}, at)),
              conflict("a recursive attempt ends only after its execution settles"));
    // The reason is "done" in all three rounds, also in the accepted one, which shows that the
    // attempt's outcome is not taken from it.
    ASSERT_EQ(refusal(children::settle_completion_execution_on(*connection, InteractionId{id}, origin, std::nullopt,
                                                               std::string("done"), at)),
              "ok");
    auto unwinding = children::unwinding_recursive_attempts_on(*connection);
    ASSERT_TRUE(unwinding) << unwinding.error().display();
    // An attempt counts as unwinding while its execution is settled and it is itself still
    // running. Exactly one is found in the later rounds too, because the attempts of earlier
    // rounds have ended and dropped out of the list.
    ASSERT_EQ(unwinding->size(), 1U);
    EXPECT_EQ(unwinding->front().interaction_id, id);
    EXPECT_EQ(unwinding->front().graph_completion_id, node);
    // Written by hand because the plain settlement touches the execution only as far as this test
    // needs; the end of the attempt reads its outcome from this status.
    exec("UPDATE interactions SET completion_status='" + std::string(c.final_status) +
         "' WHERE id=" + std::to_string(id));
    EXPECT_EQ(refusal(children::end_completion_execution_attempt_on(*connection, InteractionId{id}, at)), "ok");
    EXPECT_EQ(vostrek::testing::rows(*connection,
                                     "SELECT outcome,failure_category,effect_boundary FROM interaction_attempts "
                                     "WHERE interaction_id=" +
                                         std::to_string(id)),
              std::vector<std::string>{c.attempt});
    // An attempt already ended is left as it is.
    EXPECT_EQ(refusal(children::end_completion_execution_attempt_on(*connection, InteractionId{id}, "1")), "ok");
    // With the attempt ended, the list is empty again, so a caller that works through it would not
    // meet the same attempt twice.
    auto after = children::unwinding_recursive_attempts_on(*connection);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
  }
}

TEST_F(ChildCompletionsTest, TheApprovalsAnEndedProviderLeftOpenAreAbortedByTheHost) {
  const auto id = child(81, "waiting_for_approval");
  // Two requests are open at once, to show that one call resolves every approval of the child and
  // not just the first.
  for (std::string_view request : {"r-1", "r-2"}) {
    exec(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at) VALUES ('" +
        std::string(request) + "'," + std::to_string(id) + ",'call','session','t','r','{}','[]','d','1000')");
  }
  // The time passed in becomes the resolution time. It differs from the requests' creation time of
  // 1000, so a mix-up of the two would show below.
  ASSERT_EQ(refusal(children::abort_unanswerable_child_approvals_on(*connection, InteractionId{id}, "2000")), "ok");
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT request_id,outcome,actor,decision,rationale,resolved_at FROM "
                                   "approval_resolutions ORDER BY request_id"),
            (std::vector<std::string>{
                "r-1|aborted|host|NULL|The child's provider ended before this approval was resolved.|2000",
                "r-2|aborted|host|NULL|The child's provider ended before this approval was resolved.|2000"}));
  // With no approval left to wait for, the child goes back from waiting_for_approval to running.
  // It is not failed here; ending it is left to the settlement calls.
  EXPECT_EQ(interaction_row(id), std::vector<std::string>{"running|NULL|NULL"});

  // A user's message is never touched.
  const auto message = interaction(thread_, ++sequence_, "waiting_for_approval");
  // This interaction has no invocation row and no harness binding, unlike what child() makes, but
  // it has the same status and the same kind of open request.
  exec(
      "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
      "action_json,scope_keys_json,scope_description,created_at) VALUES ('r-3'," +
      std::to_string(message) + ",'call','session','t','r','{}','[]','d','1000')");
  // Answers "ok" although it changes nothing, so success alone does not tell a caller that
  // approvals were aborted.
  ASSERT_EQ(refusal(children::abort_unanswerable_child_approvals_on(*connection, InteractionId{message}, "2000")),
            "ok");
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT count(*) FROM approval_resolutions WHERE request_id='r-3'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(interaction_row(message), std::vector<std::string>{"waiting_for_approval|NULL|NULL"});
}

}  // namespace child_completions_test
