/*
 * Creates the three base tables, where a project groups threads and a thread holds interactions
 * ordered by sequence.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v01_product_schema() {
  // With foreign keys enforced, deleting a project keeps its threads and sets their project_id to
  // NULL, while deleting a thread deletes its interactions. A sequence can occur only once in a
  // thread but may repeat across threads.
  return {1, "product schema", R"sql(
CREATE TABLE projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE threads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  project_id INTEGER REFERENCES projects (id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE interactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id INTEGER NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (thread_id, sequence)
);

CREATE INDEX threads_project_updated ON threads (project_id, updated_at DESC);
CREATE INDEX interactions_thread_sequence ON interactions (thread_id, sequence);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
