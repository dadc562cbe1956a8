// POST "/api/control/interactions" from outside: the six creation modes,
// their replays and conflicts, the intake refusals in their order, and the
// capability minted (or not) with the interaction.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/context.h"
#include "graph/model/input.h"
#include "fixtures/control_call.h"
#include "support/json/record.h"
#include "fixtures/running_server.h"
#include "fixtures/store_file.h"
#include "graph-core/tests/fixtures/published_completion.h"

namespace vostrek::graph_server {
namespace routes_interactions_interaction_creation_test {

using namespace std::chrono_literals;
using testing::control_call;

// An earlier completion in project 7, thread 70 that the new interactions
// point at.
using Published = vostrek::testing::PublishedCompletion;

// The shared fixture knows nothing of this store's file, so it gets two callbacks: one runs an
// insert and hands back the new row's id, the other runs a script with no result.
Published publish(const std::string& db) {
  return vostrek::testing::publish_completion(
      [&](std::string_view statement) { return testing::insert_row(db, std::string(statement)); },
      [&](std::string_view script) { testing::write_sql(db, std::string(script)); }, 7, 70);
}

// The answer with a server-made token replaced by "<token>", so tables can
// hold exact answers.
std::string with_token_masked(std::string body) {
  // The closing quote is part of the key, so the match ends exactly where the token's value
  // starts.
  static constexpr std::string_view key = R"("graphToken":")";
  const auto at = body.find(key);
  if (at == std::string::npos) return body;
  const auto start = at + key.size();
  const auto end = body.find('"', start);
  // A token is masked only at its full length of 36. An answer without a mint has an empty token,
  // where end equals start and the difference is 0, so it stays "" and cannot be mistaken for a
  // minted one.
  if (end - start == 36) body.replace(start, 36, "<token>");
  return body;
}

// The digest comes from the same library function for any text and contexts, so a table can pair a
// request with a matching digest or, on purpose, with the digest of something else. Contexts that
// fail to parse are reported and treated as an empty list.
std::string context_digest(std::string_view text, std::string_view contexts_json) {
  auto contexts = json::read_text<std::vector<graph::InteractionContextDraft>>(contexts_json);
  EXPECT_TRUE(contexts.has_value());
  return graph::interaction_input_digest(text, contexts ? *contexts : std::vector<graph::InteractionContextDraft>{});
}

// The counterpart for submitted inputs. It covers the text and the inputs but takes no contexts,
// so requests that differ only in their contexts share one authority digest.
std::string authority_digest(std::string_view text, std::string_view inputs_json) {
  auto inputs = json::read_text<std::vector<graph::SubmittedInputDraft>>(inputs_json);
  EXPECT_TRUE(inputs.has_value()) << (inputs ? "" : inputs.error().message);
  return graph::interaction_input_authority_digest(text, inputs ? *inputs : std::vector<graph::SubmittedInputDraft>{});
}

// The epoch tells whether a token was bound: in these tests it starts at 0 with the completion
// scope and goes up by one with each mint of a new token.
std::string epoch_sql(std::int64_t node) {
  return fmt::format("SELECT authority_epoch FROM completion_authorities WHERE interaction_node_id={}", node);
}

// The answer is compared byte for byte after masking, so member order and spacing in the expected
// JSON matter.
struct Case {
  std::string name;
  std::string body;
  int status;
  std::string answer;
};

// The cases run in order against one server and its store, so a case may replay what an earlier
// one created. A missing answer ends this function but not the calling test, which carries on with
// its next statement.
void expect_answers(const testing::RunningServer& server, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = control_call(server, "POST", "/api/control/interactions", c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(with_token_masked(answer->body), c.answer);
  }
}

// Expected answers, built by hand.
std::string node_json(std::int64_t id, std::string_view text, std::string_view leased = "null") {
  // The title and the detail both repeat the text. The leased action is passed as raw JSON, so it
  // can be null or a bare number such as 4. Nothing is escaped here, so the texts must not need
  // escaping.
  return fmt::format(R"({{"id":{},"leasedActionId":{},"kind":"user-interaction","icon":"user","title":"{}",)"
                     R"("detail":"{}","state":"accepted"}})",
                     id, leased, text, text);
}

// The target is fixed to node 2 as shown by interaction 1 on layer 1, the same one that the
// context constant names. The source is the interaction being created, not the one pointed at.
std::string context_action_json(std::int64_t id, std::int64_t source, std::string_view annotations) {
  return fmt::format(R"({{"id":{},"type":"interaction.context","sourceNodeId":{},"target":{{"nodeId":2,)"
                     R"("sourceInteractionNodeId":1,"sourceLayerId":1}},"annotations":{},"state":"accepted"}})",
                     id, source, annotations);
}

std::string created(std::string_view node, std::string_view token, std::string_view actions,
                    std::string_view rest = "") {
  // The rest is spliced in directly after contextActions, so it must be empty or start with a
  // comma, as the result of echoed does.
  return fmt::format(R"({{"node":{},"graphToken":"{}","contextActions":{}{}}})", node, token, actions, rest);
}

std::string finding(std::string_view code, std::string_view path, std::string_view message) {
  // The numbered placeholders let the code, path and message appear twice, once in the issue list
  // and once at the top of the error, as the answer repeats its single issue.
  return fmt::format(R"({{"error":{{"code":"{0}","issues":[{{"code":"{0}","message":"{2}","path":"{1}"}}],)"
                     R"("message":"{2}","path":"{1}"}}}})",
                     code, path, message);
}

// Intake refusals have this shorter shape, with a fixed code and neither path nor issues. The
// shape alone thus shows whether a request was stopped at intake or got as far as a finding.
std::string invalid(std::string_view message) {
  return fmt::format(R"({{"error":{{"code":"invalid_request","message":"{}"}}}})", message);
}

std::string echoed(std::string_view identity, std::string_view digest) {
  // Identity and digest come back only for requests that supplied them. The leading comma lets
  // this follow other members inside created.
  return fmt::format(R"(,"inputIdentity":"{}","inputDigest":"{}")", identity, digest);
}

// This prefix goes with status 422, for well-formed JSON that does not fit the record. A syntax
// error has another prefix and status 400.
const std::string reader_prefix = "Failed to deserialize the JSON body into the target type: ";

// Every test gets its own server and freshly seeded store, so ids start over: the first new node
// is 4 and the first new context action is 5 in each test.
class CreateInteraction : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is checked before the store is seeded, and on failure the server's stderr becomes
    // the message, since a server that did not start can explain itself nowhere else.
    server_ = testing::RunningServer::start();
    ASSERT_NE(server_.port, 0) << server_.process->read_stderr_to_end(1s);
    at_ = publish(server_.database());
    // The tables below name these ids literally.
    ASSERT_EQ(at_.source, 1);
    // A change in the seeding fixture stops the test here instead of showing up as many puzzling
    // mismatches in the tables. Node 2 is the context target, action 2 the question being answered
    // and action 4 the one that invocations lease.
    ASSERT_EQ(at_.layer, 1);
    ASSERT_EQ(at_.node, 2);
    ASSERT_EQ(at_.pick, 2);
    ASSERT_EQ(at_.run, 4);
  }

  void TearDown() override {
    // TearDown runs even when SetUp failed, so there may be no process to stop.
    if (!server_.process) return;
    // Closing stdin is the signal to stop, so it has to come before the wait. Checking the exit
    // status makes a server that breaks while shutting down fail the test too.
    server_.process->close_stdin();
    EXPECT_EQ(server_.process->wait(), (testing::ExitStatus{0, std::nullopt}));
  }

  testing::RunningServer server_;
  Published at_;
};

