#include "graph/storage/sqlite/nodes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/action.h"
#include "graph/model/record_state.h"
#include "graph/storage/sqlite/actions.h"
#include "support/json/record.h"

namespace vostrek::graph::storage {

namespace nodes {

GraphResult<NodeId> valid_node_id(std::int64_t value) { return stored_id<NodeId>(value); }
GraphResult<ActionId> valid_action_id(std::int64_t value) { return stored_id<ActionId>(value); }
GraphResult<ThreadId> valid_thread_id(std::int64_t value) { return stored_id<ThreadId>(value); }
GraphResult<ProjectId> valid_project_id(std::int64_t value) { return stored_id<ProjectId>(value); }

GraphResult<std::vector<ThreadId>> valid_thread_ids(const std::vector<std::int64_t>& values) {
  return convert_all(values, [](std::int64_t value) { return valid_thread_id(value); });
}

constexpr std::string_view place_sql = "SELECT project_id,thread_id FROM nodes WHERE id=?1";

GraphResult<std::optional<NodePlaceRow>> place(sqlite::Session& session, NodeId id) {
  return fetch_optional_row<NodePlaceRow>(session, place_sql, id.value());
}

}  // namespace nodes

std::expected<NodePlaceRow, sqlite::SqliteError> NodePlaceRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(NodePlaceRow{.project_id = in.get<std::optional<std::int64_t>>("project_id"),
                                .thread_id = in.get<std::int64_t>("thread_id")});
}

namespace {

const std::string select_by_id = fmt::format("SELECT {} FROM nodes WHERE id=?1", nodes::read_columns);

GraphResult<std::optional<ProjectId>> optional_project(const std::optional<std::int64_t>& value) {
  if (!value) return std::optional<ProjectId>{};
  auto project = nodes::valid_project_id(*value);
  if (!project) return std::unexpected(std::move(project.error()));
  return std::optional<ProjectId>(*project);
}

bool same_project(const std::optional<ProjectId>& a, const std::optional<ProjectId>& b) { return a == b; }

}  // namespace

std::expected<NodeRow, sqlite::SqliteError> NodeRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(NodeRow{
      .id = in.get<std::int64_t>("id"),
      .client_key = in.get<std::optional<std::string>>("client_key"),
      .leased_action_id = in.get<std::optional<std::int64_t>>("leased_action_id"),
      .kind = in.get<std::string>("kind"),
      .icon = in.get<std::string>("icon"),
      .title = in.get<std::string>("title"),
      .detail = in.get<std::string>("detail"),
      .authored_detail = in.get<std::optional<std::string>>("authored_detail"),
      .artifact = in.get<std::optional<std::string>>("artifact"),
      .state = in.get<std::string>("state"),
      .owner_interaction_id = in.get<std::optional<std::int64_t>>("owner_interaction_id"),
  });
}

std::expected<InteractionScopeRow, sqlite::SqliteError> InteractionScopeRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(InteractionScopeRow{
      .project_id = in.get<std::optional<std::int64_t>>("project_id"),
      .thread_id = in.get<std::int64_t>("thread_id"),
      .kind = in.get<std::string>("kind"),
      .state = in.get<std::string>("state"),
      .owner_interaction_id = in.get<std::optional<std::int64_t>>("owner_interaction_id"),
      .imported = in.get<std::int64_t>("imported"),
  });
}

std::expected<ThreadIdRow, sqlite::SqliteError> ThreadIdRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(ThreadIdRow{.thread_id = in.get<std::int64_t>("thread_id")});
}

std::expected<LeaseRow, sqlite::SqliteError> LeaseRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(LeaseRow{
      .leased_action_id = in.get<std::optional<std::int64_t>>("leased_action_id"),
      .lease_source_interaction_id = in.get<std::optional<std::int64_t>>("lease_source_interaction_id"),
  });
}

