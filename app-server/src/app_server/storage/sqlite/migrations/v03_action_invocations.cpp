/*
 * Adds the table that links a source interaction and an action to the interaction that resulted.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v03_action_invocations() {
  // The primary key allows one result per action of a source, and UNIQUE keeps one result from
  // serving two invocations.
  return {3, "action invocations", R"sql(
CREATE TABLE action_invocations (
  source_interaction_id INTEGER NOT NULL REFERENCES interactions (id) ON DELETE CASCADE,
  action_id INTEGER NOT NULL,
  result_interaction_id INTEGER NOT NULL UNIQUE REFERENCES interactions (id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (source_interaction_id, action_id)
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
