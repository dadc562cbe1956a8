// The control reads of one interaction from outside, over one graph of two
// projects and three threads: an earlier published answer, a message
// created with contexts and submitted inputs, a message leased to an invoke
// action, the child of a durable invocation, a message of another thread of
// the project, and an imported conversation of another project written with
// SQL. Every (route, caller, id) answers an exact status and body.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/store_file.h"
#include "graph-core/tests/fixtures/published_completion.h"
#include "graph/model/input.h"
#include "support/json/record.h"

namespace vostrek::graph_server {
namespace routes_interaction_reads_control_reads_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::refusal;

// The server is started with all five switches by default. A restart without arguments drops them,
// which is how the last but one test gets a server with the features off.
const std::vector<std::string> all_switches{"--temporal-schema-read", "--temporal-root-current-write",
                                            "--temporal-projection-ui", "--temporal-invoke-resolution",
                                            "--temporal-provider-recursion"};

// The trailing slash lets an id follow directly. Cases whose id is not a plain 64-bit number, such
// as "+1" or "abc", append to this by hand because url takes an integer.
constexpr std::string_view ci = "/api/control/interactions/";
const std::string unauthorized = refusal("unauthorized", "A valid bearer token is required.");
// The same answer is given for a content node and for an id that names nothing, so it does not
// reveal whether the node exists. The metadata route is the exception and answers 404 for both.
const std::string not_an_interaction = refusal("forbidden", "graph writer requires an accepted user-interaction node");
// This is about a valid interaction that has not produced an answer yet. A content node asked for
// its output gets the refusal above instead.
const std::string no_output = refusal("completion_not_found", "This node has no accepted completion output yet.");
// This also answers for actions that do exist but belong elsewhere or are not part of the accepted
// answer, so it says nothing about whether the id is in use.
const std::string no_action = refusal("action_not_found", "This completion has no accepted action with that identity.");

// The rest must start with its own slash: url(4, "/layers/2") gives the interactions path followed
// by 4/layers/2, and without a rest it is the metadata route.
std::string url(std::int64_t interaction, std::string_view rest = {}) {
  return fmt::format("{}{}{}", ci, interaction, rest);
}

std::string not_found(std::string_view what, std::int64_t id) {
  return refusal("not_found", fmt::format("{} {}", what, id));
}

// A layer in the caller's project that it may not read is refused as forbidden, while a layer of
// another project is reported as not found. Cases choose between this and not_found on that
// ground.
std::string unreadable_layer(std::int64_t id) {
  return refusal("forbidden", fmt::format("layer {} is not readable by this interaction", id));
}

// The ids are those of the published answer: node 2 in layer 1 of interaction 1. The fixture
// asserts the interaction and layer ids before a test relies on this text.
const std::string context = R"([{"target":{"nodeId":2,"sourceInteractionNodeId":1,"sourceLayerId":1},)"
                            R"("annotations":["look here"]}])";
// This is an answer to action 2, the "pick" question, with option a chosen from a and b. The
// question travels along as a snapshot, and the reads below return that snapshot with the value.
const std::string inputs =
    R"([{"presentingInteractionNodeId":1,"presentingLayerId":1,"actionId":2,"action":{"control":"single_select",)"
    R"("prompt":"Pick one","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]},)"
    R"("value":{"selected":[{"key":"a","label":"A"}]}}])";

// The digest is computed from the text and the parsed drafts, not from the JSON text. The check is
// an EXPECT because ASSERT cannot be used in a function that returns a value; if the constant were
// unreadable, the test fails and an empty list stands in so that no empty result is dereferenced.
std::string authority_digest(std::string_view text, std::string_view inputs_json) {
  auto read = json::read_text<std::vector<graph::SubmittedInputDraft>>(inputs_json);
  EXPECT_TRUE(read.has_value());
  return graph::interaction_input_authority_digest(text, read ? *read : std::vector<graph::SubmittedInputDraft>{});
}

// There is no prefix option as in a looser comparison: a body has to match to the last character,
// member order included.
struct Case {
  std::string name;
  std::string target;
  int status;
  std::string body;
};

// Who asks: the control token, no header, another text, an agent's token.
enum class Caller { control, anonymous, wrong, agent };

