// Provider onboarding: the projection, the status and the two completions.
#include <optional>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/models/onboarding.h"
#include "app_server/routes/model_settings/member_requests.h"
#include "app_server/routes/model_settings/model_settings_routes.h"
#include "app_server/routes/model_settings/permission_availability.h"
#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/json/union.h"

namespace vostrek::app_server::routes::model_settings {

// Names a family by its raw number, which family_intent must turn into a ModelFamilyId before the
// product sees it.
struct ExistingFamilyRequest {
  std::int64_t family_id = 0;
};
struct ManagedFamilyRequest {
  std::string policy_id;
  std::uint32_t policy_version = 0;
};
struct CreateFamilyRequest {
  std::string name;
  std::vector<MemberRequest> members;
};
using OnboardingFamilyRequest = std::variant<ExistingFamilyRequest, ManagedFamilyRequest, CreateFamilyRequest>;

// A default-built family would hold ExistingFamilyRequest with id 0, the variant's first
// alternative; the Shape below makes "family" required so that this default does not pass for a
// client's choice.
struct CompleteProviderOnboardingRequest {
  std::string provider_id;
  std::string harness_id;
  std::string expected_projection_revision;
  OnboardingFamilyRequest family;
};

struct CompleteDefaultOnboardingRequest {
  std::string provider_id;
};

}  // namespace vostrek::app_server::routes::model_settings

