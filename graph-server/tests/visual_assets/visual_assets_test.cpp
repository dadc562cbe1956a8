// The visual-assets pieces that authoring uses: image icon preparation, the
// per-interaction asset gates the authoring writes queue on, and draft
// previews while no renderer is registered.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "fixtures/in_process_state.h"
#include "fixtures/store_file.h"
#include "graph_server/routes/actions/actions.h"
#include "graph_server/routes/edges/edges.h"
#include "graph_server/routes/layers/layers.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "graph_server/visual_assets/image_icons.h"
#include "testing/eventually.h"

namespace vostrek::graph_server {
namespace visual_assets_visual_assets_test {

class VisualAssets : public testing::InProcessState {
 protected:
  std::expected<std::optional<graph::PreparedDetailAsset>, ApiError> prepare(const graph::GraphWriter& writer,
                                                                             std::string& icon) {
    // The stale and the current writer share a root, so both produce this same authority value
    // with epoch 0. The different outcomes below therefore come from the writer that is passed,
    // not from this struct.
    const RuntimeAuthority authority{.interaction = writer.scope().root, .authority_epoch = 0, .profile = {}};
    return run(prepare_image_icon(state(), writer, authority, 1, icon));
  }
};

const std::string image = R"({"kind":"image","assetId":"logo","fit":"cover"})";

TEST_F(VisualAssets, OnlyAnImageIconIsPreparedAndOnlyUnderALiveAuthority) {
  const auto node = interaction(5);
  const auto live = mint(node, "first");
  // The copy has to be taken before the second mint, which supersedes the first writer for the
  // same node.
  const auto stale = live;  // its epoch goes stale with the next mint
  const auto current = mint(node, "second");

  // A symbol name is looked at by nobody: not even the stale authority is
  // checked.
  std::string symbol = "file-pen";
  // Success with an empty optional means there was nothing to prepare, which callers must keep
  // apart from an error.
  const auto passed = prepare(stale, symbol);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, std::nullopt);
  EXPECT_EQ(symbol, "file-pen");

  std::string icon = image;
  // No bridge is installed in this test, yet the stale writer gets the expiry error and not the
  // unavailable one: the authority is checked before the service is looked for.
  const auto expired = prepare(stale, icon);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().status, 422);
  EXPECT_EQ(expired.error().code, "authority_generation_expired");
  EXPECT_EQ(icon, image);

  // The current writer passes the authority check and so reaches the missing service. The same
  // `icon` string is reused, since the failed call above left it unchanged.
  const auto unavailable = prepare(current, icon);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), ApiError::visual_assets_unavailable());
  EXPECT_EQ(icon, image);
}

TEST_F(VisualAssets, NoRendererMeansNoPreviewWhateverTheCapability) {
  const auto writer = mint(interaction(5), "agent");
  const auto& previews = *state().previews.drafts;
  // This test creates no layer 1; the id only serves to form a target.
  const auto target = PreviewTarget::layer(graph::LayerId::unchecked(1));
  EXPECT_EQ(run(previews.preview(target, writer, true)), std::nullopt);
  EXPECT_EQ(run(previews.preview(target, writer, false)), std::nullopt);
}

