#pragma once
// A message whose model failed before it produced anything, sent again in
// place: the same interaction under a new attempt, with the text, contexts,
// confirmations and model selection the composer now holds. The claim
// rewrites it and sets it "submitted" in one write of the store; a retry
// repeated under the same input identity claims nothing and answers false.
//
//   auto claimed = co_await runs::claim_interaction_retry(service, thread, std::move(retry));
//   if (claimed && *claimed) ...  // this request owns the run
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/product/product_error.h"
#include "app_server/records/interaction_context_intent.h"
#include "app_server/records/product_records.h"
#include "graph/model/input_action.h"
#include "graph/model/interaction_input.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::runs {

// What a retry carries, as the route checked it.
struct InteractionRetry {
  product::InteractionId interaction_id;
  std::int64_t attempt_id = 0;  // the "model_failed" attempt the user retries
  std::string text;
  std::string input_id;  // as sent; trimmed here
  std::optional<std::int64_t> input_draft_revision;
  // One per context, in order.
  std::vector<graph::InteractionInputNode> context_snapshots;
  std::vector<product::InteractionContextIntent> contexts;
  std::vector<std::string> context_confirmation_ids;
  product::InteractionModelSelection model_selection;
  // The occurrences of the draft's answers the composer may still send.
  std::vector<graph::PresentingInputOccurrence> composer_occurrences;
};

inline constexpr std::string_view retry_committed_inputs_code = "submitted_input_retry_requires_new_send";
inline constexpr std::string_view retry_committed_inputs_message =
    "Send the committed inputs again to create a new immutable root and attempt.";

// True when this call claimed the retry, false for a repetition of the
// claimed one. Committed answers the composer would carry refuse it (a
// retry never sends them; they need a new send); blank or repeated
// confirmation ids and a repetition with other confirmations are
// InvalidInput with the store's texts; every other refusal is the store's.
async::Awaitable<product::ProductResult<bool>> claim_interaction_retry(const product::ProductService& service,
                                                                       const product::Thread& thread,
                                                                       InteractionRetry retry);

}  // namespace vostrek::app_server::runs
