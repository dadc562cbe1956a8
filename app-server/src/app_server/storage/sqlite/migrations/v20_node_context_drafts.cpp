/*
 * Creates editable context drafts for nodes in a thread, and a separate record of how each draft
 * ended. A resolution repeats the draft's content and has no foreign key to it, so it can outlive
 * the draft row.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v20_node_context_drafts() {
  // A thread holds at most one draft per target node, while resolutions have no such limit, so the
  // same node can be drafted and resolved repeatedly under new ids. The draft_id key allows one
  // outcome per draft. Draft text may be empty but not null.
  return {20, "node context drafts", R"sql(
CREATE TABLE node_context_drafts (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) BETWEEN 1 AND 128),
  thread_id INTEGER NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  target_node_id INTEGER NOT NULL CHECK (target_node_id > 0),
  source_interaction_node_id INTEGER NOT NULL CHECK (source_interaction_node_id > 0),
  source_layer_id INTEGER NOT NULL CHECK (source_layer_id > 0),
  target_node_json TEXT NOT NULL,
  text TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (thread_id, target_node_id)
);

CREATE INDEX node_context_drafts_thread_order ON node_context_drafts (thread_id, created_at, id);

CREATE TABLE node_context_draft_resolutions (
  draft_id TEXT PRIMARY KEY NOT NULL,
  thread_id INTEGER NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  outcome TEXT NOT NULL CHECK (outcome IN ('confirmed', 'discarded')),
  draft_revision INTEGER NOT NULL CHECK (draft_revision > 0),
  target_node_id INTEGER NOT NULL CHECK (target_node_id > 0),
  source_interaction_node_id INTEGER NOT NULL CHECK (source_interaction_node_id > 0),
  source_layer_id INTEGER NOT NULL CHECK (source_layer_id > 0),
  target_node_json TEXT NOT NULL,
  text TEXT NOT NULL,
  resolved_at TEXT NOT NULL
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
