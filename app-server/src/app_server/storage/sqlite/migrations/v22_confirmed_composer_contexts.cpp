/*
 * Lets a confirmed draft live on as composer text until it is dismissed or consumed by an
 * interaction.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v22_confirmed_composer_contexts() {
  // Rows confirmed earlier are marked dismissed at their resolution time, which keeps them out of
  // the pending index. Deleting the consuming interaction nulls the reference, so an undismissed
  // row counts as pending again.
  return {22, "confirmed composer contexts", R"sql(
ALTER TABLE node_context_draft_resolutions ADD COLUMN composer_text TEXT;
ALTER TABLE node_context_draft_resolutions ADD COLUMN composer_revision INTEGER NOT NULL DEFAULT 1;
ALTER TABLE node_context_draft_resolutions ADD COLUMN dismissed_at TEXT;
ALTER TABLE node_context_draft_resolutions ADD COLUMN consumed_interaction_id INTEGER
  REFERENCES interactions (id) ON DELETE SET NULL;

UPDATE node_context_draft_resolutions SET composer_text = text, dismissed_at = resolved_at
  WHERE outcome = 'confirmed';

CREATE INDEX node_context_draft_resolutions_pending_composer
  ON node_context_draft_resolutions (thread_id, resolved_at, draft_id)
  WHERE outcome = 'confirmed' AND dismissed_at IS NULL AND consumed_interaction_id IS NULL;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
