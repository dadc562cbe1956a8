// Checks of one accepted view: ids, root action, layers with their layout
// and routes, connectivity, the navigation closure from the root layer,
// consistent copies and acyclic expand navigation. The uploader chooses the
// depth of navigation, so every walk keeps its own stack or queue.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app_server/conversation_export/validator.h"
#include "app_server/conversation_export/validator_detail.h"
#include "support/text/quoted_value.h"

namespace vostrek::app_server::conversation_export {

using namespace validation;

namespace {

// These limits are inclusive. A layer with 8 nodes passes and one with 9 fails.
constexpr std::size_t max_view_layers = 10000;
constexpr std::size_t max_layer_nodes = 8;
// Equals the number of node pairs in a full layer: 8 * 7 / 2 = 28. Two edges between the same pair
// of nodes count separately.
constexpr std::size_t max_layer_edges = 28;
constexpr std::size_t max_layer_actions = 64;
constexpr std::size_t max_waypoints = 4;

// Serves both as the set of accepted names and, through joined, as the list in the error text. A
// new name added here is therefore accepted and reported together, but the array size must be
// raised with it.
constexpr std::array<std::string_view, 6> edge_shapes = {"default",    "straight",         "arc-outward",
                                                         "arc-circle", "elbow-horizontal", "elbow-vertical"};
constexpr std::array<std::string_view, 4> node_sides = {"top", "right", "bottom", "left"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string shape_message(std::string_view shape) {
  return "Edge shape " + text::quote_value(shape) + " is not supported. Supported shapes: " + joined(edge_shapes) + ".";
}

// Both ends of the range are allowed, so 0 and 1 pass. The finite test refuses NaN and the
// infinities.
bool normalized(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

constexpr std::string_view coordinate_message =
    "Layout coordinates must be finite normalized numbers from 0 through 1.";

// A linear search, cheap because validate_layer has bounded the member lists before the calls that
// search them.
bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Checks the routes of one layout against the edges of its layer. An edge needs no route, but a
// route must name an edge of the layer, and an edge may have only one. The endpoints are not yet
// known to lie in the layer at this point; validate_layer tests that after the layout.
ExportCheck validate_export_routes(const ExportResolvedLayer& resolved, const std::vector<ExportEdgeRoute>& routes,
                                   const std::string& layer_path) {
  std::unordered_map<std::string_view, const ExportEdge*> edges;
  for (const auto& edge : resolved.edges) {
    if (contains(resolved.layer.edges, edge.id)) edges.emplace(edge.id, &edge);
  }
  std::unordered_set<std::string_view> routed;
  for (std::size_t index = 0; index < routes.size(); ++index) {
    const ExportEdgeRoute& route = routes[index];
    const std::string path = indexed(layer_path, ".layer.layout.edgeRoutes", index);
    const auto edge = edges.find(route.edge_id);
    if (edge == edges.end()) {
      return failure(code::edge_route_outside_layer, path + ".edgeId", "An edge route must name an edge in its layer.");
    }
    if (!routed.insert(route.edge_id).second) {
      return failure(code::duplicate_edge_route, path + ".edgeId", "Each edge may have at most one route.");
    }
    if (route.shape && !listed(edge_shapes, *route.shape)) {
      return failure(code::unsupported_edge_shape, path + ".shape", shape_message(*route.shape));
    }
    // Both lists are sorted, so the order of the ends does not matter. For an edge between a and
    // b, the ends "b", "a" pass, while "a", "a" and a lone "a" fail. No ends at all is also
    // allowed.
    if (!route.ends.empty()) {
      std::vector<std::string_view> ends;
      for (const auto& end : route.ends) ends.push_back(end.node_id);
      std::vector<std::string_view> endpoints = {edge->second->endpoints[0], edge->second->endpoints[1]};
      std::sort(ends.begin(), ends.end());
      std::sort(endpoints.begin(), endpoints.end());
      if (ends != endpoints) {
        return failure(code::edge_route_ends_mismatch, path + ".ends", "A route's ends must be its edge's two nodes.");
      }
    }
    for (std::size_t end = 0; end < route.ends.size(); ++end) {
      const auto& side = route.ends[end].side;
      if (side && !listed(node_sides, *side)) {
        return failure(
            code::unsupported_node_side, indexed(path, ".ends", end) + ".side",
            "Side " + text::quote_value(*side) + " is not supported. Supported sides: " + joined(node_sides) + ".");
      }
    }
    // By now any ends that are present have matched the edge's two nodes, so a non-empty list is
    // enough to show that both are there.
    if (!route.waypoints.empty() && route.ends.empty()) {
      return failure(code::edge_route_ends_required, path + ".ends", "Waypoints require the route's two ends.");
    }
    if (route.waypoints.size() > max_waypoints) {
      return failure(code::too_many_waypoints, path + ".waypoints",
                     "An edge may pass through at most " + std::to_string(max_waypoints) + " waypoints.");
    }
    for (std::size_t point = 0; point < route.waypoints.size(); ++point) {
      const std::string point_path = indexed(path, ".waypoints", point);
      if (!normalized(route.waypoints[point].x)) {
        return failure(code::layout_coordinate_invalid, point_path + ".x", std::string(coordinate_message));
      }
      if (!normalized(route.waypoints[point].y)) {
        return failure(code::layout_coordinate_invalid, point_path + ".y", std::string(coordinate_message));
      }
    }
  }
  return {};
}

// Checks the version first, because the remaining rules are those of version 1. Routes come before
// placements, so a layout with faults in both reports the route.
ExportCheck validate_layout(const ExportResolvedLayer& resolved, const ExportLayerLayout& layout,
                            const std::string& layer_path) {
  if (layout.version != 1) {
    return failure(code::unsupported_layout_version, layer_path + ".layer.layout.version",
                   "V1 exports support graph layout version 1, received " + std::to_string(layout.version) + ".");
  }
  if (layout.edge_shape && !listed(edge_shapes, *layout.edge_shape)) {
    return failure(code::unsupported_edge_shape, layer_path + ".layer.layout.edgeShape",
                   shape_message(*layout.edge_shape));
  }
  VOSTREK_EXPORT_CHECK(validate_export_routes(resolved, layout.edge_routes, layer_path));
  // Equal counts, together with the membership and uniqueness tests in the loop, prove that each
  // node is placed exactly once. For nodes a, b, c and placements a, b, b, the count fits but the
  // second b is refused, so c cannot go missing unnoticed.
  if (layout.placements.size() != resolved.layer.nodes.size()) {
    return failure(code::layout_placement_count, layer_path + ".layer.layout.placements",
                   "An authored layout must contain exactly one placement for every layer node.");
  }
  std::unordered_set<std::string_view> placed;
  for (std::size_t index = 0; index < layout.placements.size(); ++index) {
    const ExportNodePlacement& placement = layout.placements[index];
    const std::string path = indexed(layer_path, ".layer.layout.placements", index);
    VOSTREK_EXPORT_CHECK(require_id(placement.node_id, "node", path + ".nodeId"));
    if (!contains(resolved.layer.nodes, placement.node_id)) {
      return failure(code::layout_node_outside_layer, path + ".nodeId",
                     "An authored placement must reference a node in its layer.");
    }
    if (!placed.insert(placement.node_id).second) {
      return failure(code::duplicate_layout_node, path + ".nodeId", "A layer node may be placed only once.");
    }
    if (!normalized(placement.x))
      return failure(code::layout_coordinate_invalid, path + ".x", std::string(coordinate_message));
    if (!normalized(placement.y))
      return failure(code::layout_coordinate_invalid, path + ".y", std::string(coordinate_message));
  }
  return {};
}

// Lookup tables that validate_layer fills and the navigation walk then reads. Keys and pointers
// refer into the accepted view, so the view must outlive the index and its layers must not move.
struct ViewIndex {
  std::unordered_map<std::string_view, const ExportResolvedLayer*> layers;
  std::unordered_map<std::string_view, std::string_view> layer_client_keys;
};

// Checks one layer by itself and enters it in the index. Counts come before member comparison,
// membership before layout, and endpoints before connectivity, because each later step assumes the
// earlier one held. Most checks on actions are left to the walk in validate_accepted_view, which
// can see the other layers.
ExportCheck validate_layer(const ExportResolvedLayer& resolved, const std::string& layer_path,
                           std::uint32_t export_version, ViewIndex& index) {
  const ExportLayer& layer = resolved.layer;
  VOSTREK_EXPORT_CHECK(require_id(layer.id, "layer", layer_path + ".layer.id"));
  if (!index.layers.emplace(layer.id, &resolved).second) {
    return failure(code::duplicate_layer_id, layer_path + ".layer.id",
                   "Layer " + layer.id + " appears more than once in the accepted view.");
  }
  if (layer.client_key) {
    // Up to version 2, a client key may name one layer per view. Later versions may repeat it, and
    // the key is then checked only as a string.
    if (export_version <= 2) {
      const auto [known, inserted] = index.layer_client_keys.emplace(*layer.client_key, layer.id);
      if (!inserted && known->second != layer.id) {
        return failure(code::duplicate_layer_client_key, layer_path + ".layer.clientKey",
                       "A stable layer client key may identify only one layer within an accepted view.");
      }
    }
    VOSTREK_EXPORT_CHECK(require_string(*layer.client_key, layer_path + ".layer.clientKey"));
  }
  if (resolved.nodes.empty() || resolved.nodes.size() > max_layer_nodes) {
    return failure(code::layer_node_count, layer_path + ".nodes",
                   "A layer must contain 1 to " + std::to_string(max_layer_nodes) + " nodes.");
  }
  if (resolved.edges.size() > max_layer_edges || resolved.actions.size() > max_layer_actions) {
    return failure(code::layer_member_limit, layer_path, "Layer edge or action count exceeds the V1 bound.");
  }
  // Sizes are compared first so that the loops can index both lists with the same i. Order counts:
  // resolved nodes a, b against a snapshot of b, a is a mismatch even though the members are the
  // same.
  bool same_members = resolved.nodes.size() == layer.nodes.size() && resolved.edges.size() == layer.edges.size();
  for (std::size_t i = 0; same_members && i < resolved.nodes.size(); ++i)
    same_members = resolved.nodes[i].id == layer.nodes[i];
  for (std::size_t i = 0; same_members && i < resolved.edges.size(); ++i)
    same_members = resolved.edges[i].id == layer.edges[i];
  if (!same_members) {
    return failure(code::layer_membership_mismatch, layer_path,
                   "Resolved node and edge order must exactly match the layer snapshot membership.");
  }
  std::unordered_set<std::string_view> node_ids;
  std::unordered_set<std::string_view> edge_ids;
  bool distinct = true;
  // The insert stands on the left of && so that it still runs after a duplicate has been found.
  // node_ids is used again below for the default node and the edge endpoints.
  for (const auto& node : resolved.nodes) distinct = node_ids.insert(node.id).second && distinct;
  for (const auto& edge : resolved.edges) distinct = edge_ids.insert(edge.id).second && distinct;
  if (!distinct) {
    return failure(code::duplicate_layer_member, layer_path, "A node or edge may appear only once in a layer.");
  }
  if (layer.default_node_id && !node_ids.contains(*layer.default_node_id)) {
    return failure(code::default_node_outside_layer, layer_path, "The default detail node must belong to its layer.");
  }
  if (layer.layout) VOSTREK_EXPORT_CHECK(validate_layout(resolved, *layer.layout, layer_path));
  for (std::size_t i = 0; i < resolved.nodes.size(); ++i) {
    const ExportNode& node = resolved.nodes[i];
    const auto path = [&] { return indexed(layer_path, ".nodes", i); };
    // The path is built only for an error.
    const auto at = [&](ExportCheck checked, std::string_view suffix) -> ExportCheck {
      if (!checked) checked.error().path = path() + std::string(suffix);
      return checked;
    };
    // The checks get an empty path, and the helper puts in the real one on failure. This spares a
    // string for every field of every node that passes.
    VOSTREK_EXPORT_CHECK(at(require_id(node.id, "node", {}), ".id"));
    if (node.client_key) VOSTREK_EXPORT_CHECK(at(require_string(*node.client_key, {}), ".clientKey"));
    VOSTREK_EXPORT_CHECK(at(require_string(node.kind, {}), ".kind"));
    VOSTREK_EXPORT_CHECK(at(require_string(node.icon, {}), ".icon"));
    VOSTREK_EXPORT_CHECK(at(require_string(node.title, {}), ".title"));
    VOSTREK_EXPORT_CHECK(at(require_string(node.detail, {}), ".detail"));
    if (node.authored_detail && node.authored_detail_omitted) {
      return failure(code::authored_detail_omission_conflict, path() + ".authoredDetailOmitted",
                     "A node cannot both carry an authored detail package and record its omission.");
    }
  }
  for (std::size_t i = 0; i < resolved.edges.size(); ++i) {
    const ExportEdge& edge = resolved.edges[i];
    // Unlike the node checks, this keeps only the message of the failed check and always reports
    // portable_id_invalid with a path built here.
    if (auto checked = require_id(edge.id, "edge", {}); !checked) {
      return failure(code::portable_id_invalid, indexed(layer_path, ".edges", i) + ".id",
                     std::move(checked.error().message));
    }
    // Refusing equal endpoints rules out self-loops. Once this loop has passed, the connectivity
    // test sees only edges between nodes of this layer.
    if (edge.endpoints[0] == edge.endpoints[1] || !node_ids.contains(edge.endpoints[0]) ||
        !node_ids.contains(edge.endpoints[1])) {
      return failure(code::edge_outside_layer, indexed(layer_path, ".edges", i) + ".endpoints",
                     "An edge must connect two distinct nodes in its layer.");
    }
  }
  if (!is_connected(layer.nodes, resolved.edges)) {
    return failure(code::disconnected_layer, layer_path + ".edges",
                   "Every node in a multi-node layer must be connected.");
  }
  // Ids need to be distinct only within the layer. The same action may appear in several layers,
  // where the walk requires its copies to be equal.
  std::unordered_set<std::string_view> action_ids;
  for (const auto& action : resolved.actions) {
    if (!action_ids.insert(action.id).second) {
      return failure(code::duplicate_action_id, layer_path + ".actions",
                     "Action " + action.id + " appears more than once in one layer.");
    }
  }
  return {};
}

// Source node ids of the "input" actions of a view and the bound inputs, by
// action id; built once for the view, the bound inputs only when a binding
// asks for them.
class InputActionIndex {
 public:
  // Indexes the input actions of all layers at once, so a binding can resolve to an action in a
  // layer the walk has not reached yet. Only views of the strings are kept, so the accepted view
  // and the bound inputs must both outlive this object.
  InputActionIndex(const ExportAcceptedView& view, std::span<const ExportAction> bound_inputs)
      : bound_inputs_(bound_inputs) {
    for (const auto& layer : view.layers) {
      for (const auto& action : layer.actions) add(action);
    }
  }

  // True when an input action with this id was seen with this source node. The bound inputs are
  // added on the first call, before the lookup, so the answer never depends on how many calls came
  // before.
  bool resolves(const std::string& id, const std::string& source_node_id) {
    if (!bound_added_) {
      for (const auto& action : bound_inputs_) add(action);
      bound_added_ = true;
    }
    const auto found = sources_.find(id);
    return found != sources_.end() && found->second.contains(source_node_id);
  }

 private:
  // Other kinds of action are left out, so a binding to a navigate action does not resolve. Each
  // id keeps a set of source nodes, so adding the same action again changes nothing.
  void add(const ExportAction& action) {
    if (action.kind == ExportActionKind::input) sources_[action.id].insert(action.source_node_id);
  }

  std::span<const ExportAction> bound_inputs_;
  bool bound_added_ = false;
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> sources_;
};

}  // namespace

// Treats edges as undirected and floods from the first node. Fewer than two nodes count as
// connected. For nodes a, b, c with the single edge a-b, the walk reaches 2 of 3 and the result is
// false.
bool is_connected(std::span<const std::string> node_ids, std::span<const ExportEdge> edges) {
  if (node_ids.size() < 2) return true;
  std::unordered_map<std::string_view, std::vector<std::string_view>> neighbours;
  for (const auto& id : node_ids) neighbours[id];
  for (const auto& edge : edges) {
    neighbours[edge.endpoints[0]].push_back(edge.endpoints[1]);
    neighbours[edge.endpoints[1]].push_back(edge.endpoints[0]);
  }
  std::unordered_set<std::string_view> marked;
  std::vector<std::string_view> stack = {node_ids.front()};
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    // A node is marked when it is taken off the stack, so it can be pushed several times before
    // that. Skipping the repeats is what ends the walk in a graph with loops.
    if (!marked.insert(id).second) continue;
    for (const auto next : neighbours[id]) stack.push_back(next);
  }
  std::size_t reached = 0;
  for (const auto& id : node_ids) reached += marked.contains(id) ? 1 : 0;
  return reached == node_ids.size();
}

// Looks for a cycle among expand links by depth-first search. Starting at the root alone finds
// cycles that expand links reach from there. With whole_graph, every layer that has targets is a
// start too. This matters if the root reaches A by reference and A and B expand each other: the
// root has no expand link to them.
bool has_cycle(std::string_view root_layer_id,
               const std::unordered_map<std::string, std::vector<std::string>>& expand_graph, bool whole_graph) {
  // The path set holds the layers on the current stack, while entered holds every layer ever
  // started. Meeting a layer on the path means a cycle; meeting one that is only in entered means
  // a second way to a layer already handled.
  std::unordered_set<std::string_view> path;
  std::unordered_set<std::string_view> entered;
  // Gives targets_of something lasting to refer to when a layer has no expand links. A local empty
  // vector would leave the frame with a dangling pointer.
  static const std::vector<std::string> no_targets;
  const auto targets_of = [&](std::string_view id) -> const std::vector<std::string>& {
    const auto found = expand_graph.find(std::string(id));
    return found == expand_graph.end() ? no_targets : found->second;
  };
  struct Frame {
    std::string_view id;
    const std::vector<std::string>* targets;
    std::size_t next;
  };
  // One depth-first visit; the explicit stack stands for the recursion.
  const auto visit = [&](std::string_view start) {
    if (path.contains(start)) return true;
    if (!entered.insert(start).second) return false;
    path.insert(start);
    std::vector<Frame> stack = {Frame{start, &targets_of(start), 0}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      // All targets of this layer are done, so it leaves the path but stays in entered. If it
      // stayed on the path, a diamond such as A to B, A to C, B to D and C to D would be reported
      // as a cycle at the second visit of D.
      if (top.next == top.targets->size()) {
        path.erase(top.id);
        stack.pop_back();
        continue;
      }
      // The child is read and the position advanced before the push below. Growing the stack may
      // move its frames, so top must not be used after that push.
      const std::string_view child = (*top.targets)[top.next++];
      if (path.contains(child)) return true;
      if (!entered.insert(child).second) continue;
      path.insert(child);
      stack.push_back(Frame{child, &targets_of(child), 0});
    }
    return false;
  };
  if (visit(root_layer_id)) return true;
  if (!whole_graph) return false;
  // The entered set carries over from the visit of the root, so a layer already explored is not
  // walked again and the total work stays proportional to the number of links.
  for (const auto& [id, targets] : expand_graph) {
    if (!targets.empty() && visit(id)) return true;
  }
  return false;
}

// Works in three passes. The first checks each layer alone and builds the index, the second walks
// navigate links breadth-first from the root and compares what the layers share, and the third
// tests the collected expand links for cycles. A layer's actions are examined only when the walk
// reaches it; unreached layers make the view fail afterwards.
ExportCheck validate_accepted_view(const ExportAcceptedView& view, std::string_view caller_path,
                                   std::uint32_t export_version, std::span<const ExportAction> bound_inputs) {
  const std::string v = cat(caller_path, ".acceptedView");
  VOSTREK_EXPORT_CHECK(require_id(view.interaction_node_id, "node", v + ".interactionNodeId"));
  VOSTREK_EXPORT_CHECK(require_id(view.root_layer_id, "layer", v + ".rootLayerId"));
  if (view.layers.empty() || view.layers.size() > max_view_layers) {
    return failure(code::layer_count_out_of_bounds, v + ".layers",
                   "An accepted view must contain 1 to " + std::to_string(max_view_layers) + " layers.");
  }
  const ExportAction& root = view.root_action;
  VOSTREK_EXPORT_CHECK(validate_action(root, v + ".rootAction"));
  // The root action is held to one exact form: an expand navigation from the view's interaction
  // node to its root layer, with no source layer and not converted from an invoke. Comparing an
  // empty relation or target with a value counts as unequal, so a missing one fails as well.
  if (root.converted_from_invoke || root.source_node_id != view.interaction_node_id || root.source_layer_id ||
      root.kind != ExportActionKind::navigate || root.relation != ExportNavigateRelation::expand ||
      root.target_layer_id != view.root_layer_id) {
    return failure(code::invalid_root_action, v + ".rootAction",
                   "The root action must be an accepted expand from the interaction node to rootLayerId with no "
                   "source layer.");
  }
  ViewIndex index;
  // Every layer is indexed before the walk starts, because a navigate action may point to a layer
  // that stands later in the list.
  for (std::size_t i = 0; i < view.layers.size(); ++i) {
    VOSTREK_EXPORT_CHECK(validate_layer(view.layers[i], indexed(v, ".layers", i), export_version, index));
  }
  if (!index.layers.contains(view.root_layer_id)) {
    return failure(code::root_layer_missing, v + ".rootLayerId", "The root layer is absent from the accepted view.");
  }

  // Versions 1 and 2 follow stricter rules on unique client keys, on a single relation per target
  // and on source layers. The flag also limits the cycle search to links reachable from the root.
  const bool early = export_version <= 2;
  std::unordered_set<std::string_view> visited;
  std::deque<std::string_view> queue = {view.root_layer_id};
  std::unordered_map<std::string_view, const ExportNode*> nodes;
  std::unordered_map<std::string_view, std::string_view> node_client_keys;
  std::unordered_map<std::string_view, const ExportEdge*> edges;
  std::unordered_map<std::string_view, const ExportAction*> actions;
  std::unordered_map<std::string, std::string_view> action_client_keys;
  std::unordered_map<std::string_view, ExportNavigateRelation> relations;
  // The root counts as already targeted by an expand. In an early version, a reference action back
  // to the root is therefore reported as mixed relations.
  if (early) relations.emplace(view.root_layer_id, ExportNavigateRelation::expand);
  std::unordered_map<std::string, std::vector<std::string>> expand_graph;
  InputActionIndex inputs(view, bound_inputs);

  while (!queue.empty()) {
    const std::string_view layer_id = queue.front();
    queue.pop_front();
    // A layer is queued once for each link to it but handled only the first time. This also ends
    // the walk when reference links lead back to an earlier layer.
    if (!visited.insert(layer_id).second) continue;
    const ExportResolvedLayer& resolved = *index.layers.at(layer_id);
    for (const auto& node : resolved.nodes) {
      // The first copy met becomes the standard, and later copies in other layers must equal it in
      // full. A node may thus be shared between layers, but not with another title in one of them.
      const auto [first, inserted] = nodes.emplace(node.id, &node);
      if (!inserted && !(*first->second == node)) {
        return failure(code::node_identity_conflict, keyed(v, ".node", node.id),
                       "A portable node ID must have one immutable definition within an accepted view.");
      }
      if (early && node.client_key) {
        const auto [known, fresh] = node_client_keys.emplace(*node.client_key, node.id);
        if (!fresh && known->second != node.id) {
          return failure(code::duplicate_node_client_key, keyed(v, ".node", node.id) + ".clientKey",
                         "A stable node client key may identify only one node within an accepted view.");
        }
      }
    }
    for (const auto& edge : resolved.edges) {
      const auto [first, inserted] = edges.emplace(edge.id, &edge);
      if (!inserted && !(*first->second == edge)) {
        return failure(code::edge_identity_conflict, keyed(v, ".edge", edge.id),
                       "A portable edge ID must have one immutable definition within an accepted view.");
      }
    }
    for (const auto& action : resolved.actions) {
      const std::string a = keyed(v, ".action", action.id);
      VOSTREK_EXPORT_CHECK(validate_action(action, a));
      if (export_version <= 3 && action.reusable) {
        return failure(code::invoke_reuse_policy_version, v,
                       "Explicit Invoke reuse policy requires V4 to preserve its meaning.");
      }
      if (!action.input_action_ids.empty() && export_version != 4) {
        return failure(code::invoke_input_binding_version, v, "Explicit input bindings require export V4.");
      }
      // Each bound id must belong to an input action with the same source node as this action. One
      // that does not resolve rejects the whole view.
      for (const auto& id : action.input_action_ids) {
        if (!inputs.resolves(id, action.source_node_id)) {
          return failure(code::invoke_input_binding_unresolved, v,
                         "Bindings must identify Input actions on the callable's exact source Node and Layer.");
        }
      }
      const auto [first, inserted] = actions.emplace(action.id, &action);
      if (!inserted && !(*first->second == action)) {
        return failure(code::action_identity_conflict, a,
                       "A portable action ID must have one immutable definition within an accepted view.");
      }
      if (action.client_key) {
        // Client keys are unique per source node, so "open" may be used on both n1 and n2 but not
        // by two actions of n1. The zero character separates the parts, and it is appended as a
        // char because a "\0" literal would add nothing.
        std::string key = action.source_node_id;
        key += '\0';
        key += *action.client_key;
        const auto [known, fresh] = action_client_keys.emplace(std::move(key), action.id);
        if (!fresh && known->second != action.id) {
          return failure(code::duplicate_action_client_key, a + ".clientKey",
                         "A stable action client key may identify only one action for its source node.");
        }
      }
      if (action.id == root.id) {
        return failure(code::root_action_repeated, a, "The root action is represented once outside resolved layers.");
      }
      if (!contains(resolved.layer.nodes, action.source_node_id)) {
        return failure(code::action_source_outside_layer, a + ".sourceNodeId",
                       "A resolved layer action source must be a member of that layer.");
      }
      // A stated source layer may be missing from this view and is then accepted as it is. If it
      // is present, it must contain the source node. Leaving it out is allowed only for navigate
      // actions from version 3 on.
      if (action.source_layer_id) {
        const auto source = index.layers.find(*action.source_layer_id);
        if (source != index.layers.end() && !contains(source->second->layer.nodes, action.source_node_id)) {
          return failure(code::action_source_provenance_invalid, a + ".sourceLayerId",
                         "When a source-provenance layer is in this view, it must contain the action source node.");
        }
      } else if (early || action.kind != ExportActionKind::navigate) {
        return failure(code::action_source_layer_missing, a + ".sourceLayerId",
                       "Every non-root action must retain its exact source-layer provenance.");
      }
      // Only navigate actions lead to other layers. The target and relation are read below without
      // a test, so validate_action must already have refused a navigate action that lacks either
      // of them.
      if (action.kind != ExportActionKind::navigate) continue;
      const std::string& target = *action.target_layer_id;
      const auto target_layer = index.layers.find(target);
      if (target_layer == index.layers.end()) {
        return failure(code::navigate_target_unresolved, a + ".targetLayerId",
                       "Navigate target " + target + " is absent from the accepted view.");
      }
      if (early) {
        // In early versions a layer is reached either by expand or by reference, never by both.
        // The first relation met is stored and every later one must equal it.
        const auto [known, fresh] = relations.emplace(target_layer->first, *action.relation);
        if (!fresh && known->second != *action.relation) {
          return failure(code::mixed_target_relations, a + ".relation",
                         "Layer " + target + " is targeted as both expand and reference.");
        }
      }
      // The link starts at the layer being walked, not at the action's source_layer_id, which may
      // name another layer. Reference links are left out, so they may form loops without failing
      // the cycle test.
      if (*action.relation == ExportNavigateRelation::expand) expand_graph[std::string(layer_id)].push_back(target);
      // Queues the index's own view of the id, which points into the accepted view and stays valid
      // for the whole walk.
      queue.push_back(target_layer->first);
    }
  }
  // The walk visits only layers found in the index, so comparing counts is enough to show that
  // some were not reached. With 5 layers and 3 visited, the message reports 2.
  if (visited.size() < view.layers.size()) {
    return failure(
        code::incomplete_navigation_closure, v + ".layers",
        std::to_string(view.layers.size() - visited.size()) + " layer(s) are outside the root navigation closure.");
  }
  // Runs last, because the expand graph is complete only after the walk has visited every layer.
  // From version 3 on, the search also starts from layers that the root reaches only through
  // references.
  if (has_cycle(view.root_layer_id, expand_graph, !early)) {
    return failure(code::expand_cycle, v + ".layers", "Expand navigation must be acyclic.");
  }
  return {};
}

}  // namespace vostrek::app_server::conversation_export
