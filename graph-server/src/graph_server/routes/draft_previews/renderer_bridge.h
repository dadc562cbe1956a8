#pragma once
// PUT "/api/control/draft-previews/bridge": the control side registers the
// draft-preview renderer, replacing any earlier one. Only a plain http URL
// on the loopback address and a token of at least 32 bytes are accepted;
// nothing is sent to the renderer until a preview needs it.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

struct DraftPreviewBridgeRegistration {
  std::string url;
  std::string token;
};

boost::asio::awaitable<http::Response> register_draft_preview_bridge(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::DraftPreviewBridgeRegistration> {
  using T = graph_server::DraftPreviewBridgeRegistration;
  static constexpr std::string_view name = "DraftPreviewBridgeRegistration";
  static constexpr auto members = json::members(json::required("url", &T::url), json::required("token", &T::token));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