std::expected<LeaseSourceRow, sqlite::SqliteError> LeaseSourceRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(LeaseSourceRow{
      .project_id = in.get<std::optional<std::int64_t>>("project_id"),
      .thread_id = in.get<std::int64_t>("thread_id"),
      .action_kind = in.get<std::string>("action_kind"),
      .target_layer_id = in.get<std::optional<std::int64_t>>("target_layer_id"),
      .action_state = in.get<std::string>("action_state"),
      .interaction_text = in.get<std::optional<std::string>>("interaction_text"),
      .in_completion = in.get<std::int64_t>("in_completion"),
  });
}

std::expected<DraftArtifactRow, sqlite::SqliteError> DraftArtifactRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(DraftArtifactRow{.id = in.get<std::int64_t>("id"), .artifact = in.get<std::string>("artifact")});
}

GraphResult<NodeRecord> NodeRecord::try_from(NodeRow row) {
  auto id = nodes::valid_node_id(row.id);
  if (!id) return std::unexpected(std::move(id.error()));
  std::optional<ActionId> leased;
  if (row.leased_action_id) {
    auto action = nodes::valid_action_id(*row.leased_action_id);
    if (!action) return std::unexpected(std::move(action.error()));
    leased = *action;
  }
  std::optional<nlohmann::json> authored_detail;
  if (row.authored_detail) {
    auto value = json::read_text<nlohmann::json>(*row.authored_detail);
    if (!value) {
      return std::unexpected(
          GraphError::internal("stored authored Node Detail is invalid JSON: " + value.error().with_path()));
    }
    authored_detail = std::move(*value);
  }
  std::optional<nlohmann::json> artifact;
  if (row.artifact) {
    auto value = json::read_text<nlohmann::json>(*row.artifact);
    if (!value)
      return std::unexpected(GraphError::internal("stored artifact is invalid JSON: " + value.error().with_path()));
    artifact = std::move(*value);
  }
  auto state = parse_record_state(row.state);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<NodeId> owner;
  if (row.owner_interaction_id) {
    auto checked = nodes::valid_node_id(*row.owner_interaction_id);
    if (!checked) return std::unexpected(std::move(checked.error()));
    owner = *checked;
  }
  return NodeRecord{
      .node = GraphNode{.id = *id,
                        .client_key = std::move(row.client_key),
                        .leased_action_id = leased,
                        .kind = std::move(row.kind),
                        .icon = std::move(row.icon),
                        .title = std::move(row.title),
                        .detail = std::move(row.detail),
                        .authored_detail = std::move(authored_detail),
                        .artifact = std::move(artifact),
                        .state = *state},
      .owner_interaction_id = owner,
  };
}

GraphResult<std::vector<std::pair<NodeId, nlohmann::json>>> convert_draft_artifacts(
    std::vector<DraftArtifactRow> rows) {
  return convert_all(std::move(rows), [](DraftArtifactRow row) -> GraphResult<std::pair<NodeId, nlohmann::json>> {
    if (row.id <= 0) return std::unexpected(GraphError::internal(fmt::format("invalid node id {}", row.id)));
    auto value = json::read_text<nlohmann::json>(row.artifact);
    if (!value) {
      return std::unexpected(
          GraphError::internal(fmt::format("node {} artifact is not JSON: {}", row.id, value.error().with_path())));
    }
    return std::pair<NodeId, nlohmann::json>(NodeId::unchecked(row.id), std::move(*value));
  });
}

GraphResult<std::vector<GraphNode>> convert_nodes(std::vector<NodeRow> rows) {
  return convert_all(std::move(rows), [](NodeRow row) -> GraphResult<GraphNode> {
    auto record = NodeRecord::try_from(std::move(row));
    if (!record) return std::unexpected(std::move(record.error()));
    return std::move(record->node);
  });
}

