// Live answers from outside: answering a question through the control route
// (its refusals in order, replays and conflicts, four clients at once) and
// reading the answers back through the three control reads and the graph
// read, by caller and id, while answers are being written.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/store_file.h"
#include "graph-core/tests/fixtures/published_completion.h"

namespace vostrek::graph_server {
namespace routes_live_answers_live_answers_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::control_call;
using testing::finding;
using testing::refusal;

// SetUp mints this token for the asker's completion. The graph read has no id in its path, so the
// token alone decides whose answers come back, and the control routes refuse it with 401.
constexpr std::string_view agent_token = "agent-of-the-asker";
// Receipts are compared as whole strings, so spacing and member order count here: control, prompt,
// options, with no blanks between tokens. It has to stay equal to the question that the published
// completion stores for its `pick` action.
constexpr std::string_view pick_question =
    R"({"control":"single_select","prompt":"Pick one","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})";

// Goes through the JSON library so that quotes and control characters in a key or text come out
// escaped, with the surrounding quotes included. Callers therefore place the result in a template
// without adding quotes.
std::string json_string(std::string_view text) { return Json(std::string(text)).dump(); }

// Where a question was shown.
struct Shown {
  // Fills two places: `presentingInteractionNodeId` in the occurrence and `completionId` in the
  // receipt. The interaction in the request path is given separately, so a test can make the two
  // disagree.
  std::int64_t interaction = 0;
  std::int64_t layer = 0;
  std::int64_t action = 0;
};

// Doubled braces are literal ones in a format string. Shown{5, 6, 7} gives
// {"presentingInteractionNodeId":5,"presentingLayerId":6,"actionId":7}, and both the request and
// the receipt embed exactly this text.
std::string occurrence(const Shown& shown) {
  return fmt::format(R"({{"presentingInteractionNodeId":{},"presentingLayerId":{},"actionId":{}}})", shown.interaction,
                     shown.layer, shown.action);
}

// One value builds both what is sent and what is expected back, so a test changes a field once and
// both sides follow. The defaults fit the fixture: revision 1 is what SetUp shows the layer at and
// 70 is the asker's thread. The epoch has no usable default and must come from the completion's
// authority.
struct Answer {
  Shown shown;
  std::string key;
  // Pasted into the body unquoted and unchecked, so it must be a complete JSON value. Left empty,
  // it would make the whole body malformed.
  std::string value;  // JSON
  std::uint64_t epoch = 0;
  std::uint64_t revision = 1;
  std::int64_t attempt = 1;
  std::int64_t thread = 70;

  // The first test compares this text with the `request_json` column, so the order of the members
  // matters as well as their values.
  std::string request() const {
    return fmt::format(
        R"({{"attemptId":{},"authorityEpoch":{},"expectedRevision":{},"operationKey":{},"occurrence":{},"value":{}}})",
        attempt, epoch, revision, json_string(key), occurrence(shown), value);
  }
  // The thread sits beside the answer, not inside it, which is why the stored request text carries
  // no thread id.
  std::string body() const { return fmt::format(R"({{"threadId":{},"answer":{}}})", thread, request()); }
  // The receipt of this answer under `sequence`, asked as `question`.
  std::string receipt(std::int64_t sequence, std::string_view question) const {
    // `currentRevision` is filled from the revision the answer expected. That holds because an
    // answer is accepted only when the two agree; after a change of head revision this would no
    // longer describe a fresh receipt.
    return fmt::format(R"({{"sequence":{},"completionId":{},"attemptId":{},"authorityEpoch":{},"currentRevision":{},)"
                       R"("operationKey":{},"occurrence":{},"question":{},"value":{}}})",
                       sequence, shown.interaction, attempt, epoch, revision, json_string(key), occurrence(shown),
                       question, value);
  }
};

// The value form for a text question, as `picked` is for the select questions. The text is
// escaped, so it may contain quotes.
std::string text_value(std::string_view text) { return fmt::format(R"({{"text":{}}})", json_string(text)); }
// The label is the first letter of the key in upper case: picked("a") gives
// {"selected":[{"key":"a","label":"A"}]}. This suits the one-letter options used here. The key
// must not be empty, since its first character is read unconditionally.
std::string picked(std::string_view key) {
  return fmt::format(R"({{"selected":[{{"key":"{}","label":"{}"}}]}})", key,
                     std::string(1, static_cast<char>(std::toupper(key.front()))));
}

using Published = vostrek::testing::PublishedCompletion;

// One server with the asking completion (thread 70 of project 7, its layer
// current at revision 1 with two questions and an invoke action) and the
// graphs around it that its readers must not mix up with it.
class LiveAnswerRoutes : public ::testing::Test {
 protected:
  // The steps depend on each other: the server must be up before its database is filled, the
  // completion must be published before it is read, and its state row must exist before a layer
  // can be shown. A fatal assertion here keeps the test body from running on a half-built fixture.
  void SetUp() override {
    ASSERT_FALSE(at_.server.ready_line.empty()) << at_.server.process->read_stderr_to_end(1s);
    db_ = at_.database();
    asker_ = publish(70);
    // The first control read sets up the completion; then it shows its layer.
    ASSERT_EQ(get_control(fmt::format("/api/control/interactions/{}/live-answers", asker_.source))->status, 200);
    // This is a plain UPDATE, which would silently change nothing if the completion's state row
    // were not there yet, so it has to come after the read above.
    show_layer(asker_.source, asker_.layer, 1);
    // Every answer of the asker must carry this epoch. One that is off by one is refused as stale,
    // as the first test shows.
    epoch_ = at_.mint(asker_.source, agent_token);
  }

