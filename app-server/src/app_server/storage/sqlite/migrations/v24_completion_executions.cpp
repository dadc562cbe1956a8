/*
 * Tracks the execution of a completion through its phases, with one row per interaction and a
 * unique graph completion id.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v24_completion_executions() {
  // The CHECKs tie data to phase: 'attached' needs attachment_json, and settlement_json or
  // safe_reason may be set in 'settled' alone, which needs at least one of them. A row can settle
  // with just a safe_reason and no attachment. The order of phases is not checked here, so writers
  // must keep it.
  return {24, "completion executions", R"sql(
CREATE TABLE completion_executions (
  interaction_id INTEGER PRIMARY KEY NOT NULL REFERENCES interactions (id) ON DELETE CASCADE,
  graph_completion_id INTEGER NOT NULL UNIQUE CHECK (graph_completion_id > 0),
  harness_configuration_name TEXT NOT NULL CHECK (length(harness_configuration_name) > 0),
  harness_configuration_digest TEXT NOT NULL CHECK (length(harness_configuration_digest) > 0),
  model_execution_digest TEXT NOT NULL CHECK (length(model_execution_digest) > 0),
  permission_origin_digest TEXT NOT NULL CHECK (length(permission_origin_digest) > 0),
  phase TEXT NOT NULL CHECK (phase IN ('reserved', 'launching', 'attached', 'settled')),
  attachment_json TEXT,
  settlement_json TEXT,
  safe_reason TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (phase <> 'attached' OR attachment_json IS NOT NULL),
  CHECK (phase = 'settled' OR (settlement_json IS NULL AND safe_reason IS NULL)),
  CHECK (phase <> 'settled' OR settlement_json IS NOT NULL OR safe_reason IS NOT NULL)
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
