/*
 * Adds a second action type, interaction.context, with one table for the context's source and
 * target and another for its ordered annotations. It then replaces the two root action triggers
 * with versions that ignore context actions. The action row comes first, the context row hangs on
 * its id, and the annotations hang on the context row.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// Existing actions become 'graph.action' through the column default. The composite foreign key
// requires the target node to be a member of the source layer, and the unique index lets an
// interaction take a given target node once. Deleting an action cascades to its context row and
// from there to the annotations.
sqlite::Migration v08_interaction_context_actions() {
  // The type test appears twice in each trigger: on NEW, so a context action is never refused as a
  // second root, and in the subquery, so an existing context action does not block a real root.
  // The update trigger also watches type_id, because changing a context action to 'graph.action'
  // can create a second root.
  return {8, "interaction context actions", R"sql(
ALTER TABLE actions ADD COLUMN type_id TEXT NOT NULL DEFAULT 'graph.action'
  CHECK (type_id IN ('graph.action', 'interaction.context'));

CREATE TABLE interaction_context_actions (
  action_id INTEGER PRIMARY KEY REFERENCES actions (id) ON DELETE CASCADE,
  interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  target_node_id INTEGER NOT NULL REFERENCES nodes (id),
  source_interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  source_layer_id INTEGER NOT NULL,
  UNIQUE (action_id, target_node_id),
  FOREIGN KEY (source_layer_id, target_node_id) REFERENCES layer_nodes (layer_id, node_id)
);

CREATE UNIQUE INDEX interaction_context_one_target_per_interaction
  ON interaction_context_actions (interaction_node_id, target_node_id);

CREATE TABLE interaction_context_annotations (
  action_id INTEGER NOT NULL REFERENCES interaction_context_actions (action_id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  text TEXT NOT NULL CHECK (length(trim(text)) > 0),
  PRIMARY KEY (action_id, position)
);

-- Context actions are not root actions of their interaction.
DROP TRIGGER actions_one_active_root_insert;
DROP TRIGGER actions_one_active_root_update;

CREATE TRIGGER actions_one_active_root_insert
BEFORE INSERT ON actions
WHEN NEW.type_id <> 'interaction.context'
  AND NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.type_id <> 'interaction.context'
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;

CREATE TRIGGER actions_one_active_root_update
BEFORE UPDATE OF owner_interaction_id, source_node_id, source_layer_id, state, type_id ON actions
WHEN NEW.type_id <> 'interaction.context'
  AND NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.id <> OLD.id
      AND a.type_id <> 'interaction.context'
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
