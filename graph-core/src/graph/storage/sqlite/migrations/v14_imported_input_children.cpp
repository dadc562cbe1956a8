/*
 * Narrows the delete guard on input children so that it lets rows go when their parent's thread
 * was imported.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// Delete the children before the parent node and the import row; without either, the lookup finds
// nothing and aborts.
sqlite::Migration v14_imported_input_children() {
  return {14, "imported input children", R"sql(
DROP TRIGGER interaction_input_children_immutable_delete;

-- Removing an imported conversation takes its submitted inputs with it.
CREATE TRIGGER interaction_input_children_immutable_delete
BEFORE DELETE ON interaction_input_children
WHEN NOT EXISTS (
  SELECT 1 FROM nodes n
  JOIN graph_imports g ON g.thread_id = n.thread_id
  WHERE n.id = OLD.parent_interaction_node_id)
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_child_immutable');
END;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
