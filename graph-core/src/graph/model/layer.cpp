/*
 * Checks a submitted layer and reports each problem as an issue with a code, a request path and a
 * message. The candidate's validation drives the rest: it gathers the draft's own findings in one
 * list, then compares the draft with the edges and nodes read for it. The layout helpers append to
 * a vector owned by their caller and do not stop at a finding, so one answer can name many
 * problems. The later steps run only on a draft without findings, because they count on distinct
 * ids and well-formed routes.
 */
#include "graph/model/layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/text/debug_quote.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

namespace {

// Lists the allowed names in array order for a message: node_sides gives "top, right, bottom,
// left".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// Repeats collapse here, so the set answers membership only. Finding repeats is left to
// has_repeat.
template <class Id>
std::unordered_set<Id> id_set(std::span<const Id> ids) {
  std::unordered_set<Id> set;
  set.reserve(ids.size());
  set.insert(ids.begin(), ids.end());
  return set;
}

// NaN fails both comparisons.
bool in_unit_range(double value) { return value >= 0.0 && value <= 1.0; }

// Paths are built only for findings: valid layouts are the common case.
void check_point(double x, double y, const auto& base_path, std::vector<ValidationIssue>& issues) {
  // One good pair of coordinates ends the check without calling base_path. Otherwise both axes go
  // through validate_coordinate, which adds an issue only for the bad one: (0.5, 1.2) yields a
  // single issue, for y.
  if (in_unit_range(x) && in_unit_range(y)) return;
  const std::string base = base_path();
  validate_coordinate(base, "x", issues, x);
  validate_coordinate(base, "y", issues, y);
}

template <class Id>
bool has_repeat(std::span<const Id> ids) {
  std::unordered_set<Id> seen;
  seen.reserve(ids.size());
  // insert reports false for an id that is already in the set, and the search stops there: 3, 5, 3
  // is settled at the third id.
  return std::ranges::any_of(ids, [&](Id id) { return !seen.insert(id).second; });
}

GraphError issues_error(std::vector<ValidationIssue> issues) {
  return GraphError::validation_issues(std::move(issues));
}

// Shared by the layout-wide shape and the shape of a single route, so both findings read the same.
std::string unsupported_edge_shape_message(std::string_view shape) {
  return fmt::format("Edge shape {} is not supported. Choose one of: {}.", text::debug_quote(shape),
                     joined(edge_shapes));
}

// Compares placements and members in both directions: first each placement against the members,
// then each member against the placements seen. For members 1, 2 and placements 1, 1, 3 this
// reports the second 1 as a duplicate, 3 as outside the layer and 2 as missing.
void check_placements(const LayerLayout& layout, std::span<const NodeId> node_ids,
                      const std::unordered_set<NodeId>& members, std::vector<ValidationIssue>& issues) {
  std::unordered_set<NodeId> placed;
  placed.reserve(layout.placements.size());
  for (std::size_t i = 0; i < layout.placements.size(); ++i) {
    const NodePlacement& placement = layout.placements[i];
    // The path is a callable, so its text is formatted only when a finding needs it.
    const auto base = [i] { return fmt::format("layout.placements[{}]", i); };
    const std::int64_t id = placement.node_id.value();
    if (!members.contains(placement.node_id)) {
      issues.emplace_back(
          "layout_node_outside_layer", base() + ".nodeId",
          fmt::format("Node {} is not in this layer. Remove its placement or include the node in the layer.", id));
    }
    // A placement of a foreign node still counts as placed for the repeat test.
    if (!placed.insert(placement.node_id).second) {
      issues.emplace_back(
          "duplicate_layout_placement", base() + ".nodeId",
          fmt::format("Node {} already has a placement. Keep exactly one placement per layer node.", id));
    }
    check_point(placement.x, placement.y, base, issues);
  }
  // Runs after the loop above has filled the set completely; earlier, a member placed further down
  // would look missing. The position in the message counts from zero.
  for (std::size_t k = 0; k < node_ids.size(); ++k) {
    if (placed.contains(node_ids[k])) continue;
    issues.emplace_back("missing_layout_placement", "layout.placements",
                        fmt::format("Layer node {} ({}) has no layout placement. Add exactly one normalized "
                                    "placement for it.",
                                    k, node_ids[k].value()));
  }
}

void check_route_ends(const EdgeRoute& route, const auto& base, const std::unordered_set<NodeId>& members,
                      std::vector<ValidationIssue>& issues) {
  // The size test comes first because the indexing after it needs two elements. Only membership
  // and distinctness are judged here, since the edge's real endpoints are not known from ids;
  // validate_edge_route_ends compares those later under the same issue code.
  const bool two_member_ends = route.ends.size() == 2 && route.ends[0].node_id != route.ends[1].node_id &&
                               members.contains(route.ends[0].node_id) && members.contains(route.ends[1].node_id);
  if (!two_member_ends) {
    issues.emplace_back("edge_route_ends_mismatch", base() + ".ends", "List exactly the edge's two nodes as its ends.");
  }
  for (std::size_t j = 0; j < route.ends.size(); ++j) {
    const auto& side = route.ends[j].side;
    // An absent side is allowed. The sides are checked even when the ends themselves were refused,
    // so both kinds of finding appear together.
    if (!side || is_node_side(*side)) continue;
    issues.emplace_back("unsupported_node_side", fmt::format("{}.ends[{}].side", base(), j),
                        fmt::format("Side {} is not supported. Choose one of: {}, or omit it.",
                                    text::debug_quote(*side), joined(node_sides)));
  }
}

// Unlike placements, routes are optional: an edge without one gives no finding. A route that is
// present is checked in full, even when its edge is foreign or already routed.
void check_routes(const LayerLayout& layout, std::span<const EdgeId> edge_ids,
                  const std::unordered_set<NodeId>& members, std::vector<ValidationIssue>& issues) {
  const auto layer_edges = id_set(edge_ids);
  std::unordered_set<EdgeId> routed;
  routed.reserve(layout.edge_routes.size());
  for (std::size_t i = 0; i < layout.edge_routes.size(); ++i) {
    const EdgeRoute& route = layout.edge_routes[i];
    const auto base = [i] { return fmt::format("layout.edgeRoutes[{}]", i); };
    const std::int64_t id = route.edge_id.value();
    if (!layer_edges.contains(route.edge_id)) {
      issues.emplace_back("edge_route_outside_layer", base() + ".edgeId",
                          fmt::format("Edge {} is not in this layer. Route only this layer's edges.", id));
    }
    if (!routed.insert(route.edge_id).second) {
      issues.emplace_back("duplicate_edge_route", base() + ".edgeId",
                          fmt::format("Edge {} already has a route. Give each edge at most one route.", id));
    }
    if (route.shape && !is_edge_shape(*route.shape)) {
      issues.emplace_back("unsupported_edge_shape", base() + ".shape", unsupported_edge_shape_message(*route.shape));
    }
    // Empty ends are acceptable as long as the route has no waypoints; the test further down
    // covers the other case.
    if (!route.ends.empty()) check_route_ends(route, base, members, issues);
    if (route.waypoints.empty()) continue;
    if (route.ends.empty()) {
      issues.emplace_back("edge_route_ends_required", base() + ".ends",
                          "Waypoints are listed from one end to the other. Name the edge's two nodes as ends.");
    }
    // The limit is inclusive: four waypoints pass, and five give one issue for the list as a
    // whole.
    if (route.waypoints.size() > max_route_waypoints) {
      issues.emplace_back("too_many_waypoints", base() + ".waypoints",
                          fmt::format("An edge may pass through at most {} waypoints; received {}.",
                                      max_route_waypoints, route.waypoints.size()));
    }
    // Every point is checked, those past the limit too, so one resubmission fixes all.
    for (std::size_t k = 0; k < route.waypoints.size(); ++k) {
      // Captures by reference, which holds because check_point calls it at once, within this
      // iteration.
      const auto point = [&] { return fmt::format("{}.waypoints[{}]", base(), k); };
      check_point(route.waypoints[k].x, route.waypoints[k].y, point, issues);
    }
  }
}

}  // namespace

