/*
 * Adds two tables that hold when an interaction was resumed and when it was discarded; the primary
 * key allows one row per interaction in each, and a repeated plain insert fails.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v53_run_resumptions() {
  return {53, "run resumptions", R"sql(
CREATE TABLE run_resumptions (
  interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  resumed_at TEXT NOT NULL
);

CREATE TABLE run_discards (
  interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  discarded_at TEXT NOT NULL
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
