/*
 * Rebuilds the thread_archive_activity view, which gives one row per thread with a busy flag that
 * is 1 when at least one of four EXISTS checks finds work still open. The plain DROP VIEW fails if
 * the view is absent, so an earlier step must have created it.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v52_paused_runs_archive() {
  // An open submitted input does not count once its interaction is 'paused' or 'interrupted', but
  // the attempt and child execution checks have no such exception. A thread with one paused
  // interaction and one open input therefore has busy 0; add an execution whose phase is not
  // 'settled' and busy becomes 1.
  return {52, "paused runs archive", R"sql(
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
                     AND interaction_submitted_input_attempts.state NOT IN ('accepted', 'failed', 'stopped')
                     AND interactions.completion_status NOT IN ('paused', 'interrupted'))
        OR EXISTS (SELECT 1 FROM completion_executions
                   JOIN interactions ON interactions.id = completion_executions.interaction_id
                   WHERE interactions.thread_id = threads.id
                     AND completion_executions.phase <> 'settled')) AS busy
FROM threads;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