GraphNode draft_node(NodeId id, const NodeDraft& draft, const std::optional<std::string>& authored_detail_text,
                     std::optional<nlohmann::json> artifact) {
  std::optional<nlohmann::json> authored_detail;
  if (authored_detail_text) {
    auto value = json::read_text<nlohmann::json>(*authored_detail_text);
    if (!value) throw std::logic_error("serialized authored detail must deserialize");
    authored_detail = std::move(*value);
  }
  return GraphNode{.id = id,
                   .client_key = draft.client_key,
                   .leased_action_id = std::nullopt,
                   .kind = draft.kind,
                   .icon = draft.icon,
                   .title = draft.title,
                   .detail = draft.detail,
                   .authored_detail = std::move(authored_detail),
                   .artifact = std::move(artifact),
                   .state = RecordState::draft};
}

GraphResult<std::optional<NodeRecord>> nodes::fetch_optional(sqlite::Session& session, std::string_view sql,
                                                             std::int64_t first,
                                                             const std::optional<std::string>& second) {
  auto row = second ? fetch_optional_row<NodeRow>(session, sql, first, *second)
                    : fetch_optional_row<NodeRow>(session, sql, first);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<NodeRecord>{};
  auto record = NodeRecord::try_from(std::move(**row));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<NodeRecord>(std::move(*record));
}

GraphResult<std::optional<NodeRecord>> nodes::record(sqlite::Session& session, NodeId id) {
  return fetch_optional(session, select_by_id, id.value());
}

GraphResult<GraphNode> nodes::visible(sqlite::Session& session, const ReaderScope& reader, NodeId id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM nodes WHERE id=?1 AND {}", nodes::read_columns, scope_condition(2));
  auto unreadable = [&] {
    return std::unexpected(
        GraphError::forbidden(fmt::format("node {} is not readable by this interaction", id.value())));
  };
  auto row = fetch_optional_row<NodeRow>(session, sql, id.value(), bind_value(reader.project), reader.thread.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    auto record = NodeRecord::try_from(std::move(**row));
    if (!record) return std::unexpected(std::move(record.error()));
    bool own_draft = record->node.state == RecordState::draft && record->owner_interaction_id == reader.interaction;
    if (record->node.state == RecordState::accepted || own_draft) return std::move(record->node);
    return unreadable();
  }
  // Out of scope and missing must not look alike to the caller.
  auto exists = fetch_scalar<std::int64_t>(session, "SELECT 1 FROM nodes WHERE id=?1", id.value());
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return unreadable();
  return std::unexpected(GraphError::not_found(fmt::format("node {}", id.value())));
}

GraphResult<std::vector<NodeRecord>> nodes::visible_in_layer(sqlite::Session& session, const ReaderScope& reader,
                                                             LayerId layer) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM layer_nodes m JOIN nodes ON nodes.id=m.node_id WHERE m.layer_id=?1 AND {} AND "
      "(nodes.state='accepted' OR (nodes.state='draft' AND nodes.owner_interaction_id=?4)) ORDER BY m.position",
      nodes::read_columns, scope_condition(2, "nodes"));
  auto rows = fetch_rows<NodeRow>(session, sql, layer.value(), bind_value(reader.project), reader.thread.value(),
                                  reader.interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](NodeRow row) { return NodeRecord::try_from(std::move(row)); });
}

