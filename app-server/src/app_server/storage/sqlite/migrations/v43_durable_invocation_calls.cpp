/*
 * Rebuilds the invocation table so that one action can be invoked from the same source more than
 * once, told apart by invocation_key.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v43_durable_invocation_calls() {
  // SQLite cannot change a primary key in place, so rows are copied to a new table, the old one is
  // dropped and the new one takes its name. Copied rows get the key 'legacy'; source 7 with action
  // 3 can then also hold a second row under another key. The UNIQUE prepared node id still allows
  // many NULLs.
  return {43, "durable invocation calls", R"sql(
CREATE TABLE action_invocations_rebuilt (
  source_interaction_id INTEGER NOT NULL REFERENCES interactions (id) ON DELETE CASCADE,
  action_id INTEGER NOT NULL,
  result_interaction_id INTEGER NOT NULL UNIQUE REFERENCES interactions (id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  graph_lease_required INTEGER NOT NULL DEFAULT 0 CHECK (graph_lease_required IN (0, 1)),
  authoritative INTEGER NOT NULL DEFAULT 1 CHECK (authoritative IN (0, 1)),
  agent_invoked INTEGER NOT NULL DEFAULT 0 CHECK (agent_invoked IN (0, 1)),
  graph_failure_pending INTEGER NOT NULL DEFAULT 0 CHECK (graph_failure_pending IN (0, 1)),
  invocation_key TEXT NOT NULL DEFAULT 'legacy',
  prepared_graph_node_id INTEGER UNIQUE,
  PRIMARY KEY (source_interaction_id, action_id, invocation_key)
);

INSERT INTO action_invocations_rebuilt
  (source_interaction_id, action_id, result_interaction_id, created_at, graph_lease_required,
   authoritative, agent_invoked, graph_failure_pending, invocation_key, prepared_graph_node_id)
  SELECT source_interaction_id, action_id, result_interaction_id, created_at, graph_lease_required,
         authoritative, agent_invoked, graph_failure_pending, 'legacy', NULL
  FROM action_invocations;

DROP TABLE action_invocations;
ALTER TABLE action_invocations_rebuilt RENAME TO action_invocations;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
