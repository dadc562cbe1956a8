// Which committed answers may still be sent, asked of a real graph server
// one answer after another; the forwarder gives the answers it would not.
#include "app_server/product/composer/composer_occurrences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/api/composer_errors.h"
#include "product/composer/composer_fixture.h"

namespace composer_occurrences_test {

namespace conversation = vostrek::app_server::runtime_control_conversation;

namespace product = vostrek::app_server::product;
namespace conversation = app_server_composer_fixture::conversation;
namespace graph = vostrek::graph;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// The same route object keys the scripted answers and the later reading of requests, so a path
// that differs from the one the call uses would leave the scripts unused and the request counts at
// zero.
const ScriptedRoute canonical{"POST", "/api/control/input-action-occurrences/canonical"};

// Each test turns occurrences into a draft, runs composer_occurrences on it and compares flat
// strings: shown() flattens the result, and named() writes the expected part in the same form.
class ComposerOccurrencesTest : public app_server_composer_fixture::ComposerGraphTest {
 protected:
  // The ids exist once the suite's shared conversation has been authored, so they are read on each
  // call and cannot be constants of the file.
  graph::PresentingInputOccurrence pick() const {
    return {graph::NodeId::unchecked(graph().first), graph::LayerId::unchecked(graph().first_layer),
            graph::ActionId::unchecked(graph().pick)};
  }
  graph::PresentingInputOccurrence question() const {
    return {graph::NodeId::unchecked(graph().asker), graph::LayerId::unchecked(graph().asker_layer),
            graph::ActionId::unchecked(graph().question)};
  }
  // Occurrences go in as given, in order and with repeats, so a test can name one answer twice.
  // The draft and its attachments all carry revision 1 and the fixture's thread.
  product::ActionInputDraft draft(const std::vector<graph::PresentingInputOccurrence>& occurrences) const {
    product::ActionInputDraft out{.thread_id = thread_id, .revision = 1, .updated_at = "2000"};
    for (const auto& occurrence : occurrences) {
      out.attachments.push_back({.thread_id = thread_id, .occurrence = occurrence, .draft_revision = 1});
    }
    return out;
  }
  // "ok a/b/c, ..." or the refusal's display text.
  static std::string shown(
      const std::expected<std::vector<graph::PresentingInputOccurrence>, product::ComposerOccurrencesError>& result) {
    // A missing runtime is sorted out before product_error() is dereferenced. Its text here is the
    // helper's own short form; the body a client gets is checked separately.
    if (!result) {
      if (result.error().runtime_missing()) return "runtime unavailable";
      return result.error().product_error()->display();
    }
    std::string out = "ok";
    for (const auto& occurrence : *result) {
      out += " " + id(occurrence.presenting_interaction_node_id.value()) + "/" +
             id(occurrence.presenting_layer_id.value()) + "/" + id(occurrence.action_id.value());
    }
    return out;
  }
  // Must keep the node/layer/action form that shown() writes, since expected strings are built by
  // joining these.
  static std::string named(const graph::PresentingInputOccurrence& occurrence) {
    return id(occurrence.presenting_interaction_node_id.value()) + "/" + id(occurrence.presenting_layer_id.value()) +
           "/" + id(occurrence.action_id.value());
  }
};

// No forwarder stands between, so the eligibility comes from the real graph server's own view of
// the authored answer.
TEST_F(ComposerOccurrencesTest, TheGraphServerVouchesForAnAnswerOfTheThread) {
  const auto client = direct();
  EXPECT_EQ(shown(conversation::run(product::composer_occurrences(*service, &client, draft({pick()})))),
            "ok " + named(pick()));
}

// An ineligible answer is left out and the others keep the draft's order;
// each request names the thread, its project and the occurrence.
TEST_F(ComposerOccurrencesTest, IneligibleAnswersAreLeftOutInOrder) {
  FailureForwarder forwarder(graph().server.port());
  // Lets the real answer through for one request. The script after it then meets the second
  // request, and the third falls through to the graph server again.
  forwarder.rewrite(
      canonical, [](const auto&, ScriptedAnswer real) { return real; }, 1);
  // The members disagree on purpose: with composerEligible false and editable true the answer is
  // still left out, so composerEligible decides here.
  forwarder.on(canonical, ScriptedAnswer::json(200, R"({"composerEligible":false,"editable":true})"), 1);
  const auto client = conversation::client_on(forwarder.port());
  // The first answer stands in the draft twice. Repeats are not merged: three attachments make
  // three requests, and both picks come back around the dropped question.
  const auto answer =
      conversation::run(product::composer_occurrences(*service, &client, draft({pick(), question(), pick()})));
  EXPECT_EQ(shown(answer), "ok " + named(pick()) + " " + named(pick()));
  const auto seen = forwarder.requests(canonical);
  ASSERT_EQ(seen.size(), 3u);
  // The bodies are compared as exact text. A nlohmann object dumps its members in name order and
  // without spaces, so the request has to be written that way too. 7 and 70 are the fixture's
  // project and thread.
  const auto body = [&](const graph::PresentingInputOccurrence& occurrence) {
    return nlohmann::json{{"destinationProjectId", 7},
                          {"destinationThreadId", 70},
                          {"includeConsumerState", true},
                          {"occurrence",
                           {{"actionId", occurrence.action_id.value()},
                            {"presentingInteractionNodeId", occurrence.presenting_interaction_node_id.value()},
                            {"presentingLayerId", occurrence.presenting_layer_id.value()}}}}
        .dump();
  };
  EXPECT_EQ(seen[0].request.body, body(pick()));
  EXPECT_EQ(seen[1].request.body, body(question()));
  EXPECT_EQ(seen[2].request.body, body(pick()));
}

// Three answers are drafted and the second one fails. A count of two requests shows that the third
// is not asked, and the error stands in place of a partial list.
TEST_F(ComposerOccurrencesTest, RefusalsEndTheWholeCall) {
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // the second request's
    // Looked for as a part of the display text, so a row can give just the stable beginning or
    // middle of a message whose remainder comes from the decoder.
    std::string expected;
    std::size_t requests;
  };
  // The last row answers 200 with composerEligible true but without editable. That is refused as a
  // missing field, so both members are required although one of them decides.
  const std::vector<Case> cases = {
      {"a graph conflict", ScriptedAnswer::json(409, R"({"error":{"code":"input_occurrence_stale"}})"),
       R"(runtime request failed with HTTP 409: {"error":{"code":"input_occurrence_stale"}})", 2},
      {"a server failure", ScriptedAnswer::json(500, "{}"), "runtime request failed with HTTP 500: {}", 2},
      {"an answer that is not JSON", ScriptedAnswer::text(200, "not json"),
       "runtime successful response body could not be decoded: ", 2},
      {"an answer of another shape", ScriptedAnswer::json(200, R"({"composerEligible":true})"), "missing field", 2},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new forwarder for each row starts with no scripts and no recorded requests, which the
    // count below depends on.
    FailureForwarder forwarder(graph().server.port());
    forwarder.rewrite(
        canonical, [](const auto&, ScriptedAnswer real) { return real; }, 1);
    forwarder.on(canonical, *row.answer, 1);
    const auto client = conversation::client_on(forwarder.port());
    const auto answer =
        conversation::run(product::composer_occurrences(*service, &client, draft({pick(), pick(), pick()})));
    // Stops the test here if the call succeeded, because error() may not be read from an expected
    // that holds a value.
    ASSERT_FALSE(answer);
    EXPECT_NE(shown(answer).find(row.expected), std::string::npos) << shown(answer);
    EXPECT_EQ(forwarder.requests(canonical).size(), row.requests);
    // The graph server's own refusal reaches the client as it was.
    const auto answered = vostrek::app_server::api::from_composer(answer.error());
    if (row.answer->status == 409) {
      EXPECT_EQ(answered.status, 409);
      EXPECT_EQ(answered.body_text(), row.answer->body);
    } else {
      // The other rows all become 500, also the two where the graph server said 200 but its body
      // could not be used.
      EXPECT_EQ(answered.status, 500);
    }
  }
}

// Nothing to check needs neither a runtime nor the thread; anything to
// check needs both, the runtime first.
TEST_F(ComposerOccurrencesTest, WhatIsNeededBeforeAnyRequest) {
  const auto client = direct();
  EXPECT_EQ(shown(conversation::run(product::composer_occurrences(*service, nullptr, draft({})))), "ok");
  const auto missing = conversation::run(product::composer_occurrences(*service, nullptr, draft({pick()})));
  EXPECT_EQ(shown(missing), "runtime unavailable");
  const auto answered = vostrek::app_server::api::from_composer(missing.error());
  EXPECT_EQ(answered.status, 500);
  EXPECT_EQ(answered.body_text(), R"({"error":"graph runtime is unavailable for input scope validation"})");
  // Just the draft's own thread changes; its attachment still names thread 70. The refusal names
  // 71, so the thread looked up is the draft's.
  auto elsewhere = draft({pick()});
  elsewhere.thread_id = 71;
  EXPECT_EQ(shown(conversation::run(product::composer_occurrences(*service, &client, elsewhere))),
            "not found: thread 71");
}

}  // namespace composer_occurrences_test
