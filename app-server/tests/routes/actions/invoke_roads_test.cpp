// Invoking an accepted invoke action end to end: the real graph server with
// a conversation authored for each test (its source interaction with or
// without a sealed completion contract), the app server against it through
// a forwarder that injects refusals, a harness stand-in that refuses every
// call (the run itself is not what these tests look at).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <csignal>
#include <future>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/composer.h"
#include "testing/eventually.h"
#include "testing/scripted_harness.h"
#include "testing/scripted_routes.h"

namespace vostrek::app_server::testing {
namespace invoke_roads_test {

using Json = nlohmann::json;
using Rows = std::vector<std::string>;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// The call that turns a reservation into a graph node. Tests script it at the forwarder to refuse,
// drop or hang, and count its requests there.
const ScriptedRoute prepare_route{"POST", "/api/control/durable-invocations/prepare"};

// A source interaction of thread `thread` on the graph server: accepted,
// with one invoke action on its node (reusable or not) and, when
// `sealed`, a completion contract sealed by initialising its current.
struct Source {
  // These four are ids on the graph server, while `row` below belongs to the app server's own
  // database. The two number spaces are separate and must not be mixed up when a path is built.
  std::int64_t interaction = 0, node = 0, layer = 0, action = 0;
  // The input action connected to the invoke action, when asked for.
  std::int64_t input = 0;
  // The product row of the source interaction.
  std::int64_t row = 0;
  // What the graph server itself reported once the source was submitted, whatever the forwarder is
  // later told to say.
  bool contract = false;
};

// Another interaction of the thread that shows the source's node in a
// layer of its own.
struct Presented {
  std::int64_t interaction = 0, layer = 0;
};

const ScriptedRoute canonical_route{"POST", "/api/control/input-action-occurrences/canonical"};

// Names one showing of an action. The same action shown in two layers makes two occurrences, and
// each can hold its own answer.
Json occurrence(std::int64_t interaction, std::int64_t layer, std::int64_t action) {
  return {{"presentingInteractionNodeId", interaction}, {"presentingLayerId", layer}, {"actionId", action}};
}

// The graph server's switches; every interaction it makes has its
// completion contract sealed.
const std::vector<std::string> sealing_graph = {"--temporal-schema-read", "--temporal-root-current-write",
                                                "--interaction-permissions"};

// The source's metadata as the graph server reports a source without a
// completion contract; every interaction it makes now has one.
const ScriptedRoute metadata_route{"GET", "/api/control/interactions/{id}"};
// Changes only what the app server sees through the forwarder; the graph server still holds the
// contract. Call it before the invocation whose metadata read it is meant to alter.
void without_contract(vostrek::testing::FailureForwarder& forwarder) {
  forwarder.rewrite(metadata_route, [](const vostrek::testing::SeenRequest&, ScriptedAnswer upstream) {
    Json body = Json::parse(upstream.body, nullptr, false);
    // Answers without the field, such as errors or bodies that are not JSON, pass through
    // untouched.
    if (body.is_object() && body.contains("hasCompletionContract")) {
      body["hasCompletionContract"] = false;
      upstream.body = body.dump();
    }
    return upstream;
  });
}

// One running set of servers for a test. Setup calls go straight to the graph server, the app
// server reaches it through the forwarder, and `file_` reads and edits the app server's database
// beside it. A test first authors a source, then scripts the forwarder or the harness, then
// invokes.
class RoadsWorld {
 public:
  explicit RoadsWorld(const std::vector<std::string>& graph_options)
      : graph_(graph_options),
        forwarder_(std::make_unique<vostrek::testing::FailureForwarder>(graph_.port())),
        catalog_(catalog_text({catalog_entry("codex-basic")})),
        server_(start_args()),
        file_(server_.folder().data()) {}

  RunningAppServer& server() { return server_; }
  ProductFile& file() { return file_; }
  vostrek::testing::FailureForwarder& forwarder() { return *forwarder_; }
  GraphServerProcess& graph() { return graph_; }
  vostrek::testing::ScriptedHarness& harness() { return harness_; }

