// The send route as the desktop host calls it: the real app server with
// and without the runtime options (the real graph server behind a
// forwarder, a harness stand-in), the thread and its draft written into
// its product.sqlite3, then POST /api/threads/{id}/interactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/composer.h"
#include "testing/scripted_routes.h"

namespace vostrek::app_server::testing {
namespace message_send_test {

using Json = nlohmann::json;
using Rows = std::vector<std::string>;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// The two graph routes whose answers the tests script on the forwarder. Whatever is set for them
// with on() is what the send route hears from the graph, so a case can choose the graph's verdict
// without building real nodes.
const ScriptedRoute send_canonical_inputs{"POST", "/api/control/input-action-occurrences/canonical"};
const ScriptedRoute send_canonical_contexts{"POST", "/api/control/context-occurrences/canonical"};
// The same string goes into the registration body and into the operator cookie. The two must stay
// equal, or the operator cases stop at an unknown session.
const std::string send_operator_token = "operator-token-0123456789abcdefghijklmnop";

std::string send_path(std::int64_t thread) { return "/api/threads/" + std::to_string(thread) + "/interactions"; }

// Folds status and body into one string so that a single comparison pins both exactly. A missing
// response becomes "no answer" instead of a read through an empty optional. An empty body still
// leaves the separating space, hence the expected "204 " below.
std::string send_answer(const std::optional<RawResponse>& response) {
  if (!response) return "no answer";
  return std::to_string(response->status) + " " + response->body;
}

// An empty code leaves the key out altogether, it does not send an empty string. Json sorts object
// keys, so the dump reads code before error whatever the insertion order, and answers are compared
// with it byte for byte.
std::string send_error(std::string_view code, std::string_view message) {
  Json body = {{"error", message}};
  if (!code.empty()) body["code"] = code;
  return body.dump();
}

// The one-element braces around the annotation make a Json array of one string, not a bare string.
// The same holds for the lists of contexts in the tests.
Json send_context(std::int64_t node, std::int64_t source, std::int64_t layer) {
  return {{"target", {{"nodeId", node}, {"sourceInteractionNodeId", source}, {"sourceLayerId", layer}}},
          {"annotations", {"look here"}}};
}

// The fixture holds no server. Each test builds its own and passes it to the helpers, which lets a
// test pick one with or without the runtime and start from its own database file.
class MessageSend : public ::testing::Test {
 protected:
  // The headers are taken by value, so adding the content type leaves the caller's list alone.
  // Leaving them out sends the write session; passing an empty list sends no session at all.
  std::optional<RawResponse> send(ComposerServer& world, std::int64_t thread, const Json& body,
                                  std::vector<std::string> headers = {write_cookie}) {
    headers.push_back(json_content);
    return world.request("POST", send_path(thread), headers, body.dump());
  }
  // Counts only threads 70 to 99. A test thread with an id outside that range would go unseen, and
  // a check for "0" would then pass whatever was written.
  std::string messages(ComposerServer& world) {
    // The messages of the tests' threads (the runtime's start-up seeds
    // interactions of its own).
    return world.file().rows("SELECT count(*) FROM interactions WHERE thread_id BETWEEN 70 AND 99 AND sequence>0")[0];
  }
  // Reads until 300 ms pass without a line. The lines are consumed, so a call also clears the
  // stream for the next one, and each call that outlasts the output costs at least that wait.
  Rows error_lines(ComposerServer& world) {
    Rows lines;
    while (auto line = world.server().process().read_stderr_line(std::chrono::milliseconds(300))) {
      lines.push_back(*line);
    }
    return lines;
  }
  // Returns void because ASSERT_EQ can only be used in a function that does. A failure leaves this
  // helper and marks the test failed, but the calling test carries on.
  void register_operator(ComposerServer& world, std::int64_t thread, const Json& scope) {
    ASSERT_EQ(send_answer(world.write(
                  "POST", "/api/internal/input-operator-sessions",
                  Json{{"token", send_operator_token}, {"threadId", thread}, {"occurrences", scope}}.dump())),
              "204 ");
  }
  // Both cookies share one header. The session beneath is the read-only one, which alone is
  // refused with 403, so what these requests may do comes from the operator token.
  static std::vector<std::string> operator_headers() {
    return {read_only_cookie + "; vostrek_input_operator=" + send_operator_token};
  }
  // One committed text answer at (1, 2, action) in the thread's draft.
  void commit_answer(ComposerServer& world, std::int64_t thread, std::int64_t action) {
    // OR IGNORE keeps a draft row that is already there, so an answer can be added to a thread
    // that has a draft.
    world.file().exec("INSERT OR IGNORE INTO action_input_drafts VALUES (" + std::to_string(thread) +
                      ",3,'5000');"
                      "INSERT INTO action_input_attachments VALUES (" +
                      std::to_string(thread) + ",1,2," + std::to_string(action) +
                      ",4,'{\"control\":\"text\",\"prompt\":\"p\",\"options\":[],"
                      "\"minimumSelections\":null}','{\"text\":\"x\"}','5000')");
  }
};

TEST_F(MessageSend, EveryRefusalAnswersExactlyAndWritesNothing) {
  ComposerServer world;
  world.file().thread(70);
  world.file().thread(71);
  world.file().published_import(72, "import-a");
  // The committed answer is at action 9 while the operator's scope below names action 3 under the
  // same node and layer. That one difference produces the "operator draft outside its scope" case.
  commit_answer(world, 71, 9);
  Json occurrence = {{"presentingInteractionNodeId", 1}, {"presentingLayerId", 2}, {"actionId", 3}};
  // The session is bound to thread 71, so the same token used on thread 70 gives the "operator of
  // another thread" refusal.
  register_operator(world, 71, Json::array({occurrence}));
  world.forwarder().on(send_canonical_inputs,
                       ScriptedAnswer::json(200, R"({"composerEligible":true,"editable":true})"));
  // The form an operator may send: empty text, an identity and a draft revision. Two cases each
  // break one part of it, by adding text or dropping the revision, and get the same 422.
  const Json operator_send = {{"text", ""}, {"inputId", "op-1"}, {"inputDraftRevision", 3}};

  struct Case {
    std::string name;
    std::int64_t thread;
    Json body;
    std::vector<std::string> headers;
    std::string answer;
  };
  // All cases share one server, and each must leave the message count at 0 for the next. Blank
  // means Unicode blank: the text case uses an em space and the identity case a no-break space, so
  // trimming only ASCII would let both through. A familyId of 0 is reported back as null. The
  // foreign origin is refused although it carries the write cookie.
  const std::vector<Case> cases = {
      {"no session", 70, {{"text", "hi"}}, {}, "401 " + send_error("", "A valid Vostrek desktop session is required.")},
      {"read-only session",
       70,
       {{"text", "hi"}},
       {read_only_cookie},
       "403 " + send_error("read_only_session", "This Vostrek session is read-only.")},
      {"operator of another thread", 70, operator_send, operator_headers(),
       "404 " + send_error("not_found", "thread is outside this input operator session")},
      {"thread id 0",
       0,
       {{"text", "hi"}},
       {write_cookie},
       "422 " + send_error("invalid_input", "thread id must be a positive integer")},
      {"absent thread", 99, {{"text", "hi"}}, {write_cookie}, "404 " + send_error("", "Not found: thread 99")},
      {"imported thread",
       72,
       {{"text", "hi"}},
       {write_cookie},
       "422 " + send_error("invalid_input", "imported conversations are immutable")},
      {"operator with text", 71, Json{{"text", "x"}, {"inputId", "op-1"}, {"inputDraftRevision", 3}},
       operator_headers(),
       "422 " + send_error("invalid_input", "input operator Send may submit only its scoped committed input draft")},
      {"operator without draft revision", 71, Json{{"text", ""}, {"inputId", "op-1"}}, operator_headers(),
       "422 " + send_error("invalid_input", "input operator Send may submit only its scoped committed input draft")},
      {"operator draft outside its scope", 71, operator_send, operator_headers(),
       "404 " + send_error("not_found", "input draft contains values outside this operator session")},
      {"draft revision without identity",
       70,
       {{"text", "hi"}, {"inputDraftRevision", 1}},
       {write_cookie},
       "422 " + send_error("invalid_input", "inputDraftRevision requires inputId")},
      {"family 0",
       70,
       {{"text", "hi"}, {"modelSelection", {{"familyId", 0}}}},
       {write_cookie},
       "422 " + Json{{"code", "model_family_id_invalid"},
                     {"error", "familyId must be a positive integer"},
                     {"familyId", nullptr},
                     {"harnessId", nullptr},
                     {"modelId", nullptr},
                     {"providerId", nullptr}}
                    .dump()},
      {"confirmations without contexts",
       70,
       {{"text", "hi"}, {"inputId", "c"}, {"contextConfirmationIds", {"d"}}},
       {write_cookie},
       "422 " + send_error("invalid_input", "contextConfirmationIds require at least one context")},
      {"contexts without identity",
       70,
       {{"text", "hi"}, {"contexts", {send_context(5, 6, 7)}}},
       {write_cookie},
       "500 " + send_error("", "Vostrek could not send this message. Your draft was preserved.")},
      {"context layer 0",
       70,
       {{"text", "hi"}, {"inputId", "c"}, {"contexts", {send_context(5, 6, 0)}}},
       {write_cookie},
       "422 " + send_error("invalid_input", "context sourceLayerId must be positive")},
      {"blank text",
       70,
       {{"text", " \u2003\n"}},
       {write_cookie},
       "422 " + send_error("invalid_input", "text must be a non-empty string")},
      {"blank identity",
       70,
       {{"text", "hi"}, {"inputId", "\u00a0 "}},
       {write_cookie},
       "422 " + send_error("invalid_input", "inputId must be a non-empty string")},
      {"no selection to inherit",
       70,
       {{"text", "hi"}},
       {write_cookie},
       "422 " + Json{{"code", "model_selection_required"},
                     {"error", "The previous interaction has no model selection to inherit."},
                     {"familyId", nullptr},
                     {"harnessId", nullptr},
                     {"modelId", nullptr},
                     {"providerId", nullptr}}
                    .dump()},
      {"foreign origin",
       70,
       {{"text", "hi"}},
       {write_cookie, foreign_origin},
       "403 " + send_error("cross_site_request",
                           "Vostrek accepts changes only from its own window. Reload Vostrek and try again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send_answer(send(world, c.thread, c.body, c.headers)), c.answer);
    // Counted after each case, not once at the end, so a stray write is pinned to the request that
    // made it.
    EXPECT_EQ(messages(world), "0");
  }
  // The line belongs to "contexts without identity", whose 500 tells the client only that the
  // draft was preserved. The search allows for other output, since nothing has drained the stream
  // before.
  const Rows lines = error_lines(world);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rejected context-bearing interaction without a stable inputId"),
            lines.end());
}

TEST_F(MessageSend, ContextSnapshotsThatAreNotTheAcceptedTargetPreserveTheDraft) {
  ComposerServer world;
  world.file().thread(70);
  const Json body = {{"text", "hi"}, {"inputId", "ctx-1"}, {"contexts", {send_context(5, 6, 7)}}};
  struct Case {
    std::string name;
    ScriptedAnswer graph;
    std::string answer;
    // True when the case must write exactly one line to stderr, false when it must write none.
    bool line;
  };
  const std::string preserved =
      "500 " + send_error("", "Vostrek could not send this message. Your draft was preserved.");
  // Fills in every field of the summary, so a case differs from an acceptable node only in its id
  // or state.
  const auto node = [](std::int64_t id, std::string_view state) {
    return Json{{"id", id}, {"kind", "concept"}, {"icon", "circle"}, {"title", "t"}, {"detail", ""}, {"state", state}}
        .dump();
  };
  // The body names node 5. Node 8 is accepted but is the wrong node, and the draft and stopped
  // cases are the right node in the wrong state. All of these, like a 503, end in the same generic
  // 500. The graph's 404 is different: its status and body reach the client unchanged and nothing
  // is logged.
  const std::vector<Case> cases = {
      {"another node", ScriptedAnswer::json(200, node(8, "accepted")), preserved, true},
      {"a draft", ScriptedAnswer::json(200, node(5, "draft")), preserved, true},
      {"a stopped node", ScriptedAnswer::json(200, node(5, "stopped")), preserved, true},
      {"not a summary", ScriptedAnswer::json(200, R"({"id":5})"), preserved, true},
      {"the graph's 503", ScriptedAnswer::json(503, "{}"), preserved, true},
      {"the graph's 404", ScriptedAnswer::json(404, R"({"error":{"code":"node_not_found"}})"),
       R"(404 {"error":{"code":"node_not_found"}})", false},
  };
  // Drops the start-up output. Without this the first case would count those lines as its own.
  error_lines(world);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.forwarder().on(send_canonical_contexts, c.graph, 1);
    EXPECT_EQ(send_answer(send(world, 70, body)), c.answer);
    EXPECT_EQ(messages(world), "0");
    const Rows lines = error_lines(world);
    // Must be an ASSERT, because lines[0] is read next and an empty list would be indexed out of
    // range.
    ASSERT_EQ(lines.size(), c.line ? 1U : 0U);
    if (c.line) {
      EXPECT_TRUE(lines[0].starts_with("context-bearing interaction snapshot resolution failed: ")) << lines[0];
    }
  }
}

TEST_F(MessageSend, WithoutTheRuntimeAMessageIsStoredUnsentAndAnIdentityOnce) {
  ComposerServer world(false);
  world.file().thread(70);
  world.file().thread(73);
  world.file().exec("UPDATE threads SET archived_at='2026-01-01T00:00:00.000Z' WHERE id=73");

  // A plain send is trimmed; the next takes sequence 2.
  const auto first = send(world, 70, {{"text", "  draw it \n"}});
  ASSERT_EQ(first->status, 201) << first->body;
  const Json stored = Json::parse(first->body);
  EXPECT_EQ(stored["text"], "draw it");
  EXPECT_EQ(stored["completionStatus"], "not_started");
  EXPECT_EQ(stored["sequence"], 1);
  // The same kind of send, on a thread with nothing to inherit, is refused with
  // model_selection_required when the runtime is present. Here it is stored with a null selection.
  EXPECT_TRUE(stored["modelSelection"].is_null());
  EXPECT_EQ(send(world, 70, {{"text", "again"}})->status, 201);
  EXPECT_EQ(world.file().rows("SELECT sequence||'|'||text FROM interactions WHERE thread_id=70 AND sequence>0 "
                              "ORDER BY sequence"),
            (Rows{"1|draw it", "2|again"}));
  // SQLite yields 1 for a true comparison, so this row says that the thread's updated_at equals
  // the created_at of its newest interaction.
  EXPECT_EQ(world.file().rows("SELECT updated_at=(SELECT max(created_at) FROM interactions WHERE thread_id=70) "
                              "FROM threads WHERE id=70"),
            Rows{"1"});

  // Sixteen identical identified sends at once: one row, every answer it.
  std::vector<std::future<std::optional<RawResponse>>> sends;
  // With an identity the text is kept as typed, unlike the plain send above, while the identity
  // itself is trimmed: " same-1 " is stored as "same-1".
  const Json identified = {{"text", "  keep my spaces "}, {"inputId", " same-1 "}};
  for (int i = 0; i < 16; ++i) {
    // launch::async puts each send on its own thread. A deferred launch would run them one after
    // another inside get(), and nothing would race.
    sends.push_back(std::async(std::launch::async, [&] { return send(world, 70, identified); }));
  }
  // Takes the id from the first answer read and holds the rest to it, so it does not matter which
  // request inserted the row.
  std::optional<std::int64_t> id;
  for (auto& sent : sends) {
    const auto answer = sent.get();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 201) << answer->body;
    const auto seen = Json::parse(answer->body)["id"].get<std::int64_t>();
    if (!id) id = seen;
    EXPECT_EQ(seen, *id);
  }
  // The query has no thread filter: this must be the only row in the table with an identity.
  EXPECT_EQ(world.file().rows("SELECT text||'|'||input_identity FROM interactions WHERE input_identity IS NOT NULL"),
            Rows{"  keep my spaces |same-1"});
  // The same identity with another text is refused, and writes nothing.
  EXPECT_EQ(send_answer(send(world, 70, {{"text", "other"}, {"inputId", "same-1"}})),
            "422 " + send_error("invalid_input", "interaction input identity was reused with different content"));
  // A draft revision the draft does not have is the draft's conflict.
  EXPECT_EQ(send_answer(send(world, 70, {{"text", "x"}, {"inputId", "rev-1"}, {"inputDraftRevision", 5}})),
            "409 " + send_error("input_draft_revision_conflict",
                                "The committed interaction inputs changed before Send. Review them and send again."));
  // An archived thread refuses at its trigger.
  EXPECT_EQ(send_answer(send(world, 73, {{"text", "hi"}})),
            "409 " + send_error("thread_archived", "Open this archived chat again before starting work."));
  // Two plain sends and one identified send make 3. The changed text, the wrong revision and the
  // archived thread, which is inside the counted range, added nothing.
  EXPECT_EQ(messages(world), "3");
}

}  // namespace message_send_test
}  // namespace vostrek::app_server::testing