// The annotation matters for the blank-text case: with " " as the text, "look here" is what gives
// the interaction something to say.
const std::string context = R"([{"target":{"nodeId":2,"sourceInteractionNodeId":1,"sourceLayerId":1},)"
                            R"("annotations":["look here"]}])";
// It points at node 3 and has no annotation. It is used where a retry or replay must be refused
// because its contexts differ from those first recorded.
const std::string other_context = R"([{"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":1}}])";
// One answer to action 2, option a out of a and b. The question is sent along with the choice, and
// the child record in the answer repeats both.
const std::string inputs =
    R"([{"presentingInteractionNodeId":1,"presentingLayerId":1,"actionId":2,"action":{"control":"single_select",)"
    R"("prompt":"Pick one","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]},)"
    R"("value":{"selected":[{"key":"a","label":"A"}]}}])";

// The ids in the expected answers depend on the order of the table. New nodes are 4 plain, 5
// standalone, 6 contexts, 7 identified, 8 inputs, 9 invocation and 10 profile. Replays and
// refusals take no id, so another case that creates a node shifts the number of every later one.
TEST_F(CreateInteraction, EveryModeCreatesReplaysAndRefusesExactly) {
  // Computed over text and context together. The case under id-2 sends the same message with the
  // digest of an empty context list and gets a mismatch. The conflict case under id-1 sends a
  // digest that fits its own new content, so what is refused there is the reuse of the identity.
  const std::string identified_digest = context_digest("with identity", context);
  // Adding contexts to a replay leaves this digest valid, so that case shows that contexts are
  // compared with the recorded attempt as well. The case with the altered text uses the fresh key
  // attempt-2, so it meets the digest check and not the attempt conflict.
  const std::string attempt_digest = authority_digest("with inputs", inputs);
  // A profile interaction has no contexts, so its digest is taken over an empty list. Its identity
  // in the table is the bare reserved prefix, colon included, which is enough. Dropping the colon
  // or changing the case of one letter is refused.
  const std::string profile_digest = context_digest("profile", "[]");
  // The same string is sent twice and must give the same answer both times. Minting is off, so the
  // token is empty in both answers and the replay shows no difference.
  const std::string identified_body =
      fmt::format(R"({{"projectId":7,"threadId":70,"text":"with identity","contexts":{},"inputIdentity":"id-1",)"
                  R"("inputDigest":"{}","mintCapability":false}})",
                  context, identified_digest);
  // Context actions are numbered apart from nodes: the blank-text case before this one took action
  // 5 for node 6, so this one gets action 6 for node 7.
  const std::string identified_answer =
      created(node_json(7, "with identity"), "", "[" + context_action_json(6, 7, R"(["look here"])") + "]",
              echoed("id-1", identified_digest));
  // The identity and digest members serve two purposes: beside submitted inputs, the identity is
  // the attempt key and the digest is the authority digest. That is why refusals in this mode name
  // attemptKey and authorityDigest as their paths.
  const std::string inputs_body =
      fmt::format(R"({{"projectId":7,"threadId":70,"text":"with inputs","submittedInputs":{},)"
                  R"("inputIdentity":"attempt-1","inputDigest":"{}","mintCapability":false}})",
                  inputs, attempt_digest);
  // The child hangs under node 8, the new interaction, while its occurrence points back to where
  // the question was shown: interaction 1, layer 1, action 2. The semantic digest is a literal, so
  // a change in how it is computed shows up here, unlike the authority digest, which follows the
  // library.
  const std::string child =
      R"({"id":"interaction-input-child:1","parentInteractionNodeId":8,"occurrence":{"presentingInteractionNodeId":1,)"
      R"("presentingLayerId":1,"actionId":2},"sourceNodeId":2,"action":{"control":"single_select","prompt":"Pick one",)"
      R"("options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]},"value":{"selected":[{"key":"a","label":"A"}]},)"
      R"("attemptKey":"attempt-1","authorityDigest":")" +
      attempt_digest +
      R"(","semanticDigest":"sha256:interaction-input-semantic:v1:)"
      R"(1ff81c144a18a30a24e04288abab8a3b96ab65a6e3ae261e402888e1b8fc9e9a"})";
  // An answered question becomes an input child and not a context action, so contextActions stays
  // empty.
  const std::string inputs_answer =
      created(node_json(8, "with inputs"), "", "[]",
              R"(,"inputChildren":[)" + child + "]" + echoed("attempt-1", attempt_digest));
  // The request sends an empty text, yet the node is titled "Run the report", the instruction of
  // the leased action 4. The retry sends that wording itself and must get the same node 9 back,
  // not a second one.
  const std::string invoked_answer = created(node_json(9, "Run the report", "4"), "", "[]");
  // With contexts present, blank text alone is no error. The refusal needs the annotations to be
  // blank as well, which the case's single tab is; the plain mode has its own message for blank
  // text.
  const std::string missing_input =
      finding("missing_interaction_input", "text",
              "An interaction needs non-whitespace message text or at least one non-whitespace context annotation.");

  // Each replay stands directly after the request it repeats, and the conflict cases come after
  // both, because they need the first attempt to be in the store.
  expect_answers(
      server_,
      {
          {"plain text, unknown members ignored",
           R"({"projectId":7,"threadId":70,"text":"plain text","mintCapability":false,"unknownKey":[1,{}]})", 200,
           created(node_json(4, "plain text"), "", "[]")},
          {"plain text with a minted capability", R"({"threadId":71,"text":"standalone"})", 200,
           created(node_json(5, "standalone"), "<token>", "[]")},
          {"plain blank text", R"({"threadId":71,"text":" \n"})", 422,
           finding("required", "text", "text must not be empty.")},
          {"contexts with blank text",
           R"({"projectId":7,"threadId":70,"text":" ","mintCapability":false,"contexts":)" + context + "}", 200,
           created(node_json(6, " "), "", "[" + context_action_json(5, 6, R"(["look here"])") + "]")},
          {"contexts with nothing to say",
           R"({"projectId":7,"threadId":70,"text":" ","contexts":[{"target":{"nodeId":2,"sourceInteractionNodeId":1,)"
           R"("sourceLayerId":1},"annotations":["\t"]}]})",
           422, missing_input},
          {"identified context", identified_body, 200, identified_answer},
          {"identified context replayed", identified_body, 200, identified_answer},
          {"identified context with other content",
           fmt::format(R"({{"projectId":7,"threadId":70,"text":"other","inputIdentity":"id-1","inputDigest":"{}"}})",
                       context_digest("other", "[]")),
           422,
           finding("interaction_input_conflict", "inputDigest",
                   "This interaction input identity was already used with different content.")},
          {"identified context in another scope",
           fmt::format(R"({{"threadId":70,"text":"with identity","contexts":{},"inputIdentity":"id-1",)"
                       R"("inputDigest":"{}"}})",
                       context, identified_digest),
           422,
           finding("interaction_input_conflict", "projectId",
                   "This interaction input identity belongs to a different project or standalone scope.")},
          {"identified context whose digest leaves the context out",
           fmt::format(R"({{"projectId":7,"threadId":70,"text":"with identity","contexts":{},"inputIdentity":"id-2",)"
                       R"("inputDigest":"{}"}})",
                       context, context_digest("with identity", "[]")),
           422,
           finding("interaction_input_digest_mismatch", "inputDigest",
                   "The supplied interaction input digest does not match the exact message and ordered context.")},
          {"identified context with a blank identity",
           R"({"projectId":7,"threadId":70,"text":"x","inputIdentity":" ","inputDigest":"d"})", 422,
           finding("required", "inputIdentity", "inputIdentity must not be empty.")},
          {"identified context with an empty digest",
           R"({"projectId":7,"threadId":70,"text":"x","inputIdentity":"id-3","inputDigest":""})", 422,
           finding("required", "inputDigest", "inputDigest must not be empty.")},
          {"identified inputs", inputs_body, 200, inputs_answer},
          {"identified inputs replayed", inputs_body, 200, inputs_answer},
          {"identified inputs replayed with other contexts",
           fmt::format(R"({{"projectId":7,"threadId":70,"text":"with inputs","submittedInputs":{},"contexts":{},)"
                       R"("inputIdentity":"attempt-1","inputDigest":"{}"}})",
                       inputs, other_context, attempt_digest),
           422,
           finding("interaction_input_attempt_conflict", "attemptKey",
                   "Recover the existing attempt instead of reusing its key with different input.")},
          {"identified inputs with a digest of other text",
           fmt::format(R"({{"projectId":7,"threadId":70,"text":"with inputs!","submittedInputs":{},)"
                       R"("inputIdentity":"attempt-2","inputDigest":"{}"}})",
                       inputs, attempt_digest),
           422,
           finding("interaction_input_digest_mismatch", "authorityDigest",
                   "The supplied authority digest does not match the exact message and submitted inputs.")},
          {"identified inputs with a blank attempt key",
           fmt::format(R"({{"projectId":7,"threadId":70,"text":"x","submittedInputs":{},"inputIdentity":"",)"
                       R"("inputDigest":"d"}})",
                       inputs),
           422, finding("required", "attemptKey", "attemptKey must not be empty.")},
          {"invocation with blank text",
           R"({"projectId":7,"threadId":70,"text":"","invocation":{"sourceInteractionNodeId":1,"sourceActionId":4},)"
           R"("mintCapability":false,"submittedInputs":[]})",
           200, invoked_answer},
          {"invocation retried",
           R"({"projectId":7,"threadId":70,"text":"Run the report","invocation":{"sourceInteractionNodeId":1,)"
           R"("sourceActionId":4},"mintCapability":false})",
           200, invoked_answer},
          {"invocation retried with other contexts",
           R"({"projectId":7,"threadId":70,"text":"","invocation":{"sourceInteractionNodeId":1,"sourceActionId":4},)"
           R"("contexts":)" +
               other_context + "}",
           403, R"({"error":{"code":"forbidden","message":"An invocation retry cannot change frozen context."}})"},
          {"profile",
           fmt::format(
               R"({{"threadId":9223372036854775807,"text":"profile","personalPresentationProfile":true,)"
               R"("inputIdentity":"vostrek.personal-presentation:","inputDigest":"{}","mintCapability":false}})",
               profile_digest),
           200, created(node_json(10, "profile"), "", "[]", echoed("vostrek.personal-presentation:", profile_digest))},
          {"profile identity one byte short",
           R"({"threadId":9223372036854775807,"text":"profile","personalPresentationProfile":true,)"
           R"("inputIdentity":"vostrek.personal-presentation","inputDigest":"d"})",
           422,
           finding("invalid_personal_presentation_identity", "inputIdentity",
                   "A personal-presentation interaction needs the reserved identity prefix.")},
          {"profile identity with another prefix",
           R"({"threadId":9223372036854775807,"text":"profile","personalPresentationProfile":true,)"
           R"("inputIdentity":"vostrek.personal-presentatioN:me","inputDigest":"d"})",
           422,
           finding("invalid_personal_presentation_identity", "inputIdentity",
                   "A personal-presentation interaction needs the reserved identity prefix.")},
          {"the reserved thread without the profile flag", R"({"threadId":9223372036854775807,"text":"hi"})", 422,
           finding("reserved_personal_presentation_thread", "threadId",
                   "The personal-presentation profile thread is reserved for its dedicated control boundary.")},
      });
}

