// The action-input draft routes on the real app server and its
// product.sqlite3, with the real graph server answering the editable and
// eligibility checks, and a forwarder in front of it for its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/composer.h"

namespace vostrek::app_server::testing {
namespace input_drafts_test {

using Json = nlohmann::json;
using Rows = std::vector<std::string>;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// The graph conversation's own thread and project: the graph server
// answers occurrences only for their destination.
constexpr std::int64_t thread_id = runtime_control_conversation::thread;
// Exercises reading, committing and detaching of input drafts over HTTP, against one thread whose
// questions come from a graph conversation shared by the tests. InputDraftRoutes gives each test
// its own app server and database; requests to the graph pass a forwarder that can count, replace
// or delay them. A write names the draft revision it expects, so the tests carry the revision from
// one step to the next. `stored` reads the rows directly to show what a refused or repeated write
// left unchanged.
const std::string draft_path = "/api/threads/" + std::to_string(thread_id) + "/input-draft";
const std::string attachments_path = draft_path + "/attachments";
// Serves two checks: a commit first asks whether the occurrence is editable, and an answer that
// lists attachments then asks for the eligibility of the stored ones.
const ScriptedRoute canonical_route{"POST", "/api/control/input-action-occurrences/canonical"};
const std::string operator_token(40, 'o');

// A multi-select question on an accepted answer of the shared conversation,
// authored once.
struct MultiSelect {
  // Graph ids, zero until their step has succeeded. `failure` keeps the first step that failed and
  // is empty when all went well.
  std::int64_t interaction = 0, layer = 0, action = 0;
  std::string failure;
};

// A local static is built on the first call and shared for the rest of the process, so the graph
// conversation gets this question once however many tests use it.
const MultiSelect& multi_select() {
  static const MultiSelect made = [] {
    MultiSelect out;
    auto& server = shared_conversation().server;
    // With a token the call is made as the agent, without one through the control interface. It
    // returns the id found at `pointer`, 1 when no id is wanted, or 0 on failure. Later steps
    // still run with that 0, but the message of the first failure is kept because it names the
    // cause.
    const auto step = [&](std::string_view what, std::string_view route, std::optional<std::string_view> token,
                          const Json& body, std::string_view pointer) -> std::int64_t {
      const auto answer =
          token ? server.call("POST", route, *token, body.dump()) : server.control("POST", route, body.dump());
      if (!answer || answer->status != 200) {
        if (out.failure.empty()) out.failure = std::string(what) + ": " + (answer ? answer->body : "no answer");
        return 0;
      }
      if (pointer.empty()) return 1;
      return Json::parse(answer->body).at(Json::json_pointer(std::string(pointer))).get<std::int64_t>();
    };
    const std::string token = "agent-multi";
    out.interaction = step("create", "/api/control/interactions", std::nullopt,
                           {{"projectId", runtime_control_conversation::project},
                            {"threadId", runtime_control_conversation::thread},
                            {"text", "Choose"},
                            {"mintCapability", false}},
                           "/node/id");
    // Ties a token chosen here to the new interaction; the graph calls below present it.
    step("token", "/api/control/capabilities", std::nullopt, {{"node", out.interaction}, {"graphToken", token}}, "");
    const auto node =
        step("node", "/api/graph/nodes", token,
             {{"clientKey", "m"}, {"kind", "concept"}, {"icon", "box"}, {"title", "m"}, {"detail", "d"}}, "/node/id");
    // The steps follow the ids: the layer needs the node's, and the action needs those of both
    // node and layer.
    out.layer = step(
        "layer", "/api/graph/layers", token,
        {{"clientKey", "l"},
         {"nodes", {node}},
         {"edges", Json::array()},
         {"layout",
          {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", node}, {"x", 0.5}, {"y", 0.5}}}}}}},
        "/layer/id");
    // Its options are listed as a, b, the order in which a committed selection is later expected
    // back.
    out.action = step("action", "/api/graph/actions", token,
                      {{"clientKey", "many"},
                       {"sourceNodeId", node},
                       {"sourceLayerId", out.layer},
                       {"kind", "input"},
                       {"label", "Many"},
                       {"control", "multi_select"},
                       {"prompt", "Pick some"},
                       {"options", {{{"key", "a"}, {"label", "A"}}, {{"key", "b"}, {"label", "B"}}}}},
                      "/action/id");
    // Links the interaction to the layer, so that the layer with its question is part of the
    // answer submitted next.
    step("root", "/api/graph/actions", token,
         {{"clientKey", "root"},
          {"sourceNodeId", out.interaction},
          {"kind", "navigate"},
          {"relation", "expand"},
          {"label", "Open"},
          {"targetLayerId", out.layer}},
         "/action/id");
    // Comes last, after everything the answer contains has been created.
    step("submit", "/api/graph/submit", token, {{"nodeId", out.interaction}}, "");
    return out;
  }();
  return made;
}

// An action is identified together with the interaction and layer that present it. The same shape
// is sent in requests and compared with the answers.
Json occurrence(std::int64_t interaction, std::int64_t layer, std::int64_t action) {
  return {{"presentingInteractionNodeId", interaction}, {"presentingLayerId", layer}, {"actionId", action}};
}

class InputDraftRoutes : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a broken graph conversation is
    // reported as such and not as wrong drafts.
    ASSERT_EQ(world.graph().failure, "");
    ASSERT_EQ(multi_select().failure, "");
    world.file().exec(
        "INSERT INTO projects(id,name,path,created_at,updated_at) VALUES "
        "(7,'p','/work/p','1','1')");
    world.file().thread(thread_id, "1000", world.graph().first);
    // The literal 70 is the value of `thread_id`. The project has to match as well, since the
    // route passes project 7 to the graph as the destination.
    world.file().exec("UPDATE threads SET project_id=7 WHERE id=70");
  }

  // `pick` takes a single key and `many` takes several; both offer a and b.
  Json pick() { return occurrence(world.graph().first, world.graph().first_layer, world.graph().pick); }
  Json many() { return occurrence(multi_select().interaction, multi_select().layer, multi_select().action); }

  std::optional<RawResponse> commit(const Json& at, const Json& value, std::int64_t expected,
                                    std::vector<std::string> headers = {write_cookie}) {
    // Added here so that callers pass session headers only; otherwise a refusal could be about the
    // content type.
    headers.push_back(json_content);
    return world.request("PUT", attachments_path, headers,
                         Json{{"occurrence", at}, {"value", value}, {"expectedRevision", expected}}.dump());
  }
  std::string detach_path(const Json& at, std::int64_t expected) const {
    // For the occurrence 1, 2, 3 at revision 4 the path ends in
    // /attachments/1/2/3?expectedRevision=4.
    return attachments_path + "/" + at["presentingInteractionNodeId"].dump() + "/" + at["presentingLayerId"].dump() +
           "/" + at["actionId"].dump() + "?expectedRevision=" + std::to_string(expected);
  }
  Rows stored() {
    // The left join keeps a draft without attachments as one row, so an empty result means that no
    // draft row exists at all. Sorting by action makes two readings comparable.
    return world.file().rows(
        "SELECT "
        "d.revision,d.updated_at,a.action_id,a.value_json,a.committed_at FROM "
        "action_input_drafts d LEFT JOIN "
        "action_input_attachments a ON a.thread_id=d.thread_id ORDER BY "
        "a.action_id");
  }
  // The lines the server wrote on standard error since the last call.
  std::vector<std::string> error_lines() {
    std::vector<std::string> lines;
    // Reading stops after 300 ms without a line, so a call takes at least that long and also picks
    // up lines written shortly after the answer.
    while (auto line = world.server().process().read_stderr_line(std::chrono::milliseconds(300)))
      lines.push_back(*line);
    return lines;
  }

  ComposerServer world;
};

TEST_F(InputDraftRoutes, AnEmptyDraftIsReadWithoutTheGraphServer) {
  const auto read = world.request("GET", draft_path, {write_cookie});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, R"({"threadId":70,"revision":0,"attachments":[],"updatedAt":""})");
  // With no attachments there is no eligibility to ask for.
  EXPECT_EQ(world.forwarder().requests(canonical_route).size(), 0U);

  // A server without a graph runtime still reads drafts, but cannot check the occurrence of a
  // commit and refuses it.
  ComposerServer bare(false);
  bare.file().thread(3);
  EXPECT_EQ(bare.request("GET", "/api/threads/3/input-draft", {write_cookie})->body,
            R"({"threadId":3,"revision":0,"attachments":[],"updatedAt":""})");
  // A missing thread reaches the store.
  EXPECT_EQ(bare.request("GET", "/api/threads/4/input-draft", {write_cookie})->body,
            R"({"error":"product database schema is incompatible: thread 4 is missing or immutable"})");
  const auto commit = bare.request(
      "PUT", "/api/threads/3/input-draft/attachments", {write_cookie, json_content},
      Json{{"occurrence", occurrence(1, 2, 3)}, {"value", {{"text", "x"}}}, {"expectedRevision", 0}}.dump());
  EXPECT_EQ(commit->body, R"({"error":"graph runtime is unavailable for input occurrence validation"})");
}

TEST_F(InputDraftRoutes, RefusalsOfTheSessionChangeNoRow) {
  // Brings the draft to revision 1. The writes below name that revision, and the commits a
  // different key, so a session check that let one through would change the rows.
  ASSERT_EQ(commit(pick(), {{"selectedKeys", {"a"}}}, 0)->status, 200);
  const Rows before = stored();
  const std::string unauthorized = R"({"error":"A valid Vostrek desktop session is required."})";
  const std::string read_only = R"({"code":"read_only_session","error":"This Vostrek session is read-only."})";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> headers;
    int status;
    // Empty where the status alone is checked.
    std::string answer;
  };
  // An operator cookie changes the refusal: a read-only session by itself gets 403, but with a
  // token that no operator session holds it gets 401. The operator cookie does not replace the
  // desktop cookie either.
  const std::vector<Case> cases = {
      {"get without a session", "GET", {}, 401, unauthorized},
      {"get read-only", "GET", {read_only_cookie}, 403, read_only},
      {"get with an unknown operator",
       "GET",
       {read_only_cookie + "; vostrek_input_operator=" + operator_token},
       401,
       unauthorized},
      {"commit without a session", "PUT", {}, 401, unauthorized},
      {"commit read-only", "PUT", {read_only_cookie}, 403, read_only},
      {"commit from another origin", "PUT", {write_cookie, foreign_origin}, 403, ""},
      {"commit with an operator but no desktop cookie",
       "PUT",
       {"Cookie: vostrek_input_operator=" + operator_token},
       401,
       unauthorized},
      {"detach without a session", "DELETE", {}, 401, unauthorized},
      {"detach read-only", "DELETE", {read_only_cookie}, 403, read_only},
      {"detach from another origin", "DELETE", {write_cookie, foreign_origin}, 403, ""},
  };
  for (const auto& c : cases) {
    std::optional<RawResponse> answer;
    if (c.method == "GET") answer = world.request("GET", draft_path, c.headers);
    if (c.method == "PUT") answer = commit(pick(), {{"selectedKeys", {"b"}}}, 1, c.headers);
    if (c.method == "DELETE") answer = world.request("DELETE", detach_path(pick(), 1), c.headers);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer->body, c.answer) << c.name;
    }
  }
  // Compared once after all the cases, so a write let through by any of them would show here.
  EXPECT_EQ(stored(), before);
}

