#pragma once
// POST /api/threads: a thread with its first message, created idempotently
// on its creation request id, under the harness configuration and the
// permission profile the request selects, and the first message's run
// started.
#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::threads {

async::Awaitable<http::Response> create(const state::ApiState& state, http::Request& request);

}  // namespace vostrek::app_server::routes::threads
