/*
 * Answers which interactions of a thread a reader may see, either as a yes or no for one of them
 * or as a page of rows. Both queries apply the same base filter on thread, project, kind, state
 * and owner, and both splice in one shared SQL condition for private calls. That condition refers
 * to the nodes table as n and to the reader as ?2, so each query must keep that alias and bind the
 * reader second.
 */
#include "graph/storage/sqlite/history.h"

#include <fmt/format.h>

namespace vostrek::graph::storage {

namespace {

// The private-call rule for the interaction `n` and the reader bound at ?2:
// visible when it is the reader, or when every durable call of another
// completion that started it still matches its published action: action
// and parent node accepted, the frozen snapshot equal to the action as it
// stands now, and the action still in its accepted source layer beside the
// parent node.
constexpr std::string_view private_call_rule =
    "(n.id=?2 OR NOT EXISTS(SELECT 1 FROM durable_invocations pv WHERE pv.child_interaction_node_id=n.id "
    "AND pv.source_completion_id<>?2 AND NOT EXISTS(SELECT 1 FROM actions pa JOIN nodes pp ON pp.id=pv.parent_node_id "
    "WHERE pa.id=pv.source_action_id AND pa.state='accepted' AND pp.state='accepted' "
    "AND json_extract(pv.action_snapshot,'$.sourceLayerId') IS pa.source_layer_id "
    "AND json_extract(pv.action_snapshot,'$.sourceNodeId') IS pa.source_node_id "
    "AND json_extract(pv.action_snapshot,'$.instruction') IS (CASE WHEN pa.interaction_text IS NULL "
    "AND pa.kind='navigate' AND pa.relation='expand' THEN (SELECT rn.detail FROM invoke_resolution_transitions rt "
    "JOIN nodes rn ON rn.id=rt.interaction_node_id WHERE rt.action_id=pa.id AND rt.target_layer_id=pa.target_layer_id "
    "AND rn.leased_action_id=pa.id LIMIT 1) ELSE pa.interaction_text END) "
    "AND json_extract(pv.action_snapshot,'$.label') IS pa.label "
    "AND json_extract(pv.action_snapshot,'$.icon') IS pa.icon "
    "AND json_extract(pv.action_snapshot,'$.description') IS pa.description "
    "AND json_extract(pv.action_snapshot,'$.variant') IS pa.variant "
    "AND json_extract(pv.action_snapshot,'$.reusable') IS pa.reusable "
    "AND COALESCE(json_extract(pv.action_snapshot,'$.inputActionIds'),'[]')=(SELECT "
    "json_group_array(pb.input_action_id) "
    "FROM (SELECT input_action_id FROM invoke_input_bindings WHERE invoke_action_id=pa.id ORDER BY position) pb) "
    "AND (pa.source_layer_id IS NULL OR EXISTS(SELECT 1 FROM layers psl WHERE psl.id=pa.source_layer_id "
    "AND psl.state='accepted' "
    "AND EXISTS(SELECT 1 FROM layer_nodes pln WHERE pln.layer_id=psl.id AND pln.node_id=pv.parent_node_id) "
    "AND EXISTS(SELECT 1 FROM layer_actions pla WHERE pla.layer_id=psl.id AND pla.action_id=pa.id))))))";

}  // namespace

// The optional fields come from LEFT JOINs, where an interaction without a matching row gives
// NULL.
std::expected<history::HistoryRow, sqlite::SqliteError> history::HistoryRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(HistoryRow{
      .id = in.get<std::int64_t>("id"),
      .lifecycle = in.get<std::optional<std::string>>("lifecycle"),
      .current_layer_id = in.get<std::optional<std::int64_t>>("current_layer_id"),
      .returned_layer_id = in.get<std::optional<std::int64_t>>("returned_layer_id"),
      .parent_node_id = in.get<std::optional<std::int64_t>>("parent_node_id"),
      .source_completion_id = in.get<std::optional<std::int64_t>>("source_completion_id"),
  });
}

// The reader passes the private-call rule by its own id but must still meet the other conditions,
// such as being accepted and lying in the thread.
GraphResult<bool> history::thread_interaction_exists(sqlite::Session& session, const ReaderScope& reader,
                                                     NodeId interaction) {
  // The project is compared with IS because a reader without a project binds NULL: NULL IS NULL is
  // true, whereas = would match nothing.
  static const std::string sql = fmt::format(
      "SELECT EXISTS(SELECT 1 FROM nodes n WHERE n.id=?1 AND n.thread_id=?3 AND n.project_id IS ?4 AND "
      "n.kind='user-interaction' AND n.state='accepted' AND n.owner_interaction_id IS NULL AND {})",
      private_call_rule);
  return fetch_exists(session, sql, interaction.value(), reader.interaction.value(), reader.thread.value(),
                      bind_value(reader.project));
}

// To page, pass the last id received as `before`. With visible interactions 10, 12 and 15, reader
// 20 and limit 2, the first call gives 15 and 12, and the next, with before 12, gives 10.
GraphResult<std::vector<history::HistoryRow>> history::entries(sqlite::Session& session, const ReaderScope& reader,
                                                               std::optional<NodeId> before, std::int64_t limit) {
  // LEFT JOINs keep interactions that have no state, completion or call. The returned layer is the
  // final layer if set, otherwise the target of the completion's root action. The source
  // completion is that of the durable call, otherwise the node's lease source. A NULL ?3 switches
  // the upper bound off.
  static const std::string sql = fmt::format(
      "SELECT n.id,s.lifecycle,s.current_layer_id,COALESCE(s.final_layer_id,a.target_layer_id) AS "
      "returned_layer_id,v.parent_node_id,COALESCE(v.source_completion_id,n.lease_source_interaction_id) AS "
      "source_completion_id FROM nodes n LEFT JOIN completion_states s ON s.interaction_node_id=n.id LEFT JOIN "
      "completions c ON c.interaction_node_id=n.id LEFT JOIN actions a ON a.id=c.root_action_id LEFT JOIN "
      "durable_invocations v ON v.child_interaction_node_id=n.id WHERE n.thread_id=?1 AND n.project_id IS ?5 AND "
      "n.kind='user-interaction' AND n.state='accepted' AND n.owner_interaction_id IS NULL AND n.id!=?2 AND (?3 IS "
      "NULL OR n.id<?3) AND {} ORDER BY n.id DESC LIMIT ?4",
      private_call_rule);
  // Bind order differs from thread_interaction_exists: thread is ?1 and project ?5 here, with the
  // reader at ?2 in both.
  return fetch_rows<HistoryRow>(session, sql, reader.thread.value(), reader.interaction.value(), bind_value(before),
                                limit, bind_value(reader.project));
}

}  // namespace vostrek::graph::storage
