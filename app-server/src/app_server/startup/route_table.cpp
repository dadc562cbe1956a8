#include "app_server/startup/route_table.h"

#include "app_server/routes/projects/project_routes.h"
#include "app_server/routes/state/product_state.h"
#include "app_server/routes/state/state_routes.h"

namespace vostrek::app_server::startup {

std::vector<api::RouteEntry> route_table() {
  std::vector<api::RouteEntry> routes;
  routes::add_state_routes(routes);
  routes::add_product_state_route(routes);
  routes::projects::add_project_routes(routes);
  return routes;
}

}  // namespace vostrek::app_server::startup
