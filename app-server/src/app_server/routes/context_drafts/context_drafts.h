#pragma once
// The composer's node-context drafts and confirmations of one thread: list,
// save and discard a draft, confirm it against the graph server, edit or
// dismiss the confirmation. Every route wants the desktop write session,
// the list too: a read-only session neither reads nor changes drafts.
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::context_drafts {

async::Awaitable<http::Response> list(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> save(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> discard(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> confirm(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> update_confirmation(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> dismiss_confirmation(const state::ApiState& state, http::Request& request);

void add_context_draft_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::context_drafts
