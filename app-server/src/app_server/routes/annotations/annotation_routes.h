#pragma once
// The reviewers' annotation routes: create and list a thread's annotations,
// revise and retract one under an expected revision, and the snapshot
// documents of one thread or of a session's whole thread set. Each proves
// its caller with annotation_session (annotation_sessions.h); a read-only
// desktop session may use every one of them.
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::annotations {

async::Awaitable<http::Response> create(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> list(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> revise(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> retract(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> thread_snapshot(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> set_snapshot(const state::ApiState& state, http::Request& request);

// The session routes and the annotation routes.
void add_annotation_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::annotations
