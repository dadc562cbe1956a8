/*
 * Installs two triggers on actions that stop an interaction from gaining a second active root
 * action, whether by inserting a row or by changing one.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// A root action is one whose source node is its owner interaction and whose source layer is NULL.
// Draft and accepted both count as active, so a draft also blocks a second root.
sqlite::Migration v07_active_root_action_guard() {
  // The update trigger leaves out the row's own id. Without that, moving a root action from draft
  // to accepted would find itself and abort.
  return {7, "active root action guard", R"sql(
CREATE TRIGGER actions_one_active_root_insert
BEFORE INSERT ON actions
WHEN NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;

CREATE TRIGGER actions_one_active_root_update
BEFORE UPDATE OF owner_interaction_id, source_node_id, source_layer_id, state ON actions
WHEN NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.id <> OLD.id
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
