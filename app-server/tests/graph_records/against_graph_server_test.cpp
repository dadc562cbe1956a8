// The graph records against the real graph server: one conversation is
// authored over HTTP (interactions with contexts and submitted inputs, a
// layer with nodes, an edge, a navigate and input actions under a bound
// graph token, a live question answered, a durable invocation, a stop by
// trusted control, a personal presentation attached), every control answer
// is read the way the app server reads it (the body parsed into a value,
// then the record read from that value) and every record that the app
// server passes on is written back and compared with the graph server's
// bytes. The requests the app server sends are written with the same
// records' writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/context.h"
#include "graph/model/conversation_snapshot.h"
#include "graph/model/current.h"
#include "graph/model/input.h"
#include "graph/model/interaction_input.h"
#include "graph/model/invocation.h"
#include "graph/model/layer.h"
#include "graph/model/live_answer.h"
#include "graph/model/node.h"
#include "graph/model/personal_presentation.h"
#include "graph_records/graph_server_process.h"
#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::app_server::graph_records_against_graph_server_test {

// An answer of the app server's own that passes an invocation snapshot on.
struct PassedOn {
  // Left empty, the member is dropped from the written object, so PassedOn{} is written as {} and
  // not with a null.
  std::optional<graph::InvocationGraphSnapshot> native_invocation;
};

}  // namespace vostrek::app_server::graph_records_against_graph_server_test

namespace vostrek::json {

// A template can only be specialized in a namespace that encloses it, so the test's namespace
// closes after PassedOn and opens again below. The specialization must also stand before the first
// use of PassedOn with a writer.
template <>
struct Shape<app_server::graph_records_against_graph_server_test::PassedOn> {
  using T = app_server::graph_records_against_graph_server_test::PassedOn;
  static constexpr std::string_view name = "PassedOn";
  // The two functions given to json::with take over the reading and writing of this one member.
  // That lets the snapshot keep its own written form inside a record that is otherwise written
  // through its Shape.
  static constexpr auto members = json::members(json::optional(
      "nativeInvocation", &T::native_invocation, json::omit,
      json::with(&graph::conversation_snapshot::read_passed_on, &graph::conversation_snapshot::write_passed_on)));
};

}  // namespace vostrek::json

namespace vostrek::app_server {
namespace graph_records_against_graph_server_test {

using Json = nlohmann::json;
using testing::GraphServerProcess;

// The largest signed 64-bit value, 2^63 - 1. It has to travel as an integer: the nearest double is
// 9223372036854775808, one too high for the type.
constexpr std::int64_t profile_thread = 9223372036854775807;

// Quotes and escapes a text for the request bodies that are joined from pieces by hand;
// json_string("a\"b") gives "a\"b" with its quotes and backslash. The dump throws on text that is
// not valid UTF-8.
std::string json_string(std::string_view text) { return Json(std::string(text)).dump(); }

// A record read as the runtime client reads it: from the parsed value,
// under the app side's reading rules.
// Reading the same bytes as text must give the same record (compared in
// its written form: not every record has an equality).
template <class T>
T read_answer(const Json& value) {
  // Errors come back in the result and are not thrown, so a record that cannot be read is reported
  // together with the value that caused it.
  auto from_value = json::read_value<T>(value, json::Profile::app);
  if (!from_value) {
    // The function returns a value, so the ASSERT macros, which need a void function, cannot be
    // used here. The failure is recorded and an empty record returned; the caller goes on and its
    // own comparisons may then fail as well. This is why T must be default constructible.
    ADD_FAILURE() << "reading " << value.dump() << ": " << from_value.error().message;
    return T{};
  }
  // The text is the dump of the parsed value, not the body as it came, and nlohmann::json keeps
  // object members sorted by name. An answer whose members came in a record's order is thus read
  // here in sorted order, and must still give the same record.
  auto from_text = json::read_text<T>(value.dump(), json::Profile::app);
  if (!from_text) {
    ADD_FAILURE() << "reading the text " << value.dump() << ": " << from_text.error().message_with_position();
  } else {
    // Both sides go through the same writer, so this compares the two readings with each other.
    // The comparison with the graph server's bytes is left to the cases.
    EXPECT_EQ(json::write_text(*from_text), json::write_text(*from_value));
  }
  return std::move(*from_value);
}

// The graph server writes some answers from a generic value (members sorted
// at every depth); for those the written record is compared in that form.
template <class T>
std::string sorted(const T& record) {
  // The record is turned into a generic value first, because write_text keeps the order of the
  // record's own members while an object value is dumped in name order. Members written as node,
  // graphToken would come out here as graphToken, node.
  return json::to_value(record).dump();
}

// What one step of the conversation answered.
struct Answer {
  // The body is kept beside its parsed value because parsing loses the order in which the members
  // were sent. Byte comparisons use the body, and lookups of ids and members use the value.
  int status = 0;
  std::string body;
  Json value;
};

// The conversation, authored once for all cases of the suite.
class Conversation {
 public:
  // The server belongs to the conversation and lives as long as it does. Nothing is authored here:
  // a failed start is seen only when author() looks at the port.
  Conversation()
      : server({"--temporal-schema-read", "--temporal-root-current-write", "--temporal-projection-ui",
                "--interaction-permissions"}) {}

  // Still needed after authoring, since the capability case sends new requests to it.
  GraphServerProcess server;
  // Keyed by step name, so a second step under the same name would replace the first answer.
  // Lookups use at(), which throws for a name that was not kept.
  std::map<std::string, Answer> answers;
  std::string failure;  // the first step that did not answer as expected

  // The interactions and the ids the cases name.
  std::int64_t first = 0, first_node = 0, second_node = 0, answer_layer = 0, pick = 0;
  std::int64_t asker = 0, asker_layer = 0, question = 0;
  std::int64_t asked = 0, runner = 0, child = 0, attached = 0, version = 0;
  // Sent as the input identity of asked.create and expected back as the attempt key of its input
  // child.
  std::string asked_identity = "attempt-1";
  // Set in author() from the text and the submitted inputs of asked.create, then expected back as
  // the authority digest of its input child.
  std::string asked_digest;

