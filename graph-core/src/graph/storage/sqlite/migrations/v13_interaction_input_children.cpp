/*
 * Creates a table of inputs submitted as ordered children of an interaction, with snapshots of the
 * action and value, and blocks changes to its rows.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// A parent uses a position once, and takes a given action from a given presenting interaction and
// layer once. Different parents may both use position 0 or refer to the same action.
sqlite::Migration v13_interaction_input_children() {
  // Neither trigger has a WHEN clause, so updates and deletes abort whatever the row holds. The
  // v14 migration later relaxes the delete rule for imported threads.
  return {13, "interaction input children", R"sql(
CREATE TABLE interaction_input_children (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  position INTEGER NOT NULL CHECK (position >= 0),
  presenting_interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  presenting_layer_id INTEGER NOT NULL REFERENCES layers (id),
  action_id INTEGER NOT NULL REFERENCES actions (id),
  source_node_id INTEGER NOT NULL REFERENCES nodes (id),
  action_snapshot_json TEXT NOT NULL,
  value_snapshot_json TEXT NOT NULL,
  attempt_key TEXT NOT NULL,
  authority_digest TEXT NOT NULL,
  semantic_digest TEXT NOT NULL,
  UNIQUE (parent_interaction_node_id, position),
  UNIQUE (parent_interaction_node_id, presenting_interaction_node_id, presenting_layer_id, action_id)
);

CREATE INDEX interaction_input_children_parent ON interaction_input_children (parent_interaction_node_id);
CREATE INDEX interaction_input_children_provenance
  ON interaction_input_children (presenting_interaction_node_id, presenting_layer_id, action_id);

CREATE TRIGGER interaction_input_children_immutable_update
BEFORE UPDATE ON interaction_input_children
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_child_immutable');
END;

CREATE TRIGGER interaction_input_children_immutable_delete
BEFORE DELETE ON interaction_input_children
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_child_immutable');
END;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
