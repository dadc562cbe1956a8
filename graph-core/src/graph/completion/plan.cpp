/*
 * Works out which layers, nodes, edges and actions belong to a completion and refuses at the first
 * rule they break. The builders set `current_layer` and then fill a CompletionPlan: walk_layers
 * follows navigate actions breadth first from a starting layer, and collect_attached adds
 * navigation from attached nodes, walking further drafts when it meets them. The validate steps
 * read the sets gathered that way, so they must run after the gathering. `arrivals` is shared by
 * both gathering steps and holds one relation per target layer for the whole plan. A refusal
 * partway leaves the plan half filled, and the builders then return the error instead of the plan.
 */
#include "graph/completion/plan.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/completion/attached_navigation.h"
#include "graph/model/artifact.h"
#include "graph/model/contract.h"
#include "graph/model/current.h"
#include "graph/model/layer.h"
#include "graph/model/permission.h"
#include "graph/permissions.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/edges.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/permissions.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::completion {

namespace {

GraphError invalid(std::string_view code, std::string_view path, std::string_view message) {
  return GraphError::validation(code, path, message);
}

// Unwraps ids into plain integers so that fmt::join can print them in refusal texts; the order of
// the input is kept.
template <class Id>
std::vector<std::int64_t> values_of(const std::vector<Id>& ids) {
  std::vector<std::int64_t> out;
  out.reserve(ids.size());
  for (Id id : ids) out.push_back(id.value());
  return out;
}

template <class Id>
std::vector<Id> sorted(const std::unordered_set<Id>& ids) {
  std::vector<Id> out(ids.begin(), ids.end());
  std::ranges::sort(out);
  return out;
}

// An action without a relation matches neither value, because an empty optional compares unequal
// to any relation. Callers that need to tell a missing relation from the other one must test it
// themselves, as walk_layers does.
bool is_navigate(const GraphAction& action, NavigateRelation relation) {
  return action.kind == ActionKind::navigate && action.relation == relation;
}

// The interaction's candidate root actions: its own, from its own node, in
// any state, interaction contexts left out.
GraphResult<std::vector<storage::ActionRecord>> root_candidates(sqlite::Session& connection,
                                                                const InteractionScope& scope) {
  return storage::actions::for_source(connection, scope.reader_scope(), scope.root, scope.root, false);
}

// The interaction node's lease, checked while it is still unresolved.
GraphResult<std::optional<storage::InteractionLease>> checked_lease(sqlite::Session& connection,
                                                                    const InteractionScope& scope) {
  auto lease = storage::nodes::interaction_lease(connection, scope.root);
  if (!lease) return std::unexpected(std::move(lease.error()));
  // A node without a lease skips the check and yields an empty optional, which the builders store
  // in the plan unchanged.
  if (*lease) {
    auto valid = storage::actions::validate_unresolved_lease(connection, scope.reader_scope(),
                                                             (*lease)->source_interaction, (*lease)->action);
    if (!valid) return std::unexpected(std::move(valid.error()));
  }
  return std::move(*lease);
}

// The nodes a completion must answer with navigation to its response layer:
// a sealed completion's return requirements (once every invocation parent
// is published), else those of its permission record.
GraphResult<std::vector<NodeId>> required_sources(sqlite::Session& connection, const InteractionScope& scope) {
  auto contract = storage::contracts::read(connection, scope.root);
  if (!contract) return std::unexpected(std::move(contract.error()));
  std::vector<NodeId> required;
  // A contract settles the matter alone: once one exists the permission record is not read, even
  // when the contract lists no return requirements.
  if (*contract) {
    for (const CompletionInvocationReference& reference : (*contract)->input.invocation_references) {
      const NodeId parent_id = reference.parent_node_id;
      auto parent = storage::nodes::record(connection, parent_id);
      if (!parent) return std::unexpected(std::move(parent.error()));
      if (!*parent)
        return std::unexpected(GraphError::not_found(fmt::format("invocation parent {}", parent_id.value())));
      // One unpublished parent refuses the whole completion, before any return requirement is
      // looked at.
      if ((*parent)->node.state != RecordState::accepted) {
        return std::unexpected(
            invalid("invocation_parent_unpublished", "invocationReferences.parentNodeId",
                    fmt::format("Publish the enclosing response containing parent Node {} before advancing or "
                                "returning this child. Its revised overall analysis must remain linked from that "
                                "parent.",
                                parent_id.value())));
      }
    }
    for (const CompletionReturnRequirement& requirement : (*contract)->return_requirements) {
      // std::get throws when a requirement holds another alternative, so a new kind of return
      // requirement needs its own handling here.
      required.push_back(std::get<NavigateResponse>(requirement).node_id);
    }
    return required;
  }
  auto permissions = storage::permissions::read(connection, scope.root);
  if (!permissions) return std::unexpected(std::move(permissions.error()));
  // Without a permission record the list stays empty and no attached node has to answer.
  if (*permissions) required = required_response_sources(**permissions);
  return required;
}

// Depth first, keeping the path so the first cycle met can be named.
class CycleSearch {
 public:
  // Keeps only a reference, so the graph must outlive the search.
  explicit CycleSearch(const LayerGraph& graph) : graph_(graph) {}

