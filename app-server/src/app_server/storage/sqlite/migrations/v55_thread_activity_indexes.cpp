/*
 * Makes the busy check of a thread cheap by indexing just the open rows and keeping a side table
 * of approval requests that have no resolution. The side table is filled once from existing data,
 * then three triggers keep it in step as requests and resolutions come and go. The
 * thread_archive_activity view is rebuilt last, with the same meaning as in version 52 but with
 * uncorrelated IN subqueries in place of per-thread EXISTS lookups.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

// What a thread's activity, archive guard and paused runs look at, found
// without walking the thread's history: its turns by status, and the few
// unended attempts, open submitted inputs, unsettled child executions and
// unanswered approval requests of the whole store, each gathered once per
// statement (a CROSS JOIN keeps those few rows outermost).
vostrek::sqlite::Migration v55_thread_activity_indexes() {
  // SQLite uses a partial index only when the query's WHERE implies the index's own, so the view
  // repeats the index conditions word for word; change one side alone and the index no longer
  // serves it. For approvals, inserting request r1 adds r1 to open_approval_requests, inserting
  // its resolution removes it, and deleting that resolution puts it back. The reopening trigger
  // first checks that the request still exists, since OR IGNORE does not cover a foreign key
  // violation when request and resolution vanish together.
  return {55, "thread activity indexes", R"sql(
CREATE INDEX interactions_thread_status ON interactions (thread_id, completion_status);

CREATE INDEX interaction_attempts_unended ON interaction_attempts (interaction_id)
  WHERE outcome = 'running' AND native_wait_ended_at IS NULL;

CREATE INDEX interaction_submitted_input_attempts_open ON interaction_submitted_input_attempts (interaction_id)
  WHERE state NOT IN ('accepted', 'failed', 'stopped');

CREATE INDEX completion_executions_unsettled ON completion_executions (interaction_id)
  WHERE phase <> 'settled';

CREATE TABLE open_approval_requests (
  request_id TEXT PRIMARY KEY NOT NULL REFERENCES approval_requests (request_id) ON DELETE CASCADE
);

INSERT INTO open_approval_requests (request_id)
  SELECT request_id FROM approval_requests
  WHERE NOT EXISTS (SELECT 1 FROM approval_resolutions
                    WHERE approval_resolutions.request_id = approval_requests.request_id);

CREATE TRIGGER approval_request_opened AFTER INSERT ON approval_requests
WHEN NOT EXISTS (SELECT 1 FROM approval_resolutions WHERE approval_resolutions.request_id = NEW.request_id)
BEGIN
  INSERT OR IGNORE INTO open_approval_requests (request_id) VALUES (NEW.request_id);
END;

CREATE TRIGGER approval_request_resolved AFTER INSERT ON approval_resolutions
BEGIN
  DELETE FROM open_approval_requests WHERE request_id = NEW.request_id;
END;

CREATE TRIGGER approval_request_reopened AFTER DELETE ON approval_resolutions
WHEN EXISTS (SELECT 1 FROM approval_requests WHERE approval_requests.request_id = OLD.request_id)
BEGIN
  INSERT OR IGNORE INTO open_approval_requests (request_id) VALUES (OLD.request_id);
END;

DROP VIEW thread_archive_activity;

CREATE VIEW thread_archive_activity AS
SELECT threads.id AS id,
       (EXISTS (SELECT 1 FROM interactions
                WHERE interactions.thread_id = threads.id
                  AND interactions.completion_status IN
                      ('not_started', 'preparing', 'queued', 'running', 'submitted', 'waiting_for_approval'))
        OR threads.id IN (SELECT interactions.thread_id FROM interaction_attempts
                          CROSS JOIN interactions ON interactions.id = interaction_attempts.interaction_id
                          WHERE interaction_attempts.outcome = 'running'
                            AND interaction_attempts.native_wait_ended_at IS NULL)
        OR threads.id IN (SELECT interactions.thread_id FROM interaction_submitted_input_attempts
                          CROSS JOIN interactions ON interactions.id = interaction_submitted_input_attempts.interaction_id
                          WHERE interaction_submitted_input_attempts.state NOT IN ('accepted', 'failed', 'stopped')
                            AND interactions.completion_status NOT IN ('paused', 'interrupted'))
        OR threads.id IN (SELECT interactions.thread_id FROM completion_executions
                          CROSS JOIN interactions ON interactions.id = completion_executions.interaction_id
                          WHERE completion_executions.phase <> 'settled')) AS busy
FROM threads;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
