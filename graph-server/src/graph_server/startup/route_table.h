#pragma once
// The graph server's route table: every route family's routes, in the order
// of registration. The only place that includes the families.
#include <vector>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

// Every route, in the order of registration.
std::vector<RouteEntry> route_table();

}  // namespace vostrek::graph_server