  // The publisher gets two ways to write: one inserts a single row and hands back its id, the
  // other runs a script for its effect. The project is fixed at 7, so a completion of another
  // project has to call the publisher directly.
  Published publish(std::int64_t thread) const {
    return vostrek::testing::publish_completion(
        [&](std::string_view statement) { return testing::insert_row(db_, std::string(statement)); },
        [&](std::string_view script) { testing::write_sql(db_, std::string(script)); }, 7, thread);
  }

  // Writes the store directly instead of going through a route. Revision and layer are set in one
  // statement because an answer is checked against both, and a mismatch in either makes it stale.
  void show_layer(std::int64_t interaction, std::int64_t layer, std::uint64_t revision) const {
    testing::write_sql(db_, fmt::format("UPDATE completion_states SET head_revision={},current_layer_id={} WHERE "
                                        "interaction_node_id={}",
                                        revision, layer, interaction));
  }

  // A text question of the asker in its layer, on its first node.
  std::int64_t text_question(std::string_view key) const {
    // The key goes into the SQL unescaped, so it must not contain a single quote. The row is
    // inserted as already accepted and owned by the asker, so the question can be answered as soon
    // as its layer entry and payload exist.
    const auto id = testing::insert_row(
        db_, fmt::format("INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,"
                         "source_layer_id,kind,label,client_key) VALUES (7,70,{},'accepted',{},{},'input','Say',"
                         "'{}')",
                         asker_.source, asker_.node, asker_.layer, key));
    // The numbered placeholders let the id be used several times. With layer 5 and id 12 the first
    // row is (5,12,12): the action's own id doubles as its position, which gives each of the many
    // questions in one layer a different position without a counter.
    testing::write_sql(db_, fmt::format("INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({0},{1},{1});"
                                        "INSERT INTO input_action_payloads(action_id,control,prompt,options_json) "
                                        "VALUES ({1},'text','Say it','[]')",
                                        asker_.layer, id));
    return id;
  }

  // Fills in the asker's completion, layer and epoch, and leaves attempt, revision and thread at
  // their defaults. The result is a request that should be accepted if the question is open and
  // the value fits it.
  Answer answer(std::int64_t action, std::string key, std::string value) const {
    return Answer{.shown = {asker_.source, asker_.layer, action},
                  .key = std::move(key),
                  .value = std::move(value),
                  .epoch = epoch_};
  }

  // The path's interaction and the body are independent arguments, so that tests can address one
  // completion and describe another. Passing nullopt as the token makes a call without any, while
  // leaving it out uses the control token.
  std::optional<testing::RawResponse> post(std::int64_t interaction, std::string_view body,
                                           std::optional<std::string_view> token = test_token()) const {
    return at_.call("POST", fmt::format("/api/control/interactions/{}/live-answers", interaction), token, body);
  }
  // Posts to the asker's path whatever interaction the answer names, so it suits only answers made
  // by `answer`. For another completion use the overload above.
  std::optional<testing::RawResponse> post(const Answer& a) const { return post(asker_.source, a.body()); }
  std::optional<testing::RawResponse> get_control(const std::string& target) const {
    return at_.call("GET", target, test_token());
  }

  static std::string_view test_token() { return testing::test_control_token; }

  // Counts the answers of all completions in the store, not just the asker's. A test that lets a
  // neighbour answer too must include that one in its expectation.
  std::int64_t answers_stored() const { return testing::read_integer(db_, "SELECT count(*) FROM live_answers"); }

  testing::AuthoringServer at_{};
  std::string db_;
  Published asker_;
  std::uint64_t epoch_ = 0;
};

// The expected body is compared in full, for refusals and receipts alike, so wording and member
// order are part of what is tested.
struct Case {
  std::string name;
  std::string body;
  int status;
  std::string answer;
};

constexpr std::string_view identity_message = "Use a positive attempt and stable answer identity.";
constexpr std::string_view answered_message = "This question is unavailable or already answered.";
constexpr std::string_view stale_message = "Reopen the current question before answering.";
constexpr std::string_view scope_message = "Answer the exact completion in this thread.";
constexpr std::string_view conflict_message = "This answer identity already contains different input.";

