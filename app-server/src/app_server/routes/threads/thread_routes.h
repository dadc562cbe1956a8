#pragma once
// The thread routes: the working list and the archive, one thread's detail,
// its interactions with their layer, input-children, detail-asset and
// destination reads, the archive flag, the artifact folder and creation.
// Reads take either desktop session; writes, and the folder they hand out,
// take the write session.
#include <vector>

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::threads {

void add_thread_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::threads