  // Runs the steps in order and returns false at the first one that fails, with the reason in
  // `failure`. Later steps take their ids, epochs and digests from earlier answers, so steps can
  // be moved only when what they read is already there. It is meant for one run on a fresh server:
  // the expected revisions start from 0.
  bool author();

 private:
  // Keeps the answer under `name`; false when it is not `status` or not JSON.
  bool step(const std::string& name, std::string_view method, const std::string& target,
            std::optional<std::string_view> token, const std::string& body = {}, int status = 200) {
    // The presence of a token decides the way in: with one the request goes through call() as the
    // holder of that graph token, with nullopt it goes through control(). An empty token is not
    // the same as nullopt and would still take the first way.
    const auto answer = token ? server.call(method, target, *token, body) : server.control(method, target, body);
    if (!answer) return fail(name + ": no answer");
    Answer kept{.status = answer->status, .body = answer->body};
    if (answer->status != status) return fail(name + ": " + std::to_string(answer->status) + " " + answer->body);
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the next
    // line turns into an ordinary failure of the step.
    kept.value = Json::parse(answer->body, nullptr, false);
    if (kept.value.is_discarded()) return fail(name + ": not JSON: " + answer->body);
    // Stored only after the status and the parse have been checked, so each entry in the map is an
    // answer with the expected status and a usable value.
    answers[name] = std::move(kept);
    return true;
  }
  bool fail(std::string why) {
    // Only the first reason is kept, since a later one could be just its consequence. The result
    // is always false, so a caller can return the call itself.
    if (failure.empty()) failure = std::move(why);
    return false;
  }
  std::int64_t id_at(const std::string& name, std::string_view pointer) const {
    // Takes a JSON pointer: "/node/id" on {"node":{"id":5}} gives 5. A missing answer or path
    // throws, so this may be called only after the named step has succeeded and for a member that
    // its answer has.
    return answers.at(name).value.at(Json::json_pointer(std::string(pointer))).get<std::int64_t>();
  }
  // A step under a graph token, with the dumped value as its body. What it authors belongs to the
  // interaction that the token was bound to with mint().
  bool graph(const std::string& name, const std::string& target, std::string_view token, const Json& body) {
    return step(name, "POST", target, token, body.dump());
  }
  // Interactions are created through trusted control, without a token. The callers pass
  // mintCapability as false and bind a token of their own choosing afterwards, where they need
  // one.
  bool create(const std::string& name, const Json& body) {
    return step(name, "POST", "/api/control/interactions", std::nullopt, body.dump());
  }
  bool mint(std::int64_t interaction, std::string_view token) {
    // The answer is kept under the token's name, such as "mint agent-asker", because the live
    // answer below needs the authority epoch from it.
    return step("mint " + std::string(token), "POST", "/api/control/capabilities", std::nullopt,
                Json{{"node", interaction}, {"graphToken", token}}.dump());
  }
  // Takes pairs of node id and x, and puts each node at height 0.5. For {{4, 0.25}, {5, 0.75}} the
  // placements are node 4 at (0.25, 0.5) and node 5 at (0.75, 0.5). The array is made explicitly,
  // so that an empty list still gives [] and not null.
  static Json layout(const std::vector<std::pair<std::int64_t, double>>& placements) {
    Json out{{"version", 1}, {"edgeShape", "straight"}, {"placements", Json::array()}};
    for (const auto& [node, x] : placements) out["placements"].push_back({{"nodeId", node}, {"x", x}, {"y", 0.5}});
    return out;
  }
};

bool Conversation::author() {
  // Port 0 stands for a server that is not running. Its standard error goes into the reason, as
  // there is no answer to show.
  if (server.port() == 0) return fail("the graph server did not start: " + server.standard_error());

  // A first answer: two nodes joined by an edge in one layer, a question of
  // each kind on them, and the root action that expands into the layer.
  if (!create("first.create", {{"projectId", 7}, {"threadId", 70}, {"text", "Draw it"}, {"mintCapability", false}}))
    return false;
  first = id_at("first.create", "/node/id");
  if (!mint(first, "agent-first")) return false;
  if (!graph("first.node", "/api/graph/nodes", "agent-first",
             {{"clientKey", "first"}, {"kind", "concept"}, {"icon", "box"}, {"title", "First"}, {"detail", "One."}}))
    return false;
  first_node = id_at("first.node", "/node/id");
  if (!graph(
          "second.node", "/api/graph/nodes", "agent-first",
          {{"clientKey", "second"}, {"kind", "concept"}, {"icon", "compass"}, {"title", "Second"}, {"detail", "Two."}}))
    return false;
  second_node = id_at("second.node", "/node/id");
  // An edge names its two nodes by id, so both must exist first; the layer below then names the
  // edge in the same way.
  if (!graph("first.edge", "/api/graph/edges", "agent-first",
             {{"clientKey", "link"}, {"endpoints", {first_node, second_node}}}))
    return false;
  if (!graph("first.layer", "/api/graph/layers", "agent-first",
             {{"clientKey", "answer"},
              {"nodes", {first_node, second_node}},
              {"edges", {id_at("first.edge", "/edge/id")}},
              {"layout", layout({{first_node, 0.25}, {second_node, 0.75}})}}))
    return false;
  answer_layer = id_at("first.layer", "/layer/id");
  // The submitted input of asked.create repeats this control, prompt and options list, with b
  // before a. A change to one of them here must be made in that draft too.
  if (!graph("first.pick", "/api/graph/actions", "agent-first",
             {{"clientKey", "pick"},
              {"sourceNodeId", first_node},
              {"sourceLayerId", answer_layer},
              {"kind", "input"},
              {"label", "Pick"},
              {"control", "single_select"},
              {"prompt", "Pick one"},
              {"options", {{{"key", "b"}, {"label", "B"}}, {{"key", "a"}, {"label", "A"}}}}}))
    return false;
  pick = id_at("first.pick", "/action/id");
  // Its id is not needed later, but it counts: together with "pick" it makes the two actions that
  // the closure case expects in the layer.
  if (!graph("first.say", "/api/graph/actions", "agent-first",
             {{"clientKey", "say"},
              {"sourceNodeId", second_node},
              {"sourceLayerId", answer_layer},
              {"kind", "input"},
              {"label", "Say"},
              {"control", "text"},
              {"prompt", "Say it"}}))
    return false;
  // The source is the interaction's own node, which stands in no layer, so there is no
  // sourceLayerId as there is for the two input actions. The closure gives this action back as its
  // root action, apart from the actions of the layer.
  if (!graph("first.root", "/api/graph/actions", "agent-first",
             {{"clientKey", "root"},
              {"sourceNodeId", first},
              {"kind", "navigate"},
              {"relation", "expand"},
              {"label", "Open"},
              {"variant", "pill"},
              {"icon", "compass"},
              {"targetLayerId", answer_layer}}))
    return false;
  // Comes after everything that belongs to the answer. The later reads of the output and the
  // closure, and the accepted state expected of the first node, rest on this step.
  if (!graph("first.submit", "/api/graph/submit", "agent-first", {{"nodeId", first}})) return false;

  // A live question: a completion that shows its question as its current
  // layer, answered through trusted control with a request written by the
  // records' writer.
  if (!create("asker.create", {{"projectId", 7}, {"threadId", 70}, {"text", "Ask me"}, {"mintCapability", false}}))
    return false;
  asker = id_at("asker.create", "/node/id");
  if (!mint(asker, "agent-asker")) return false;
  if (!graph("asker.node", "/api/graph/nodes", "agent-asker",
             {{"clientKey", "q"}, {"kind", "question"}, {"icon", "box"}, {"title", "Q"}, {"detail", "Asks."}}))
    return false;
  const std::int64_t asker_node = id_at("asker.node", "/node/id");
  if (!graph("asker.layer", "/api/graph/layers", "agent-asker",
             {{"clientKey", "ask"},
              {"nodes", {asker_node}},
              {"edges", Json::array()},
              {"layout", layout({{asker_node, 0.5}})}}))
    return false;
  asker_layer = id_at("asker.layer", "/layer/id");
  if (!graph("asker.question", "/api/graph/actions", "agent-asker",
             {{"clientKey", "say"},
              {"sourceNodeId", asker_node},
              {"sourceLayerId", asker_layer},
              {"kind", "input"},
              {"label", "Say"},
              {"control", "text"},
              {"prompt", "Say it"}}))
    return false;
  question = id_at("asker.question", "/action/id");
  if (!graph("asker.root", "/api/graph/actions", "agent-asker",
             {{"clientKey", "root"},
              {"sourceNodeId", asker},
              {"kind", "navigate"},
              {"relation", "expand"},
              {"label", "Ask"},
              {"targetLayerId", asker_layer}}))
    return false;
  // The asker is never submitted; its layer becomes visible through this transition. It expects
  // revision 0, as nothing has moved the current before, and leaves it at 1, the revision that the
  // live answer and the stop then name.
  const graph::CurrentTransition advance = graph::current_transition::Advance{graph::LayerId::unchecked(asker_layer)};
  if (!step("asker.advance", "POST", "/api/graph/current/transitions", "agent-asker",
            R"({"expectedRevision":0,"operationKey":"advance-1","transition":)" + json::write_text(advance) + "}"))
    return false;
  // The epoch must be the one answered when agent-asker was bound, so it is read from that answer
  // and not written as a number. The occurrence names where the question was shown: the
  // interaction, the layer and the action. The spaces at both ends of the text are expected back
  // unchanged.
  const graph::LiveAnswerRequest live{
      .attempt_id = 1,
      .authority_epoch = answers.at("mint agent-asker").value.at("authorityEpoch").get<std::uint64_t>(),
      .expected_revision = 1,
      .operation_key = "answer-1",
      .occurrence = {.presenting_interaction_node_id = graph::NodeId::unchecked(asker),
                     .presenting_layer_id = graph::LayerId::unchecked(asker_layer),
                     .action_id = graph::ActionId::unchecked(question)},
      .value = graph::SubmittedInputValue::text(" Yes, twice ")};
  const std::string live_target = "/api/control/interactions/" + std::to_string(asker) + "/live-answers";
  // The thread stands beside the answer in the body, not inside the record, and is the thread in
  // which the asker was created.
  if (!step("asker.answer", "POST", live_target, std::nullopt,
            R"({"threadId":70,"answer":)" + json::write_text(live) + "}"))
    return false;
  // Asks for the answers after sequence 0, which is from the start. With one answer given, the
  // page holds just that one and its next sequence is that answer's own.
  if (!step("asker.page", "GET", live_target + "?afterSequence=0", std::nullopt)) return false;
  if (!step("asker.presentation", "GET",
            "/api/control/interactions/" + std::to_string(asker) + "/live-answer-presentation/" +
                std::to_string(asker_layer),
            std::nullopt))
    return false;

  // An interaction with a context on the first node and an answer to its
  // question, both sent in the records' written forms.
  const std::vector<graph::InteractionContextDraft> contexts = {
      {.target = {.node_id = graph::NodeId::unchecked(first_node),
                  .source_interaction_node_id = graph::NodeId::unchecked(first),
                  .source_layer_id = graph::LayerId::unchecked(answer_layer)},
       .annotations = {"look here", " and here "}}};
  // Built as text and read with the record's reader, so the draft passes through the same rules as
  // an input that arrives from outside. The occurrence and the action are those of first.pick, and
  // the selected option is one of its options, with key and label.
  auto draft = json::read_text<graph::SubmittedInputDraft>(
      R"({"presentingInteractionNodeId":)" + std::to_string(first) + R"(,"presentingLayerId":)" +
          std::to_string(answer_layer) + R"(,"actionId":)" + std::to_string(pick) +
          R"(,"action":{"control":"single_select","prompt":"Pick one","options":[{"key":"b","label":"B"},)"
          R"({"key":"a","label":"A"}]},"value":{"selected":[{"key":"b","label":"B"}]}})",
      json::Profile::app);
  if (!draft) return fail("the submitted input draft: " + draft.error().message_with_position());
  const std::vector<graph::SubmittedInputDraft> drafts = {*draft};
  // Taken over the same text and drafts that the request below sends, so the three must be changed
  // together. The contexts are not part of it.
  asked_digest = graph::interaction_input_authority_digest("Which one?", drafts);
  // Joined as text so that the contexts and inputs go out exactly as the records' writers give
  // them; building a generic value would sort their members. The identity and the digest pass
  // through json_string to be quoted and escaped.
  if (!step("asked.create", "POST", "/api/control/interactions", std::nullopt,
            R"({"projectId":7,"threadId":70,"text":"Which one?","contexts":)" + json::write_text(contexts) +
                R"(,"submittedInputs":)" + json::write_text(drafts) + R"(,"inputIdentity":)" +
                json_string(asked_identity) + R"(,"inputDigest":)" + json_string(asked_digest) +
                R"(,"mintCapability":false})"))
    return false;
  asked = id_at("asked.create", "/node/id");

  // A runner whose single-call invoke action becomes a durable invocation.
  if (!create("runner.create",
              {{"projectId", 7}, {"threadId", 70}, {"text", "Make a runner"}, {"mintCapability", false}}))
    return false;
  runner = id_at("runner.create", "/node/id");
  if (!mint(runner, "agent-runner")) return false;
  if (!graph("runner.node", "/api/graph/nodes", "agent-runner",
             {{"clientKey", "r"}, {"kind", "concept"}, {"icon", "box"}, {"title", "R"}, {"detail", "Runs."}}))
    return false;
  const std::int64_t runner_node = id_at("runner.node", "/node/id");
  if (!graph("runner.layer", "/api/graph/layers", "agent-runner",
             {{"clientKey", "run"},
              {"nodes", {runner_node}},
              {"edges", Json::array()},
              {"layout", layout({{runner_node, 0.5}})}}))
    return false;
  const std::int64_t runner_layer = id_at("runner.layer", "/layer/id");
  // The action sits on a node in a layer, so the prepare request below has to name the
  // interaction, the layer and the action to say which occurrence is invoked.
  if (!graph("runner.invoke", "/api/graph/actions", "agent-runner",
             {{"clientKey", "go"},
              {"sourceNodeId", runner_node},
              {"sourceLayerId", runner_layer},
              {"kind", "invoke"},
              {"label", "Run"},
              {"interactionText", "Run the report"}}))
    return false;
  const std::int64_t invoke = id_at("runner.invoke", "/action/id");
  if (!graph("runner.root", "/api/graph/actions", "agent-runner",
             {{"clientKey", "root"},
              {"sourceNodeId", runner},
              {"kind", "navigate"},
              {"relation", "expand"},
              {"label", "Open"},
              {"targetLayerId", runner_layer}}))
    return false;
  if (!graph("runner.submit", "/api/graph/submit", "agent-runner", {{"nodeId", runner}})) return false;
  // The answer holds the newly made child interaction under interactionNode, not under node as the
  // create answers do, hence the other pointer below.
  if (!step("runner.prepare", "POST", "/api/control/durable-invocations/prepare", std::nullopt,
            Json{{"sourceInteractionNodeId", runner},
                 {"presentingLayerId", runner_layer},
                 {"actionId", invoke},
                 {"invocationKey", "k"}}
                .dump()))
    return false;
  child = id_at("runner.prepare", "/interactionNode/id");
  // The child shows a layer of its own, published through its current.
  if (!mint(child, "agent-child")) return false;
  if (!graph("child.node", "/api/graph/nodes", "agent-child",
             {{"clientKey", "c"}, {"kind", "concept"}, {"icon", "box"}, {"title", "C"}, {"detail", "Ran."}}))
    return false;
  const std::int64_t child_node = id_at("child.node", "/node/id");
  if (!graph("child.layer", "/api/graph/layers", "agent-child",
             {{"clientKey", "ran"},
              {"nodes", {child_node}},
              {"edges", Json::array()},
              {"layout", layout({{child_node, 0.5}})}}))
    return false;
  const std::int64_t child_layer = id_at("child.layer", "/layer/id");
  // Opens the child's layer from the child's own node, as the root actions of the other
  // interactions do for theirs.
  if (!graph("child.root", "/api/graph/actions", "agent-child",
             {{"clientKey", "root"},
              {"sourceNodeId", child},
              {"kind", "navigate"},
              {"relation", "expand"},
              {"label", "Ran"},
              {"targetLayerId", child_layer}}))
    return false;
  // The invoked node leads to what its invocation answered.
  if (!graph("child.result", "/api/graph/actions", "agent-child",
             {{"clientKey", "result"},
              {"sourceNodeId", runner_node},
              {"sourceLayerId", runner_layer},
              {"kind", "navigate"},
              {"relation", "expand"},
              {"label", "Result"},
              {"targetLayerId", child_layer}}))
    return false;
  // Revisions are counted for each interaction, so the child starts from 0 although the asker
  // already stands at 1, and the same operation key can be used for both. The child is not
  // submitted, so this is what puts a layer into the current that the closures answer reports for
  // it.
  const graph::CurrentTransition shown = graph::current_transition::Advance{graph::LayerId::unchecked(child_layer)};
  if (!step("child.advance", "POST", "/api/graph/current/transitions", "agent-child",
            R"({"expectedRevision":0,"operationKey":"advance-1","transition":)" + json::write_text(shown) + "}"))
    return false;

  // Trusted control stops the asker, and finds the receipt again by its key
  // and request digest.
  const graph::CurrentTransition stop = graph::current_transition::Stop{"cancelled_by_user"};
  const std::string current = "/api/control/interactions/" + std::to_string(asker) + "/current";
  // The current is still at revision 1: the live answer did not move it. The stop takes it to 2,
  // which the receipt case checks. It comes after the question was answered, since an answer is
  // given to a completion that is still open.
  if (!step("asker.stop", "POST", current + "/transitions", std::nullopt,
            R"({"expectedRevision":1,"operationKey":"stop-1","transition":)" + json::write_text(stop) + "}"))
    return false;
  // The digest is taken from the stop's own answer, so it is the one the graph server worked out
  // for that request. The receipt found by it must equal the one the stop returned.
  if (!step("asker.receipt", "POST", current + "/receipts", std::nullopt,
            Json{{"operationKey", "stop-1"}, {"requestDigest", answers.at("asker.stop").value.at("requestDigest")}}
                .dump()))
    return false;

  // A personal presentation version, published from the profile thread and
  // attached to a new interaction.
  const std::string identity = "vostrek.personal-presentation:e2e";
  // This interaction has no project and uses the profile thread. The digest is made from the same
  // text as the request, with nothing as its second argument, so a change to the text "Profile"
  // must be made in both places.
  if (!create("profile.create", {{"projectId", nullptr},
                                 {"threadId", profile_thread},
                                 {"text", "Profile"},
                                 {"inputIdentity", identity},
                                 {"inputDigest", graph::interaction_input_digest("Profile", {})},
                                 {"personalPresentationProfile", true},
                                 {"mintCapability", false}}))
    return false;
  // A version is named by the id of the interaction that authored it; publishing and attaching
  // both pass this id.
  version = id_at("profile.create", "/node/id");
  if (!mint(version, "agent-profile")) return false;
  if (!graph("profile.node", "/api/graph/nodes", "agent-profile",
             {{"clientKey", "p"}, {"kind", "concept"}, {"icon", "box"}, {"title", "P"}, {"detail", "Me."}}))
    return false;
  const std::int64_t profile_node = id_at("profile.node", "/node/id");
  if (!graph("profile.layer", "/api/graph/layers", "agent-profile",
             {{"clientKey", "me"},
              {"nodes", {profile_node}},
              {"edges", Json::array()},
              {"layout", layout({{profile_node, 0.5}})}}))
    return false;
  if (!graph("profile.root", "/api/graph/actions", "agent-profile",
             {{"clientKey", "root"},
              {"sourceNodeId", version},
              {"kind", "navigate"},
              {"relation", "expand"},
              {"label", "Me"},
              {"targetLayerId", id_at("profile.layer", "/layer/id")}}))
    return false;
  if (!graph("profile.submit", "/api/graph/submit", "agent-profile", {{"nodeId", version}})) return false;
  // The order is author, submit, publish, then attach: the version is complete before it is
  // published, and published before another interaction takes it.
  if (!step("profile.publish", "POST", "/api/control/personal-presentation/versions", std::nullopt,
            Json{{"versionInteractionNodeId", version}}.dump()))
    return false;
  // Created in thread 71, apart from the conversation in thread 70. Nothing is authored under it
  // here, which leaves it free for the capability case to bind a token to.
  if (!create("attached.create", {{"projectId", 7}, {"threadId", 71}, {"text", "Dressed"}, {"mintCapability", false}}))
    return false;
  attached = id_at("attached.create", "/node/id");
  if (!step("attached.attach", "POST",
            "/api/control/interactions/" + std::to_string(attached) + "/personal-presentation", std::nullopt,
            Json{{"versionInteractionNodeId", version}}.dump()))
    return false;

  // The control reads the runtime client makes.
  const auto read = [&](const std::string& name, const std::string& target) {
    // These targets are read without a token and without a body. The name is the one by which the
    // cases find the answer.
    return step(name, "GET", target, std::nullopt);
  };
  // The path of an interaction under trusted control. The child's metadata is read from this path
  // as it stands, the other reads add a part to it.
  const auto of = [](std::int64_t interaction) { return "/api/control/interactions/" + std::to_string(interaction); };
  // The chain stops at the first read that fails, and its result is that of author(). The reads
  // come last, so they show the state after all the steps, such as the asker already stopped. The
  // closures name first, asker and runner in this order, and the cases look their answers up by
  // that position.
  return read("features.temporal", "/api/control/temporal-features") && read("first.input", of(first) + "/input") &&
         read("asked.input", of(asked) + "/input") && read("asked.context-actions", of(asked) + "/context-actions") &&
         read("first.current", of(first) + "/current") && read("asker.current", of(asker) + "/current") &&
         read("first.output", of(first) + "/output") && read("first.closure", of(first) + "/accepted-closure") &&
         read("first.action", of(first) + "/actions/" + std::to_string(pick)) &&
         read("first.resolved", of(first) + "/layers/" + std::to_string(answer_layer)) &&
         read("child.metadata", of(child)) &&
         step("closures", "POST", "/api/control/accepted-closures", std::nullopt,
              Json{{"interactionNodeIds", {first, asker, runner}}}.dump()) &&
         step("projections", "POST", "/api/control/current-projections", std::nullopt,
              Json{{"after", 0}, {"completionIds", {first, asker}}, {"limit", 500}}.dump()) &&
         step("occurrence.context", "POST", "/api/control/context-occurrences/canonical", std::nullopt,
              json::write_text(contexts.front().target)) &&
         step("occurrence.input", "POST", "/api/control/input-action-occurrences/canonical", std::nullopt,
              Json{{"destinationProjectId", 7},
                   {"destinationThreadId", 70},
                   {"occurrence",
                    {{"presentingInteractionNodeId", first}, {"presentingLayerId", answer_layer}, {"actionId", pick}}}}
                  .dump());
}

// Starting the server and authoring are done once, and the cases compare kept answers. The
// capability case does write to the server, but no kept answer changes by it, so the cases can run
// in any order or alone.
class AgainstGraphServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conversation_ = new Conversation();
    // The result can be dropped because the reason stays in `failure`, which SetUp() checks before
    // each case.
    conversation_->author();
  }
  static void TearDownTestSuite() {
    delete conversation_;
    conversation_ = nullptr;
  }
  // A fatal failure in SetUp() keeps the case's body from running, so a case does not go on to
  // look up answers that were never stored. Each case then shows the first step that failed.
  void SetUp() override { ASSERT_EQ(conversation_->failure, "") << "the conversation was not authored"; }