// An exact, case-sensitive match against the table, so "Straight" is refused.
bool is_edge_shape(std::string_view shape) noexcept {
  return std::ranges::find(edge_shapes, shape) != edge_shapes.end();
}

bool is_node_side(std::string_view side) noexcept { return std::ranges::find(node_sides, side) != node_sides.end(); }

void validate_coordinate(std::string_view base_path, std::string_view axis, std::vector<ValidationIssue>& issues,
                         double value) {
  // Must come before the range test: NaN compares false with both bounds and would slip through
  // it. Infinity is also reported here rather than as out of range. Both 0 and 1 themselves are
  // accepted.
  if (!std::isfinite(value)) {
    issues.emplace_back("non_finite_layout_coordinate", fmt::format("{}.{}", base_path, axis),
                        "Use a finite normalized coordinate from 0 through 1.");
  } else if (value < 0.0 || value > 1.0) {
    issues.emplace_back("layout_coordinate_out_of_range", fmt::format("{}.{}", base_path, axis),
                        "Use a normalized coordinate in the inclusive range 0 through 1.");
  }
}

GraphResult<void> validate_authored_layout(const LayerLayout* layout, std::span<const NodeId> node_ids,
                                           std::span<const EdgeId> edge_ids) {
  std::vector<ValidationIssue> issues;
  // Returns at once, since the checks below all read the layout.
  if (layout == nullptr) {
    issues.emplace_back("missing_layer_layout", "layout",
                        "Provide a versioned layout with exactly one normalized placement for every layer node.");
    return std::unexpected(issues_error(std::move(issues)));
  }
  // An unknown version does not end the check; placements and routes are still examined and
  // reported with it.
  if (layout->version != layout_version) {
    issues.emplace_back(
        "unsupported_layout_version", "layout.version",
        fmt::format("Layout version {} is not supported. Submit version 1 normalized placements.", layout->version));
  }
  const auto members = id_set(node_ids);
  check_placements(*layout, node_ids, members, issues);
  if (layout->edge_shape && !is_edge_shape(*layout->edge_shape)) {
    issues.emplace_back("unsupported_edge_shape", "layout.edgeShape",
                        unsupported_edge_shape_message(*layout->edge_shape));
  }
  check_routes(*layout, edge_ids, members, issues);
  if (issues.empty()) return {};
  return std::unexpected(issues_error(std::move(issues)));
}