TEST_F(CreateInteraction, IntakeRefusesInItsOwnOrderBeforeTouchingTheGraph) {
  // This and the next fragment are bare members without braces, so the cases can join them into a
  // body in any combination.
  const std::string invocation = R"("invocation":{"sourceInteractionNodeId":1,"sourceActionId":4})";
  const std::string one_input = R"("submittedInputs":)" + inputs;
  // The case that expects this also names prepared node 9, which does not exist in the fresh
  // store. Getting this message shows that the combination is refused before the prepared node is
  // looked up.
  const std::string together = invalid("invocation and submitted interaction input cannot be prepared together");
  // Several cases expecting this also lack an identity and digest, so they pin the order: the
  // profile's scope is checked before its identity.
  const std::string profile_scope = invalid(
      "personal-presentation profile creation requires its reserved standalone thread and no invocation or contexts");
  const std::string profile_identity =
      invalid("personal-presentation profile creation requires inputIdentity and inputDigest");
  // The thread is the largest signed 64-bit integer, the one reserved for the profile. The case in
  // another thread uses the number one below it and supplies both identity and digest, so that the
  // thread is its only fault.
  const std::string reserved = R"("threadId":9223372036854775807,"text":"p","personalPresentationProfile":true)";
  // Null and empty strings are told apart here. An identity of null counts as missing, while a
  // digest of "" counts as supplied, so that pair is refused as incomplete and not as blank. An
  // identity next to an invocation is refused outright instead of one of them being ignored.
  expect_answers(
      server_,
      {
          {"invocation with submitted inputs, even for a prepared node",
           "{\"threadId\":70,\"text\":\"x\",\"preparedInteractionNode\":9," + invocation + "," + one_input + "}", 422,
           together},
          {"profile with a project", "{\"projectId\":7," + reserved + "}", 422, profile_scope},
          {"profile with an invocation", "{" + reserved + "," + invocation + "}", 422, profile_scope},
          {"profile in another thread",
           R"({"threadId":9223372036854775806,"text":"p","personalPresentationProfile":true,"inputIdentity":"i",)"
           R"("inputDigest":"d"})",
           422, profile_scope},
          {"profile with contexts", "{" + reserved + ",\"contexts\":" + context + "}", 422, profile_scope},
          {"profile with submitted inputs", "{" + reserved + "," + one_input + "}", 422, profile_scope},
          {"profile without a digest", "{" + reserved + R"(,"inputIdentity":"vostrek.personal-presentation:x"})", 422,
           profile_identity},
          {"profile with a null identity", "{" + reserved + R"(,"inputIdentity":null,"inputDigest":"d"})", 422,
           profile_identity},
          {"submitted inputs without identity", "{\"threadId\":70,\"text\":\"x\"," + one_input + "}", 422,
           invalid("submittedInputs require inputIdentity and inputDigest")},
          {"identity without digest", R"({"threadId":70,"text":"x","inputIdentity":"i"})", 422,
           invalid("inputIdentity and inputDigest must be supplied together")},
          {"digest without identity", R"({"threadId":70,"text":"x","inputDigest":"","inputIdentity":null})", 422,
           invalid("inputIdentity and inputDigest must be supplied together")},
          {"identity with an invocation",
           "{\"threadId\":70,\"text\":\"x\",\"inputIdentity\":\"i\",\"inputDigest\":\"d\"," + invocation + "}", 422,
           invalid("identified context input cannot also be an invocation")},
      });
  // The three nodes are the seeded ones, so none of the refused requests left a node behind.
  EXPECT_EQ(testing::read_integer(server_.database(), "SELECT count(*) FROM nodes"), 3);
}

