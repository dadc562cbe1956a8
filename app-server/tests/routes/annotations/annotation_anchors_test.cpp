// The anchor check of a new annotation against the real graph server: a
// small conversation authored on it as its agents would, the product rows
// that name its turns written beside the app server, and the graph server
// reached through the failure forwarder for faults and rewritten closures.
// Every refusal leaves both annotation tables as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/runtime_options.h"
#include "routes/annotations/annotation_server.h"
#include "runtime/graph/control_conversation.h"
#include "testing/failure_forwarder.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing::annotation_fixture {
namespace annotation_anchors_test {

using runtime_control_conversation::Conversation;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedReply;
using vostrek::testing::ScriptedRoute;

// The refusal texts are compared byte for byte. nlohmann's default object sorts its keys, so
// "code" is written before "error" here, and the server's body has to have the same order and no
// spaces.
std::string invalid(std::string_view message) { return json{{"code", "invalid_input"}, {"error", message}}.dump(); }

// The authored conversation is made once and shared by the tests of the suite, which only read it.
// The forwarder, the app server and its product rows are new for each test, so a fault scripted in
// one test cannot reach the next.
class AnchorChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conversation_ = new Conversation();
    // The outcome is kept rather than checked here: SetUp asserts it, so each test fails with the
    // conversation's own failure text instead of running against half a graph.
    authored_ = conversation_->author();
  }
  static void TearDownTestSuite() {
    delete conversation_;
    conversation_ = nullptr;
  }

  // The order matters. The forwarder's address goes into the server's options, ProductFile opens
  // product.sqlite3 with creation turned off and so comes after the server start, and the session
  // needs the ids of threads that are already inserted.
  void SetUp() override {
    ASSERT_TRUE(authored_) << conversation_->failure;
    forwarder = std::make_unique<FailureForwarder>(conversation_->server.port());
    RuntimeOptions options{.graph_url = forwarder->url(), .harness_url = harness.url("/")};
    server = std::make_unique<AnnotationServer>(folder, true, runtime_args(options, catalog.path));
    file = std::make_unique<ProductFile>(folder);
    thread = file->thread();
    other = file->thread();
    const Conversation& c = *conversation_;
    // The stored completion output names the root layer as a JSON number: a first_layer of 12
    // gives {"rootLayer":{"layer":{"id":12}}}.
    output = R"({"rootLayer":{"layer":{"id":)" + std::to_string(c.first_layer) + "}}}";
    accepted = file->interaction(thread, "accepted", c.first, output);
    // Both threads belong to the session, so when an anchor names a turn of the other thread, the
    // refusal comes from the anchor check and not from the session.
    ASSERT_EQ(server->register_session(token, {thread, other}).status, 204);
  }

  // The argument is a graph node id, not the product's interaction id. The same path serves as the
  // forwarder's route and for asking the graph server directly.
  std::string closure_path(std::int64_t node) const {
    return "/api/control/interactions/" + std::to_string(node) + "/accepted-closure";
  }
  Answer create(const json& anchor) {
    return server->call("POST", annotations_of(thread), reviewer(token), json{{"anchor", anchor}, {"comment", "c"}});
  }
  // Created, or refused with nothing written.
  void expect(const json& anchor, int status, const std::string& body) {
    // Read anew on each call, because annotations created by earlier calls in the same test stay
    // in the tables.
    const auto before = file->annotation_rows();
    const auto answer = create(anchor);
    EXPECT_EQ(answer.status, status) << answer.body;
    if (status == 201) {
      EXPECT_EQ(answer.value()["anchor"], anchor);
      // annotation_rows lists both tables together, so one created annotation adds two entries:
      // its own row and its first revision.
      EXPECT_EQ(file->annotation_rows().size(), before.size() + 2);
      return;
    }
    EXPECT_EQ(answer.body, body);
    EXPECT_EQ(file->annotation_rows(), before);
  }

  static Conversation* conversation_;
  static bool authored_;
  vostrek::testing::StandInServer harness{[](const vostrek::testing::RecordedRequest&) {
    return ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  }};
  CatalogFile catalog{catalog_text({catalog_entry("codex-basic")})};
  std::unique_ptr<FailureForwarder> forwarder;
  // Members are destroyed in reverse order, so the product file closes first, then the server
  // ends, and only then do the folder and the forwarder it was using go away.
  AppFolder folder;
  std::unique_ptr<AnnotationServer> server;
  std::unique_ptr<ProductFile> file;
  const std::string token = token_of('g');
  std::int64_t thread = 0, other = 0, accepted = 0;
  std::string output;
};
Conversation* AnchorChecks::conversation_ = nullptr;
bool AnchorChecks::authored_ = false;

