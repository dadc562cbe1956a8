#pragma once
// The contexts of an export turn: the earlier nodes a message carried, with
// where they occurred and their annotations. A native turn takes them from
// the graph (its input and its interaction.context actions, which must
// agree); an imported turn keeps the file's own contexts, checked against
// the graph. The turn that owns a context's node is filled in after the
// last turn (`enrich_context_owners`), from the owners the driver collected
// before the first.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/builder/visual_asset_collection.h"
#include "app_server/conversation_export/interaction_context.h"
#include "app_server/conversation_export/record_stream.h"
#include "app_server/records/product_records.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/turn_origin.h"
#include "graph/model/context.h"
#include "graph/model/interaction_input.h"
#include "graph/model/node.h"

namespace vostrek::app_server::conversation_export_service {

class PortableIds;
class ProjectPathRedactor;

// A message without a graph node whose stored input names contexts: their
// graph authority is not bound yet, so the turn cannot be exported.
struct DurableContextInput {
  std::size_t context_intents = 0;
};
// The graph's input of the interaction's node and its context actions.
struct RuntimeContextInput {
  graph::InteractionInput input;
  std::vector<graph::InteractionContextAction> actions;
};
using ContextInput = std::variant<DurableContextInput, RuntimeContextInput>;

// A turn of a published import as its file carried it: how it began and
// the whole record.
struct ImportedTurnView {
  const conversation_export::ExportTurnOrigin* origin = nullptr;
  const conversation_export::ConversationExportTurn* turn = nullptr;
};

// Source turn id to the sequence of the interaction that holds it.
using ImportedTurnNumbers = std::unordered_map<std::string, std::int64_t>;
// Context action id to "turn:{n}" of the turn whose view holds its node.
using ContextOwners = std::unordered_map<std::int64_t, std::string>;

ExportStateResult<std::vector<conversation_export::ExportInteractionContext>> export_contexts(
    const product::Interaction& interaction, const ContextInput* context_input, const ImportedTurnView* imported,
    const ImportedTurnNumbers& imported_turn_numbers, const AssociationsByNode& associations,
    const ProjectPathRedactor& redactor, PortableIds& ids);

// Every turn's context whose action id has a portable id and an owner gets
// that owner.
void enrich_context_owners(std::vector<conversation_export::ConversationExportRecord>& records,
                           const ContextOwners& owners, const PortableIds& ids);

// The context targets whose icons are image icons, as nodes for the
// picture collection.
std::vector<graph::GraphNode> context_image_nodes(std::span<const ContextInput* const> inputs);

// Byte-equal texts, or the same image icon however its members stand.
bool portable_icon_matches(std::string_view left, std::string_view right);

}  // namespace vostrek::app_server::conversation_export_service
