/*
 * Gives the thread handlers their JSON tables: request bodies are parsed through them, and the
 * folder and destination answers are written through them with `json::write_text`. A source that
 * reads or writes one of these types has to include this header so that the `Shape` specialisation
 * is visible where the JSON functions are instantiated. Request tables mix required and optional
 * members, while the answer tables have required ones only.
 */
#pragma once
// The JSON records of the thread routes: the archive body, the creation
// body's table (its record is the product's) and the destination answer,
// members in the order they are written.
#include <cstdint>
#include <optional>
#include <string>

#include "app_server/product/threads/interaction_views.h"
#include "app_server/product/threads/thread_creation_request.h"
#include "app_server/product/threads/thread_reads.h"
#include "app_server/records/checkout.h"
#include "support/json/shape.h"

namespace vostrek::app_server::routes::threads {

// POST /api/threads/{id}/archive; other members are ignored.
struct ArchiveRequest {
  bool archived = false;
};

}  // namespace vostrek::app_server::routes::threads

namespace vostrek::json {

template <>
struct Shape<app_server::routes::threads::ArchiveRequest> {
  using T = app_server::routes::threads::ArchiveRequest;
  static constexpr std::string_view name = "ArchiveRequest";
  // Being required, an empty object is refused; the field's initial false never stands in for a
  // missing member and so cannot unarchive a thread by accident.
  static constexpr auto members = json::members(json::required("archived", &T::archived));
};

// The product's own selection type, separate from the one in `runs` that the send route parses
// under the same name. Here an absent provider stays absent, whereas the send route's table fills
// in a placeholder, so the two tables are not interchangeable.
template <>
struct Shape<app_server::product::ModelSelectionRequest> {
  using T = app_server::product::ModelSelectionRequest;
  static constexpr std::string_view name = "ModelSelectionRequest";
  static constexpr auto members =
      json::members(json::optional("providerId", &T::provider_id), json::optional("modelId", &T::model_id),
                    json::required("familyId", &T::family_id));
};

template <>
struct Shape<app_server::product::CreateThreadRequest> {
  using T = app_server::product::CreateThreadRequest;
  static constexpr std::string_view name = "CreateThreadRequest";
  // Only "initialMessage" has to be present. Because "creationRequestId" is optional, a client
  // that wants a repeated request recognised must send one. "modelSelection" is parsed through the
  // table above, so if it is given it must name a family.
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
  // The record name differs from the C++ type, here and in the destination table below.
  static constexpr std::string_view name = "ArtifactFolderResponse";
  static constexpr auto members = json::members(json::required("folder", &T::folder),
                                                json::required("permissionProfileId", &T::permission_profile_id));
};

template <>
struct Shape<app_server::product::ActionDestination> {
  using T = app_server::product::ActionDestination;
  static constexpr std::string_view name = "ActionDestinationResponse";
  // Reordering these entries changes the text clients receive: "actionId" comes first and
  // "rootLayerId" last.
  static constexpr auto members = json::members(
      json::required("actionId", &T::action_id), json::required("actionKind", &T::action_kind),
      json::required("targetLayerId", &T::target_layer_id), json::required("threadId", &T::thread_id),
      json::required("interactionId", &T::interaction_id), json::required("rootLayerId", &T::root_layer_id));
};

}  // namespace vostrek::json
