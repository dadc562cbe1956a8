#pragma once
// What the thread creation route hands the product service: the request as
// the route resolved it (harness, permission profile, presentation version)
// and the answer, the thread with whether this call made it.
//
//   auto created = co_await service.create_thread_with_expected_checkout(
//       std::move(command), working_directory, creation_request_id, expected_checkout);
//   if (created && created->created) start_first_run(created->thread);
#include <optional>
#include <string>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/models.h"

namespace vostrek::app_server::product {

struct CreateThreadCommand {
  std::optional<ProjectId> project_id;
  std::string initial_message;  // as sent; stored trimmed
  std::optional<std::string> title;
  std::string harness_configuration_name;
  std::string permission_profile_id;
  // {familyId, providerId, modelId} as sent; only the family steers the
  // resolution.
  std::optional<InteractionModelSelection> model_selection;
  // The only adapter a thread's runs may be restricted to is
  // "codex-subscription".
  std::optional<std::string> required_provider_adapter_id;
  std::optional<std::string> personal_presentation_version_key;
  // A run's icon proposal may later set the thread's icon.
  bool icon_selection_eligible = false;
  // The harness configuration brings its own model, so no selection is
  // needed even when one is otherwise required.
  bool harness_uses_configuration_model = false;
};

// `created` is false when an earlier call with the same creation request id
// and payload made the thread.
struct CreatedThread {
  Thread thread;
  bool created = false;
};

}  // namespace vostrek::app_server::product
