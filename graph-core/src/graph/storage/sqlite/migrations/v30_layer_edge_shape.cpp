#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v30_layer_edge_shape() {
  return {30, "layer edge shape", R"sql(
ALTER TABLE layers ADD COLUMN layout_edge_shape TEXT;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
