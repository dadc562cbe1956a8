/*
 * Converts the loosely read layer body into the typed draft that the layer checks examine.
 * layer_draft_from works downwards through layout, placements, routes and points, and wrong values
 * are replaced by ones the checks can refuse, so no step here reports an error.
 */
#include "graph_server/routes/layers/layer_records.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

#include "support/json/compact.h"

namespace vostrek::graph_server {

namespace {

// A value the checks report as a non-finite coordinate: the quiet NaN.
constexpr double not_a_coordinate = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

// Only JSON numbers count: the string "3" and null both give NaN.
double coordinate(const nlohmann::json& value) {
  // The unsigned test must come first, because nlohmann's is_number_integer also holds for
  // unsigned values, and reading one above the int64 range as signed would change it.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return not_a_coordinate;
}

// 0, an unsupported version, for anything but a whole number that fits.
std::uint32_t layout_version(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // 4294967295 is kept, while 4294967296 gives 0 instead of wrapping round in the cast.
    return number <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(number) : 0;
  }
  if (value.is_number_integer()) {
    // A negative number such as -1 arrives here and gives 0; without the lower bound the cast
    // would turn it into a large version.
    const auto number = value.get<std::int64_t>();
    return number >= 0 && number <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(number) : 0;
  }
  // Floats end here too, so 1.0 gives 0 although 1 gives 1.
  return 0;
}

graph::LayoutPoint point_from(const PointRequest& point) {
  return {.x = coordinate(point.x), .y = coordinate(point.y)};
}

graph::EdgeRoute route_from(EdgeRouteRequest route) {
  graph::EdgeRoute out{
      .edge_id = route.edge_id, .shape = repairable_edge_shape(route.shape), .ends = {}, .waypoints = {}};
  // Missing ends and an empty list both leave out.ends empty, so the difference is gone after this
  // step.
  if (route.ends) {
    out.ends.reserve(route.ends->size());
    for (const auto& end : *route.ends) {
      out.ends.push_back({.node_id = end.node_id, .side = repairable_edge_shape(end.side)});
    }
  }
  out.waypoints.reserve(route.waypoints.size());
  for (const auto& point : route.waypoints) out.waypoints.push_back(point_from(point));
  return out;
}

graph::LayerLayout layout_from(LayerLayoutRequest layout) {
  graph::LayerLayout out{.version = layout_version(layout.version),
                         .placements = {},
                         .edge_shape = repairable_edge_shape(layout.edge_shape),
                         .edge_routes = {}};
  out.placements.reserve(layout.placements.size());
  for (const auto& placement : layout.placements) {
    out.placements.push_back(
        {.node_id = placement.node_id, .x = coordinate(placement.x), .y = coordinate(placement.y)});
  }
  out.edge_routes.reserve(layout.edge_routes.size());
  for (auto& route : layout.edge_routes) out.edge_routes.push_back(route_from(std::move(route)));
  return out;
}

}  // namespace

std::optional<std::string> repairable_edge_shape(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  // The number 7 becomes the text "7" and true becomes "true", so the value sent can still be
  // quoted back.
  return json::write_value(value);
}

graph::LayerDraft layer_draft_from(LayerDraftRequest request) {
  std::optional<graph::LayerLayout> layout;
  // No layout stays nullopt, while an empty layout object becomes a layout of version 0, since its
  // null version is no number.
  if (request.layout) layout = layout_from(std::move(*request.layout));
  return graph::LayerDraft{.default_node_id = request.default_node_id,
                           .client_key = std::move(request.client_key),
                           .nodes = std::move(request.nodes),
                           .edges = std::move(request.edges),
                           .layout = std::move(layout),
                           .size_justification = std::move(request.size_justification),
                           .renderer = std::nullopt};
}

}  // namespace vostrek::graph_server
