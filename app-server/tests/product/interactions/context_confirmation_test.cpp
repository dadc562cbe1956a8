// Confirming node-context drafts against a real graph server's canonical
// occurrence: an accepted occurrence confirms once and repeats without
// writing; every target that no longer holds, and every refused input, ends
// in its own refusal with the drafts as they were.
#include "app_server/product/interactions/context_confirmation.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/context_drafts.h"
#include "runtime/graph/control_conversation.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace context_confirmation_test {

namespace product = vostrek::app_server::product;
namespace drafts = vostrek::app_server::storage::sqlite::context_drafts;
namespace conversation = vostrek::app_server::runtime_control_conversation;
using product::ConfirmationResult;
using product::NodeContextDraftConfirmation;
using product::NodeContextDraftConfirmationError;
using product::NodeContextDraftConfirmationService;
using product::ProductError;
using vostrek::app_server::storage::StorageError;
using Rows = std::vector<std::string>;

std::string id(std::int64_t value) { return std::to_string(value); }

// Flattens a result into one line that tests can compare: "confirmed d1 d1 c1 note" is draft d1 at
// draft revision 1 and composer revision 1 with the text "note". Refusals take three forms, chosen
// below from the outside in.
std::string describe(const ConfirmationResult<NodeContextDraftConfirmation>& confirmed) {
  if (confirmed) {
    return "confirmed " + confirmed->draft_id + " d" + id(confirmed->draft_revision) + " c" +
           id(confirmed->composer_revision) + " " + confirmed->text;
  }
  // get_if gives null for whatever the error holds other than Product, and the tests read that as
  // the target being unavailable.
  const auto* refused = confirmed.error().get_if<NodeContextDraftConfirmationError::Product>();
  if (refused == nullptr) return "target unavailable";
  const ProductError& error = refused->error;
  // A draft conflict is spelled out as code and message so that both are compared; other product
  // errors are compared by their display text.
  if (const auto* storage = error.get_if<ProductError::Storage>()) {
    if (const auto* conflict = storage->error.get_if<StorageError::ContextDraftConflict>()) {
      return conflict->code + ": " + conflict->message;
    }
  }
  return error.display();
}

