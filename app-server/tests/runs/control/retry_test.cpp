// Retry in place of a message whose model failed before it produced
// anything, through both binaries: the refusals of the claim leave the
// message as it was, a claimed retry runs once to the graph's answer and a
// repeat of it starts nothing, and a preparation that fails ends the run
// as failed, or, when the retry consumed context confirmations, hands the
// message back unsent with its confirmations free for the next retry. Beside them, the retry's admission to the run
// capacity on a product file: what each outcome becomes for the retry task, and an admission that keeps failing, tried
// four times with growing pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/runs/control/retry.h"
#include "runs/capacity_fixture.h"
#include "runs/control/restart_fixture.h"
#include "testing/eventually.h"

namespace retry_test {

using namespace std::chrono_literals;
using restart_fixture::Answer;
using restart_fixture::id;
using restart_fixture::Json;
using restart_fixture::RestartWorld;
using restart_fixture::Rows;
using vostrek::testing::ScriptedAnswer;

// Adds to the restart world a message whose model failed, and the request body that retries it. A
// retry names the attempt it replaces, so the attempt rows matter here as much as the message row.
class RetryWorld : public RestartWorld {
 public:
  // A message of the thread back to unsent after a model failure; its id.
  std::int64_t failed_message(std::int64_t sequence) {
    // paused_run is reused for its copy of the first message's model and harness. It also writes
    // the paused text as the error, which an unsent message does not carry, so the next statement
    // clears it.
    const auto message = paused_run(sequence, "not_started");
    file->exec("UPDATE interactions SET completion_error=NULL WHERE id=" + id(message));
    model_failure(message);
    return message;
  }
  // One more "model_failed" attempt of the message, copied from the first
  // message's accepted one; its id.
  std::int64_t model_failure(std::int64_t message) {
    // The new attempt takes the next number of its message: 1 when there is none, 2 after one
    // failure. Everything else is copied from the first message's attempt except the outcome,
    // category and effect boundary. INSERT ... SELECT adds nothing when its source has no row, so
    // the first message must have been attempted.
    file->exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,failure_category,"
        "effect_boundary) SELECT " +
        id(message) +
        ",(SELECT COALESCE(MAX(attempt_number),0)+1 FROM interaction_attempts WHERE interaction_id=" + id(message) +
        "),'1000','1000',family_id,family_revision,harness_configuration_name,harness_configuration_revision,"
        "harness_configuration_digest,provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,"
        "'model_failed','provider','none' FROM interaction_attempts WHERE interaction_id=" +
        id(first) + " LIMIT 1");
    return std::stoll(file->rows("SELECT max(id) FROM interaction_attempts").at(0));
  }
  // Two calls with the same attempt and the default input id give identical bodies, which is what
  // makes a second post a repeat. The text differs from the stored "run 2", so the tests can see
  // that the retry's text replaced it.
  Json body(std::int64_t attempt, std::string input = "retry-1") const {
    return {{"attemptId", attempt}, {"text", "try again"}, {"inputId", input}, {"modelSelection", selection_json()}};
  }
  // Status, text, input identity and number of attempts are joined into one value, such as
  // "not_started|run 2|-|1", so one comparison notices a change to any of them.
  Rows snapshot(std::int64_t message) {
    return file->rows(
        "SELECT completion_status||'|'||text||'|'||COALESCE(input_identity,'-')||'|'||"
        "(SELECT count(*) FROM interaction_attempts WHERE interaction_id=interactions.id) FROM interactions WHERE id=" +
        id(message));
  }
};