  static const Answer& answer(const std::string& name) { return conversation_->answers.at(name); }
  static const Json& value(const std::string& name) { return answer(name).value; }
  static const std::string& body(const std::string& name) { return answer(name).body; }
  // The body is the compact dump of its parsed value (members sorted), so
  // a member's dump is that member's bytes.
  static void expect_sorted_answer(const std::string& name) { EXPECT_EQ(value(name).dump(), body(name)) << name; }

  // Static because the suite's set-up and tear-down are static and each case gets a fixture object
  // of its own. It is null outside the span between those two.
  static Conversation* conversation_;
};

Conversation* AgainstGraphServer::conversation_ = nullptr;

// Answers the graph server writes with the records' writers, read into
// their records and written back byte for byte.
TEST_F(AgainstGraphServer, RecordAnswersReadAndWriteBackTheirBytes) {
  // Names a kept answer and says how to turn its parsed value into the bytes expected of it.
  struct Case {
    const char* answer;
    std::function<std::string(const Json&)> reread;
  };
  // Makes the reread function for an answer that is one record as a whole. The type is passed as
  // an empty std::type_identity value, because a lambda's template parameter is most easily
  // deduced from an argument; no T has to be built for it.
  const auto whole = []<class T>(std::type_identity<T>) {
    return [](const Json& value) { return json::write_text(read_answer<T>(value)); };
  };
  const Case cases[] = {
      {"features.temporal", whole(std::type_identity<graph::TemporalFeatureConfig>{})},
      {"first.input", whole(std::type_identity<graph::InteractionInput>{})},
      {"asked.input", whole(std::type_identity<graph::InteractionInput>{})},
      {"first.current", whole(std::type_identity<graph::CompletionState>{})},
      {"asker.current", whole(std::type_identity<graph::CompletionState>{})},
      {"first.output", whole(std::type_identity<graph::CompletionOutput>{})},
      {"first.submit", whole(std::type_identity<graph::CompletionOutput>{})},
      {"first.closure", whole(std::type_identity<graph::AcceptedGraphClosure>{})},
      {"asker.advance", whole(std::type_identity<graph::CurrentTransitionReceipt>{})},
      {"asker.stop", whole(std::type_identity<graph::CurrentTransitionReceipt>{})},
      {"asker.receipt", whole(std::type_identity<graph::CurrentTransitionReceipt>{})},
      {"projections", whole(std::type_identity<graph::CurrentProjectionPage>{})},
      {"asker.answer", whole(std::type_identity<graph::LiveAnswer>{})},
      {"asker.page", whole(std::type_identity<graph::LiveAnswerPage>{})},
      {"asker.presentation", whole(std::type_identity<graph::LiveAnswerPresentation>{})},
      {"occurrence.context", whole(std::type_identity<graph::InteractionInputNode>{})},
      {"occurrence.input", whole(std::type_identity<graph::GraphAction>{})},
      {"attached.attach", whole(std::type_identity<graph::PersonalPresentationAttachment>{})},
      {"first.layer",
       [](const Json& value) {
         // The record stands inside an object with one member, which has no record of its own
         // here, so the wrapper is put back by hand. A further member in the answer would make the
         // comparison fail.
         return R"({"layer":)" + json::write_text(read_answer<graph::GraphLayer>(value.at("layer"))) + "}";
       }},
      {"first.edge",
       [](const Json& value) {
         return R"({"edge":)" + json::write_text(read_answer<graph::GraphEdge>(value.at("edge"))) + "}";
       }},
      {"first.root",
       [](const Json& value) {
         return R"({"action":)" + json::write_text(read_answer<graph::GraphAction>(value.at("action"))) + "}";
       }},
      {"first.pick",
       [](const Json& value) {
         return R"({"action":)" + json::write_text(read_answer<graph::GraphAction>(value.at("action"))) + "}";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Compared with the body as it came, not with the dump of the value: the dump is sorted and
    // would hide a record that writes its members in another order.
    EXPECT_EQ(c.reread(value(c.answer)), body(c.answer));
  }
}

// The create-interaction answer: the node, the context actions and the
// input children the app server keeps, each in its records' form.
TEST_F(AgainstGraphServer, CreatedInteractionsReadAndWriteBackTheirBytes) {
  // The three differ in what they carry: the first has neither contexts nor an identity, the
  // second has a context, a submitted input and an identity, and the third has an identity but no
  // context.
  for (const std::string name : {"first.create", "asked.create", "profile.create"}) {
    SCOPED_TRACE(name);
    const Json& created = value(name);
    // The answer is rebuilt member by member in the order in which the graph server writes it, so
    // the order of these pieces matters. The token is copied as its dump, which also covers a
    // null.
    std::string written =
        R"({"node":)" + json::write_text(read_answer<graph::GraphNode>(created.at("node"))) + R"(,"graphToken":)" +
        created.at("graphToken").dump() + R"(,"contextActions":)" +
        json::write_text(read_answer<std::vector<graph::InteractionContextAction>>(created.at("contextActions")));
    // The member may be missing, and is then left out here too. When it is there it is written
    // even if its list is empty, so the two forms stay apart.
    if (created.contains("inputChildren")) {
      written += R"(,"inputChildren":)" +
                 json::write_text(read_answer<std::vector<graph::InteractionInputChild>>(created.at("inputChildren")));
    }
    // Copied as they are, identity before digest, and each only when the answer has it.
    for (const char* member : {"inputIdentity", "inputDigest"}) {
      if (created.contains(member)) written += ",\"" + std::string(member) + "\":" + created.at(member).dump();
    }
    EXPECT_EQ(written + "}", body(name));
  }
}

// What the conversation holds, as the records read it.
TEST_F(AgainstGraphServer, RecordsHoldWhatWasAuthored) {
  const auto asked = read_answer<graph::InteractionInput>(value("asked.input"));
  ASSERT_EQ(asked.contexts.size(), 1u);
  // The request named the node only by its id; the answer holds the whole node. Its state is
  // accepted because first was submitted before asked was created.
  EXPECT_EQ(asked.contexts[0].target_node.id.value(), conversation_->first_node);
  EXPECT_EQ(asked.contexts[0].target_node.state, graph::RecordState::accepted);
  EXPECT_EQ(asked.contexts[0].annotations, (std::vector<std::string>{"look here", " and here "}));
  ASSERT_EQ(asked.submitted_inputs.size(), 1u);
  ASSERT_NE(asked.submitted_inputs[0].value.as_selected(), nullptr);
  EXPECT_EQ(asked.submitted_inputs[0].value.as_selected()->selected.front().key, "b");
  EXPECT_EQ(asked.interaction.id.value(), conversation_->asked);

  const auto children =
      read_answer<std::vector<graph::InteractionInputChild>>(value("asked.create").at("inputChildren"));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].parent_interaction_node_id.value(), conversation_->asked);
  // The child's source is the node that holds the question, not the interaction that showed it.
  EXPECT_EQ(children[0].source_node_id.value(), conversation_->first_node);
  EXPECT_EQ(children[0].attempt_key, conversation_->asked_identity);
  EXPECT_EQ(children[0].authority_digest, conversation_->asked_digest);

  const auto answered = read_answer<graph::LiveAnswer>(value("asker.answer"));
  EXPECT_EQ(answered.completion_id.value(), conversation_->asker);
  ASSERT_NE(answered.value.as_text(), nullptr);
  EXPECT_EQ(answered.value.as_text()->text, " Yes, twice ");
  const auto page = read_answer<graph::LiveAnswerPage>(value("asker.page"));
  EXPECT_EQ(page.answers, std::vector<graph::LiveAnswer>{answered});
  // The page goes on from its last answer, so with a single answer the next sequence is the one
  // that answer has.
  EXPECT_EQ(page.next_sequence, answered.sequence);

  const auto stopped = read_answer<graph::CurrentTransitionReceipt>(value("asker.stop"));
  EXPECT_EQ(stopped.lifecycle, graph::CompletionLifecycle::stopped);
  // The advance took the revision from 0 to 1 and the stop from 1 to 2.
  EXPECT_EQ(stopped.revision, 2u);
  EXPECT_EQ(read_answer<graph::CurrentTransitionReceipt>(value("asker.receipt")), stopped);

  const auto closure = read_answer<graph::AcceptedGraphClosure>(value("first.closure"));
  ASSERT_EQ(closure.layers.size(), 1u);
  EXPECT_EQ(closure.layers[0].nodes.size(), 2u);
  EXPECT_EQ(closure.layers[0].edges.size(), 1u);
  // These are "pick" and "say". The root action is held apart as root_action, so it is not counted
  // among the three that first authored.
  EXPECT_EQ(closure.layers[0].actions.size(), 2u);
  EXPECT_EQ(closure.root_action.kind, graph::ActionKind::navigate);
  EXPECT_EQ(closure.root_action.target_layer_id, closure.root_layer_id);
}

