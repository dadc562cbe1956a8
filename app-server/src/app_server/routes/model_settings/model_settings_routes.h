#pragma once
// The model settings routes: the view and the defaults, model selections,
// families and their order, provider onboarding and harness model rules
// for the desktop interface (the "vostrek_control" cookie), and the
// provider definitions, catalogs and harness readiness for the outside
// publishers (the write token as a bearer token).
#include <vector>

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::model_settings {

void add_model_settings_routes(std::vector<api::RouteEntry>& routes);

// Each family of handlers adds its own routes.
void add_settings_view_routes(std::vector<api::RouteEntry>& routes);
void add_family_routes(std::vector<api::RouteEntry>& routes);
void add_provider_routes(std::vector<api::RouteEntry>& routes);
void add_onboarding_routes(std::vector<api::RouteEntry>& routes);
void add_harness_rules_routes(std::vector<api::RouteEntry>& routes);
void add_readiness_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::model_settings
