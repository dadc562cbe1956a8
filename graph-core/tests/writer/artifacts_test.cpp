// Artifact fingerprints through the writer on a real store file: which
// draft artifacts the completion plan of the coming acceptance presents,
// and the pin of a checked fingerprint that only a draft of the writer's
// own interaction takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/reads/artifacts.h"
#include "graph/writer/actions.h"
#include "graph/writer/artifacts.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "fixtures/graph_error_text.h"
#include "fixtures/published_completion.h"
#include "fixtures/writer_fixture.h"
#include "testing/sql_rows.h"

namespace vostrek::graph {
namespace writer_artifacts_test {

using testing::outcome;
using Json = nlohmann::json;

const Json pdf = Json::parse(R"({"kind":"pdf","source":{"file":"docs/report.pdf"}})");
const Json url = Json::parse(R"({"kind":"url","source":{"url":"https://example.com/"}})");
const std::string fingerprint = "sha256:" + std::string(64, 'a');

class ArtifactPins : public testing::WriterFixture {
 protected:
  void SetUp() override {
    open(std::make_shared<NoSearchIndex>());
    const NodeId own = interaction(5);
    writer_.emplace(agent(own));
  }

  NodeId artifact_node(std::string key, Json artifact) {
    Json fingerprinted = std::move(artifact);
    if (fingerprinted["kind"] == "pdf") fingerprinted["fingerprint"] = "sha256:" + std::string(64, '0');
    auto node =
        run(writer::submit_node_with_artifact(*writer_, node_draft(std::move(key)), AuthoredDetailChange::keep(),
                                              std::nullopt, std::nullopt, std::move(fingerprinted)));
    if (!node) throw std::runtime_error(node.error().display());
    return node->id;
  }

  // Artifact nodes sit alone in a layer drawn by the artifact renderer.
  GraphLayer artifact_layer(std::string key, NodeId node) {
    auto stored =
        run(writer::submit_layer_with_renderer(*writer_, "artifact", layer_draft(std::move(key), {node}, {})));
    if (!stored) throw std::runtime_error(stored.error().display());
    return std::move(*stored);
  }

  std::vector<std::int64_t> listed(std::optional<CurrentTransition> transition) {
    auto artifacts = run(reads::draft_artifacts_for(*writer_, std::move(transition)));
    EXPECT_TRUE(artifacts) << artifacts.error().display();
    std::vector<std::int64_t> ids;
    if (artifacts) {
      for (const auto& [id, artifact] : *artifacts) ids.push_back(id.value());
    }
    return ids;
  }

  std::optional<GraphWriter> writer_;
};

// An interaction granted navigation on a node of an earlier completion in
// its thread: its answer must add navigation from that node to its response
// layer, and may open more layers from there.
class ArtifactListing : public ArtifactPins {
 protected:
  static constexpr std::int64_t thread = 7;

  void SetUp() override {
    open(std::make_shared<NoSearchIndex>());
    earlier =
        vostrek::testing::publish_completion([this](std::string_view statement) { return insert(statement); },
                                             [this](std::string_view script) { sql(script); }, std::nullopt, thread);
    sql("UPDATE interaction_permission_config SET enabled=1");
    const InteractionContextDraft context{.target = {.node_id = granted(),
                                                     .source_interaction_node_id = NodeId::unchecked(earlier.source),
                                                     .source_layer_id = LayerId::unchecked(earlier.layer)},
                                          .annotations = {"this one"}};
    auto created = run(create_interaction_with_context(
        db(), {.project = std::nullopt, .thread = ThreadId::unchecked(thread), .text = "more", .contexts = {context}}));
    ASSERT_TRUE(created) << created.error().display();
    writer_.emplace(agent(created->node.id));
  }

  std::int64_t insert(std::string_view statement) {
    sql(statement);
    constexpr std::string_view into = "INSERT INTO ";
    return scalar(
        fmt::format("SELECT max(id) FROM {}", statement.substr(into.size(), statement.find('(') - into.size())));
  }

  NodeId granted() const { return NodeId::unchecked(earlier.node); }

  void discard(LayerId id) {
    auto discarded = run(writer::discard_layer(*writer_, id));
    if (!discarded) throw std::runtime_error(discarded.error().display());
  }

  void navigate(std::string key, NodeId from, std::optional<LayerId> in, LayerId to, NavigateRelation relation) {
    auto added = run(writer::add_action_with_prepared_icon(*writer_,
                                                           ActionDraft{.client_key = std::move(key),
                                                                       .source_node_id = from,
                                                                       .source_layer_id = in,
                                                                       .kind = ActionKind::navigate,
                                                                       .relation = relation,
                                                                       .label = "Open",
                                                                       .target_layer_id = to},
                                                           std::nullopt));
    if (!added) throw std::runtime_error(added.error().display());
  }

  vostrek::testing::PublishedCompletion earlier;
};

TEST_F(ArtifactListing, OnlyArtifactsOfThePlanTheAcceptanceWillBuildArePresented) {
  const NodeId plain = submit_node(*writer_, "plain").id;
  const LayerId answer = layer(*writer_, layer_draft("answer", {plain}, {})).id;
  navigate("root", writer_->scope().root, std::nullopt, answer, NavigateRelation::expand);
  const NodeId shown = artifact_node("shown", pdf);
  const GraphLayer shown_layer = artifact_layer("a", shown);
  navigate("show", plain, answer, shown_layer.id, NavigateRelation::expand);
  // Opened only by navigation added to the granted node.
  const NodeId link = artifact_node("link", url);
  const GraphLayer link_layer = artifact_layer("b", link);
  navigate("back", granted(), std::nullopt, answer, NavigateRelation::reference);
  navigate("files", granted(), std::nullopt, link_layer.id, NavigateRelation::expand);
  const NodeId hidden = artifact_node("hidden", pdf);
  const GraphLayer stopped = artifact_layer("d", hidden);
  discard(stopped.id);
  artifact_node("loose", pdf);

  using Ids = std::vector<std::int64_t>;
  EXPECT_EQ(listed(std::nullopt), (Ids{shown.value(), link.value()}));
  // A current plan walks from its layer only: attached navigation is the
  // terminal plan's.
  EXPECT_EQ(listed(current_transition::Advance{.layer_id = answer}), Ids{shown.value()});
  EXPECT_EQ(listed(current_transition::Return{.layer_id = answer}), Ids{shown.value()});
  // No plan, nothing presented: a sealed completion advances only to its
  // root target, and a draft layer nothing reaches fails every plan.
  EXPECT_EQ(listed(current_transition::Advance{.layer_id = shown_layer.id}), Ids{});
  EXPECT_EQ(listed(current_transition::Stop{.reason = "user_stopped"}), Ids{});
  const NodeId stray = submit_node(*writer_, "stray").id;
  const LayerId orphan = layer(*writer_, layer_draft("orphan", {stray}, {})).id;
  EXPECT_EQ(listed(std::nullopt), Ids{});
  discard(orphan);
  EXPECT_EQ(listed(std::nullopt), (Ids{shown.value(), link.value()}));

  // Rows are read whole before the plan filters them: an unreadable artifact
  // fails the listing although no plan holds its node (it sits only in the
  // earlier completion's layer).
  const NodeId broken = artifact_node("broken", url);
  sql(
      fmt::format("INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({},{},9);"
                  "PRAGMA ignore_check_constraints=ON; UPDATE nodes SET artifact='{{broken' WHERE id={};"
                  "PRAGMA ignore_check_constraints=OFF;",
                  earlier.layer, broken.value(), broken.value()));
  auto unreadable = run(reads::draft_artifacts_for(*writer_, std::nullopt));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(
      outcome(unreadable).starts_with(fmt::format("graph engine failed: node {} artifact is not JSON", broken.value())))
      << outcome(unreadable);
  sql(fmt::format("DELETE FROM layer_nodes WHERE node_id={}", broken.value()));

  // A newer authority makes the writer's listing fail, not come back empty.
  (void)agent(writer_->scope().root);
  auto stale = run(reads::draft_artifacts_for(*writer_, std::nullopt));
  EXPECT_EQ(outcome(stale),
            "authority_generation_expired @authority: This completion broker generation is expired or "
            "terminal.");
}

TEST_F(ArtifactPins, APinRereadsTheNodesArtifactAndRefusesWhatIsNoLongerADraft) {
  // Each node holds an artifact of its own, so a pin that wrote anything but
  // the stored one would show.
  const auto file = [](std::string_view name) {
    return Json{{"kind", "pdf"}, {"source", {{"file", fmt::format("docs/{}.pdf", name)}}}};
  };
  const NodeId own = artifact_node("own", file("own"));
  const NodeId accepted = artifact_node("accepted", file("accepted"));
  const NodeId discarded = artifact_node("discarded", file("discarded"));
  const NodeId bare = submit_node(*writer_, "bare").id;
  // Taken over after the listing: accepted, or stopped with its layer.
  sql(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}; UPDATE nodes SET state='stopped' WHERE id={}",
                  accepted.value(), discarded.value()));
  const GraphWriter other = agent(interaction(6));
  const NodeId theirs = [&] {
    auto node = run(writer::submit_node_with_artifact(other, node_draft("theirs"), AuthoredDetailChange::keep(),
                                                      std::nullopt, std::nullopt, Json(url)));
    if (!node) throw std::runtime_error(node.error().display());
    return node->id;
  }();

