/*
 * Holds one row per interaction waiting for run capacity; the row's presence is the whole state,
 * and it is deleted with the interaction.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v50_run_capacity() {
  return {50, "run capacity", R"sql(
CREATE TABLE run_capacity_waits (
  interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
