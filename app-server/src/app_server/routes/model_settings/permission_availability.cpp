/*
 * Narrows a list of harnesses to the ids that pass a chain of checks against the runtime client
 * and the permission catalog; a failed check drops that harness and not the request. The awaitable
 * function reads the settings view first and fails only if that read does, while the plain one
 * serves callers that already hold a list.
 */
#include "app_server/routes/model_settings/permission_availability.h"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/models/model_settings.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/state/api_state.h"

namespace vostrek::app_server::routes::model_settings {

HarnessNames permission_available_in(const state::ApiState& state, std::span<const product::ProductHarness> harnesses) {
  HarnessNames names;
  if (!state.runtime_client) return names;
  const runtime::RuntimeClient& client = *state.runtime_client;
  for (const product::ProductHarness& harness : harnesses) {
    if (!runtime::has_configuration(client, harness.id)) continue;
    // Unreadable bindings only mean the harness cannot be offered.
    auto bindings = runtime::permission_bindings(client, harness.id);
    if (!bindings) continue;
    const auto profiles = state.permission_catalog.availability(&bindings->value());
    // One available profile is enough; a harness with an empty profile list is left out, since
    // any_of is false over nothing.
    if (std::any_of(profiles.begin(), profiles.end(), [](const auto& profile) { return profile.available; })) {
      names.insert(harness.id);
    }
  }
  return names;
}

boost::asio::awaitable<std::expected<HarnessNames, api::ApiError>> permission_available_harnesses(
    const state::ApiState& state, const product::ProductService& service) {
  auto view = co_await product::model_settings(service);
  if (!view) co_return std::unexpected(api::ApiError::from(view.error()));
  // The span looks into view, which lives until the set is built; the set holds its own copies of
  // the ids.
  co_return permission_available_in(state, view->harnesses);
}

}  // namespace vostrek::app_server::routes::model_settings