// Answers the graph server writes from a generic value (members sorted at
// every depth): the records read from them, written as values, give the
// same bytes; among them the invocation snapshot and the durable invocation
// that the app server passes on.
TEST_F(AgainstGraphServer, SortedAnswersReadAndWriteBackTheirBytes) {
  for (const char* name :
       {"first.action", "first.resolved", "closures", "child.metadata", "first.node", "asked.context-actions"}) {
    // This has to hold for the comparisons below: taking a member's dump for the server's bytes,
    // as is done for the invocation and its metadata, is right only when the whole body is in
    // sorted form.
    expect_sorted_answer(name);
  }
  EXPECT_EQ(R"({"actions":)" +
                sorted(read_answer<std::vector<graph::InteractionContextAction>>(
                    value("asked.context-actions").at("actions"))) +
                "}",
            body("asked.context-actions"));
  EXPECT_EQ(R"({"action":)" + sorted(read_answer<graph::GraphAction>(value("first.action").at("action"))) + "}",
            body("first.action"));
  EXPECT_EQ(sorted(read_answer<graph::ResolvedLayer>(value("first.resolved"))), body("first.resolved"));
  EXPECT_EQ(R"({"node":)" + sorted(read_answer<graph::GraphNode>(value("first.node").at("node"))) + "}",
            body("first.node"));

  const auto snapshot = read_answer<graph::ConversationGraphSnapshot>(value("closures"));
  // The snapshot has its own function for the sorted form, used here in place of sorted(), while a
  // single invocation inside it goes through sorted() further down.
  EXPECT_EQ(graph::conversation_snapshot::write_sorted(snapshot), body("closures"));
  // One entry for each requested interaction, in the order of the request: first, asker, runner.
  // An interaction without an accepted output keeps its place with an empty entry, so the
  // positions still match.
  ASSERT_EQ(snapshot.closures.size(), 3u);
  EXPECT_TRUE(snapshot.closures[0].has_value());
  EXPECT_FALSE(snapshot.closures[1].has_value());  // stopped without an output
  // The one durable invocation, made from the runner's action. The asserts on sizes and optionals
  // stop the case before an element that is not there is used.
  ASSERT_EQ(snapshot.invocations.size(), 1u);
  EXPECT_EQ(snapshot.invocations[0].invocation.child_interaction_node_id.value(), conversation_->child);
  ASSERT_TRUE(snapshot.invocations[0].current.has_value());
  EXPECT_EQ(snapshot.invocations[0].current->layers.size(), 1u);
  ASSERT_TRUE(snapshot.exhausted_action_ids.has_value());
  EXPECT_EQ(snapshot.exhausted_action_ids->size(), 1u);
  EXPECT_EQ(sorted(snapshot.invocations[0]), value("closures").at("invocations").at(0).dump());

  const Json& metadata = value("child.metadata");
  const auto durable = read_answer<graph::GraphInvocation>(metadata.at("durableInvocation"));
  EXPECT_EQ(sorted(durable), metadata.at("durableInvocation").dump());
  // The same invocation is reported in two answers, inside the closures and in the child's own
  // metadata, and both must read to equal records.
  EXPECT_EQ(durable, snapshot.invocations[0].invocation);
}