TEST_F(LiveAnswerRoutes, AnsweringRefusesInOrderAndReplaysTheFirstReceipt) {
  // Its key is 80 bytes, the longest accepted; the case with 81 bytes is refused. The first
  // refusals below are built from it by changing one thing at a time.
  const Answer first = answer(asker_.pick, std::string(80, 'k'), picked("a"));
  // Each call starts from a new copy of `first`, so changes do not pile up from one case to the
  // next and each refusal has a single cause.
  auto with = [&](auto change) {
    Answer a = first;
    change(a);
    return a.body();
  };
  // The selections are sent as z, x on purpose, against the order of the question's options, to
  // show what is kept as sent and what is put in order.
  const Answer tags =
      answer(asker_.tags, "answer-1", R"({"selected":[{"key":"z","label":"Z"},{"key":"x","label":"X"}]})");
  const std::string tags_question =
      R"({"control":"multi_select","prompt":"Tags","options":[{"key":"x","label":"X"},{"key":"y","label":"Y"},)"
      R"({"key":"z","label":"Z"}]})";
  Answer tags_stored = tags;
  // The receipt lists selections in the order of the question's options, so z, x comes back as x,
  // z. Only the expectation changes; `tags` keeps the order it is sent in.
  tags_stored.value = R"({"selected":[{"key":"x","label":"X"},{"key":"z","label":"Z"}]})";
  const std::string tags_receipt = tags_stored.receipt(2, tags_question);

  // A question that an invoke action takes as its input, bound while the
  // invoke was a draft and accepted with it.
  const std::int64_t bound = text_question("bound");
  const std::int64_t invoke = testing::insert_row(
      db_, fmt::format("INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,"
                       "source_layer_id,kind,label,client_key,interaction_text) VALUES (7,70,{},'draft',{},{},"
                       "'invoke','Go','go','Go on')",
                       asker_.source, asker_.node, asker_.layer));
  // Binding and acceptance are one script, with the binding first, because the invoke is still a
  // draft at that point. The binding is what makes `bound` unavailable: questions from the same
  // helper are answered normally in the paging test.
  testing::write_sql(db_, fmt::format("INSERT INTO invoke_input_bindings(invoke_action_id,input_action_id,position) "
                                      "VALUES ({0},{1},0); UPDATE actions SET state='accepted' WHERE id={0}",
                                      invoke, bound));

  // The cases share one store and run in order. The refusals before the 80-byte key must leave
  // nothing behind, since that answer expects sequence 1 and the second question expects 2.
  // Columns in the parse errors count from 1: in {"threadId":70,"extra":1} the closing quote of
  // "extra" is character 22, and in {"threadId":0 the zero is character 13.
  const std::vector<Case> cases{
      {"an unknown member", R"({"threadId":70,"extra":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `extra`, expected `threadId` or "
       "`answer` at line 1 column 22"},
      {"a null answer", R"({"threadId":70,"answer":null})", 422,
       "Failed to deserialize the JSON body into the target type: answer: invalid type: null, expected struct "
       "LiveAnswerRequest at line 1 column 28"},
      {"thread 0", with([](Answer& a) { a.thread = 0; }), 422,
       "Failed to deserialize the JSON body into the target type: threadId: ThreadId must be a positive integer at "
       "line 1 column 13"},
      {"attempt 0", with([](Answer& a) { a.attempt = 0; }), 422,
       finding("invalid_live_answer_identity", "liveAnswer", identity_message)},
      {"a key of 81 bytes", with([](Answer& a) { a.key = std::string(81, 'k'); }), 422,
       finding("invalid_live_answer_identity", "liveAnswer", identity_message)},
      {"an empty key", with([](Answer& a) { a.key.clear(); }), 422,
       finding("invalid_live_answer_identity", "liveAnswer", identity_message)},
      {"a key with an underscore", with([](Answer& a) { a.key = "answer_1"; }), 422,
       finding("invalid_live_answer_identity", "liveAnswer", identity_message)},
      {"a key with a blank", with([](Answer& a) { a.key = "answer 1"; }), 422,
       finding("invalid_live_answer_identity", "liveAnswer", identity_message)},
      {"another thread of the project", with([](Answer& a) { a.thread = 71; }), 422,
       finding("live_answer_scope", "liveAnswer", scope_message)},
      {"an occurrence of another interaction", with([](Answer& a) { a.shown.interaction += 1000; }), 422,
       finding("live_answer_scope", "liveAnswer", scope_message)},
      {"a revision the completion has left", with([](Answer& a) { a.revision = 0; }), 422,
       finding("stale_live_question", "liveAnswer", stale_message)},
      {"an epoch that is not the completion's", with([](Answer& a) { a.epoch += 1; }), 422,
       finding("stale_live_question", "liveAnswer", stale_message)},
      {"a layer that is not current", with([](Answer& a) { a.shown.layer += 1000; }), 422,
       finding("stale_live_question", "liveAnswer", stale_message)},
      {"the invoke action", with([&](Answer& a) { a.shown.action = asker_.run; }), 422,
       finding("live_question_unavailable", "liveAnswer", answered_message)},
      {"a question the invoke action binds", with([&](Answer& a) {
         // The value changes along with the action because this is a text question. A leftover
         // selection would be a second fault, and the case could no longer show that the binding
         // causes the refusal.
         a.shown.action = bound;
         a.value = text_value("bound");
       }),
       422, finding("live_question_unavailable", "liveAnswer", answered_message)},
      {"an option the question lacks", with([](Answer& a) { a.value = picked("c"); }), 422,
       finding("input_option_unknown", "attachments[0].value",
               "Select only keys and labels from the accepted action snapshot.")},
      {"a key of 80 bytes", first.body(), 200, first.receipt(1, pick_question)},
      {"its replay", first.body(), 200, first.receipt(1, pick_question)},
      {"the key with another value", with([](Answer& a) { a.value = picked("b"); }), 422,
       finding("live_answer_conflict", "liveAnswer", conflict_message)},
      {"the key with another attempt", with([](Answer& a) { a.attempt = 2; }), 422,
       finding("live_answer_conflict", "liveAnswer", conflict_message)},
      {"the answered question under a new key", with([](Answer& a) { a.key = "again"; }), 422,
       finding("live_question_unavailable", "liveAnswer", answered_message)},
      {"the second question", tags.body(), 200, tags_receipt},
      {"its selections in another order",
       [&] {
         // This is exactly the order the receipt shows, yet it conflicts: a replay is matched
         // against the request as it was sent (z, x), not against the ordered form. A client that
         // retries must therefore repeat its original value.
         Answer a = tags;
         a.value = R"({"selected":[{"key":"x","label":"X"},{"key":"z","label":"Z"}]})";
         return a.body();
       }(),
       422, finding("live_answer_conflict", "liveAnswer", conflict_message)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = post(asker_.source, c.body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.answer);
  }
  // Out of all the cases above, just the two accepted answers left a row. The replay returned its
  // receipt without adding one.
  EXPECT_EQ(answers_stored(), 2);
  // Columns are joined with a bar. The stored request of the second answer still has z before x,
  // although its receipt has them in option order, and that stored text is what later replays are
  // compared with.
  EXPECT_EQ(testing::read_rows(db_, "SELECT sequence,operation_key,request_json FROM live_answers ORDER BY sequence"),
            (std::vector<std::string>{fmt::format("1|{}|{}", first.key, first.request()),
                                      fmt::format("2|answer-1|{}", tags.request())}));

  // The body and the path are read before the token; the token before the identity.
  const auto no_token = post(asker_.source, first.body(), std::nullopt);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  EXPECT_EQ(no_token->body, refusal("unauthorized", "A valid bearer token is required."));
  // Three things are wrong at once: interaction 0, a body that is not complete JSON, and no token.
  // The reply names the path, so the path is the first of the three to be read.
  const auto bad_path = post(0, "{", std::nullopt);
  ASSERT_TRUE(bad_path);
  EXPECT_EQ(bad_path->status, 400);
  EXPECT_EQ(bad_path->body, "Invalid URL: NodeId must be a positive integer");
  // The same attempt 0 that gets 422 in the cases above gets 401 without a token, so a caller with
  // no token learns nothing about its answer's identity.
  const auto bad_identity = post(asker_.source, with([](Answer& a) { a.attempt = 0; }), std::nullopt);
  ASSERT_TRUE(bad_identity);
  EXPECT_EQ(bad_identity->status, 401);
  // Sent through the server directly with no headers, so it lacks both the content type and a
  // token. Getting 415 instead of 401 shows that the content type is looked at first.
  const auto plain = at_.server.request("POST", fmt::format("/api/control/interactions/{}/live-answers", asker_.source),
                                        {}, first.body());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  EXPECT_EQ(plain->body, "Expected request with `Content-Type: application/json`");

  // Once the completion settles it takes no answer, but a replay still
  // finds its receipt.
  testing::write_sql(db_,
                     fmt::format("UPDATE completion_states SET lifecycle='stopped',safe_reason='cancelled_by_user' "
                                 "WHERE interaction_node_id={}",
                                 asker_.source));
  const auto replay = post(first);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 200);
  EXPECT_EQ(replay->body, first.receipt(1, pick_question));
  // A new question is needed here. Both earlier ones have been answered and would be refused for
  // that reason; this one is open, with current layer, revision and epoch, so the settled state is
  // the only cause left.
  const auto late = post(answer(text_question("late"), "late", text_value("too late")));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 422);
  EXPECT_EQ(late->body, finding("terminal_completion", "liveAnswer",
                                "This completion has settled. Send a new interaction instead."));
  EXPECT_EQ(answers_stored(), 2);
}

