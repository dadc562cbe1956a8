#include "app_server/routes/capabilities/capabilities.h"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app_server/api/auth.h"
#include "app_server/api/error.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/routes/capabilities/capability_records.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/runtime_error.h"
#include "support/http/extract.h"

namespace vostrek::app_server::routes {

namespace {

// The query of /api/permission-profiles: other keys are ignored, a second
// "harnessId" is refused.
std::expected<std::optional<std::string>, http::Refusal> harness_id_query(const http::Request& request) {
  auto pairs = http::query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::optional<std::string> harness_id;
  for (auto& [name, value] : *pairs) {
    if (name != "harnessId") continue;
    if (harness_id) return std::unexpected(http::invalid_query(http::detail::query_duplicate_field(name)));
    harness_id = std::move(value);
  }
  return harness_id;
}

}  // namespace

boost::asio::awaitable<http::Response> health(const state::ApiState&, http::Request&) {
  // The same in every process, whatever it was started with.
  co_return http::Response::json_text(
      200,
      R"({"capabilities":{"annotations":false,"credentials":false,"graph":false,"harness":false,)"
      R"("interactions":true,"projects":true,"stopRuns":false,"threads":true},"ok":true,"service":"vostrek-app-server"})");
}

bool annotation_capability(const state::ApiState& state, const http::Request& request) {
  const auto token = api::cookie(request, api::annotation_cookie);
  return token && state.annotation_sessions->contains(*token);
}

boost::asio::awaitable<http::Response> capabilities(const state::ApiState& state, http::Request& request) {
  if (auto checked = api::authorize_read(state, request); !checked) co_return checked.error().response();
  product::CapabilitiesResponse response;
  // Both follow whether the server was started with the runtime options,
  // which is also what makes a model selection required.
  const bool runtime = state.product ? state.product->model_selection_required() : state.runtime_client != nullptr;
  response.graph = runtime;
  response.harness = runtime;
  response.annotations = annotation_capability(state, request);
  // Stopping a run needs the graph server to read and write completion
  // currents, as it said at start-up.
  response.stop_runs = runtime::stop_runs_available(state.runtime_client.get());
  co_return http::Response::json_text(200, product::write_json(response));
}

boost::asio::awaitable<http::Response> permission_profiles(const state::ApiState& state, http::Request& request) {
  auto harness_id = harness_id_query(request);
  if (!harness_id) co_return harness_id.error().response();
  if (auto checked = api::authorize_read(state, request); !checked) co_return checked.error().response();
  // Without the runtime there are no permission bindings and "harnessId"
  // is not looked at.
  std::optional<runtime::CatalogJsonValue> bindings;
  if (state.runtime_client) {
    const std::string& name = harness_id->has_value() ? **harness_id : state.default_harness_configuration;
    auto found = runtime::permission_bindings(*state.runtime_client, name);
    if (!found) co_return api::ApiError::from(found.error()).response();
    bindings = std::move(*found);
  }
  PermissionProfilesResponse response{state.permission_catalog.default_profile(),
                                      state.permission_catalog.availability(bindings ? &bindings->value() : nullptr)};
  co_return http::Response::json_text(200, write_json(response));
}

void add_capability_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({"GET", "/health", health});
  routes.push_back({"GET", "/api/capabilities", capabilities});
  routes.push_back({"GET", "/api/permission-profiles", permission_profiles});
}

}  // namespace vostrek::app_server::routes
