#pragma once
// Thread creation: the request as the route resolved it (harness,
// permission profile, presentation version) and the answer, the thread
// with whether this call made it.
//
//   auto created = co_await product::create_thread_with_expected_checkout(
//       service, std::move(command), working_directory, creation_request_id, expected_checkout);
//   if (created && created->created) start_first_run(created->thread);
#include <optional>
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/checkout.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::product {

class ProductService;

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

// Creates a thread with its first message, idempotently per creation
// request id: the same id with the same payload answers the thread made
// the first time (`created` false); with another payload it is the store's
// ThreadCreationConflict. The folder, checkout and model selection are
// checked afresh on every call, a replay included; nothing is written
// before the one write that inserts the thread.
async::Awaitable<ProductResult<CreatedThread>> create_thread_with_expected_checkout(
    const ProductService& service, CreateThreadCommand command, std::optional<std::string> working_directory,
    std::optional<std::string> creation_request_id, std::optional<ExpectedCheckout> expected_checkout);

// The thread's first message as a start decision reads it; on a replay,
// first returned to "not_started" when it failed before anything ran (no
// graph node, no attempt). NotFound "interaction <id>" when it is gone.
async::Awaitable<ProductResult<Interaction>> first_message_to_start(const ProductService& service,
                                                                    const CreatedThread& created);
// The thread's folder still stands on the checkout the user confirmed:
// InvalidInput without a folder or without the two identifying members,
// else the checkout comparison's CheckoutChanged.
async::Awaitable<ProductResult<void>> verify_thread_checkout(const ProductService& service, const Thread& thread,
                                                             ExpectedCheckout expected);

}  // namespace vostrek::app_server::product
