#pragma once
// The user's Stop of a run:
// POST /api/threads/{thread_id}/interactions/{interaction_id}/stop.
#include <vector>

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::run_control {

void add_stop_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::run_control
