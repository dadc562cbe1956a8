#pragma once
// GET /api/state, the desktop interface's main read (its composition is
// product/threads/application_state.h).
#include <expected>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"
#include "app_server/product/threads/application_state.h"
#include "support/http/extract.h"

namespace vostrek::app_server::routes {

// The query string: every key optional, unknown keys ignored, a key given
// twice refused. The query extractor's plain-text 400 for a value that is
// not an integer of the member's type (a negative cursor among them) or a
// repeated key.
[[nodiscard]] std::expected<product::ApplicationStateQuery, http::Refusal> read_state_query(
    const http::Request& request);

async::Awaitable<http::Response> application_state(const state::ApiState& state, http::Request& request);

void add_application_state_route(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes
