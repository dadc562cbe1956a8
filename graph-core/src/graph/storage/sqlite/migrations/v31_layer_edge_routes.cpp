#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v31_layer_edge_routes() {
  return {31, "layer edge routes", R"sql(
ALTER TABLE layers ADD COLUMN layout_edge_routes TEXT;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