  // The source authored in graph thread `thread`, and the product thread of
  // the same id with its accepted message bound to it; `with_input` adds a
  // single-select input action on the node, connected to the invoke action.
  std::optional<Source> source(std::int64_t thread, bool reusable, bool sealed, bool with_input = false) {
    // The token is chosen here and tied to the interaction, so the authoring calls below can act
    // as its agent. It carries the thread number, and present_again uses another prefix, so no two
    // interactions of a world share one.
    const std::string token = "agent-" + std::to_string(thread);
    const auto interaction = open_interaction(thread, "Make it", token);
    if (!interaction) return std::nullopt;
    Source out;
    out.interaction = *interaction;
    auto node = step("POST", "/api/graph/nodes", token,
                     {{"clientKey", "n"}, {"kind", "concept"}, {"icon", "box"}, {"title", "N"}, {"detail", "Shown."}});
    if (!node) return std::nullopt;
    out.node = node->at(Json::json_pointer("/node/id")).get<std::int64_t>();
    auto layer = step("POST", "/api/graph/layers", token, layer_of("l", out.node));
    if (!layer) return std::nullopt;
    // Each call needs the id the previous one returned: the layer places the node, the invoke
    // action names both, and the root action opens the layer. The steps can't be reordered.
    out.layer = layer->at(Json::json_pointer("/layer/id")).get<std::int64_t>();
    Json invoke = {{"clientKey", "go"}, {"sourceNodeId", out.node}, {"sourceLayerId", out.layer},
                   {"kind", "invoke"},  {"label", "Run"},           {"interactionText", "Run the report"}};
    if (reusable) invoke["reusable"] = true;
    if (with_input) {
      auto input = step("POST", "/api/graph/actions", token,
                        {{"clientKey", "ask"},
                         {"sourceNodeId", out.node},
                         {"sourceLayerId", out.layer},
                         {"kind", "input"},
                         {"label", "Pick"},
                         {"control", "single_select"},
                         {"prompt", "Pick one"},
                         {"options", {{{"key", "a"}, {"label", "A"}}, {{"key", "b"}, {"label", "B"}}}}});
      if (!input) return std::nullopt;
      out.input = input->at(Json::json_pointer("/action/id")).get<std::int64_t>();
      // The connection is made by naming the input's id in the invoke action, so the input has to
      // be created first.
      invoke["inputActionIds"] = {out.input};
    }
    auto action = step("POST", "/api/graph/actions", token, invoke);
    if (!action) return std::nullopt;
    out.action = action->at(Json::json_pointer("/action/id")).get<std::int64_t>();
    if (!open_from_root(token, out.interaction, out.layer)) return std::nullopt;
    // Revision 0 says that no transition has happened yet. This goes between the root action and
    // the submit; an unsealed source skips it and is submitted as it is.
    if (sealed && !step("POST", "/api/graph/current/transitions", token,
                        {{"expectedRevision", 0},
                         {"operationKey", "advance-1"},
                         {"transition", {{"kind", "advance"}, {"layerId", out.layer}}}})) {
      return std::nullopt;
    }
    if (!step("POST", "/api/graph/submit", token, {{"nodeId", out.interaction}})) return std::nullopt;
    // Asked of the graph server directly, so a rewrite set on the forwarder can't colour the
    // result.
    auto metadata = step("GET", "/api/control/interactions/" + std::to_string(out.interaction), std::nullopt);
    if (!metadata) return std::nullopt;
    out.contract = metadata->value("hasCompletionContract", false);
    // Makes the product rows first; the update then gives the thread a permission profile and the
    // one harness configuration that this world's catalog defines.
    file_.thread(thread, "1000", out.interaction);
    file_.exec("UPDATE threads SET permission_profile_id='ask',harness_configuration_name='codex-basic' WHERE id=" +
               std::to_string(thread));
    // Read once, here: the test's connection serves one thread at a time,
    // and invocations are sent from many.
    out.row = std::stoll(
        file_.rows("SELECT id FROM interactions WHERE sequence=0 AND thread_id=" + std::to_string(thread)).at(0));
    return out;
  }

  // A later interaction of graph thread `thread` whose own layer shows the
  // source's node, with the actions accepted on it.
  std::optional<Presented> present_again(std::int64_t thread, const Source& source) {
    // Reuses the node but makes a new interaction and a new layer, so an input on that node gets a
    // second occurrence with the same action id.
    const std::string token = "again-" + std::to_string(thread);
    const auto interaction = open_interaction(thread, "Again", token);
    if (!interaction) return std::nullopt;
    Presented out;
    out.interaction = *interaction;
    auto layer = step("POST", "/api/graph/layers", token, layer_of("again", source.node));
    if (!layer) return std::nullopt;
    out.layer = layer->at(Json::json_pointer("/layer/id")).get<std::int64_t>();
    if (!open_from_root(token, out.interaction, out.layer)) return std::nullopt;
    if (!step("POST", "/api/graph/submit", token, {{"nodeId", out.interaction}})) return std::nullopt;
    return out;
  }

