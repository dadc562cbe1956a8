// Phases three to six of a finalisation: the layers that imported answers
// showed, once per portable id, with their edges; the provenance layers
// that keep the source layer of imported actions no answer showed; the
// members and placements of the shown layers; and one single-node layer
// per node that a turn attached as context.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "graph/import/finalize_lookup.h"
#include "graph/import/finalize_state.h"
#include "graph/import/finalize_support.h"
#include "graph/import/layout.h"
#include "graph/import/load_turn.h"
#include "graph/model/artifact.h"
#include "graph/storage/sqlite/import_layers.h"

namespace vostrek::graph::import {

namespace {

namespace rows = storage::import_layers;

// The key begins with NUL so that no authored client key can take it.
std::string context_occurrence_key(std::string_view node) {
  // The NUL is added by count, because a string literal that starts with NUL would be read as
  // ending there. For the node "n1" the key is one NUL character followed by
  // "import.context.occurrence:n1".
  std::string key(1, '\0');
  key += "import.context.occurrence:";
  key += node;
  return key;
}

// Shared by two places: check_artifacts, for the turn that first shows the layer, and
// finalize_layers, for a later turn that reuses it as its root.
GraphError artifact_layer_as_response(std::string_view layer) {
  return GraphError::validation(
      "artifact_layer_as_response", "rootLayerId",
      fmt::format("Imported layer {} is an answer's root layer, which must be a graph.", layer));
}

// Walks the accepted views in position order, each layer id once.
template <class Visit>
GraphResult<void> each_shown_layer(sqlite::Session& transaction, const FinalizeState& state, Visit&& visit) {
  std::set<std::string> seen;
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (!turn->accepted_view) continue;
    for (const ImportedResolvedLayer& resolved : turn->accepted_view->layers) {
      // Later copies of a layer are ignored. finalize_layers walks the turns in the same order and
      // keeps the first copy too, so the visitor sees the very copy whose row was inserted.
      if (!seen.insert(resolved.layer.id).second) continue;
      if (auto visited = visit(resolved); !visited) return visited;
    }
  }
  return {};
}

GraphResult<void> insert_edges(sqlite::Session& transaction, FinalizeState& state,
                               const ImportedResolvedLayer& resolved, RowId owner) {
  for (const ImportedEdge& edge : resolved.edges) {
    // An edge shown in several layers keeps one row, owned by the interaction that showed it
    // first. Only its membership is written per layer, in finalize_layer_members.
    if (state.edge_ids.contains(edge.id)) continue;
    auto a = lookup_materialized(state.node_ids, edge.endpoints[0]);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = lookup_materialized(state.node_ids, edge.endpoints[1]);
    if (!b) return std::unexpected(std::move(b.error()));
    // Compares rows, not portable ids, so two ids that led to one node would be caught as well.
    if (*a == *b) {
      return std::unexpected(GraphError::validation("imported_edge_self_loop", "edges",
                                                    "An imported edge must join two different nodes."));
    }
    // The smaller row always goes first, so an edge has one stored form whichever end the import
    // names first. Endpoints with rows 9 and 4 are stored as 4 and 9.
    auto row = rows::insert_edge(transaction, import_scope(state), std::min(*a, *b), std::max(*a, *b), owner, edge.id);
    if (!row) return std::unexpected(std::move(row.error()));
    state.edge_ids.emplace(edge.id, *row);
  }
  return {};
}

// Covers the rules that tie renderers and artifact nodes to layers. Apart from its checks it fills
// artifact_layers, which outlives the call and lets later layers be compared with earlier ones.
GraphResult<void> check_artifacts(FinalizeState& state, const ImportedResolvedLayer& resolved,
                                  const ImportedAcceptedView& view) {
  const ImportedLayer& layer = resolved.layer;
  const std::vector<RendererMember> members = imported_renderer_members(resolved.nodes);
  std::optional<std::string_view> renderer;
  // A view into the layer's own renderer text, valid as long as the resolved layer is. It stays
  // empty for a layer without a renderer, so the validator can tell the two apart.
  if (layer.renderer) renderer = *layer.renderer;
  if (auto valid = validate_renderer_members(renderer, members, resolved.edges.size()); !valid) return valid;
  if (layer.id == view.root_layer_id && layer.renderer) return std::unexpected(artifact_layer_as_response(layer.id));
  for (const RendererMember& member : members) {
    if (!member.has_artifact) continue;
    // The first layer to show an artifact node claims it. If node "a" was claimed by L1, meeting
    // it in L1 again is fine, while meeting it in L2 finds the old entry and is refused with both
    // layers named.
    auto [entry, added] = state.artifact_layers.emplace(member.id, layer.id);
    if (!added && entry->second != layer.id) {
      return std::unexpected(GraphError::validation(
          "artifact_node_in_another_layer", "layers",
          fmt::format("Imported artifact node {} appears in layers {} and {}.", member.id, entry->second, layer.id)));
    }
  }
  return {};
}

// The order of steps is fixed by what they look up. The layout is validated before any row is
// written, edges come before routes because routes are resolved through edge_ids, and the layer
// row comes before its client key. Members and placements are left to finalize_layer_members.
GraphResult<void> insert_shown_layer(sqlite::Session& transaction, FinalizeState& state,
                                     const ImportedResolvedLayer& resolved, const ImportedAcceptedView& view,
                                     RowId owner) {
  const ImportedLayer& layer = resolved.layer;
  if (auto valid = validate_imported_layout(layer, resolved.edges); !valid) return valid;
  if (auto edges = insert_edges(transaction, state, resolved, owner); !edges) return edges;
  if (auto checked = check_artifacts(state, resolved, view); !checked) return checked;

  rows::LayerRow row{.owner = owner, .client_key = layer.id, .renderer = layer.renderer};
  // Without a layout, version and edge shape keep the row's defaults.
  if (layer.layout) {
    row.layout_version = layer.layout->version;
    row.edge_shape = layer.layout->edge_shape;
  }
  // The default node is stored as a row, so its content node must have been inserted before this
  // phase.
  if (layer.default_node_id) {
    auto node = lookup_materialized(state.node_ids, *layer.default_node_id);
    if (!node) return std::unexpected(std::move(node.error()));
    row.default_node = *node;
  }
  auto routes = imported_routes(layer.layout, state.node_ids, state.edge_ids);
  if (!routes) return std::unexpected(std::move(routes.error()));
  row.edge_routes = std::move(*routes);
  auto id = rows::insert_layer(transaction, import_scope(state), row);
  if (!id) return std::unexpected(std::move(id.error()));
  // The row itself carries the portable id; this second record holds the authored key, or the
  // portable id again where the layer has none.
  auto key = rows::insert_layer_client_key(transaction, *id, state.stage.import_id,
                                           layer.client_key ? *layer.client_key : layer.id);
  if (!key) return key;
  state.layer_ids.emplace(layer.id, *id);
  return {};
}

}  // namespace

