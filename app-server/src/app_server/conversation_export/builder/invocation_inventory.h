#pragma once
// The header's invocation inventory: each durable call of an invoke action
// that the graph server lists, with the frozen action it called, the
// answers it bound and its current view. The turn a call produced names it
// as its origin. And the test by which a stored action invocation must
// agree with the accepted action it claims to invoke.
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/builder/turn_export.h"
#include "app_server/conversation_export/builder/visual_asset_collection.h"
#include "app_server/conversation_export/record_stream.h"
#include "app_server/records/product_records.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/conversation_snapshot.h"

namespace vostrek::app_server::conversation_export_service {

class PortableIds;
class ProjectPathRedactor;

// The JSON reader's text for a member of the action snapshot that does not
// read.
struct SnapshotJsonError {
  std::string message;
};
using InventoryError = std::variant<InvalidExportState, SnapshotJsonError>;

// Appends the native invocations after the header's own (numbered on from
// them) and raises the header to version 4 when the inventory is not
// empty; on a failure the header is left as it was.
std::expected<void, InventoryError> attach_invocation_inventory(
    std::vector<conversation_export::ConversationExportRecord>& records,
    std::span<const graph::InvocationGraphSnapshot> snapshots, std::span<const product::Interaction> interactions,
    const SequenceByInteraction& sequence_by_interaction, PortableIds& ids, const ProjectPathRedactor& redactor,
    const AssociationsByNode& associations);

// A plain invoke: its text byte-equal to the result's message. A converted
// one: a navigate expand to the result's accepted root layer.
bool invocation_matches_snapshot(const graph::GraphAction& action, const product::Interaction& result,
                                 const graph::AcceptedGraphClosure* result_closure);

}  // namespace vostrek::app_server::conversation_export_service