// The cases run against one message in turn. This works only because each refusal leaves it
// untouched, so the snapshot is compared after every case and not once at the end.
TEST(Retry, EveryRefusalOfTheClaimLeavesTheMessageAsItWas) {
  RetryWorld world;
  ASSERT_NE(world.first, 0);
  const auto message = world.failed_message(2);
  const auto attempt =
      std::stoll(world.file->rows("SELECT id FROM interaction_attempts WHERE interaction_id=" + id(message)).at(0));
  // This attempt belongs to the first message and was accepted; the case that uses it expects the
  // refusal about its outcome.
  const auto accepted_attempt =
      std::stoll(world.file->rows("SELECT id FROM interaction_attempts WHERE interaction_id=" + id(world.first)).at(0));
  const auto other_thread = world.thread(world.project_id, "another");
  const Rows before = world.snapshot(message);
  // Replaces or adds one member of an otherwise valid body, so that member alone can be the cause
  // of the refusal.
  const auto with = [&](std::string_view member, const Json& value) {
    Json out = world.body(attempt);
    out[std::string(member)] = value;
    return out;
  };
  struct Case {
    std::string name;
    std::string target;
    Json body;
    unsigned status;
    Json answer;
  };
  const auto refusal = [](std::string_view code, std::string_view message) {
    return Json({{"code", code}, {"error", message}});
  };
  // Everything wrong with the request itself, or with the attempt it names, is a 422. The draft
  // revision is the one 409: the request is well formed, but the inputs it was written against are
  // not the stored ones, as with revision 99 here.
  const std::vector<Case> cases = {
      {"attempt below 1", world.run_path(message, "retry"), with("attemptId", 0), 422,
       refusal("invalid_input", "attemptId must be a positive integer")},
      {"another thread's message", "/api/threads/" + id(other_thread) + "/interactions/" + id(message) + "/retry",
       world.body(attempt), 422, refusal("invalid_input", "interaction does not belong to this thread")},
      {"a blank input id", world.run_path(message, "retry"), with("inputId", " "), 422,
       refusal("invalid_input", "inputId must be a non-empty string")},
      {"a repeated confirmation", world.run_path(message, "retry"),
       with("contextConfirmationIds", Json::array({"draft-1", "draft-1"})), 422,
       refusal("invalid_input", "context confirmation IDs must be non-empty and unique")},
      {"a blank confirmation", world.run_path(message, "retry"), with("contextConfirmationIds", Json::array({" "})),
       422, refusal("invalid_input", "context confirmation IDs must be non-empty and unique")},
      {"an attempt that did not fail", world.run_path(message, "retry"), world.body(accepted_attempt), 422,
       refusal("interaction_retry_not_recoverable", "Only a model failure can be retried in place.")},
      {"a stale draft revision", world.run_path(message, "retry"), with("inputDraftRevision", 99), 409,
       refusal("input_draft_revision_conflict",
               "The committed interaction inputs changed before Send. Review them and send again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = world.post(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    // Stops the test before value() is called, which throws on anything but an object, and a body
    // that did not parse is not one.
    ASSERT_TRUE(answer.body.is_object()) << answer.body.dump();
    EXPECT_EQ(answer.body.value("code", ""), c.answer.at("code"));
    EXPECT_EQ(answer.body.value("error", ""), c.answer.at("error"));
    EXPECT_EQ(world.snapshot(message), before);
  }

  // A newer failure makes the older attempt stale; a later message makes
  // the whole message stale.
  const auto newer = world.model_failure(message);
  // The message is still the last of its thread here, so the age of the attempt is the only ground
  // for refusal.
  const Answer stale = world.post(world.run_path(message, "retry"), world.body(attempt));
  EXPECT_EQ(stale.status, 422U);
  EXPECT_EQ(stale.body.value("code", ""), "interaction_retry_stale");
  EXPECT_EQ(stale.body.value("error", ""), "This draft has a newer attempt. Refresh it before sending again.");
  world.paused_run(3, "accepted");
  // This request names the newest attempt, so only the accepted message at sequence 3 can make it
  // stale. The code is the same as before and the text tells the two cases apart.
  const Answer overtaken = world.post(world.run_path(message, "retry"), world.body(newer));
  EXPECT_EQ(overtaken.status, 422U);
  EXPECT_EQ(overtaken.body.value("code", ""), "interaction_retry_stale");
  EXPECT_EQ(overtaken.body.value("error", ""),
            "This draft is no longer the latest interaction. Refresh it before sending again.");
  // The earlier snapshot no longer fits, because the message now has two attempts. The status is
  // enough to show that neither stale request claimed it.
  EXPECT_EQ(world.file->rows("SELECT completion_status FROM interactions WHERE id=" + id(message)),
            Rows{"not_started"});
}

// The second post is sent without waiting for the first run to end, so it may meet the message at
// any stage of that run. In each case it must answer with the same message and start nothing.
TEST(Retry, TheSameRetryTwiceRunsOnceToTheGraphsAnswer) {
  RetryWorld world;
  ASSERT_NE(world.first, 0);
  const auto message = world.failed_message(2);
  const auto attempt =
      std::stoll(world.file->rows("SELECT id FROM interaction_attempts WHERE interaction_id=" + id(message)).at(0));
  const auto before = world.completes();
  const Answer first = world.post(world.run_path(message, "retry"), world.body(attempt));
  ASSERT_EQ(first.status, 200U) << first.body.dump();
  EXPECT_EQ(first.body.at("id"), message);
  // The claim has already put the retry's text in place of "run 2" when it answers.
  EXPECT_EQ(first.body.at("text"), "try again");
  const Answer again = world.post(world.run_path(message, "retry"), world.body(attempt));
  ASSERT_EQ(again.status, 200U) << again.body.dump();
  EXPECT_EQ(again.body.at("id"), message);
  ASSERT_TRUE(world.settled(message, "accepted")) << world.state(message);
  // Checked after the run has settled, two posts have led to one more harness call.
  EXPECT_EQ(world.completes(), before + 1);
  // The failed attempt stays as history and the retry adds one row after it; a second start would
  // have left a third.
  EXPECT_EQ(world.file->rows("SELECT outcome FROM interaction_attempts WHERE interaction_id=" + id(message) +
                             " ORDER BY attempt_number"),
            (Rows{"model_failed", "accepted"}));
  // The same identity with another text is not a repetition.
  Json changed = world.body(attempt);
  // Attempt and input id are those of the body accepted twice above, so the text alone turns the
  // repeat into a different request, which is then judged against a message that has moved on.
  changed["text"] = "something else";
  const Answer other = world.post(world.run_path(message, "retry"), changed);
  EXPECT_EQ(other.status, 422U) << other.body.dump();
  EXPECT_EQ(other.body.at("code"), "interaction_retry_stale");
}

// The counterpart of the next test: the same refusal of the preparation, but the retry carries no
// confirmations, so there is nothing to give back and the message ends as failed.
TEST(Retry, APreparationFailureWithoutConfirmationsFailsTheMessage) {
  RetryWorld world;
  ASSERT_NE(world.first, 0);
  const auto message = world.failed_message(2);
  const auto attempt =
      std::stoll(world.file->rows("SELECT id FROM interaction_attempts WHERE interaction_id=" + id(message)).at(0));
  // The refusal is scripted after the world is built, because the fixture's first message needs a
  // preparation that works.
  world.graph.forwarder->on({"POST", "/api/control/interactions"},
                            ScriptedAnswer::json(422, R"({"code":"refused","error":"not prepared"})"), 1);
  const Answer answer = world.post(world.run_path(message, "retry"), world.body(attempt));
  ASSERT_EQ(answer.status, 200U) << answer.body.dump();
  // The route answers once the message is claimed, before the preparation's result is known. The
  // failure therefore appears in the message's later status and not in this answer.
  EXPECT_EQ(answer.body.at("completionStatus"), "submitted");
  ASSERT_TRUE(world.settled(message, "failed")) << world.state(message);
  // Just the original failure is there: a run that ends in its preparation this way records no
  // attempt of its own.
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM interaction_attempts WHERE interaction_id=" + id(message)),
            Rows{"1"});
  // The text after the colon is left out, so the test depends on the message being named and not
  // on how the cause is worded.
  const std::string line = "interaction " + id(message) + " completion failed in the backend: ";
  EXPECT_NE(world.err_until(line).find(line), std::string::npos) << world.err;
}

// A retry carrying a confirmed context of the first answer's graph: its
// preparation is refused, so the message goes back unsent with one more
// model failure, its graph binding cleared and its confirmation free, and
// the next retry claims it again with that confirmation.
TEST(Retry, APreparationFailureWithConfirmationsHandsTheMessageBackWithThemFree) {
  RetryWorld world;
  ASSERT_NE(world.first, 0);
  const auto message = world.failed_message(2);
  const auto attempt =
      std::stoll(world.file->rows("SELECT id FROM interaction_attempts WHERE interaction_id=" + id(message)).at(0));
  // The context must point into a graph that exists, so its source is the graph node of the first
  // message's answer, and the layer and node are read from that answer's output.
  const auto source =
      std::stoll(world.file->rows("SELECT graph_node_id FROM interactions WHERE id=" + id(world.first)).at(0));
  const Json output = world.agent().graph_output(source);
  const auto layer = output.at("rootLayer").at("layer").at("id").get<std::int64_t>();
  const auto node = output.at("rootLayer").at("nodes").at(0).at("id").get<std::int64_t>();
  // The row stands for a draft the user has confirmed. consumed_interaction_id is not set, and a
  // null there is what marks the confirmation as free to use.
  world.file->exec(
      "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
      "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at,composer_text) VALUES "
      "('draft-1'," +
      world.thread_text() + ",'confirmed',1," + id(node) + "," + id(source) + "," + id(layer) +
      ",'{}','look here','1000','look here')");
  // The target ids and the annotation repeat those of the stored row, so the context sent and the
  // confirmation named with it describe the same thing. Attempt and input id are parameters
  // because the second retry needs new ones for both.
  const auto with_context = [&](std::int64_t failed, std::string input) {
    Json body = world.body(failed, std::move(input));
    body["contexts"] =
        Json::array({{{"target", {{"nodeId", node}, {"sourceInteractionNodeId", source}, {"sourceLayerId", layer}}},
                      {"annotations", {"look here"}}}});
    body["contextConfirmationIds"] = Json::array({"draft-1"});
    return body;
  };
  // Gives the id of the message that took the confirmation, or "free" while none has it.
  const auto consumed = [&] {
    return world.file->rows(
        "SELECT COALESCE(consumed_interaction_id,'free') FROM node_context_draft_resolutions WHERE draft_id='draft-1'");
  };
  // One refusal only, so the second retry below is not met by it.
  world.graph.forwarder->on({"POST", "/api/control/interactions"},
                            ScriptedAnswer::json(422, R"({"code":"refused","error":"not prepared"})"), 1);

  const Answer answer = world.post(world.run_path(message, "retry"), with_context(attempt, "retry-1"));
  ASSERT_EQ(answer.status, 200U) << answer.body.dump();
  EXPECT_EQ(answer.body.at("completionStatus"), "submitted");
  // The claim ties the confirmation to this message, so no other message can use it while the
  // retry is under way.
  EXPECT_EQ(consumed(), Rows{id(message)});
  // "not_started" and not "failed", as in the test above: a failed message would keep the
  // confirmation the user gave, while an unsent one can be sent again with it.
  ASSERT_TRUE(world.settled(message, "not_started")) << world.state(message);
  // Handing back adds a "model_failed" attempt of its own, with the category "configuration" in
  // place of "provider". The next retry needs it, since it must name the newest attempt and that
  // attempt must be a model failure.
  EXPECT_EQ(world.file->rows("SELECT outcome||'|'||failure_category||'|'||effect_boundary FROM interaction_attempts "
                             "WHERE interaction_id=" +
                             id(message) + " ORDER BY attempt_number"),
            (Rows{"model_failed|provider|none", "model_failed|configuration|none"}));
  // Four dashes mean four nulls: no graph node, error, execution digest or output of the refused
  // try stays on the message to be mistaken for part of the next one.
  EXPECT_EQ(world.file->rows("SELECT COALESCE(graph_node_id,'-')||'|'||COALESCE(completion_error,'-')||'|'||"
                             "COALESCE(effective_execution_digest,'-')||'|'||COALESCE(completion_output_json,'-') "
                             "FROM interactions WHERE id=" +
                             id(message)),
            Rows{"-|-|-|-"});
  EXPECT_EQ(consumed(), Rows{"free"});

  // Ready to be retried again, the confirmation with it.
  const auto newer = std::stoll(
      world.file->rows("SELECT max(id) FROM interaction_attempts WHERE interaction_id=" + id(message)).at(0));
  const Answer again = world.post(world.run_path(message, "retry"), with_context(newer, "retry-2"));
  ASSERT_EQ(again.status, 200U) << again.body.dump();
  EXPECT_EQ(again.body.at("completionStatus"), "submitted");
  // The same confirmation is taken a second time, which is possible because the hand-back released
  // it.
  EXPECT_EQ(consumed(), Rows{id(message)});
}

}  // namespace retry_test