// Inserts each shown layer from the first turn that shows it, and makes that turn's interaction
// its owner. It requires interaction and content nodes to be stored already, and it fills
// layer_ids and edge_ids for the phases after it.
GraphResult<void> finalize_layers(sqlite::Session& transaction, FinalizeState& state) {
  // Spans all turns, so a layer that several answers show is inserted once.
  std::set<std::string> seen;
  std::set<std::string> rendered;  // layers inserted with a renderer
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (!turn->accepted_view) continue;
    const ImportedAcceptedView& view = *turn->accepted_view;
    auto owner = lookup_materialized(state.node_ids, view.interaction_node_id);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // Noted even if the view does not list its own root layer. Whether the root exists can only be
    // judged after the last turn, since another turn may be the one that shows it.
    state.response_layers.insert(view.root_layer_id);
    for (const ImportedResolvedLayer& resolved : view.layers) {
      const ImportedLayer& layer = resolved.layer;
      if (!seen.insert(layer.id).second) {
        // The copy inserted first decides; it must not be an artifact layer
        // when a later answer uses it as its root either.
        if (layer.id == view.root_layer_id && rendered.contains(layer.id)) {
          return std::unexpected(artifact_layer_as_response(layer.id));
        }
        continue;
      }
      if (auto inserted = insert_shown_layer(transaction, state, resolved, view, *owner); !inserted) return inserted;
      // Only the inserted copy counts: a later copy that adds or drops a renderer never gets here.
      if (layer.renderer) rendered.insert(layer.id);
    }
  }
  // Taken while layer_ids does not yet hold the source layers that finalize_provenance_layers
  // adds, so imported_layers keeps shown layers apart from those.
  for (const auto& [layer, row] : state.layer_ids) state.imported_layers.insert(layer);
  for (const std::string& root : state.response_layers) {
    // A root that no accepted view showed has no layer row, so the answer would have nothing to
    // open on.
    if (!state.imported_layers.contains(root)) return std::unexpected(unmaterialized_portable_id(root));
  }
  return {};
}

