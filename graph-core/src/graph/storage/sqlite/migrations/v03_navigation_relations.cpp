/*
 * Adds an action's source layer and navigation relation, filling existing rows before the indexes
 * are built.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v03_navigation_relations() {
  // An action shown in layers 4 and 9 gets source layer 4. One whose source node is its owner
  // interaction is skipped and keeps NULL, as does one shown in no layer.
  return {3, "navigation relations", R"sql(
ALTER TABLE actions ADD COLUMN source_layer_id INTEGER REFERENCES layers (id);
ALTER TABLE actions ADD COLUMN relation TEXT CHECK (relation IS NULL OR relation IN ('expand', 'reference'));

UPDATE actions SET relation = 'expand' WHERE kind = 'navigate';

-- An action shown in several layers was authored in the earliest of them.
UPDATE actions
SET source_layer_id = (SELECT min(la.layer_id) FROM layer_actions la WHERE la.action_id = actions.id)
WHERE source_node_id <> owner_interaction_id;

CREATE INDEX actions_source_layer ON actions (owner_interaction_id, source_layer_id);
CREATE INDEX actions_target_relation ON actions (owner_interaction_id, target_layer_id, relation);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
