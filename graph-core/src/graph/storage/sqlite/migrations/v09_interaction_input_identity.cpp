/*
 * Gives nodes an optional input identity with a digest, unique within a thread, and gives context
 * actions a position within their interaction.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// Each IS NULL test yields 0 or 1, so the triggers abort when just one of identity and digest is
// set. The partial index leaves nodes without an identity unrestricted.
sqlite::Migration v09_interaction_input_identity() {
  // The backfill counts lower action ids in the same interaction: ids 5, 9 and 12 get 0, 1 and 2.
  // It runs before the unique index is built over those positions.
  return {9, "interaction input identity", R"sql(
ALTER TABLE nodes ADD COLUMN input_identity TEXT;
ALTER TABLE nodes ADD COLUMN input_digest TEXT;

CREATE TRIGGER interaction_input_identity_pair_insert
BEFORE INSERT ON nodes
WHEN (NEW.input_identity IS NULL) <> (NEW.input_digest IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_identity_pair_required');
END;

CREATE TRIGGER interaction_input_identity_pair_update
BEFORE UPDATE OF input_identity, input_digest ON nodes
WHEN (NEW.input_identity IS NULL) <> (NEW.input_digest IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_identity_pair_required');
END;

CREATE UNIQUE INDEX interaction_input_identity ON nodes (thread_id, input_identity)
  WHERE input_identity IS NOT NULL;

ALTER TABLE interaction_context_actions ADD COLUMN position INTEGER
  CHECK (position IS NULL OR position >= 0);

-- Existing contexts are numbered 0, 1, 2, ... in action id order.
UPDATE interaction_context_actions
SET position = (
  SELECT count(*) FROM interaction_context_actions earlier
  WHERE earlier.interaction_node_id = interaction_context_actions.interaction_node_id
    AND earlier.action_id < interaction_context_actions.action_id);

CREATE UNIQUE INDEX interaction_context_position
  ON interaction_context_actions (interaction_node_id, position);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