// The invocation snapshot passed on as an action invocation's native
// invocation goes out in the graph server's bytes (members sorted at every
// depth), alone and as a member of a record of the app server's own; so
// does the durable invocation inside it.
TEST_F(AgainstGraphServer, PassedOnInvocationsWriteTheGraphServersBytes) {
  // The dump counts as the graph server's bytes because the closures body is in sorted form, which
  // the case for sorted answers checks.
  const Json& written = value("closures").at("invocations").at(0);
  const auto snapshot = read_answer<graph::InvocationGraphSnapshot>(written);
  EXPECT_EQ(graph::conversation_snapshot::write_passed_on(snapshot), written.dump());
  // As a member the snapshot must come out just as it does alone. This is what the functions given
  // in PassedOn's Shape are for.
  EXPECT_EQ(json::write_text(PassedOn{.native_invocation = snapshot}),
            R"({"nativeInvocation":)" + written.dump() + "}");
  EXPECT_EQ(json::write_text(PassedOn{}), "{}");
  // The invocation inside the snapshot is written through its generic value, since write_text
  // would keep the record's own member order.
  EXPECT_EQ(json::write_value(graph::to_value(snapshot.invocation)), written.at("invocation").dump());
  EXPECT_EQ(json::write_value(graph::to_value(snapshot.invocation)),
            value("child.metadata").at("durableInvocation").dump());
}