TEST_F(InputDraftRoutes, CommitsRaiseTheRevisionOnceAndRepeatsAreAnsweredAsStored) {
  // Later than the thread's time even when that lies ahead of the clock.
  world.file().exec("UPDATE threads SET updated_at='99999999999999' WHERE id=70");
  // The keys are sent as b, a and come back as a, b.
  const auto first = commit(many(), {{"selectedKeys", {"b", "a"}}}, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const Json draft = Json::parse(first->body);
  EXPECT_EQ(draft["revision"], 1);
  // One more than the thread's 99999999999999, so the stored time decides here and not the clock.
  // The sum has a digit more, which makes it a numeric step and not a comparison of text.
  EXPECT_EQ(draft["updatedAt"], "100000000000000");
  ASSERT_EQ(draft["attachments"].size(), 1U);
  const Json attachment = draft["attachments"][0];
  EXPECT_EQ(attachment["committedAt"], draft["updatedAt"]);
  EXPECT_EQ(attachment["value"], Json::parse(R"({"selectedKeys":["a","b"]})"));
  EXPECT_EQ(attachment["occurrence"], many());
  EXPECT_EQ(attachment["draftRevision"], 1);
  EXPECT_EQ(attachment["composerEligible"], true);
  // Asked to stay editable before the write.
  const auto asked = world.forwarder().requests(canonical_route);
  // The first recorded request is the commit's own check; the eligibility requests come after the
  // write.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(Json::parse(asked.front().request.body)["requireEditable"], true);
  EXPECT_EQ(Json::parse(asked.front().request.body)["destinationProjectId"], 7);

  // The replay of a commit whose answer was lost writes nothing.
  const Rows after_first = stored();
  // Revision 0 is out of date by now, yet the selection equals the stored one once it is ordered,
  // so the route answers with the stored draft in place of a conflict.
  const auto replay = commit(many(), {{"selectedKeys", {"a", "b"}}}, 0);
  EXPECT_EQ(replay->body, first->body);
  EXPECT_EQ(stored(), after_first);
  // The same answer at the current revision is a change; a stale one is not.
  const auto again = commit(many(), {{"selectedKeys", {"a", "b"}}}, 1);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(Json::parse(again->body)["revision"], 2);
  // The stored time is still ahead of the clock, so each further change adds one to it.
  EXPECT_EQ(Json::parse(again->body)["updatedAt"], "100000000000001");
  // Revision 1 is stale as in the replay, but the selection differs from what is stored, so this
  // is a conflict.
  const auto stale = commit(many(), {{"selectedKeys", {"a"}}}, 1);
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(stale->body, R"({"code":"input_draft_revision_conflict","error":"This interaction-input draft changed in )"
                         R"(another renderer state. Reload it before committing."})");
  // A text keeps its spaces; the draft answers its attachments by occurrence.
  const auto text = commit(pick(), {{"selectedKeys", {"b"}}}, 2);
  ASSERT_EQ(text->status, 200) << text->body;
  EXPECT_EQ(Json::parse(text->body)["attachments"].size(), 2U);

  // Detach, its repeat, and a repeat after a further change.
  const auto detached = world.write("DELETE", detach_path(many(), 3));
  ASSERT_EQ(detached->status, 200) << detached->body;
  EXPECT_EQ(Json::parse(detached->body)["revision"], 4);
  EXPECT_EQ(Json::parse(detached->body)["updatedAt"], "100000000000003");
  // The same request again, although the draft is now at revision 4: the receipt for 3 to 4 lets
  // it be answered as before.
  EXPECT_EQ(world.write("DELETE", detach_path(many(), 3))->body, detached->body);
  EXPECT_EQ(world.file().rows("SELECT expected_revision,result_revision FROM "
                              "action_input_detach_receipts"),
            Rows{"3|4"});
  // Nothing there: answered unchanged, no receipt.
  EXPECT_EQ(Json::parse(world.write("DELETE", detach_path(many(), 4))->body)["revision"], 4);
  // Raises the draft to 5, past the receipt's result of 4. The old detach can then no longer be
  // taken for a repeat and becomes a conflict.
  ASSERT_EQ(commit(pick(), {{"selectedKeys", {"a"}}}, 4)->status, 200);
  EXPECT_EQ(world.write("DELETE", detach_path(many(), 3))->status, 409);
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM action_input_detach_receipts"), Rows{"1"});
}

