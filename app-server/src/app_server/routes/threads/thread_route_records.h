#pragma once
// The JSON records of the thread routes: the archive and creation bodies
// and the destination answer, members in the order they are written.
#include <cstdint>
#include <optional>
#include <string>

#include "app_server/product/threads/interaction_views.h"
#include "app_server/product/threads/thread_reads.h"
#include "app_server/records/checkout.h"
#include "support/json/shape.h"

namespace vostrek::app_server::routes::threads {

// POST /api/threads/{id}/archive; other members are ignored.
struct ArchiveRequest {
  bool archived = false;
};

// {"providerId", "modelId", "familyId"}; a missing provider is a family
// selection.
struct ModelSelectionRequest {
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::int64_t family_id = 0;
};

// POST /api/threads; null counts as absent for every optional member.
struct CreateThreadRequest {
  std::optional<std::string> required_provider_adapter_id;
  std::optional<std::string> title;
  std::optional<std::int64_t> project_id;
  std::string initial_message;
  std::optional<std::string> working_directory;
  std::optional<std::string> creation_request_id;
  std::optional<product::ExpectedCheckout> expected_checkout;
  std::optional<std::string> harness_id;
  std::optional<std::string> harness_configuration_name;
  std::optional<std::string> permission_profile_id;
  std::optional<ModelSelectionRequest> model_selection;
};

}  // namespace vostrek::app_server::routes::threads

namespace vostrek::json {

template <>
struct Shape<app_server::routes::threads::ArchiveRequest> {
  using T = app_server::routes::threads::ArchiveRequest;
  static constexpr std::string_view name = "ArchiveRequest";
  static constexpr auto members = json::members(json::required("archived", &T::archived));
};

template <>
struct Shape<app_server::routes::threads::ModelSelectionRequest> {
  using T = app_server::routes::threads::ModelSelectionRequest;
  static constexpr std::string_view name = "ModelSelectionRequest";
  static constexpr auto members =
      json::members(json::optional("providerId", &T::provider_id), json::optional("modelId", &T::model_id),
                    json::required("familyId", &T::family_id));
};

template <>
struct Shape<app_server::routes::threads::CreateThreadRequest> {
  using T = app_server::routes::threads::CreateThreadRequest;
  static constexpr std::string_view name = "CreateThreadRequest";
  static constexpr auto members = json::members(
      json::optional("requiredProviderAdapterId", &T::required_provider_adapter_id), json::optional("title", &T::title),
      json::optional("projectId", &T::project_id), json::required("initialMessage", &T::initial_message),
      json::optional("workingDirectory", &T::working_directory),
      json::optional("creationRequestId", &T::creation_request_id),
      json::optional("expectedCheckout", &T::expected_checkout), json::optional("harnessId", &T::harness_id),
      json::optional("harnessConfigurationName", &T::harness_configuration_name),
      json::optional("permissionProfileId", &T::permission_profile_id),
      json::optional("modelSelection", &T::model_selection));
};

template <>
struct Shape<app_server::product::ArtifactFolder> {
  using T = app_server::product::ArtifactFolder;
  static constexpr std::string_view name = "ArtifactFolderResponse";
  static constexpr auto members = json::members(json::required("folder", &T::folder),
                                                json::required("permissionProfileId", &T::permission_profile_id));
};

template <>
struct Shape<app_server::product::ActionDestination> {
  using T = app_server::product::ActionDestination;
  static constexpr std::string_view name = "ActionDestinationResponse";
  static constexpr auto members = json::members(
      json::required("actionId", &T::action_id), json::required("actionKind", &T::action_kind),
      json::required("targetLayerId", &T::target_layer_id), json::required("threadId", &T::thread_id),
      json::required("interactionId", &T::interaction_id), json::required("rootLayerId", &T::root_layer_id));
};

}  // namespace vostrek::json
