#pragma once
// Attached navigation rows: navigate actions a completion added to accepted
// nodes it did not author, the presentation revision of every node, and the
// presentations a running completion staged. Most writes live with their
// callers; these are the shared reads, the discard and the attachment.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::attached_navigation {

// The interaction's attached navigate actions that are still drafts, in no
// particular order.
[[nodiscard]] GraphResult<std::vector<ActionId>> draft_actions(sqlite::Session& session, const ReaderScope& scope);

// Drops every presentation the interaction staged; nothing staged is fine.
[[nodiscard]] GraphResult<void> discard_pending(sqlite::Session& session, const ReaderScope& scope);

// Records that `interaction` attached `action` to `node`; recording it
// again changes nothing.
[[nodiscard]] GraphResult<void> attach(sqlite::Session& session, ActionId action, NodeId interaction, NodeId node);

// The node's presentation revision, 0 when it was never re-presented;
// Internal "Invalid presentation revision." for a negative stored value.
[[nodiscard]] GraphResult<std::uint64_t> revision(sqlite::Session& session, NodeId node);

// Whether the interaction holds a draft attached navigate action that
// leaves from `node`.
[[nodiscard]] GraphResult<bool> has_draft_addition(sqlite::Session& session, NodeId interaction, NodeId node);

// One staged presentation as stored; the caller checks the values in the
// order its rules ask for.
struct PendingPresentationRow {
  std::int64_t node_id = 0;
  std::int64_t expected_revision = 0;
  std::string package;

  [[nodiscard]] static std::expected<PendingPresentationRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// The interaction's staged presentations, in the store's order.
[[nodiscard]] GraphResult<std::vector<PendingPresentationRow>> pending(sqlite::Session& session, NodeId interaction);

// Stages the compact package and prepared assets of `node`, replacing what
// the interaction staged for it before.
[[nodiscard]] GraphResult<void> stage_pending(sqlite::Session& session, NodeId interaction, NodeId node,
                                              std::int64_t expected_revision, std::string_view package,
                                              std::string_view assets);

// The nodes that carry the interaction's accepted attached navigation, in
// no particular order.
[[nodiscard]] GraphResult<std::vector<NodeId>> accepted_nodes(sqlite::Session& session, NodeId interaction);

// Makes what the interaction attached durable when its completion returns:
// each accepted attached action takes the last position of every accepted,
// not imported layer holding its node (once), each staged presentation
// replaces its node's authored detail and detail assets and raises the
// node's presentation revision, and the staging is dropped. Validation
// "expand_cycle" at "navigate.add" first when the attached expand actions
// would close an expansion cycle through their own node.
[[nodiscard]] GraphResult<void> publish(sqlite::Session& session, const ReaderScope& scope);

// Whether a node of a closure (`closure_nodes`: its node ids as one JSON
// array) has a presentation revision, or an accepted action is attached to
// the completion or to one of those nodes.
[[nodiscard]] GraphResult<bool> closure_has_mutations(sqlite::Session& session, NodeId completion,
                                                      const std::string& closure_nodes);

// Of the requested completions (with an output, not imported), those whose
// root layer has attached navigation / holds a resolved invoke. Unordered;
// Internal "invalid completion identity" for a bad stored id.
[[nodiscard]] GraphResult<std::vector<NodeId>> navigation_roots(sqlite::Session& session,
                                                                const std::vector<NodeId>& completions);
[[nodiscard]] GraphResult<std::vector<NodeId>> resolved_invoke_roots(sqlite::Session& session,
                                                                     const std::vector<NodeId>& completions);

}  // namespace vostrek::graph::storage::attached_navigation
