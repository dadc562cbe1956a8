#pragma once
// GET /api/projects/{id}/environment[?threadId=N]: the Git state of the
// project's folder, or of one of its threads' saved working directory, for
// either desktop session. Only a wrong request is an HTTP error; anything
// wrong with the folder or with Git is a 200 snapshot of kind "unavailable".
#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::projects {

async::Awaitable<http::Response> environment(const state::ApiState& state, http::Request& request);

}  // namespace vostrek::app_server::routes::projects
