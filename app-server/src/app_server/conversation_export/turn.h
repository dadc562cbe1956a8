#pragma once
// One exported interaction: its text, origin, completion receipt, contexts,
// submitted inputs and, when its run was accepted, its accepted view. The
// import keeps the whole turn as compact JSON text in this form and reads
// it back, so a bare turn object is a complete value. Unknown keys are
// skipped; "acceptedView" is always written, null when there is none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/accepted_view.h"
#include "app_server/conversation_export/completion_receipt.h"
#include "app_server/conversation_export/input_records.h"
#include "app_server/conversation_export/interaction_context.h"
#include "app_server/conversation_export/turn_origin.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

struct ConversationExportTurn {
  std::string id;
  std::uint32_t sequence = 0;
  std::string created_at;
  std::string text;  // may be empty or blank
  std::optional<std::string> interaction_node_id;
  ExportTurnOrigin origin;
  ExportCompletionReceipt completion;
  std::vector<ExportInteractionContext> contexts;
  std::vector<ExportSubmittedInput> submitted_inputs;
  std::optional<ExportAcceptedView> accepted_view;

  friend bool operator==(const ConversationExportTurn&, const ConversationExportTurn&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ConversationExportTurn> {
  using T = app_server::conversation_export::ConversationExportTurn;
  static constexpr std::string_view name = "ConversationExportTurn";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("sequence", &T::sequence),
      json::required("createdAt", &T::created_at), json::required("text", &T::text),
      json::optional("interactionNodeId", &T::interaction_node_id, json::omit), json::required("origin", &T::origin),
      json::required("completion", &T::completion), json::defaulted("contexts", &T::contexts, json::omit),
      json::defaulted("submittedInputs", &T::submitted_inputs, json::omit),
      json::optional("acceptedView", &T::accepted_view));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