  const std::string immutable =
      "immutable_node @node: This node was already accepted. Create a new node and connect it to the old node instead "
      "of editing history.";
  const auto not_found = [](NodeId id) { return fmt::format("not found: draft artifact node {}", id.value()); };
  struct Case {
    std::string name;
    NodeId node;
    std::string fingerprint;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"an upper-case digest", own, "sha256:" + std::string(64, 'A'),
       "artifact_fingerprint_missing @artifact.fingerprint: File artifacts are fingerprinted by Vostrek when "
       "submitted; resubmit the node."},
      {"a node accepted since the listing", accepted, fingerprint, immutable},
      {"a node discarded since the listing", discarded, fingerprint, immutable},
      {"an own draft without artifact", bare, fingerprint, not_found(bare)},
      {"another interaction's draft", theirs, fingerprint, not_found(theirs)},
      {"the interaction node", writer_->scope().root, fingerprint, not_found(writer_->scope().root)},
      {"no such node", NodeId::unchecked(999999), fingerprint, not_found(NodeId::unchecked(999999))},
      {"an own draft", own, fingerprint, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(run(writer::pin_artifact_fingerprint(*writer_, c.node, c.fingerprint))), c.outcome);
  }
  // The stored artifact with its fingerprint replaced, members in key order;
  // the refused nodes keep theirs, and none gained one.
  const auto stored = [&](NodeId id) {
    auto connection = db().store().acquire_sync();
    if (!connection) throw std::runtime_error(connection.error().display());
    return vostrek::testing::rows(*connection, fmt::format("SELECT artifact FROM nodes WHERE id={}", id.value()));
  };
  const std::string zeros = "sha256:" + std::string(64, '0');
  using Rows = std::vector<std::string>;
  EXPECT_EQ(stored(own), Rows{fmt::format(R"({{"fingerprint":"{}","kind":"pdf","source":{{"file":"docs/own.pdf"}}}})",
                                          fingerprint)});
  EXPECT_EQ(stored(accepted),
            Rows{fmt::format(R"({{"fingerprint":"{}","kind":"pdf","source":{{"file":"docs/accepted.pdf"}}}})", zeros)});
  EXPECT_EQ(stored(bare), Rows{"NULL"});
  EXPECT_EQ(stored(theirs), Rows{url.dump()});
}

}  // namespace writer_artifacts_test
}  // namespace vostrek::graph