TEST_F(LiveAnswerRoutes, FourClientsAnsweringAtOnceLeaveOneAnswer) {
  const Answer same = answer(asker_.pick, "together", picked("b"));
  // Sized before the threads start and not resized afterwards, so each client can write its own
  // element without a lock and the references stay valid.
  std::vector<std::optional<testing::RawResponse>> replies(4);
  {
    // The inner block is needed: the threads are joined when this vector is destroyed at its
    // closing brace, so all replies are complete before the checks read them.
    std::vector<std::jthread> clients;
    // Capturing `reply` by reference is fine although it is a loop variable, because it refers to
    // the vector's element, which outlives the threads.
    for (auto& reply : replies) clients.emplace_back([&] { reply = post(same); });
  }
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.has_value());
    // The clients cannot tell who was first. The one that stores the answer and the three that
    // replay it all get status 200 and the same receipt with sequence 1.
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->body, same.receipt(1, pick_question));
  }
  EXPECT_EQ(answers_stored(), 1);

  // Four keys for one question: one answer, three refusals.
  std::vector<std::optional<testing::RawResponse>> rivals(4);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < rivals.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      // By reference, two clients could use the same key and the same slot.
      clients.emplace_back([&, i] { rivals[i] = post(answer(asker_.tags, fmt::format("rival-{}", i), picked("y"))); });
    }
  }
  int accepted = 0;
  for (const auto& reply : rivals) {
    ASSERT_TRUE(reply.has_value());
    if (reply->status == 200) {
      ++accepted;
      // The answer to the first question took sequence 1, so whichever rival wins must get 2. A
      // higher number would mean that a refused rival had used one up.
      EXPECT_EQ(Json::parse(reply->body)["sequence"], 2);
    } else {
      EXPECT_EQ(reply->status, 422);
      EXPECT_EQ(reply->body, finding("live_question_unavailable", "liveAnswer", answered_message));
    }
  }
  // Which rival wins is left to timing, so only the number of winners is fixed. The counter needs
  // no protection, as it runs after all clients have been joined.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(answers_stored(), 2);
}

