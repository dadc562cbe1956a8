/*
 * Builds the receipt for an import that is staged but not yet on the graph server, translating
 * stored turn summaries into the form the export records use.
 */
#include "app_server/conversation_import/receipts.h"

#include <utility>

namespace vostrek::app_server::conversation_import {

// Converts by numeric value, so a status added to or moved in one enumeration alone would be
// silently mistranslated.
conversation_export::ExportCompletionStatus export_completion_status(storage::ImportCompletionStatus status) {
  return static_cast<conversation_export::ExportCompletionStatus>(status);
}

ConversationImportReceipt staged_receipt(std::string import_id, std::string digest, product::ThreadId thread_id,
                                         const conversation_export::ConversationExportHeader& header,
                                         std::span<const storage::StagedConversationTurnSummary> turns) {
  // The id and digest are moved in, while title and producer are copied because the header belongs
  // to the caller.
  ConversationImportReceipt receipt{.import_id = std::move(import_id),
                                    .source_sha256 = std::move(digest),
                                    .thread_id = thread_id,
                                    .title = header.conversation.title,
                                    .producer = header.producer,
                                    .turns = {},
                                    .skipped_submitted_inputs = {}};
  receipt.turns.reserve(turns.size());
  for (const auto& turn : turns) {
    // Entries keep the order of the given summaries; nothing is sorted or checked here, so the
    // caller must pass them in turn order.
    receipt.turns.push_back({.source_turn_id = turn.source_turn_id,
                             .sequence = turn.sequence,
                             .interaction_id = turn.product_interaction_id.value,
                             .graph_node_id = std::nullopt,
                             .root_layer_id = std::nullopt,
                             .completion_status = export_completion_status(turn.completion_status)});
  }
  return receipt;
}

}  // namespace vostrek::app_server::conversation_import