TEST_F(CreateInteraction, TheReaderRefusesBodiesThatDoNotFitTheRecord) {
  // The column counts from 1 and points at the last byte read when the reader gave up. For a
  // threadId of 0 that is column 13, the digit itself; for the repeated text it is 32, the end of
  // the second key, before its value is read. An array that is too long gets 400 instead of 422,
  // because the record is already complete after twelve elements and the rest is a syntax error.
  expect_answers(
      server_,
      {
          {"null mintCapability", R"({"threadId":70,"text":"x","mintCapability":null})", 422,
           reader_prefix + "mintCapability: invalid type: null, expected a boolean at line 1 column 47"},
          {"null contexts", R"({"threadId":70,"text":"x","contexts":null})", 422,
           reader_prefix + "contexts: invalid type: null, expected a sequence at line 1 column 41"},
          {"thread zero", R"({"threadId":0,"text":"x"})", 422,
           reader_prefix + "threadId: ThreadId must be a positive integer at line 1 column 13"},
          {"thread as a string", R"({"threadId":"70","text":"x"})", 422,
           reader_prefix + "threadId: invalid type: string \"70\", expected i64 at line 1 column 16"},
          {"no text", R"({"threadId":70})", 422, reader_prefix + "missing field `text` at line 1 column 15"},
          {"text twice", R"({"threadId":70,"text":"x","text":"y"})", 422,
           reader_prefix + "duplicate field `text` at line 1 column 32"},
          {"profile without search", R"({"threadId":70,"text":"x","graphCapabilityProfile":{"preview":"enabled"}})",
           422, reader_prefix + "graphCapabilityProfile: missing field `search` at line 1 column 72"},
          {"unknown search right", R"({"threadId":70,"text":"x","graphCapabilityProfile":{"search":"all"}})", 422,
           reader_prefix + "graphCapabilityProfile.search: unknown variant `all`, expected `disabled` or `query-v1` at "
                           "line 1 column 66"},
          {"too short an array", R"([null,7])", 422,
           reader_prefix +
               "invalid length 2, expected struct CreateInteractionRequest with 12 elements at line 1 column 8"},
          {"an array longer than the record",
           R"([null,7,"x",null,null,[],[],null,null,true,false,{"search":"query-v1"},13])", 400,
           "Failed to parse the request body as JSON: trailing characters at line 1 column 72"},
          {"an array starting with a string", R"(["7",7,"x"])", 422,
           reader_prefix + "[0]: invalid type: string \"7\", expected i64 at line 1 column 4"},
      });
  // Three elements are enough, since everything after the text has a default. Minting is on by
  // default, hence the token, and id 4 shows that the refusals above used up no node id.
  const auto answer = control_call(server_, "POST", "/api/control/interactions", R"([null,72,"from an array"])");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(with_token_masked(answer->body), created(node_json(4, "from an array"), "<token>", "[]"));
  // The token is valid and the body well formed, so the missing content type is the one thing left
  // to refuse.
  const auto no_type = server_.request("POST", "/api/control/interactions",
                                       {"Authorization: Bearer " + std::string(testing::test_control_token)},
                                       R"({"threadId":70,"text":"x"})");
  ASSERT_TRUE(no_type.has_value());
  EXPECT_EQ(no_type->status, 415);
  // Just over 3 MiB of otherwise acceptable JSON, so only its size can be the reason for refusal.
  const std::string huge = R"({"threadId":70,"text":")" + std::string(3 * 1024 * 1024, 'x') + "\"}";
  const auto too_large = control_call(server_, "POST", "/api/control/interactions", huge);
  ASSERT_TRUE(too_large.has_value());
  EXPECT_EQ(too_large->status, 413);
  // This refusal is plain text, not the JSON error envelope that the graph and the intake use.
  EXPECT_EQ(too_large->body, "Failed to buffer the request body: length limit exceeded");
  // The body is read before the token is looked at.
  const auto unread = server_.request("POST", "/api/control/interactions", {"Content-Type: application/json"}, "{");
  ASSERT_TRUE(unread.has_value());
  // Both the body and the token are at fault here, and the 400 shows which is noticed first.
  EXPECT_EQ(unread->status, 400);
  // The same request with a body that does fit the record: now the missing token is what remains,
  // and the status changes to 401.
  const auto anonymous = server_.request("POST", "/api/control/interactions", {"Content-Type: application/json"},
                                         R"({"threadId":70,"text":"x"})");
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);
  // The three seeded nodes plus the one made from the array. The requests with a wrong type, size
  // or token added nothing.
  EXPECT_EQ(testing::read_integer(server_.database(), "SELECT count(*) FROM nodes"), 4);
}