namespace retry_capacity_test {

namespace runs = vostrek::app_server::runs;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::product::ProductService;

// Calls the admission step of the retry directly on a product file, with no servers or harness, so
// each outcome can be set up from rows alone.
class RetryCapacity : public run_capacity_fixture::CapacityTest {
 protected:
  // Only the product and the capacity are filled in, which is all that waiting for capacity needs
  // here. Both are built from the fixture's own objects, and the tests depend on them seeing the
  // same runs and the same queue as the fixture does.
  runs::RunStart start() {
    runs::RunStart out;
    out.road.product = std::make_shared<const ProductService>(*service);
    out.capacity = std::make_shared<const runs::RunCapacity>(capacity);
    return out;
  }
};

// The three outcomes differ in what the retry task does next: run with a slot, run without one, or
// leave the run to the task that already waits for it.
TEST_F(RetryCapacity, EachAdmissionOutcomeTellsTheRetryWhatToRun) {
  const auto t = thread();
  const auto free_slot = interaction(t, 1, "submitted");
  const auto stopping = interaction(t, 2, "submitted");
  // The stop is recorded before the run asks for a slot, so the admission finds it and does not
  // count the run against the capacity.
  stop_request(stopping);
  auto first = await(runs::wait_for_capacity(start(), InteractionId{free_slot}));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, runs::CapacityOutcome::admitted);
  auto stopped = await(runs::wait_for_capacity(start(), InteractionId{stopping}));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(*stopped, runs::CapacityOutcome::without_slot);

