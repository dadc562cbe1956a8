#pragma once
// Names the product service's invocation, export and import reads and the
// node-context draft reads use in their signatures, declared here so that
// service.h stays light. The records themselves live with their store
// modules.
#include <cstdint>
#include <utility>

#include "app_server/records/models.h"

namespace vostrek::app_server::storage {
template <class Turn>
struct ImportedTurnExportRecord;
}  // namespace vostrek::app_server::storage

namespace vostrek::app_server::storage::sqlite::context_drafts {
struct NodeContextDraft;
struct NodeContextDraftConfirmation;
}  // namespace vostrek::app_server::storage::sqlite::context_drafts

namespace vostrek::app_server::conversation_export {
struct ExportVisualAssetContent;
}  // namespace vostrek::app_server::conversation_export

namespace vostrek::app_server::product {

using storage::sqlite::context_drafts::NodeContextDraft;
using storage::sqlite::context_drafts::NodeContextDraftConfirmation;

// Where the source of an invocation sits on the graph: the source
// interaction's graph node and the action's id.
struct InvocationGraphSource {
  std::int64_t graph_node_id = 0;
  std::int64_t action_id = 0;

  friend bool operator==(const InvocationGraphSource&, const InvocationGraphSource&) = default;
};

// An invocation with its result interaction as read with it.
using InvocationWithResult = std::pair<ActionInvocation, Interaction>;

}  // namespace vostrek::app_server::product
