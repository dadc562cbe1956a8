/*
 * Registers the projection reads in the route table, binding each method and path to its handler.
 */
#include "graph_server/routes/projections/projections.h"

#include <utility>

namespace vostrek::graph_server {

void add_projection_routes(std::vector<RouteEntry>& routes) {
  // Every route added through this helper gets the control token class, the default body limit and
  // the same final flag, so a route needing other settings must be pushed separately. It captures
  // the table by reference and is used only within this call.
  const auto reads = [&routes](std::string_view method, std::string_view path, RouteHandler handler) {
    routes.push_back({method, path, TokenClass::control, std::move(handler), http::default_body_limit, true});
  };
  reads("GET", "/api/control/current-projections", control_current_projections);
  reads("POST", "/api/control/current-projections", control_current_projection_page);
  reads("POST", "/api/control/context-occurrences/canonical", canonical_context_occurrence);
  reads("POST", "/api/control/input-action-occurrences/canonical", canonical_input_action_occurrence);
  reads("POST", "/api/control/resolved-invoke-roots", control_resolved_invoke_roots);
  reads("POST", "/api/control/attached-navigation-roots", control_attached_navigation_roots);
}

}  // namespace vostrek::graph_server
