// The input actions of projected layers told whether they take an answer
// now, against a real graph server whose asker runs with a live question;
// the forwarder gives what the graph server would not (a child's refusal,
// silence).
#include "app_server/product/composer/layer_input_availability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/control_reads.h"
#include "product/composer/composer_fixture.h"

namespace layer_input_availability_test {

namespace conversation = vostrek::app_server::runtime_control_conversation;

namespace product = vostrek::app_server::product;
namespace conversation = app_server_composer_fixture::conversation;
namespace graph = vostrek::graph;
using namespace std::chrono_literals;
using nlohmann::json;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// The consumer state is read here. It is the fallback for when the presentation route says that
// the layer takes no live answers.
const ScriptedRoute canonical{"POST", "/api/control/input-action-occurrences/canonical"};
const ScriptedRoute presentation{"GET", "/api/control/interactions/{id}/live-answer-presentation/{layer}"};

// Each test hands a layer's JSON to told(), which runs the availability call on its own copy and
// returns what became of it. The rows tie two graph nodes to product messages, and the attempts
// stored for them decide whether a live question can be answered by this app server.
class LayerInputAvailabilityTest : public app_server_composer_fixture::ComposerGraphTest {
 protected:
  // The first message gets a finished attempt. The asker gets none, because the tests that need a
  // running one choose its epoch themselves.
  void SetUp() override {
    ComposerGraphTest::SetUp();
    first = interaction(thread_id, 1, "accepted", "graph_node_id", id(graph().first));
    attempt(first, "accepted");
    asker = interaction(thread_id, 2, "running", "graph_node_id", id(graph().asker));
  }

  // The positions matter: question_action() reads index 0, and the tests expect the navigate
  // action untouched at index 1.
  json asker_layer() const {
    return {{"layer", {{"id", graph().asker_layer}}},
            {"actions", {{{"id", graph().question}, {"kind", "input"}}, {{"id", 900}, {"kind", "navigate"}}}}};
  }
  json first_layer() const {
    return {{"layer", {{"id", graph().first_layer}}}, {"actions", {{{"id", graph().pick}, {"kind", "input"}}}}};
  }

  // The layer after the call, or the refusal's display text.
  json told(const vostrek::app_server::runtime::RuntimeClient* client, std::int64_t node, json layer,
            std::chrono::steady_clock::duration within = 5s, std::optional<std::int64_t> thread = std::nullopt) {
    // The layer parameter is a copy that the call edits in place, so the caller's JSON stays as it
    // was and can serve as the expected value. The time limit becomes a deadline here, just before
    // the call.
    auto done = conversation::run(product::project_layer_input_availability(
        *service, client, thread.value_or(thread_id), node, layer, std::chrono::steady_clock::now() + within));
    // A refusal comes back as a JSON string and not an object, so callers compare it with a string
    // or check is_object() first.
    if (!done) return done.error().display();
    return layer;
  }
  // Uses at(), which throws when told() gave a refusal string, so a refusal ends the test and is
  // not mistaken for an empty action.
  json question_action(const json& layer) const { return layer.at("actions").at(0); }

