// Fingerprint pins before a completion presents its drafts, in process
// against a stand-in visual-assets service placed in the bridge slot: in
// node id order, every file artifact checked and pinned until the first
// refusal, which names its node.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/writer/actions.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "fixtures/asset_service.h"
#include "fixtures/in_process_state.h"
#include "fixtures/store_file.h"
#include "graph_server/routes/layers/layers.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/state/session_map.h"
#include "graph_server/visual_assets/artifact_files.h"
#include "testing/stand_in_server.h"

namespace vostrek::graph_server {
namespace visual_assets_artifact_files_test {

using Json = nlohmann::json;
using vostrek::testing::RecordedRequest;
using vostrek::testing::ScriptedReply;

// Builds the graph that the pinning test needs: write_answer lays down the answer and opens it
// from the root, then presented adds pdf nodes that open from that answer. The order matters,
// because presented reads answer_node_ and answer_layer_, which write_answer sets. The writer and
// the layer requests both go by token_, so the writer must be minted with that token first.
class ArtifactFiles : public testing::InProcessState {
 protected:
  // Unwraps a graph result during set-up. An error is thrown with its display text, so a broken
  // fixture ends the test there instead of showing up later as a wrong pin.
  template <class T>
  static T written(graph::GraphResult<T> result) {
    if (!result) throw std::runtime_error(result.error().display());
    return std::move(*result);
  }

  // The answer's root layer: one plain node, which opens every artifact.
  void write_answer(const graph::GraphWriter& writer) {
    graph::NodeDraft draft{.client_key = "plain", .kind = "concept", .icon = "box", .title = "Plain", .detail = "P"};
    // The last argument, which carries the artifact in presented, is empty here, so this node has
    // no file to check and adds nothing to the count of checks.
    answer_node_ = written(run(graph::writer::submit_node_with_artifact(writer, std::move(draft),
                                                                        graph::AuthoredDetailChange::keep(),
                                                                        std::nullopt, std::nullopt, std::nullopt)))
                       .id;
    graph::LayerDraft layer{.client_key = "answer",
                            .nodes = {answer_node_},
                            .layout = graph::LayerLayout{.placements = {{.node_id = answer_node_, .x = 0.5, .y = 0.5}},
                                                         .edge_shape = "straight"}};
    answer_layer_ = written(run(graph::writer::submit_layer_with_renderer(writer, std::nullopt, std::move(layer)))).id;
    // The root is the source here and has no source layer, hence the nullopt; the actions that
    // presented adds name answer_layer_ instead.
    open(writer, "root", writer.scope().root, std::nullopt, answer_layer_);
  }

  // Adds a navigate action from one node to a layer. The key becomes the client key of the action,
  // and "root" or the node's own key keeps the four actions of the test distinct.
  void open(const graph::GraphWriter& writer, std::string key, graph::NodeId from, std::optional<graph::LayerId> in,
            graph::LayerId to) {
    written(
        run(graph::writer::add_action_with_prepared_icon(writer,
                                                         graph::ActionDraft{.client_key = std::move(key),
                                                                            .source_node_id = from,
                                                                            .source_layer_id = in,
                                                                            .kind = graph::ActionKind::navigate,
                                                                            .relation = graph::NavigateRelation::expand,
                                                                            .label = "Open",
                                                                            .target_layer_id = to},
                                                         std::nullopt)));
  }

  // A draft pdf node alone in its artifact layer, fingerprinted with `digit`
  // and opened from the answer, so the completion presents it.
  graph::NodeId presented(const graph::GraphWriter& writer, std::string key, char digit) {
    // For key "first" and digit '0' this gives the file first.pdf and the fingerprint "sha256:"
    // followed by 64 zeros. A pin is visible later as a change of those digits.
    Json artifact = {
        {"kind", "pdf"}, {"source", {{"file", key + ".pdf"}}}, {"fingerprint", "sha256:" + std::string(64, digit)}};
    graph::NodeDraft draft{.client_key = key, .kind = "concept", .icon = "box", .title = key, .detail = key};
    auto node =
        run(graph::writer::submit_node_with_artifact(writer, std::move(draft), graph::AuthoredDetailChange::keep(),
                                                     std::nullopt, std::nullopt, std::move(artifact)));
    if (!node) throw std::runtime_error(node.error().display());
    // Doubled braces are literal ones for fmt. The key goes into the JSON unescaped, so it must
    // hold no quotes or backslashes. With key "first" and node 12 the text has "nodes":[12] and
    // one placement for node 12 at the middle, 0.5 by 0.5.
    auto layer =
        fmt::format(R"({{"clientKey":"{}","renderer":"artifact","nodes":[{}],"edges":[],"layout":)"
                    R"({{"version":1,"edgeShape":"straight","placements":[{{"nodeId":{},"x":0.5,"y":0.5}}]}}}})",
                    key, node->id.value(), node->id.value());
    // This layer goes through the route handler, unlike the answer layer, which the writer submits
    // directly. The request carries token_, and the id of the new layer is read back from the JSON
    // answer.
    auto request = graph_request(token_, std::move(layer));
    const auto answer = run(submit_layer(state(), request));
    if (answer.status != 200) throw std::runtime_error("layer not written");
    const auto layer_id = Json::parse(answer.body).at("layer").at("id").get<std::int64_t>();
    // The action from the answer makes the artifact layer reachable from the root: root to answer
    // layer, answer node to artifact layer.
    open(writer, key, answer_node_, answer_layer_, graph::LayerId::unchecked(layer_id));
    return node->id;
  }

