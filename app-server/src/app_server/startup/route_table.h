#pragma once
// Every route of the app server, in registration order; the only file that
// includes every route family.
#include <vector>

#include "app_server/api/route.h"

namespace vostrek::app_server::startup {

std::vector<api::RouteEntry> route_table();

}  // namespace vostrek::app_server::startup