// A fresh server, store and published answer are set up for each test, so ids start from the same
// numbers and the tables can spell them out.
class ControlReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty ready line means the server did not start; its stderr is then the only clue, so it
    // goes into the failure message.
    ASSERT_FALSE(at_.server.ready_line.empty()) << at_.server.process->read_stderr_to_end(1s);
    db_ = at_.database();
    // The publishing helper writes through two callbacks: one runs an insert and returns the new
    // row id, the other runs a script without a result. It uses project 7 and thread 70. Later
    // tables also show what else it wrote: content nodes 2 and 3, root action 1 and the "tags"
    // action 3.
    published_ = vostrek::testing::publish_completion(
        [&](std::string_view statement) { return testing::insert_row(db_, std::string(statement)); },
        [&](std::string_view script) { testing::write_sql(db_, std::string(script)); }, 7, 70);
    // The tables below name the published ids literally.
    ASSERT_EQ(published_.source, 1);
    ASSERT_EQ(published_.layer, 1);
    ASSERT_EQ(published_.pick, 2);
    ASSERT_EQ(published_.run, 4);
  }

  // Creates a message through the real route, so it gets its contract and completion as in use. On
  // failure the status and body are reported and a null value comes back, which holds no id for
  // the caller to go on with.
  Json created(std::string_view body) {
    const auto answer = control_call(at_.server, "POST", "/api/control/interactions", body);
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return answer && answer->status == 200 ? Json::parse(answer->body) : Json();
  }

  // Returns the id of the inserted row, so one statement's result can be placed in the next, as
  // when a layer's id becomes an action's target.
  std::int64_t sql(std::string_view statement) const { return testing::insert_row(db_, statement); }

  // The callers differ only in what they send as authorization. The agent case sends the text
  // "agent", which is a real graph token once a test has minted it under that name, and merely
  // another wrong text before that.
  std::optional<testing::RawResponse> get(std::string_view target, Caller caller = Caller::control) const {
    switch (caller) {
      case Caller::control:
        return control_call(at_.server, "GET", target, "");
      case Caller::anonymous:
        return at_.server.request("GET", target);
      case Caller::wrong:
        return at_.call("GET", target, "not-the-control-token");
      case Caller::agent:
        return at_.call("GET", target, "agent");
    }
    // Reached only by a value outside the enum, since the four cases all return; the function
    // still needs a result on this path.
    return std::nullopt;
  }

  void expect_answers(const std::vector<Case>& cases, Caller caller = Caller::control) const {
    for (const auto& c : cases) {
      // The target is part of the trace because several tables reuse one name for many routes, so
      // the name alone would not say which request failed.
      SCOPED_TRACE(c.name + ": " + c.target);
      const auto answer = get(c.target, caller);
      // A missing answer ends this table but not the test that called it, while a wrong status or
      // body lets the following cases run.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.body);
    }
  }

  // The table name is pasted into the statement, so it has to be a literal from the test.
  std::int64_t count(std::string_view table) const {
    return testing::read_integer(db_, fmt::format("SELECT count(*) FROM {}", table));
  }

  // Built with the fixture object, so the server has already been started when SetUp looks at its
  // ready line.
  testing::AuthoringServer at_{all_switches};
  std::string db_;
  vostrek::testing::PublishedCompletion published_;
};