TEST_F(AnchorChecks, EachAnchorIsCheckedAgainstItsTurnAndTheTurnsAcceptedClosure) {
  const Conversation& c = *conversation_;
  // This turn has neither a graph node nor an output. It can still carry a turn anchor; only graph
  // subjects need an accepted turn.
  const std::int64_t failed = file->interaction(thread, "failed");
  // The output holds a usable root layer, so the absent graph node is the one thing left to
  // refuse.
  const std::int64_t no_node = file->interaction(thread, "accepted", std::nullopt, output);
  // A graph node names one interaction only; these fail before the graph
  // server is asked.
  const std::int64_t no_root = file->interaction(thread, "accepted", c.runner, std::nullopt);
  const std::int64_t text_root =
      file->interaction(thread, "accepted", c.asker, R"({"rootLayer":{"layer":{"id":"1"}}})");
  // A failed turn is no obstacle to a turn anchor, as the case with the failed turn of this thread
  // shows, so only its thread can cause the refusal.
  const std::int64_t foreign = file->interaction(other, "failed");
  auto layer = [](std::int64_t interaction, std::int64_t layer_id) {
    return json{{"kind", "layer"}, {"interactionId", interaction}, {"layerId", layer_id}};
  };
  // The turn and the presentation layer stay fixed. The cases change one of the other three ids at
  // a time, starting from the exact action, so each refusal points at a single wrong id.
  auto action = [&](std::int64_t source_layer, std::int64_t node, std::int64_t action_id) {
    return json{{"kind", "action"},
                {"interactionId", accepted},
                {"presentationLayerId", c.first_layer},
                {"sourceLayerId", source_layer},
                {"nodeId", node},
                {"actionId", action_id}};
  };
  const std::string not_member = invalid("annotation subject is not an accepted member of its layer");
  const std::string not_exact = invalid("action is not an exact accepted member of the presentation layer");
  struct Case {
    const char* name;
    json anchor;
    int status;
    std::string body;
  };
  // An empty body goes with 201, where expect compares the returned anchor instead. The refused
  // graph cases start from a value that is accepted elsewhere in the table and differ from it in
  // one respect, so keep that pairing when adding a row.
  const std::vector<Case> cases = {
      {"a thread anchor", {{"kind", "thread"}}, 201, ""},
      {"a turn anchor on a failed turn", {{"kind", "turn"}, {"interactionId", failed}}, 201, ""},
      {"a layer anchor on a failed turn", layer(failed, c.first_layer), 422,
       invalid("graph subjects require an accepted interaction")},
      {"a turn without a graph node", layer(no_node, c.first_layer), 422,
       invalid("accepted interaction has no graph identity")},
      {"a turn without a stored root", layer(no_root, c.first_layer), 422,
       invalid("accepted interaction has no resolved root layer")},
      {"a root layer id stored as text", layer(text_root, c.first_layer), 422,
       invalid("accepted interaction has no resolved root layer")},
      {"an interaction of another thread of the session",
       {{"kind", "turn"}, {"interactionId", foreign}},
       422,
       invalid("annotation interaction does not belong to this thread")},
      {"the root layer", layer(accepted, c.first_layer), 201, ""},
      {"a layer of another turn", layer(accepted, c.asker_layer), 422,
       invalid("annotation layer is unreachable from this turn's accepted root")},
      {"a node of the layer",
       {{"kind", "node"}, {"interactionId", accepted}, {"layerId", c.first_layer}, {"nodeId", c.first_node}},
       201,
       ""},
      {"a node outside the layer",
       {{"kind", "node"}, {"interactionId", accepted}, {"layerId", c.first_layer}, {"nodeId", c.first}},
       422,
       not_member},
      {"an edge the layer does not have",
       {{"kind", "edge"}, {"interactionId", accepted}, {"layerId", c.first_layer}, {"edgeId", 1}},
       422,
       not_member},
      {"the exact action", action(c.first_layer, c.first_node, c.pick), 201, ""},
      {"the action from another source layer", action(c.asker_layer, c.first_node, c.pick), 422, not_exact},
      {"the action from another source node", action(c.first_layer, c.first, c.pick), 422, not_exact},
      {"an action of another turn", action(c.first_layer, c.first_node, c.question), 422, not_exact},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    expect(one.anchor, one.status, one.body);
  }
}

// The scripted body has its code nested under "error", unlike the app server's own refusals, so an
// exact match proves that it was handed on and not rebuilt.
TEST_F(AnchorChecks, AGraphRefusalPassesThroughWithItsBodyAndAnyOtherFailureIs500) {
  const json layer = {{"kind", "layer"}, {"interactionId", accepted}, {"layerId", conversation_->first_layer}};
  const std::string refusal = R"({"error":{"code":"completion_not_found","message":"no accepted completion"}})";
  const ScriptedRoute route{"GET", closure_path(conversation_->first)};
  for (const unsigned status : {400u, 404u, 409u, 422u}) {
    SCOPED_TRACE(status);
    forwarder->reset(route);
    forwarder->on(route, ScriptedAnswer::json(status, refusal));
    expect(layer, static_cast<int>(status), refusal);
  }
  forwarder->reset(route);
  // The body is the same as in the loop, so the status alone decides: 400, 404, 409 and 422 pass
  // through, while 503 becomes a 500.
  forwarder->on(route, ScriptedAnswer::json(503, refusal));
  const auto before = file->annotation_rows();
  const auto unavailable = create(layer);
  EXPECT_EQ(unavailable.status, 500);
  EXPECT_FALSE(unavailable.value().contains("code")) << unavailable.body;
  EXPECT_EQ(file->annotation_rows(), before);

  // The real graph server refuses a node it has no accepted interaction for.
  const std::int64_t unknown = file->interaction(thread, "accepted", 987654, output);
  // The expected answer is taken from the graph server itself, around the forwarder, rather than
  // written down here. The 503 scripted above belongs to the path of another node, so it does not
  // touch this request.
  const auto direct = conversation_->server.control("GET", closure_path(987654));
  ASSERT_TRUE(direct);
  const auto relayed = create({{"kind", "layer"}, {"interactionId", unknown}, {"layerId", conversation_->first_layer}});
  // The same four statuses as in the loop. If the graph server answers with some other one, the
  // app server has to turn it into a 500.
  if (direct->status == 400 || direct->status == 404 || direct->status == 409 || direct->status == 422) {
    EXPECT_EQ(relayed.status, direct->status);
    EXPECT_EQ(relayed.value(), json::parse(direct->body));
  } else {
    EXPECT_EQ(relayed.status, 500) << relayed.body;
  }
}

