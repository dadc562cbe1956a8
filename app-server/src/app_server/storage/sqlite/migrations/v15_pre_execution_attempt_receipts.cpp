/*
 * Rebuilds interaction_attempts so that adapter_implementation_version may be 0, where v13
 * demanded at least 1. SQLite cannot alter a CHECK in place, so the rows are copied into a new
 * table that then takes over the old name. The other columns and constraints match the v13
 * definition.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v15_pre_execution_attempt_receipts() {
  // The copy leaves the new table's counter at the highest id still present. If the old counter
  // stood at 12 but the last surviving row is 9, the next id would be 10; carrying the counter
  // over makes it 13. That must happen before the DROP, which also removes the old table's
  // sqlite_sequence row. The DROP takes the old index with it too, so the index is created again
  // at the end, when its name is free.
  return {15, "pre execution attempt receipts", R"sql(
CREATE TABLE interaction_attempts_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  interaction_id INTEGER NOT NULL REFERENCES interactions (id) ON DELETE CASCADE,
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  started_at TEXT NOT NULL,
  finished_at TEXT,
  family_id INTEGER NOT NULL,
  family_revision INTEGER NOT NULL CHECK (family_revision > 0),
  harness_configuration_name TEXT NOT NULL,
  harness_configuration_revision INTEGER NOT NULL CHECK (harness_configuration_revision > 0),
  harness_configuration_digest TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  adapter_id TEXT NOT NULL,
  adapter_implementation_version INTEGER NOT NULL CHECK (adapter_implementation_version >= 0),
  model_id TEXT NOT NULL,
  access_contract TEXT NOT NULL,
  outcome TEXT NOT NULL
    CHECK (outcome IN ('running', 'accepted', 'model_failed', 'execution_failed', 'cancelled')),
  failure_category TEXT,
  effect_boundary TEXT NOT NULL DEFAULT 'unknown'
    CHECK (effect_boundary IN ('none', 'partial_output', 'graph_write', 'tool_effect', 'unknown')),
  UNIQUE (interaction_id, attempt_number),
  CHECK ((finished_at IS NULL) = (outcome = 'running')),
  CHECK (failure_category IS NULL OR outcome NOT IN ('running', 'accepted'))
);

INSERT INTO interaction_attempts_rebuilt
  (id, interaction_id, attempt_number, started_at, finished_at, family_id, family_revision,
   harness_configuration_name, harness_configuration_revision, harness_configuration_digest,
   provider_id, adapter_id, adapter_implementation_version, model_id, access_contract,
   outcome, failure_category, effect_boundary)
  SELECT id, interaction_id, attempt_number, started_at, finished_at, family_id, family_revision,
         harness_configuration_name, harness_configuration_revision, harness_configuration_digest,
         provider_id, adapter_id, adapter_implementation_version, model_id, access_contract,
         outcome, failure_category, effect_boundary
  FROM interaction_attempts;

-- Ids are never reused: the rebuilt table continues the old counter.
DELETE FROM sqlite_sequence WHERE name = 'interaction_attempts_rebuilt';
INSERT INTO sqlite_sequence (name, seq)
  SELECT 'interaction_attempts_rebuilt', seq FROM sqlite_sequence WHERE name = 'interaction_attempts';

DROP TABLE interaction_attempts;
ALTER TABLE interaction_attempts_rebuilt RENAME TO interaction_attempts;

CREATE INDEX interaction_attempts_interaction ON interaction_attempts (interaction_id, attempt_number);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
