#pragma once
// The `nodes` table: interaction nodes (creation, input identity, scope,
// invoke lease) and the reading of single nodes, with the row types that
// every node read of the store shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/node.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

namespace nodes {
// "database returned an invalid node ID" / "... action ID" / "... thread ID"
// / "... project ID" for a stored value of 0 or less.
[[nodiscard]] GraphResult<NodeId> valid_node_id(std::int64_t value);
[[nodiscard]] GraphResult<ActionId> valid_action_id(std::int64_t value);
[[nodiscard]] GraphResult<ThreadId> valid_thread_id(std::int64_t value);
[[nodiscard]] GraphResult<ProjectId> valid_project_id(std::int64_t value);
// In order; the first refusal ends the conversion.
[[nodiscard]] GraphResult<std::vector<ThreadId>> valid_thread_ids(const std::vector<std::int64_t>& values);

// Every statement that reads whole nodes selects these columns (the client
// key of an imported node is the one it carried in its source conversation).
inline constexpr std::string_view read_columns =
    "id,COALESCE((SELECT k.client_key FROM imported_node_client_keys k WHERE k.node_id=nodes.id),client_key) AS "
    "client_key,leased_action_id,kind,icon,title,detail,authored_detail,artifact,state,owner_interaction_id";
}  // namespace nodes

// One node as stored, read by column name (see nodes::read_columns).
struct NodeRow {
  std::int64_t id = 0;
  std::optional<std::string> client_key;
  std::optional<std::int64_t> leased_action_id;
  std::string kind;
  std::string icon;
  std::string title;
  std::string detail;
  std::optional<std::string> authored_detail;
  std::optional<std::string> artifact;
  std::string state;
  std::optional<std::int64_t> owner_interaction_id;

  [[nodiscard]] static std::expected<NodeRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// A node with the interaction that authored it (none for interaction nodes).
struct NodeRecord {
  GraphNode node;
  std::optional<NodeId> owner_interaction_id;

  // Ids, the two JSON texts and the state are checked in that order; the
  // first failure is Internal with the store's fixed text.
  [[nodiscard]] static GraphResult<NodeRecord> try_from(NodeRow row);

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

struct InteractionScopeRow {
  std::optional<std::int64_t> project_id;
  std::int64_t thread_id = 0;
  std::string kind;
  std::string state;
  std::optional<std::int64_t> owner_interaction_id;
  std::int64_t imported = 0;  // non-zero: the thread has a graph_imports row

  [[nodiscard]] static std::expected<InteractionScopeRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// One thread id of a project's thread list.
struct ThreadIdRow {
  std::int64_t thread_id = 0;

  [[nodiscard]] static std::expected<ThreadIdRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

struct LeaseRow {
  std::optional<std::int64_t> leased_action_id;
  std::optional<std::int64_t> lease_source_interaction_id;

  [[nodiscard]] static std::expected<LeaseRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// The source interaction of a lease and the leased action, as the lease
// source check reads them.
struct LeaseSourceRow {
  std::optional<std::int64_t> project_id;
  std::int64_t thread_id = 0;
  std::string action_kind;
  std::optional<std::int64_t> target_layer_id;
  std::string action_state;
  std::optional<std::string> interaction_text;
  std::int64_t in_completion = 0;  // non-zero: reachable from the published presentation

  [[nodiscard]] static std::expected<LeaseSourceRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// The invoke action an interaction node is the result of, and the
// interaction whose completion published that action.
struct InteractionLease {
  ActionId action;
  NodeId source_interaction;

  friend bool operator==(const InteractionLease&, const InteractionLease&) = default;
};

struct DraftArtifactRow {
  std::int64_t id = 0;
  std::string artifact;

  [[nodiscard]] static std::expected<DraftArtifactRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// Internal "invalid node id <id>" / "node <id> artifact is not JSON: <why>".
[[nodiscard]] GraphResult<std::vector<std::pair<NodeId, nlohmann::json>>> convert_draft_artifacts(
    std::vector<DraftArtifactRow> rows);
// The nodes of converted rows, in row order; the first failing row fails all.
[[nodiscard]] GraphResult<std::vector<GraphNode>> convert_nodes(std::vector<NodeRow> rows);

// The node a submit-node write answers with. The authored detail text was
// written a moment before, so a text that does not read back is a fault.
GraphNode draft_node(NodeId id, const NodeDraft& draft, const std::optional<std::string>& authored_detail_text,
                     std::optional<nlohmann::json> artifact);

// Where a node lives.
struct NodePlaceRow {
  std::optional<std::int64_t> project_id;
  std::int64_t thread_id = 0;