// Forwards a pointer to the contained layout, so nothing is copied, and an empty optional becomes
// the null case above.
GraphResult<void> validate_authored_layout(const std::optional<LayerLayout>& layout, std::span<const NodeId> node_ids,
                                           std::span<const EdgeId> edge_ids) {
  return validate_authored_layout(layout ? &*layout : nullptr, node_ids, edge_ids);
}

GraphResult<void> validate_edge_route_ends(const LayerLayout& layout, std::span<const GraphEdge> edges) {
  // Holds pointers into the caller's edges, which stay in place for the length of the call.
  std::unordered_map<EdgeId, const GraphEdge*> by_id;
  by_id.reserve(edges.size());
  // The first record of an id wins, as a front-to-back search would find it.
  for (const GraphEdge& edge : edges) by_id.try_emplace(edge.id, &edge);
  std::vector<ValidationIssue> issues;
  for (std::size_t i = 0; i < layout.edge_routes.size(); ++i) {
    const EdgeRoute& route = layout.edge_routes[i];
    // A route without ends makes no claim to compare, and any other count than two is already a
    // finding of check_route_ends.
    if (route.ends.size() != 2) continue;
    const auto found = by_id.find(route.edge_id);
    if (found == by_id.end()) continue;
    const GraphEdge& edge = *found->second;
    const NodeId a = route.ends[0].node_id;
    const NodeId b = route.ends[1].node_id;
    const NodeId left = edge.endpoints[0];
    const NodeId right = edge.endpoints[1];
    // Ends may be named in either order. For an edge joining 3 and 5, both 3, 5 and 5, 3 match,
    // while 3, 4 does not.
    const bool same_pair = (a == left && b == right) || (a == right && b == left);
    if (same_pair) continue;
    issues.emplace_back("edge_route_ends_mismatch", fmt::format("layout.edgeRoutes[{}].ends", i),
                        fmt::format("Edge {} joins nodes {} and {}. List exactly those two nodes as its ends.",
                                    edge.id.value(), left.value(), right.value()));
  }
  if (issues.empty()) return {};
  return std::unexpected(issues_error(std::move(issues)));
}