TEST_F(InputDraftRoutes, RefusedCommitsAreAnsweredInOrder) {
  struct Case {
    std::string name;
    Json at;
    Json value;
    std::int64_t expected;
    int status;
    std::string code;  // the body's "code", or "" for none
  };
  // None of these may create a draft, so they can all name revision 0 or below; the last check of
  // the test finds no rows.
  const std::vector<Case> cases = {
      {"a key the question does not have", pick(), {{"selectedKeys", {"z"}}}, 0, 422, "input_option_unknown"},
      {"two keys for a single choice", pick(), {{"selectedKeys", {"a", "b"}}}, 0, 422, ""},
      {"a text for a choice", pick(), {{"text", "a"}}, 0, 422, "invalid_input"},
      {"a revision below zero", pick(), {{"selectedKeys", {"a"}}}, -1, 422, "invalid_input"},
  };
  for (const auto& c : cases) {
    const auto answer = commit(c.at, c.value, c.expected);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    if (!c.code.empty()) {
      EXPECT_EQ(Json::parse(answer->body)["code"], c.code) << c.name << ": " << answer->body;
    }
  }
  // The graph server's own refusal of an unknown occurrence comes back
  // unchanged, before the revision is looked at.
  const Json unknown = occurrence(world.graph().first, world.graph().first_layer, 999999);
  // Asks the graph server directly, past the forwarder, so the expected refusal is its real one
  // and not a copy of its text.
  const auto direct = world.graph().server.control(
      "POST", canonical_route.pattern,
      Json{{"destinationProjectId", 7}, {"destinationThreadId", 70}, {"occurrence", unknown}, {"requireEditable", true}}
          .dump());
  ASSERT_TRUE(direct);
  ASSERT_NE(direct->status, 200);
  // Revision -1 would be refused as invalid_input by itself, as the table above shows. Getting the
  // graph's answer proves that the occurrence is checked first.
  const auto passed = commit(unknown, {{"selectedKeys", {"a"}}}, -1);
  EXPECT_EQ(passed->status, direct->status);
  EXPECT_EQ(Json::parse(passed->body), Json::parse(direct->body));
  // A graph refusal passes through with its body.
  world.forwarder().on(canonical_route, ScriptedAnswer::json(409, R"({"error":{"code":"input_not_editable"}})"), 1);
  // The occurrence, key and revision are all valid here, so the 409 can come only from the
  // scripted answer.
  const auto refused = commit(pick(), {{"selectedKeys", {"a"}}}, 0);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, R"({"error":{"code":"input_not_editable"}})");
  EXPECT_EQ(stored(), Rows{});
}

