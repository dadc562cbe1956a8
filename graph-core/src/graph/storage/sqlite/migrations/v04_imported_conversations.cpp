/*
 * Creates the tables for imported conversations, one row per import and one per turn, with turns
 * removed along with their import.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v04_imported_conversations() {
  // A thread can belong to one import only. A source turn id may recur across imports but not
  // within one.
  return {4, "imported conversations", R"sql(
CREATE TABLE graph_imports (
  import_id TEXT PRIMARY KEY NOT NULL,
  source_sha256 TEXT NOT NULL,
  project_id INTEGER CHECK (project_id IS NULL OR project_id > 0),
  thread_id INTEGER NOT NULL UNIQUE CHECK (thread_id > 0),
  created_at TEXT NOT NULL
);

CREATE TABLE graph_import_turns (
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  source_turn_id TEXT NOT NULL,
  turn_json TEXT NOT NULL,
  PRIMARY KEY (import_id, position),
  UNIQUE (import_id, source_turn_id)
);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
