#pragma once
// One product interaction as one export turn: its text, origin, completion
// receipt, contexts, submitted inputs and accepted view. A turn of a
// published import first binds the graph's ids to the portable ids its
// record carries and checks that the graph still matches it, so exporting
// an imported conversation again reproduces its identity; any disagreement
// ends the attempt rather than writing another file.
//
// Ids are drawn in this order, and later turns continue the counters: the
// imported bindings, the closure's node, the root action, the root layer,
// the layers, the contexts, the submitted inputs, the turn's node.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/builder/turn_contexts.h"
#include "app_server/conversation_export/builder/visual_asset_collection.h"
#include "app_server/conversation_export/completion_receipt.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/records/interaction_input.h"
#include "app_server/records/product_records.h"
#include "graph/model/accepted_graph.h"

namespace vostrek::app_server::conversation_export_service {

class PortableIds;
class ProjectPathRedactor;

using SequenceByInteraction = std::unordered_map<std::int64_t, std::int64_t>;

// What the driver gathered for one interaction.
struct TurnExportInputs {
  std::span<const product::SubmittedInputEvidence> submitted_evidence;
  const ImportedTurnNumbers& imported_turn_numbers;
  const ImportedTurnView* imported = nullptr;
  const SequenceByInteraction& sequence_by_interaction;
  const ProjectPathRedactor& redactor;
  const AssociationsByNode& associations;
  std::int64_t sequence = 0;
  const graph::AcceptedGraphClosure* closure = nullptr;
  const ContextInput* context_input = nullptr;
  const product::ActionInvocation* invocation = nullptr;
  const std::optional<std::string>* settled_outcome = nullptr;
};

ExportStateResult<conversation_export::ConversationExportTurn> export_turn(const product::Interaction& interaction,
                                                                           const TurnExportInputs& inputs,
                                                                           PortableIds& ids);

// The admitted plan as the export writes it, nothing redacted.
conversation_export::ExportAdmittedExecutionModelPlan export_model_plan(
    const product::AdmittedExecutionModelPlan& plan);

}  // namespace vostrek::app_server::conversation_export_service
