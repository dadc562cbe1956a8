#pragma once
// The internal conversation-import routes beside the upload: the published
// imports (GET), publishing a staged import (PUT) and removing one (DELETE),
// all on /api/internal/conversation-imports, for the write session alone and
// only with the conversation-import flag on; publish and remove need the
// runtime client too.
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::imports {

// The body of PUT and DELETE; other members are ignored, a member given
// twice is refused.
struct ImportIdentity {
  std::string import_id;
};

async::Awaitable<http::Response> list(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> publish(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> remove(const state::ApiState& state, http::Request& request);

void add_import_publish_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::imports