// What a reader following the cursor collected, in the order it came, and
// whether a page was refused.
struct Collected {
  // Filled in step with `sequences`: entries at the same index come from the same answer.
  // Duplicates and gaps are kept as they came, so that comparing with the expected list exposes
  // them.
  std::vector<std::string> keys;
  std::vector<std::int64_t> sequences;
  // Set when a page is missing or not 200. The reader stops there, so the other two lists then
  // hold only what arrived before.
  bool failed = false;
};

TEST_F(LiveAnswerRoutes, PagesReachTheEndWhileAnswersAreWrittenWithoutLossOrRepeat) {
  // Chosen to be more than one full page: a page holds at most 100 answers, so reading 130 from
  // the start takes a page of 100 and one of 30.
  constexpr int total = 130;
  std::vector<std::int64_t> questions;
  // All questions exist before writer or readers start. Each answer needs its own, because a
  // question that has been answered refuses a second key.
  for (int i = 0; i < total; ++i) questions.push_back(text_question(fmt::format("q{}", i)));

  std::atomic<bool> written{false};
  // The writer thread only counts failures; the check follows on the main thread after the join.
  std::atomic<int> refused{0};
  // A single writer that waits for each reply fixes the order: key-0 gets sequence 1, key-1 gets 2
  // and so on. The expected lists further down rely on this.
  std::jthread writer([&] {
    for (int i = 0; i < total; ++i) {
      const auto reply = post(answer(questions[static_cast<std::size_t>(i)], fmt::format("key-{}", i),
                                     text_value(fmt::format("answer {}", i))));
      if (!reply || reply->status != 200) ++refused;
    }
    // Set after the last reply has arrived, so a reader that sees true knows that every accepted
    // answer is already stored.
    written = true;
  });
  // Two readers, one per route, each following its own cursor.
  auto follow = [&](bool graph) {
    Collected out;
    std::int64_t cursor = 0;
    for (;;) {
      // Must be read before the page is fetched. If it were read afterwards, the last answers
      // could be written between an empty page and the check, and the reader would stop without
      // them. With true seen first, an empty page really is the end.
      const bool finished = written.load();
      const std::string query = fmt::format("?afterSequence={}", cursor);
      const auto page =
          graph ? at_.call("GET", "/api/graph/live-answers" + query, agent_token)
                : get_control(fmt::format("/api/control/interactions/{}/live-answers{}", asker_.source, query));
      // Ends the loop at the first bad reply. Otherwise a lasting failure would keep the reader
      // here forever, or an error body would be parsed as a page.
      if (!page || page->status != 200) {
        out.failed = true;
        return out;
      }
      const Json body = Json::parse(page->body);
      for (const auto& a : body["answers"]) {
        out.keys.push_back(a["operationKey"].get<std::string>());
        out.sequences.push_back(a["sequence"].get<std::int64_t>());
      }
      // The server's cursor is followed as given. An empty page returns the cursor that was sent,
      // so polling ahead of the writer neither skips answers nor starts over.
      cursor = body["nextSequence"].get<std::int64_t>();
      // An empty page alone is not enough to stop, since a reader can catch up with the writer at
      // any moment; it then simply asks again.
      if (finished && body["answers"].empty()) return out;
    }
  };
  Collected by_graph;
  Collected by_control;
  {
    std::jthread graph_reader([&] { by_graph = follow(true); });
    std::jthread control_reader([&] { by_control = follow(false); });
  }
  // A reader that failed returns early while the writer may still be running, so the writer has to
  // be joined explicitly before the refusal count and the settled pages are checked.
  writer.join();
  EXPECT_EQ(refused.load(), 0);
  std::vector<std::string> keys;
  std::vector<std::int64_t> sequences;
  for (int i = 0; i < total; ++i) {
    keys.push_back(fmt::format("key-{}", i));
    sequences.push_back(i + 1);
  }
  for (const auto* collected : {&by_graph, &by_control}) {
    EXPECT_FALSE(collected->failed);
    EXPECT_EQ(collected->keys, keys);
    EXPECT_EQ(collected->sequences, sequences);
  }

  // Settled pages: 100, then the rest, then none; the cursor comes back.
  const std::vector<std::pair<std::int64_t, std::pair<std::size_t, std::int64_t>>> pages{
      {0, {100, 100}}, {100, {30, 130}}, {130, {0, 130}}, {500, {0, 500}}};
  // Each entry maps a cursor to the page size and the next cursor. After 100 come sequences 101 to
  // 130, which is 30 answers and next cursor 130. A cursor beyond the end, such as 500, is
  // returned unchanged and not pulled back to 130.
  for (const auto& [after, expected] : pages) {
    SCOPED_TRACE(after);
    const auto page = at_.call("GET", fmt::format("/api/graph/live-answers?afterSequence={}", after), agent_token);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    const Json body = Json::parse(page->body);
    EXPECT_EQ(body["answers"].size(), expected.first);
    EXPECT_EQ(body["nextSequence"], expected.second);
    // The current layer's answers are not paged: all 130 come with every page, whatever the
    // cursor, even when `answers` is empty.
    EXPECT_EQ(body["currentAnswers"].size(), static_cast<std::size_t>(total));
  }
}

