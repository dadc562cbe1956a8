/*
 * Stores the uncommitted action inputs of a thread as one revisioned draft with any number of
 * attached values.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v26_action_input_drafts() {
  // Attachments reference the draft row, not the thread, so the draft must be inserted first and
  // deleting it removes them. The key includes the presenting node and layer: action 4 shown in
  // layers 10 and 11 has two independent values, while a second value for the same place
  // conflicts.
  return {26, "action input drafts", R"sql(
CREATE TABLE action_input_drafts (
  thread_id INTEGER PRIMARY KEY REFERENCES threads (id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision > 0),
  updated_at TEXT NOT NULL
);

CREATE TABLE action_input_attachments (
  thread_id INTEGER NOT NULL REFERENCES action_input_drafts (thread_id) ON DELETE CASCADE,
  presenting_interaction_node_id INTEGER NOT NULL CHECK (presenting_interaction_node_id > 0),
  presenting_layer_id INTEGER NOT NULL CHECK (presenting_layer_id > 0),
  action_id INTEGER NOT NULL CHECK (action_id > 0),
  source_node_id INTEGER NOT NULL CHECK (source_node_id > 0),
  action_json TEXT NOT NULL,
  value_json TEXT NOT NULL,
  committed_at TEXT NOT NULL,
  PRIMARY KEY (thread_id, presenting_interaction_node_id, presenting_layer_id, action_id)
);

CREATE INDEX action_input_attachments_thread
  ON action_input_attachments (thread_id, presenting_interaction_node_id, presenting_layer_id, action_id);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
