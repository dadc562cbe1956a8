#include "app_server/routes/threads/thread_creation_route.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/run_start.h"
#include "app_server/product/models/model_catalog.h"
#include "app_server/product/threads/thread_creation.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/routes/threads/thread_route_records.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_error.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::routes::threads {

namespace {

using http::Request;
using http::Response;

std::expected<product::InteractionModelSelection, api::ApiError> creation_model_selection(
    const ModelSelectionRequest& request) {
  auto family = product::ModelFamilyId::try_from_value(request.family_id);
  if (!family) return std::unexpected(api::catalog_error(family.error()));
  const std::string provider = request.provider_id.value_or("family-selection");
  if (auto valid = product::validate_stable_id(provider, "providerId"); !valid) {
    return std::unexpected(api::catalog_error(valid.error()));
  }
  return product::InteractionModelSelection{
      .family_id = *family, .provider_id = product::ProviderId(provider), .model_id = request.model_id.value_or("")};
}

// Starts the first message's run through the run road's admission; a
// client's refusal is recorded on the message only when no creation
// request id lets a replay start it again.
boost::asio::awaitable<std::expected<void, api::ApiError>> start_first_interaction(const state::ApiState& state,
                                                                                   product::Thread thread,
                                                                                   product::Interaction interaction,
                                                                                   bool replayable) {
  auto starting =
      runs::start_interaction(api::run_start(state), std::move(thread), std::move(interaction), !replayable);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(api::ApiError::from(started.error()));
  co_return std::expected<void, api::ApiError>();
}

}  // namespace

std::expected<std::string, api::ApiError> selected_harness_configuration(
    const state::ApiState& state, const std::optional<std::string>& harness_id,
    const std::optional<std::string>& harness_configuration_name) {
  if (harness_configuration_name && !state.allow_harness_override) {
    return std::unexpected(api::ApiError::invalid("harness configuration overrides are unavailable in Vostrek"));
  }
  const std::string name = harness_id                   ? *harness_id
                           : harness_configuration_name ? *harness_configuration_name
                                                        : state.default_harness_configuration;
  if (harness_id && harness_configuration_name && *harness_id != *harness_configuration_name) {
    return std::unexpected(
        api::ApiError::invalid("harnessId and harnessConfigurationName must identify the same harness"));
  }
  if (text::trim_white_space(name).empty()) {
    return std::unexpected(api::ApiError::invalid("harnessConfigurationName must be non-empty"));
  }
  if (state.runtime_client && !runtime::has_configuration(*state.runtime_client, name)) {
    return std::unexpected(api::ApiError::invalid("unknown harness configuration: " + name));
  }
  return name;
}

std::expected<std::string, api::ApiError> selected_permission_profile(
    const state::ApiState& state, const std::string& configuration_name,
    const std::optional<std::string>& permission_profile_id) {
  const std::string id = permission_profile_id.value_or(state.permission_catalog.default_profile());
  if (text::trim_white_space(id).empty()) {
    return std::unexpected(api::ApiError::invalid("permissionProfileId must be non-empty"));
  }
  std::expected<const permissions::PermissionProfile*, permissions::PermissionError> profile =
      state.permission_catalog.profile(id);
  if (state.runtime_client) {
    auto bindings = runtime::permission_bindings(*state.runtime_client, configuration_name);
    if (!bindings) return std::unexpected(api::ApiError::from(bindings.error()));
    profile = state.permission_catalog.resolve(bindings->value(), id);
  }
  if (!profile) return std::unexpected(api::ApiError::from(profile.error()));
  return (*profile)->id;
}

boost::asio::awaitable<Response> create(const state::ApiState& state, Request& request) {
  auto body = http::read_json_body<CreateThreadRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (body->project_id && *body->project_id < 1) {
    co_return api::ApiError::invalid("project id must be a positive integer").response();
  }
  auto configuration = selected_harness_configuration(state, body->harness_id, body->harness_configuration_name);
  if (!configuration) co_return configuration.error().response();
  std::optional<product::InteractionModelSelection> selection;
  if (body->model_selection) {
    auto converted = creation_model_selection(*body->model_selection);
    if (!converted) co_return converted.error().response();
    selection = std::move(*converted);
  }
  auto profile = selected_permission_profile(state, *configuration, body->permission_profile_id);
  if (!profile) co_return profile.error().response();

  bool configuration_model = false;
  if (state.allow_harness_override && body->harness_configuration_name) {
    configuration_model = true;
  } else if (state.allow_harness_override) {
    auto uses = co_await product::harness_uses_configuration_model(caller->product, *configuration);
    if (!uses) co_return api::ApiError::from(uses.error()).response();
    configuration_model = *uses;
  }
  std::optional<std::string> presentation_key;
  if (caller->runtime != nullptr && caller->runtime->personal_presentation_supported) {
    auto key = runtime::personal_presentation_version_key(*caller->runtime, *configuration);
    if (!key) co_return api::ApiError::from(key.error()).response();
    presentation_key = std::move(*key);
  }
  if (selection) {
    auto valid = co_await product::validate_interaction_model_selection(caller->product, *configuration, *selection);
    if (!valid) co_return api::ApiError::from(valid.error()).response();
  }

  product::CreateThreadCommand command{.project_id = body->project_id,
                                       .initial_message = std::move(body->initial_message),
                                       .title = std::move(body->title),
                                       .harness_configuration_name = *configuration,
                                       .permission_profile_id = *profile,
                                       .model_selection = selection,
                                       .required_provider_adapter_id = std::move(body->required_provider_adapter_id),
                                       .personal_presentation_version_key = std::move(presentation_key),
                                       .icon_selection_eligible = !state.eval_mode,
                                       .harness_uses_configuration_model = configuration_model};
  auto creating = product::create_thread_with_expected_checkout(caller->product, std::move(command),
                                                                std::move(body->working_directory),
                                                                body->creation_request_id, body->expected_checkout);
  auto created = co_await std::move(creating);
  if (!created) co_return api::ApiError::from(created.error()).response();

  auto reading = product::first_message_to_start(caller->product, *created);
  auto first = co_await std::move(reading);
  if (!first) co_return api::ApiError::from(first.error()).response();
  const unsigned status = created->created ? 201 : 200;
  if (created->created || first->completion_status == product::RunStatus::not_started) {
    if (body->expected_checkout) {
      auto verifying = product::verify_thread_checkout(caller->product, created->thread, *body->expected_checkout);
      auto verified = co_await std::move(verifying);
      if (!verified) co_return api::ApiError::from(verified.error()).response();
    }
    auto starting =
        start_first_interaction(state, created->thread, std::move(*first), body->creation_request_id.has_value());
    auto started = co_await std::move(starting);
    if (!started) co_return started.error().response();
  }
  auto view =
      product::ThreadViewResponse{.thread = product::ThreadResponse::from(std::move(created->thread)), .active = true};
  co_return Response::json_text(status, product::write_json(view));
}

}  // namespace vostrek::app_server::routes::threads