// The JSON of a completion's state as the pages show it.
std::string state_json(std::int64_t completion, std::string_view lifecycle, std::uint64_t revision,
                       std::optional<std::int64_t> layer) {
  // The reason follows from the lifecycle: "active" gives null and anything else gives
  // "cancelled_by_user", which is what the tests write when they stop a completion. Another
  // reason, or a final layer, would need a new parameter.
  return fmt::format(
      R"({{"completionId":{},"lifecycle":"{}","headRevision":{},"currentLayerId":{},"finalLayerId":null,)"
      R"("safeReason":{},"temporalFeatures":{{"configVersion":1,"schemaRead":false,"rootCurrentWrite":false,)"
      R"("projectionUi":false,"invokeResolution":false,"providerRecursion":false}}}})",
      completion, lifecycle, revision, layer ? std::to_string(*layer) : "null",
      lifecycle == "active" ? "null" : R"("cancelled_by_user")");
}

// Answers and eligible ids are passed without their brackets, as text already joined by commas;
// passing no text gives an empty array. The state must be a complete object.
std::string page_json(std::string_view state, std::uint64_t epoch, std::string_view answers,
                      std::string_view current_answers, std::int64_t next, std::string_view eligible) {
  return fmt::format(R"({{"current":{},"authorityEpoch":{},"answers":[{}],"currentAnswers":[{}],"nextSequence":{},)"
                     R"("eligibleActionIds":[{}]}})",
                     state, epoch, answers, current_answers, next, eligible);
}

struct ReadCase {
  std::string name;
  std::string target;
  // Holds its own copy of the token; nullopt means the call is made without one, which is a
  // different case from a wrong token.
  std::optional<std::string> token;
  int status;
  std::string answer;
};

// The expected bodies are built by the caller beforehand, so the store must not change between
// building them and this call. The reads can share one list because they leave the pages as they
// were.
void expect_reads(const testing::AuthoringServer& at, const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional string is turned into an optional view by hand, keeping "no token" distinct.
    // The view points into the case, which outlives the call.
    const auto got = at.call("GET", c.target, c.token ? std::optional<std::string_view>(*c.token) : std::nullopt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.answer);
  }
}