  std::int64_t first = 0;
  std::int64_t asker = 0;
};

TEST_F(LayerInputAvailabilityTest, LayersWithoutAnInputActionAreLeftAsTheyAre) {
  // Carries no scripts; it is there to show that no request was made.
  FailureForwarder forwarder(graph().server.port());
  const auto client = conversation::client_on(forwarder.port());
  const json navigate = {{"layer", {{"id", graph().asker_layer}}},
                         {"actions", {{{"id", 1}, {"kind", "navigate"}}, {{"id", 2}, {"kind", "invoke"}}}}};
  // A layer with no actions member at all has to pass as well, without one being added.
  const json bare = {{"layer", {{"id", graph().asker_layer}}}};
  EXPECT_EQ(told(&client, graph().asker, navigate), navigate);
  EXPECT_EQ(told(&client, graph().asker, bare), bare);
  // Not even the thread is read.
  EXPECT_EQ(told(&client, graph().asker, navigate, 5s, 4040), navigate);
  EXPECT_TRUE(forwarder.requests().empty());
}

// The running asker shows its question as open; whether this app server
// may answer it is the stored epoch's match with the page's.
TEST_F(LayerInputAvailabilityTest, AnOpenQuestionFollowsTheAttemptsEpoch) {
  const auto client = direct();
  struct Case {
    const char* name;
    std::string epoch;
    bool held;
  };
  // The epoch is held as SQL text because attempt() pastes its values into the statement; "NULL"
  // thus becomes a real null. The casts are for id(), which takes a signed number.
  const std::vector<Case> cases = {{"the page's epoch", id(static_cast<std::int64_t>(graph().asker_epoch)), true},
                                   {"another epoch", id(static_cast<std::int64_t>(graph().asker_epoch) + 5), false},
                                   {"no epoch", "NULL", false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The attempt helper numbers each attempt 1, so the previous row's attempt is removed and the
    // asker has one attempt at a time.
    exec("DELETE FROM interaction_attempts WHERE interaction_id=" + id(asker));
    const auto running = attempt(asker, "running", "live_answer_authority_epoch", row.epoch);
    const json layer = told(&client, graph().asker, asker_layer());
    ASSERT_TRUE(layer.is_object()) << layer;
    const json action = question_action(layer);
    const json live = action.at("liveInput");
    // With the page at epoch E, a stored E gives this attempt's id and eligible true. A stored E +
    // 5 or null gives a null id, eligible false and unavailable true, while authorityEpoch still
    // shows the page's E.
    EXPECT_EQ(live.at("attemptId"), row.held ? json(running) : json(nullptr));
    EXPECT_EQ(live.at("authorityEpoch"), graph().asker_epoch);
    EXPECT_EQ(live.at("eligible"), row.held);
    EXPECT_EQ(live.at("unavailable"), !row.held);
    EXPECT_EQ(live.at("receipt"), nullptr);
    // The number itself is the graph server's, so its kind is checked and not its value.
    EXPECT_TRUE(live.at("currentRevision").is_number_unsigned());
    EXPECT_EQ(action.at("inputCanAcceptAnswer"), row.held);
    // Members in name order, and the navigate action untouched.
    EXPECT_EQ(live.dump().substr(0, 13), R"({"attemptId":)");
    EXPECT_EQ(layer.at("actions").at(1), (json{{"id", 900}, {"kind", "navigate"}}));
  }
}

// Without a live state (a child, a thread without live answers, an
// imported thread) the consumer state's "editable" decides, or false.
TEST_F(LayerInputAvailabilityTest, WithoutLiveAnswersTheConsumerStateDecides) {
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> presentation;
    std::optional<ScriptedAnswer> consumer;
    bool accepts;
    std::size_t presentations;
    std::size_t consumers;
  };
  // An empty consumer leaves that request to the real graph server, which still calls the answer
  // editable. The second row has composerEligible true and editable false and comes out false, so
  // editable decides here, unlike in the choice of answers to send. A failed consumer state also
  // means false and does not refuse the call.
  const std::vector<Case> cases = {
      {"a child completion", ScriptedAnswer::json(409, R"({"error":{"code":"live_answer_root_only"}})"), std::nullopt,
       true, 1, 1},
      {"an answer no longer editable", ScriptedAnswer::json(409, R"({"error":{"code":"live_answer_root_only"}})"),
       ScriptedAnswer::json(200, R"({"composerEligible":true,"editable":false})"), false, 1, 1},
      {"a consumer state that fails", ScriptedAnswer::json(409, R"({"error":{"code":"live_answer_root_only"}})"),
       ScriptedAnswer::json(500, "{}"), false, 1, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FailureForwarder forwarder(graph().server.port());
    // A route without a script goes on to the graph server behind the forwarder.
    if (row.presentation) forwarder.on(presentation, *row.presentation);
    if (row.consumer) forwarder.on(canonical, *row.consumer);
    const auto client = conversation::client_on(forwarder.port());
    json layer = first_layer();
    // Planted to show that an old live state is removed: the expected action below has no
    // liveInput member.
    layer["actions"][0]["liveInput"] = "stale";
    const json after = told(&client, graph().first, layer);
    EXPECT_EQ(question_action(after),
              (json{{"id", graph().pick}, {"kind", "input"}, {"inputCanAcceptAnswer", row.accepts}}));
    // One request on each route: the presentation is asked, and its refusal leads to the consumer
    // state.
    EXPECT_EQ(forwarder.requests(presentation).size(), row.presentations);
    EXPECT_EQ(forwarder.requests(canonical).size(), row.consumers);
  }
}

TEST_F(LayerInputAvailabilityTest, WhatIsNotAskedAtAll) {
  FailureForwarder forwarder(graph().server.port());
  const auto client = conversation::client_on(forwarder.port());
  // The action is told false but gets no liveInput, unlike when a live state was asked for and
  // failed.
  const json refused = {{"id", graph().pick}, {"kind", "input"}, {"inputCanAcceptAnswer", false}};
  // No layer id: nothing can be asked.
  json no_id = first_layer();
  // The input action stays in place, so the call does have something to tell; what it lacks is the
  // layer to ask about.
  no_id["layer"].erase("id");
  EXPECT_EQ(question_action(told(&client, graph().first, no_id)), refused);
  // No runtime.
  EXPECT_EQ(question_action(told(nullptr, graph().first, first_layer())), refused);
  // An imported thread.
  exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at,"
      "published_at) VALUES ('import-1','00',1,'{}','{}','published','1000','9000')");
  const auto imported = thread("imported", "conversation_import_id", "'import-1'");
  // Node 5555 is this test's own number. The imported thread is settled from the product database,
  // so the graph server is not asked about it.
  const auto message = interaction(imported, 1, "accepted", "graph_node_id", "5555");
  attempt(message, "accepted");
  EXPECT_EQ(question_action(told(&client, 5555, first_layer(), 5s, imported)), refused);
  EXPECT_TRUE(forwarder.requests().empty());
  // A thread that is not there.
  EXPECT_EQ(told(&client, graph().first, first_layer(), 5s, 4040), json("not found: thread 4040"));
}

// A presentation that fails or passes the deadline reduces every input
// action's live state; no consumer state is asked.
TEST_F(LayerInputAvailabilityTest, AnUnavailableLiveStateReducesEveryInputAction) {
  // The epoch matches the page's, so the question would be open to this app server if the
  // presentation arrived. The reduced state can then come just from the answers scripted below.
  attempt(asker, "running", "live_answer_authority_epoch", id(static_cast<std::int64_t>(graph().asker_epoch)));
  struct Case {
    const char* name;
    ScriptedAnswer answer;
  };
  // The last row has the same 409 status as a child's refusal but another code. It counts as a
  // failure, so it is the code and not the status that leads to the consumer state.
  const std::vector<Case> cases = {{"silence past the deadline", ScriptedAnswer::hung()},
                                   {"a server failure", ScriptedAnswer::json(500, "{}")},
                                   {"another refusal", ScriptedAnswer::json(409, R"({"error":{"code":"other"}})")}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FailureForwarder forwarder(graph().server.port());
    forwarder.on(presentation, row.answer);
    const auto client = conversation::client_on(forwarder.port());
    json layer = asker_layer();
    // A second input action, at index 2 behind the question and the navigate action, shows that
    // the failure reaches beyond the first one.
    layer["actions"].push_back({{"id", 901}, {"kind", "input"}});
    const auto started = std::chrono::steady_clock::now();
    const json after = told(&client, graph().asker, layer, 300ms);
    // Well above the 300 ms given to the call, yet low enough to catch one that goes on waiting
    // for the silent server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Compared as a whole, so a reduced state may not carry an attempt id, an epoch or a revision.
    const json reduced = {{"eligible", false}, {"receipt", nullptr}, {"unavailable", true}};
    for (const std::size_t at : {0u, 2u}) {
      EXPECT_EQ(after.at("actions").at(at).at("liveInput"), reduced);
      EXPECT_EQ(after.at("actions").at(at).at("inputCanAcceptAnswer"), false);
    }
    // A live state that failed is not the same as having none: falling back to the consumer state
    // here could report an answer as acceptable while the live state is unknown.
    EXPECT_EQ(forwarder.requests(canonical).size(), 0u);
  }
}

// Answered live in this layer: the receipt and its attempt stay on the
// action, whether or not it is still open.
TEST_F(LayerInputAvailabilityTest, ALiveAnswerGivenStaysOnItsAction) {
  // The answer is kept by the graph server that the whole suite shares. The test of the open
  // question expects a null receipt there, so it has to run before this one.
  const auto running =
      attempt(asker, "running", "live_answer_authority_epoch", id(static_cast<std::int64_t>(graph().asker_epoch)));
  const auto client = direct();
  // Names the running attempt together with the page's epoch, the pair that made the question
  // eligible in the earlier test. The operation key is chosen here and is looked for in the
  // receipt below.
  const graph::LiveAnswerRequest request{
      .attempt_id = running,
      .authority_epoch = graph().asker_epoch,
      .expected_revision = 1,
      .operation_key = "availability-answer",
      .occurrence = {.presenting_interaction_node_id = graph::NodeId::unchecked(graph().asker),
                     .presenting_layer_id = graph::LayerId::unchecked(graph().asker_layer),
                     .action_id = graph::ActionId::unchecked(graph().question)},
      .value = graph::SubmittedInputValue::text("Yes")};
  auto stored = conversation::run(vostrek::app_server::runtime::accept_live_answer(
      client, graph::NodeId::unchecked(graph().asker), graph::ThreadId::unchecked(70), request));
  // Stops here on a refusal, since the stored answer's sequence is read further down.
  ASSERT_TRUE(stored) << stored.error().to_string();
  const json live = question_action(told(&client, graph().asker, asker_layer())).at("liveInput");
  // The layer is projected afresh after the answer was stored. The attempt id and the receipt's
  // sequence must match what was sent and returned, which ties the receipt to this very answer.
  EXPECT_EQ(live.at("attemptId"), running);
  EXPECT_EQ(live.at("receipt").at("operationKey"), "availability-answer");
  EXPECT_EQ(live.at("receipt").at("sequence"), stored->sequence);
}

}  // namespace layer_input_availability_test