  // Every slot taken: a run another task already waits for is nothing to
  // run for this one.
  for (int i = 0; i < 15; ++i) admitted_run(t, 10 + i);
  // The first run still holds its slot and the stopped one holds none, so with the 15 runs at
  // sequences 10 to 24 there are 16 slots in use. This run comes after them all and has to wait.
  const auto waiting = interaction(t, 40, "submitted");
  // The first request puts the run in the queue, standing in for the other task; the second one,
  // through wait_for_capacity, then finds it already waiting.
  auto queued = await(capacity.admit(*service, InteractionId{waiting}));
  ASSERT_TRUE(queued && std::holds_alternative<runs::CapacityAdmission::Queued>(queued->outcome));
  auto again = await(runs::wait_for_capacity(start(), InteractionId{waiting}));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, runs::CapacityOutcome::nothing_to_run);
  // Asking again has neither admitted the run nor taken it out of the queue.
  EXPECT_EQ(status(waiting), "queued");
}

TEST_F(RetryCapacity, AnAdmissionThatKeepsFailingIsTriedFourTimesWithGrowingPauses) {
  // The outcome and the lines are declared outside the block, so they outlast the capture of
  // standard error and are checked after it has ended.
  std::optional<vostrek::app_server::product::ProductResult<runs::CapacityOutcome>> outcome;
  std::vector<std::string> lines;
  {
    run_capacity_fixture::StderrFile err(dir / "stderr.txt");
    // No such interaction: every read of the admission fails.
    outcome.emplace(await(runs::wait_for_capacity(start(), InteractionId{999})));
    // Read while the capture is still in place, once the last try has returned.
    lines = err.lines();
  }
  // The dereference reaches the result itself, which is false when it holds an error; testing the
  // optional would only show that a result was stored.
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().display(), "not found: interaction 999");
  // Four tries give three lines, because a line is written only when another try follows. The
  // pauses double from 50 to 100 to 200 ms, 350 ms in all, and the fourth failure is returned to
  // the caller as the error checked above.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "run 999 could not be admitted to the run capacity; retrying in 50ms: not found: interaction 999",
                "run 999 could not be admitted to the run capacity; retrying in 100ms: not found: interaction 999",
                "run 999 could not be admitted to the run capacity; retrying in 200ms: not found: interaction 999",
            }));
}

}  // namespace retry_capacity_test