  [[nodiscard]] static std::expected<NodePlaceRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

namespace nodes {
// Any node's project and thread by id; none when it is missing.
[[nodiscard]] GraphResult<std::optional<NodePlaceRow>> place(sqlite::Session& session, NodeId id);
}  // namespace nodes

namespace nodes {
// Runs `sql` (selecting nodes::read_columns) with ?1 and, when given, ?2.
[[nodiscard]] GraphResult<std::optional<NodeRecord>> fetch_optional(sqlite::Session& session, std::string_view sql,
                                                                    std::int64_t first,
                                                                    const std::optional<std::string>& second = {});
// Any node by id, whatever its scope or state.
[[nodiscard]] GraphResult<std::optional<NodeRecord>> record(sqlite::Session& session, NodeId id);
// Accepted nodes and the reader's own drafts within its scope. Forbidden
// "node <id> is not readable by this interaction"; NotFound "node <id>".
[[nodiscard]] GraphResult<GraphNode> visible(sqlite::Session& session, const ReaderScope& reader, NodeId id);
// The members of the layer that visible() would return, in member order, in
// one statement; a member it would refuse is simply left out.
[[nodiscard]] GraphResult<std::vector<NodeRecord>> visible_in_layer(sqlite::Session& session, const ReaderScope& reader,
                                                                    LayerId layer);
// Only an accepted top-level user-interaction node has a scope; Forbidden
// "graph writer requires an accepted user-interaction node" otherwise.
[[nodiscard]] GraphResult<ReaderScope> interaction_scope(sqlite::Session& session, NodeId id);
// The threads of a project that hold an accepted user-interaction node of
// their own, ascending: what the project's graph search may read.
[[nodiscard]] GraphResult<std::vector<ThreadId>> searchable_threads(sqlite::Session& session, ProjectId project);
[[nodiscard]] GraphResult<std::optional<InteractionLease>> interaction_lease(sqlite::Session& session, NodeId id);
// Creates the node of a message; a lease already taken by the same source
// returns the node stored for it and inserts nothing.
[[nodiscard]] GraphResult<GraphNode> insert_interaction(sqlite::Session& session,
                                                        const std::optional<ProjectId>& project, ThreadId thread,
                                                        std::string_view text,
                                                        const std::optional<InteractionLease>& lease);
// The canonical interaction text of the leased invoke action.
[[nodiscard]] GraphResult<std::string> validate_lease_source(sqlite::Session& session,
                                                             const std::optional<ProjectId>& result_project,
                                                             ThreadId result_thread, NodeId source, ActionId action,
                                                             bool replay);
[[nodiscard]] GraphResult<std::optional<NodeRecord>> identified_interaction(sqlite::Session& session,
                                                                            const std::optional<ProjectId>& project,
                                                                            ThreadId thread, std::string_view identity,
                                                                            std::string_view digest);
// Written once: a node that already has an identity keeps it, silently.
[[nodiscard]] GraphResult<void> set_input_identity(sqlite::Session& session, std::string_view identity,
                                                   std::string_view digest, NodeId id);
// Draft nodes of the interaction with an artifact that some layer not
// stopped holds, in id order.
[[nodiscard]] GraphResult<std::vector<std::pair<NodeId, nlohmann::json>>> draft_artifacts(sqlite::Session& session,
                                                                                          NodeId interaction);

// Node submission. The owner's node under its client key, any state.
[[nodiscard]] GraphResult<std::optional<NodeRecord>> by_owner_and_key(sqlite::Session& session, NodeId owner,
                                                                      std::string_view client_key);
// A draft of the reader; `draft.icon` is already canonical. The authored
// detail and artifact are stored as compact JSON with sorted members.
[[nodiscard]] GraphResult<GraphNode> insert_draft(sqlite::Session& session, const ReaderScope& reader,
                                                  const NodeDraft& draft,
                                                  const std::optional<nlohmann::json>& authored_detail,
                                                  const std::optional<nlohmann::json>& artifact);
// Rewrites the draft in place and reads it back; the artifact is always
// overwritten, the authored detail as the change says.
[[nodiscard]] GraphResult<GraphNode> update_draft(sqlite::Session& session, NodeId id, const NodeDraft& draft,
                                                  const AuthoredDetailChange& change,
                                                  const std::optional<nlohmann::json>& artifact);
// Rewrites the artifact of `owner`'s draft node `id` (compact JSON, members
// sorted); the number of rows changed, 0 when it is no such draft.
[[nodiscard]] GraphResult<std::int64_t> update_draft_artifact(sqlite::Session& session, NodeId id, NodeId owner,
                                                              const nlohmann::json& artifact);

}  // namespace nodes

}  // namespace vostrek::graph::storage
