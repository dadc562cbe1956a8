#pragma once
// The user's decision on an approval request of a run: POST
// /api/threads/{thread_id}/interactions/{interaction_id}/approvals/{request_id}/decision.
#include <vector>

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::run_control {

void add_approval_decision_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::run_control
