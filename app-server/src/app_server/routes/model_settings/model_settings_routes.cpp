/*
 * Fills one route table by passing the same vector through each group's add function; a new group
 * needs its call here too.
 */
#include "app_server/routes/model_settings/model_settings_routes.h"

namespace vostrek::app_server::routes::model_settings {

void add_model_settings_routes(std::vector<api::RouteEntry>& routes) {
  add_settings_view_routes(routes);
  add_family_routes(routes);
  add_provider_routes(routes);
  add_onboarding_routes(routes);
  add_harness_rules_routes(routes);
  add_readiness_routes(routes);
}

}  // namespace vostrek::app_server::routes::model_settings
