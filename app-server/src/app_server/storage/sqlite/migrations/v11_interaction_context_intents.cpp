/*
 * Gives interactions an optional input identity with a digest, and stores the ordered context
 * nodes attached to an interaction together with their ordered text annotations. Identities are
 * unique within a thread, and rows without one are left out of that index.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v11_interaction_context_intents() {
  // The triggers abort when exactly one of identity and digest is set: an identity with a null
  // digest compares 0 <> 1, which is true. Both must therefore be written in the same statement. A
  // target node appears at most once per interaction. Annotations point at their context by
  // (interaction_id, position), so they are deleted with it, and text made up of spaces fails the
  // trim check.
  return {11, "interaction context intents", R"sql(
ALTER TABLE interactions ADD COLUMN input_identity TEXT;
ALTER TABLE interactions ADD COLUMN input_digest TEXT;

CREATE TRIGGER interaction_input_identity_pair_insert BEFORE INSERT ON interactions
WHEN (NEW.input_identity IS NULL) <> (NEW.input_digest IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_identity_pair_required');
END;

CREATE TRIGGER interaction_input_identity_pair_update BEFORE UPDATE OF input_identity, input_digest ON interactions
WHEN (NEW.input_identity IS NULL) <> (NEW.input_digest IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_identity_pair_required');
END;

CREATE UNIQUE INDEX interactions_input_identity ON interactions (thread_id, input_identity)
  WHERE input_identity IS NOT NULL;

CREATE TABLE interaction_context_intents (
  interaction_id INTEGER NOT NULL REFERENCES interactions (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  target_node_id INTEGER NOT NULL CHECK (target_node_id > 0),
  source_interaction_node_id INTEGER NOT NULL CHECK (source_interaction_node_id > 0),
  source_layer_id INTEGER NOT NULL CHECK (source_layer_id > 0),
  PRIMARY KEY (interaction_id, position),
  UNIQUE (interaction_id, target_node_id)
);

CREATE TABLE interaction_context_annotations (
  interaction_id INTEGER NOT NULL,
  context_position INTEGER NOT NULL,
  position INTEGER NOT NULL CHECK (position >= 0),
  text TEXT NOT NULL CHECK (length(trim(text)) > 0),
  PRIMARY KEY (interaction_id, context_position, position),
  FOREIGN KEY (interaction_id, context_position)
    REFERENCES interaction_context_intents (interaction_id, position) ON DELETE CASCADE
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