// The authored graph conversation is shared by the tests of the suite, while the service, the
// product thread and the snapshot are set up again for each test. Tests must therefore change
// their own drafts and not the graph.
class ContextConfirmationTest : public app_server_product_rows::ProductRowsTest {
 protected:
  static void SetUpTestSuite() {
    graph_ = new conversation::Conversation();
    graph_->author();
  }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  // The base comes first because the store used here is inherited from it. A failed ASSERT in
  // SetUp makes gtest skip the test body, so no test runs with a snapshot that was not read.
  void SetUp() override {
    ProductRowsTest::SetUp();
    ASSERT_EQ(graph_->failure, "") << "the conversation was not authored";
    service.emplace(*store, false);
    thread_id = thread();
    // This row ties the product's thread to the graph node that is the source interaction of the
    // drafts. Without it the canonical occurrence would have no interaction in the thread.
    interaction(thread_id, 1, "accepted", "graph_node_id", id(graph_->first));
    // The node as the graph server shows it in the accepted answer.
    const nlohmann::json target = {{"nodeId", graph_->first_node},
                                   {"sourceInteractionNodeId", graph_->first},
                                   {"sourceLayerId", graph_->first_layer}};
    const auto answer = graph_->server.control("POST", "/api/control/context-occurrences/canonical", target.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto node =
        vostrek::json::read_text<vostrek::graph::InteractionInputNode>(answer->body, vostrek::json::Profile::app);
    ASSERT_TRUE(node) << node.error().with_path();
    ASSERT_EQ(node->title, "first");
    ASSERT_EQ(node->state, vostrek::graph::RecordState::accepted);
    snapshot = std::move(*node);
  }
  // The service was made from *store, so it goes before the base tears its part down.
  void TearDown() override {
    service.reset();
    ProductRowsTest::TearDown();
  }

  // A save of the canonical occurrence in the test's thread.
  drafts::NodeContextDraftSave save(std::string draft_id, std::string text = "  note ") const {
    // No expected revision means a first save; an edit has to name the revision it replaces. The
    // default text has outer blanks on purpose, since a confirmation is expected to answer "note".
    return {.thread_id = thread_id,
            .draft_id = std::move(draft_id),
            .expected_revision = std::nullopt,
            .target_node_id = graph_->first_node,
            .source_interaction_node_id = graph_->first,
            .source_layer_id = graph_->first_layer,
            .target_node = snapshot,
            .text = std::move(text)};
  }
  // The fatal assertion leaves only this helper: the test is marked failed, but its caller goes
  // on.
  void saved(drafts::NodeContextDraftSave request) {
    auto done = conversation::run(drafts::save_node_context_draft(*store, std::move(request)));
    ASSERT_TRUE(done) << done.error().display();
  }

  NodeContextDraftConfirmationService with_graph() const {
    return NodeContextDraftConfirmationService(conversation::client_on(graph_->server.port()), *service);
  }
  // Runs the confirmation to its end and returns the line made by describe(). Without a thread it
  // asks in the fixture's own one.
  std::string confirm(const NodeContextDraftConfirmationService& confirmation, std::string draft_id,
                      std::int64_t revision, std::optional<std::int64_t> thread = std::nullopt) const {
    return describe(conversation::run(confirmation.confirm(thread.value_or(thread_id), std::move(draft_id), revision)));
  }

  // The rows a confirmation writes.
  Rows written() {
    // Drafts come first and resolutions after them, each sorted by draft id, so two calls can be
    // compared row by row. In SQL a NULL operand makes the whole concatenation NULL, hence the "-"
    // for a missing composer text.
    Rows out = vostrek::testing::rows(*connection,
                                      "SELECT 'draft '||id||' '||thread_id||' '||revision||' '||text FROM "
                                      "node_context_drafts ORDER BY id");
    for (auto& row : vostrek::testing::rows(*connection,
                                            "SELECT 'resolution '||draft_id||' '||outcome||' '||draft_revision||' '||"
                                            "COALESCE(composer_text,'-') FROM node_context_draft_resolutions "
                                            "ORDER BY draft_id")) {
      out.push_back(std::move(row));
    }
    return out;
  }

  static conversation::Conversation* graph_;
  std::optional<product::ProductService> service;
  std::int64_t thread_id = 0;
  // What the graph server answered in SetUp. save() copies it into each draft, so a test can alter
  // its copy without touching this one.
  vostrek::graph::InteractionInputNode snapshot;
};

conversation::Conversation* ContextConfirmationTest::graph_ = nullptr;

TEST_F(ContextConfirmationTest, TheCanonicalOccurrenceConfirmsOnceAndRepeatsWithoutWriting) {
  saved(save("d1"));
  const auto confirmation = with_graph();
  // The blanks around the id and around the saved "  note " are both gone from the answer.
  EXPECT_EQ(confirm(confirmation, " d1 ", 1), "confirmed d1 d1 c1 note");
  const Rows after = written();
  // No "draft" row is left: confirming replaces the draft with its resolution, and the 1 is the
  // draft revision that was confirmed.
  EXPECT_EQ(after, (Rows{"resolution d1 confirmed 1 note"}));

  auto stored = conversation::run(drafts::node_context_draft_state(*store, thread_id));
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(stored->confirmations.size(), 1u);
  EXPECT_EQ(stored->confirmations.front().target_node, snapshot);
  EXPECT_EQ(stored->confirmations.front().source_layer_id, graph_->first_layer);

  // A repeat is answered from the resolution, with or without the graph
  // server; another revision is refused.
  const NodeContextDraftConfirmationService without_runtime(std::nullopt, *service);
  EXPECT_EQ(confirm(confirmation, "d1", 1), "confirmed d1 d1 c1 note");
  EXPECT_EQ(confirm(without_runtime, "d1", 1), "confirmed d1 d1 c1 note");
  // The resolution holds revision 1, so asking for 2 is a conflict and not a repeat, although the
  // draft itself is gone.
  EXPECT_EQ(confirm(confirmation, "d1", 2),
            "context_draft_revision_conflict: This node-context draft was confirmed at a different revision.");
  EXPECT_EQ(written(), after);
}

TEST_F(ContextConfirmationTest, TwoConfirmsAtOneRevisionWriteOnceAndAnswerAlike) {
  saved(save("d1"));
  const auto confirmation = with_graph();
  boost::asio::io_context io;
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    // Both coroutines are spawned before io.run(), which runs them on this thread, so the list of
    // answers needs no lock. The two expected answers are equal, so it does not matter which
    // finishes first.
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto confirmed = co_await confirmation.confirm(thread_id, "d1", 1);
      answers.push_back(describe(confirmed));
    });
  }
  io.run();
  EXPECT_EQ(answers, (std::vector<std::string>{"confirmed d1 d1 c1 note", "confirmed d1 d1 c1 note"}));
  EXPECT_EQ(written(), (Rows{"resolution d1 confirmed 1 note"}));
}