  // The composer's commit of `value` at `at`; the answer's status.
  int commit(std::int64_t thread, const Json& at, const Json& value) {
    // Reads the current revision right before sending it, so commits made one after the other
    // don't conflict. With no draft yet there is no row and the expected revision is 0.
    const auto revision =
        file_.rows("SELECT revision FROM action_input_drafts WHERE thread_id=" + std::to_string(thread));
    const std::int64_t expected = revision.empty() ? 0 : std::stoll(revision[0]);
    const auto answer = server_.request(
        "PUT", "/api/threads/" + std::to_string(thread) + "/input-draft/attachments", {write_cookie, json_content},
        Json{{"occurrence", at}, {"value", value}, {"expectedRevision", expected}}.dump());
    // 0 means no answer came at all, which no HTTP status can be mistaken for.
    if (!answer) return 0;
    if (answer->status != 200 && failure.empty()) failure = "commit: " + answer->body;
    return answer->status;
  }
  // Throws when the thread has no draft, so commit something first.
  std::int64_t revision(std::int64_t thread) {
    return std::stoll(
        file_.rows("SELECT revision FROM action_input_drafts WHERE thread_id=" + std::to_string(thread)).at(0));
  }

  // The lines the server wrote on standard error since the last call.
  std::vector<std::string> error_lines() {
    // Each read waits up to 300 ms, and the loop ends at the first silence of that length. A call
    // therefore costs at least that wait, and it also serves to drain old lines before a step that
    // counts new ones.
    std::vector<std::string> lines;
    while (auto line = server_.process().read_stderr_line(std::chrono::milliseconds(300))) lines.push_back(*line);
    return lines;
  }

  // Without a key no header is sent at all, which differs from sending an empty one. Without a
  // body neither the content type nor any bytes go out. The path takes the product row of the
  // source but the graph's id of the action.
  std::optional<RawResponse> invoke(std::int64_t thread, const Source& source, std::optional<std::string> key,
                                    const std::optional<Json>& body = std::nullopt) {
    std::vector<std::string> headers = {write_cookie};
    if (key) headers.push_back("idempotency-key: " + *key);
    if (body) headers.push_back(json_content);
    return server_.request("POST",
                           "/api/threads/" + std::to_string(thread) + "/interactions/" + std::to_string(source.row) +
                               "/actions/" + std::to_string(source.action) + "/invoke",
                           headers, body ? body->dump() : std::string());
  }

  // Keeps the first failure only, since later ones tend to follow from it. Tests print it when an
  // authoring step or a commit fails.
  std::string failure;