GraphResult<void> validate_connected(std::span<const NodeId> node_ids, std::span<const GraphEdge> edges) {
  // Nothing can be disconnected with fewer than two nodes. The return also guarantees that slot 0
  // exists for the walk below.
  if (node_ids.size() < 2) return {};
  // Members by slot (a repeated id shares its first slot); the first member is slot 0.
  std::unordered_map<NodeId, std::uint32_t> slot_of;
  slot_of.reserve(node_ids.size());
  // The size is read before the insertion, so slots are dense and follow first appearance: ids 10,
  // 20, 10, 30 get slots 0, 1, 0, 2.
  for (NodeId id : node_ids) slot_of.try_emplace(id, static_cast<std::uint32_t>(slot_of.size()));
  const std::size_t members = slot_of.size();

  // Adjacency lists in one array, grouped by member slot. An endpoint outside
  // the layer is listed under its member neighbour but never expanded.
  constexpr std::uint32_t foreign = UINT32_MAX;
  // One direction of an edge, seen from a member. The real id is kept because all foreign nodes
  // share one slot value and could not be told apart by it.
  struct Link {
    std::uint32_t from;
    std::uint32_t to;  // `foreign` for a node outside the layer
    NodeId to_id;
  };
  const auto slot = [&](NodeId id) {
    const auto found = slot_of.find(id);
    return found == slot_of.end() ? foreign : found->second;
  };
  std::vector<Link> links;
  links.reserve(edges.size() * 2);
  std::vector<std::uint32_t> start(members + 1, 0);
  for (const GraphEdge& edge : edges) {
    const std::uint32_t first = slot(edge.endpoints[0]);
    const std::uint32_t second = slot(edge.endpoints[1]);
    // An edge between two members gives two links, so it can be walked both ways. With one foreign
    // end it gives one link, and with two it gives none.
    if (first != foreign) links.push_back({first, second, edge.endpoints[1]});
    if (second != foreign) links.push_back({second, first, edge.endpoints[0]});
  }
  // Counts the links of each slot one place to the right, so that the running sum turns counts
  // into start positions. With slots 0, 1, 2 and edges 0-1 and 0-2, the counts are 0, 2, 1, 1 and
  // the sums 0, 2, 3, 4: slot 0 owns positions 0 and 1, slot 1 position 2, slot 2 position 3.
  for (const Link& link : links) ++start[link.from + 1];
  for (std::size_t i = 0; i < members; ++i) start[i + 1] += start[i];
  // Points into links, which must not grow from here on, as a reallocation would leave these
  // pointers dangling.
  std::vector<const Link*> adjacency(links.size());
  // The next free position of each slot. It is a copy, because the walk still needs the unchanged
  // starts as group bounds.
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  for (const Link& link : links) adjacency[fill[link.from]++] = &link;

  // Depth first from the first member; each member is expanded once.
  std::vector<bool> visited(members, false);
  std::unordered_set<NodeId> visited_foreign;
  // The first member counts as reached before the walk begins.
  std::size_t visited_members = 1;
  visited[0] = true;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t current = stack.back();
    stack.pop_back();
    for (std::uint32_t k = start[current]; k < start[current + 1]; ++k) {
      const Link& link = *adjacency[k];
      if (link.to == foreign) {
        // The set counts a foreign node once, however many edges lead to it.
        visited_foreign.insert(link.to_id);
      } else if (!visited[link.to]) {
        // Marked when pushed, not when popped, so a member with several visited neighbours enters
        // the stack and the count only once.
        visited[link.to] = true;
        ++visited_members;
        stack.push_back(link.to);
      }
    }
  }
  const std::size_t reached = visited_members + visited_foreign.size();
  // Compares with the length of the list, not the number of slots, so the ids must be distinct: a
  // repeated id would leave the total short. The candidate's validation refuses repeats before it
  // calls this.
  if (reached == node_ids.size()) return {};
  return std::unexpected(GraphError::validation(
      "disconnected_layer", "edges",
      fmt::format("The layer is disconnected: {}/{} nodes are reachable. Add edges that connect every visible node.",
                  reached, node_ids.size())));
}

