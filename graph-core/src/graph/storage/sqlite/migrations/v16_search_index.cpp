/*
 * Creates a table with a revision per indexed project or thread, and one with a version string per
 * search component.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// The key joins kind and id, so project 7 and thread 7 have separate rows.
sqlite::Migration v16_search_index() {
  return {16, "search index", R"sql(
CREATE TABLE search_index_targets (
  target_kind TEXT NOT NULL CHECK (target_kind IN ('project', 'thread')),
  target_id INTEGER NOT NULL CHECK (target_id > 0),
  revision INTEGER NOT NULL CHECK (revision > 0),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (target_kind, target_id)
);

CREATE TABLE search_index_versions (
  component TEXT PRIMARY KEY NOT NULL
    CHECK (component IN ('engine', 'storage_format', 'vostrek_schema', 'query_contract', 'derived_index')),
  version TEXT NOT NULL
);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
