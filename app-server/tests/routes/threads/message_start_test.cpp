// The start of a sent message's run as the desktop host sees it: the real
// app server with the runtime options and harness overrides allowed (a
// message may go without a model selection), the real graph server behind
// a forwarder that injects its refusals, then POST
// /api/threads/{id}/interactions.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/composer.h"
#include "testing/eventually.h"
#include "testing/scripted_routes.h"

namespace vostrek::app_server::testing {
namespace message_start_test {

using Json = nlohmann::json;
using Rows = std::vector<std::string>;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// Drives sends through a real app server whose graph traffic passes a forwarder, so a test can
// refuse, delay or hang the creation of a graph interaction and then compare the HTTP answer with
// the rows in the product database. StartWorld wires the pieces together and sends messages, while
// the tests set a rule on this route before they send. Requests are counted against a size taken
// once the server is up, because start-up makes interactions on the same route. The cases cover a
// refused start with and without an input identity, runs queued beyond the capacity, and a kill in
// the middle of admission.
const ScriptedRoute start_graph_creation{"POST", "/api/control/interactions"};

// The app server over the shared graph conversation, with overrides.
class StartWorld {
 public:
  // The initialisers follow the order of the member declarations: the forwarder needs the graph
  // server's port, the app server's arguments need the forwarder, the harness and the catalog, and
  // the database file needs the folder of the started server.
  StartWorld()
      : graph_(shared_conversation()),
        forwarder_(std::make_unique<vostrek::testing::FailureForwarder>(graph_.server.port())),
        harness_([](const vostrek::testing::RecordedRequest&) {
          return vostrek::testing::ScriptedReply::answer(404, "Not Found", "{}",
                                                         {{"Content-Type", "application/json"}});
        }),
        catalog_(catalog_text({catalog_entry("codex-basic")})),
        server_(start_args()),
        file_(server_.folder().data()) {}

  vostrek::testing::FailureForwarder& forwarder() { return *forwarder_; }
  ProductFile& file() { return file_; }
  RunningAppServer& server() { return server_; }

  // An empty result means that no HTTP answer came back, so callers assert on it before they read
  // the status or the body.
  std::optional<RawResponse> send(std::int64_t thread, const Json& body) {
    return server_.request("POST", "/api/threads/" + std::to_string(thread) + "/interactions",
                           {write_cookie, json_content}, body.dump());
  }
  // A conversation whose runs work under the profile "ask".
  void thread(std::int64_t id) {
    // The row has to exist before the UPDATE, which would otherwise match nothing and leave the
    // profile unset without an error.
    file_.thread(id);
    file_.exec("UPDATE threads SET permission_profile_id='ask' WHERE id=" + std::to_string(id));
  }

 private:
  // Called from the constructor's initialiser list while the object is still being built, so it
  // may read only members declared before server_.
  std::vector<std::string> start_args() const {
    auto args = runtime_args({forwarder_->url(), "http://127.0.0.1:" + std::to_string(harness_.port())}, catalog_.path);
    args.push_back("--allow-harness-override");
    return args;
  }

  runtime_control_conversation::Conversation& graph_;
  std::unique_ptr<vostrek::testing::FailureForwarder> forwarder_;
  vostrek::testing::StandInServer harness_;
  CatalogFile catalog_;
  // Declared after the forwarder, harness and catalog it is started with, so it is also destroyed
  // before them.
  RunningAppServer server_;
  ProductFile file_;
};

// The inputId decides the outcome here: the refused message's row is removed, which leaves the
// identity free for the same body to be sent again.
TEST(MessageStart, AnIdentifiedSendRefusedBeforeItsBindingIsDeletedAndCanBeResent) {
  StartWorld world;
  world.thread(80);
  // The start-up's own graph interactions come first.
  const auto before = world.forwarder().requests(start_graph_creation).size();
  const std::string refusal = R"({"error":{"code":"conflict","message":"busy"}})";
  const Json identified = {{"text", "draw it"}, {"inputId", "again-1"}};
  // The final 1 limits the refusal to one request, so the resend reaches the real graph server.
  world.forwarder().on(start_graph_creation, ScriptedAnswer::json(409, refusal), 1);
  const auto refused = world.send(80, identified);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, refusal);
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM interactions WHERE input_identity='again-1'"), Rows{"0"});

