/*
 * Adds an optional, positive layout schema version to layers, and a table that gives a node its
 * order and coordinates within a layer.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// Coordinates are fractions from 0 to 1 inclusive, so x = 1.5 is refused. A placement needs a
// matching layer_nodes row and is deleted along with it while foreign keys are enforced.
sqlite::Migration v06_layer_layout() {
  return {6, "layer layout", R"sql(
ALTER TABLE layers ADD COLUMN layout_schema_version INTEGER
  CHECK (layout_schema_version IS NULL OR layout_schema_version > 0);

CREATE TABLE layer_placements (
  layer_id INTEGER NOT NULL,
  node_id INTEGER NOT NULL,
  position INTEGER NOT NULL CHECK (position >= 0),
  x REAL NOT NULL CHECK (typeof(x) IN ('real', 'integer') AND x >= 0 AND x <= 1),
  y REAL NOT NULL CHECK (typeof(y) IN ('real', 'integer') AND y >= 0 AND y <= 1),
  PRIMARY KEY (layer_id, node_id),
  UNIQUE (layer_id, position),
  FOREIGN KEY (layer_id, node_id) REFERENCES layer_nodes (layer_id, node_id) ON DELETE CASCADE
);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
