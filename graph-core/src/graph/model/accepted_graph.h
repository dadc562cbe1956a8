#pragma once
// The accepted graph of a completion in the three shapes it is read back
// in: what the completion answered (CompletionOutput), what search
// publication indexes (AcceptedGraphPublication), and the whole graph with
// the facts an exporter needs to copy it faithfully (AcceptedGraphClosure).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph/model/layer.h"
#include "graph/model/node.h"
#include "support/json/shape.h"

namespace vostrek::graph {

struct CompletionOutput {
  NodeId node_id;
  // An accepted navigate action with relation expand and no source layer.
  GraphAction root_action;
  ResolvedLayer root_layer;
  std::optional<std::string> thread_icon_proposal;
};

// Presentation revision per node; ordered by id so the text is stable.
using DetailAssetRevisions = std::map<NodeId, std::uint64_t>;

struct AcceptedGraphClosure {
  std::optional<DetailAssetRevisions> detail_asset_revisions;
  bool has_persistent_mutations = false;
  bool has_reusable_invocations = false;
  NodeId node_id;
  GraphNode interaction;
  GraphAction root_action;
  LayerId root_layer_id;
  // Root layer first, then breadth first over accepted navigate actions.
  std::vector<ResolvedLayer> layers;
};

struct AcceptedGraphPublication {
  NodeId node_id;
  GraphNode interaction;
  // Absent when only the current layer of an unfinished completion is
  // published.
  std::optional<GraphAction> root_action;
  LayerId root_layer_id;
  std::vector<ResolvedLayer> layers;

  // Drops the three closure facts; the root action becomes present.
  static AcceptedGraphPublication from(AcceptedGraphClosure closure);

  friend bool operator==(const AcceptedGraphPublication&, const AcceptedGraphPublication&) = default;
};

namespace accepted_graph {
// "detailAssetRevisions": an object keyed by decimal node ids.
bool read_revisions(json::Reader& in, DetailAssetRevisions& out);
void write_revisions(json::Writer& out, const DetailAssetRevisions& revisions);
}  // namespace accepted_graph

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::CompletionOutput> {
  using T = graph::CompletionOutput;
  static constexpr std::string_view name = "CompletionOutput";
  static constexpr auto members = json::members(
      json::required("nodeId", &T::node_id), json::required("rootAction", &T::root_action),
      json::required("rootLayer", &T::root_layer),
      json::optional("threadIconProposal", &T::thread_icon_proposal, json::omit, json::app_may_be_left_off));
};

template <>
struct Shape<graph::AcceptedGraphClosure> {
  using T = graph::AcceptedGraphClosure;
  static constexpr std::string_view name = "AcceptedGraphClosure";
  static constexpr auto members = json::members(
      json::optional("detailAssetRevisions", &T::detail_asset_revisions, json::omit, json::app_may_be_left_off,
                     json::with(&graph::accepted_graph::read_revisions, &graph::accepted_graph::write_revisions)),
      json::required("hasPersistentMutations", &T::has_persistent_mutations, json::app_defaulted),
      json::required("hasReusableInvocations", &T::has_reusable_invocations, json::app_defaulted),
      json::required("nodeId", &T::node_id), json::required("interaction", &T::interaction),
      json::required("rootAction", &T::root_action), json::required("rootLayerId", &T::root_layer_id),
      json::required("layers", &T::layers));
};

template <>
struct Shape<graph::AcceptedGraphPublication> {
  using T = graph::AcceptedGraphPublication;
  static constexpr std::string_view name = "AcceptedGraphPublication";
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::required("interaction", &T::interaction),
                    json::optional("rootAction", &T::root_action), json::required("rootLayerId", &T::root_layer_id),
                    json::required("layers", &T::layers));
};

}  // namespace vostrek::json
