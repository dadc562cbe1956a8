/*
 * Adds two 0/1 flags to action invocations, both defaulting to 0. The backfill then sets
 * agent_invoked on rows whose result interaction has a completion execution, while
 * graph_failure_pending stays 0 for existing rows.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v38_agent_invoked_children() {
  return {38, "agent invoked children", R"sql(
ALTER TABLE action_invocations ADD COLUMN agent_invoked INTEGER NOT NULL DEFAULT 0
  CHECK (agent_invoked IN (0, 1));
ALTER TABLE action_invocations ADD COLUMN graph_failure_pending INTEGER NOT NULL DEFAULT 0
  CHECK (graph_failure_pending IN (0, 1));

UPDATE action_invocations SET agent_invoked = 1
  WHERE result_interaction_id IN (SELECT interaction_id FROM completion_executions);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
