// Resume of the runs a restart left paused or interrupted, through both
// binaries: the run starts once through the start paths of a new run, a
// repeat answers it as it stands, the queue head rule of a node and the
// head starting its node's runs in their order, the thread gate, a chain
// that cannot start going back, and a kill between the claim and the
// start.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runs/control/restart_fixture.h"
#include "testing/eventually.h"

namespace resume_test {

using namespace std::chrono_literals;
using restart_fixture::Answer;
using restart_fixture::id;
using restart_fixture::Json;
using restart_fixture::RestartWorld;
using restart_fixture::Rows;
using vostrek::testing::ScriptedAnswer;

// The ids keep the answer's order, which the node test relies on. A body that is not an object, or
// has no "interactions", gives an empty list, so a refusal shows up as a failed comparison instead
// of a JSON exception.
std::vector<std::int64_t> ids_of(const Answer& answer) {
  std::vector<std::int64_t> out;
  if (!answer.body.is_object() || !answer.body.contains("interactions")) return out;
  for (const auto& one : answer.body.at("interactions")) out.push_back(one.at("id").get<std::int64_t>());
  return out;
}

// Two repeats follow the run's end: one names the run and gets it back in its present state, the
// other asks for the whole thread and gets an empty list.
TEST(Resume, APausedRunStartsOnceAndARepeatAnswersItAsItStands) {
  RestartWorld world;
  ASSERT_NE(world.first, 0);
  const auto run = world.paused_run(2);
  // The fixture has already run the thread's first message, so harness calls are counted from this
  // baseline and not from zero.
  const auto before = world.completes();

  const Answer resumed = world.post(world.run_path(run, "resume"));
  ASSERT_EQ(resumed.status, 200U) << resumed.body.dump();
  EXPECT_EQ(ids_of(resumed), std::vector<std::int64_t>{run});
  ASSERT_TRUE(world.settled(run, "accepted")) << world.state(run);
  EXPECT_EQ(world.completes(), before + 1);
  // The claim of a resumed run leaves a row in run_resumptions; the refusal test below relies on
  // the same table staying empty.
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM run_resumptions WHERE interaction_id=" + id(run)), Rows{"1"});

  // The run is accepted by now, so nothing is left to resume, yet the answer is 200 with the run
  // in it and not a refusal. A client that lost the first answer can therefore send the same
  // request again.
  const Answer repeated = world.post(world.run_path(run, "resume"));
  ASSERT_EQ(repeated.status, 200U) << repeated.body.dump();
  ASSERT_EQ(ids_of(repeated), std::vector<std::int64_t>{run});
  EXPECT_EQ(repeated.body.at("interactions").at(0).at("completionStatus"), "accepted");
  const Answer whole = world.post("/api/threads/" + world.thread_text() + "/resume");
  ASSERT_EQ(whole.status, 200U) << whole.body.dump();
  EXPECT_EQ(whole.body, Json::parse(R"({"interactions":[]})"));
  EXPECT_EQ(world.completes(), before + 1);
}

// Sequences 4 and 7 share node 900, so 4 is its head and 7 stands behind it. Sequence 8 is on no
// node. Each case is a request that must be turned down before any claim, which the state checks
// after the loop confirm.
TEST(Resume, RefusalsNameWhyAndChangeNothing) {
  RestartWorld world;
  ASSERT_NE(world.first, 0);
  const auto ahead = world.paused_run(4, "paused", 900);
  const auto behind = world.paused_run(7, "interrupted", 900);
  // paused_run writes the paused text for every status except "interrupted", so this failed run
  // carries that text too. Its refusal shows that the text alone does not make a run resumable.
  const auto failed = world.paused_run(8, "failed");
  // The second thread is in the same project, so only the thread differs in the case that uses it.
  const auto other_thread = world.thread(world.project_id, "another");
  struct Case {
    std::string name;
    std::string target;
    unsigned status;
    std::string code;
    std::string message;
  };
  // A request with a bad id or the wrong thread is answered 422; a well-formed one that the run's
  // place or status forbids is answered 409.
  const std::vector<Case> cases = {
      {"not the head of its node", world.run_path(behind, "resume"), 409, "resume_not_queue_head",
       "Only the first paused run on a node resumes. Discard the runs ahead of it to skip them."},
      {"never paused", world.run_path(failed, "resume"), 409, "run_not_resumable",
       "Only a run that a restart paused or interrupted can resume."},
      {"another thread's run", "/api/threads/" + id(other_thread) + "/interactions/" + id(ahead) + "/resume", 422,
       "invalid_input", "Interaction does not belong to this thread"},
      {"a thread id below 1", "/api/threads/0/resume", 422, "invalid_input", "thread id must be a positive integer"},
      {"an interaction id below 1", world.run_path(0, "resume"), 422, "invalid_input",
       "interaction id must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = world.post(c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    // The whole body is compared, so an additional member in a refusal fails the case as well.
    EXPECT_EQ(answer.body, Json({{"code", c.code}, {"error", c.message}}));
  }
  // The stored text is compared along with the status, because a claim clears it, as the kill test
  // below sees in "submitted|-". The count has no WHERE clause, so a resumption recorded for any
  // run would show.
  EXPECT_EQ(world.state(ahead), "paused|" + std::string(restart_fixture::paused_text));
  EXPECT_EQ(world.state(behind), "interrupted|" + std::string(restart_fixture::interrupted_text));
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM run_resumptions"), Rows{"0"});

  // An archived thread keeps its runs where they are, for both routes.
  world.file->exec("UPDATE threads SET archived_at='2026-01-01T00:00:00.000Z' WHERE id=" + world.thread_text());
  // Discard is held to the same rule as both forms of Resume: the archived thread answers first,
  // even for the head of a node, which could otherwise resume.
  for (const auto& target : {world.run_path(ahead, "resume"), "/api/threads/" + world.thread_text() + "/resume",
                             world.run_path(ahead, "discard")}) {
    SCOPED_TRACE(target);
    const Answer answer = world.post(target);
    EXPECT_EQ(answer.status, 409U) << answer.body.dump();
    EXPECT_EQ(answer.body, Json({{"code", "thread_archived"},
                                 {"error", "Open this archived chat again before resuming or discarding its runs."}}));
  }
  EXPECT_EQ(world.state(ahead), "paused|" + std::string(restart_fixture::paused_text));
}

// The head of a node's paused runs starts every run behind it: the one
// behind waits its turn on the node while the head's harness call is held,
// and runs once the head has ended, each once and in their order.
TEST(Resume, TheHeadOfANodeStartsTheRunsBehindItInTheirOrder) {
  RestartWorld world;
  ASSERT_NE(world.first, 0);
  // A node's runs are invocation results or carry an input: these carry
  // the input of a message sent before them, each under its own identity.
  const auto sent =
      world.write("POST", "/api/threads/" + world.thread_text() + "/interactions",
                  {{"text", "once more"}, {"inputId", "sent-1"}, {"modelSelection", world.selection_json()}});
  // The sent message has to finish before the two runs are written, since its input digest is
  // copied into them and its own harness call must not fall among those counted later.
  ASSERT_TRUE(sent && sent->status == 201) << (sent ? sent->body : "no answer");
  const auto sent_id = Json::parse(sent->body).at("id").get<std::int64_t>();
  ASSERT_TRUE(world.settled(sent_id, "accepted")) << world.state(sent_id);
  const auto ahead = world.paused_run(4, "paused", 900);
  const auto behind = world.paused_run(7, "interrupted", 900);
  // Text and digest both come from the sent message, so they agree with each other, while the
  // identity is made from the run's own id, for example "resume-12" for run 12. Sharing one
  // identity would make the two runs look like the same input.
  for (const auto run : {ahead, behind}) {
    world.file->exec("UPDATE interactions SET text='once more',input_identity='resume-" + id(run) +
                     "',input_digest=(SELECT input_digest FROM interactions WHERE id=" + id(sent_id) +
                     ") WHERE id=" + id(run));
  }
  // The handler holds its own reference to the flag, so the flag stays valid for a harness call
  // that is still waiting when this function returns.
  const auto held = std::make_shared<std::atomic<bool>>(true);
  world.harness.reset(restart_fixture::harness_routes::complete);
  world.harness.on_held(restart_fixture::harness_routes::complete,
                        [&world, held](const vostrek::testing::SeenRequest& seen) {
                          // The wait is bounded at 6000 steps of 10 ms, about a minute, so a check
                          // that ends the test early does not leave the call held forever.
                          for (int i = 0; i < 6000 && held->load(); ++i) std::this_thread::sleep_for(10ms);
                          return world.agent().answered(seen);
                        });
  // Taken after the route is reset and scripted, so the wait below and the index into the request
  // list count from the same point.
  const auto before = world.completes();

  const Answer resumed = world.post(world.run_path(ahead, "resume"));
  ASSERT_EQ(resumed.status, 200U) << resumed.body.dump();
  // Only the head was named in the request, yet the answer lists the run behind it too, in node
  // order.
  ASSERT_EQ(ids_of(resumed), (std::vector<std::int64_t>{ahead, behind}));
  EXPECT_EQ(resumed.body.at("interactions").at(1).at("completionStatus"), "queued") << resumed.body.dump();
  // Exactly one new call has arrived: the head's, now held. A second one here would mean that the
  // run behind had not waited for the node.
  ASSERT_EQ(world.harness.wait_for(restart_fixture::harness_routes::complete, before + 1, 30s).size(), before + 1);
  EXPECT_EQ(world.status(behind), "queued");
  // Both runs are already claimed while the head is still held, so the one behind waits as a
  // claimed, queued run and no longer as an interrupted one.
  EXPECT_EQ(world.file->rows("SELECT interaction_id FROM run_resumptions ORDER BY interaction_id"),
            (Rows{id(ahead), id(behind)}));

  // The flag stays false from here on, so the second run's call passes through the same handler
  // without waiting.
  held->store(false);
  ASSERT_TRUE(world.settled(ahead, "accepted")) << world.state(ahead);
  ASSERT_TRUE(world.settled(behind, "accepted")) << world.state(behind);
  const auto completes = world.harness.requests(restart_fixture::harness_routes::complete);
  ASSERT_EQ(completes.size(), before + 2);
  std::vector<std::int64_t> order;
  // Calls before the baseline belong to earlier messages. With a baseline of 2, entries 2 and 3
  // are the resumed runs, and the id in each body tells which run made the call.
  for (std::size_t at = before; at < completes.size(); ++at) {
    order.push_back(Json::parse(completes[at].body).at("traceContext").at("productInteractionId").get<std::int64_t>());
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{ahead, behind}));
}

// Neither run is on a node, so each is a chain of its own and the failure of one must not hold
// back the other.
TEST(Resume, AChainThatCannotStartGoesBackWhileTheOthersStart) {
  RestartWorld world;
  ASSERT_NE(world.first, 0);
  const auto first = world.paused_run(2);
  const auto second = world.paused_run(3, "interrupted");
  // The graph server refuses the second preparation.
  std::size_t prepares = 0;
  // Counting starts once the first message is done, so request 1 belongs to the run at sequence 2
  // and gets the real answer, and request 2 belongs to the run at sequence 3 and gets the refusal.
  world.graph.forwarder->rewrite({"POST", "/api/control/interactions"},
                                 [&prepares](const vostrek::testing::SeenRequest&, ScriptedAnswer real) {
                                   if (++prepares == 2)
                                     return ScriptedAnswer::json(422, R"({"code":"refused","error":"not now"})");
                                   return real;
                                 });
  const Answer resumed = world.post("/api/threads/" + world.thread_text() + "/resume");
  ASSERT_EQ(resumed.status, 200U) << resumed.body.dump();
  // A partial success is still a 200; the list holds just the run that started, and this is how
  // the caller learns that the other did not.
  EXPECT_EQ(ids_of(resumed), std::vector<std::int64_t>{first});
  EXPECT_TRUE(world.settled(first, "accepted")) << world.state(first);
  // The run returns to "interrupted" with its own text, not to "paused", and its resumption row is
  // gone, so a later Resume finds it as it was before the claim.
  EXPECT_EQ(world.state(second), "interrupted|" + std::string(restart_fixture::interrupted_text));
  EXPECT_EQ(world.file->rows("SELECT interaction_id FROM run_resumptions"), Rows{id(first)});
  // The brackets hold the runs of one chain, here a single one, and the tail is the error text
  // scripted above.
  const std::string line = "could not resume runs [InteractionId(" + id(second) + ")]: not now";
  EXPECT_NE(world.err_until(line).find(line), std::string::npos) << world.err;
}

TEST(Resume, AKillBetweenTheClaimAndTheStartLeavesTheRunResumableAndItStartsOnce) {
  RestartWorld world;
  ASSERT_NE(world.first, 0);
  const auto run = world.paused_run(2);
  const auto before = world.completes();
  // The preparation never answers, so the process dies with the run claimed.
  const vostrek::testing::ScriptedRoute prepare{"POST", "/api/control/interactions"};
  const auto prepared_before = world.graph.forwarder->requests(prepare).size();
  // Hung for one request only, because the Resume after the restart sends the same preparation and
  // needs a real answer.
  world.graph.forwarder->on(prepare, ScriptedAnswer::hung(), 1);
  // The request blocks until the server dies, so it needs its own thread. It bypasses world.post,
  // which would report the broken connection as a test failure.
  std::thread resuming([&] {
    world.server->request("POST", world.run_path(run, "resume"), {vostrek::app_server::testing::write_cookie});
  });
  // This must stay an EXPECT: an ASSERT would return while the thread is still joinable, and
  // destroying a joinable std::thread ends the whole test program.
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] { return world.graph.forwarder->requests(prepare).size() == prepared_before + 1; }, 30s));
  // The claim is already stored, with the error text cleared, although the preparation has not
  // answered.
  EXPECT_EQ(world.state(run), "submitted|-");
  // SIGKILL gives the process no chance to tidy up, so the state read next comes from start-up
  // alone. The join has to follow the kill, since the request returns once its connection breaks.
  world.server->restart(SIGKILL);
  resuming.join();
  // Start-up offers the run it found in progress for Resume.
  EXPECT_EQ(world.state(run), "interrupted|" + std::string(restart_fixture::interrupted_text));

  const Answer resumed = world.post(world.run_path(run, "resume"));
  ASSERT_EQ(resumed.status, 200U) << resumed.body.dump();
  ASSERT_TRUE(world.settled(run, "accepted")) << world.state(run);
  // One call in total: the killed start had not got past its preparation, so the harness saw the
  // run just once.
  EXPECT_EQ(world.completes(), before + 1);
}

}  // namespace resume_test