// Project 7 thread 70: the published answer (1) and three messages after it;
// project 7 thread 71: a message with a draft and an accepted layer;
// project 8 thread 80: an imported conversation, written with SQL.
TEST_F(ControlReads, EveryRouteAnswersEachCallerAndIdExactly) {
  // The digest is taken from the same text and inputs that the request below sends. Changing
  // either in one place alone would make the digest disagree with what it stands for.
  const std::string digest = authority_digest("with inputs", inputs);
  // This message carries everything a read can show about its start: a context, a submitted answer
  // and an input identity. The context and input texts are arguments of the format call, so their
  // braces are inserted as they are and need no doubling.
  const Json asked =
      created(fmt::format(R"({{"projectId":7,"threadId":70,"text":"with inputs","contexts":{},"submittedInputs":{},)"
                          R"("inputIdentity":"attempt-1","inputDigest":"{}","mintCapability":false}})",
                          context, inputs, digest));
  const std::int64_t b = asked["node"]["id"].get<std::int64_t>();
  const std::int64_t context_action = asked["contextActions"][0]["id"].get<std::int64_t>();
  // Leased to action 4, the "run" action of the published answer. It is an ordinary message with
  // an invocation, in contrast to the child prepared next from the same action.
  const std::int64_t leased = created(R"({"projectId":7,"threadId":70,"text":"Run the report","mintCapability":false,)"
                                      R"("invocation":{"sourceInteractionNodeId":1,"sourceActionId":4}})")["node"]["id"]
                                  .get<std::int64_t>();
  // Preparing a durable invocation creates its child interaction as a side effect, and the child's
  // id is taken from the answer. The key "k" and presenting layer 1 come back in the child's
  // metadata.
  const auto prepared =
      control_call(at_.server, "POST", "/api/control/durable-invocations/prepare",
                   R"({"sourceInteractionNodeId":1,"presentingLayerId":1,"actionId":4,"invocationKey":"k"})");
  ASSERT_TRUE(prepared && prepared->status == 200) << (prepared ? prepared->body : "no answer");
  const std::int64_t child = Json::parse(prepared->body)["interactionNode"]["id"].get<std::int64_t>();
  // Same project but thread 71, so that a thread boundary can be tested apart from a project
  // boundary.
  const std::int64_t c =
      created(R"({"projectId":7,"threadId":71,"text":"elsewhere","mintCapability":false})")["node"]["id"]
          .get<std::int64_t>();
  // The token belongs to the message whose routes are refused below. The 401 for the agent
  // therefore cannot be put down to an unknown token or to someone else's interaction.
  at_.mint(b, "agent");

  // Layers 2, 3 and 4 are built to vary one thing at a time: a draft owned by the reader, a draft
  // owned by thread 71's message, and an accepted layer of that same message. Comparing the last
  // two shows that the state decides what another thread may read.
  const std::int64_t b_draft = sql(fmt::format(
      "INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES (7,70,'draft',{},'mine')",
      b));
  const std::int64_t c_draft =
      sql(fmt::format("INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES "
                      "(7,71,'draft',{},'theirs')",
                      c));
  const std::int64_t c_accepted = sql(fmt::format(
      "INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES (7,71,'accepted',{},"
      "'shared')",
      c));
  // The action starts at the message itself and leads to its draft layer. It is owned by the
  // reader, yet the action route answers as if it did not exist, because it is still a draft.
  const std::int64_t b_draft_action = sql(fmt::format(
      "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,client_key,"
      "relation,target_layer_id) VALUES (7,70,{0},'draft',{0},'navigate','Open','draft-open','expand',{1})",
      b, b_draft));

  // The imported conversation: its message, its accepted answer layer with
  // one node, the root action, and a provenance layer that no read shows.
  testing::write_sql(db_,
                     "INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) VALUES "
                     "('imported','sha',8,80,'2026-01-01T00:00:00Z')");
  // From here on the rows belong to project 8 and thread 80, the same pair as the import row
  // above, so the message reads as part of that imported conversation.
  const std::int64_t f =
      sql("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) VALUES "
          "(8,80,'user-interaction','user','Imported','Imported','accepted')");
  const std::int64_t f_layer = sql(fmt::format(
      "INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES (8,80,'accepted',{},"
      "'imported-answer')",
      f));
  const std::int64_t f_node = sql(fmt::format(
      "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES "
      "(8,80,'concept','box','Kept','Kept detail','accepted',{},'kept')",
      f));
  // The source node is the message, not a content node, which is why the output shows this action
  // with a null source layer. Its target is the accepted layer made above.
  const std::int64_t f_root = sql(fmt::format(
      "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,client_key,"
      "relation,target_layer_id) VALUES (8,80,{0},'accepted',{0},'navigate','Open','root','expand',{1})",
      f, f_layer));
  // The first statement puts the kept node into the layer; the second records the root action as
  // the message's completion. Without that completion row the output route would answer that there
  // is no output yet, as it does for the messages created through the server.
  testing::write_sql(db_, fmt::format("INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({0},{1},0);"
                                      "INSERT INTO completions(interaction_node_id,root_action_id) VALUES ({2},{3});",
                                      f_layer, f_node, f, f_root));
  // Accepted and owned by the imported message, just like its answer layer. The row added next in
  // imported_provenance_layers is what sets it apart, so the 404 that even its owner gets comes
  // from that row.
  const std::int64_t f_provenance = sql(fmt::format(
      "INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES (8,80,'accepted',{},"
      "'provenance')",
      f));
  testing::write_sql(db_, fmt::format("INSERT INTO imported_provenance_layers(layer_id,import_id) VALUES ({},"
                                      "'imported')",
                                      f_provenance));

  // Nodes, actions and layers are numbered separately, which is why 4 and 5 appear more than once.
  // The tables below write these numbers literally, so inserting a row earlier breaks this check
  // first. The draft action is not listed, but it is fixed at 6, between context action 5 and root
  // action 7.
  ASSERT_EQ((std::vector<std::int64_t>{b, context_action, leased, child, c, b_draft, c_draft, c_accepted, f, f_layer,
                                       f_node, f_root, f_provenance}),
            (std::vector<std::int64_t>{4, 5, 5, 6, 7, 2, 3, 4, 8, 5, 9, 7, 6}));
  (void)b_draft_action;

  // The text ends with one more brace than it opens. That brace closes the object around it, so
  // the completion states below are built by appending this as their last member.
  const std::string features =
      R"("temporalFeatures":{"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":true,)"
      R"("invokeResolution":true,"providerRecursion":true}})";
  // A completion that has done nothing yet: active, revision 0, no layers and no reason. The
  // features are added outside the format call because their single braces would be read as format
  // fields inside it.
  auto initial = [&](std::int64_t id) {
    return fmt::format(R"({{"completionId":{},"lifecycle":"active","headRevision":0,"currentLayerId":null,)"
                       R"("finalLayerId":null,"safeReason":null,)",
                       id) +
           features;
  };
  // The identity argument holds two complete members, digest and identity, not a value, so it is
  // placed without a key. The durable part and the invocation are plain JSON values, either an
  // object or the word null.
  auto metadata = [](std::string_view durable, bool contract, std::string_view identity, std::string_view invocation,
                     std::int64_t id) {
    return fmt::format(R"({{"durableInvocation":{},"hasCompletionContract":{},{},"invocation":{},"nodeId":{}}})",
                       durable, contract, identity, invocation, id);
  };
  // Both halves are null together. One null beside one value is not a valid state, as the end of
  // this test shows.
  const std::string no_identity = R"("inputDigest":null,"inputIdentity":null)";
  // Shared by the leased message and the durable child, since both came from action 4 of
  // interaction 1. What tells them apart in the metadata is the durable part, which is null for
  // the leased message.
  const std::string run_call = R"({"sourceActionId":4,"sourceInteractionNodeId":1})";
  // The snapshot repeats the action as it stood when invoked. The nested state is that of child 6
  // and holds the same facts as its current route, but with member names in alphabetical order, so
  // the text built for that route cannot be reused here.
  const std::string durable =
      R"({"actionSnapshot":{"actionId":4,"activator":"human","description":null,"icon":null,)"
      R"("instruction":"Run the report","label":"Run","presentingLayerId":1,"sourceLayerId":1,"sourceNodeId":2,)"
      R"("state":"accepted","variant":"pill"},"childInteractionNodeId":6,"id":1,"invocationKey":"k","parentNodeId":2,)"
      R"("sourceActionId":4,"sourceCompletionId":1,"state":{"completionId":6,"currentLayerId":null,)"
      R"("finalLayerId":null,"headRevision":0,"lifecycle":"active","safeReason":null,"temporalFeatures":)"
      R"({"configVersion":1,"invokeResolution":true,"projectionUi":true,"providerRecursion":true,)"
      R"("rootCurrentWrite":true,"schemaRead":true}}})";
  const std::string options = R"("options":[{"key":"a","label":"A"},{"key":"b","label":"B"}])";
  // The action as the layer and action routes print it, with member names sorted. The output route
  // prints the same action in another order and without sharing this text, so a change to the
  // action has to be made in both places.
  const std::string pick =
      R"({"clientKey":"pick","control":"single_select","description":null,"icon":null,"id":2,"interactionText":null,)"
      R"("kind":"input","label":"Pick",)" +
      options +
      R"(,"prompt":"Pick one","relation":null,"sourceLayerClientKey":"answer","sourceLayerId":1,"sourceNodeId":2,)"
      R"("state":"accepted","targetLayerId":null,"variant":"pill"})";
  // The three actions follow their ids and all start at node 2; node 3 has none. The two questions
  // carry control, options and prompt, while the "run" action has an interaction text instead and
  // omits those members.
  const std::string published_layer =
      "{\"actions\":[" + pick +
      R"(,{"clientKey":"tags","control":"multi_select","description":null,"icon":null,"id":3,)"
      R"("interactionText":null,"kind":"input","label":"Tags","options":[{"key":"x","label":"X"},)"
      R"({"key":"y","label":"Y"},{"key":"z","label":"Z"}],"prompt":"Tags","relation":null,)"
      R"("sourceLayerClientKey":"answer","sourceLayerId":1,"sourceNodeId":2,"state":"accepted","targetLayerId":null,)"
      R"("variant":"pill"},{"clientKey":"run","description":null,"icon":null,"id":4,"interactionText":"Run the report",)"
      R"("kind":"invoke","label":"Run","relation":null,"sourceLayerClientKey":"answer","sourceLayerId":1,)"
      R"("sourceNodeId":2,"state":"accepted","targetLayerId":null,"variant":"pill"}],"edges":[],"layer":)"
      R"({"clientKey":"answer","edges":[],"id":1,"layout":null,"nodes":[2,3],"state":"accepted"},"nodes":)"
      R"([{"clientKey":"first","detail":"D","icon":"box","id":2,"kind":"concept","leasedActionId":null,)"
      R"("state":"accepted","title":"T"},{"clientKey":"second","detail":"D","icon":"box","id":3,"kind":"concept",)"
      R"("leasedActionId":null,"state":"accepted","title":"T"}]})";
  // Note the argument order: key, id, state follow the sorted member names of the answer, not the
  // parameter order. It fits layers 2 and 4, which were inserted without nodes, actions or edges.
  auto empty_layer = [](std::int64_t id, std::string_view key, std::string_view state) {
    return fmt::format(R"({{"actions":[],"edges":[],"layer":{{"clientKey":"{}","edges":[],"id":{},"layout":null,)"
                       R"("nodes":[],"state":"{}"}},"nodes":[]}})",
                       key, id, state);
  };
  // The owner is an interaction id, so layer 4 read by message 4 names message 7, the one from
  // thread 71.
  auto owner = [](std::int64_t layer, std::int64_t interaction) {
    return fmt::format(R"({{"layerId":{},"ownerInteractionNodeId":{}}})", layer, interaction);
  };
  // The root action is missing from the actions because it starts at the message and not inside
  // the layer.
  const std::string imported_layer =
      R"({"actions":[],"edges":[],"layer":{"clientKey":"imported-answer","edges":[],"id":5,"layout":null,)"
      R"("nodes":[9],"state":"accepted"},"nodes":[{"clientKey":"kept","detail":"Kept detail","icon":"box","id":9,)"
      R"("kind":"concept","leasedActionId":null,"state":"accepted","title":"Kept"}]})";
  // The same layer and node as above, in the member order of the output route: id first instead of
  // alphabetical. The root action is shown beside the layer it leads to.
  const std::string imported_output =
      R"({"nodeId":8,"rootAction":{"id":7,"clientKey":"root","sourceNodeId":8,"sourceLayerId":null,"kind":"navigate",)"
      R"("relation":"expand","label":"Open","variant":"pill","icon":null,"description":null,"targetLayerId":5,)"
      R"("interactionText":null,"state":"accepted"},"rootLayer":{"layer":{"id":5,"clientKey":"imported-answer",)"
      R"("nodes":[9],"edges":[],"layout":null,"state":"accepted"},"nodes":[{"id":9,"clientKey":"kept",)"
      R"("leasedActionId":null,"kind":"concept","icon":"box","title":"Kept","detail":"Kept detail",)"
      R"("state":"accepted"}],"edges":[],"actions":[]}})";
  // The title and the detail both hold the message's text, because the message was created from a
  // text alone.
  const std::string node_summary = R"("interaction":{"id":4,"kind":"user-interaction","icon":"user",)"
                                   R"("title":"with inputs","detail":"with inputs","state":"accepted"})";
  // The input route prints the prompt before the options, while the children route sorts the names
  // and puts the options first. That is why the two share just the options text.
  const std::string question = R"({"control":"single_select","prompt":"Pick one",)" + options + "}";
  const std::string chosen = R"({"selected":[{"key":"a","label":"A"}]})";

  // Layer reads follow one scheme. A draft is readable by its owner alone, an accepted layer by
  // interactions of the same project, and another project's layer is not found. Message 4 thus
  // reads layers 1, 2 and 4, is forbidden 3 and cannot find 5. An action is found only through the
  // completion whose accepted answer holds it, so the child gets 404 for the very action that
  // started it.
  expect_answers({
      // Metadata: how each interaction came to exist.
      {"a published interaction", url(1), 200, metadata("null", false, no_identity, "null", 1)},
      {"a message with an identity", url(b), 200,
       metadata("null", true, fmt::format(R"("inputDigest":"{}","inputIdentity":"attempt-1")", digest), "null", b)},
      {"a message leased to the run action", url(leased), 200, metadata("null", true, no_identity, run_call, leased)},
      {"the child of a durable invocation", url(child), 200, metadata(durable, true, no_identity, run_call, child)},
      {"a message of the other thread", url(c), 200, metadata("null", true, no_identity, "null", c)},
      {"the imported message", url(f), 200, metadata("null", false, no_identity, "null", f)},
      {"a content node", url(2), 404, not_found("interaction node", 2)},
      {"an id that names nothing", url(9999), 404, not_found("interaction node", 9999)},
      // What each interaction was started with.
      {"the sealed input", url(b, "/input"), 200,
       R"({"completionContract":{"schemaVersion":1,"interactionNodeId":4,"input":{"text":"with inputs","context":)"
       R"([{"nodeId":2,"annotations":["look here"]}],"answers":[{"sourceNodeId":2,"sourceActionId":2,"question":)" +
           question + R"(,"value":)" + chosen +
           R"(}],"invocationReferences":[]},"authorities":[],"returnRequirements":[],"digest":)"
           R"("sha256:v1:7b54da8b7f7d85e5c2796bdfe60f0baf32a51b73668bfc0d0b0550c6b291bfee"},)"
           R"("completionContractStatus":"sealed","interactionPermissions":{"version":"2","enabled":false,)"
           R"("permissions":[{"kind":"navigate.add","nodeId":2}]},)" +
           node_summary +
           R"(,"contexts":[{"type":"interaction.context","targetNode":{"id":2,"kind":"concept","icon":"box",)"
           R"("title":"T","detail":"D","state":"accepted"},"annotations":["look here"]}],"submittedInputs":)"
           R"([{"action":)" +
           question + R"(,"value":)" + chosen + "}]}"},
      {"a legacy input without submitted inputs", url(1, "/input"), 200,
       R"({"completionContractStatus":"legacy","interaction":{"id":1,"kind":"user-interaction","icon":"user",)"
       R"("title":"Earlier","detail":"Earlier","state":"accepted"},"contexts":[]})"},
      {"the input of a content node", url(2, "/input"), 403, not_an_interaction},
      {"the input of nothing", url(9999, "/input"), 403, not_an_interaction},
      {"the submitted input", url(b, "/input-children"), 200,
       R"({"children":[{"action":{"control":"single_select",)" + options +
           R"(,"prompt":"Pick one"},"actionId":2,"id":"interaction-input-child:1","parentInteractionNodeId":4,)"
           R"("presentingInteractionNodeId":1,"presentingLayerId":1,"sourceNodeId":2,"value":)" +
           chosen + "}]}"},
      {"no submitted inputs", url(child, "/input-children"), 200, R"({"children":[]})"},
      {"the children of a content node", url(2, "/input-children"), 403, not_an_interaction},
      {"the context", url(b, "/context-actions"), 200,
       R"({"actions":[{"annotations":["look here"],"id":5,"sourceNodeId":4,"state":"accepted","target":)"
       R"({"nodeId":2,"sourceInteractionNodeId":1,"sourceLayerId":1},"type":"interaction.context"}]})"},
      {"no contexts", url(f, "/context-actions"), 200, R"({"actions":[]})"},
      {"the contexts of a content node", url(2, "/context-actions"), 403, not_an_interaction},
      // What each completion produced.
      {"the published output", url(1, "/output"), 200,
       R"({"nodeId":1,"rootAction":{"id":1,"clientKey":"root","sourceNodeId":1,"sourceLayerId":null,)"
       R"("kind":"navigate","relation":"expand","label":"Open","variant":"pill","icon":null,"description":null,)"
       R"("targetLayerId":1,"interactionText":null,"state":"accepted"},"rootLayer":{"layer":{"id":1,)"
       R"("clientKey":"answer","nodes":[2,3],"edges":[],"layout":null,"state":"accepted"},"nodes":[{"id":2,)"
       R"("clientKey":"first","leasedActionId":null,"kind":"concept","icon":"box","title":"T","detail":"D",)"
       R"("state":"accepted"},{"id":3,"clientKey":"second","leasedActionId":null,"kind":"concept","icon":"box",)"
       R"("title":"T","detail":"D","state":"accepted"}],"edges":[],"actions":[{"id":2,"clientKey":"pick",)"
       R"("sourceNodeId":2,"sourceLayerId":1,"sourceLayerClientKey":"answer","kind":"input","relation":null,)"
       R"("label":"Pick","variant":"pill","icon":null,"description":null,"targetLayerId":null,)"
       R"("interactionText":null,"control":"single_select","prompt":"Pick one",)" +
           options +
           R"(,"state":"accepted"},{"id":3,"clientKey":"tags","sourceNodeId":2,"sourceLayerId":1,)"
           R"("sourceLayerClientKey":"answer","kind":"input","relation":null,"label":"Tags","variant":"pill",)"
           R"("icon":null,"description":null,"targetLayerId":null,"interactionText":null,"control":"multi_select",)"
           R"("prompt":"Tags","options":[{"key":"x","label":"X"},{"key":"y","label":"Y"},{"key":"z","label":"Z"}],)"
           R"("state":"accepted"},{"id":4,"clientKey":"run","sourceNodeId":2,"sourceLayerId":1,)"
           R"("sourceLayerClientKey":"answer","kind":"invoke","relation":null,"label":"Run","variant":"pill",)"
           R"("icon":null,"description":null,"targetLayerId":null,"interactionText":"Run the report",)"
           R"("state":"accepted"}]}})"},
      {"the imported output", url(f, "/output"), 200, imported_output},
      {"no output yet", url(b, "/output"), 404, no_output},
      {"no output of the child yet", url(child, "/output"), 404, no_output},
      {"the output of a content node", url(2, "/output"), 403, not_an_interaction},
      {"the current", url(b, "/current"), 200, initial(b)},
      {"the child's current", url(child, "/current"), 200, initial(child)},
      {"the current of nothing", url(9999, "/current"), 403, not_an_interaction},
      // Layers by who reads them.
      {"the published layer", url(1, "/layers/1"), 200, published_layer},
      {"a later message reads the published layer", url(b, "/layers/1"), 200, published_layer},
      {"its own draft", url(b, "/layers/2"), 200, empty_layer(2, "mine", "draft")},
      {"a draft of the other thread", url(b, "/layers/3"), 403, unreadable_layer(3)},
      {"an accepted layer of the other thread", url(b, "/layers/4"), 200, empty_layer(4, "shared", "accepted")},
      {"the other project's layer", url(b, "/layers/5"), 404, not_found("layer", 5)},
      {"the imported layer by its own message", url(f, "/layers/5"), 200, imported_layer},
      {"a provenance layer", url(f, "/layers/6"), 404, not_found("layer", 6)},
      {"the imported message cannot see project 7", url(f, "/layers/1"), 404, not_found("layer", 1)},
      {"a layer of nothing", url(b, "/layers/9999"), 404, not_found("layer", 9999)},
      {"a layer read by a content node", url(2, "/layers/1"), 403, not_an_interaction},
      {"the owner of its own draft", url(b, "/layers/2/owner"), 200, owner(2, b)},
      {"the owner of the published layer", url(b, "/layers/1/owner"), 200, owner(1, 1)},
      {"the owner of another thread's accepted layer", url(b, "/layers/4/owner"), 200, owner(4, c)},
      {"the owner of another thread's draft", url(b, "/layers/3/owner"), 403, unreadable_layer(3)},
      {"that owner reads its own draft", url(c, "/layers/3/owner"), 200, owner(3, c)},
      {"the owner of the other project's layer", url(b, "/layers/5/owner"), 404, not_found("layer", 5)},
      {"the owner of a provenance layer", url(f, "/layers/6/owner"), 404, not_found("layer", 6)},
      {"the owner seen by a content node", url(2, "/layers/1/owner"), 403, not_an_interaction},
      // Actions of the accepted graph.
      {"an action of the published answer", url(1, "/actions/2"), 200, "{\"action\":" + pick + "}"},
      {"an action it does not have", url(1, "/actions/9999"), 404, no_action},
      {"another completion's action", url(b, "/actions/2"), 404, no_action},
      {"the child's source action", url(child, "/actions/4"), 404, no_action},
      {"its own draft action", url(b, "/actions/6"), 404, no_action},
      {"its own context record", url(b, "/actions/5"), 404, no_action},
      {"the other project's root action", url(b, "/actions/7"), 404, no_action},
      {"an action read by a content node", url(2, "/actions/2"), 403, not_an_interaction},
  });

  // Every route refuses any other caller the same way, the agent's own
  // graph token included.
  const std::vector<std::string> routes{url(b),
                                        url(b, "/input"),
                                        url(b, "/input-children"),
                                        url(b, "/context-actions"),
                                        url(b, "/output"),
                                        url(b, "/current"),
                                        url(b, "/layers/2"),
                                        url(b, "/layers/2/owner"),
                                        url(1, "/actions/2")};
  // The output route is in the list although message 4 has no output: control gets 404 there, and
  // these callers get 401. The answer therefore does not depend on what the route would have
  // found.
  for (const Caller caller : {Caller::anonymous, Caller::wrong, Caller::agent}) {
    std::vector<Case> refused;
    // One name serves all routes here, as the trace adds the target.
    for (const auto& route : routes) refused.push_back({"another caller", route, 401, unauthorized});
    expect_answers(refused, caller);
  }

  // Once the completion has ended the agent's authority is expired; trusted
  // control reads on, and the agent's token still opens no control read.
  const auto stopped = control_call(
      at_.server, "POST", url(b, "/current/transitions"),
      R"({"expectedRevision":0,"operationKey":"stop-1","transition":{"kind":"stop","reason":"cancelled_by_user"}})");
  // The transition names revision 0, the head revision read earlier. Everything after this depends
  // on the stop having taken effect, hence the fatal check.
  ASSERT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "no answer");
  // The stop moves the head revision from 0 to 1 and records the given reason, but leaves both
  // layer ids null. The draft's owner and the submitted answer read exactly as before, so ending a
  // completion takes nothing away from control.
  expect_answers({
      {"the stopped current", url(b, "/current"), 200,
       R"({"completionId":4,"lifecycle":"stopped","headRevision":1,"currentLayerId":null,"finalLayerId":null,)"
       R"("safeReason":"cancelled_by_user",)" +
           features},
      {"its own draft after the stop", url(b, "/layers/2/owner"), 200, owner(2, b)},
      {"the children after the stop", url(b, "/input-children"), 200,
       R"({"children":[{"action":{"control":"single_select",)" + options +
           R"(,"prompt":"Pick one"},"actionId":2,"id":"interaction-input-child:1","parentInteractionNodeId":4,)"
           R"("presentingInteractionNodeId":1,"presentingLayerId":1,"sourceNodeId":2,"value":)" +
           chosen + "}]}"},
  });
  std::vector<Case> expired;
  for (const auto& route : routes) expired.push_back({"an expired agent", route, 401, unauthorized});
  // The same routes and the same token as before the stop, with the same answer: the agent sees no
  // difference between a live and an expired authority here.
  expect_answers(expired, Caller::agent);

  // Identity columns that escaped the store's pairing answer 500, never a
  // half identity.
  testing::write_sql(db_, fmt::format("DROP TRIGGER interaction_input_identity_pair_update;"
                                      "UPDATE nodes SET input_digest=NULL WHERE id={}",
                                      b));
  testing::write_sql(db_, fmt::format("PRAGMA ignore_check_constraints=ON;"
                                      "UPDATE nodes SET lease_source_interaction_id=NULL WHERE id={}",
                                      leased));
  // The two damaged rows belong to different messages, so each read meets one fault and the
  // messages can be told apart. Both go through the metadata route, which is where identity and
  // lease are shown.
  expect_answers({
      {"a half identity", url(b), 500,
       refusal("internal", "graph engine failed: interaction input identity is partially populated")},
      {"a half lease", url(leased), 500,
       refusal("internal", "graph engine failed: interaction lease identity is only partially populated")},
  });
}

