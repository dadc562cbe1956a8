#pragma once
// POST /api/threads: a thread with its first message, created idempotently
// on its creation request id, under the harness configuration and the
// permission profile the request selects, and the first message's run
// started.
#include <expected>
#include <optional>
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/error.h"
#include "app_server/api/route.h"

namespace vostrek::app_server::routes::threads {

// The harness configuration a new thread runs under: `harness_id`, else
// the override name (only where overrides are allowed), else the default;
// two names must be byte-equal, a blank name is refused, and with the
// runtime it must be in the harness catalog. Answered as given.
std::expected<std::string, api::ApiError> selected_harness_configuration(
    const state::ApiState& state, const std::optional<std::string>& harness_id,
    const std::optional<std::string>& harness_configuration_name);

// The catalog profile's own id for `permission_profile_id` (else the
// catalog's default), resolved against the configuration's bindings when
// the runtime is configured.
std::expected<std::string, api::ApiError> selected_permission_profile(
    const state::ApiState& state, const std::string& configuration_name,
    const std::optional<std::string>& permission_profile_id);

async::Awaitable<http::Response> create(const state::ApiState& state, http::Request& request);

}  // namespace vostrek::app_server::routes::threads
