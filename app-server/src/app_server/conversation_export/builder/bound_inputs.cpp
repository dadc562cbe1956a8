/*
 * Finds the bound input actions that no exported layer shows and puts them into the export's
 * header. standalone_bound_inputs gathers the action ids of the closures' layers, adds those of
 * the invocations' current views, and keeps what is left. attach_bound_inputs then exports these,
 * merges them with the imported ones by portable id and writes the merged list. Filtering works on
 * graph ids and merging on portable ids, so the two steps can't be swapped.
 */
#include "app_server/conversation_export/builder/bound_inputs.h"

#include <map>
#include <string>
#include <unordered_set>
#include <utility>

namespace vostrek::app_server::conversation_export_service {

namespace {

using conversation_export::ExportAction;

void capture_bound_layers(std::unordered_set<graph::ActionId>& captured,
                          const std::vector<graph::ResolvedLayer>& layers) {
  for (const auto& layer : layers) {
    for (const auto& action : layer.actions) captured.insert(action.id);
  }
}

// Takes the id set by value because it is extended here with the layers of the current views; an
// invocation without a current view adds nothing.
std::vector<graph::GraphAction> uncaptured_bound_inputs(std::vector<graph::GraphAction> actions,
                                                        std::unordered_set<graph::ActionId> captured,
                                                        std::span<const graph::InvocationGraphSnapshot> snapshots) {
  for (const auto& snapshot : snapshots) {
    if (snapshot.current) capture_bound_layers(captured, snapshot.current->layers);
  }
  std::vector<graph::GraphAction> standalone;
  for (auto& action : actions) {
    if (!captured.contains(action.id)) standalone.push_back(std::move(action));
  }
  return standalone;
}

}  // namespace

// Takes one slot per turn, and empty slots are skipped; the overload below takes closures that are
// all present.
std::vector<graph::GraphAction> standalone_bound_inputs(
    std::vector<graph::GraphAction> bound_input_actions,
    std::span<const std::optional<graph::AcceptedGraphClosure>> closures,
    std::span<const graph::InvocationGraphSnapshot> invocation_snapshots) {
  std::unordered_set<graph::ActionId> captured;
  for (const auto& closure : closures) {
    if (closure) capture_bound_layers(captured, closure->layers);
  }
  return uncaptured_bound_inputs(std::move(bound_input_actions), std::move(captured), invocation_snapshots);
}

std::vector<graph::GraphAction> standalone_bound_inputs(
    std::vector<graph::GraphAction> bound_input_actions, std::span<const graph::AcceptedGraphClosure> closures,
    std::span<const graph::InvocationGraphSnapshot> invocation_snapshots) {
  std::unordered_set<graph::ActionId> captured;
  for (const auto& closure : closures) capture_bound_layers(captured, closure.layers);
  return uncaptured_bound_inputs(std::move(bound_input_actions), std::move(captured), invocation_snapshots);
}

ExportStateResult<void> attach_bound_inputs(
    std::vector<conversation_export::ConversationExportRecord>& records, std::span<const graph::GraphAction> standalone,
    std::vector<ExportAction> imported, const BoundInputExporter& export_action,
    const std::unordered_map<graph::ActionId, conversation_export::ExportVisualAssetAssociation>& icon_assets) {
  // An ordered map makes the output independent of the input order. Ids sort as text, so "a10"
  // comes before "a2".
  std::map<std::string, ExportAction> held;
  for (auto& action : imported) {
    std::string id = action.id;
    // Among imported actions with the same id the last one wins, unlike the standalone ones below,
    // which never replace an entry.
    held.insert_or_assign(std::move(id), std::move(action));
  }

  for (const auto& action : standalone) {
    auto exported = export_action(action);
    if (!exported) return std::unexpected(std::move(exported.error()));
    // Icons are looked up by the graph's own id, not the portable one. Without a match, an asset
    // set by the exporter is cleared.
    if (const auto asset = icon_assets.find(action.id); asset != icon_assets.end()) {
      exported->icon_asset = asset->second;
    } else {
      exported->icon_asset.reset();
    }
    // What an import brought along stays as it was stored, even when this
    // export makes another action under its id.
    std::string id = exported->id;
    held.try_emplace(std::move(id), std::move(*exported));
  }

  // With nothing held, the header keeps its version and its list as they are.
  if (records.empty() || held.empty()) return {};
  auto* header = std::get_if<conversation_export::Boxed<conversation_export::ConversationExportHeader>>(&records[0]);
  if (header == nullptr) return {};
  (*header)->export_version = 4;
  (*header)->bound_inputs.clear();
  (*header)->bound_inputs.reserve(held.size());
  // The header's earlier list has been cleared, so the imported actions must be passed in to
  // survive.
  for (auto& [id, action] : held) (*header)->bound_inputs.push_back(std::move(action));
  return {};
}

}  // namespace vostrek::app_server::conversation_export_service
