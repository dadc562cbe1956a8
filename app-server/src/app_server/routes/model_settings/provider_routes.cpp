// The publishers' routes for provider definitions and catalogs.
#include <optional>
#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/models/provider_catalogs.h"
#include "app_server/routes/model_settings/model_settings_routes.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::model_settings {

// Both parts are required by the Shape below, so a definition cannot arrive here without its
// catalog.
struct StagedProviderRequest {
  product::ProviderDefinition definition;
  product::ProviderCatalogSnapshot catalog;
};

// The publication's own members; the snapshot's stand beside them.
struct PublicationMembers {
  std::int64_t connection_generation = 0;
  std::optional<product::ProviderConnectionEvent> connection_event;
};

}  // namespace vostrek::app_server::routes::model_settings

namespace vostrek::json {

template <>
struct Shape<app_server::routes::model_settings::StagedProviderRequest> {
  using T = app_server::routes::model_settings::StagedProviderRequest;
  static constexpr std::string_view name = "StagedProviderRequest";
  static constexpr auto members =
      json::members(json::required("definition", &T::definition), json::required("catalog", &T::catalog));
};

template <>
struct Shape<app_server::routes::model_settings::PublicationMembers> {
  using T = app_server::routes::model_settings::PublicationMembers;
  // Carries the name of the whole request, although this struct holds just two of its fields:
  // PublishRequest joins them with the snapshot.
  static constexpr std::string_view name = "PublishProviderCatalogRequest";
  // A body without connectionEvent is accepted and leaves the optional empty, whereas the
  // generation must be given.
  static constexpr auto members = json::members(json::required("connectionGeneration", &T::connection_generation),
                                                json::optional("connectionEvent", &T::connection_event));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::model_settings {

namespace {

using PublishRequest = product::WithCatalogSnapshot<PublicationMembers>;

// Takes a bare JSON array of definitions and hands it over in one product call. Nothing is checked
// or applied entry by entry here, so the answer is one success or one error for the whole list.
boost::asio::awaitable<http::Response> sync_provider_definitions(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<std::vector<product::ProviderDefinition>>(request);
  if (!body) co_return body.error().response();
  auto caller = api::publisher_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto done = co_await product::sync_provider_definitions(caller->product, std::move(*body));
  if (!done) co_return api::ApiError::from(done.error()).response();
  co_return http::Response::empty(204);
}

// Hands definition and catalog to the product in a single call, so this handler has no state
// between the two to undo when the call fails.
boost::asio::awaitable<http::Response> create_provider_with_catalog(const state::ApiState& state,
                                                                    http::Request& request) {
  auto body = http::read_json_body<StagedProviderRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::publisher_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto done = co_await product::create_provider_with_catalog(caller->product, std::move(body->definition),
                                                             std::move(body->catalog));
  if (!done) co_return api::ApiError::from(done.error()).response();
  // Answers 201 where the two PUT handlers of this file answer 204; the body is empty here as
  // well.
  co_return http::Response::empty(201);
}

// Splits the parsed request back into what the product expects: body->own holds the generation and
// the event, body->snapshot the catalog, and all three go into one flat publication.
boost::asio::awaitable<http::Response> publish_provider_catalog(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<PublishRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::publisher_caller(state, request);
  if (!caller) co_return caller.error().response();
  // The generation and the event are copied while the snapshot is moved, so body->snapshot must
  // not be read after this.
  product::ProviderCatalogPublication publication{.connection_generation = body->own.connection_generation,
                                                  .connection_event = body->own.connection_event,
                                                  .snapshot = std::move(body->snapshot)};
  auto done = co_await product::publish_provider_catalog(caller->product, std::move(publication));
  if (!done) co_return api::ApiError::from(done.error()).response();
  co_return http::Response::empty(204);
}

}  // namespace

// The first path also has a GET route, added by add_settings_view_routes; the two entries differ
// by method and must keep the same path to stay one resource.
void add_provider_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back(
      {.method = "PUT", .path = "/api/internal/provider-definitions", .handler = sync_provider_definitions});
  routes.push_back(
      {.method = "POST", .path = "/api/internal/provider-definitions/staged", .handler = create_provider_with_catalog});
  routes.push_back({.method = "PUT", .path = "/api/internal/provider-catalog", .handler = publish_provider_catalog});
}

}  // namespace vostrek::app_server::routes::model_settings