 private:
  // A new interaction of graph thread `thread` whose agent holds `token`;
  // its node.
  std::optional<std::int64_t> open_interaction(std::int64_t thread, std::string_view text, const std::string& token) {
    // No capability is minted with the interaction; the next call registers the caller's own token
    // instead, so the test knows it without reading it from an answer.
    auto created = step("POST", "/api/control/interactions", std::nullopt,
                        {{"projectId", nullptr}, {"threadId", thread}, {"text", text}, {"mintCapability", false}});
    if (!created) return std::nullopt;
    const auto node = created->at(Json::json_pointer("/node/id")).get<std::int64_t>();
    if (!step("POST", "/api/control/capabilities", std::nullopt, {{"node", node}, {"graphToken", token}})) {
      return std::nullopt;
    }
    return node;
  }
  // A layer that shows `node` alone.
  static Json layer_of(std::string_view key, std::int64_t node) {
    return {
        {"clientKey", key},
        {"nodes", {node}},
        {"edges", Json::array()},
        {"layout",
         {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", node}, {"x", 0.5}, {"y", 0.5}}}}}}};
  }
  // The interaction's root action, opening `layer`.
  bool open_from_root(const std::string& token, std::int64_t interaction, std::int64_t layer) {
    // There is no source layer here, unlike the invoke action: this action hangs on the
    // interaction's own node.
    return step("POST", "/api/graph/actions", token,
                {{"clientKey", "root"},
                 {"sourceNodeId", interaction},
                 {"kind", "navigate"},
                 {"relation", "expand"},
                 {"label", "Open"},
                 {"targetLayerId", layer}})
        .has_value();
  }

  // Runs while the constructor is still initialising members, and reads the forwarder's address,
  // the harness port and the catalog path. Those three must stay declared ahead of `server_`.
  std::vector<std::string> start_args() const {
    auto args = runtime_args({forwarder_->url(), "http://127.0.0.1:" + std::to_string(harness_.port())}, catalog_.path);
    args.push_back("--allow-harness-override");
    return args;
  }

  // With a token the call is made as the agent, without one as control. A null body is sent as
  // empty text, as the metadata GET needs. Anything but a 200 ends in nullopt, so a caller can
  // stop at the first failed step.
  std::optional<Json> step(std::string_view method, const std::string& target, std::optional<std::string> token,
                           const Json& body = nullptr) {
    const std::string text = body.is_null() ? std::string() : body.dump();
    const auto answer = token ? graph_.call(method, target, *token, text) : graph_.control(method, target, text);
    if (!answer || answer->status != 200) {
      if (failure.empty())
        failure = target + ": " + (answer ? std::to_string(answer->status) + " " + answer->body : "");
      return std::nullopt;
    }
    Json value = Json::parse(answer->body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }

  // The order of these members is the start order: graph server, forwarder to its port, harness,
  // catalog, app server, and last the database, whose folder the app server provides. Destruction
  // runs backwards, so the app server goes away before the servers it talks to.
  GraphServerProcess graph_;
  std::unique_ptr<vostrek::testing::FailureForwarder> forwarder_;
  vostrek::testing::ScriptedHarness harness_;
  CatalogFile catalog_;
  RunningAppServer server_;
  ProductFile file_;
};

// No answer gives null and a body that is not JSON gives a discarded value. value() throws on
// both, so tests assert that an answer came before they look inside.
Json body_of(const std::optional<RawResponse>& answer) {
  if (!answer) return nullptr;
  return Json::parse(answer->body, nullptr, false);
}

TEST(InvokeRoads, ASingleUseActionIsInvokedOnceWhateverTheKey) {
  RoadsWorld world(sealing_graph);
  const auto source = world.source(71, false, false);
  ASSERT_TRUE(source) << world.failure;
  // The source is unsealed, yet the graph server reports a contract for it; without this rewrite
  // the test would take the road for sealed sources.
  without_contract(world.forwarder());
  const auto first = world.invoke(71, *source, "a");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201) << first->body;
  const Json created = body_of(first);
  EXPECT_EQ(created["created"], true);
  const auto result = created["invocation"]["resultInteractionId"];
  // Another key and no key at all both find the first call: 200 instead of 201, `created` false,
  // and the same result interaction.
  for (const std::optional<std::string>& key : {std::optional<std::string>("b"), std::optional<std::string>()}) {
    const auto again = world.invoke(71, *source, key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
    const Json replay = body_of(again);
    EXPECT_EQ(replay["created"], false);
    EXPECT_EQ(replay["invocation"]["resultInteractionId"], result);
  }
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM action_invocations"), Rows{"1"});
}

TEST(InvokeRoads, WithoutAContractReusableActionsAndUnknownActionsAreRefused) {
  RoadsWorld world(sealing_graph);
  const auto reusable = world.source(72, true, false);
  ASSERT_TRUE(reusable) << world.failure;
  without_contract(world.forwarder());
  const auto refused = world.invoke(72, *reusable, "k");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422) << refused->body;
  EXPECT_EQ(body_of(refused).value("error", ""),
            "reusable Invoke or connected inputs require a sealed source interaction");
  // Keeps the valid thread and source row and changes the action alone, so the refusal can only be
  // about the action.
  Source unknown = *reusable;
  unknown.action = 999999;
  const auto missing = world.invoke(72, unknown, "k");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422) << missing->body;
  EXPECT_EQ(body_of(missing).value("error", ""), "action is not part of this interaction's accepted graph");
}

TEST(InvokeRoads, UnderAContractTheKeyNamesOneReservation) {
  RoadsWorld world(sealing_graph);
  const auto source = world.source(73, true, true);
  ASSERT_TRUE(source) << world.failure;
  ASSERT_TRUE(source->contract);
  const auto first = world.invoke(73, *source, "k");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201) << first->body;
  const auto again = world.invoke(73, *source, "k");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(body_of(again)["invocation"]["resultInteractionId"], body_of(first)["invocation"]["resultInteractionId"]);
  // count(*) counts the reservations and count(column) those whose node was prepared. "1|1" means
  // that the second request added no row and that the one row is complete.
  EXPECT_EQ(world.file().rows("SELECT count(*)||'|'||count(prepared_graph_node_id) FROM action_invocations"),
            Rows{"1|1"});
  // The first call named no layer, so any layer other than the one it settled on counts as a
  // change. The key is known, and the answer is a refusal, not a replay.
  const auto moved = world.invoke(73, *source, "k", Json{{"presentingLayerId", source->layer + 1000}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 422) << moved->body;
  EXPECT_EQ(body_of(moved).value("error", ""), "Invocation presenting layer changed for the same key");
  // An overlong key, one of blanks only and the word legacy are refused alike, with one message
  // for all three.
  for (const std::string& key : {std::string(257, 'x'), std::string("   "), std::string("legacy")}) {
    const auto bad = world.invoke(73, *source, key);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 422) << bad->body;
    EXPECT_EQ(body_of(bad).value("error", ""), "Invalid native invocation reservation.");
  }
}

TEST(InvokeRoads, AGraphRefusalOfThePreparationIsFinalForItsKey) {
  RoadsWorld world(sealing_graph);
  const auto source = world.source(74, true, true);
  ASSERT_TRUE(source) << world.failure;
  const std::string refusal = R"({"error":{"code":"conflict","message":"no"}})";
  // Scripted for a single request. A second preparation would reach the real graph server and
  // could succeed, so the later refusal must come from what the app server stored.
  world.forwarder().on(prepare_route, ScriptedAnswer::json(409, refusal), 1);
  const auto refused = world.invoke(74, *source, "r");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  // The graph server's status and body come back unchanged.
  EXPECT_EQ(refused->body, refusal);
  EXPECT_EQ(world.file().rows("SELECT native_status FROM invocation_preparation_refusals"), Rows{"409"});
  // The reservation had already made the result interaction, sequence 1; it is closed as failed
  // and not left waiting.
  EXPECT_EQ(world.file().rows("SELECT completion_status FROM interactions WHERE sequence=1 AND thread_id=74"),
            Rows{"failed"});
  const auto again = world.invoke(74, *source, "r");
  // Answered with 422, not the stored 409: the key is spent, and only a new one can try again.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 422) << again->body;
  EXPECT_EQ(body_of(again).value("error", ""), "Rejected invocation preparation requires a fresh key");
}

// Clicks at once on one single-use action under a contract, each with a
// fresh key: one takes its call; every other meets the graph's refusal of
// a second call, and the race of two on one reservation is no fault of the
// store. Round after round, so that the race shows.
TEST(InvokeRoads, ManyClicksOnOneSingleUseActionTakeOneCallAndRefuseTheRest) {
  constexpr int rounds = 24;
  constexpr int clicks = 6;
  RoadsWorld world(sealing_graph);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Threads 200 to 223, one per round, let a single world serve all rounds while each starts
    // with an action nobody has used.
    const std::int64_t thread = 200 + round;
    const auto source = world.source(thread, false, true);
    ASSERT_TRUE(source) << world.failure;
    ASSERT_TRUE(source->contract);
    std::vector<std::future<std::optional<RawResponse>>> answers;
    for (int i = 0; i < clicks; ++i) {
      // std::launch::async is what makes the clicks overlap; a deferred task would run only at
      // get(), one after the other, and there would be no race.
      answers.push_back(std::async(std::launch::async,
                                   [&world, &source, thread] { return world.invoke(thread, *source, std::nullopt); }));
    }
    int taken = 0;
    std::set<std::int64_t> results;
    for (auto& answer : answers) {
      const auto got = answer.get();
      ASSERT_TRUE(got);
      const Json body = body_of(got);
      if (got->status == 201 || got->status == 200) {
        // A click that found the winner's reservation answers that call.
        taken += got->status == 201;
        results.insert(body["invocation"]["resultInteractionId"].get<std::int64_t>());
        continue;
      }
      EXPECT_EQ(got->status, 422) << got->body;
      EXPECT_NE(got->body.find("invoke_single_call_already_prepared"), std::string::npos) << got->body;
    }
    EXPECT_EQ(taken, 1);
    // Every click that got a success, whether 201 or 200, must name the same result interaction.
    EXPECT_EQ(results.size(), 1U);
    // Losing clicks may leave reservations behind, so rows are not counted here; what has to be
    // one is the number of rows with a prepared node in this round's thread.
    EXPECT_EQ(world.file().rows("SELECT count(prepared_graph_node_id) FROM action_invocations ai JOIN interactions "
                                "result ON result.id=ai.result_interaction_id WHERE result.thread_id=" +
                                std::to_string(thread)),
              Rows{"1"});
  }
  EXPECT_EQ(world.server().process().end_fault(), "");
}

TEST(InvokeRoads, ThreeDroppedPreparationsAreRetriedAndTheFourthPrepares) {
  RoadsWorld world(sealing_graph);
  const auto source = world.source(75, true, true);
  ASSERT_TRUE(source) << world.failure;
  // Three attempts find the forwarder's connection dropped.
  world.forwarder().on(prepare_route, ScriptedAnswer::dropped(), 3);
  const auto first = world.invoke(75, *source, "t");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201) << first->body;
  // The forwarder records dropped requests as well: three dropped and the one that got through
  // make 4.
  EXPECT_EQ(world.forwarder().requests(prepare_route).size(), 4U);
}

TEST(InvokeRoads, AReservationCutOffByKillBeforeItsPreparationIsPreparedByTheSameKeyAfterRestart) {
  RoadsWorld world(sealing_graph);
  const auto source = world.source(76, true, true);
  ASSERT_TRUE(source) << world.failure;
  // Holds the preparation open, so the kill falls in the gap between the stored reservation and
  // the graph server's answer.
  world.forwarder().on(prepare_route, ScriptedAnswer::hung(), 1);
  // The invocation can't return while its preparation hangs, so it runs on its own thread and the
  // test goes on.
  auto cut = std::async(std::launch::async, [&world, &source] { return world.invoke(76, *source, "kept"); });
  // Seeing the request arrive is the signal that the server has got as far as the gap; a sleep
  // would only guess at it.
  ASSERT_EQ(world.forwarder().wait_for(prepare_route, 1, std::chrono::seconds(30)).size(), 1U);
  // The reservation is committed before the graph server is asked.
  EXPECT_EQ(world.file().rows("SELECT invocation_key||'|'||COALESCE(prepared_graph_node_id,'none') FROM "
                              "action_invocations"),
            Rows{"kept|none"});
  // SIGKILL can't be handled, so the server gets no chance to tidy up and only what was committed
  // survives.
  world.server().restart(SIGKILL);
  // Only the end of the request matters; what a killed server answered, if anything, is not looked
  // at.
  cut.wait();
  const auto resumed = world.invoke(76, *source, "kept");
  ASSERT_TRUE(resumed);
  // 200 with `created` false, because the reservation from before the restart is found and
  // finished. Still one row, and its node is now filled in.
  ASSERT_EQ(resumed->status, 200) << resumed->body;
  const Json answer = body_of(resumed);
  EXPECT_EQ(answer["created"], false);
  EXPECT_EQ(world.file().rows("SELECT count(*)||'|'||count(prepared_graph_node_id) FROM action_invocations"),
            Rows{"1|1"});
  EXPECT_EQ(answer["invocation"]["resultInteractionId"].get<std::int64_t>(),
            std::stoll(world.file().rows("SELECT result_interaction_id FROM action_invocations").at(0)));
  // The run started: it left "not_started".
  EXPECT_NE(world.file().rows("SELECT completion_status FROM interactions WHERE sequence=1 AND thread_id=76").at(0),
            "not_started");
}

TEST(InvokeRoads, RunsOfOneNodeGoOneAtATimeInSequenceOrder) {
  constexpr int runs = 50;
  RoadsWorld world(sealing_graph);
  const auto source = world.source(77, true, true);
  ASSERT_TRUE(source) << world.failure;
  // Every completion call is refused after a short while; the first waits
  // until the test has looked at the queue behind it.
  std::promise<void> looked;
  std::shared_future<void> let_go = looked.get_future().share();
  // The handler runs for several requests at once if the server sends them so; `most` keeps the
  // highest number seen together and has to end at 1.
  std::atomic<int> in_flight{0}, most{0}, calls{0};
  std::mutex order_mutex;
  std::vector<std::int64_t> order;
  world.harness().on_held(vostrek::testing::harness_routes::complete, [&](const vostrek::testing::SeenRequest& seen) {
    const int now = ++in_flight;
    int seen_most = most.load();
    // A failed exchange loads the current maximum into seen_most, so the loop ends either when
    // this count is stored or when another thread has stored one at least as high.
    while (now > seen_most && !most.compare_exchange_weak(seen_most, now)) {
    }
    // Only the first call waits. The limit of 60 seconds lets the handler return even if the test
    // never gives the signal.
    if (calls++ == 0) let_go.wait_for(std::chrono::seconds(60));
    // Keeps each call open for a moment, so that a second run started too early would overlap and
    // be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Json body = Json::parse(seen.body, nullptr, false);
    {
      const std::lock_guard lock(order_mutex);
      // -1 marks a body without a readable node id; no invocation has that node, so the lookup
      // further down would fail on it.
      order.push_back(body.is_discarded() ? -1 : body.value(Json::json_pointer("/graph/nodeId"), std::int64_t{-1}));
    }
    --in_flight;
    // A refusal ends the run as failed, which frees the node for the next one and keeps the 50
    // runs short.
    return ScriptedAnswer::json(500, R"({"error":{"code":"refused","message":"refused"}})");
  });
  std::vector<std::future<std::optional<RawResponse>>> answers;
  for (int i = 0; i < runs; ++i) {
    answers.push_back(std::async(
        std::launch::async, [&world, &source, i] { return world.invoke(77, *source, "run-" + std::to_string(i)); }));
  }
  for (auto& answer : answers) {
    const auto got = answer.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 201) << got->body;
  }
  // All 50 requests are answered by now, but only one completion call has come in: it holds the
  // node and the other 49 are queued.
  ASSERT_TRUE(vostrek::testing::eventually([&] { return calls.load() == 1; }, std::chrono::seconds(60)));
  // Behind the holder every run waits for its node, not for capacity.
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM interactions WHERE thread_id=77 AND completion_status='queued'"),
            Rows{std::to_string(runs - 1)});
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM run_capacity_waits"), Rows{"0"});
  // One waiter is stopped outright, another given a stop request.
  const auto queued = world.file().rows(
      "SELECT id FROM interactions WHERE thread_id=77 AND completion_status='queued' ORDER BY sequence");
  ASSERT_GE(queued.size(), 4U);
  // The rows are in sequence order and [0] is next in line, so the two that are changed sit
  // further back and are still waiting when the holder is let go.
  world.file().exec("UPDATE interactions SET completion_status='stopped' WHERE id=" + queued[1]);
  world.file().exec("INSERT INTO interaction_stop_requests(interaction_id) VALUES (" + queued[2] + ")");
  looked.set_value();
  // sequence>0 leaves out the accepted source, which would otherwise make 51.
  const std::string settled =
      "SELECT count(*) FROM interactions WHERE thread_id=77 AND sequence>0 AND completion_status IN "
      "('failed','stopped','accepted')";
  ASSERT_TRUE(vostrek::testing::eventually([&] { return world.file().rows(settled) == Rows{std::to_string(runs)}; },
                                           std::chrono::seconds(240)))
      << world.file().rows(settled).at(0);
  EXPECT_EQ(most.load(), 1);
  // The two stopped waiters must never reach the harness: 50 runs less 2 give 48 calls.
  EXPECT_EQ(calls.load(), runs - 2);
  // The graph nodes were prepared as the requests came; the runs after the
  // first holder's went in sequence order.
  std::vector<std::int64_t> sequences;
  for (const std::int64_t node : order) {
    const auto sequence = world.file().rows(
        "SELECT result.sequence FROM action_invocations ai JOIN interactions result ON "
        "result.id=ai.result_interaction_id WHERE ai.prepared_graph_node_id=" +
        std::to_string(node));
    ASSERT_EQ(sequence.size(), 1U) << node;
    sequences.push_back(std::stoll(sequence[0]));
  }
  ASSERT_FALSE(sequences.empty());
  // The first entry is left out because the holder is whichever run got its node first, and that
  // need not be the lowest sequence; from the second on the order must rise.
  EXPECT_TRUE(std::is_sorted(sequences.begin() + 1, sequences.end()));
  EXPECT_EQ(world.file().rows("SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions "
                              "WHERE id=" +
                              queued[2]),
            Rows{"stopped|Stopped. Send a follow-up to continue."});
}