TEST_F(LiveAnswerRoutes, EachReaderSeesItsOwnCompletionsAnswers) {
  const std::string control(test_token());
  const std::string agent(agent_token);
  // The asker's one answer.
  const Answer seen = answer(asker_.pick, "seen", picked("a"));
  ASSERT_EQ(post(seen)->status, 200);
  const std::string receipt = seen.receipt(1, pick_question);

  // A completion of another thread of the project, with its own answer and
  // a draft layer.
  const Published neighbour = publish(71);
  const auto ci = [](std::int64_t id) { return fmt::format("/api/control/interactions/{}", id); };
  // As in SetUp, the first read creates the completion's rows, which both the layer update and the
  // epoch lookup below need.
  ASSERT_EQ(get_control(ci(neighbour.source) + "/live-answers")->status, 200);
  show_layer(neighbour.source, neighbour.layer, 1);
  // No token is minted for the neighbour, so its epoch is not returned by any call and is read
  // from the store.
  const std::uint64_t neighbour_epoch =
      testing::read_integer(db_, fmt::format("SELECT authority_epoch FROM completion_authorities WHERE "
                                             "interaction_node_id={}",
                                             neighbour.source));
  // The thread must be given, since the default 70 is the asker's and would be refused as out of
  // scope. Revision 1 can stay, as it matches the layer shown just above.
  Answer theirs{.shown = {neighbour.source, neighbour.layer, neighbour.tags},
                .key = "theirs",
                .value = picked("y"),
                .epoch = neighbour_epoch,
                .thread = 71};
  ASSERT_EQ(post(neighbour.source, theirs.body())->status, 200);
  // Belongs to the neighbour's completion and is not accepted. Asking for it under the asker's id
  // must give an empty list that reveals nothing about it.
  const std::int64_t draft_layer = testing::insert_row(
      db_, fmt::format("INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES "
                       "(7,71,'draft',{},'sketch')",
                       neighbour.source));
  // A completion of another project, read by its own agent.
  const Published elsewhere = vostrek::testing::publish_completion(
      [&](std::string_view statement) { return testing::insert_row(db_, std::string(statement)); },
      [&](std::string_view script) { testing::write_sql(db_, std::string(script)); }, 8, 80);
  // Minted without a control read or a shown layer before it, so this completion stays at revision
  // 0 with no current layer, and its expected page is empty.
  const std::uint64_t elsewhere_epoch = at_.mint(elsewhere.source, "elsewhere-agent");
  // An imported conversation, written with SQL.
  const Published imported = publish(72);
  testing::write_sql(db_,
                     "INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) VALUES "
                     "('imported','sha',7,72,'2026-01-01T00:00:00Z')");
  // A child completion that the asker's invoke action started.
  const auto prepared = control_call(
      at_.server, "POST", "/api/control/durable-invocations/prepare",
      fmt::format(R"({{"sourceInteractionNodeId":{},"presentingLayerId":{},"actionId":{},"invocationKey":"nested"}})",
                  asker_.source, asker_.layer, asker_.run));
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->status, 200) << prepared->body;
  const auto child = Json::parse(prepared->body)["interactionNode"]["id"].get<std::int64_t>();
  // The child gets a valid token so that its 422 on the graph page comes from the kind of
  // completion and not from an unknown token.
  at_.mint(child, "child-agent");
  // A legacy completion: its authority is not author-eligible.
  const Published legacy = publish(73);
  // Answers 200 while the authority is still eligible. The same read turns into a refusal after
  // the update below, so that one column makes the difference.
  ASSERT_EQ(get_control(ci(legacy.source) + "/live-answers")->status, 200);
  testing::write_sql(db_, fmt::format("UPDATE completion_authorities SET author_eligible=0 WHERE "
                                      "interaction_node_id={}",
                                      legacy.source));

  const std::string asker_state = state_json(asker_.source, "active", 1, asker_.layer);
  // Of the three published actions only `tags` is eligible: `pick` has been answered and `run` is
  // an invoke action, not a question.
  const std::string asker_page = page_json(asker_state, epoch_, receipt, receipt, 1, std::to_string(asker_.tags));
  // With the cursor at 1 the `answers` list is empty, but the current layer's receipt is still
  // shown and the next cursor stays 1.
  const std::string after_page = page_json(asker_state, epoch_, "", receipt, 1, std::to_string(asker_.tags));
  // The neighbour's answer was stored second, yet its sequence is 1: sequences count within a
  // completion and not across the store.
  const std::string theirs_receipt = [&] {
    Answer stored = theirs;
    return stored.receipt(1, R"({"control":"multi_select","prompt":"Tags","options":[{"key":"x","label":"X"},)"
                             R"({"key":"y","label":"Y"},{"key":"z","label":"Z"}]})");
  }();
  const std::string neighbour_page =
      page_json(state_json(neighbour.source, "active", 1, neighbour.layer), neighbour_epoch, theirs_receipt,
                theirs_receipt, 1, std::to_string(neighbour.pick));
  const std::string elsewhere_page =
      page_json(state_json(elsewhere.source, "active", 0, std::nullopt), elsewhere_epoch, "", "", 0, "");
  const std::string human_only =
      finding("live_answer_root_only", "liveAnswer", "Live answers require an original human completion.");
  const std::string forbidden = refusal("forbidden", "graph writer requires an accepted user-interaction node");
  const std::string unauthorized = refusal("unauthorized", "A valid bearer token is required.");
  const std::string cursor_refused =
      finding("invalid_live_answer_cursor", "liveAnswer", "Use a nonnegative answer cursor.");
  const auto a = ci(asker_.source);

  // Rows with status 400 carry no token, which shows that path and query are parsed before
  // authorization. Layers that are foreign, in draft or nonexistent all give the same empty list
  // with 200, so a caller cannot tell them apart. The child and the imported completion are
  // refused even with the control token.
  const std::vector<ReadCase> cases{
      {"control page", a + "/live-answers", control, 200, asker_page},
      {"control page after the last answer", a + "/live-answers?afterSequence=1", control, 200, after_page},
      {"control receipts of the current layer", fmt::format("{}/live-answers/layers/{}", a, asker_.layer), control, 200,
       "[" + receipt + "]"},
      {"control presentation of the current layer", fmt::format("{}/live-answer-presentation/{}", a, asker_.layer),
       control, 200, fmt::format(R"({{"page":{},"receipts":[{}]}})", asker_page, receipt)},
      {"receipts of another thread's layer", fmt::format("{}/live-answers/layers/{}", a, neighbour.layer), control, 200,
       "[]"},
      {"receipts of another interaction's draft layer", fmt::format("{}/live-answers/layers/{}", a, draft_layer),
       control, 200, "[]"},
      {"presentation of another interaction's draft layer",
       fmt::format("{}/live-answer-presentation/{}", a, draft_layer), control, 200,
       fmt::format(R"({{"page":{},"receipts":[]}})", asker_page)},
      {"receipts of a layer that does not exist", a + "/live-answers/layers/999999", control, 200, "[]"},
      {"another thread's completion", ci(neighbour.source) + "/live-answers", control, 200, neighbour_page},
      {"an imported completion", ci(imported.source) + "/live-answers", control, 422, human_only},
      {"an invoked child completion", ci(child) + "/live-answers", control, 422, human_only},
      {"its receipts", fmt::format("{}/live-answers/layers/{}", ci(child), asker_.layer), control, 422, human_only},
      {"a legacy completion", ci(legacy.source) + "/live-answers", control, 422,
       finding("live_answer_root_only", "liveAnswer", "Legacy completions do not accept live answers.")},
      {"a content node", ci(asker_.node) + "/live-answers", control, 403, forbidden},
      {"a node that does not exist", ci(999999) + "/live-answer-presentation/1", control, 403, forbidden},
      {"a negative cursor", a + "/live-answers?afterSequence=-1", control, 422, cursor_refused},
      {"a cursor that is not a number", a + "/live-answers?afterSequence=abc", std::nullopt, 400,
       "Failed to deserialize query string: afterSequence: invalid digit found in string"},
      {"an unknown query member", a + "/live-answers?after=1", std::nullopt, 400,
       "Failed to deserialize query string: unknown field `after`, expected `afterSequence`"},
      {"interaction 0", ci(0) + "/live-answers", std::nullopt, 400, "Invalid URL: NodeId must be a positive integer"},
      {"layer 0", a + "/live-answers/layers/0", std::nullopt, 400, "Invalid URL: LayerId must be a positive integer"},
      {"interaction 0 before a layer that is no number", ci(0) + "/live-answer-presentation/abc", std::nullopt, 400,
       "Invalid URL: NodeId must be a positive integer"},
      {"the graph token on the control page", a + "/live-answers", agent, 401, unauthorized},
      {"the graph token on the control receipts", fmt::format("{}/live-answers/layers/{}", a, asker_.layer), agent, 401,
       unauthorized},
      {"no token on the control presentation", fmt::format("{}/live-answer-presentation/{}", a, asker_.layer),
       std::nullopt, 401, unauthorized},
      {"the asker's agent", "/api/graph/live-answers", agent, 200, asker_page},
      {"the agent of another project's completion", "/api/graph/live-answers", std::string("elsewhere-agent"), 200,
       elsewhere_page},
      {"the agent of the invoked child", "/api/graph/live-answers", std::string("child-agent"), 422, human_only},
      {"the control token on the graph page", "/api/graph/live-answers", control, 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"no token on the graph page", "/api/graph/live-answers", std::nullopt, 401,
       refusal("unauthorized", "A graph capability token is required.")},
      {"the agent with a negative cursor", "/api/graph/live-answers?afterSequence=-1", agent, 422, cursor_refused},
  };
  expect_reads(at_, cases);

  // Answers by id: only the asker's own completion in its own thread takes one.
  const auto to = [&](std::int64_t interaction, std::int64_t thread) {
    // The presenting layer stays the asker's, so it would be stale for each of these targets.
    // Getting the scope, kind or writer refusal instead shows that those checks come before the
    // staleness check.
    Answer a = answer(asker_.tags, "by-id", picked("x"));
    // Set to the same interaction as the path, so that a mismatch between the two cannot be what
    // causes the refusal.
    a.shown.interaction = interaction;
    a.thread = thread;
    return post(interaction, a.body());
  };
  // The reply is stored in the entry itself: the posts are made while the list below is being
  // built, and the loop afterwards only compares.
  struct Sent {
    std::string name;
    std::optional<testing::RawResponse> reply;
    int status;
    std::string answer;
  };
  const std::vector<Sent> sent{
      {"another thread's completion under the asker's thread", to(neighbour.source, 70), 422,
       finding("live_answer_scope", "liveAnswer", scope_message)},
      {"an imported completion", to(imported.source, 72), 422, human_only},
      {"an invoked child completion", to(child, 70), 422, human_only},
      {"a legacy completion", to(legacy.source, 73), 422,
       finding("live_answer_root_only", "liveAnswer", "Legacy completions do not accept live answers.")},
      {"a content node", to(asker_.node, 70), 403, forbidden},
  };
  for (const auto& s : sent) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.reply.has_value());
    EXPECT_EQ(s.reply->status, s.status);
    EXPECT_EQ(s.reply->body, s.answer);
  }
  // One answer from the asker and one from the neighbour; none of the posts by id added a row.
  EXPECT_EQ(answers_stored(), 2);

  // A replaced generation: the old token's reads expire, control still reads.
  testing::write_sql(db_, fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE "
                                      "interaction_node_id={}",
                                      asker_.source));
  const std::string expired =
      finding("authority_generation_expired", "authority", "This completion broker generation is expired or terminal.");
  // The token is the one that worked in the cases above. Only the stored epoch has moved on, which
  // is enough to expire it.
  expect_reads(at_, {{"the replaced generation", "/api/graph/live-answers", agent, 422, expired}});
  // Settled: control reads answer with nothing eligible; the agent's expire.
  const std::uint64_t renewed = at_.mint(asker_.source, "renewed-agent");
  testing::write_sql(db_,
                     fmt::format("UPDATE completion_states SET lifecycle='stopped',safe_reason='cancelled_by_user' "
                                 "WHERE interaction_node_id={}",
                                 asker_.source));
  // `tags` was never answered, yet nothing is eligible any more. The receipt, revision and current
  // layer remain, so control can still show what was answered.
  const std::string settled_page =
      page_json(state_json(asker_.source, "stopped", 1, asker_.layer), renewed, receipt, receipt, 1, "");
  expect_reads(at_, {
                        {"the settled completion's agent", "/api/graph/live-answers", std::string("renewed-agent"), 422,
                         expired},
                        {"control after settling", a + "/live-answers", control, 200, settled_page},
                    });
}

}  // namespace routes_live_answers_live_answers_test
}  // namespace vostrek::graph_server
