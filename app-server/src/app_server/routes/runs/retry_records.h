/*
 * Maps the JSON body of a retry onto the run layer's own request type, so the route can parse
 * straight into what retry_interaction takes.
 */
#pragma once
// The body of POST /api/threads/{thread_id}/interactions/{interaction_id}/retry;
// the answer is the interaction record of the thread reads.
#include <string_view>

#include "app_server/routes/threads/interaction_records.h"
#include "app_server/runs/control/retry.h"
#include "support/json/shape.h"

namespace vostrek::json {

// The keys are the wire names and stay put when a field is renamed. A new field has to be listed
// here as well to be read from the body.
template <>
struct Shape<app_server::runs::RetryInteractionRequest> {
  using T = app_server::runs::RetryInteractionRequest;
  static constexpr std::string_view name = "RetryInteractionRequest";
  static constexpr auto members =
      json::members(json::required("attemptId", &T::attempt_id), json::required("text", &T::text),
                    json::required("inputId", &T::input_id), json::defaulted("contexts", &T::contexts),
                    json::defaulted("contextConfirmationIds", &T::context_confirmation_ids),
                    json::optional("inputDraftRevision", &T::input_draft_revision),
                    json::required("modelSelection", &T::model_selection));
};

}  // namespace vostrek::json
