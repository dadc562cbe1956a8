#pragma once
// A thread's action-input draft: reading it (the desktop write session, or
// an input operator within its scope), committing an answer (the same) and
// detaching one (the desktop write session only). Every answer marks each
// attachment with whether the composer may still send it.
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::input_drafts {

async::Awaitable<http::Response> get(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> commit(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> detach(const state::ApiState& state, http::Request& request);

void add_input_draft_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::input_drafts
