#pragma once
// A message sent into a thread, from its checks to its run: the thread and
// its composer draft, an input operator's restrictions, the model selection,
// the canonical snapshots of the contexts it points at, the stored
// interaction (idempotent under an input identity) and the start of its run.
//
//   auto sent = co_await runs::send_message(start, sender, thread_id, std::move(request));
//   if (!sent) co_return api::ApiError::from(sent.error()).response();
//
// A send that carries contexts never shows the client an unexpected
// failure: it is logged and answered 500 "Vostrek could not send this
// message. Your draft was preserved.". An identified send whose start fails
// with a client's refusal (or that consumed confirmations) before its graph
// binding is deleted again, so it can be resent with the same identity.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/interaction_context_intent.h"
#include "app_server/records/product_records.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_error.h"
#include "graph/model/input_action.h"
#include "graph/model/interaction_input.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

inline constexpr std::string_view draft_preserved = "Vostrek could not send this message. Your draft was preserved.";

// The provider a selection names when it names only its family.
inline constexpr std::string_view family_selection_placeholder() { return "family-selection"; }

// {"familyId", "providerId", "modelId"} as sent.
struct ModelSelectionRequest {
  std::int64_t family_id = 0;
  std::string provider_id = std::string(family_selection_placeholder());
  std::string model_id;

  friend bool operator==(const ModelSelectionRequest&, const ModelSelectionRequest&) = default;
};

// A context as sent: its ids are checked positive one context at a time,
// just before its snapshot is asked for.
struct ContextTargetRequest {
  std::int64_t node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;

  friend bool operator==(const ContextTargetRequest&, const ContextTargetRequest&) = default;
};
struct ContextIntentRequest {
  ContextTargetRequest target;
  std::vector<std::string> annotations;

  friend bool operator==(const ContextIntentRequest&, const ContextIntentRequest&) = default;
};

// The body of a send.
struct MessageSend {
  std::string text;
  std::optional<std::string> input_id;
  std::vector<ContextIntentRequest> contexts;
  std::vector<std::string> context_confirmation_ids;
  std::optional<std::int64_t> input_draft_revision;
  std::optional<ModelSelectionRequest> model_selection;

  friend bool operator==(const MessageSend&, const MessageSend&) = default;
};

// Who sends: the desktop (no scope), or an input operator with the
// occurrences its session covers.
struct MessageSender {
  std::optional<std::vector<graph::PresentingInputOccurrence>> operator_scope;
};

// "familyId" at least 1 ("model_family_id_invalid" "familyId must be a
// positive integer") and a stable "providerId"; "modelId" as it is. Both
// refusals are the catalog's.
RunResult<product::InteractionModelSelection> interaction_model_selection_try_from(
    const ModelSelectionRequest& request);

// The contexts as stored, their ids checked positive by then.
std::vector<product::InteractionContextIntent> context_intents(const std::vector<ContextIntentRequest>& contexts);

// One accepted snapshot per context, in order, each asked of the graph
// server under its 5 s limit; none asked without contexts.
[[nodiscard]] async::Awaitable<RunResult<std::vector<graph::InteractionInputNode>>> canonical_context_snapshots(
    const RunStart& start, std::span<const ContextIntentRequest> contexts);

// A client's refusal unchanged; anything else logged and answered as the
// preserved draft.
RunError context_snapshot_api_error(RunError error);

// The send of a message after its sender's authorization.
[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> send_message(RunStart start, MessageSender sender,
                                                                             product::ThreadId thread_id,
                                                                             MessageSend request);

}  // namespace vostrek::app_server::runs
