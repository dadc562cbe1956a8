// The runtime client's control reads against the real graph server, and
// through a forwarder in front of it for the answers it never gives (a
// record of the wrong shape, a body that is not JSON, a 404 of another
// kind, an answer that does not come).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/control_reads.h"
#include "runtime/graph/control_conversation.h"
#include "testing/failure_forwarder.h"

namespace vostrek::app_server {
namespace runtime_control_reads_test {

using namespace std::chrono_literals;
using runtime::RuntimeClient;
using runtime::RuntimeError;
using runtime_control_conversation::Conversation;
using runtime_control_conversation::Json;
using runtime_control_conversation::run;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// Wraps a raw id as a NodeId through unchecked, so a test can also name a node that does not
// exist, such as 999999 in the refusal test.
graph::NodeId node_of(std::int64_t id) { return graph::NodeId::unchecked(id); }

// What a call gave, in one comparable text: "ok: ..." or the error's
// display text.
template <class T, class Show>
std::string shown(const runtime::RuntimeResult<T>& result, Show show) {
  // The error goes first because the value may only be dereferenced on success. Error texts carry
  // no prefix, so a 404 reads "runtime request failed with HTTP 404: ..." and cannot be mistaken
  // for an "ok: " text.
  if (!result) return result.error().to_string();
  return "ok: " + show(*result);
}

// One authored conversation serves the whole suite: it is built once, and the tests take their
// node, layer and action ids from it. Most of them only read, but LiveAnswerAcceptedAndReadBack
// stores an answer on the asker node, so no other test may count on that node having no answers or
// add one of its own.
class RuntimeControlReads : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the suite's first test. A problem while authoring is left in
  // the conversation's failure text, which SetUp checks before each test.
  static void SetUpTestSuite() {
    conversation_ = new Conversation();
    conversation_->author();
  }
  static void TearDownTestSuite() {
    delete conversation_;
    // Cleared so that no dangling pointer is left behind; a repeated run in the same process
    // assigns a new conversation in SetUpTestSuite.
    conversation_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with ids from a
  // conversation that was only partly authored. The streamed text repeats the authoring failure
  // for each test.
  void SetUp() override { ASSERT_TRUE(conversation_->failure.empty()) << conversation_->failure; }

  // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences the shared
  // pointer without a check.
  const Conversation& c() const { return *conversation_; }
  // Returns a new client by value that talks to the graph server's own port. Tests that script
  // answers build their client on a forwarder's port instead.
  RuntimeClient direct() const { return runtime_control_conversation::client_on(c().server.port()); }

  // Static because GoogleTest creates a new fixture object for each test, while the conversation
  // has to outlive them all.
  static Conversation* conversation_;
};

Conversation* RuntimeControlReads::conversation_ = nullptr;

TEST_F(RuntimeControlReads, ReadsOfAnAcceptedInteraction) {
  const RuntimeClient client = direct();
  const graph::NodeId first = node_of(c().first);

  auto metadata = run(runtime::interaction_metadata(client, first));
  ASSERT_TRUE(metadata) << metadata.error().to_string();
  EXPECT_EQ(metadata->node_id, c().first);
  // This interaction was not started by another one, so both invocation fields are empty.
  // AnInvokedChildNamesItsInvocation covers the case where the durable one is filled.
  EXPECT_FALSE(metadata->invocation);
  EXPECT_FALSE(metadata->durable_invocation);

  auto input = run(runtime::interaction_input(client, first));
  ASSERT_TRUE(input) << input.error().to_string();
  EXPECT_EQ(input->interaction.id, first);
  EXPECT_TRUE(input->contexts.empty());

  auto contexts = run(runtime::interaction_context_actions(client, first));
  ASSERT_TRUE(contexts) << contexts.error().to_string();
  EXPECT_TRUE(contexts->empty());

  auto closure = run(runtime::accepted_graph_closure(client, first));
  ASSERT_TRUE(closure) << closure.error().to_string();
  EXPECT_EQ(closure->node_id, first);
  EXPECT_EQ(closure->root_layer_id.value(), c().first_layer);

  auto output = run(runtime::completion_output(client, first));
  ASSERT_TRUE(output) << output.error().to_string();
  // Two layers are unwrapped here: the outer result says whether the call worked, the inner
  // optional whether there is an output. Both must be asserted before the double dereference
  // below, because a call can succeed with none.
  ASSERT_TRUE(output->has_value());
  EXPECT_EQ((**output).at("nodeId"), c().first);

  auto action = run(runtime::get_action(client, first, graph::ActionId::unchecked(c().pick)));
  ASSERT_TRUE(action) << action.error().to_string();
  EXPECT_EQ(action->id, c().pick);
  EXPECT_EQ(action->source_node_id, c().first_node);
  EXPECT_EQ(action->source_layer_id, c().first_layer);
  EXPECT_EQ(action->kind, "input");
  EXPECT_TRUE(action->input_action_ids.empty());

  const graph::LayerId layer = graph::LayerId::unchecked(c().first_layer);
  auto shown_layer = run(runtime::get_layer(client, first, layer));
  ASSERT_TRUE(shown_layer) << shown_layer.error().to_string();
  EXPECT_TRUE(shown_layer->is_object());

  auto owner = run(runtime::get_layer_owner(client, first, layer));
  ASSERT_TRUE(owner) << owner.error().to_string();
  // The extra parentheses keep the macro from splitting the braced initializer at its comma.
  EXPECT_EQ(*owner, (runtime::RuntimeLayerOwner{.layer_id = c().first_layer, .owner_interaction_node_id = c().first}));
}

// Reads the child's metadata and follows the invocation back to where it came from: the key, the
// completion that invoked it and the action used. The ids are compared with those recorded while
// authoring.
TEST_F(RuntimeControlReads, AnInvokedChildNamesItsInvocation) {
  auto metadata = run(runtime::interaction_metadata(direct(), node_of(c().child)));
  ASSERT_TRUE(metadata) << metadata.error().to_string();
  EXPECT_EQ(metadata->node_id, c().child);
  // Must be fatal, as the lines below reach through the optional.
  ASSERT_TRUE(metadata->durable_invocation);
  EXPECT_EQ(metadata->durable_invocation->invocation_key, "k");
  EXPECT_EQ(metadata->durable_invocation->source_completion_id, node_of(c().runner));
  EXPECT_EQ(metadata->durable_invocation->source_action_id.value(), c().invoke);
}

TEST_F(RuntimeControlReads, RefusalsOfTheGraphServerPassThrough) {
  const RuntimeClient client = direct();
  // The id only has to be one that the conversation does not use. The 404 comes back as an error
  // with its remote status, unlike in completion_output, where one kind of 404 counts as a
  // success.
  auto missing = run(runtime::interaction_metadata(client, node_of(999999)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().remote_status(), 404);

  // A copy in which only the token differs. The same owner read succeeds with the proper token in
  // ReadsOfAnAcceptedInteraction, so the 401 can only come from the token.
  RuntimeClient wrong_token = client;
  wrong_token.graph_control_token = "not-the-control-token";
  auto refused =
      run(runtime::get_layer_owner(wrong_token, node_of(c().first), graph::LayerId::unchecked(c().first_layer)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().remote_status(), 401);
}

// completion_output's one status rule: only the graph server's "no output
// yet" is none.
TEST_F(RuntimeControlReads, CompletionOutputIsNoneOnlyWithoutOutput) {
  struct Row {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // none: the graph server's own
    std::string expected;
  };
  // The first row reaches the real server, where the pending interaction has no output. The next
  // four each miss the rule by one detail: another code, a body that is not JSON, the code outside
  // "error", or a status of 500. A body that cannot be parsed is shown as null. In the last row
  // the keys come out sorted, so nodeId follows extra although it was sent first.
  const std::vector<Row> rows = {
      {"no output yet", std::nullopt, "ok: none"},
      {"another 404", ScriptedAnswer::json(404, R"({"error":{"code":"not_found","message":"gone"}})"),
       R"(runtime request failed with HTTP 404: {"error":{"code":"not_found","message":"gone"}})"},
      {"404 without JSON", ScriptedAnswer::text(404, "completion_not_found"),
       "runtime request failed with HTTP 404: null"},
      {"404 with the code elsewhere", ScriptedAnswer::json(404, R"({"code":"completion_not_found"})"),
       R"(runtime request failed with HTTP 404: {"code":"completion_not_found"})"},
      {"the code on a 500", ScriptedAnswer::json(500, R"({"error":{"code":"completion_not_found"}})"),
       R"(runtime request failed with HTTP 500: {"error":{"code":"completion_not_found"}})"},
      {"an output", ScriptedAnswer::json(200, R"({"nodeId":4,"extra":[1]})"), R"(ok: {"extra":[1],"nodeId":4})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FailureForwarder forwarder(c().server.port());
    // Routes without a scripted answer go on to the graph server, which is how the first row gets
    // a genuine reply.
    if (row.answer) forwarder.on({"GET", "/api/control/interactions/{id}/output"}, *row.answer);
    auto output = run(
        runtime::completion_output(runtime_control_conversation::client_on(forwarder.port()), node_of(c().pending)));
    // An empty optional is written as "none", so a successful call without output reads "ok: none"
    // and stays distinct from each error text.
    EXPECT_EQ(shown(output, [](const auto& value) { return value ? value->dump() : std::string("none"); }),
              row.expected);
  }
}

// Answers that do not fit their record fail with the reader's message; the
// forwarder gives what the graph server never would.
TEST_F(RuntimeControlReads, AnswersOfTheWrongShapeAreRefused) {
  using Call = std::function<std::string(const RuntimeClient&)>;
  // The rows' lambdas capture first and layer by reference, so both have to stay in scope until
  // the loop below has made its calls.
  const auto first = node_of(c().first);
  const auto layer = graph::LayerId::unchecked(c().first_layer);
  // Drops the value of a success and keeps only "ok", which lets one generic lambda serve calls
  // with different result types. A row that unexpectedly succeeds then fails on the comparison
  // with its error text.
  const auto say = [](const auto& result) { return result ? std::string("ok") : result.error().to_string(); };
  // Each call is stored as a function that returns text, so calls with unrelated result types fit
  // in one table.
  struct Row {
    const char* name;
    ScriptedRoute route;
    ScriptedAnswer answer;
    Call call;
    std::string expected;
  };
  // The expected texts show how the readers treat gaps. A reply without the wanted member, such as
  // "actions" in place of the action, is reported as null of the wrong type, while a record
  // lacking a field is reported as "missing field". A list given for the two-field owner record is
  // judged by its length, so [5] fails with length 1.
  const std::vector<Row> rows = {
      {"action without its member",
       {"GET", "/api/control/interactions/{id}/actions/{action}"},
       ScriptedAnswer::json(200, R"({"actions":{}})"),
       [&](const RuntimeClient& client) {
         return say(run(runtime::get_action(client, first, graph::ActionId::unchecked(c().pick))));
       },
       "invalid type: null, expected struct RuntimeAction"},
      {"context actions without their member",
       {"GET", "/api/control/interactions/{id}/context-actions"},
       ScriptedAnswer::json(200, R"({"contexts":[]})"),
       [&](const RuntimeClient& client) { return say(run(runtime::interaction_context_actions(client, first))); },
       "invalid type: null, expected a sequence"},
      {"metadata with a null contract flag",
       {"GET", "/api/control/interactions/{id}"},
       ScriptedAnswer::json(200, R"({"nodeId":3,"hasCompletionContract":null})"),
       [&](const RuntimeClient& client) { return say(run(runtime::interaction_metadata(client, first))); },
       "invalid type: null, expected a boolean"},
      {"owner as a list",
       {"GET", "/api/control/interactions/{id}/layers/{layer}/owner"},
       ScriptedAnswer::json(200, R"([5])"),
       [&](const RuntimeClient& client) { return say(run(runtime::get_layer_owner(client, first, layer))); },
       "invalid length 1, expected struct RuntimeLayerOwner with 2 elements"},
      {"presentations as an object",
       {"GET", "/api/control/conversation-imports/{thread}/invocations"},
       ScriptedAnswer::json(200, R"({"invocations":[]})"),
       [&](const RuntimeClient& client) {
         return say(run(runtime::imported_invocation_presentations(client, graph::ThreadId::unchecked(70))));
       },
       "invalid type: map, expected a sequence"},
      {"consumer state without editable",
       {"POST", "/api/control/input-action-occurrences/canonical"},
       ScriptedAnswer::json(200, R"({"composerEligible":true})"),
       [&](const RuntimeClient& client) {
         // The scripted reply does carry composerEligible, so the error can only be about
         // editable.
         return say(
             run(runtime::canonical_input_action_consumer_state(client, std::nullopt, graph::ThreadId::unchecked(70),
                                                                {first, layer, graph::ActionId::unchecked(c().pick)})));
       },
       "missing field `editable`"},
      {"a success that is not JSON",
       {"GET", "/api/control/interactions/{id}"},
       ScriptedAnswer::text(200, "<html>ok</html>", "text/html"),
       [&](const RuntimeClient& client) { return say(run(runtime::interaction_metadata(client, first))); },
       "runtime successful response body could not be decoded: the body is not JSON"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new forwarder for each row, so neither a scripted route nor a counted request carries over
    // from the row before.
    FailureForwarder forwarder(c().server.port());
    forwarder.on(row.route, row.answer);
    EXPECT_EQ(row.call(runtime_control_conversation::client_on(forwarder.port())), row.expected);
    // Exactly one request also proves that the call reached the scripted route; a count of zero
    // would mean it used another path.
    EXPECT_EQ(forwarder.requests(row.route).size(), 1u) << "no retry";
  }
}

TEST_F(RuntimeControlReads, ImportedPresentationsComeBackAsReceived) {
  FailureForwarder forwarder(c().server.port());
  const ScriptedRoute route{"GET", "/api/control/conversation-imports/{thread}/invocations"};
  // The elements differ in kind on purpose: an object, a null and a list. The reader requires only
  // that the outer value is an array and passes its elements on without checking their shape.
  forwarder.on(route, ScriptedAnswer::json(200, R"([{"b":1,"a":2},null,[3]])"));
  auto presentations = run(runtime::imported_invocation_presentations(
      runtime_control_conversation::client_on(forwarder.port()), graph::ThreadId::unchecked(70)));
  ASSERT_TRUE(presentations) << presentations.error().to_string();
  // Array order is kept, but dump writes object keys sorted, so {"b":1,"a":2} appears as
  // {"a":2,"b":1}.
  EXPECT_EQ(Json(*presentations).dump(), R"([{"a":2,"b":1},null,[3]])");
  const auto seen = forwarder.requests(route);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request.path, "/api/control/conversation-imports/70/invocations");
}

// A thread that holds no import has no inert invocations, and removing an
// import that is not there is done at once.
TEST_F(RuntimeControlReads, ImportedConversationCallsOnTheGraphServer) {
  const RuntimeClient client = direct();
  // An empty list is the successful answer here, not a 404, so callers need no special case for a
  // thread without imports.
  auto presentations = run(runtime::imported_invocation_presentations(client, graph::ThreadId::unchecked(70)));
  ASSERT_TRUE(presentations) << presentations.error().to_string();
  EXPECT_TRUE(presentations->empty());
  auto removed = run(runtime::remove_imported_conversation(client, "no-such-import"));
  EXPECT_TRUE(removed) << removed.error().to_string();
}

// What goes on the wire: paths, queries, bodies and the bearer.
TEST_F(RuntimeControlReads, RequestsAreWrittenAsTheRoutesRead) {
  FailureForwarder forwarder(c().server.port());
  const RuntimeClient client = runtime_control_conversation::client_on(forwarder.port());
  const auto first = node_of(c().first);
  const auto layer = graph::LayerId::unchecked(c().first_layer);
  const ScriptedRoute asset{"GET", "/api/control/nodes/{node}/detail-assets/{asset}"};
  forwarder.on(asset, ScriptedAnswer::json(200, R"({"asset":true})"));
  const ScriptedRoute removal{"DELETE", "/api/control/conversation-imports"};
  // Scripted for a single use, because the same route is scripted again at the end of the test
  // with a body that is not JSON.
  forwarder.on(removal, ScriptedAnswer::json(200, R"({"removed":true})"), 1);
  // Thread 70 lies in a project, so the graph server would refuse the
  // occurrence without it; only the request is looked at here.
  forwarder.on({"POST", "/api/control/input-action-occurrences/canonical"},
               ScriptedAnswer::json(200, R"({"composerEligible":false,"editable":false})"));

  // This route has no script, so the graph server answers it, yet the forwarder still logs the
  // request as seen[0].
  ASSERT_TRUE(run(runtime::live_answers_after(client, node_of(c().asker), 0)));
  ASSERT_TRUE(run(runtime::read_detail_asset(client, node_of(c().first_node), "a/b?c", true, 7)));
  // An asset named ".." has to be escaped, since a bare ".." segment in a URL path means the
  // parent and could be resolved away. It is sent as %2E%2E, just as "a/b?c" becomes a%2Fb%3Fc to
  // remain one path segment.
  ASSERT_TRUE(run(runtime::read_detail_asset(client, node_of(c().first_node), "..", false, std::nullopt)));
  // Revision 0 is a real value and is sent as expectedRevision=0, whereas nullopt in the call
  // above leaves the query empty. A false metadataOnly is left out in both.
  ASSERT_TRUE(run(runtime::read_detail_asset(client, node_of(c().first_node), "plain", false, 0)));
  ASSERT_TRUE(run(runtime::canonical_input_action_consumer_state(
      client, std::nullopt, graph::ThreadId::unchecked(70), {first, layer, graph::ActionId::unchecked(c().pick)})));
  ASSERT_TRUE(run(runtime::remove_imported_conversation(client, "import/1")));

  const auto seen = forwarder.requests();
  // One live answer read, three asset reads, one occurrence and one removal make six. Fatal,
  // because the checks below index into the list.
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& request : seen) EXPECT_EQ(request.request.bearer, app_server::testing::graph_control_token);
  const std::string node = std::to_string(c().first_node);
  EXPECT_EQ(seen[0].request.path, "/api/control/interactions/" + std::to_string(c().asker) + "/live-answers");
  EXPECT_EQ(seen[0].request.query, "afterSequence=0");
  EXPECT_EQ(seen[1].request.path, "/api/control/nodes/" + node + "/detail-assets/a%2Fb%3Fc");
  EXPECT_EQ(seen[1].request.query, "metadataOnly=true&expectedRevision=7");
  EXPECT_EQ(seen[2].request.path, "/api/control/nodes/" + node + "/detail-assets/%2E%2E");
  EXPECT_EQ(seen[2].request.query, "");
  EXPECT_EQ(seen[3].request.query, "expectedRevision=0");
  EXPECT_EQ(seen[4].request.method, "POST");
  // Both sides are parsed, so key order does not matter. The absent project must be written as an
  // explicit null, since a left-out member would compare unequal.
  EXPECT_EQ(Json::parse(seen[4].request.body),
            Json::parse(R"({"destinationProjectId":null,"destinationThreadId":70,"includeConsumerState":true,)"
                        R"("occurrence":{"actionId":)" +
                        std::to_string(c().pick) + R"(,"presentingInteractionNodeId":)" + std::to_string(c().first) +
                        R"(,"presentingLayerId":)" + std::to_string(c().first_layer) + "}}"));
  EXPECT_EQ(seen[5].request.method, "DELETE");
  // The import id travels in the body, so its slash stays as it is, unlike the asset names in the
  // paths above.
  EXPECT_EQ(seen[5].request.body, R"({"importId":"import/1"})");

  // A 200 whose body is not JSON is no removal: the sweep, the remove route
  // and every cleanup rely on this one call.
  forwarder.on(removal, ScriptedAnswer::text(200, "removed"), 1);
  auto unreadable = run(runtime::remove_imported_conversation(client, "import/1"));
  ASSERT_FALSE(unreadable);
  // Checks the kind of error and not its wording: the status was 200, so the failure has to be a
  // decode error.
  EXPECT_NE(unreadable.error().get_if<RuntimeError::ResponseDecode>(), nullptr) << unreadable.error().to_string();
}

TEST_F(RuntimeControlReads, CanonicalOccurrenceOfAQuestion) {
  const RuntimeClient client = direct();
  const graph::PresentingInputOccurrence occurrence{node_of(c().first), graph::LayerId::unchecked(c().first_layer),
                                                    graph::ActionId::unchecked(c().pick)};
  // The occurrence is resolved for a destination, so the conversation's own project and thread are
  // passed along with it.
  const auto project = graph::ProjectId::unchecked(runtime_control_conversation::project);
  const auto thread = graph::ThreadId::unchecked(runtime_control_conversation::thread);
  auto action = run(runtime::canonical_input_action_occurrence(client, project, thread, occurrence));
  ASSERT_TRUE(action) << action.error().to_string();
  EXPECT_EQ(action->id.value(), c().pick);
  // The kind is an enum value here, while get_action gives the text "input" for the same action.
  EXPECT_EQ(action->kind, graph::ActionKind::input);

  auto state = run(runtime::canonical_input_action_consumer_state(client, project, thread, occurrence));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(*state, (runtime::RuntimeInputConsumerState{.composer_eligible = true, .editable = true}));
}

// An answer given through trusted control shows in the page after the
// cursor and among the layer's receipts.
TEST_F(RuntimeControlReads, LiveAnswerAcceptedAndReadBack) {
  const RuntimeClient client = direct();
  const graph::NodeId asker = node_of(c().asker);
  // The epoch and the ids come from the authored conversation, since they have to match what the
  // server holds for the asker. The operation key is chosen here and is what identifies the answer
  // in the receipts read back below.
  const graph::LiveAnswerRequest request{
      .attempt_id = 1,
      .authority_epoch = c().asker_epoch,
      .expected_revision = 1,
      .operation_key = "answer-1",
      .occurrence = {.presenting_interaction_node_id = asker,
                     .presenting_layer_id = graph::LayerId::unchecked(c().asker_layer),
                     .action_id = graph::ActionId::unchecked(c().question)},
      .value = graph::SubmittedInputValue::text("Yes")};
  auto stored = run(runtime::accept_live_answer(client, asker, graph::ThreadId::unchecked(70), request));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->operation_key, "answer-1");
  EXPECT_EQ(stored->completion_id, asker);

  auto page = run(runtime::live_answers_after(client, asker, 0));
  ASSERT_TRUE(page) << page.error().to_string();
  // Holds only while this is the one test that stores an answer on the asker.
  ASSERT_EQ(page->answers.size(), 1u);
  EXPECT_EQ(page->answers[0].sequence, stored->sequence);
  EXPECT_EQ(page->next_sequence, stored->sequence);

  // The cursor is exclusive. If the answer was stored with sequence 1, reading after 0 returns it
  // and gives 1 as the next cursor, and reading after 1 returns nothing.
  auto later = run(runtime::live_answers_after(client, asker, stored->sequence));
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_TRUE(later->answers.empty());

  auto presentation = run(runtime::live_answer_presentation(client, asker, graph::LayerId::unchecked(c().asker_layer)));
  ASSERT_TRUE(presentation) << presentation.error().to_string();
  ASSERT_EQ(presentation->receipts.size(), 1u);
  EXPECT_EQ(presentation->receipts[0].operation_key, "answer-1");
}

// A timed read gives its result when the answer comes first, and the
// elapsed outcome, never a partial result, when the deadline does.
TEST_F(RuntimeControlReads, TimedReadsRaceTheCallersDeadline) {
  const ScriptedRoute metadata{"GET", "/api/control/interactions/{id}"};
  const ScriptedRoute presentations{"GET", "/api/control/conversation-imports/{thread}/invocations"};
  const ScriptedRoute owner{"GET", "/api/control/interactions/{id}/layers/{layer}/owner"};
  const ScriptedRoute live{"GET", "/api/control/interactions/{id}/live-answer-presentation/{layer}"};
  const ScriptedRoute canonical{"POST", "/api/control/input-action-occurrences/canonical"};
  const graph::PresentingInputOccurrence pick{node_of(c().first), graph::LayerId::unchecked(c().first_layer),
                                              graph::ActionId::unchecked(c().pick)};
  const auto project = graph::ProjectId::unchecked(runtime_control_conversation::project);
  // Deadlines are made by lambdas so that the clock is read when the call runs. Fixed time points
  // would already be ageing while the table is built and earlier rows run.
  const auto soon = [] { return std::chrono::steady_clock::now() + 100ms; };
  const auto later = [] { return std::chrono::steady_clock::now() + 30s; };
  const auto first = node_of(c().first);
  const auto thread = graph::ThreadId::unchecked(70);
  using Outcome = std::function<std::string(const RuntimeClient&)>;
  // The outer optional is empty when the deadline came first; otherwise it holds an ordinary
  // result, which may itself be an error. The order of the checks matters, as the inner result
  // exists only in the second case.
  const auto say = [](const auto& timed) {
    if (!timed) return std::string("elapsed");
    return *timed ? std::string("ok") : timed->error().to_string();
  };
  struct Row {
    const char* name;
    std::optional<ScriptedAnswer> answer;
    ScriptedRoute route;
    Outcome call;
    std::string expected;
    // One request is expected even when no answer comes, since the read is sent before the
    // deadline ends it. Only a deadline that has already passed expects zero.
    std::size_t requests = 1;
  };
  const std::vector<Row> rows = {
      {"metadata answered in time", std::nullopt, metadata,
       [&](const RuntimeClient& client) {
         return say(run(runtime::interaction_metadata_within(client, first, later())));
       },
       "ok"},
      {"metadata never answered", ScriptedAnswer::hung(), metadata,
       [&](const RuntimeClient& client) {
         return say(run(runtime::interaction_metadata_within(client, first, soon())));
       },
       "elapsed"},
      {"metadata still answering", ScriptedAnswer::json(200, R"({"nodeId":1})").after(3000ms), metadata,
       [&](const RuntimeClient& client) {
         // The reply would come after 3000 ms and the deadline falls after 100 ms, so the valid
         // body is not waited for and the outcome is "elapsed".
         return say(run(runtime::interaction_metadata_within(client, first, soon())));
       },
       "elapsed"},
      {"deadline already passed", std::nullopt, metadata,
       [&](const RuntimeClient& client) {
         // The deadline lies one second in the past, so the read reports "elapsed" without sending
         // anything, which the row's request count of 0 confirms.
         return say(run(runtime::interaction_metadata_within(client, first, std::chrono::steady_clock::now() - 1s)));
       },
       "elapsed", 0},
      {"the read's own limit first", ScriptedAnswer::hung(), metadata,
       [&](RuntimeClient client) {
         // The client is taken by value so that its limit can be changed. With 100 ms against a
         // deadline 30 s away, the read's own timeout comes first and must arrive as a timeout
         // error inside the result, not as "elapsed".
         client.request_timeout = 100ms;
         auto timed = run(runtime::interaction_metadata_within(client, first, later()));
         if (timed && !*timed && (*timed).error().is_timeout()) return std::string("request timed out");
         return say(timed);
       },
       "request timed out"},
      {"a refusal in time", ScriptedAnswer::json(404, R"({"error":{"code":"not_found"}})"), metadata,
       [&](const RuntimeClient& client) {
         // A 404 that arrives before the deadline is a finished read, so its error comes through
         // unchanged.
         return say(run(runtime::interaction_metadata_within(client, first, later())));
       },
       R"(runtime request failed with HTTP 404: {"error":{"code":"not_found"}})"},
      {"presentations answered in time", ScriptedAnswer::json(200, "[]"), presentations,
       [&](const RuntimeClient& client) {
         return say(run(runtime::imported_invocation_presentations_within(client, thread, later())));
       },
       "ok"},
      {"presentations never answered", ScriptedAnswer::hung(), presentations,
       [&](const RuntimeClient& client) {
         return say(run(runtime::imported_invocation_presentations_within(client, thread, soon())));
       },
       "elapsed"},
      {"layer owner answered in time", std::nullopt, owner,
       [&](const RuntimeClient& client) {
         auto timed =
             run(runtime::get_layer_owner_within(client, first, graph::LayerId::unchecked(c().first_layer), later()));
         // Shows the owner id in place of a bare "ok", so the row also proves that the timed read
         // carries the value through.
         if (timed && *timed) return "owner " + std::to_string((*timed)->owner_interaction_node_id);
         return say(timed);
       },
       "owner " + std::to_string(c().first)},
      {"layer owner never answered", ScriptedAnswer::hung(), owner,
       [&](const RuntimeClient& client) {
         return say(
             run(runtime::get_layer_owner_within(client, first, graph::LayerId::unchecked(c().first_layer), soon())));
       },
       "elapsed"},
      {"live presentation answered in time", std::nullopt, live,
       [&](const RuntimeClient& client) {
         return say(run(runtime::live_answer_presentation_within(client, node_of(c().asker),
                                                                 graph::LayerId::unchecked(c().asker_layer), later())));
       },
       "ok"},
      {"live presentation never answered", ScriptedAnswer::hung(), live,
       [&](const RuntimeClient& client) {
         return say(run(runtime::live_answer_presentation_within(client, node_of(c().asker),
                                                                 graph::LayerId::unchecked(c().asker_layer), soon())));
       },
       "elapsed"},
      {"consumer state answered in time", std::nullopt, canonical,
       [&](const RuntimeClient& client) {
         auto timed =
             run(runtime::canonical_input_action_consumer_state_within(client, project, thread, pick, later()));
         // Here too the text depends on the value read: "fixed" would mean that the call worked
         // but the input could no longer be edited.
         if (timed && *timed) return std::string((*timed)->editable ? "editable" : "fixed");
         return say(timed);
       },
       "editable"},
      {"consumer state never answered", ScriptedAnswer::hung(), canonical,
       [&](const RuntimeClient& client) {
         return say(run(runtime::canonical_input_action_consumer_state_within(client, project, thread, pick, soon())));
       },
       "elapsed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FailureForwarder forwarder(c().server.port());
    // Rows without an answer run against the real graph server, through the forwarder, so their
    // requests are counted as well.
    if (row.answer) forwarder.on(row.route, *row.answer);
    EXPECT_EQ(row.call(runtime_control_conversation::client_on(forwarder.port())), row.expected);
    EXPECT_EQ(forwarder.requests(row.route).size(), row.requests);
  }
}

}  // namespace runtime_control_reads_test
}  // namespace vostrek::app_server