TEST_F(InputDraftRoutes, EligibilityThatFailsOrIsLateStillAnswersTheWrite) {
  ASSERT_EQ(commit(pick(), {{"selectedKeys", {"a"}}}, 0)->status, 200);
  // Throws away the lines written so far, so that the comparisons below see those of one request.
  error_lines();
  // Down: every answer ineligible, one line naming the thread.
  world.forwarder().on(canonical_route, ScriptedAnswer::json(500, "{}"));
  // `many` was never attached, so nothing is removed; the answer still lists the attachment of
  // `pick`, whose eligibility has to be asked. It succeeds with the graph failing, so a detach
  // does not depend on the graph.
  const auto detached = world.write("DELETE", detach_path(many(), 1));
  ASSERT_EQ(detached->status, 200) << detached->body;
  EXPECT_EQ(Json::parse(detached->body)["attachments"][0]["composerEligible"], false);
  EXPECT_EQ(error_lines(), Rows{"committed input response projection "
                                "unavailable: thread=70 reason=unavailable"});
  // The next commit needs a real answer to its editable check.
  world.forwarder().reset(canonical_route);

  // Late: the commit's own check passes, its eligibility answers after 6 s.
  world.forwarder().rewrite(canonical_route, [](const vostrek::testing::SeenRequest& seen, ScriptedAnswer real) {
    // This member is taken as the mark of an eligibility request, so the editable check goes
    // through without delay.
    if (seen.body.find("includeConsumerState") != std::string::npos) real.delay = std::chrono::seconds(6);
    return real;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto late = commit(pick(), {{"selectedKeys", {"b"}}}, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(late->status, 200) << late->body;
  // The write stands although its eligibility came too late; the attachment is only reported as
  // ineligible.
  EXPECT_EQ(Json::parse(late->body)["revision"], 2);
  EXPECT_EQ(Json::parse(late->body)["attachments"][0]["composerEligible"], false);
  // Below the 6 s delay, so the route must have stopped waiting by its own limit.
  EXPECT_LT(took, std::chrono::milliseconds(5900));
  EXPECT_EQ(error_lines(), Rows{"committed input response projection "
                                "unavailable: thread=70 reason=timed_out"});
}

TEST_F(InputDraftRoutes, AnOperatorReadsAndCommitsInsideItsScopeOnly) {
  // Three answers written as the store keeps them; the graph answers for all.
  world.file().exec(
      "INSERT INTO action_input_drafts VALUES (70,3,'5000');"
      "INSERT INTO action_input_attachments VALUES "
      "(70,1,2,3,4,'{\"control\":\"text\",\"prompt\":\"p\",\"options\":[],"
      "\"minimumSelections\":null}','{\"text\":\"x\"}','5000'),"
      "(70,1,2,4,4,'{\"control\":\"text\",\"prompt\":\"p\",\"options\":[],"
      "\"minimumSelections\":null}','{\"text\":\"y\"}','5000'),"
      "(70,1,2,5,4,'{\"control\":\"text\",\"prompt\":\"p\",\"options\":[],"
      "\"minimumSelections\":null}','{\"text\":\"z\"}','5000')");
  world.file().thread(71);
  // Of the three stored actions 3, 4 and 5, the scope leaves out 4. It also takes in `pick`, which
  // has no stored answer yet.
  const Json scope = {occurrence(1, 2, 3), occurrence(1, 2, 5), pick()};
  ASSERT_EQ(world
                .write("POST", "/api/internal/input-operator-sessions",
                       Json{{"token", operator_token}, {"threadId", 70}, {"occurrences", scope}}.dump())
                ->status,
            204);
  // One scripted answer for each stored attachment, since these rows were written straight into
  // the table and not made through the graph.
  world.forwarder().on(canonical_route, ScriptedAnswer::json(200, R"({"composerEligible":true,"editable":true})"), 3);
  // Both cookies share one header. The session stays read-only, and the operator token is what
  // allows it to read and commit within the scope.
  const std::vector<std::string> operator_headers = {read_only_cookie + "; vostrek_input_operator=" + operator_token};
  const auto read = world.request("GET", draft_path, operator_headers);
  ASSERT_EQ(read->status, 200) << read->body;
  const Json seen = Json::parse(read->body);
  // Action 4 is filtered out of the answer, although the draft still holds it.
  ASSERT_EQ(seen["attachments"].size(), 2U);
  EXPECT_EQ(seen["attachments"][0]["occurrence"], occurrence(1, 2, 3));
  EXPECT_EQ(seen["attachments"][1]["occurrence"], occurrence(1, 2, 5));
  // Eligibility is asked for all three.
  EXPECT_EQ(world.forwarder().requests(canonical_route).size(), 3U);

  // Thread 71 was created above, so the refusal is about the scope and not about an unknown
  // thread.
  EXPECT_EQ(world.request("GET", "/api/threads/71/input-draft", operator_headers)->body,
            R"({"code":"not_found","error":"thread is outside this input operator session"})");
  // A real question of the graph, so its absence from the scope is the reason for the refusal.
  EXPECT_EQ(commit(many(), {{"selectedKeys", {"a"}}}, 3, operator_headers)->body,
            R"({"code":"not_found","error":"input occurrence is outside this operator session"})");
  const auto inside = commit(pick(), {{"selectedKeys", {"a"}}}, 3, operator_headers);
  ASSERT_EQ(inside->status, 200) << inside->body;
  EXPECT_EQ(Json::parse(inside->body)["revision"], 4);
  // Actions 3 and 5 and the new one; the draft itself now holds four.
  EXPECT_EQ(Json::parse(inside->body)["attachments"].size(), 3U);
  std::vector<std::string> cross = operator_headers;
  cross.push_back(foreign_origin);
  // An operator's commit is still held to the check of the origin, even inside its scope.
  EXPECT_EQ(commit(pick(), {{"selectedKeys", {"b"}}}, 4, cross)->status, 403);
  // Never a detach: the read-only session's refusal.
  EXPECT_EQ(world.request("DELETE", detach_path(pick(), 4), operator_headers)->status, 403);
  // Revoked, the token is unknown.
  ASSERT_EQ(
      world.write("DELETE", "/api/internal/input-operator-sessions", Json{{"token", operator_token}}.dump())->status,
      204);
  // The same headers were answered with 200 above.
  EXPECT_EQ(world.request("GET", draft_path, operator_headers)->status, 401);
}

}  // namespace input_drafts_test
}  // namespace vostrek::app_server::testing