namespace vostrek::json {

template <>
struct Shape<app_server::routes::model_settings::ExistingFamilyRequest> {
  using T = app_server::routes::model_settings::ExistingFamilyRequest;
  static constexpr std::string_view name = "ExistingFamilyRequest";
  static constexpr auto members = json::members(json::required("familyId", &T::family_id));
};

template <>
struct Shape<app_server::routes::model_settings::ManagedFamilyRequest> {
  using T = app_server::routes::model_settings::ManagedFamilyRequest;
  static constexpr std::string_view name = "ManagedFamilyRequest";
  static constexpr auto members =
      json::members(json::required("policyId", &T::policy_id), json::required("policyVersion", &T::policy_version));
};

template <>
struct Shape<app_server::routes::model_settings::CreateFamilyRequest> {
  using T = app_server::routes::model_settings::CreateFamilyRequest;
  static constexpr std::string_view name = "CreateFamilyRequest";
  // The list itself is required, though each member in it may leave out its roles, as the Shape of
  // MemberRequest allows.
  static constexpr auto members =
      json::members(json::required("name", &T::name), json::required("members", &T::members));
};

template <>
struct Tagged<app_server::routes::model_settings::OnboardingFamilyRequest> {
  static constexpr std::string_view name = "ProviderOnboardingFamilyRequest";
  static constexpr std::string_view tag = "kind";
  // These stand in the same order as the alternatives of OnboardingFamilyRequest: "managed" is at
  // index 1, as ManagedFamilyRequest is. Reordering one list without the other would pair a kind
  // with the wrong struct.
  static constexpr std::string_view variants[] = {"existing", "managed", "create"};
};

template <>
struct Shape<app_server::routes::model_settings::CompleteProviderOnboardingRequest> {
  using T = app_server::routes::model_settings::CompleteProviderOnboardingRequest;
  static constexpr std::string_view name = "CompleteProviderOnboardingRequest";
  static constexpr auto members =
      json::members(json::required("providerId", &T::provider_id), json::required("harnessId", &T::harness_id),
                    json::required("expectedProjectionRevision", &T::expected_projection_revision),
                    json::required("family", &T::family));
};

template <>
struct Shape<app_server::routes::model_settings::CompleteDefaultOnboardingRequest> {
  using T = app_server::routes::model_settings::CompleteDefaultOnboardingRequest;
  static constexpr std::string_view name = "CompleteDefaultOnboardingRequest";
  static constexpr auto members = json::members(json::required("providerId", &T::provider_id));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::model_settings {

namespace {

// Maps the wire variant to the product's intent, one branch for each alternative. The request is
// taken by value so that its strings and member list can be moved out. The existing branch fails
// on a number ModelFamilyId refuses and the create branch on a refused member; the managed branch
// passes its policy through as given.
std::expected<product::ProviderOnboardingFamilyIntent, api::ApiError> family_intent(OnboardingFamilyRequest request) {
  if (auto* existing = std::get_if<ExistingFamilyRequest>(&request)) {
    auto id = product::ModelFamilyId::try_from_value(existing->family_id);
    if (!id) return std::unexpected(api::catalog_error(id.error()));
    return product::ExistingOnboardingFamily{*id};
  }
  if (auto* managed = std::get_if<ManagedFamilyRequest>(&request)) {
    return product::ManagedOnboardingFamily{.policy_id = std::move(managed->policy_id),
                                            .policy_version = managed->policy_version};
  }
  // The two branches above have returned for the other alternatives, so this get finds the last
  // one. A fourth alternative would need its own branch before this line, or std::get would throw.
  auto& created = std::get<CreateFamilyRequest>(request);
  auto mapped = members(std::move(created.members));
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return product::NewOnboardingFamily{.name = std::move(created.name), .members = std::move(*mapped)};
}

// Wraps the catalog's check so that the three handlers taking a provider id refuse a bad one with
// the same field name and error form.
std::expected<void, api::ApiError> check_provider_id(std::string_view provider_id) {
  if (auto valid = product::validate_stable_id(provider_id, "providerId"); !valid) {
    return std::unexpected(api::catalog_error(valid.error()));
  }
  return {};
}

// Passes through query, caller, permitted harnesses and provider id in that order, and the first
// failure ends the request. The product then gets the set of harnesses the user could run along
// with the configured default harness.
boost::asio::awaitable<http::Response> provider_onboarding_projection(const state::ApiState& state,
                                                                      http::Request& request) {
  // Other keys are ignored; a missing or repeated providerId is refused.
  auto pairs = http::query_pairs(request);
  if (!pairs) co_return pairs.error().response();
  // The optional tells an absent key from an empty value: "providerId=" counts as present here and
  // is left for check_provider_id to judge.
  std::optional<std::string> provider;
  for (auto& [name, value] : *pairs) {
    if (name != "providerId") continue;
    // Tested before the assignment, so for "providerId=a&providerId=b" the first pass stores a and
    // the second finds it set and refuses, instead of letting b win.
    if (provider) co_return http::invalid_query(http::detail::query_duplicate_field("providerId")).response();
    provider = std::move(value);
  }
  if (!provider) co_return http::invalid_query(http::detail::query_missing_field("providerId")).response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Reads the model settings afresh, so this can fail as a product call does. A missing runtime
  // client is no failure: the set is then empty and the request goes on.
  auto permitted = co_await permission_available_harnesses(state, caller->product);
  if (!permitted) co_return permitted.error().response();
  // Has to come before the next call, which moves the provider string away.
  if (auto valid = check_provider_id(*provider); !valid) co_return valid.error().response();
  auto projection = co_await product::provider_onboarding_projection(
      caller->product, std::move(*provider), std::move(*permitted), state.default_harness_configuration);
  if (!projection) co_return api::ApiError::from(projection.error()).response();
  co_return http::Response::json_text(200, json::write_text(*projection));
}

// Unlike the projection, this concerns no single provider: it takes no query and hands the product
// just the caller and the permitted harnesses.
boost::asio::awaitable<http::Response> provider_onboarding_status(const state::ApiState& state,
                                                                  http::Request& request) {
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto permitted = co_await permission_available_harnesses(state, caller->product);
  if (!permitted) co_return permitted.error().response();
  auto status = co_await product::provider_onboarding_status(caller->product, std::move(*permitted));
  if (!status) co_return api::ApiError::from(status.error()).response();
  co_return http::Response::json_text(200, json::write_text(*status));
}

// Completes onboarding for a provider, a harness and a family chosen by the client. The family is
// settled before the harnesses are read, so a refused family costs no settings read, while the
// provider id is checked after it.
boost::asio::awaitable<http::Response> complete_provider_onboarding(const state::ApiState& state,
                                                                    http::Request& request) {
  auto body = http::read_json_body<CompleteProviderOnboardingRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Only the family is moved out of the body here; the provider id, harness id and revision stay
  // intact for the steps below.
  auto family = family_intent(std::move(body->family));
  if (!family) co_return family.error().response();
  auto permitted = co_await permission_available_harnesses(state, caller->product);
  if (!permitted) co_return permitted.error().response();
  if (auto valid = check_provider_id(body->provider_id); !valid) co_return valid.error().response();
  // The projection revision goes along as the client sent it. Nothing here compares it, so a
  // refusal over it can come only from the product call.
  product::CompleteProviderOnboardingCommand command{
      .provider_id = std::move(body->provider_id),
      .harness_id = std::move(body->harness_id),
      .expected_projection_revision = std::move(body->expected_projection_revision),
      .family = std::move(*family)};
  auto completion = co_await product::complete_provider_onboarding(
      caller->product, std::move(command), std::move(*permitted), state.default_harness_configuration);
  if (!completion) co_return api::ApiError::from(completion.error()).response();
  co_return http::Response::json_text(200, json::write_text(*completion));
}

// The shorter completion: the client names a provider and nothing else, and the product gets the
// permitted harnesses and the configured default in place of a chosen harness and family.
boost::asio::awaitable<http::Response> complete_default_onboarding(const state::ApiState& state,
                                                                   http::Request& request) {
  auto body = http::read_json_body<CompleteDefaultOnboardingRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto permitted = co_await permission_available_harnesses(state, caller->product);
  if (!permitted) co_return permitted.error().response();
  if (auto valid = check_provider_id(body->provider_id); !valid) co_return valid.error().response();
  auto completion = co_await product::complete_default_provider_onboarding(
      caller->product, std::move(body->provider_id), std::move(*permitted), state.default_harness_configuration);
  if (!completion) co_return api::ApiError::from(completion.error()).response();
  // The result has two layers. The outer one, checked above, holds an error; the inner one may be
  // empty without being an error, and is then answered with status 200 and the JSON text null, so
  // clients must be ready for null.
  co_return http::Response::json_text(200, *completion ? json::write_text(**completion) : std::string("null"));
}

}  // namespace

// The handlers are local to this file, so this table is where they meet their paths; the two GET
// routes use the read caller and the two POST routes the write caller.
void add_onboarding_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back(
      {.method = "GET", .path = "/api/provider-onboarding/projection", .handler = provider_onboarding_projection});
  routes.push_back({.method = "GET", .path = "/api/provider-onboarding/status", .handler = provider_onboarding_status});
  routes.push_back(
      {.method = "POST", .path = "/api/provider-onboarding/complete", .handler = complete_provider_onboarding});
  routes.push_back(
      {.method = "POST", .path = "/api/provider-onboarding/default", .handler = complete_default_onboarding});
}

}  // namespace vostrek::app_server::routes::model_settings
