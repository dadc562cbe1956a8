/*
 * Writes and tests the starting rows of a completion with fixed SQL on the caller's session. The
 * state row, revision 0 and the first outbox event are separate inserts, so a caller that needs a
 * whole start must run them in one transaction. The state insert reports whether a row was
 * written; the other writers report just success or an error.
 */
#include "graph/storage/sqlite/completion_states.h"

#include <optional>
#include <string>
#include <string_view>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::completion_states {

namespace {

constexpr std::string_view state_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM completion_states WHERE interaction_node_id=?1)";

// A missing configuration row makes the SELECT yield nothing, and OR IGNORE skips a state that
// already exists, so both cases reach insert_initial as a count of 0.
constexpr std::string_view insert_state_sql =
    "INSERT OR IGNORE INTO completion_states(interaction_node_id,lifecycle,head_revision,current_layer_id,"
    "final_layer_id,temporal_config_version,temporal_schema_read,temporal_root_current_write,"
    "temporal_projection_ui,temporal_invoke_resolution,temporal_provider_recursion,completion_contract_digest) "
    "SELECT ?1,'active',0,NULL,NULL,config_version,schema_read,root_current_write,projection_ui,"
    "invoke_resolution,provider_recursion,?2 FROM temporal_feature_config WHERE singleton=1";

constexpr std::string_view insert_revision_sql =
    "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,current_layer_id,lifecycle) "
    "VALUES (?1,0,'initial',NULL,NULL,'active')";

constexpr std::string_view insert_event_sql =
    "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES (?1,0,'initialized')";

// Without a contract row the subquery is NULL, json_extract of NULL is NULL, and the marker stays
// NULL without an error.
constexpr std::string_view mark_digest_sql =
    "UPDATE completion_states SET completion_contract_digest=json_extract((SELECT description FROM "
    "completion_contracts WHERE interaction_node_id=?1),'$.digest') WHERE interaction_node_id=?1 AND "
    "completion_contract_digest IS NULL";

// Drops the count of changed rows, so an UPDATE that matches nothing, such as marking a state that
// already has its digest, still succeeds.
GraphResult<void> run(sqlite::Session& session, std::string_view sql, NodeId interaction) {
  auto changed = execute(session, sql, interaction.value());
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

GraphResult<bool> exists(sqlite::Session& session, NodeId interaction) {
  return fetch_exists(session, state_exists_sql, interaction.value());
}

GraphResult<bool> insert_initial(sqlite::Session& session, NodeId interaction,
                                 const std::optional<std::string>& contract_digest) {
  auto inserted = execute(session, insert_state_sql, interaction.value(), contract_digest);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return *inserted != 0;
}

GraphResult<void> insert_initial_revision(sqlite::Session& session, NodeId interaction) {
  return run(session, insert_revision_sql, interaction);
}

GraphResult<void> insert_initialized_event(sqlite::Session& session, NodeId interaction) {
  return run(session, insert_event_sql, interaction);
}

GraphResult<void> mark_contract_digest(sqlite::Session& session, NodeId interaction) {
  return run(session, mark_digest_sql, interaction);
}

}  // namespace vostrek::graph::storage::completion_states
