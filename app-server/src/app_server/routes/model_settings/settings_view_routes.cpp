// The view, the provider definitions, the defaults and the two selection
// helpers.
#include <optional>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/models/model_catalog.h"
#include "app_server/product/models/model_settings.h"
#include "app_server/routes/model_settings/model_settings_routes.h"
#include "app_server/routes/model_settings/permission_availability.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::model_settings {

// Each field is optional so that a client can send just the defaults it means; update_defaults
// sorts out which combinations are acceptable.
struct DefaultsRequest {
  std::optional<std::string> harness_id;
  std::optional<std::string> provider_id;
  std::optional<std::int64_t> family_id;
};

struct DefaultSelectionQuery {
  std::string harness_id;
};

struct ValidateSelectionRequest {
  std::string harness_id;
  std::int64_t family_id = 0;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
};

}  // namespace vostrek::app_server::routes::model_settings

namespace vostrek::json {

template <>
struct Shape<app_server::routes::model_settings::DefaultsRequest> {
  using T = app_server::routes::model_settings::DefaultsRequest;
  static constexpr std::string_view name = "DefaultsRequest";
  // With no required key even {} parses, so the demand for at least one field has to be made in
  // the handler.
  static constexpr auto members =
      json::members(json::optional("harnessId", &T::harness_id), json::optional("providerId", &T::provider_id),
                    json::optional("familyId", &T::family_id));
};

template <>
struct Shape<app_server::routes::model_settings::ValidateSelectionRequest> {
  using T = app_server::routes::model_settings::ValidateSelectionRequest;
  static constexpr std::string_view name = "ValidateSelectionRequest";
  // The provider and the model may be left out; validate_selection fills in a value for each
  // before asking the product.
  static constexpr auto members =
      json::members(json::required("harnessId", &T::harness_id), json::required("familyId", &T::family_id),
                    json::optional("providerId", &T::provider_id), json::optional("modelId", &T::model_id));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::model_settings {

namespace {

http::Response json_answer(unsigned status, std::string body) {
  return http::Response::json_text(status, std::move(body));
}

// Answers with the product's view after adding what the product has not worked out: whether the
// user could run each harness. It calls permission_available_in on the view in hand, since
// permission_available_harnesses would read the settings a second time.
boost::asio::awaitable<http::Response> get(const state::ApiState& state, http::Request& request) {
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto view = co_await product::model_settings(caller->product);
  if (!view) co_return api::ApiError::from(view.error()).response();
  const HarnessNames available = permission_available_in(state, view->harnesses);
  // Iterates by reference because the flag must land in the view that is serialized below; a copy
  // would lose it.
  for (product::ProductHarness& harness : view->harnesses) {
    harness.permission_available = available.contains(harness.id);
  }
  co_return json_answer(200, json::write_text(*view));
}

// Takes the publisher's caller, unlike the other handlers here, and uses the product's own writer
// for the definitions.
boost::asio::awaitable<http::Response> provider_definitions(const state::ApiState& state, http::Request& request) {
  auto caller = api::publisher_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto definitions = co_await product::provider_definitions(caller->product);
  if (!definitions) co_return api::ApiError::from(definitions.error()).response();
  co_return json_answer(200, product::write_provider_definitions(*definitions));
}

// Turns the optional fields into one command. The ids are validated only when given, and an absent
// one stays empty in the command, so the product can tell it from a value.
boost::asio::awaitable<http::Response> update_defaults(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<DefaultsRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Stays empty when the client names a harness: the settings read below is then skipped, and an
  // empty set in the command does not mean that no harness can run.
  HarnessNames available;
  if (!body->harness_id) {
    // With {"familyId": 7} the harness is absent but the family is there, so the request goes on
    // to read the permitted harnesses; with {} all three are absent and it is refused before that
    // read.
    if (!body->provider_id && !body->family_id) {
      co_return api::ApiError::invalid("At least one of harnessId, providerId, or familyId is required.").response();
    }
    auto names = co_await permission_available_harnesses(state, caller->product);
    if (!names) co_return names.error().response();
    available = std::move(*names);
  }
  if (body->provider_id) {
    if (auto valid = product::validate_stable_id(*body->provider_id, "providerId"); !valid) {
      co_return api::catalog_error(valid.error()).response();
    }
  }
  std::optional<product::ModelFamilyId> family;
  if (body->family_id) {
    auto id = product::ModelFamilyId::try_from_value(*body->family_id);
    if (!id) co_return api::catalog_error(id.error()).response();
    family = *id;
  }
  // The harness and provider strings are moved out here, so the tests on the body's fields must
  // stay above this line.
  product::UpdateDefaultsCommand command{.harness = std::move(body->harness_id),
                                         .provider = std::move(body->provider_id),
                                         .family = family,
                                         .application_default_harness = state.default_harness_configuration,
                                         .permission_available = std::move(available)};
  auto stored = co_await product::update_model_settings_defaults(caller->product, std::move(command));
  if (!stored) co_return api::ApiError::from(stored.error()).response();
  co_return json_answer(200, json::write_text(*stored));
}

// Proposes a model for one harness. The query is settled before the caller is checked, and the
// harness id goes to the product as it came, with no check of its form here.
boost::asio::awaitable<http::Response> default_selection(const state::ApiState& state, http::Request& request) {
  // Other keys are ignored; a missing or repeated harnessId is refused.
  auto pairs = http::query_pairs(request);
  if (!pairs) co_return pairs.error().response();
  std::optional<std::string> harness;
  for (auto& [name, value] : *pairs) {
    if (name != "harnessId") continue;
    // An earlier value means the key came twice: "harnessId=a&harnessId=b" is refused on the
    // second pass instead of b replacing a.
    if (harness) co_return http::invalid_query(http::detail::query_duplicate_field("harnessId")).response();
    harness = std::move(value);
  }
  if (!harness) co_return http::invalid_query(http::detail::query_missing_field("harnessId")).response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto proposed = co_await product::first_available_model(caller->product, std::move(*harness));
  if (!proposed) co_return api::ApiError::from(proposed.error()).response();
  // No available model is a normal outcome, not an error: the inner value is empty and the client
  // gets status 200 with the JSON text null.
  co_return json_answer(200, *proposed ? json::write_text(**proposed) : std::string("null"));
}

// Builds a full selection from a possibly partial request and returns what the product resolves it
// to. Family and provider are checked first, so the product call sees only well-formed ids for
// these two.
boost::asio::awaitable<http::Response> validate_selection(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<ValidateSelectionRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto family = product::ModelFamilyId::try_from_value(body->family_id);
  if (!family) co_return api::catalog_error(family.error()).response();
  // Stands in when the client names no provider. It runs through the same check as a client's id,
  // so this text must remain a valid stable id, or each request without providerId would be
  // refused.
  std::string provider = body->provider_id.value_or("family-selection");
  if (auto valid = product::validate_stable_id(provider, "providerId"); !valid) {
    co_return api::catalog_error(valid.error()).response();
  }
  // The provider string is moved into the selection, so it may be used only by the check above.
  product::InteractionModelSelection selection{.family_id = *family,
                                               .provider_id = product::ProviderId(std::move(provider)),
                                               .model_id = body->model_id.value_or("")};
  auto resolved =
      co_await product::resolve_model_selection(caller->product, std::move(body->harness_id), std::move(selection));
  if (!resolved) co_return api::ApiError::from(resolved.error()).response();
  co_return json_answer(200, json::write_text(*resolved));
}

}  // namespace

// Four routes serve the interface through read or write callers; the last, under /api/internal, is
// the publisher's and shares its path with the PUT in add_provider_routes.
void add_settings_view_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "GET", .path = "/api/model-settings", .handler = get});
  routes.push_back({.method = "PUT", .path = "/api/model-settings/defaults", .handler = update_defaults});
  routes.push_back({.method = "GET", .path = "/api/model-selection/default", .handler = default_selection});
  routes.push_back({.method = "POST", .path = "/api/model-selection/validate", .handler = validate_selection});
  routes.push_back({.method = "GET", .path = "/api/internal/provider-definitions", .handler = provider_definitions});
}

}  // namespace vostrek::app_server::routes::model_settings