  // The same send again runs: bound to its graph node, past "submitted".
  const auto resent = world.send(80, identified);
  ASSERT_TRUE(resent);
  ASSERT_EQ(resent->status, 201) << resent->body;
  const Json answered = Json::parse(resent->body);
  EXPECT_TRUE(answered["graphNodeId"].is_number_integer()) << resent->body;
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM interactions WHERE input_identity='again-1' "
                              "AND graph_node_id IS NOT NULL"),
            Rows{"1"});
  // Two more requests than before: the refused one and the one that the resend made. A retry
  // hidden inside either send would raise the count.
  EXPECT_EQ(world.forwarder().requests(start_graph_creation).size(), before + 2);
}

// Without an inputId the refused message stays in the thread as a failed row, although the caller
// gets the same 409 and body as an identified send.
TEST(MessageStart, APlainSendsRefusedStartIsAnsweredAndRecordedAsFailed) {
  StartWorld world;
  world.thread(81);
  const std::string refusal = R"({"error":{"code":"conflict","message":"busy"}})";
  world.forwarder().on(start_graph_creation, ScriptedAnswer::json(409, refusal), 1);
  const auto refused = world.send(81, {{"text", "draw it"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, refusal);
  // In SQL a NULL operand makes the whole || result NULL, so the node id, which is expected to be
  // missing, is wrapped in COALESCE. The stored error is the refusal's JSON flattened to
  // "code=conflict message=busy".
  EXPECT_EQ(world.file().rows("SELECT completion_status||'|'||COALESCE(graph_node_id,'none')||'|'||completion_error "
                              "FROM interactions WHERE thread_id=81 AND sequence=1"),
            Rows{"failed|none|code=conflict message=busy"});
}

TEST(MessageStart, RunsBeyondTheCapacityWaitAndStartUnaskedAndARefusedIdentifiedOneIsDeleted) {
  // Sixteen runs hold their slots while their graph interactions are made.
  constexpr auto held_for = std::chrono::milliseconds(8'000);
  StartWorld world;
  world.thread(82);
  const auto before = world.forwarder().requests(start_graph_creation).size();
  // The real answer is kept and only delayed, so the sixteen interactions do exist in the graph
  // server. The limit of 16 leaves later requests undelayed.
  world.forwarder().rewrite(
      start_graph_creation,
      [held_for](const vostrek::testing::SeenRequest&, ScriptedAnswer real) {
        real.delay = held_for;
        return real;
      },
      16);
  // Declared after world because a future from std::async blocks in its destructor until the task
  // ends. If an assertion returns early, the senders finish while world still exists.
  std::vector<std::future<std::optional<RawResponse>>> holding;
  for (int i = 0; i < 16; ++i) {
    // Each send blocks for the held eight seconds, so each needs its own thread. The index is
    // captured by value because the loop goes on changing it.
    holding.push_back(std::async(std::launch::async, [&world, i] {
      return world.send(82, {{"text", "run " + std::to_string(i)}});
    }));
  }
  // Seeing all sixteen requests arrive proves that the slots are taken before the next message is
  // sent. Without this wait the seventeenth could win a slot and not be queued.
  ASSERT_EQ(world.forwarder().wait_for(start_graph_creation, before + 16, std::chrono::seconds(20)).size(),
            before + 16);

  // The seventeenth and the eighteenth (identified) wait, in that order;
  // the eighteenth's start will be refused.
  std::vector<std::string> waiting_ids;
  // These sends run one after the other on this thread, which fixes their order in the queue. Each
  // is answered 201 at once with the status "queued", not held until a slot is free.
  for (const Json& body :
       {Json{{"text", "the seventeenth"}}, Json{{"text", "the eighteenth"}, {"inputId", "late-1"}}}) {
    const auto queued = world.send(82, body);
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 201) << queued->body;
    const Json waiting = Json::parse(queued->body);
    EXPECT_EQ(waiting["completionStatus"], "queued");
    EXPECT_EQ(waiting["queueReason"], "capacity");
    waiting_ids.push_back(std::to_string(waiting["id"].get<std::int64_t>()));
  }
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM run_capacity_waits"), Rows{"2"});
  // Has to be installed before the held answers are released, since the waiting runs start as soon
  // as slots free up. It picks out the eighteenth by its text in the request body and passes other
  // answers through unchanged.
  world.forwarder().rewrite(start_graph_creation, [](const vostrek::testing::SeenRequest& seen, ScriptedAnswer real) {
    if (seen.body.find("the eighteenth") == std::string::npos) return real;
    return ScriptedAnswer::json(409, R"({"error":{"code":"conflict","message":"busy"}})");
  });

  for (auto& sent : holding) {
    const auto answer = sent.get();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 201) << answer->body;
    const Json started = Json::parse(answer->body);
    EXPECT_NE(started["completionStatus"], "queued");
    EXPECT_TRUE(started["graphNodeId"].is_number_integer()) << answer->body;
  }
  // The freed slots went to the waiting runs: the first was prepared
  // unasked, the refused identified one is gone again.
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        // The comparison yields 1 once the seventeenth has a node. Both conditions are polled
        // together because the two runs start in the background, with no request to wait on.
        return world.file().rows("SELECT graph_node_id IS NOT NULL FROM interactions WHERE id=" + waiting_ids[0]) ==
                   Rows{"1"} &&
               world.file().rows("SELECT count(*) FROM interactions WHERE id=" + waiting_ids[1]) == Rows{"0"};
      },
      std::chrono::seconds(20)))
      << ::testing::PrintToString(world.file().rows(
             "SELECT "
             "id||'|'||completion_status||'|'||COALESCE(graph_node_id,'none')||'|'||COALESCE(input_identity,'')||"
             "'|'||COALESCE(completion_error,'') FROM interactions WHERE id IN (" +
             waiting_ids[0] + "," + waiting_ids[1] + ")"))
      << world.server().process().read_stderr_to_end(std::chrono::milliseconds(500));
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM run_capacity_waits"), Rows{"0"});
  // The thread's time falls back to its newest remaining message.
  EXPECT_EQ(world.file().rows("SELECT updated_at=(SELECT created_at FROM interactions WHERE id=" + waiting_ids[0] +
                              ") FROM threads WHERE id=82"),
            Rows{"1"});
  // Sixteen held runs, the seventeenth and the eighteenth make 18 requests, so the refused start
  // was not tried again.
  EXPECT_EQ(world.forwarder().requests(start_graph_creation).size(), before + 18);
}