TEST(InvokeRoads, ConnectedInputsSubmitTheAnswerTheInvokedLayerPresents) {
  RoadsWorld world(sealing_graph);
  const auto source = world.source(78, true, true, true);
  ASSERT_TRUE(source) << world.failure;
  const auto elsewhere = world.present_again(78, *source);
  ASSERT_TRUE(elsewhere) << world.failure;
  // The same input answered where the invoke shows it and in another
  // interaction's layer, later by its commit epoch.
  const Json here = occurrence(source->interaction, source->layer, source->input);
  const Json there = occurrence(elsewhere->interaction, elsewhere->layer, source->input);
  ASSERT_EQ(world.commit(78, here, {{"selectedKeys", {"a"}}}), 200) << world.failure;
  ASSERT_EQ(world.commit(78, there, {{"selectedKeys", {"b"}}}), 200) << world.failure;
  // Writes the epochs straight into the database to get values and an order that real commits
  // would not give on demand. They are text, which is what allows "-1" and "+12".
  const auto epochs = [&](const std::string& at_here, const std::string& at_there) {
    world.file().exec("UPDATE action_input_attachments SET committed_at=CASE presenting_layer_id WHEN " +
                      std::to_string(source->layer) + " THEN '" + at_here + "' ELSE '" + at_there + "' END");
  };
  // A function and not a value, because commits and submissions move the revision on and each
  // request has to name the current one.
  const auto at_revision = [&] {
    return Json{{"inputDraftRevision", world.revision(78)}, {"presentingLayerId", source->layer}};
  };
  const auto left = [&] { return world.file().rows("SELECT presenting_layer_id FROM action_input_attachments"); };

  // A revision behind the draft's, an unreadable commit epoch, a hung
  // canonical read: refused before anything is reserved.
  const auto behind = world.invoke(78, *source, "behind", Json{{"inputDraftRevision", world.revision(78) - 1}});
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->status, 409) << behind->body;
  EXPECT_EQ(body_of(behind).value("code", ""), "input_draft_revision_conflict") << behind->body;
  // Only the answer in the invoked layer gets the bad epoch, and that alone refuses the whole
  // invocation.
  epochs("-1", "99");
  const auto unreadable = world.invoke(78, *source, "epoch", at_revision());
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 422) << unreadable->body;
  EXPECT_EQ(body_of(unreadable).value("error", ""), "Saved input occurrence has an invalid commit epoch");
  epochs("+12", "99");
  world.forwarder().on(canonical_route, ScriptedAnswer::hung(), 1);
  const auto hung = world.invoke(78, *source, "hung", at_revision());
  ASSERT_TRUE(hung);
  EXPECT_GE(hung->status, 500) << hung->body;
  // None of the three refusals left a reservation, and both answers are still in the draft.
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM action_invocations"), Rows{"0"});
  EXPECT_EQ(left().size(), 2U);

  // "+12" reads as 12; the answer presented in the invoked layer wins over
  // the later one elsewhere, and only it leaves the draft.
  const auto invoked = world.invoke(78, *source, "k", at_revision());
  ASSERT_TRUE(invoked);
  ASSERT_EQ(invoked->status, 201) << invoked->body;
  // What remains is the answer given elsewhere, so the one in the invoked layer was submitted
  // although 99 is later than 12.
  EXPECT_EQ(left(), Rows{std::to_string(elsewhere->layer)});

  // A 404 for the first candidate drops it and the other is submitted; the
  // composer's read held past its deadline leaves every answer ineligible.
  ASSERT_EQ(world.commit(78, here, {{"selectedKeys", {"a"}}}), 200) << world.failure;
  epochs("+12", "99");
  int asked = 0;
  world.forwarder().rewrite(canonical_route, [&asked](const vostrek::testing::SeenRequest& seen, ScriptedAnswer real) {
    const Json body = Json::parse(seen.body, nullptr, false);
    // Two kinds of read share this route. The composer's asks for consumer state and is hung; the
    // others belong to the submission, and of those only the first gets the 404.
    if (body.is_object() && body.value("includeConsumerState", false)) return ScriptedAnswer::hung();
    if (asked++ == 0) return ScriptedAnswer::json(404, R"({"error":{"code":"not_found","message":"gone"}})");
    return real;
  });
  // Drains what earlier steps wrote, so the count below covers this invocation alone.
  world.error_lines();
  const auto dropped = world.invoke(78, *source, "k2", at_revision());
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->status, 201) << dropped->body;
  // The answer in the invoked layer was tried first and got the 404; it stays in the draft, and
  // the one from elsewhere was submitted in its place.
  EXPECT_EQ(left(), Rows{std::to_string(source->layer)});
  const Json draft = body_of(dropped)["inputDraft"];
  ASSERT_TRUE(draft.is_object()) << dropped->body;
  ASSERT_EQ(draft["attachments"].size(), 1U) << dropped->body;
  // The invocation still succeeds with 201 when the composer's read times out; the answer left
  // over is merely reported as not eligible.
  for (const auto& attachment : draft["attachments"]) EXPECT_EQ(attachment["composerEligible"], false);
  const auto lines = world.error_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "committed input response projection unavailable: thread=78 reason=timed_out"),
            1)
      << ::testing::PrintToString(lines);
  // The rewrite holds a reference to `asked`, which is destroyed before `world`, so it is taken
  // off while both are alive.
  world.forwarder().reset(canonical_route);
}

}  // namespace invoke_roads_test
}  // namespace vostrek::app_server::testing