  // Returns the cycle with its repeated layer at both ends, or an empty vector when none is
  // reachable. With arcs 1 to 2, 2 to 3 and 3 to 2, from(1) builds the path 1, 2, 3, meets 2 again
  // and returns 2, 3, 2; the lead-in layer 1 is left out. Recursion goes as deep as the longest
  // chain of arcs.
  std::vector<LayerId> from(LayerId layer) {
    // Must be tested before `visited_`: a layer on the path is also visited, and the test below
    // would report it as having no cycle.
    if (on_path_.contains(layer)) {
      std::vector<LayerId> cycle(std::ranges::find(path_, layer), path_.end());
      cycle.push_back(layer);
      return cycle;
    }
    // Visited but off the path means the layer was fully explored without finding a cycle. In a
    // diamond, 1 to 2 and 3, both to 4, the second arrival at 4 stops here and is not mistaken for
    // a cycle.
    if (!visited_.insert(layer).second) return {};
    on_path_.insert(layer);
    path_.push_back(layer);
    // A layer with no entry in the graph is a leaf, for example an expand target that authors no
    // expand action itself.
    if (const auto arcs = graph_.find(layer); arcs != graph_.end()) {
      for (LayerId next : arcs->second) {
        // Leaves the path as it stands, so a search that has found a cycle must not be used again;
        // find_cycle returns at once.
        if (auto cycle = from(next); !cycle.empty()) return cycle;
      }
    }
    path_.pop_back();
    on_path_.erase(layer);
    return {};
  }

 private:
  const LayerGraph& graph_;
  std::unordered_set<LayerId> visited_;
  // Holds the same layers as `path_` at every call: the set answers membership quickly, the vector
  // keeps the order needed to print the cycle.
  std::unordered_set<LayerId> on_path_;
  std::vector<LayerId> path_;
};

}  // namespace

// Records the first relation by which a layer is targeted and refuses a later different one. If
// layer 7 arrives by expand, a second expand passes and a reference is refused. walk_layers relies
// on this: it checks a layer once, under one relation, and that result holds for every other
// arrival.
GraphResult<void> register_arrival(std::unordered_map<LayerId, NavigateRelation>& arrivals, LayerId layer,
                                   NavigateRelation relation) {
  // try_emplace leaves an existing entry untouched and points `known` at it, so the comparison
  // below is against the first relation.
  const auto [known, first] = arrivals.try_emplace(layer, relation);
  if (first || known->second == relation) return {};
  return std::unexpected(invalid("mixed_target_relations", "targetLayerId",
                                 fmt::format("Layer {} is targeted as both expand and reference in this interaction. "
                                             "Use one relation for that target layer.",
                                             layer.value())));
}

// One search serves all starting layers, so a part already explored from one start is not explored
// again from another. Each start begins with an empty path, because the earlier ones ended without
// a cycle and unwound fully.
std::vector<LayerId> find_cycle(const LayerGraph& graph) {
  CycleSearch search(graph);
  for (const auto& [layer, arcs] : graph) {
    if (arcs.empty()) continue;
    if (auto cycle = search.from(layer); !cycle.empty()) return cycle;
  }
  return {};
}

// Returns a copy. Plans from build_current carry no root action, so calling this on one gives an
// Internal error.
GraphResult<GraphAction> CompletionPlan::root_action() const {
  if (!root_action_record) return std::unexpected(GraphError::internal("terminal completion plan has no root action"));
  return *root_action_record;
}

