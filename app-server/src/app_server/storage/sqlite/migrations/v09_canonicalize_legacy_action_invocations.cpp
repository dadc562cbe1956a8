/*
 * Marks one invocation of an action as authoritative within a project, or within a thread that has
 * no project, and demotes the duplicates. Interactions left unfinished by demoted invocations are
 * then closed as failed, while finished ones keep their status.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v09_canonicalize_legacy_action_invocations() {
  // Place 1 goes to an accepted result first, then to the earliest creation. If action 7 ran twice
  // in a project and only the later run was accepted, the later run keeps 1 and the earlier gets
  // 0. The 'project:' and 'thread:' prefixes keep project 5 and thread 5 in separate groups. The
  // second UPDATE reads the flags set by the first, so it must stay after it.
  return {9, "canonicalize legacy action invocations", R"sql(
ALTER TABLE action_invocations ADD COLUMN authoritative INTEGER NOT NULL DEFAULT 1
  CHECK (authoritative IN (0, 1));

UPDATE action_invocations SET authoritative = 0
  WHERE rowid IN (
    SELECT ranked.invocation_rowid FROM (
      SELECT action_invocations.rowid AS invocation_rowid,
             ROW_NUMBER() OVER (
               PARTITION BY CASE WHEN threads.project_id IS NOT NULL THEN 'project:' || threads.project_id
                                 ELSE 'thread:' || threads.id END,
                            action_invocations.action_id
               ORDER BY CASE WHEN results.completion_status = 'accepted' THEN 0 ELSE 1 END,
                        action_invocations.created_at,
                        action_invocations.source_interaction_id,
                        action_invocations.result_interaction_id) AS place
      FROM action_invocations
      JOIN interactions AS sources ON sources.id = action_invocations.source_interaction_id
      JOIN threads ON threads.id = sources.thread_id
      JOIN interactions AS results ON results.id = action_invocations.result_interaction_id
    ) AS ranked
    WHERE ranked.place > 1);

UPDATE interactions
  SET completion_status = 'failed',
      completion_error = 'Legacy duplicate action invocation was superseded during graph lease migration. Its action origin was retained as history.'
  WHERE completion_status IN ('not_started', 'running', 'submitted', 'waiting_for_approval')
    AND id IN (SELECT result_interaction_id FROM action_invocations WHERE authoritative = 0);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
