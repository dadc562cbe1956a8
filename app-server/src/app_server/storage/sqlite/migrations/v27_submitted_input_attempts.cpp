/*
 * Snapshots the action inputs submitted with an interaction and follows that interaction until it
 * ends. Triggers on completion_status move the attempt's state along, so code that updates an
 * interaction changes the attempt in the same statement. On acceptance the attempt is closed; on
 * failure, stop or return to 'not_started' the snapshot is put back into the thread's draft.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

// Submission moves 'reserved' to 'preparing', and running moves 'preparing' or 'bound' to
// 'running'; an attempt still 'reserved' is not moved by the running trigger. The terminal states
// 'accepted', 'failed' and 'stopped' are left alone, which keeps inputs from being restored twice.
// finished_at keeps a value already set, otherwise it is epoch milliseconds as text: second
// 1700000000 becomes 1700000000000.
vostrek::sqlite::Migration v27_submitted_input_attempts() {
  // Restore skips errors that start with 'Canonical reconciliation pending:', leaving the attempt
  // open. Otherwise the snapshot is inserted with DO NOTHING, so a value entered since submission
  // wins over the old one. The thread's draft row must still exist, because its revision is raised
  // but the row is not created. The attempt is closed before the last UPDATE turns 'not_started'
  // into 'failed', so that second status change finds nothing left to restore even with recursive
  // triggers on.
  return {27, "submitted input attempts", R"sql(
CREATE TABLE interaction_submitted_input_attempts (
  interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  draft_revision INTEGER NOT NULL CHECK (draft_revision > 0),
  authority_digest TEXT NOT NULL,
  semantic_digest TEXT NOT NULL,
  state TEXT NOT NULL
    CHECK (state IN ('reserved', 'preparing', 'bound', 'running', 'accepted', 'failed', 'stopped')),
  graph_root_node_id INTEGER,
  child_receipt_json TEXT,
  created_at TEXT NOT NULL,
  bound_at TEXT,
  finished_at TEXT
);

CREATE UNIQUE INDEX interaction_submitted_input_attempt_thread_identity
  ON interaction_submitted_input_attempts (thread_id, interaction_id);

CREATE TABLE interaction_submitted_input_attachments (
  interaction_id INTEGER NOT NULL
    REFERENCES interaction_submitted_input_attempts (interaction_id) ON DELETE CASCADE,
  presenting_interaction_node_id INTEGER NOT NULL CHECK (presenting_interaction_node_id > 0),
  presenting_layer_id INTEGER NOT NULL CHECK (presenting_layer_id > 0),
  action_id INTEGER NOT NULL CHECK (action_id > 0),
  source_node_id INTEGER NOT NULL CHECK (source_node_id > 0),
  action_json TEXT NOT NULL,
  value_json TEXT NOT NULL,
  committed_at TEXT NOT NULL,
  PRIMARY KEY (interaction_id, presenting_interaction_node_id, presenting_layer_id, action_id)
);

CREATE INDEX interaction_submitted_input_attachment_occurrence
  ON interaction_submitted_input_attachments (presenting_interaction_node_id, presenting_layer_id, action_id);

CREATE TRIGGER submitted_input_attempt_preparing AFTER UPDATE OF completion_status ON interactions
WHEN OLD.completion_status <> NEW.completion_status AND NEW.completion_status = 'submitted'
BEGIN
  UPDATE interaction_submitted_input_attempts SET state = 'preparing'
    WHERE interaction_id = NEW.id AND state = 'reserved';
END;

CREATE TRIGGER submitted_input_attempt_running AFTER UPDATE OF completion_status ON interactions
WHEN OLD.completion_status <> NEW.completion_status AND NEW.completion_status = 'running'
BEGIN
  UPDATE interaction_submitted_input_attempts SET state = 'running'
    WHERE interaction_id = NEW.id AND state IN ('preparing', 'bound');
END;

CREATE TRIGGER submitted_input_attempt_accepted AFTER UPDATE OF completion_status ON interactions
WHEN OLD.completion_status <> NEW.completion_status AND NEW.completion_status = 'accepted'
BEGIN
  UPDATE interaction_submitted_input_attempts
    SET state = 'accepted', finished_at = COALESCE(finished_at, strftime('%s', 'now') || '000')
    WHERE interaction_id = NEW.id AND state NOT IN ('accepted', 'failed', 'stopped');
END;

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