// Builds the plan for a whole answer, starting from the interaction's single root action. It also
// serves the other builders: build_return uses it for a layer that is not yet accepted, and
// build_current runs it as an extra check under a contract.
GraphResult<CompletionPlan> CompletionPlan::build(sqlite::Session& connection, const InteractionScope& scope) {
  auto candidates = root_candidates(connection, scope);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // Both none and several are refused, and the text reports the number found. The check also makes
  // the later use of front() valid.
  if (candidates->size() != 1) {
    return std::unexpected(invalid("root_action_count", "interactionNode",
                                   fmt::format("The interaction needs exactly one new root action; found {}. Create "
                                               "one navigate action with relation=expand from the interaction.",
                                               candidates->size())));
  }
  GraphAction root = std::move(candidates->front().action);
  if (!is_navigate(root, NavigateRelation::expand) || root.source_layer_id) {
    return std::unexpected(invalid("invalid_root_action", "interactionNode",
                                   "The single root action must be navigate with relation=expand and no "
                                   "sourceLayerId."));
  }
  if (!root.target_layer_id) {
    return std::unexpected(invalid("missing_target_layer", "rootAction.targetLayerId",
                                   "The root expand action needs a submitted current-interaction draft layer."));
  }

  CompletionPlan plan;
  // Has to be set before walking: walk_layers compares against it to refuse an artifact as the
  // response, and collect_attached uses it to see which attached actions lead to the response.
  plan.current_layer = *root.target_layer_id;
  // The root action has no source layer, so the walk, which gathers actions by source layer, would
  // not pick it up. Its id is read before the record is moved away on the next line.
  plan.actions.insert(root.id);
  plan.root_action_record = std::move(root);
  // Starting with expand makes the walk refuse an accepted target, so the response layer must be
  // one of this interaction's own drafts.
  if (auto walked = plan.walk_layers(connection, scope, plan.current_layer, NavigateRelation::expand); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  // Comes before the checks below because attached actions can bring in further draft layers.
  // Checked earlier, a draft reachable only from an attached node would be reported as an orphan.
  if (auto attached = plan.collect_attached(connection, scope); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  if (auto acyclic = plan.validate_expand_acyclic(connection, scope); !acyclic) {
    return std::unexpected(std::move(acyclic.error()));
  }
  if (auto reached = plan.validate_no_orphan_layers(connection, scope); !reached) {
    return std::unexpected(std::move(reached.error()));
  }
  if (auto unique = plan.validate_edge_uniqueness(connection, scope); !unique) {
    return std::unexpected(std::move(unique.error()));
  }
  auto lease = checked_lease(connection, scope);
  if (!lease) return std::unexpected(std::move(lease.error()));
  plan.lease = std::move(*lease);
  return plan;
}

// Plans only what is reachable from `layer`. The result has no root action, lease or attached
// navigation, and without a contract other draft layers may still be unconnected, since no orphan
// check runs.
GraphResult<CompletionPlan> CompletionPlan::build_current(sqlite::Session& connection, const InteractionScope& scope,
                                                          LayerId layer) {
  CompletionPlan plan;
  plan.current_layer = layer;
  if (auto walked = plan.walk_layers(connection, scope, layer, NavigateRelation::expand); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  auto contract = storage::contracts::read(connection, scope.root);
  if (!contract) return std::unexpected(std::move(contract.error()));
  if (*contract) {
    // A sealed completion advances only to the layer its whole answer opens.
    auto terminal = build(connection, scope);
    // build applies all the rules of a finished answer, including orphans and required attached
    // navigation. Only its current layer is compared here; the plan returned is still the narrower
    // one walked from `layer`.
    if (!terminal) return std::unexpected(std::move(terminal.error()));
    if (terminal->current_layer != layer) {
      return std::unexpected(invalid("advance_layer_mismatch", "layerId",
                                     "The root expand action must target the exact layer being Advanced."));
    }
  }
  if (auto acyclic = plan.validate_expand_acyclic(connection, scope); !acyclic) {
    return std::unexpected(std::move(acyclic.error()));
  }
  if (auto unique = plan.validate_edge_uniqueness(connection, scope); !unique) {
    return std::unexpected(std::move(unique.error()));
  }
  return plan;
}

// Handles two cases by the state of the layer. One that is not accepted goes through the full
// build and must be the root action's target. An accepted one must be this interaction's persisted
// current layer, and only the navigation attached around it is gathered.
GraphResult<CompletionPlan> CompletionPlan::build_return(const CompletionState& state, sqlite::Session& connection,
                                                         const InteractionScope& scope, LayerId layer) {
  auto record = storage::layers::record(connection, scope.reader_scope(), layer);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(GraphError::not_found(fmt::format("layer {}", layer.value())));

  // A stopped layer takes this branch too; if the root action targets it, the walk inside build
  // refuses it as discarded.
  if ((*record)->layer.state != RecordState::accepted) {
    auto plan = build(connection, scope);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (plan->current_layer != layer) {
      return std::unexpected(invalid("return_layer_mismatch", "layerId",
                                     "The returned layer must match the interaction root action target."));
    }
    return plan;
  }

  // The layer an earlier advance made current and published: nothing of it
  // is walked again, only what the return adds around it.
  if ((*record)->owner_interaction_id != scope.root || state.current_layer_id != std::optional<LayerId>(layer)) {
    return std::unexpected(invalid("foreign_current", "layerId",
                                   "A completion may return only its own draft layer or its exact persisted current "
                                   "layer."));
  }
  auto candidates = root_candidates(connection, scope);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->size() != 1) {
    return std::unexpected(
        invalid("root_action_count", "interactionNode",
                fmt::format("The interaction needs exactly one root action; found {}.", candidates->size())));
  }
  GraphAction root = std::move(candidates->front().action);
  // A root action without a target is refused here as well, since an empty optional does not equal
  // the layer.
  if (!is_navigate(root, NavigateRelation::expand) || root.source_layer_id ||
      root.target_layer_id != std::optional<LayerId>(layer)) {
    return std::unexpected(invalid("invalid_root_action", "interactionNode",
                                   "The root action must expand to the exact returned current layer."));
  }
  auto lease = checked_lease(connection, scope);
  if (!lease) return std::unexpected(std::move(lease.error()));

  CompletionPlan plan;
  plan.current_layer = layer;
  plan.lease = std::move(*lease);
  plan.actions.insert(root.id);
  plan.root_action_record = std::move(root);
  // Entered by hand because walk_layers refuses an accepted layer reached by expand. The layer's
  // own nodes and edges are not added, so the uniqueness check below covers only edges found
  // through attached navigation. Listing the layer still lets the cycle check read its expand
  // actions.
  plan.layers.insert(layer);
  plan.arrivals.emplace(layer, NavigateRelation::expand);
  if (auto attached = plan.collect_attached(connection, scope); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  if (auto acyclic = plan.validate_expand_acyclic(connection, scope); !acyclic) {
    return std::unexpected(std::move(acyclic.error()));
  }
  if (auto unique = plan.validate_edge_uniqueness(connection, scope); !unique) {
    return std::unexpected(std::move(unique.error()));
  }
  if (auto reached = plan.validate_no_orphan_layers(connection, scope); !reached) {
    return std::unexpected(std::move(reached.error()));
  }
  return plan;
}

// Follows navigate actions breadth first from `start`, checks each draft layer once and adds its
// contents to the plan. It can be called repeatedly on one plan: layers from earlier calls are
// skipped, and their arrivals still count against mixed relations.
GraphResult<void> CompletionPlan::walk_layers(sqlite::Session& connection, const InteractionScope& scope, LayerId start,
                                              NavigateRelation start_relation) {
  const storage::ReaderScope reader = scope.reader_scope();
  std::deque<std::pair<LayerId, NavigateRelation>> queue{{start, start_relation}};
  while (!queue.empty()) {
    const auto [layer_id, relation] = queue.front();
    queue.pop_front();
    // Runs before the skip below, so a layer already walked is still refused when it is reached by
    // the other relation.
    if (auto arrived = register_arrival(arrivals, layer_id, relation); !arrived) return arrived;
    // A walked layer passed every check below on its first visit, and the
    // transaction shows it unchanged.
    if (layers.contains(layer_id)) continue;

    auto record = storage::layers::record(connection, reader, layer_id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) {
      return std::unexpected(invalid(
          "missing_layer", "targetLayerId",
          fmt::format("A navigate action points to missing layer {}. Submit that layer first.", layer_id.value())));
    }
    const GraphLayer& layer = (*record)->layer;
    switch (layer.state) {
      case RecordState::accepted:
        // An accepted layer ends the path here: it stays in `arrivals` but is not added to
        // `layers`, and its contents are not read.
        if (relation == NavigateRelation::reference) continue;
        return std::unexpected(invalid("expand_target_must_be_current_draft", "targetLayerId",
                                       fmt::format("Expand points to accepted layer {}. Use relation=reference for "
                                                   "accepted context, or create a current draft expansion layer.",
                                                   layer_id.value())));
      case RecordState::stopped:
        return std::unexpected(invalid("discarded_layer_target", "targetLayerId",
                                       fmt::format("A navigate action points to discarded layer {}. Retarget that "
                                                   "action to a current draft or visible accepted layer.",
                                                   layer_id.value())));
      case RecordState::draft:
        // Reached by either relation, a draft must belong to this interaction.
        if ((*record)->owner_interaction_id != scope.root) {
          return std::unexpected(
              GraphError::forbidden(fmt::format("draft layer {} belongs to another interaction", layer_id.value())));
        }
        break;
    }
    // Only the response layer is held to this; a layer with a renderer may be reached further down
    // through a navigate action.
    if (layer_id == current_layer && layer.renderer) {
      return std::unexpected(invalid("artifact_layer_as_response", "rootAction.targetLayerId",
                                     "The answer's root layer must be a graph. Put an ordinary node in it and open "
                                     "the artifact layer from that node with a navigate action."));
    }
    if (auto laid_out = validate_authored_layout(layer.layout, layer.nodes, layer.edges); !laid_out) return laid_out;
    // Inserted before the remaining checks, which is harmless because any failure ends the whole
    // walk. It is also what makes the walk finish on loops: when 5 leads to 6 and 6 back to 5, the
    // second visit to 5 is skipped. Loops of expand actions are refused later by
    // validate_expand_acyclic, while loops closed by a reference are allowed.
    layers.insert(layer_id);

    auto resolved = storage::layers::resolve(connection, reader, layer_id, false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::optional<std::string_view> renderer;
    if (resolved->layer.renderer) renderer = *resolved->layer.renderer;
    if (auto rendered = validate_layer_renderer(renderer, resolved->nodes, resolved->edges.size()); !rendered) {
      return rendered;
    }
    if (auto connected = validate_connected(resolved->layer.nodes, resolved->edges); !connected) return connected;
    if (resolved->layer.layout) {
      if (auto ends = validate_edge_route_ends(*resolved->layer.layout, resolved->edges); !ends) return ends;
    }

    // Used twice below: both ends of each edge and the source node of each authored action must be
    // in this layer.
    std::unordered_set<NodeId> members;
    for (const GraphNode& node : resolved->nodes) members.insert(node.id);
    for (const GraphEdge& edge : resolved->edges) {
      if (!members.contains(edge.endpoints[0]) || !members.contains(edge.endpoints[1])) {
        return std::unexpected(invalid("edge_outside_layer", fmt::format("layer[{}].edges", layer_id.value()),
                                       fmt::format("Edge {} does not stay within this layer.", edge.id.value())));
      }
      edges.insert(edge.id);
    }
    for (const GraphNode& node : resolved->nodes) {
      // Ownership is checked for draft nodes only, so accepted nodes may be reused from elsewhere.
      // A draft with no recorded owner is refused too, because an empty owner does not equal the
      // root.
      if (node.state == RecordState::draft) {
        auto stored = storage::nodes::record(connection, node.id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored || (*stored)->owner_interaction_id != std::optional<NodeId>(scope.root)) {
          return std::unexpected(
              GraphError::forbidden(fmt::format("node {} belongs to another interaction", node.id.value())));
        }
      }
      nodes.insert(node.id);
    }
    std::vector<ActionId> presented;
    presented.reserve(resolved->actions.size());
    for (const GraphAction& action : resolved->actions) presented.push_back(action.id);
    // Kept per layer, in the resolved order, and separate from `actions`, which is filled below
    // from the actions authored with this layer as their source.
    layer_actions[layer_id] = std::move(presented);

    auto authored = storage::actions::for_source_layer(connection, reader, layer_id);
    if (!authored) return std::unexpected(std::move(authored.error()));
    for (const storage::ActionRecord& stored_action : *authored) {
      const GraphAction& action = stored_action.action;
      // Applied to every authored action, before its kind is looked at.
      if (auto inputs = storage::actions::validate_invoke_inputs(connection, reader, action.source_node_id,
                                                                 action.input_action_ids);
          !inputs) {
        return inputs;
      }
      if (!members.contains(action.source_node_id)) {
        return std::unexpected(
            invalid("source_node_outside_layer", fmt::format("action[{}].sourceNodeId", action.id.value()),
                    fmt::format("Action {} claims source layer {}, but source node {} is not in "
                                "that layer. Choose a containing source layer.",
                                action.id.value(), layer_id.value(), action.source_node_id.value())));
      }
      // Depends on how this layer was reached. Every action that is not a reference navigation is
      // refused, other kinds included, so no expand path can begin beneath a reference layer.
      if (relation == NavigateRelation::reference && !is_navigate(action, NavigateRelation::reference)) {
        return std::unexpected(invalid("reference_layer_authoring_restricted",
                                       fmt::format("action[{}].relation", action.id.value()),
                                       "A reference layer may author only reference navigation. Change this action "
                                       "to reference, or author it from an expansion layer."));
      }
      actions.insert(action.id);
      // Other kinds belong to the plan but lead to no layer, so the relation and target rules do
      // not apply to them.
      if (action.kind != ActionKind::navigate) continue;
      if (!action.relation) {
        return std::unexpected(invalid("missing_navigate_relation",
                                       fmt::format("action[{}].relation", action.id.value()),
                                       "Choose relation=expand for deeper explanation or relation=reference for "
                                       "supporting evidence or context."));
      }
      if (!action.target_layer_id) {
        return std::unexpected(invalid("missing_target_layer",
                                       fmt::format("action[{}].targetLayerId", action.id.value()),
                                       "Submit or select the navigate target layer and retry."));
      }
      // Registered already when queued, so a conflict between two actions is refused before the
      // target is loaded. If layer 1 expands to 2 and refers to 3, the queue then holds 2 with
      // expand and 3 with reference.
      if (auto arrived = register_arrival(arrivals, *action.target_layer_id, *action.relation); !arrived)
        return arrived;
      queue.emplace_back(*action.target_layer_id, *action.relation);
    }
  }
  return {};
}

// Adds the draft navigate actions on attached nodes and makes sure each required node has one
// leading to the response layer. Needs `current_layer` and its arrival in place first.
GraphResult<void> CompletionPlan::collect_attached(sqlite::Session& connection, const InteractionScope& scope) {
  auto required = required_sources(connection, scope);
  if (!required) return std::unexpected(std::move(required.error()));

  const storage::ReaderScope reader = scope.reader_scope();
  auto attached = storage::attached_navigation::draft_actions(connection, reader);
  if (!attached) return std::unexpected(std::move(attached.error()));
  // The store lists them in no order; the first refusal must not depend on it.
  std::ranges::sort(*attached);
  for (ActionId id : *attached) {
    if (id.value() < 1) return std::unexpected(GraphError::internal("Invalid attached action."));
    auto record = storage::actions::record(connection, reader, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(GraphError::internal("Missing attached action."));
    const GraphAction& action = (*record)->action;
    // Each action needs a grant for its own source node, checked before anything of it enters the
    // plan.
    if (auto granted = authorize_permission(connection, scope, NavigateAdd{.node_id = action.source_node_id});
        !granted) {
      return granted;
    }
    if (!action.target_layer_id) return std::unexpected(GraphError::internal("Missing attached target."));
    const LayerId target = *action.target_layer_id;
    // Either relation satisfies the requirement, and all entries for the node go at once. With
    // nodes 4 and 9 required and an action from 4 alone, 9 remains and is named in the refusal
    // below.
    if (target == current_layer) std::erase(*required, action.source_node_id);
    auto layer = storage::layers::visible(connection, reader, target);
    if (!layer) return std::unexpected(std::move(layer.error()));
    if (!action.relation) return std::unexpected(GraphError::internal("Missing attached relation."));
    // A reference back to the response layer itself arrives nowhere new.
    if (target == current_layer && *action.relation == NavigateRelation::reference) {
      // The response layer is already registered as an expand target, so registering this
      // reference would be refused as a mixed relation.
      actions.insert(id);
      continue;
    }
    if (auto arrived = register_arrival(arrivals, target, *action.relation); !arrived) return arrived;
    // An accepted target is only recorded as an arrival. That matters for build_return, where the
    // current layer is itself accepted and the walk would refuse an attached expand to it.
    if (layer->state != RecordState::accepted) {
      if (auto walked = walk_layers(connection, scope, target, *action.relation); !walked) return walked;
    }
    actions.insert(id);
  }
  if (!required->empty()) {
    return std::unexpected(invalid(
        "attached_response_navigation_required", "interaction.context",
        fmt::format("Add a new navigate action from each attached node [{}] to this interaction's response layer {}. "
                    "Expose each addition through a usable control; preserve and rebind existing rich controls in a "
                    "full presentation replacement. Repair the drafts and retry terminal submission.",
                    fmt::join(values_of(*required), ", "), current_layer.value())));
  }
  return attached_navigation::validate(connection, scope);
}

// Rebuilds the arcs from the actions stored for the gathered layers, keeping expand only. If 5
// expands to 6 and 6 back to 5, the refusal shows the loop with its first layer repeated, such as
// 5 -> 6 -> 5.
GraphResult<void> CompletionPlan::validate_expand_acyclic(sqlite::Session& connection,
                                                          const InteractionScope& scope) const {
  const storage::ReaderScope reader = scope.reader_scope();
  LayerGraph graph;
  for (LayerId layer : layers) {
    auto authored = storage::actions::for_source_layer(connection, reader, layer);
    if (!authored) return std::unexpected(std::move(authored.error()));
    for (const storage::ActionRecord& record : *authored) {
      if (!is_navigate(record.action, NavigateRelation::expand)) continue;
      if (!record.action.target_layer_id) {
        // Internal instead of a validation refusal, because walk_layers already refuses a navigate
        // action without a target.
        return std::unexpected(GraphError::internal("validated expand action has no target"));
      }
      graph[layer].push_back(*record.action.target_layer_id);
    }
  }
  const std::vector<LayerId> cycle = find_cycle(graph);
  if (cycle.empty()) return {};
  return std::unexpected(invalid("expand_cycle", "actions",
                                 fmt::format("Expand navigation must be acyclic. This expand path repeats a layer: {}. "
                                             "Change one link to reference or remove it.",
                                             fmt::join(values_of(cycle), " -> "))));
}

// Compares the interaction's draft layers with those gathered, so it is meaningful only after all
// walking is done. With drafts 5, 6 and 7 and only 5 and 6 gathered, 7 is reported; all orphans
// are listed in one refusal.
GraphResult<void> CompletionPlan::validate_no_orphan_layers(sqlite::Session& connection,
                                                            const InteractionScope& scope) const {
  auto drafts = storage::layers::draft_ids(connection, scope.root);
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  std::vector<LayerId> orphans;
  for (LayerId id : *drafts) {
    if (!layers.contains(id)) orphans.push_back(id);
  }
  if (orphans.empty()) return {};
  return std::unexpected(invalid(
      "orphan_draft_layers", "layers",
      fmt::format("Current draft layers are not reachable from the root action: {}. Connect each intended layer with "
                  "a current expand or reference action, or explicitly discard each intentionally abandoned layer "
                  "with the client API (discardLayer in TypeScript; discard_layer in Python).",
                  fmt::join(values_of(orphans), ", "))));
}

// Refuses an edge whose two nodes are already joined by an accepted edge. `edges` takes every edge
// of a walked layer whatever its state, so each one is looked up again here for its endpoints.
GraphResult<void> CompletionPlan::validate_edge_uniqueness(sqlite::Session& connection,
                                                           const InteractionScope& scope) const {
  const storage::ReaderScope reader = scope.reader_scope();
  // Ascending, so that of several duplicates the same one is named each time.
  for (EdgeId id : sorted(edges)) {
    auto edge = storage::edges::visible(connection, reader, id);
    if (!edge) return std::unexpected(std::move(edge.error()));
    const auto [left, right] = edge->edge.endpoints;
    auto accepted = storage::edges::accepted_duplicate(connection, reader, id, left, right);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (*accepted) {
      return std::unexpected(invalid("duplicate_edge", "edges",
                                     fmt::format("Nodes {} and {} are already connected by accepted edge {}. Reuse "
                                                 "that edge instead of accepting edge {}.",
                                                 left.value(), right.value(), (*accepted)->value(), id.value())));
    }
  }
  return {};
}

}  // namespace vostrek::graph::completion
