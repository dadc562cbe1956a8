/*
 * Adds a receipt table for detached action inputs and replaces the trigger that restores submitted
 * input when an attempt ends early. A receipt ties one attachment occurrence and the draft
 * revision it expected to the revision that resulted. The trigger copies snapshot attachments back
 * into the thread's draft, notes conflicts on the interaction, raises the draft revision and then
 * closes the attempt. Receipts belong to the draft, so deleting the draft row deletes them too.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

// The CHECK ties both revisions together: a detach that expected revision 4 can only record 5.
// Because expected_revision is part of the key, the same occurrence can be detached again at a
// later revision, while a repeat at the same revision hits the existing row.
vostrek::sqlite::Migration v28_action_input_detach_receipts() {
  // The trigger is dropped first because SQLite cannot replace one in place. Its insert skips
  // occupied slots, so a newer draft value wins, and the next update appends a note when that
  // value differs from the snapshot. The attempt is closed before 'not_started' is rewritten to
  // 'failed', so the EXISTS guard no longer matches on that or a later status change. Errors that
  // begin with 'Canonical reconciliation pending:' skip the restore.
  return {28, "action input detach receipts", R"sql(
CREATE TABLE action_input_detach_receipts (
  thread_id INTEGER NOT NULL REFERENCES action_input_drafts (thread_id) ON DELETE CASCADE,
  presenting_interaction_node_id INTEGER NOT NULL CHECK (presenting_interaction_node_id > 0),
  presenting_layer_id INTEGER NOT NULL CHECK (presenting_layer_id > 0),
  action_id INTEGER NOT NULL CHECK (action_id > 0),
  expected_revision INTEGER NOT NULL CHECK (expected_revision >= 0),
  result_revision INTEGER NOT NULL CHECK (result_revision = expected_revision + 1),
  PRIMARY KEY (thread_id, presenting_interaction_node_id, presenting_layer_id, action_id, expected_revision)
);

DROP TRIGGER submitted_input_attempt_restore;

CREATE TRIGGER submitted_input_attempt_restore AFTER UPDATE OF completion_status ON interactions
WHEN OLD.completion_status <> NEW.completion_status
  AND NEW.completion_status IN ('failed', 'stopped', 'not_started')
  AND COALESCE(NEW.completion_error, '') NOT LIKE 'Canonical reconciliation pending:%'
  AND EXISTS (SELECT 1 FROM interaction_submitted_input_attempts
              WHERE interaction_id = NEW.id AND state NOT IN ('accepted', 'failed', 'stopped'))
BEGIN
  INSERT INTO action_input_attachments
    (thread_id, presenting_interaction_node_id, presenting_layer_id, action_id, source_node_id,
     action_json, value_json, committed_at)
    SELECT attempts.thread_id, snapshot.presenting_interaction_node_id, snapshot.presenting_layer_id,
           snapshot.action_id, snapshot.source_node_id, snapshot.action_json, snapshot.value_json,
           snapshot.committed_at
    FROM interaction_submitted_input_attachments AS snapshot
    JOIN interaction_submitted_input_attempts AS attempts ON attempts.interaction_id = snapshot.interaction_id
    WHERE snapshot.interaction_id = NEW.id
    ON CONFLICT (thread_id, presenting_interaction_node_id, presenting_layer_id, action_id) DO NOTHING;
  UPDATE interactions
    SET completion_error =
          COALESCE(completion_error, 'Submitted input was restored after the attempt ended before graph acceptance.')
          || ' A newer committed value was preserved instead of restoring this attempt''s earlier value.'
    WHERE id = NEW.id
      AND EXISTS (
        SELECT 1 FROM interaction_submitted_input_attachments AS snapshot
        JOIN interaction_submitted_input_attempts AS attempts ON attempts.interaction_id = snapshot.interaction_id
        JOIN action_input_attachments AS draft
          ON draft.thread_id = attempts.thread_id
         AND draft.presenting_interaction_node_id = snapshot.presenting_interaction_node_id
         AND draft.presenting_layer_id = snapshot.presenting_layer_id
         AND draft.action_id = snapshot.action_id
        WHERE snapshot.interaction_id = NEW.id
          AND (draft.source_node_id <> snapshot.source_node_id
               OR draft.action_json <> snapshot.action_json
               OR draft.value_json <> snapshot.value_json));
  UPDATE action_input_drafts SET revision = revision + 1
    WHERE thread_id = (SELECT thread_id FROM interaction_submitted_input_attempts WHERE interaction_id = NEW.id);
  UPDATE interaction_submitted_input_attempts
    SET state = CASE WHEN NEW.completion_status = 'stopped' THEN 'stopped' ELSE 'failed' END,
        finished_at = COALESCE(finished_at, strftime('%s', 'now') || '000')
    WHERE interaction_id = NEW.id;
  UPDATE interactions
    SET completion_status = 'failed',
        completion_error = COALESCE(completion_error,
                                    'Submitted input was restored after the attempt ended before graph acceptance.')
    WHERE id = NEW.id AND NEW.completion_status = 'not_started';
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
