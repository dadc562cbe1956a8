/*
 * Turns a create request into a checked command and then into a stored thread, with its first
 * message when that message is still to be started. `resolve_thread_creation` settles the harness
 * configuration first, because the permission profile, the model check and the presentation key
 * all depend on it, and it writes nothing. Its result goes to `create_requested_thread`, which
 * creates or replays the thread and then decides whether the first message may start. Without a
 * runtime in the settings, the checks that need one are skipped.
 */
#include "app_server/product/threads/thread_creation_request.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/models/model_catalog.h"
#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "support/async/co_try.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace {

ProductResult<InteractionModelSelection> creation_model_selection(const ModelSelectionRequest& request) {
  auto family = ModelFamilyId::try_from_value(request.family_id);
  if (!family) return std::unexpected(ProductError::catalog(std::move(family.error())));
  // Provider and model are optional in the request, but the record has a place for both. A missing
  // provider gets this fixed id, which goes through the same validation as a sent one, and a
  // missing model becomes an empty string.
  const std::string provider = request.provider_id.value_or("family-selection");
  if (auto valid = validate_stable_id(provider, "providerId"); !valid) {
    return std::unexpected(ProductError::catalog(std::move(valid.error())));
  }
  return InteractionModelSelection{
      .family_id = *family, .provider_id = ProviderId(provider), .model_id = request.model_id.value_or("")};
}

// Wraps a product error for the functions that answer with a refusal. Permission errors go into
// the refusal directly and keep their own type.
std::unexpected<ThreadCreationRefusal> refused(ProductError error) {
  return std::unexpected(ThreadCreationRefusal(std::move(error)));
}

}  // namespace

ProductResult<std::string> selected_harness_configuration(
    const ThreadCreationSettings& settings, const std::optional<std::string>& harness_id,
    const std::optional<std::string>& harness_configuration_name) {
  // Tested before anything else, so where overrides are off a configuration name is refused even
  // if it equals the harness id.
  if (harness_configuration_name && !settings.allow_harness_override) {
    return std::unexpected(ProductError::invalid_input("harness configuration overrides are unavailable in Vostrek"));
  }
  // The harness id comes first, then the configuration name, then the default. When both are sent
  // they must be equal, which the next test enforces, so the order never hides a disagreement.
  const std::string name = harness_id                   ? *harness_id
                           : harness_configuration_name ? *harness_configuration_name
                                                        : std::string(settings.default_harness_configuration);
  if (harness_id && harness_configuration_name && *harness_id != *harness_configuration_name) {
    return std::unexpected(
        ProductError::invalid_input("harnessId and harnessConfigurationName must identify the same harness"));
  }
  // Trimming serves this test only; the name is looked up and returned with its white space as
  // sent.
  if (text::trim_white_space(name).empty()) {
    return std::unexpected(ProductError::invalid_input("harnessConfigurationName must be non-empty"));
  }
  // Without a runtime there is no list of configurations to look in, and a non-blank name is
  // accepted as it is.
  if (settings.runtime != nullptr && !runtime::has_configuration(*settings.runtime, name)) {
    return std::unexpected(ProductError::invalid_input("unknown harness configuration: " + name));
  }
  return name;
}

std::expected<std::string, ThreadCreationRefusal> selected_permission_profile(
    const ThreadCreationSettings& settings, const std::string& configuration_name,
    const std::optional<std::string>& permission_profile_id) {
  // The default stands in only for an id that was not sent; one sent blank is refused below.
  const std::string id = permission_profile_id.value_or(settings.permission_catalog.default_profile());
  if (text::trim_white_space(id).empty()) {
    return refused(ProductError::invalid_input("permissionProfileId must be non-empty"));
  }
  // The catalog's own answer, final only without a runtime. It is not tested yet, because with a
  // runtime the configuration's bindings decide and their result replaces this one, error or not.
  std::expected<const permissions::PermissionProfile*, permissions::PermissionError> profile =
      settings.permission_catalog.profile(id);
  if (settings.runtime != nullptr) {
    auto bindings = runtime::permission_bindings(*settings.runtime, configuration_name);
    if (!bindings) return refused(ProductError::from(std::move(bindings.error())));
    profile = settings.permission_catalog.resolve(bindings->value(), id);
  }
  if (!profile) return std::unexpected(ThreadCreationRefusal(std::move(profile.error())));
  return (*profile)->id;
}