TEST_F(CreateInteraction, APreparedNodeIsClaimedAgainAndAgainButOnlyWithItsOwnProvenance) {
  // What preparing a durable invocation leaves behind: the child
  // interaction leasing the invoke action, and the invocation row.
  const std::string db = server_.database();
  // The claims below name this node by number, so its id is asserted. Node 4 and the leased action
  // 4 happen to share a number but are different things: the node leases the action, which belongs
  // to interaction 1.
  ASSERT_EQ(testing::insert_row(db,
                                "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,"
                                "leased_action_id,lease_source_interaction_id) VALUES "
                                "(7,70,'user-interaction','user','Run the report','Run the report','accepted',4,1)"),
            4);
  // This row is what makes node 4 claimable: it ties source interaction 1 and action 4 to the
  // child node. Its instruction matches the node's text, and a claim has to repeat that text
  // exactly.
  testing::write_sql(db,
                     "INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,"
                     "invocation_key,action_snapshot,child_interaction_node_id) VALUES "
                     R"((1,4,2,'key-1','{"actionId":4,"instruction":"Run the report"}',4))");
  // The prepared node keeps its lease in the answer, so the claim must show action 4 and not null.
  const std::string prepared_node = node_json(4, "Run the report", "4");
  // Its completion scope, as preparation makes it (and a first token).
  const auto scoped = control_call(server_, "POST", "/api/control/capabilities", R"({"node":4,"graphToken":"t"})");
  // This first token takes node 4 to epoch 1, the value the counts below start from.
  ASSERT_TRUE(scoped && scoped->status == 200) << (scoped ? scoped->body : "");
  // One string holds the number of nodes, the number of completion states and the list of epochs.
  // The inner query orders the epochs by interaction so that the list can be compared as text.
  const auto footprint = [&] {
    return testing::read_rows(
        server_.database(),
        "SELECT (SELECT count(*) FROM nodes) || ' ' || (SELECT count(*) FROM completion_states) "
        "|| ' ' || (SELECT group_concat(e) FROM (SELECT authority_epoch AS e FROM completion_authorities "
        "ORDER BY interaction_node_id))");
  };
  // The claim's body with some members replaced.
  const auto claim = [](std::string_view changes) {
    // The base is a claim that succeeds, so a refused case fails because of the members it
    // changes.
    auto body = nlohmann::json::parse(
        R"({"projectId":7,"threadId":70,"text":"Run the report","preparedInteractionNode":4,)"
        R"("invocation":{"sourceInteractionNodeId":1,"sourceActionId":4},"mintCapability":false})");
    // The update is shallow: a changed invocation replaces the whole object, members not in the
    // base are added, and a null is stored as null and not removed.
    body.update(nlohmann::json::parse(changes));
    return body.dump();
  };
  const std::string claimed = created(prepared_node, "", "[]");
  // The first claim gives the seeded source the completion scope every
  // trusted writer makes; after that, claims write nothing.
  EXPECT_EQ(footprint(), std::vector<std::string>{"4 1 1"});
  // The first claim stands alone because it still writes; the state to compare against can only be
  // taken after it.
  expect_answers(server_, {{"claimed", claim("{}"), 200, claimed}});
  const auto before = footprint();
  // Still four nodes, but now two completion states: interaction 1 has gained its scope at epoch
  // 0, and node 4 stays at epoch 1 because the claim asked for no token.
  EXPECT_EQ(before, std::vector<std::string>{"4 2 0,1"});
  // Scope, instruction and provenance have separate messages, so each case shows which check
  // stopped it. Text is compared exactly: one trailing space is a mismatch. The profile flag does
  // not lead out of the prepared mode but is refused within it. Node 1 exists, yet no invocation
  // row names it as its child, so existing is not enough to be claimed.
  expect_answers(
      server_, {
                   {"claimed again", claim("{}"), 200, claimed},
                   {"another thread", claim(R"({"threadId":71})"), 422, invalid("prepared invocation scope mismatch")},
                   {"standalone", claim(R"({"projectId":null})"), 422, invalid("prepared invocation scope mismatch")},
                   {"other text", claim(R"({"text":"Run the report "})"), 422,
                    invalid("prepared invocation instruction mismatch")},
                   {"other action", claim(R"({"invocation":{"sourceInteractionNodeId":1,"sourceActionId":2}})"), 422,
                    invalid("prepared invocation provenance or input mismatch")},
                   {"with contexts", claim("{\"contexts\":" + context + "}"), 422,
                    invalid("prepared invocation provenance or input mismatch")},
                   {"with an identity", claim(R"({"inputIdentity":"i","inputDigest":"d"})"), 422,
                    invalid("prepared invocation provenance or input mismatch")},
                   {"as a profile", claim(R"({"personalPresentationProfile":true})"), 422,
                    invalid("prepared invocation provenance or input mismatch")},
                   {"without its source", claim(R"({"invocation":null})"), 422,
                    invalid("prepared invocation source is required")},
                   {"a node no invocation prepared", claim(R"({"preparedInteractionNode":1})"), 422,
                    invalid("prepared interaction is not a durable invocation")},
               });
  // Neither the repeated claim nor any refusal changed the number of nodes or completion states,
  // or an epoch.
  EXPECT_EQ(footprint(), before);

  // Claimed with a capability: the claimed node gets the token.
  const auto minted = control_call(server_, "POST", "/api/control/interactions", claim(R"({"mintCapability":true})"));
  ASSERT_TRUE(minted.has_value());
  // The node is the same as in the claims without a mint; the token is the one difference in the
  // answer.
  EXPECT_EQ(with_token_masked(minted->body), created(prepared_node, "<token>", "[]"));
  // Epoch 1 came from the token bound during setup and this mint makes it 2. The claims in between
  // left it alone.
  EXPECT_EQ(testing::read_integer(db, epoch_sql(4)), 2);
}

