/*
 * Adds a nullable default_node_id to layers; existing layers start with NULL and so have no
 * default.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v21_layer_default_node() {
  return {21, "layer default node", R"sql(
ALTER TABLE layers ADD COLUMN default_node_id INTEGER REFERENCES nodes (id);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