  void register_bridge(const vostrek::testing::StandInServer& service) {
    // The slot is shared state guarded by its own mutex, and the lock is held until the whole
    // bridge has been assigned.
    std::lock_guard lock(state().visual_assets.bridge_slot->mutex);
    state().visual_assets.bridge_slot->bridge =
        VisualAssetsBridge{.url = service.url(""), .token = "service", .generation = 3};
  }

  std::string token_ = "agent";
  // Both ids are set by write_answer and have no useful value before it.
  graph::NodeId answer_node_;
  graph::LayerId answer_layer_;
};

TEST_F(ArtifactFiles, PinsStopAtTheFirstRefusalWhichNamesItsNode) {
  const auto interaction_node = interaction(5);
  const auto writer = mint(interaction_node, token_);
  write_answer(writer);
  // All three start with the same digits, and their ids are expected to rise in order of creation,
  // which makes "second" the second node checked.
  const auto first = presented(writer, "first", '0');
  const auto second = presented(writer, "second", '0');
  const auto third = presented(writer, "third", '0');

  // Declared before the service, whose handler refers to it, so it is destroyed after the service.
  // Being atomic, it also counts correctly if the handler runs on another thread.
  std::atomic<int> checks = 0;
  vostrek::testing::StandInServer service([&](const RecordedRequest&) {
    // The first check is granted with a fingerprint of 64 e's and the second is refused. A third
    // would be granted too, so a loop that failed to stop would change the third row and the
    // count.
    if (++checks == 2) return testing::json_reply(409, R"({"error":{"code":"artifact_file_missing"}})");
    return testing::json_reply(200, R"({"result":{"fingerprint":"sha256:)" + std::string(64, 'e') + R"("}})");
  });
  register_bridge(service);

  // The epoch is taken from the bound session rather than written as a number, so the first call
  // acts under an authority that holds.
  const auto session = state().capabilities.sessions->find(token_);
  ASSERT_TRUE(session.has_value());
  const auto pinned = run(pin_artifact_fingerprints(
      state(), std::nullopt, {.interaction = interaction_node, .epoch = session->authority_epoch}, 1));
  ASSERT_FALSE(pinned.has_value());
  // The service answered 409, yet the caller gets 422 with the node id and advice put around the
  // service's code.
  EXPECT_EQ(pinned.error().status, 422);
  EXPECT_EQ(pinned.error().message,
            fmt::format("Node {}: artifact_file_missing Restore the file, or resubmit the node without artifact "
                        "details if it is no longer shown.",
                        second.value()));
  EXPECT_EQ(checks.load(), 2);
  // SQLite's substr counts from 1 and "sha256:" has seven characters, so position 8 is the first
  // digit. The expected rows show that the first pin stays stored after the refusal, while the
  // refused node and the one after it keep their zeros.
  EXPECT_EQ(testing::read_rows(database(), fmt::format("SELECT id,substr(json_extract(artifact,'$.fingerprint'),8,3) "
                                                       "FROM nodes WHERE id IN ({},{},{}) ORDER BY id",
                                                       first.value(), second.value(), third.value())),
            (std::vector<std::string>{fmt::format("{}|eee", first.value()), fmt::format("{}|000", second.value()),
                                      fmt::format("{}|000", third.value())}));
  const auto sent = Json::parse(service.requests().front().body);
  // The first request describes the artifact as it was stored before pinning, zeros included.
  // Thread 5 is the number given to interaction(5) above.
  EXPECT_EQ(sent["operation"], (Json{{"kind", "check-artifact"},
                                     {"scope", {{"kind", "thread"}, {"threadId", 5}}},
                                     {"artifact",
                                      {{"kind", "pdf"},
                                       {"source", {{"file", "first.pdf"}}},
                                       {"fingerprint", "sha256:" + std::string(64, '0')}}}}));

  // An authority that no longer holds pins nothing and asks nobody.
  const auto stale = run(pin_artifact_fingerprints(
      state(), std::nullopt, {.interaction = interaction_node, .epoch = session->authority_epoch + 5}, 1));
  // A stale epoch yields a value, not an error. The count is a running total, so 2 means that this
  // second call sent no request, although two nodes still have their old fingerprints.
  EXPECT_TRUE(stale.has_value());
  EXPECT_EQ(checks.load(), 2);
}

}  // namespace visual_assets_artifact_files_test
}  // namespace vostrek::graph_server
