/*
 * Points the authored detail packages of a share's closures at portable ids. Three passes run in a
 * fixed order: the first indexes the layer actions by source node and looks for conflicts, the
 * second numbers nodes, actions and layers, and the third rewrites the packages with that index
 * and numbering. The results are left in `closures` and `ids`; the return value only tells success
 * from failure.
 */
#include "app_server/conversation_export/builder/share_detail_bindings.h"

#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/model/authored_detail_mapping.h"

namespace vostrek::app_server::conversation_export_service::share_bindings {

ExportStateResult<void> project_share_bindings(std::span<graph::AcceptedGraphClosure> closures, PortableIds& ids) {
  // Every layer action once; the root actions stand outside the layers.
  std::unordered_map<graph::ActionId, const graph::GraphAction*> accepted;
  graph::ActionsBySourceNode by_source;
  for (const auto& closure : closures) {
    for (const auto& layer : closure.layers) {
      for (const auto& action : layer.actions) {
        const auto [held, inserted] = accepted.emplace(action.id, &action);
        if (inserted) {
          // An action met again in a later layer is compared with the first one held and not
          // listed twice, so the index has one entry per action id.
          by_source[action.source_node_id].push_back(action);
        } else if (!(*held->second == action)) {
          return std::unexpected(InvalidExportState{"conflicting accepted action in shared snapshot"});
        }
      }
    }
  }

  // The share's numbering: the order of first appearance in this walk.
  for (const auto& closure : closures) {
    ids.node(closure.node_id);
    ids.action(closure.root_action.id);
    ids.layer(closure.root_layer_id);
    for (const auto& layer : closure.layers) {
      ids.layer(layer.layer.id);
      for (const auto& node : layer.nodes) ids.node(node.id);
      for (const auto& action : layer.actions) {
        ids.action(action.id);
        if (action.source_layer_id) ids.layer(*action.source_layer_id);
      }
    }
  }

  // Rewriting starts only when the index and the numbering are complete, since both span all
  // closures. On a failure the packages handled before it stay rewritten.
  for (auto& closure : closures) {
    for (auto& layer : closure.layers) {
      for (auto& node : layer.nodes) {
        if (!node.authored_detail) continue;
        const graph::ShareDetailMapping mapping(node.id, node.client_key, by_source, ids);
        auto mapped = graph::map_authored_detail_actions(
            *node.authored_detail,
            [&mapping](const nlohmann::json& action, std::string_view kind) { return mapping(action, kind); });
        if (!mapped) return std::unexpected(InvalidExportState{std::move(mapped.error().message)});
        node.authored_detail = std::move(*mapped);
      }
    }
  }
  return {};
}

}  // namespace vostrek::app_server::conversation_export_service::share_bindings
