/*
 * Adds the presenting layer to invocations and returns submitted inputs to the draft when a
 * prepared invocation ends before it has a graph node. The trigger reads the attachments from the
 * immutable receipt and applies only to authoritative invocations that no agent started.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v45_invocation_preparation_reservations() {
  // Existing draft values win over receipt values on conflict. changes() reports the rows added by
  // the insert just before it, so no statement may come between the two. With three attachments
  // and two conflicts, one row is added and revision 4 becomes 5; with three conflicts it stays 4.
  // The JSON paths mix camelCase and snake_case and must match the stored receipt exactly.
  return {45, "invocation preparation reservations", R"sql(
ALTER TABLE action_invocations ADD COLUMN presenting_layer_id INTEGER
  CHECK (presenting_layer_id IS NULL OR presenting_layer_id > 0);

CREATE TRIGGER invocation_preexecution_inputs_restore AFTER UPDATE OF completion_status ON interactions
WHEN OLD.completion_status <> NEW.completion_status
  AND NEW.completion_status IN ('failed', 'stopped', 'not_started')
  AND NEW.graph_node_id IS NULL
  AND EXISTS (SELECT 1 FROM invocation_input_submission_receipts AS receipts
              JOIN action_invocations AS invocations
                ON invocations.result_interaction_id = receipts.result_interaction_id
              WHERE receipts.result_interaction_id = NEW.id
                AND json_array_length(receipts.attachments_json) > 0
                AND invocations.prepared_graph_node_id IS NOT NULL
                AND invocations.authoritative = 1
                AND invocations.agent_invoked = 0)
BEGIN
  INSERT INTO action_input_attachments
    (thread_id, presenting_interaction_node_id, presenting_layer_id, action_id, source_node_id,
     action_json, value_json, committed_at)
    SELECT NEW.thread_id,
           json_extract(element.value, '$.occurrence.presentingInteractionNodeId'),
           json_extract(element.value, '$.occurrence.presentingLayerId'),
           json_extract(element.value, '$.occurrence.actionId'),
           json_extract(element.value, '$.source_node_id'),
           json_extract(element.value, '$.action'),
           json_extract(element.value, '$.value'),
           json_extract(element.value, '$.committed_at')
    FROM invocation_input_submission_receipts AS receipts, json_each(receipts.attachments_json) AS element
    WHERE receipts.result_interaction_id = NEW.id
    ON CONFLICT (thread_id, presenting_interaction_node_id, presenting_layer_id, action_id) DO NOTHING;
  UPDATE action_input_drafts SET revision = revision + 1
    WHERE thread_id = NEW.thread_id AND changes() > 0;
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
