#pragma once
// The body of POST "/api/graph/nodes" and its answer.
//
// The body is one object: the five members of the node draft beside
// "authoredDetail" (absent, null and a value are three requests) and
// "artifact" (null is the same as absent). The two own members are read
// where they stand, with their paths; the draft's members are set aside
// and read once the object has ended, so a fault in one of them concerns
// the record as a whole and names no member path. Unknown members are
// ignored; there is no array form.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "graph/model/node.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "support/json/presence.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

struct SubmitNodeRequest {
  graph::NodeDraft draft;
  json::Presence<nlohmann::json> authored_detail;
  std::optional<nlohmann::json> artifact;

  // keep (absent), clear (null) or replace (a value).
  graph::AuthoredDetailChange authored_detail_change() const;
};

struct NodeAnswer {
  graph::GraphNode node;
  std::optional<PreviewRecord> preview;
};

// The answer of the submit-node and get-node routes. It is built as a
// generic value around the node, so every object in it, the node and its
// image icon included, has its members in ascending byte order of their
// names; the node written straight to text keeps its own order.
std::string node_answer_text(const NodeAnswer& answer);

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Codec<graph_server::SubmitNodeRequest> {
  // Read only: nothing writes a request.
  static bool read(Reader& in, graph_server::SubmitNodeRequest& out);
};

template <>
struct Shape<graph_server::NodeAnswer> {
  using T = graph_server::NodeAnswer;
  static constexpr std::string_view name = "NodeAnswer";
  static constexpr auto members =
      json::members(json::required("node", &T::node), json::optional("preview", &T::preview, json::omit));
};

}  // namespace vostrek::json