// The creationRequestId in the body ties the two calls together: repeating the same body after the
// crash must lead to the thread already written, not to a second one.
TEST(MessageStart, AKillDuringTheFirstMessagesAdmissionLeavesOneThreadThatTheReplayAnswers) {
  StartWorld world;
  const auto before = world.forwarder().requests(start_graph_creation).size();
  // The first message's graph interaction is held: its run is being admitted.
  world.forwarder().on(start_graph_creation, ScriptedAnswer::hung(), 1);
  const std::string body =
      R"({"initialMessage":"draw it","creationRequestId":"kill-1","harnessConfigurationName":"codex-basic"})";
  auto creating = std::async(std::launch::async, [&world, &body] {
    return world.server().request("POST", "/api/threads", {write_cookie, json_content}, body);
  });
  // Once the request has reached the forwarder, the thread row must already be in the database,
  // which the next check reads while the call is still open.
  ASSERT_EQ(world.forwarder().wait_for(start_graph_creation, before + 1, std::chrono::seconds(20)).size(), before + 1);
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM threads WHERE surface='conversation'"), Rows{"1"});

  // SIGKILL cannot be caught, so the server gets no chance to tidy up, and what the restarted
  // server knows of the call comes from what was stored.
  world.server().restart(SIGKILL);
  const auto lost = creating.get();
  // The call may end with no answer at all. The body is streamed only when the check fails, and
  // then lost is known to hold an answer.
  EXPECT_FALSE(lost && lost->status == 201) << lost->body;
  const auto threads = world.file().rows("SELECT id FROM threads WHERE surface='conversation'");
  ASSERT_EQ(threads.size(), 1U);

  // The replay finds the thread the killed call made and answers it.
  const auto replayed = world.server().request("POST", "/api/threads", {write_cookie, json_content}, body);
  ASSERT_TRUE(replayed);
  // Status 200 and not 201 tells the caller that the thread was found, not created.
  ASSERT_EQ(replayed->status, 200) << replayed->body;
  EXPECT_EQ(std::to_string(Json::parse(replayed->body)["id"].get<std::int64_t>()), threads.front());
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM threads WHERE surface='conversation'"), Rows{"1"});
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM interactions WHERE thread_id=" + threads.front()), Rows{"1"});
}

}  // namespace message_start_test
}  // namespace vostrek::app_server::testing
