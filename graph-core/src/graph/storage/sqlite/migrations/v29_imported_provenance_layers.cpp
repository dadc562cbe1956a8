#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v29_imported_provenance_layers() {
  return {29, "imported provenance layers", R"sql(
CREATE TABLE imported_provenance_layers (
  layer_id INTEGER PRIMARY KEY REFERENCES layers (id) ON DELETE CASCADE,
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE
);

-- Imports made before the marker existed; filled before the guards below,
-- which would refuse layers that an old action already targets.
INSERT INTO imported_provenance_layers (layer_id, import_id)
SELECT k.layer_id, k.import_id
FROM imported_layer_client_keys k
WHERE EXISTS (SELECT 1 FROM actions a WHERE a.source_layer_id = k.layer_id)
  AND NOT EXISTS (SELECT 1 FROM layer_nodes m WHERE m.layer_id = k.layer_id)
  AND NOT EXISTS (SELECT 1 FROM layer_edges m WHERE m.layer_id = k.layer_id)
  AND NOT EXISTS (SELECT 1 FROM layer_actions m WHERE m.layer_id = k.layer_id)
ORDER BY k.layer_id;

CREATE TRIGGER imported_provenance_layer_shape
BEFORE INSERT ON imported_provenance_layers
WHEN NOT EXISTS (
    SELECT 1 FROM layers l
    JOIN graph_imports g ON g.import_id = NEW.import_id AND g.thread_id = l.thread_id
    WHERE l.id = NEW.layer_id AND l.state = 'accepted')
  OR EXISTS (SELECT 1 FROM actions WHERE target_layer_id = NEW.layer_id)
  OR EXISTS (SELECT 1 FROM layer_nodes WHERE layer_id = NEW.layer_id)
  OR EXISTS (SELECT 1 FROM layer_edges WHERE layer_id = NEW.layer_id)
  OR EXISTS (SELECT 1 FROM layer_actions WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'invalid_imported_provenance_layer');
END;

CREATE TRIGGER imported_provenance_layer_no_update
BEFORE UPDATE ON imported_provenance_layers
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_provenance_layer');
END;

CREATE TRIGGER imported_provenance_layer_no_delete
BEFORE DELETE ON imported_provenance_layers
WHEN EXISTS (SELECT 1 FROM layers WHERE id = OLD.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_provenance_layer');
END;

CREATE TRIGGER imported_provenance_no_nodes
BEFORE INSERT ON layer_nodes
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_edges
BEFORE INSERT ON layer_edges
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_actions
BEFORE INSERT ON layer_actions
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_nodes_update
BEFORE UPDATE OF layer_id ON layer_nodes
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_edges_update
BEFORE UPDATE OF layer_id ON layer_edges
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_actions_update
BEFORE UPDATE OF layer_id ON layer_actions
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_target_insert
BEFORE INSERT ON actions
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.target_layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_is_not_target');
END;

CREATE TRIGGER imported_provenance_target_update
BEFORE UPDATE OF target_layer_id ON actions
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.target_layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_is_not_target');
END;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
