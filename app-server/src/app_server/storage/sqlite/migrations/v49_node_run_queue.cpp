/*
 * Adds a table of runs per graph node and makes 'queued' count as active work for archiving. The
 * busy view and the trigger that guards interaction status are both recreated with the longer
 * status list. A queued interaction therefore blocks archiving, and an archived thread cannot have
 * an interaction moved to 'queued'.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v49_node_run_queue() {
  // The index is not unique, so one node can have several runs, each with its own result
  // interaction. SQLite cannot alter a view or trigger, hence the drop and create pairs. The
  // archive trigger finds the view by name and so uses the new definition without being recreated.
  // The interaction insert trigger needs no change, since it refuses every status.
  return {49, "node run queue", R"sql(
CREATE TABLE node_runs (
  result_interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL CHECK (node_id > 0)
);

CREATE INDEX node_runs_by_node ON node_runs (thread_id, node_id);

DROP VIEW thread_archive_activity;

CREATE VIEW thread_archive_activity AS
SELECT threads.id AS id,
       (EXISTS (SELECT 1 FROM interactions
                WHERE interactions.thread_id = threads.id
                  AND interactions.completion_status IN
                      ('not_started', 'preparing', 'queued', 'running', 'submitted', 'waiting_for_approval'))
        OR EXISTS (SELECT 1 FROM interaction_attempts
                   JOIN interactions ON interactions.id = interaction_attempts.interaction_id
                   WHERE interactions.thread_id = threads.id
                     AND interaction_attempts.outcome = 'running'
                     AND interaction_attempts.native_wait_ended_at IS NULL)
        OR EXISTS (SELECT 1 FROM interaction_submitted_input_attempts
                   JOIN interactions ON interactions.id = interaction_submitted_input_attempts.interaction_id
                   WHERE interactions.thread_id = threads.id
                     AND interaction_submitted_input_attempts.state NOT IN ('accepted', 'failed', 'stopped'))
        OR EXISTS (SELECT 1 FROM completion_executions
                   JOIN interactions ON interactions.id = completion_executions.interaction_id
                   WHERE interactions.thread_id = threads.id
                     AND completion_executions.phase <> 'settled')) AS busy
FROM threads;

DROP TRIGGER archived_thread_interaction_start;

CREATE TRIGGER archived_thread_interaction_start BEFORE UPDATE OF completion_status ON interactions
WHEN NEW.completion_status IN ('not_started', 'preparing', 'queued', 'running', 'submitted', 'waiting_for_approval')
  AND (SELECT archived_at FROM threads WHERE id = NEW.thread_id) IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'thread_archived');
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
