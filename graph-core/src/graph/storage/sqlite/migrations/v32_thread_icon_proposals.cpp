#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v32_thread_icon_proposals() {
  return {32, "thread icon proposals", R"sql(
CREATE TABLE thread_icon_proposals (
  interaction_node_id INTEGER PRIMARY KEY REFERENCES nodes (id) ON DELETE CASCADE,
  icon TEXT NOT NULL
);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