boost::asio::awaitable<std::expected<ResolvedThreadCreation, ThreadCreationRefusal>> resolve_thread_creation(
    const ProductService& service, ThreadCreationSettings settings, CreateThreadRequest request) {
  // Only the range is tested here; whether the project exists is found out when the thread is
  // created.
  if (request.project_id && *request.project_id < 1) {
    co_return refused(ProductError::invalid_input("project id must be a positive integer"));
  }
  auto configuration = selected_harness_configuration(settings, request.harness_id, request.harness_configuration_name);
  if (!configuration) co_return refused(std::move(configuration.error()));
  std::optional<InteractionModelSelection> selection;
  if (request.model_selection) {
    auto converted = creation_model_selection(*request.model_selection);
    if (!converted) co_return refused(std::move(converted.error()));
    selection = std::move(*converted);
  }
  auto profile = selected_permission_profile(settings, *configuration, request.permission_profile_id);
  // The error is already a refusal, so it is passed on as it is instead of going through
  // `refused`.
  if (!profile) co_return std::unexpected(std::move(profile.error()));

  // An override name runs the configuration's own model; a catalog harness
  // does when the settings show it without any model compatibility.
  bool configuration_model = false;
  // With overrides on, a sent configuration name settles it without a read, and otherwise the
  // service is asked about the harness. With overrides off it stays false, so a thread without a
  // model selection is refused wherever the service requires one.
  if (settings.allow_harness_override && request.harness_configuration_name) {
    configuration_model = true;
  } else if (settings.allow_harness_override) {
    auto uses = co_await harness_uses_configuration_model(service, *configuration);
    if (!uses) co_return refused(std::move(uses.error()));
    configuration_model = *uses;
  }
  std::optional<std::string> presentation_key;
  if (settings.runtime != nullptr && settings.runtime->personal_presentation_supported) {
    auto key = runtime::personal_presentation_version_key(*settings.runtime, *configuration);
    if (!key) co_return refused(ProductError::from(std::move(key.error())));
    presentation_key = std::move(*key);
  }
  // A missing selection passes here; thread creation decides whether it may be missing.
  if (selection) {
    auto valid = co_await validate_interaction_model_selection(service, *configuration, *selection);
    if (!valid) co_return refused(std::move(valid.error()));
  }

  // The configuration, profile and selection are moved out here, so a check that reads them has to
  // come before this point.
  CreateThreadCommand command{.project_id = request.project_id,
                              .initial_message = std::move(request.initial_message),
                              .title = std::move(request.title),
                              .harness_configuration_name = std::move(*configuration),
                              .permission_profile_id = std::move(*profile),
                              .model_selection = std::move(selection),
                              .required_provider_adapter_id = std::move(request.required_provider_adapter_id),
                              .personal_presentation_version_key = std::move(presentation_key),
                              .icon_selection_eligible = !settings.eval_mode,
                              .harness_uses_configuration_model = configuration_model};
  co_return ResolvedThreadCreation{.command = std::move(command),
                                   .working_directory = std::move(request.working_directory),
                                   .creation_request_id = std::move(request.creation_request_id),
                                   .expected_checkout = std::move(request.expected_checkout)};
}

boost::asio::awaitable<ProductResult<RequestedThread>> create_requested_thread(const ProductService& service,
                                                                               ResolvedThreadCreation resolved) {
  // The request id and the expected checkout are passed as copies because both are read again
  // below; the command and the directory are not needed any more and are moved.
  auto creating =
      create_thread_with_expected_checkout(service, std::move(resolved.command), std::move(resolved.working_directory),
                                           resolved.creation_request_id, resolved.expected_checkout);
  VOSTREK_CO_TRY(created, std::move(creating));
  VOSTREK_CO_TRY(first, first_message_to_start(service, *created));
  RequestedThread out{.thread = std::move(created->thread),
                      .created = created->created,
                      .first_to_start = {},
                      .replayable = resolved.creation_request_id.has_value()};
  // A replay whose first message has already left `not_started` answers the thread with
  // `first_to_start` empty, so the message is not started twice. The checkout is not compared in
  // that case.
  if (!out.created && first->completion_status != RunStatus::not_started) co_return out;
  // Compared again right before a start, after the insert. An error here leaves the thread stored,
  // and a repeat with the same request id and payload comes back to it.
  if (resolved.expected_checkout) {
    VOSTREK_CO_TRY(verified, verify_thread_checkout(service, out.thread, std::move(*resolved.expected_checkout)));
  }
  // Set last, so a filled `first_to_start` means that the checks above have passed.
  out.first_to_start = std::move(*first);
  co_return out;
}

}  // namespace vostrek::app_server::product
