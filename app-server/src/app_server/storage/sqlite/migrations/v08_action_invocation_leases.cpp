/*
 * Adds a 0 or 1 flag to action invocations; existing rows take the default 0, which a NOT NULL
 * column added here needs.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v08_action_invocation_leases() {
  return {8, "action invocation leases", R"sql(
ALTER TABLE action_invocations ADD COLUMN graph_lease_required INTEGER NOT NULL DEFAULT 0
  CHECK (graph_lease_required IN (0, 1));
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