GraphResult<ReaderScope> nodes::interaction_scope(sqlite::Session& session, NodeId id) {
  auto row = fetch_optional_row<InteractionScopeRow>(
      session,
      "SELECT n.project_id,n.thread_id,n.kind,n.state,n.owner_interaction_id,EXISTS(SELECT 1 FROM graph_imports gi "
      "WHERE gi.thread_id=n.thread_id) AS imported FROM nodes n WHERE n.id=?1",
      id.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->kind != user_interaction_kind || (*row)->state != "accepted" || (*row)->owner_interaction_id) {
    return std::unexpected(GraphError::forbidden("graph writer requires an accepted user-interaction node"));
  }
  auto project = optional_project((*row)->project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  auto thread = nodes::valid_thread_id((*row)->thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  return ReaderScope{.project = *project, .thread = *thread, .interaction = id, .imported = (*row)->imported != 0};
}

GraphResult<std::vector<ThreadId>> nodes::searchable_threads(sqlite::Session& session, ProjectId project) {
  auto rows = fetch_rows<ThreadIdRow>(session,
                                      "SELECT DISTINCT thread_id FROM nodes WHERE project_id=?1 AND "
                                      "kind='user-interaction' AND state='accepted' AND owner_interaction_id IS NULL "
                                      "ORDER BY thread_id",
                                      project.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](ThreadIdRow row) { return valid_thread_id(row.thread_id); });
}

GraphResult<std::optional<InteractionLease>> nodes::interaction_lease(sqlite::Session& session, NodeId id) {
  auto row = fetch_optional_row<LeaseRow>(
      session,
      "SELECT leased_action_id,lease_source_interaction_id FROM nodes WHERE id=?1 AND kind='user-interaction' AND "
      "state='accepted' AND owner_interaction_id IS NULL",
      id.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(GraphError::not_found(fmt::format("interaction node {}", id.value())));
  const auto& lease = **row;
  if (!lease.leased_action_id && !lease.lease_source_interaction_id) return std::optional<InteractionLease>{};
  if (!lease.leased_action_id || !lease.lease_source_interaction_id) {
    return std::unexpected(GraphError::internal("interaction lease identity is only partially populated"));
  }
  auto source = nodes::valid_node_id(*lease.lease_source_interaction_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto action = nodes::valid_action_id(*lease.leased_action_id);
  if (!action) return std::unexpected(std::move(action.error()));
  return std::optional<InteractionLease>(InteractionLease{.action = *action, .source_interaction = *source});
}

namespace {

struct LeaseHolder {
  NodeId source_interaction;
  NodeRecord node;
};

GraphResult<std::optional<LeaseHolder>> interaction_by_leased_action(sqlite::Session& session, ActionId action) {
  auto source = fetch_scalar<std::int64_t>(
      session, "SELECT lease_source_interaction_id FROM nodes WHERE leased_action_id=?1", action.value());
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::optional<LeaseHolder>{};
  auto source_id = nodes::valid_node_id(**source);
  if (!source_id) return std::unexpected(std::move(source_id.error()));
  static const std::string sql = fmt::format("SELECT {} FROM nodes WHERE leased_action_id=?1", nodes::read_columns);
  auto node = nodes::fetch_optional(session, sql, action.value());
  if (!node) return std::unexpected(std::move(node.error()));
  if (!*node) return std::unexpected(GraphError::internal("leased interaction disappeared during read"));
  return std::optional<LeaseHolder>(LeaseHolder{.source_interaction = *source_id, .node = std::move(**node)});
}

}  // namespace

GraphResult<GraphNode> nodes::insert_interaction(sqlite::Session& session, const std::optional<ProjectId>& project,
                                                 ThreadId thread, std::string_view text,
                                                 const std::optional<InteractionLease>& lease) {
  std::string message(text);
  if (lease) {
    auto holder = interaction_by_leased_action(session, lease->action);
    if (!holder) return std::unexpected(std::move(holder.error()));
    if (*holder) {
      if ((*holder)->source_interaction != lease->source_interaction) {
        return std::unexpected(GraphError::validation(
            "invocation_action_already_leased", "invocation.sourceActionId",
            "This invoke action already leased a result interaction from a different source completion."));
      }
      auto replayed = validate_lease_source(session, project, thread, lease->source_interaction, lease->action, true);
      if (!replayed) return std::unexpected(std::move(replayed.error()));
      return std::move((*holder)->node.node);
    }
    auto canonical = validate_lease_source(session, project, thread, lease->source_interaction, lease->action, false);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    message = std::move(*canonical);
  }
  std::optional<std::int64_t> leased_action;
  std::optional<std::int64_t> lease_source;
  if (lease) {
    leased_action = lease->action.value();
    lease_source = lease->source_interaction.value();
  }
  auto inserted = execute(session,
                          "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,"
                          "client_key,leased_action_id,lease_source_interaction_id) VALUES "
                          "(?1,?2,'user-interaction','user',?3,?3,'accepted',NULL,NULL,?4,?5)",
                          bind_value(project), thread.value(), message, leased_action, lease_source);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto id = nodes::valid_node_id(session.last_insert_rowid());
  if (!id) return std::unexpected(std::move(id.error()));
  return GraphNode{.id = *id,
                   .client_key = std::nullopt,
                   .leased_action_id = lease ? std::optional<ActionId>(lease->action) : std::nullopt,
                   .kind = std::string(user_interaction_kind),
                   .icon = "user",
                   .title = message,
                   .detail = message,
                   .authored_detail = std::nullopt,
                   .artifact = std::nullopt,
                   .state = RecordState::accepted};
}

GraphResult<std::string> nodes::validate_lease_source(sqlite::Session& session,
                                                      const std::optional<ProjectId>& result_project,
                                                      ThreadId result_thread, NodeId source, ActionId action,
                                                      bool replay) {
  // Presentation roots: the accepted root action's target, an active
  // provider-recursion current, and on replay every current it ever had.
  static constexpr std::string_view sql = R"sql(
WITH RECURSIVE roots(layer_id) AS (
  SELECT a.target_layer_id FROM completions c JOIN actions a ON a.id=c.root_action_id
   WHERE c.interaction_node_id=?1 AND a.state='accepted' AND a.target_layer_id IS NOT NULL
  UNION
  SELECT s.current_layer_id FROM completion_states s
   WHERE s.interaction_node_id=?1 AND s.lifecycle='active' AND s.temporal_provider_recursion=1
     AND s.current_layer_id IS NOT NULL
  UNION
  SELECT r.current_layer_id FROM current_revisions r
   JOIN completion_states s ON s.interaction_node_id=r.interaction_node_id
   WHERE ?3=1 AND r.interaction_node_id=?1 AND s.temporal_provider_recursion=1 AND r.current_layer_id IS NOT NULL
),
reachable(layer_id) AS (
  SELECT layer_id FROM roots
  UNION
  SELECT a.target_layer_id FROM reachable r
   JOIN layer_actions la ON la.layer_id=r.layer_id
   JOIN actions a ON a.id=la.action_id
   WHERE a.state='accepted' AND a.kind='navigate' AND a.target_layer_id IS NOT NULL
)
SELECT n.project_id,n.thread_id,a.kind AS action_kind,a.target_layer_id,a.state AS action_state,a.interaction_text,
       EXISTS(SELECT 1 FROM layer_actions la JOIN reachable r ON r.layer_id=la.layer_id WHERE la.action_id=a.id)
         AS in_completion
FROM nodes n JOIN actions a ON a.id=?2
WHERE n.id=?1 AND n.kind='user-interaction' AND n.state='accepted' AND n.owner_interaction_id IS NULL
  AND NOT EXISTS(SELECT 1 FROM graph_imports gi WHERE gi.thread_id=n.thread_id)
  AND (EXISTS(SELECT 1 FROM completions c WHERE c.interaction_node_id=n.id)
       OR EXISTS(SELECT 1 FROM completion_states s WHERE s.interaction_node_id=n.id AND s.temporal_provider_recursion=1
                 AND ((s.lifecycle='active' AND s.current_layer_id IS NOT NULL) OR ?3=1))))sql";
  auto row = fetch_optional_row<LeaseSourceRow>(session, sql, source.value(), action.value(), replay ? 1 : 0);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return std::unexpected(GraphError::validation(
        "invalid_invocation_source", "invocation",
        "The invocation source must identify a terminal completion or provider-recursion-enabled active current and "
        "its published action."));
  }
  auto found = std::move(**row);
  auto source_project = optional_project(found.project_id);
  if (!source_project) return std::unexpected(std::move(source_project.error()));
  auto source_thread = nodes::valid_thread_id(found.thread_id);
  if (!source_thread) return std::unexpected(std::move(source_thread.error()));
  bool compatible = *source_project ? same_project(*source_project, result_project)
                                    : !result_project && *source_thread == result_thread;
  if (!compatible) {
    return std::unexpected(
        GraphError::validation("incompatible_invocation_scope", "invocation.sourceInteractionNodeId",
                               "The invocation source is outside the result interaction's graph visibility scope."));
  }
  if (found.in_completion == 0) {
    return std::unexpected(
        GraphError::validation("action_not_in_source_completion", "invocation.sourceActionId",
                               "The source action is not a member of that interaction's published presentation."));
  }
  if (auto native = actions::require_native_provenance(session, action); !native) {
    return std::unexpected(std::move(native.error()));
  }
  if (replay) {
    auto kind = parse_action_kind(found.action_kind);
    if (kind && *kind == ActionKind::navigate) {
      auto earlier = fetch_scalar<std::string>(
          session,
          "SELECT n.detail FROM invoke_resolution_transitions t JOIN nodes n ON n.id=t.interaction_node_id "
          "JOIN actions a ON a.id=t.action_id WHERE t.action_id=?2 AND n.lease_source_interaction_id=?1 AND "
          "n.leased_action_id=?2 AND a.state='accepted' AND a.kind='navigate' AND a.relation='expand' AND "
          "a.target_layer_id=t.target_layer_id",
          source.value(), action.value());
      if (!earlier) return std::unexpected(std::move(earlier.error()));
      if (*earlier) return std::move(**earlier);
    }
  }
  auto kind = parse_action_kind(found.action_kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto state = parse_record_state(found.action_state);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*kind != ActionKind::invoke || *state != RecordState::accepted) {
    return std::unexpected(GraphError::validation("invalid_invocation_action", "invocation.sourceActionId",
                                                  "The source action must be an accepted invoke action."));
  }
  if (found.target_layer_id && !replay) {
    return std::unexpected(GraphError::validation("resolved_invocation_action", "invocation.sourceActionId",
                                                  "The source invoke action is already resolved."));
  }
  if (!found.interaction_text) {
    return std::unexpected(GraphError::internal("accepted invoke action is missing canonical interaction text"));
  }
  return std::move(*found.interaction_text);
}

GraphResult<std::optional<NodeRecord>> nodes::identified_interaction(sqlite::Session& session,
                                                                     const std::optional<ProjectId>& project,
                                                                     ThreadId thread, std::string_view identity,
                                                                     std::string_view digest) {
  // The stored identity comes with the row, read after the node's columns
  // so that a damaged row fails in the same order as reading them apart.
  struct IdentifiedRow {
    NodeRow node;
    std::optional<std::int64_t> project_id;
    std::string input_digest;
    static std::expected<IdentifiedRow, sqlite::SqliteError> read(const sqlite::Row& row) {
      auto node = NodeRow::read(row);
      if (!node) return std::unexpected(std::move(node.error()));
      ColumnReader in(row);
      return in.finish(IdentifiedRow{.node = std::move(*node),
                                     .project_id = in.get<std::optional<std::int64_t>>("project_id"),
                                     .input_digest = in.get<std::string>("input_digest")});
    }
  };
  static const std::string sql = fmt::format(
      "SELECT {},project_id,input_digest FROM nodes WHERE thread_id=?1 AND input_identity=?2", nodes::read_columns);
  auto stored = fetch_optional_row<IdentifiedRow>(session, sql, thread.value(), identity);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<NodeRecord>{};
  std::optional<std::int64_t> requested = bind_value(project);
  if ((*stored)->project_id != requested) {
    return std::unexpected(
        GraphError::validation("interaction_input_conflict", "projectId",
                               "This interaction input identity belongs to a different project or standalone scope."));
  }
  if ((*stored)->input_digest != digest) {
    return std::unexpected(
        GraphError::validation("interaction_input_conflict", "inputDigest",
                               "This interaction input identity was already used with different content."));
  }
  auto record = NodeRecord::try_from(std::move((*stored)->node));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<NodeRecord>(std::move(*record));
}

GraphResult<void> nodes::set_input_identity(sqlite::Session& session, std::string_view identity,
                                            std::string_view digest, NodeId id) {
  auto changed =
      execute(session, "UPDATE nodes SET input_identity=?1,input_digest=?2 WHERE id=?3 AND input_identity IS NULL",
              identity, digest, id.value());
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

GraphResult<std::vector<std::pair<NodeId, nlohmann::json>>> nodes::draft_artifacts(sqlite::Session& session,
                                                                                   NodeId interaction) {
  auto rows = fetch_rows<DraftArtifactRow>(
      session,
      "SELECT id,artifact FROM nodes WHERE owner_interaction_id=?1 AND state='draft' AND artifact IS NOT NULL AND "
      "EXISTS (SELECT 1 FROM layer_nodes ln JOIN layers l ON l.id=ln.layer_id WHERE ln.node_id=nodes.id AND "
      "l.state<>'stopped') ORDER BY id",
      interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_draft_artifacts(std::move(*rows));
}

namespace {

std::optional<std::string> compact(const std::optional<nlohmann::json>& value) {
  // nlohmann's objects are ordered maps: dump() writes members sorted.
  if (!value) return std::nullopt;
  return value->dump();
}

}  // namespace

GraphResult<std::optional<NodeRecord>> nodes::by_owner_and_key(sqlite::Session& session, NodeId owner,
                                                               std::string_view client_key) {
  static const std::string sql =
      fmt::format("SELECT {} FROM nodes WHERE owner_interaction_id=?1 AND client_key=?2", nodes::read_columns);
  return fetch_optional(session, sql, owner.value(), std::string(client_key));
}

GraphResult<GraphNode> nodes::insert_draft(sqlite::Session& session, const ReaderScope& reader, const NodeDraft& draft,
                                           const std::optional<nlohmann::json>& authored_detail,
                                           const std::optional<nlohmann::json>& artifact) {
  const auto authored_text = compact(authored_detail);
  auto id = fetch_scalar<std::int64_t>(
      session,
      "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,authored_detail,state,owner_interaction_id,"
      "client_key,artifact) VALUES (?1,?2,?3,?4,?5,?6,?7,'draft',?8,?9,?10) RETURNING id",
      bind_value(reader.project), reader.thread.value(), draft.kind, draft.icon, draft.title, draft.detail,
      authored_text, reader.interaction.value(), draft.client_key, compact(artifact));
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::unexpected(GraphError::internal("database returned an invalid node ID"));
  auto valid = nodes::valid_node_id(**id);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return draft_node(*valid, draft, authored_text, artifact);
}

GraphResult<GraphNode> nodes::update_draft(sqlite::Session& session, NodeId id, const NodeDraft& draft,
                                           const AuthoredDetailChange& change,
                                           const std::optional<nlohmann::json>& artifact) {
  const bool keep = change.kind == AuthoredDetailChange::Kind::keep;
  std::optional<std::string> authored_text;
  if (change.kind == AuthoredDetailChange::Kind::replace) authored_text = change.document.dump();
  auto updated =
      execute(session,
              "UPDATE nodes SET kind=?1,icon=?2,title=?3,detail=?4,authored_detail=CASE WHEN ?5 THEN "
              "authored_detail ELSE ?6 END,artifact=?8 WHERE id=?7",
              draft.kind, draft.icon, draft.title, draft.detail, keep, authored_text, id.value(), compact(artifact));
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto record = nodes::record(session, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(GraphError::not_found(fmt::format("node {}", id.value())));
  return std::move((*record)->node);
}

GraphResult<std::int64_t> nodes::update_draft_artifact(sqlite::Session& session, NodeId id, NodeId owner,
                                                       const nlohmann::json& artifact) {
  return execute(session, "UPDATE nodes SET artifact=?3 WHERE id=?1 AND owner_interaction_id=?2 AND state='draft'",
                 id.value(), owner.value(), artifact.dump());
}

}  // namespace vostrek::graph::storage
