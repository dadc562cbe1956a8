/*
 * Adds an execution lease id to attempts and the time at which that lease was reconciled.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v19_execution_lease_reconciliation() {
  // A row may have neither value, or a lease id alone, or both; a reconciled time without an id
  // aborts. Clearing the id of a reconciled lease therefore has to clear the time in the same
  // UPDATE.
  return {19, "execution lease reconciliation", R"sql(
ALTER TABLE interaction_attempts ADD COLUMN execution_lease_id TEXT;
ALTER TABLE interaction_attempts ADD COLUMN execution_lease_reconciled_at TEXT;

CREATE TRIGGER interaction_attempt_execution_lease_pair_insert BEFORE INSERT ON interaction_attempts
WHEN NEW.execution_lease_reconciled_at IS NOT NULL AND NEW.execution_lease_id IS NULL
BEGIN
  SELECT RAISE(ABORT, 'a reconciled execution lease requires an execution lease id');
END;

CREATE TRIGGER interaction_attempt_execution_lease_pair_update
BEFORE UPDATE OF execution_lease_id, execution_lease_reconciled_at ON interaction_attempts
WHEN NEW.execution_lease_reconciled_at IS NOT NULL AND NEW.execution_lease_id IS NULL
BEGIN
  SELECT RAISE(ABORT, 'a reconciled execution lease requires an execution lease id');
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