TEST_F(AnchorChecks, AClosureOfAnotherTurnOrWithoutTheSourceLayerIsRefused) {
  const Conversation& c = *conversation_;
  const ScriptedRoute route{"GET", closure_path(c.first)};
  const json layer = {{"kind", "layer"}, {"interactionId", accepted}, {"layerId", c.first_layer}};
  const std::string mismatch = invalid("accepted graph closure does not match the product interaction");
  // The real closure is altered in one member per pass. The anchor is the root layer that is
  // accepted when the closure is untouched, so the altered member is what causes the refusal.
  for (const char* member : {"nodeId", "rootLayerId"}) {
    SCOPED_TRACE(member);
    forwarder->rewrite(route, [member, &c](const auto&, ScriptedAnswer real) {
      json body = json::parse(real.body);
      // The asker's node id serves as a plain wrong number for both members; as a rootLayerId it
      // only has to differ from the stored root layer.
      body[member] = c.asker;
      real.body = body.dump();
      return real;
    });
    expect(layer, 422, mismatch);
    forwarder->reset(route);
  }
  forwarder->rewrite(route, [](const auto&, ScriptedAnswer real) {
    json body = json::parse(real.body);
    for (auto& resolved : body["layers"]) {
      // The member is removed from the actions of every layer, the picked one included. The anchor
      // below is the exact action that otherwise gets 201, so an absent source layer must not be
      // read as the presentation layer.
      for (auto& one : resolved["actions"]) one.erase("sourceLayerId");
    }
    real.body = body.dump();
    return real;
  });
  expect({{"kind", "action"},
          {"interactionId", accepted},
          {"presentationLayerId", c.first_layer},
          {"sourceLayerId", c.first_layer},
          {"nodeId", c.first_node},
          {"actionId", c.pick}},
         422, invalid("action is not an exact accepted member of the presentation layer"));
}

// The closure read's 5 s deadline ends the request; the bound is loose,
// for a busy machine, and only catches a request that waits for good.
TEST_F(AnchorChecks, AHeldClosureRequestEndsIn500AtItsDeadline) {
  forwarder->on({"GET", closure_path(conversation_->first)}, ScriptedAnswer::hung());
  const auto before = file->annotation_rows();
  // The steady clock is not moved by changes of the system time, which could otherwise falsify the
  // measured wait.
  const auto started = std::chrono::steady_clock::now();
  const auto answer =
      create(json{{"kind", "layer"}, {"interactionId", accepted}, {"layerId", conversation_->first_layer}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_FALSE(answer.value().contains("code"));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(file->annotation_rows(), before);
}

// This server gets only the folder's required options and no graph address, so it has nowhere to
// read a closure from.
TEST(AnchorWithoutRuntime, AGraphSubjectNeedsTheRuntimeButAThreadOrTurnDoesNot) {
  AppFolder folder;
  AnnotationServer server(folder);
  ProductFile file(folder);
  const std::int64_t thread = file.thread();
  // The turn is accepted, has a graph node and has root layer 6, the very layer anchored below.
  // Nothing but the missing runtime is left to refuse it.
  const std::int64_t turn = file.interaction(thread, "accepted", 5, R"({"rootLayer":{"layer":{"id":6}}})");
  ASSERT_EQ(server.register_session(token_of('w'), {thread}).status, 204);
  auto create = [&](const json& anchor) {
    return server.call("POST", annotations_of(thread), reviewer(token_of('w')),
                       json{{"anchor", anchor}, {"comment", "c"}});
  };
  EXPECT_EQ(create({{"kind", "thread"}}).status, 201);
  EXPECT_EQ(create({{"kind", "turn"}, {"interactionId", turn}}).status, 201);
  const auto layer = create({{"kind", "layer"}, {"interactionId", turn}, {"layerId", 6}});
  EXPECT_EQ(layer.status, 422);
  EXPECT_EQ(layer.body, invalid("Pellinorvaste runtime is unavailable"));
}

}  // namespace annotation_anchors_test
}  // namespace vostrek::app_server::testing::annotation_fixture