// The runtime client binds a run's graph token naming the interaction as
// `node`, the name the graph server reads; `nodeId` is not that member (a
// body with only `nodeId` misses `node`, one with both reads `node`).
TEST_F(AgainstGraphServer, CapabilityBindingNamesTheInteractionAsNode) {
  const std::int64_t interaction = conversation_->attached;
  // Kept as text because its length is used as well. The missing member is noticed only at the
  // closing brace, so the reported column is the length of the body:
  // {"graphToken":"agent-bound","nodeId":12} ends at column 40. The id's digits vary, so the
  // column is computed.
  const std::string named_node_id = Json{{"nodeId", interaction}, {"graphToken", "agent-bound"}}.dump();
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string answer;  // the exact body; empty: a binding of "agent-bound"
  };
  const Case cases[] = {
      {"nodeId alone", named_node_id, 422,
       "Failed to deserialize the JSON body into the target type: missing field `node` at line 1 column " +
           std::to_string(named_node_id.size())},
      {"node", Json{{"node", interaction}, {"graphToken", "agent-bound"}}.dump(), 200, {}},
      {"node again, the same binding", Json{{"node", interaction}, {"graphToken", "agent-bound"}}.dump(), 200, {}},
      {"node beside an unread nodeId",
       Json{{"node", interaction}, {"nodeId", conversation_->first}, {"graphToken", "agent-bound"}}.dump(),
       200,
       {}},
  };
  // Empty until the first binding that succeeds, which sets it; the later bindings are compared
  // with that value.
  std::optional<std::uint64_t> epoch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Sent straight to the server and not as a step, because one of the cases expects a refusal
    // whose body is plain text, and a step would report a body that is not JSON as a failure.
    const auto bound = conversation_->server.control("POST", "/api/control/capabilities", c.body);
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->status, c.status) << bound->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(bound->body, c.answer);
      // A refusal has no binding to look at, so the checks of token and epoch are passed over.
      continue;
    }
    const Json answer = Json::parse(bound->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << bound->body;
    EXPECT_EQ(answer.value("graphToken", ""), "agent-bound");
    // A fatal check, as the epoch is read right after it. The parser gives a number without a sign
    // or fraction as unsigned, so a negative or fractional epoch is turned down here.
    ASSERT_TRUE(answer.contains("authorityEpoch") && answer.at("authorityEpoch").is_number_unsigned()) << bound->body;
    // Binding the same token to the same interaction again keeps its epoch.
    if (!epoch) epoch = answer.at("authorityEpoch").get<std::uint64_t>();
    EXPECT_EQ(answer.at("authorityEpoch").get<std::uint64_t>(), *epoch);
  }

  // The bound token authors under that interaction.
  const auto authored = conversation_->server.call(
      "POST", "/api/graph/nodes", "agent-bound",
      Json{{"clientKey", "bound"}, {"kind", "concept"}, {"icon", "box"}, {"title", "B"}, {"detail", "Bound."}}.dump());
  // The check is fatal because the answer is used on the next line. A status of 200 shows that the
  // bindings above gave a token that can author, not just an answer that looks right.
  ASSERT_TRUE(authored.has_value());
  EXPECT_EQ(authored->status, 200) << authored->body;
}

}  // namespace graph_records_against_graph_server_test
}  // namespace vostrek::app_server
