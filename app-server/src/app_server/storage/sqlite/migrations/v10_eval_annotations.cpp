/*
 * Creates thread annotations whose content lives in numbered revision rows. The annotation row
 * holds just the anchor and creation time, so an edit or a retraction can be stored as a further
 * revision.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v10_eval_annotations() {
  // The key (annotation_id, revision) refuses a second row with the same number. A rating may be
  // absent, otherwise it is 1 to 4. The trailing id in the index orders annotations created at the
  // same time.
  return {10, "eval annotations", R"sql(
CREATE TABLE annotations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id INTEGER NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  anchor_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE INDEX annotations_thread_created ON annotations (thread_id, created_at, id);

CREATE TABLE annotation_revisions (
  annotation_id INTEGER NOT NULL REFERENCES annotations (id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision > 0),
  author_id TEXT NOT NULL,
  author_display_name TEXT NOT NULL,
  comment TEXT NOT NULL,
  rating INTEGER CHECK (rating IS NULL OR rating BETWEEN 1 AND 4),
  state TEXT NOT NULL CHECK (state IN ('active', 'retracted')),
  navigation_context_json TEXT NOT NULL,
  evidence_refs_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (annotation_id, revision)
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