// Gathers all source layers first and inserts them afterwards, because a later action may supply
// the binding key that an earlier one lacked. It must run after finalize_layers: a source layer
// already in layer_ids was shown and needs no stand-alone row.
GraphResult<void> finalize_provenance_layers(sqlite::Session& transaction, FinalizeState& state) {
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (!turn->accepted_view) continue;
    const ImportedAcceptedView& view = *turn->accepted_view;
    auto owner = lookup_materialized(state.node_ids, view.interaction_node_id);
    if (!owner) return std::unexpected(std::move(owner.error()));
    for (const ImportedResolvedLayer& resolved : view.layers) {
      for (const ImportedAction& action : resolved.actions) {
        if (!action.source_layer_id || state.layer_ids.contains(*action.source_layer_id)) continue;
        std::optional<std::string> key;
        // The key can only be worked out from the node that authored the action. If this layer
        // does not hold that node, the source layer is still recorded, without a key for now.
        auto source = std::ranges::find_if(resolved.nodes,
                                           [&](const ImportedNode& node) { return node.id == action.source_node_id; });
        if (source != resolved.nodes.end()) {
          auto found = imported_source_layer_key(*source, action);
          if (!found) return std::unexpected(std::move(found.error()));
          key = std::move(*found);
        }
        // The first sighting fixes the owner, and later ones can only add or contradict the key.
        // Sightings without a key, with "k1" and with "k1" again end as "k1"; a following "k2" is
        // a conflict.
        auto [entry, added] = state.source_layers.emplace(*action.source_layer_id, SourceLayerEntry{*owner, key});
        if (added || !key) continue;
        std::optional<std::string>& known = entry->second.binding_key;
        if (known && *known != *key) {
          return std::unexpected(
              GraphError::validation("imported_source_layer_key_conflict", "sourceLayerId",
                                     "One imported source layer cannot have conflicting authored binding keys."));
        }
        if (!known) known = std::move(key);
      }
    }
  }
  const auto scope = import_scope(state);
  // Nothing was added to layer_ids while gathering, so the test above saw shown layers only. Where
  // no binding key was found, the source layer's portable id serves as client key.
  for (const auto& [source, entry] : state.source_layers) {
    auto id = rows::insert_plain_layer(transaction, scope, entry.owner, source);
    if (!id) return std::unexpected(std::move(id.error()));
    auto key = rows::insert_layer_client_key(transaction, *id, state.stage.import_id,
                                             entry.binding_key ? *entry.binding_key : source);
    if (!key) return key;
    if (auto marked = rows::mark_provenance_layer(transaction, *id, state.stage.import_id); !marked) return marked;
    state.layer_ids.emplace(source, *id);
  }
  return {};
}

// Fills the shown layers with their nodes, edges and placements. It runs after the layers, edges
// and content nodes have rows, since all three are resolved by portable id; an id without a row
// ends the finalisation. Provenance layers are not visited and so get no members here.
GraphResult<void> finalize_layer_members(sqlite::Session& transaction, FinalizeState& state) {
  return each_shown_layer(transaction, state, [&](const ImportedResolvedLayer& resolved) -> GraphResult<void> {
    const ImportedLayer& layer = resolved.layer;
    auto id = lookup_materialized(state.layer_ids, layer.id);
    if (!id) return std::unexpected(std::move(id.error()));
    // The index in the import's list becomes the stored position, so the order of the members
    // survives: the third node gets position 2. Edges below are numbered in the same way, from
    // zero on their own.
    for (std::size_t i = 0; i < layer.nodes.size(); ++i) {
      auto node = lookup_materialized(state.node_ids, layer.nodes[i]);
      if (!node) return std::unexpected(std::move(node.error()));
      auto added = rows::insert_layer_node(transaction, *id, *node, static_cast<std::int64_t>(i));
      if (!added) return added;
    }
    for (std::size_t i = 0; i < layer.edges.size(); ++i) {
      auto edge = lookup_materialized(state.edge_ids, layer.edges[i]);
      if (!edge) return std::unexpected(std::move(edge.error()));
      auto added = rows::insert_layer_edge(transaction, *id, *edge, static_cast<std::int64_t>(i));
      if (!added) return added;
    }
    // A layer without a layout is complete with its members; there are no coordinates to store.
    if (!layer.layout) return {};
    const auto& placements = layer.layout->placements;
    // Numbered by the order of the placement list, which need not be the order of the member list
    // above.
    for (std::size_t i = 0; i < placements.size(); ++i) {
      auto node = lookup_materialized(state.node_ids, placements[i].node_id);
      if (!node) return std::unexpected(std::move(node.error()));
      auto added = rows::insert_layer_placement(transaction, *id, *node, static_cast<std::int64_t>(i), placements[i].x,
                                                placements[i].y);
      if (!added) return added;
    }
    return {};
  });
}

// Gives each context target a layer that holds only that node. Content nodes must be stored first,
// as both the owner and the node are looked up by the target's portable id.
GraphResult<void> finalize_context_occurrence_layers(sqlite::Session& transaction, FinalizeState& state) {
  const auto scope = import_scope(state);
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    for (const ImportedInteractionContext& context : turn->contexts) {
      const std::string& target = context.target.id;
      // Several turns can attach the same node, and they all share one layer. The test comes
      // before the insert, so a repeated target writes nothing.
      if (state.context_occurrence_layers.contains(target)) continue;
      // The owner is the interaction that owns the target node, not the turn that attached it, so
      // the result does not depend on which turn asked first.
      auto owner = lookup_materialized(state.owning_interaction, target);
      if (!owner) return std::unexpected(std::move(owner.error()));
      auto node = lookup_materialized(state.node_ids, target);
      if (!node) return std::unexpected(std::move(node.error()));
      auto id = rows::insert_unlaid_layer(transaction, scope, *owner, context_occurrence_key(target));
      if (!id) return std::unexpected(std::move(id.error()));
      if (auto member = rows::insert_layer_node(transaction, *id, *node, 0); !member) return member;
      // Kept in a map of its own and not in layer_ids, so a layer made here cannot be mistaken for
      // one that the import names by portable id.
      state.context_occurrence_layers.emplace(target, *id);
    }
  }
  return {};
}

}  // namespace vostrek::graph::import
