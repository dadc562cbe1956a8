// The control and graph token checks, graph sessions shared by every copy of
// the state, and the temporal feature gate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graph_server/api/auth.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/state/server_state.h"
#include "graph_server/startup/state_setup.h"
#include "graph_server/state/session_map.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "support/http/request.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server {
namespace api_auth_test {

const std::string control = "control-token-0123456789abcdefghijklmnop";

http::Request with_headers(std::vector<http::Header> headers) {
  http::Request request;
  request.method = "GET";
  request.headers = std::move(headers);
  return request;
}

ServerState open_state(const vostrek::testing::TempDir& dir) {
  auto database =
      graph::GraphDatabase::open_with_index(dir / "graph.sqlite3", std::make_shared<graph::NoSearchIndex>());
  if (!database) throw std::runtime_error(database.error().display());
  return make_server_state(std::move(*database), control);
}

TEST(ControlToken, OnlyTheExactBearerTextOfTheFirstHeaderPasses) {
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    bool passes;
  };
  const Case cases[] = {
      {"right token", {{"Authorization", "Bearer " + control}}, true},
      {"header name in any case", {{"aUTHORIZATION", "Bearer " + control}}, true},
      {"missing header", {}, false},
      {"lower-case scheme", {{"authorization", "bearer " + control}}, false},
      {"upper-case scheme", {{"authorization", "BEARER " + control}}, false},
      {"scheme without blank", {{"authorization", "Bearer" + control}}, false},
      {"two blanks", {{"authorization", "Bearer  " + control}}, false},
      {"trailing blank", {{"authorization", "Bearer " + control + " "}}, false},
      {"prefix of the token", {{"authorization", "Bearer " + control.substr(0, 31)}}, false},
      {"token and more", {{"authorization", "Bearer " + control + "x"}}, false},
      {"one byte differs", {{"authorization", "Bearer " + control.substr(0, 39) + "q"}}, false},
      {"non-ASCII byte", {{"authorization", "Bearer " + control + "\xc3\xa9"}}, false},
      {"control byte", {{"authorization", "Bearer " + control + "\x01"}}, false},
      {"empty bearer", {{"authorization", "Bearer "}}, false},
      {"right token only in the second header",
       {{"authorization", "Bearer wrong"}, {"authorization", "Bearer " + control}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = require_bearer(with_headers(c.headers), control);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error(), ApiError::make(401, "unauthorized", "A valid bearer token is required."));
    }
  }
  // A tab is visible enough: it is compared as part of the token.
  const std::string tabbed = control + "\t";
  EXPECT_TRUE(require_bearer(with_headers({{"authorization", "Bearer " + tabbed}}), tabbed).has_value());
}

TEST(GraphSession, TokensBoundLaterAreSeenByEveryCopyOfTheState) {
  vostrek::testing::TempDir dir("vostrek-auth");
  auto state = open_state(dir);
  const ServerState early_copy = state;
  const auto interaction = graph::NodeId::unchecked(7);
  const RuntimeAuthority authority{interaction, 3, {GraphSearchCapability::disabled, GraphPreviewCapability::enabled}};

  const auto unknown = ApiError::make(401, "invalid_capability", "This graph capability is unknown or expired.");
  EXPECT_EQ(session_for_token(early_copy, "graph-token").error(), unknown);

  state.capabilities.sessions->bind("graph-token", authority);
  const ServerState late_copy = state;
  EXPECT_EQ(session_for_token(early_copy, "graph-token"), authority);
  EXPECT_EQ(session_for_token(late_copy, "graph-token"), authority);
  EXPECT_EQ(session(early_copy, with_headers({{"Authorization", "Bearer graph-token"}})), authority);

  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    ApiError error;
  };
  const auto required = ApiError::make(401, "unauthorized", "A graph capability token is required.");
  const Case refused[] = {
      {"missing header", {}, required},
      {"lower-case scheme", {{"authorization", "bearer graph-token"}}, required},
      {"non-ASCII byte", {{"authorization", "Bearer graph-token\xc3\xa9"}}, required},
      {"empty bearer", {{"authorization", "Bearer "}}, unknown},
      {"control token", {{"authorization", "Bearer " + control}}, unknown},
      {"other token", {{"authorization", "Bearer graph-token2"}}, unknown},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session(late_copy, with_headers(c.headers)).error(), c.error);
  }

  // Rebinding the interaction drops the old token everywhere.
  EXPECT_EQ(state.capabilities.sessions->drop_interaction(interaction), 1u);
  state.capabilities.sessions->bind("graph-token-2", {interaction, 4, {}});
  EXPECT_EQ(session_for_token(early_copy, "graph-token").error(), unknown);
  EXPECT_EQ(session_for_token(early_copy, "graph-token-2")->authority_epoch, 4u);
  EXPECT_TRUE(early_copy.capabilities.sessions->has_interaction(interaction));
  EXPECT_FALSE(early_copy.capabilities.sessions->has_interaction(graph::NodeId::unchecked(8)));
}

TEST(ServerStateCopies, ShareRegistrationsAndGates) {
  vostrek::testing::TempDir dir("vostrek-state");
  auto state = open_state(dir);
  EXPECT_EQ(state.temporal_features, graph::TemporalFeatureConfig{});
  EXPECT_EQ(state.previews.drafts->limit(), 100u);
  const ServerState copy = state;
  EXPECT_FALSE(copy.visual_assets.bridge_slot->bridge.has_value());
  state.visual_assets.bridge_slot->bridge = VisualAssetsBridge{"http://127.0.0.1:9", "t", 1};
  EXPECT_EQ(copy.visual_assets.bridge_slot->bridge->generation, 1u);
  const auto gate = completion_asset_gate(state, graph::NodeId::unchecked(5));
  EXPECT_EQ(gate->generation, 1u);
  EXPECT_EQ(completion_asset_gate(copy, graph::NodeId::unchecked(5)), gate);
  EXPECT_NE(completion_asset_gate(copy, graph::NodeId::unchecked(6)), gate);

  auto limited = with_draft_preview_limit(state, 3);
  EXPECT_EQ(limited.previews.drafts->limit(), 3u);
  EXPECT_NE(limited.previews.drafts, state.previews.drafts);
  auto index = std::make_shared<graph::NoSearchIndex>();
  auto indexed = std::move(limited).with_search_index(index);
  EXPECT_EQ(indexed.search.index, index);
  EXPECT_EQ(indexed.database.search_index(), indexed.search.index);
}

TEST(TemporalFeatureGate, NamesTheDisabledFeature) {
  EXPECT_TRUE(require_temporal_feature(true, "schema-read").has_value());
  EXPECT_EQ(require_temporal_feature(false, "schema-read").error(),
            ApiError::make(404, "feature_disabled", "Temporal feature schema-read is disabled."));
  EXPECT_EQ(require_temporal_feature(false, "provider-recursion").error().message,
            "Temporal feature provider-recursion is disabled.");
}

}  // namespace api_auth_test
}  // namespace vostrek::graph_server
