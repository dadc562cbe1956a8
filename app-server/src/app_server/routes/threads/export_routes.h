#pragma once
// A thread's conversation as an export file (GET /api/threads/{id}/export)
// and as a redacted share (POST /api/threads/{id}/share-export with
// {"title"}): the write session only, the runtime required, one export
// time per request, the bytes answered as JSON Lines that must not be
// cached.
#include <vector>

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::threads {

void add_export_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::threads
