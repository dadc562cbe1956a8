#pragma once
// POST /api/threads below its route: the request as read, the checks that
// turn it into a creation command (harness configuration, permission
// profile, model selection, the configuration-model flag, the presentation
// version key), and the creation with its start decision.
//
//   auto resolving = product::resolve_thread_creation(service, settings, std::move(request));
//   auto command = co_await std::move(resolving);                   // nothing written yet
//   auto creating = product::create_requested_thread(service, std::move(*command));
//   auto created = co_await std::move(creating);
//   if (created && created->first_to_start) start_run(created->thread, *created->first_to_start);
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/product/threads/thread_creation.h"
#include "app_server/records/checkout.h"
#include "app_server/records/permissions/permission_catalog.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

// {"providerId", "modelId", "familyId"}; a missing provider is a family
// selection.
struct ModelSelectionRequest {
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::int64_t family_id = 0;
};

// The body of POST /api/threads; null counts as absent for every optional
// member.
struct CreateThreadRequest {
  std::optional<std::string> required_provider_adapter_id;
  std::optional<std::string> title;
  std::optional<std::int64_t> project_id;
  std::string initial_message;
  std::optional<std::string> working_directory;
  std::optional<std::string> creation_request_id;
  std::optional<ExpectedCheckout> expected_checkout;
  std::optional<std::string> harness_id;
  std::optional<std::string> harness_configuration_name;
  std::optional<std::string> permission_profile_id;
  std::optional<ModelSelectionRequest> model_selection;
};

// What the app server was started with, as creation reads it.
struct ThreadCreationSettings {
  const runtime::RuntimeClient* runtime = nullptr;  // none without the runtime options
  const permissions::PermissionCatalog& permission_catalog;
  std::string_view default_harness_configuration;
  bool allow_harness_override = false;
  bool eval_mode = false;
};

// A refusal before anything is written: the product's, or the permission
// catalog's with the profile it refused.
using ThreadCreationRefusal = std::variant<ProductError, permissions::PermissionError>;

// The command and what travels beside it to the write.
struct ResolvedThreadCreation {
  CreateThreadCommand command;
  std::optional<std::string> working_directory;
  std::optional<std::string> creation_request_id;
  std::optional<ExpectedCheckout> expected_checkout;
};

// The harness configuration a new thread runs under: `harness_id`, else
// the override name (only where overrides are allowed), else the default;
// two names must be byte-equal, a blank name is refused, and with the
// runtime it must be in the harness catalog. Answered as given.
ProductResult<std::string> selected_harness_configuration(const ThreadCreationSettings& settings,
                                                          const std::optional<std::string>& harness_id,
                                                          const std::optional<std::string>& harness_configuration_name);

// The catalog profile's own id for `permission_profile_id` (else the
// catalog's default), resolved against the configuration's bindings when
// the runtime is configured.
std::expected<std::string, ThreadCreationRefusal> selected_permission_profile(
    const ThreadCreationSettings& settings, const std::string& configuration_name,
    const std::optional<std::string>& permission_profile_id);

// Every check of the request, in the order its refusals are answered;
// nothing is written. The settings are taken by value: a coroutine outlives
// the temporaries of its call.
async::Awaitable<std::expected<ResolvedThreadCreation, ThreadCreationRefusal>> resolve_thread_creation(
    const ProductService& service, ThreadCreationSettings settings, CreateThreadRequest request);

// The thread and whether this call made it; the first message when its run
// is to start now: on creation, or on a replay that finds it not started.
// A request with a creation request id can be replayed, so a refused start
// is left for the replay rather than recorded on the message.
struct RequestedThread {
  Thread thread;
  bool created = false;
  std::optional<Interaction> first_to_start;
  bool replayable = false;
};

// Creates (or replays) the thread, reads its first message for the start
// decision and, before a start, checks that the folder still stands on the
// confirmed checkout.
async::Awaitable<ProductResult<RequestedThread>> create_requested_thread(const ProductService& service,
                                                                         ResolvedThreadCreation resolved);

}  // namespace vostrek::app_server::product