TEST_F(CreateInteraction, MintingFollowsTheRequestAndEachReplayRebindsTheNode) {
  const std::string db = server_.database();
  // No mintCapability member is sent, so the default applies and every send asks for a token. The
  // capability profile differs from the default in both rights, which matters when the token is
  // reminted below.
  const std::string identity =
      fmt::format(R"({{"projectId":7,"threadId":70,"text":"again","inputIdentity":"again","inputDigest":"{}",)"
                  R"("graphCapabilityProfile":{{"search":"disabled","preview":"enabled"}}}})",
                  context_digest("again", "[]"));
  std::vector<std::string> tokens;
  // The round number is also the expected epoch. Round 1 creates node 4 and binds a token at epoch
  // 1; round 2 replays the identity, gets node 4 again and binds a new token at epoch 2.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto answer = control_call(server_, "POST", "/api/control/interactions", identity);
    // The status is asserted before parsing, so a refusal shows its body instead of failing later
    // on a missing member.
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "");
    const auto parsed = nlohmann::json::parse(answer->body);
    EXPECT_EQ(parsed["node"]["id"], 4);
    tokens.push_back(parsed["graphToken"].get<std::string>());
    // This is the length that with_token_masked relies on; a token of another length would stay
    // unmasked in the tables.
    EXPECT_EQ(tokens.back().size(), 36u);
    EXPECT_EQ(testing::read_integer(db, epoch_sql(4)), round);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  // Only the second token is still bound: revoking the first finds nothing.
  const auto first =
      control_call(server_, "DELETE", "/api/control/capabilities", R"({"graphToken":")" + tokens[0] + "\"}");
  ASSERT_TRUE(first.has_value());
  // Revoking a token that is no longer bound is an ordinary answer with a count of 0, not an
  // error.
  EXPECT_EQ(first->body, R"({"revoked":false,"revokedCount":0})");
  // Reminting the second with the profile it was minted with changes nothing.
  const auto same =
      control_call(server_, "POST", "/api/control/capabilities",
                   R"({"node":4,"graphToken":")" + tokens[1] + R"(","graphCapabilityProfile":["disabled","enabled"]})");
  ASSERT_TRUE(same.has_value());
  // The epoch stays at 2, unlike in the replay, because token and profile are both the ones
  // already bound. The profile is sent here as an array and was an object before, so the two forms
  // must be read as equal.
  EXPECT_EQ(same->body, R"({"graphToken":")" + tokens[1] + R"(","authorityEpoch":2})");

  // Without a mint nothing is bound and the epoch stays where it began.
  const auto unminted = control_call(server_, "POST", "/api/control/interactions",
                                     R"({"threadId":70,"text":"quiet","mintCapability":false})");
  ASSERT_TRUE(unminted.has_value());
  EXPECT_EQ(unminted->body, created(node_json(5, "quiet"), "", "[]"));
  // The completion scope exists even without a mint, since there is a row to read, and its epoch
  // is 0.
  EXPECT_EQ(testing::read_integer(db, epoch_sql(5)), 0);
  const auto revoked = control_call(server_, "DELETE", "/api/control/capabilities", R"({"node":5})");
  ASSERT_TRUE(revoked.has_value());
  // A node that has a scope but no bound token gives the same answer as a token that is not bound.
  EXPECT_EQ(revoked->body, R"({"revoked":false,"revokedCount":0})");

  // Once the completion has ended, the replay still answers but its mint is refused.
  testing::write_sql(db,
                     "UPDATE completion_states SET lifecycle='stopped',safe_reason='user_stopped' "
                     "WHERE interaction_node_id=4");
  // The very same body as in the two rounds above, so the stopped lifecycle is the only thing that
  // can change the outcome.
  const auto ended = control_call(server_, "POST", "/api/control/interactions", identity);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 422);
  // The path names the completion and not a member of the request: identity and digest still
  // match, and the refusal comes from asking for a token.
  EXPECT_EQ(ended->body, finding("terminal_completion", "completion",
                                 "Only an active author-eligible completion can activate execution authority."));
  // The refused mint did not advance the epoch, which is still the one from the second round.
  EXPECT_EQ(testing::read_integer(db, epoch_sql(4)), 2);
}

}  // namespace routes_interactions_interaction_creation_test
}  // namespace vostrek::graph_server
