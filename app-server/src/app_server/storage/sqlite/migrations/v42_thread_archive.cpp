/*
 * Adds thread archiving and keeps archived threads free of active work from both sides. A view
 * computes whether a thread is busy from its interactions, attempts, submitted inputs and
 * completion executions. One trigger reads that view and refuses to archive a busy thread. The
 * others refuse new or restarted work once archived_at is set, so work cannot slip in after the
 * check.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

// Clearing archived_at is not blocked, because the busy check applies only to a non-null new
// value. The index adds id after archived_at, which gives threads archived at the same time a
// stable order.
vostrek::sqlite::Migration v42_thread_archive() {
  // Any one of the four EXISTS tests makes a thread busy. An attempt with outcome 'running' stops
  // counting once native_wait_ended_at is set, though another test may still hold. In an archived
  // thread, inserting an interaction or attempt always aborts, whatever its status. Completion
  // executions and submitted inputs are refused only in unfinished states, and updates to finished
  // states still pass. The status lists in the view and in the start trigger must agree, or a
  // thread could gain work that the archive check does not see.
  return {42, "thread archive", R"sql(
ALTER TABLE threads ADD COLUMN archived_at TEXT;

CREATE INDEX threads_archived_at ON threads (archived_at DESC, id DESC);

CREATE VIEW thread_archive_activity AS
SELECT threads.id AS id,
       (EXISTS (SELECT 1 FROM interactions
                WHERE interactions.thread_id = threads.id
                  AND interactions.completion_status IN
                      ('not_started', 'preparing', 'running', 'submitted', 'waiting_for_approval'))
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

CREATE TRIGGER thread_archive_busy BEFORE UPDATE OF archived_at ON threads
WHEN NEW.archived_at IS NOT NULL
  AND (SELECT busy FROM thread_archive_activity WHERE id = NEW.id)
BEGIN
  SELECT RAISE(ABORT, 'thread_archive_busy');
END;

CREATE TRIGGER archived_thread_interaction_insert BEFORE INSERT ON interactions
WHEN (SELECT archived_at FROM threads WHERE id = NEW.thread_id) IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'thread_archived');
END;

CREATE TRIGGER archived_thread_interaction_start BEFORE UPDATE OF completion_status ON interactions
WHEN NEW.completion_status IN ('not_started', 'preparing', 'running', 'submitted', 'waiting_for_approval')
  AND (SELECT archived_at FROM threads WHERE id = NEW.thread_id) IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'thread_archived');
END;

CREATE TRIGGER archived_thread_attempt_insert BEFORE INSERT ON interaction_attempts
WHEN (SELECT threads.archived_at FROM interactions JOIN threads ON threads.id = interactions.thread_id
      WHERE interactions.id = NEW.interaction_id) IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'thread_archived');
END;

CREATE TRIGGER archived_thread_execution_insert BEFORE INSERT ON completion_executions
WHEN NEW.phase <> 'settled'
  AND (SELECT threads.archived_at FROM interactions JOIN threads ON threads.id = interactions.thread_id
       WHERE interactions.id = NEW.interaction_id) IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'thread_archived');
END;

CREATE TRIGGER archived_thread_execution_start BEFORE UPDATE OF phase ON completion_executions
WHEN NEW.phase <> 'settled'
  AND (SELECT threads.archived_at FROM interactions JOIN threads ON threads.id = interactions.thread_id
       WHERE interactions.id = NEW.interaction_id) IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'thread_archived');
END;

CREATE TRIGGER archived_thread_input_insert BEFORE INSERT ON interaction_submitted_input_attempts
WHEN NEW.state NOT IN ('accepted', 'failed', 'stopped')
  AND (SELECT threads.archived_at FROM interactions JOIN threads ON threads.id = interactions.thread_id
       WHERE interactions.id = NEW.interaction_id) IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'thread_archived');
END;

CREATE TRIGGER archived_thread_input_start BEFORE UPDATE OF state ON interaction_submitted_input_attempts
WHEN NEW.state NOT IN ('accepted', 'failed', 'stopped')
  AND (SELECT threads.archived_at FROM interactions JOIN threads ON threads.id = interactions.thread_id
       WHERE interactions.id = NEW.interaction_id) IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'thread_archived');
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