// The routes that touch an interaction's assets queue on its gate; the
// edge route does not, and other interactions' gates are their own.
TEST_F(VisualAssets, AuthoringWritesWaitForTheInteractionsAssetGate) {
  const auto mine = interaction(5);
  const auto writer = mint(mine, "agent");
  const auto first = node(writer, "a");
  const auto second = node(writer, "b");
  // Doubled braces are fmt's escapes for literal ones. The node id is written twice because the
  // single placement must refer to the single listed node.
  auto layer_body = [](std::string_view key, graph::NodeId node) {
    return fmt::format(R"({{"clientKey":"{}","nodes":[{}],"edges":[],"layout":{{"version":1,"edgeShape":"straight",)"
                       R"("placements":[{{"nodeId":{},"x":0.5,"y":0.5}}]}}}})",
                       key, node.value(), node.value());
  };
  // Layer 1 to discard, layer 2 for the root action: whichever waiting
  // write goes first, the others still succeed.
  for (const auto* key : {"spare", "target"}) {
    // These two layers are submitted before the gate is taken; afterwards they would wait on it
    // like the "main" layer does. They receive ids 1 and 2, which the discard and the action below
    // name directly.
    auto request = graph_request("agent", layer_body(key, second));
    ASSERT_EQ(run(submit_layer(state(), request)).status, 200u);
  }
  const auto action_body =
      fmt::format(R"({{"clientKey":"root","sourceNodeId":{},"kind":"navigate","relation":"expand","label":"Open",)"
                  R"("targetLayerId":2}})",
                  mine.value());
  const auto edge_body = fmt::format(R"({{"clientKey":"ab","endpoints":[{},{}]}})", first.value(), second.value());

  auto gate = completion_asset_gate(state(), mine);
  // Locked before the runner thread starts, so no write can slip through ahead of the lock.
  auto held = gate->mutex.lock_sync();
  ASSERT_TRUE(held.has_value());

  // The guard keeps run() from returning when the context has nothing ready, and restart() clears
  // a stopped state in which run() would return at once.
  auto work = boost::asio::make_work_guard(io_);
  io_.restart();
  // From here to the join only EXPECT is used: a failing ASSERT would return early and destroy a
  // joinable std::thread, which terminates the process.
  std::thread runner([&] { io_.run(); });
  // All four requests are stored before the first coroutine is spawned, so no push_back can move a
  // request that a handler may be reading.
  std::vector<http::Request> requests;
  requests.push_back(graph_request("agent", layer_body("main", first)));
  requests.push_back(graph_request("agent", "", std::pair<std::string, std::string>("id", "1")));
  requests.push_back(graph_request("agent", action_body));
  requests.push_back(graph_request("agent", edge_body));
  std::vector<std::future<http::Response>> answers;
  answers.push_back(boost::asio::co_spawn(io_, submit_layer(state(), requests[0]), boost::asio::use_future));
  answers.push_back(boost::asio::co_spawn(io_, discard_layer(state(), requests[1]), boost::asio::use_future));
  answers.push_back(boost::asio::co_spawn(io_, add_action(state(), requests[2]), boost::asio::use_future));
  answers.push_back(boost::asio::co_spawn(io_, create_edge(state(), requests[3]), boost::asio::use_future));

  // The edge goes through while the other three wait at the gate.
  EXPECT_EQ(answers[3].get().status, 200u);
  // Polled because the waiters arrive on the runner thread. The three must be seen waiting before
  // the counts below are read; otherwise unchanged tables could just mean the writes had not
  // started.
  EXPECT_TRUE(vostrek::testing::eventually([&] { return gate->mutex.waiting() == 3; }));
  // Another interaction's gate is free.
  EXPECT_FALSE(completion_asset_gate(state(), graph::NodeId::unchecked(mine.value() + 100))->mutex.is_locked());
  // Only "spare" and "target" exist: "main" is still held back, as is the navigate action.
  EXPECT_EQ(testing::read_integer(database(), "SELECT count(*) FROM layers"), 2);
  EXPECT_EQ(testing::read_integer(database(), "SELECT count(*) FROM actions WHERE kind='navigate'"), 0);

  // Must come before the three get() calls, which block until the waiting writes have answered.
  held->release();
  EXPECT_EQ(answers[0].get().status, 200u);
  EXPECT_EQ(answers[1].get().status, 200u);
  EXPECT_EQ(answers[2].get().status, 200u);
  // The guard goes first so that run() can end; joining while it is still held would block
  // forever.
  work.reset();
  runner.join();
  // Discarding keeps the row and marks it stopped, so "spare" is still listed and "main" receives
  // id 3.
  EXPECT_EQ(testing::read_rows(database(), "SELECT id,client_key,state FROM layers ORDER BY id"),
            (std::vector<std::string>{"1|spare|stopped", "2|target|draft", "3|main|draft"}));
  EXPECT_EQ(testing::read_integer(database(), "SELECT count(*) FROM actions WHERE kind='navigate'"), 1);
}

}  // namespace visual_assets_visual_assets_test
}  // namespace vostrek::graph_server