// Path ids are read before anything else, the token included: a refused id
// answers 400 plain text to a caller without any header.
TEST_F(ControlReads, PathIdsAreReadBeforeTheToken) {
  // Shared by the ids that parse but are not positive. An id that does not parse as a 64-bit
  // number gets another text, which quotes it.
  const std::string node_id = "Invalid URL: NodeId must be a positive integer";
  // Parsing comes first, then the range: "+0" parses to zero and fails the range, while "%207" is
  // decoded to " 7" and fails to parse because blanks are not trimmed. 9223372036854775808 is one
  // above the largest signed 64-bit value. In a pair the first id is settled before the second, so
  // 0 with x reports the 0, and a parse failure names the index. The two readable cases end in
  // 401, so nothing was looked up.
  expect_answers(
      {
          {"zero", url(0), 400, node_id},
          {"negative", std::string(ci) + "-4", 400, node_id},
          {"plus zero", std::string(ci) + "+0", 400, node_id},
          {"letters", std::string(ci) + "abc", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
          {"a fraction", std::string(ci) + "1.5/input", 400, "Invalid URL: Cannot parse `1.5` to a `i64`"},
          {"an encoded blank before the digits", std::string(ci) + "%207/current", 400,
           "Invalid URL: Cannot parse ` 7` to a `i64`"},
          {"beyond 64 bits", std::string(ci) + "9223372036854775808/output", 400,
           "Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
          {"a sign alone", std::string(ci) + "-/context-actions", 400, "Invalid URL: Cannot parse `-` to a `i64`"},
          {"a pair reports only a refused interaction", url(0, "/actions/x"), 400, node_id},
          {"a pair with an unparsable interaction", std::string(ci) + "x/layers/0", 400,
           "Invalid URL: Cannot parse value at index 0 with value `x` to a `i64`"},
          {"a pair with action 0", url(5, "/actions/0"), 400, "Invalid URL: ActionId must be a positive integer"},
          {"a pair with a negative layer", url(5, "/layers/-1/owner"), 400,
           "Invalid URL: LayerId must be a positive integer"},
          {"a pair with an unparsable action", url(5, "/actions/x"), 400,
           "Invalid URL: Cannot parse value at index 1 with value `x` to a `i64`"},
          {"a readable id is not looked up without the token", url(9999), 401, unauthorized},
          {"nor is a readable pair", url(9999, "/layers/1"), 401, unauthorized},
      },
      Caller::anonymous);

  // Signs and leading zeros read the same node as its plain digits.
  const auto plain = get(url(1));
  // The body for the plain digits serves as the expected text, so the spellings are compared with
  // each other and not with a copy written out here.
  ASSERT_TRUE(plain && plain->status == 200) << (plain ? plain->body : "no answer");
  expect_answers({
      {"plus seven", std::string(ci) + "+1", 200, plain->body},
      {"leading zeros", std::string(ci) + "001", 200, plain->body},
  });
}

// Only a read that takes a writer creates the completion scope; it is then
// the initial one, and a second read answers the same.
TEST_F(ControlReads, TheFirstWriterReadCreatesTheCompletionScope) {
  // The query joins four tables, so it returns nothing as soon as one of them lacks a row for
  // interaction 1. In the other direction a second outbox event would produce a second row, which
  // makes the count of rows part of the check.
  auto scope_rows = [&] {
    return testing::read_rows(
        db_,
        "SELECT s.lifecycle,s.head_revision,r.transition,a.authority_epoch,o.event_kind FROM "
        "completion_states s JOIN current_revisions r ON r.interaction_node_id=s.interaction_node_id "
        "JOIN completion_authorities a ON a.interaction_node_id=s.interaction_node_id JOIN "
        "graph_projection_outbox o ON o.interaction_node_id=s.interaction_node_id "
        "WHERE s.interaction_node_id=1");
  };
  // Publishing the answer by SQL did not create a scope, so what appears later comes from the
  // reads.
  ASSERT_TRUE(scope_rows().empty());
  // The context read succeeds and still leaves the scope absent, which separates it from the reads
  // that take a writer.
  expect_answers({{"context actions", url(1, "/context-actions"), 200, R"({"actions":[]})"}});
  EXPECT_TRUE(scope_rows().empty());

  const auto first = get(url(1));
  ASSERT_TRUE(first && first->status == 200);
  // One row with revision 0, authority epoch 0 and a single initialized event: the metadata read
  // alone brought the scope into being.
  EXPECT_EQ(scope_rows(), std::vector<std::string>{"active|0|initial|0|initialized"});
  expect_answers({
      {"the second metadata read", url(1), 200, first->body},
      {"the initial current", url(1, "/current"), 200,
       R"({"completionId":1,"lifecycle":"active","headRevision":0,"currentLayerId":null,"finalLayerId":null,)"
       R"("safeReason":null,"temporalFeatures":{"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,)"
       R"("projectionUi":true,"invokeResolution":true,"providerRecursion":true}})"},
  });
  // Two further reads have added no event and moved no revision, so creation happens once and
  // later reads find what is there.
  EXPECT_EQ(scope_rows(), std::vector<std::string>{"active|0|initial|0|initialized"});
}

// Without schema-read the current answers "feature_disabled" to the right
// token before reading anything; a completion created meanwhile keeps its
// own switch off after the server's is turned on.
TEST_F(ControlReads, TheCurrentStaysBehindBothSchemaReadSwitches) {
  // Restarting without arguments turns the switches off but keeps the store, so the published
  // interaction is still there. No completion state exists yet, because no read has come before
  // this point.
  at_.server.restart();
  ASSERT_FALSE(at_.server.ready_line.empty());
  // The feature is named schema-read here and completion-schema-read further down. The name tells
  // whether the server or the completion refused.
  const std::string server_off = refusal("feature_disabled", "Temporal feature schema-read is disabled.");
  // Both ids get the same answer. With the switch on, 9999 would be refused as no interaction, so
  // this refusal is given before the id is looked up.
  expect_answers({
      {"a published interaction", url(1, "/current"), 404, server_off},
      {"an id that names nothing", url(9999, "/current"), 404, server_off},
  });
  // The token is checked ahead of the switch, so a wrong caller does not learn that the feature is
  // off.
  expect_answers({{"a wrong token first", url(1, "/current"), 401, unauthorized}}, Caller::wrong);
  // The refused reads have not created a completion. Otherwise the step below would find one
  // already made and would not show when its switch was fixed.
  EXPECT_EQ(count("completion_states"), 0);

  // Created now, with the server's switches off.
  expect_answers({{"any writer read", url(1, "/input-children"), 200, R"({"children":[]})"}});
  // From here the server's own switch is on, so a refusal can come only from what the completion
  // recorded when it was created.
  at_.server.restart(all_switches);
  ASSERT_FALSE(at_.server.ready_line.empty());
  expect_answers({{"the completion's own switch", url(1, "/current"), 404,
                   refusal("feature_disabled", "Temporal feature completion-schema-read is disabled.")}});
}

// Children are listed by their stored position, not by their ids.
TEST_F(ControlReads, InputChildrenComeInStoredPositionOrder) {
  // A message created without inputs has no children of its own, so the two rows written below are
  // the complete list.
  const std::int64_t message =
      created(R"({"projectId":7,"threadId":70,"text":"two answers","mintCapability":false})")["node"]["id"]
          .get<std::int64_t>();
  // Question and value are pasted between single quotes in the statement, so neither may contain
  // one. Their braces are untouched by the format call because they are arguments. The presenting
  // interaction, the layer and source node 2 are the same for both rows.
  auto child_row = [&](int position, std::int64_t action, std::string_view question, std::string_view value) {
    testing::write_sql(
        db_, fmt::format("INSERT INTO interaction_input_children(parent_interaction_node_id,position,"
                         "presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,"
                         "action_snapshot_json,value_snapshot_json,attempt_key,authority_digest,semantic_digest) "
                         "VALUES ({},{},1,1,{},2,'{}','{}','attempt','sha256:a','sha256:s')",
                         message, position, action, question, value));
  };
  // Position 1 goes in first and gets row id 1; the next call inserts position 0 and gets row id
  // 2. Position order and id order are thus opposite, and a list sorted by id would fail.
  child_row(1, 3,
            R"({"control":"multi_select","prompt":"Tags","options":[{"key":"x","label":"X"},{"key":"y","label":"Y"}]})",
            R"({"selected":[{"key":"y","label":"Y"}]})");
  child_row(0, 2, R"({"control":"text","prompt":"Why?"})", R"({"text":"because"})");
  // The child with id 2 comes first because its position is 0. The id in the answer is built from
  // the row id, not the position. The stored question has its prompt before its options, and the
  // answer shows them the other way round, so the snapshot is printed anew with sorted names.
  expect_answers({{"two children", url(message, "/input-children"), 200,
                   fmt::format(R"({{"children":[{{"action":{{"control":"text","prompt":"Why?"}},"actionId":2,)"
                               R"("id":"interaction-input-child:2","parentInteractionNodeId":{0},)"
                               R"("presentingInteractionNodeId":1,"presentingLayerId":1,"sourceNodeId":2,)"
                               R"("value":{{"text":"because"}}}},{{"action":{{"control":"multi_select",)"
                               R"("options":[{{"key":"x","label":"X"}},{{"key":"y","label":"Y"}}],"prompt":"Tags"}},)"
                               R"("actionId":3,"id":"interaction-input-child:1","parentInteractionNodeId":{0},)"
                               R"("presentingInteractionNodeId":1,"presentingLayerId":1,"sourceNodeId":2,)"
                               R"("value":{{"selected":[{{"key":"y","label":"Y"}}]}}}}]}})",
                               message)}});
}

}  // namespace routes_interaction_reads_control_reads_test
}  // namespace vostrek::graph_server