TEST_F(ContextConfirmationTest, ATargetThatNoLongerHoldsOrRefusedInputWritesNothing) {
  const std::string unavailable = "target unavailable";
  const NodeContextDraftConfirmationService without_runtime(std::nullopt, *service);
  // Nothing listens there: the call cannot be made at all.
  const NodeContextDraftConfirmationService unreachable(conversation::client_on(1), *service);
  const auto graph = with_graph();
  // This thread gets an interaction too, but not one given the graph node the drafts come from.
  const auto other_thread = thread("other");
  interaction(other_thread, 1);

  struct Case {
    std::string_view name;
    std::function<void()> prepare;  // saves the draft "d" in its own way
    const NodeContextDraftConfirmationService* service;
    std::string draft_id;
    std::int64_t revision;
    std::string outcome;
    bool in_other_thread = false;
  };
  const auto plain = [&] { saved(save("d")); };
  const std::vector<Case> cases = {
      {"a node that changed since the draft saw it",
       [&] {
         // The graph still calls the node "first"; changing the draft's copy gives the same
         // mismatch as a later change in the graph, and leaves the shared conversation alone.
         auto request = save("d");
         request.target_node.title = "renamed";
         saved(request);
       },
       &graph, "d", 1, unavailable},
      {"an occurrence in a layer that does not show the node",
       [&] {
         auto request = save("d");
         request.source_layer_id = graph_->asker_layer;
         saved(request);
       },
       &graph, "d", 1, unavailable},
      {"another node id than the snapshot's",
       [&] {
         // Both ids move by 1000 together, so the draft agrees with itself and the refusal comes
         // from looking up the target.
         auto request = save("d");
         request.target_node_id = graph_->first_node + 1000;
         request.target_node.id = vostrek::graph::NodeId::unchecked(graph_->first_node + 1000);
         saved(request);
       },
       &graph, "d", 1, unavailable},
      {"no runtime client", plain, &without_runtime, "d", 1, unavailable},
      {"a graph server that does not answer", plain, &unreachable, "d", 1, unavailable},
      {"a draft that never existed", plain, &graph, "missing", 1, unavailable},
      {"a source interaction of another thread",
       [&] {
         // The draft is saved and confirmed in the same other thread, so it is found there; what
         // does not fit is the thread of its source interaction.
         auto request = save("d");
         request.thread_id = other_thread;
         saved(request);
       },
       &graph, "d", 1, unavailable, true},
      {"a source interaction the product does not know",
       [&] {
         // SetUp stored a product interaction for graph_->first only, so none carries this node.
         auto request = save("d");
         request.source_interaction_node_id = graph_->asker;
         saved(request);
       },
       &graph, "d", 1, unavailable},
      // Refused before the graph server is asked: it could not be reached.
      {"an annotation of white space only", [&] { saved(save("d", " \t\n")); }, &unreachable, "d", 1,
       "invalid input: An annotation is required before this draft can be confirmed."},
      {"a discarded draft",
       [&] {
         plain();
         auto discarded = conversation::run(drafts::discard_node_context_draft(*store, thread_id, "d", 1));
         ASSERT_TRUE(discarded) << discarded.error().display();
       },
       &graph, "d", 1, "context_draft_resolved: This node-context draft was already discarded."},
      {"a draft saved again since the revision the caller saw",
       [&] {
         // The second save replaces revision 1, so the caller's 1 is out of date by the time it
         // confirms.
         plain();
         auto request = save("d", "edited");
         request.expected_revision = 1;
         saved(request);
       },
       &graph, "d", 1,
       "context_draft_revision_conflict: This node-context draft changed before it could be confirmed."},
      {"an empty draft id", plain, &graph, " \t", 1, "invalid input: draftId must be a non-empty string"},
      {"a revision below 1", plain, &graph, "d", 0, "invalid input: expectedRevision must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Each case saves "d" as a first draft, so neither a draft nor a resolution of the case before
    // may remain.
    exec("DELETE FROM node_context_draft_resolutions; DELETE FROM node_context_drafts;");
    c.prepare();
    // Taken after prepare(), so that the saves and the discard of the case itself are not counted
    // as writes of the confirmation.
    const Rows before = written();
    const auto in_thread = c.in_other_thread ? std::optional<std::int64_t>(other_thread) : std::nullopt;
    EXPECT_EQ(confirm(*c.service, c.draft_id, c.revision, in_thread), c.outcome);
    EXPECT_EQ(written(), before);
  }
}

}  // namespace context_confirmation_test