GraphResult<void> LayerCandidate::validate() const {
  // A failed key check is returned alone, before any other finding is collected.
  if (auto key = require_nonempty(draft.client_key, "clientKey"); !key) return key;

  // Views into the draft, which the candidate holds only by reference; the draft has to outlive
  // the candidate.
  const std::span<const NodeId> node_ids = draft.nodes;
  const std::span<const EdgeId> edge_ids = draft.edges;
  std::vector<ValidationIssue> issues;
  // Having no default node is fine; only one that is not a member is reported.
  if (draft.default_node_id && std::ranges::find(node_ids, *draft.default_node_id) == node_ids.end()) {
    issues.emplace_back("default_node_outside_layer", "defaultNodeId",
                        "Choose the initial detail node from this layer's member nodes.");
  }
  const std::size_t count = node_ids.size();
  // The count includes repeats, so the same id given twice counts as two nodes. The bounds also
  // stand as text in the message and have to change along with the constants.
  if (count < min_layer_nodes || count > max_layer_nodes) {
    issues.emplace_back(
        "layer_node_count", "nodes",
        fmt::format("A visible layer needs 1 to 8 nodes; received {}. Split this material into smaller useful layers.",
                    count));
  }
  if (has_repeat(node_ids)) {
    issues.emplace_back("duplicate_layer_node", "nodes", "A node may appear only once in a layer.");
  }
  if (has_repeat(edge_ids)) {
    issues.emplace_back("duplicate_layer_edge", "edges", "An edge may appear only once in a layer.");
  }
  if (auto layout = validate_authored_layout(draft.layout, node_ids, edge_ids); !layout) {
    // The pointer is used without a test because validate_authored_layout fails only with an issue
    // list. A new kind of error there would break this line.
    auto& found = layout.error().get_if<GraphError::ValidationIssues>()->issues;
    std::ranges::move(found, std::back_inserter(issues));
  }
  // The layout validator accepts a missing shape, but a new draft has to choose one. A missing
  // layout is not reported again here, as the validator has already done so.
  if (draft.layout && !draft.layout->edge_shape) {
    issues.emplace_back("missing_edge_shape", "layout.edgeShape",
                        fmt::format("Choose how this layer draws its edges: one of {}. Use \"default\" when no shape "
                                    "fits the structure better.",
                                    joined(edge_shapes)));
  }
  // Applies to 6, 7 and 8 nodes. Above that only the count is reported, since a justification
  // could not make the layer acceptable.
  if (count >= large_layer_nodes && count <= max_layer_nodes) {
    // Absent counts as empty.
    const std::string_view given = draft.size_justification ? std::string_view(*draft.size_justification) : "";
    const std::string_view justification = text::trim_white_space(given);
    // Measured after trimming and in scalars rather than bytes, so padding does not help and
    // accented letters count once. Lengths of 20 and 500 both pass; 19 is too short and 501 too
    // long.
    const std::size_t length = text::count_scalars(justification);
    if (length < min_size_justification) {
      issues.emplace_back(
          "large_layer_justification_required", "sizeJustification",
          fmt::format("This layer has {} nodes. Layers with 6 to 8 nodes need a private justification of at least 20 "
                      "characters explaining why one larger layer is clearer. Resubmit with sizeJustification; do "
                      "not copy it into user-visible content.",
                      count));
    } else if (length > max_size_justification) {
      issues.emplace_back("large_layer_justification_too_long", "sizeJustification",
                          "Keep the private layer-size justification to 500 characters or fewer and resubmit.");
    }
  }
  if (!issues.empty()) return std::unexpected(issues_error(std::move(issues)));

  // A missing layout was a finding above, so one is present by now; the test guards the
  // dereference.
  if (draft.layout) {
    if (auto ends = validate_edge_route_ends(*draft.layout, edges); !ends) return ends;
  }

  // Built from the nodes that were read, not from the ids in the draft.
  std::unordered_set<NodeId> member_nodes;
  member_nodes.reserve(nodes.size());
  for (const GraphNode& node : nodes) member_nodes.insert(node.id);
  for (const GraphEdge& edge : edges) {
    if (member_nodes.contains(edge.endpoints[0]) && member_nodes.contains(edge.endpoints[1])) continue;
    // Stops at the first such edge, so a draft with several is told of one at a time.
    return std::unexpected(GraphError::validation(
        "edge_outside_layer", "edges",
        fmt::format("Edge {} connects a node outside this layer. Include both endpoints or remove the edge.",
                    edge.id.value())));
  }

  // Comes last, when the node ids are known to be distinct and each edge has both ends among the
  // nodes read.
  return validate_connected(node_ids, edges);
}

}  // namespace vostrek::graph
